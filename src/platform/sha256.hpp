// SHA-256, the one content digest of the tool: store records, dataset rows and snapshots,
// package archives, learned tasks and the JSON reader all name content by it.
//
// Two compression back ends compute the same function: a portable one, and one built on
// the x86 SHA extensions, chosen at run time from what the processor reports. A state
// fixes its back end when it is made, so one digest never mixes the two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tuvo::platform {

using Sha256Digest = std::array<uint8_t, 32>;

enum class Sha256Backend : uint8_t { Portable, Hardware };

// True when the processor has the SHA extensions (and SSE4.1) that the hardware back end needs.
bool sha256_hardware_available();
// The back end new states use: Hardware when available, otherwise Portable.
Sha256Backend sha256_best_backend();

// Streaming state. A new state holds the initial hash value; feed bytes with
// sha256_update and close it with sha256_finish.
struct Sha256State {
  uint8_t block[64] = {};
  uint64_t fill = 0;   // bytes in block, 0..63 between calls
  uint64_t total = 0;  // message bytes seen so far
  uint32_t words[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  Sha256Backend backend = sha256_best_backend();

  Sha256State() = default;
  // A state on a chosen back end; Hardware falls back to Portable when it is unavailable.
  explicit Sha256State(Sha256Backend chosen);
};

void sha256_update(Sha256State& state, const void* data, size_t size);
inline void sha256_update(Sha256State& state, std::string_view bytes) {
  sha256_update(state, bytes.data(), bytes.size());
}
// Pads with the message length and returns the digest. The state is spent afterwards.
Sha256Digest sha256_finish(Sha256State& state);

// The compression function on one 64-byte block, added into words (best back end).
void sha256_compress(uint32_t words[8], const uint8_t block[64]);
// The same on `blocks` consecutive 64-byte blocks with a chosen back end.
void sha256_compress_blocks(Sha256Backend backend, uint32_t words[8], const uint8_t* data,
                            size_t blocks);

Sha256Digest sha256_digest(const void* data, size_t size);
inline Sha256Digest sha256_digest(std::string_view bytes) {
  return sha256_digest(bytes.data(), bytes.size());
}

// 64 lowercase hexadecimal digits, high nibble first.
std::string digest_to_hex(const Sha256Digest& digest);

// The digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(const void* data, size_t size);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(bytes.data(), bytes.size());
}

}  // namespace tuvo::platform

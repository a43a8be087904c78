// SHA-256: the streaming state, the portable compression function and the one built on
// the x86 SHA extensions.
#include "platform/sha256.hpp"

#include "platform/hex.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Defined only on x86 targets. Elsewhere the name stays undefined, which #if reads as 0, so both
// the intrinsics and the branch that calls them drop out.
#define TUVO_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tuvo::platform {

namespace {

// The 16-byte alignment is required by compress_hardware, which reads this table four constants at
// a time with aligned loads.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// n must be from 1 to 31, since 0 would shift left by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Building the word from single bytes works on either host byte order and at any alignment: 61 62
// 63 80 gives 0x61626380. The casts come before the shifts so that a high first byte is not
// shifted into the sign bit of an int.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// One round; the eight working variables rotate by renaming instead of by moves.
#define TUVO_SHA_ROUND(a, b, c, d, e, f, g, h, t)                                      \
  do {                                                                                 \
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +                 \
                        (g ^ (e & (f ^ g))) + kRound[t] + w[t];                        \
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b))); \
    d += t1;                                                                           \
    h = t1 + t2;                                                                       \
  } while (0)

// Updates words in place, so each block starts from the result of the one before it and zero
// blocks change nothing. data must hold blocks * 64 readable bytes.
void compress_portable(uint32_t words[8], const uint8_t* data, size_t blocks) {
  uint32_t w[64];
  for (; blocks > 0; --blocks, data += 64) {
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      // Each later word depends on four earlier ones, so the loop must run upwards: w[16] uses
      // w[0], w[1], w[9] and w[14]. The unsigned sums wrap modulo 2^32, as the algorithm requires.
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
    // Each round shifts the roles of the variables by one place. After eight rounds every name is
    // back in its first role, so the pass can repeat and the additions below pair a with words[0]
    // through h with words[7].
    for (int t = 0; t < 64; t += 8) {
      TUVO_SHA_ROUND(a, b, c, d, e, f, g, h, t + 0);
      TUVO_SHA_ROUND(h, a, b, c, d, e, f, g, t + 1);
      TUVO_SHA_ROUND(g, h, a, b, c, d, e, f, t + 2);
      TUVO_SHA_ROUND(f, g, h, a, b, c, d, e, t + 3);
      TUVO_SHA_ROUND(e, f, g, h, a, b, c, d, t + 4);
      TUVO_SHA_ROUND(d, e, f, g, h, a, b, c, t + 5);
      TUVO_SHA_ROUND(c, d, e, f, g, h, a, b, t + 6);
      TUVO_SHA_ROUND(b, c, d, e, f, g, h, a, t + 7);
    }
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
    words[4] += e;
    words[5] += f;
    words[6] += g;
    words[7] += h;
  }
}
#undef TUVO_SHA_ROUND

#if TUVO_SHA256_X86

// The SHA extensions keep the hash value as two vectors, ABEF and CDGH, and run two
// rounds per instruction; the message schedule is four vectors of four words, rolled.
__attribute__((target("sha,sse4.1"))) void compress_hardware(uint32_t words[8],
                                                              const uint8_t* data,
                                                              size_t blocks) {
  // Reverses the bytes within each 32-bit lane, turning big-endian message words into native ones,
  // as load_be32 does in the portable code.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[4]));
  // The letters in these notes run from the highest lane to the lowest. The load puts words[0] in
  // the lowest lane, so the lanes must be rearranged before the round instructions can use them.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  const __m128i* k = reinterpret_cast<const __m128i*>(kRound);
  for (; blocks > 0; --blocks, data += 64) {
    // The value before the block is kept because it is added back after the 64 rounds.
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    // Unaligned loads are needed, since sha256_update passes caller data straight through at any
    // address.
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
    __m128i msg;

// Four rounds with message words m plus round constants 4i..4i+3.
#define TUVO_SHA_ROUNDS(i, m)                                   \
  msg = _mm_add_epi32(m, _mm_load_si128(k + (i)));              \
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);          \
  msg = _mm_shuffle_epi32(msg, 0x0E);                           \
  state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
// Replaces m0 (words t-16..t-13) with words t..t+3 of the schedule.
#define TUVO_SHA_SCHEDULE(m0, m1, m2, m3)                                                  \
  m0 = _mm_sha256msg2_epu32(                                                               \
      _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);

    // Each vector is used for its rounds before the schedule overwrites it with the words needed
    // four groups later: m0 holds words 0 to 3 here and words 16 to 19 in group 4. Group 11
    // produces words 60 to 63, so the last four groups need no schedule step.
    TUVO_SHA_ROUNDS(0, m0) TUVO_SHA_SCHEDULE(m0, m1, m2, m3)
    TUVO_SHA_ROUNDS(1, m1) TUVO_SHA_SCHEDULE(m1, m2, m3, m0)
    TUVO_SHA_ROUNDS(2, m2) TUVO_SHA_SCHEDULE(m2, m3, m0, m1)
    TUVO_SHA_ROUNDS(3, m3) TUVO_SHA_SCHEDULE(m3, m0, m1, m2)
    TUVO_SHA_ROUNDS(4, m0) TUVO_SHA_SCHEDULE(m0, m1, m2, m3)
    TUVO_SHA_ROUNDS(5, m1) TUVO_SHA_SCHEDULE(m1, m2, m3, m0)
    TUVO_SHA_ROUNDS(6, m2) TUVO_SHA_SCHEDULE(m2, m3, m0, m1)
    TUVO_SHA_ROUNDS(7, m3) TUVO_SHA_SCHEDULE(m3, m0, m1, m2)
    TUVO_SHA_ROUNDS(8, m0) TUVO_SHA_SCHEDULE(m0, m1, m2, m3)
    TUVO_SHA_ROUNDS(9, m1) TUVO_SHA_SCHEDULE(m1, m2, m3, m0)
    TUVO_SHA_ROUNDS(10, m2) TUVO_SHA_SCHEDULE(m2, m3, m0, m1)
    TUVO_SHA_ROUNDS(11, m3) TUVO_SHA_SCHEDULE(m3, m0, m1, m2)
    TUVO_SHA_ROUNDS(12, m0)
    TUVO_SHA_ROUNDS(13, m1)
    TUVO_SHA_ROUNDS(14, m2)
    TUVO_SHA_ROUNDS(15, m3)
#undef TUVO_SHA_ROUNDS
#undef TUVO_SHA_SCHEDULE

    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  // Puts the lanes back into the order of words. This happens once per call, as the rearranged
  // form carries over from block to block.
  tmp = _mm_shuffle_epi32(state0, 0x1B);            // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);         // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);      // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);         // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[4]), state1);
}

// SSSE3 is checked as well as SSE4.1 and SHA, because compress_hardware also uses the byte shuffle
// and byte align instructions.
bool detect_hardware() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 7, which reports the SHA extensions, may be queried only when the processor offers it.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // These flags are taken out now because the leaf 7 query overwrites ecx.
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#else

bool detect_hardware() { return false; }

#endif

}  // namespace

bool sha256_hardware_available() {
  // The processor is queried on the first call only; initialization of a local static is also
  // thread-safe.
  static const bool available = detect_hardware();
  return available;
}

Sha256Backend sha256_best_backend() {
  return sha256_hardware_available() ? Sha256Backend::Hardware : Sha256Backend::Portable;
}

// A request for Hardware falls back to Portable when the processor lacks it, so backend names the
// code that will really run.
Sha256State::Sha256State(Sha256Backend chosen)
    : backend(chosen == Sha256Backend::Hardware && !sha256_hardware_available()
                  ? Sha256Backend::Portable
                  : chosen) {}

void sha256_compress_blocks(Sha256Backend backend, uint32_t words[8], const uint8_t* data,
                            size_t blocks) {
#if TUVO_SHA256_X86
  // Checked again here because a caller can pass Hardware directly, without going through
  // Sha256State. Running the instructions on a processor without them would end the process.
  if (backend == Sha256Backend::Hardware && sha256_hardware_available()) {
    compress_hardware(words, data, blocks);
    return;
  }
#else
  (void)backend;
#endif
  compress_portable(words, data, blocks);
}

// Runs the bare compression on one block, adding no padding or length.
void sha256_compress(uint32_t words[8], const uint8_t block[64]) {
  sha256_compress_blocks(sha256_best_backend(), words, block, 1);
}

// Between calls fill stays below 64 and block holds that many bytes not yet hashed. With fill at
// 60, an update of 100 bytes uses 4 to complete the block, hashes 64 in place and keeps the last
// 32.
void sha256_update(Sha256State& state, const void* data, size_t size) {
  // With no bytes, data may be null, and it must not reach memcpy.
  if (size == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Counted before size is reduced below, as the padding needs the full message length.
  state.total += size;
  if (state.fill > 0) {
    size_t take = 64 - state.fill;
    if (take > size) take = size;
    std::memcpy(state.block + state.fill, p, take);
    state.fill += take;
    p += take;
    size -= take;
    // The block is still not full, so all the input has been taken and waits for more.
    if (state.fill < 64) return;
    sha256_compress_blocks(state.backend, state.words, state.block, 1);
    state.fill = 0;
  }
  // Whole blocks are hashed where they lie, without a copy.
  const size_t blocks = size / 64;
  if (blocks > 0) {
    sha256_compress_blocks(state.backend, state.words, p, blocks);
    p += blocks * 64;
    size -= blocks * 64;
  }
  if (size > 0) {
    std::memcpy(state.block, p, size);
    state.fill = size;
  }
}

// Pads and hashes the remaining bytes, then writes out the words. It changes words and does not
// reset total, so another message needs a new state.
Sha256Digest sha256_finish(Sha256State& state) {
  // The padding is written straight into block and so does not enter this length.
  const uint64_t bits = state.total * 8;
  state.block[state.fill++] = 0x80;
  // The length takes the last 8 bytes, so the message and its 0x80 must end by byte 56. A 55-byte
  // message fits in one block; one of 56 bytes brings fill to 57 and needs a second.
  if (state.fill > 56) {
    std::memset(state.block + state.fill, 0, 64 - state.fill);
    sha256_compress_blocks(state.backend, state.words, state.block, 1);
    state.fill = 0;
  }
  std::memset(state.block + state.fill, 0, 56 - state.fill);
  // The bit count is stored big-endian: a 3-byte message has 24 bits, so block[63] becomes 0x18
  // and the seven bytes before it are 0.
  for (int i = 0; i < 8; ++i) state.block[56 + i] = uint8_t(bits >> (56 - 8 * i));
  sha256_compress_blocks(state.backend, state.words, state.block, 1);
  state.fill = 0;
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) store_be32(digest.data() + 4 * i, state.words[i]);
  return digest;
}

Sha256Digest sha256_digest(const void* data, size_t size) {
  Sha256State state;
  sha256_update(state, data, size);
  return sha256_finish(state);
}

std::string digest_to_hex(const Sha256Digest& digest) {
  // The view carries an explicit length, so zero bytes in the digest do not cut it short.
  return bytes_to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256_hex(const void* data, size_t size) {
  return digest_to_hex(sha256_digest(data, size));
}

}  // namespace tuvo::platform

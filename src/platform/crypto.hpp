// Secrets on the operating system: cryptographically secure random bytes, wiping a buffer
// that held a secret, and AES-256-GCM sealing and opening (over OpenSSL, which stays inside
// crypto.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tuvo::platform {

inline constexpr size_t kAesGcmKeyBytes = 32;
inline constexpr size_t kAesGcmNonceBytes = 12;
inline constexpr size_t kAesGcmTagBytes = 16;

// Fills `out` with `size` bytes from the system's secure random source (getrandom), falling
// back to the cryptographic library's generator when that fails. False when both fail.
bool secure_random_bytes(void* out, size_t size) noexcept;

// Overwrites the bytes with zeros in a way the compiler may not drop.
void secure_wipe(void* data, size_t size) noexcept;
inline void secure_wipe(std::string& text) noexcept { secure_wipe(text.data(), text.size()); }

enum class AesGcmFailure : uint8_t {
  Key,     // the key could not be set up (wrong length, or the library refused it)
  Cipher,  // the library failed while sealing or opening
  Tag,     // the authentication tag does not match
};

// Seals `plaintext` with the 32-byte key and 12-byte nonce, no associated data: the
// ciphertext (as long as the plaintext) followed by the 16-byte tag.
Expected<std::string, AesGcmFailure> aes256_gcm_seal(std::string_view key, std::string_view nonce,
                                                     std::string_view plaintext);

// Opens `sealed` (ciphertext then tag) with the key and nonce, checking the tag in constant
// time. On any failure the partly decrypted bytes are wiped before they are released.
Expected<std::string, AesGcmFailure> aes256_gcm_open(std::string_view key, std::string_view nonce,
                                                     std::string_view sealed);

}  // namespace tuvo::platform

// Random bytes, wiping and AES-256-GCM over OpenSSL's EVP interface.
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tuvo::platform {
namespace {

// The cipher context, freed on every path.
struct CipherContext {
  // May be null when allocation fails, so users test it first; freeing null does nothing. Copying
  // is deleted because two owners would free the same context twice.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Sets up the cipher with key and nonce for one direction; false when the library refuses.
bool start_cipher(EVP_CIPHER_CTX* ctx, std::string_view key, std::string_view nonce, bool seal) {
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  const int enc = seal ? 1 : 0;
  // The cipher is chosen first without key or nonce, because the nonce length can be set only once
  // a cipher is known and must be set before the nonce is read.
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return false;
  }
  // A null cipher keeps the one chosen above. The key and nonce go in as bare pointers, so their
  // lengths must have been checked by key_and_nonce_sizes_ok.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce), enc) == 1;
}

bool key_and_nonce_sizes_ok(std::string_view key, std::string_view nonce) {
  return key.size() == kAesGcmKeyBytes && nonce.size() == kAesGcmNonceBytes;
}

}  // namespace

bool secure_random_bytes(void* out, size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(p + done, size - done, 0);
    // A signal may interrupt the call before any byte is written, so it is retried; a short read
    // just advances done and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A size of 0 succeeds here without asking any source.
  if (done == size) return true;
  if (size > static_cast<size_t>(INT_MAX)) return false;
  // The fallback refills the buffer from its start, replacing whatever getrandom had written; its
  // length is an int, hence the limit above.
  return RAND_bytes(p, static_cast<int>(size)) == 1;
}

void secure_wipe(void* data, size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

// The caller must never use a nonce twice with the same key, as GCM then loses both its secrecy
// and its authentication.
Expected<std::string, AesGcmFailure> aes256_gcm_seal(std::string_view key, std::string_view nonce,
                                                     std::string_view plaintext) {
  if (!key_and_nonce_sizes_ok(key, nonce)) return unexpected(AesGcmFailure::Key);
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) return unexpected(AesGcmFailure::Cipher);
  CipherContext c;
  if (c.ctx == nullptr || !start_cipher(c.ctx, key, nonce, true)) return unexpected(AesGcmFailure::Key);
  // Room for the ciphertext and the tag at once: 5 bytes of plaintext give 21, with the tag at
  // offset 5. An empty plaintext gives the tag alone.
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, dst, &n, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return unexpected(AesGcmFailure::Cipher);
  }
  int tail = 0;
  // The tag exists only after the final step, so the order of these conditions matters; the length
  // test guards the offset at which the tag is written.
  if (EVP_EncryptFinal_ex(c.ctx, dst + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          dst + plaintext.size()) != 1) {
    return unexpected(AesGcmFailure::Cipher);
  }
  return out;
}

Expected<std::string, AesGcmFailure> aes256_gcm_open(std::string_view key, std::string_view nonce,
                                                     std::string_view sealed) {
  if (!key_and_nonce_sizes_ok(key, nonce)) return unexpected(AesGcmFailure::Key);
  // Also keeps the subtraction below from wrapping around.
  if (sealed.size() < kAesGcmTagBytes) return unexpected(AesGcmFailure::Tag);
  const size_t length = sealed.size() - kAesGcmTagBytes;
  if (length > static_cast<size_t>(INT_MAX)) return unexpected(AesGcmFailure::Cipher);
  CipherContext c;
  if (c.ctx == nullptr || !start_cipher(c.ctx, key, nonce, false)) return unexpected(AesGcmFailure::Key);
  std::string out(length, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Every failure after out is allocated goes through here, since out may already hold plaintext.
  auto fail = [&](AesGcmFailure why) {
    secure_wipe(out);
    return unexpected(why);
  };
  int n = 0;
  // This writes plaintext before the tag has been checked, so out must not be handed on until the
  // final step succeeds.
  if (length != 0 && EVP_DecryptUpdate(c.ctx, dst, &n, bytes_of(sealed), static_cast<int>(length)) != 1) {
    return fail(AesGcmFailure::Cipher);
  }
  // The library's copy of the expected tag; the final step compares it in constant time.
  unsigned char tag[kAesGcmTagBytes];
  // Copied to a local array because the control call takes a non-const pointer, while sealed is
  // read-only.
  std::memcpy(tag, sealed.data() + length, kAesGcmTagBytes);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag) != 1) {
    return fail(AesGcmFailure::Cipher);
  }
  int tail = 0;
  // The tag must be set before this call, whose result is the verdict on the key, nonce and
  // ciphertext together.
  if (EVP_DecryptFinal_ex(c.ctx, dst + n, &tail) != 1) return fail(AesGcmFailure::Tag);
  if (static_cast<size_t>(n + tail) != length) return fail(AesGcmFailure::Cipher);
  return out;
}

}  // namespace tuvo::platform

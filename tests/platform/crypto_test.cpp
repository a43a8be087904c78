// AES-256-GCM against published vectors, tag checking, and the random source.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"

namespace tuvo::platform::crypto_test {
namespace {

const std::string kZeroKey(32, '\0');
// AES-256 takes a 32-byte key, and this interface a 12-byte nonce, the usual 96 bits for GCM.
const std::string kZeroNonce(12, '\0');

TEST(AesGcm, ReproducesTheZeroKeyVectors) {
  struct Case {
    std::string plaintext;
    const char* sealed_hex;  // ciphertext then tag
  };
  // The output is the plaintext's length plus a 16-byte tag: 16 bytes for the empty text, 32 for
  // the second case.
  const Case cases[] = {
      {"", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    auto sealed = aes256_gcm_seal(kZeroKey, kZeroNonce, c.plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(bytes_to_hex(*sealed), c.sealed_hex);
    auto opened = aes256_gcm_open(kZeroKey, kZeroNonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(AesGcm, AnyChangedByteFailsTheTag) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  auto sealed = aes256_gcm_seal(key, nonce, "cap1\thttps://h\tk1\t");
  ASSERT_TRUE(sealed);
  // The 18-byte text seals to 34 bytes, so the loop flips one bit in each ciphertext byte and then
  // in each tag byte.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    auto opened = aes256_gcm_open(key, nonce, bad);
    ASSERT_FALSE(opened) << i;
    EXPECT_EQ(opened.error(), AesGcmFailure::Tag) << i;
  }
  std::string other_nonce = nonce;
  other_nonce[0] = 'm';
  auto wrong = aes256_gcm_open(key, other_nonce, *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), AesGcmFailure::Tag);
  // 15 bytes cannot hold a tag; this is reported as a tag failure, not as a separate length error.
  auto short_text = aes256_gcm_open(key, nonce, sealed->substr(0, 15));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error(), AesGcmFailure::Tag);
}

TEST(AesGcm, KeyAndNonceOfAnotherLengthAreKeyFailures) {
  auto short_key = aes256_gcm_seal(std::string(31, 'k'), kZeroNonce, "x");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), AesGcmFailure::Key);
  // The input is long enough to hold a tag, so the 13-byte nonce must be the cause. Nonce length
  // shares the Key failure.
  auto long_nonce = aes256_gcm_open(kZeroKey, std::string(13, 'n'), std::string(16, '\0'));
  ASSERT_FALSE(long_nonce);
  EXPECT_EQ(long_nonce.error(), AesGcmFailure::Key);
}

TEST(SecureRandom, FillsDistinctBuffers) {
  std::string a(32, '\0');
  std::string b(32, '\0');
  ASSERT_TRUE(secure_random_bytes(a.data(), a.size()));
  ASSERT_TRUE(secure_random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Still being all zeros would mean the buffer was never filled; chance makes that practically
  // impossible.
  EXPECT_NE(a, std::string(32, '\0'));
  secure_wipe(a);
  // Wiping zeroes the contents but keeps the length at 32.
  EXPECT_EQ(a, std::string(32, '\0'));
}

}  // namespace
}  // namespace tuvo::platform::crypto_test

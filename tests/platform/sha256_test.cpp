/*
 * Checks SHA-256 against known digests and checks its two back ends against each other. Input runs
 * through a Sha256State, sha256_update and sha256_finish, and the digest is compared as hex text.
 * The parameterized tests run once per back end, with the portable one as the reference for raw
 * block compression. The remaining tests cover the hex format and input with zero bytes.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tuvo::platform::sha256_test {
namespace {

struct Vector {
  std::string input;
  const char* hex;
};

// The padding adds the 0x80 byte and an 8-byte length. 119 bytes fill two blocks exactly (119 + 1
// + 8 = 128), while 120 need a third. The million bytes are exactly 15625 blocks, so their padding
// takes a block of its own.
std::vector<Vector> standard_vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // One-block and two-block endings: the length fits after the 0x80 byte up to 55 bytes.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
}

std::string hex_with(Sha256Backend backend, const std::string& input) {
  Sha256State state(backend);
  // If the state fell back to another back end, the digests would still match and the requested
  // one would go untested.
  EXPECT_EQ(state.backend, backend);
  sha256_update(state, input);
  return digest_to_hex(sha256_finish(state));
}

// Both back ends run the same table; the hardware one is skipped on processors without it.
class Sha256Backends : public ::testing::TestWithParam<Sha256Backend> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies need no check of their own.
    if (GetParam() == Sha256Backend::Hardware && !sha256_hardware_available())
      GTEST_SKIP() << "processor has no SHA extensions";
  }
};

TEST_P(Sha256Backends, StandardVectors) {
  for (const Vector& v : standard_vectors()) {
    EXPECT_EQ(hex_with(GetParam(), v.input), v.hex) << "input length " << v.input.size();
  }
}

TEST_P(Sha256Backends, PiecewiseFeedMatchesOneCall) {
  std::string data(1000, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    // Unsigned arithmetic wraps, so the bytes are the same on each run. The top byte is taken
    // because the low bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  const std::string expected = sha256_hex(data);
  // The sizes lie around the 64-byte block, so calls end before, on and after its edge. With
  // pieces of 7 the last call gets 6 bytes, since 7 * 142 = 994.
  for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(100)}) {
    Sha256State state(GetParam());
    for (size_t at = 0; at < data.size(); at += piece)
      sha256_update(state, data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(digest_to_hex(sha256_finish(state)), expected) << "piece " << piece;
  }
}

TEST_P(Sha256Backends, MultiBlockCallMatchesSingleBlocks) {
  std::vector<uint8_t> blocks(64 * 9);
  // Neighbouring blocks differ (the first starts with 7, the second with 199), so a block skipped
  // or read twice changes the result.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i * 31 + 7);
  // Used for its starting words alone; both copies must begin from the same ones.
  Sha256State reference(Sha256Backend::Portable);
  uint32_t one_by_one[8], all_at_once[8];
  std::copy(reference.words, reference.words + 8, one_by_one);
  std::copy(reference.words, reference.words + 8, all_at_once);
  for (size_t b = 0; b < 9; ++b)
    sha256_compress_blocks(Sha256Backend::Portable, one_by_one, blocks.data() + 64 * b, 1);
  sha256_compress_blocks(GetParam(), all_at_once, blocks.data(), 9);
  EXPECT_TRUE(std::equal(one_by_one, one_by_one + 8, all_at_once));
}

INSTANTIATE_TEST_SUITE_P(All, Sha256Backends,
                         ::testing::Values(Sha256Backend::Portable, Sha256Backend::Hardware),
                         [](const auto& info) {
                           // The name becomes part of the test's name, where GoogleTest wants
                           // letters and digits, unique within the suite.
                           return info.param == Sha256Backend::Portable ? "Portable" : "Hardware";
                         });

TEST(Sha256, BackendsAgreeOnEveryLengthUpTo300) {
  // This test is outside the fixture, so it has to check for the hardware itself.
  if (!sha256_hardware_available()) GTEST_SKIP() << "processor has no SHA extensions";
  std::string data;
  for (int n = 0; n <= 300; ++n) {
    ASSERT_EQ(hex_with(Sha256Backend::Portable, data), hex_with(Sha256Backend::Hardware, data))
        << "length " << n;
    // Appended after the comparison, so data holds exactly n bytes when length n is tested.
    data.push_back(char(n * 37 + 11));
  }
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
  Sha256Digest d{};
  d[0] = 0xAB;
  d[1] = 0x0F;
  d[31] = 0xF0;
  const std::string hex = digest_to_hex(d);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "ab0f");
  // Two digits per byte put offset 60 at byte 30, which is still zero.
  EXPECT_EQ(hex.substr(60), "00f0");
}

TEST(Sha256, DigestOfBytesWithZerosAndHighBits) {
  // The explicit length keeps the bytes from the first zero on, which a plain C string would lose.
  const std::string bytes("\x00\xff\x80\x00", 4);
  EXPECT_EQ(sha256_hex(bytes), digest_to_hex(sha256_digest(bytes.data(), bytes.size())));
  // Dropping just the final zero byte must change the digest.
  EXPECT_NE(sha256_hex(bytes), sha256_hex(std::string("\x00\xff\x80", 3)));
}

}  // namespace
}  // namespace tuvo::platform::sha256_test

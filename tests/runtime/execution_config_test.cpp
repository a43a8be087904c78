// The sealed execution configuration: the field and origin rules, the file layout, reading
// back, and every way a file, a key or a tag can be wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/crypto.hpp"
#include "runtime/execution_config.hpp"
#include "store_test_support.hpp"

namespace tuvo::runtime::execution_config_test {
namespace {

using store_testing::make_temp_dir;
using store_testing::read_bytes;
using store_testing::write_bytes;

// A configuration that passes all the field rules and has no CA file, so a test changes only the
// part it is about.
ExecutionConfig sample(std::string origin = "https://127.0.0.1:8443") {
  return ExecutionConfig{"cap1", std::move(origin), "k1", std::nullopt};
}

// Gives each test a directory of its own and two paths in it that do not exist yet. Members are
// initialised in the order they are declared, so dir has to stay ahead of metadata and key.
struct ConfigFiles : ::testing::Test {
  std::string dir = make_temp_dir();
  std::string metadata = dir + "/M";
  std::string key = dir + "/K";
  ~ConfigFiles() override {
    // The overload that takes an error code does not throw when the removal fails, which matters
    // inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool exists(const std::string& p) const { return std::filesystem::exists(p); }
  // The file's record opened with the key file's key.
  std::string opened_record() const {
    const std::string file = read_bytes(metadata);
    // The file is four bytes of magic, a nonce of twelve, then the ciphertext with its tag, so the
    // sealed part starts at byte 16. A file shorter than that would make substr throw. A failed
    // tag gives a marker text that no expected record equals.
    auto opened = platform::aes256_gcm_open(read_bytes(key), file.substr(4, 12), file.substr(16));
    return opened ? *opened : std::string("<tag failed>");
  }
};

TEST_F(ConfigFiles, WrittenFilesHoldTheSealedRecordAndReadBack) {
  ASSERT_EQ(write_execution_config(metadata, key, sample()), ErrorCode::Ok);
  const std::string file = read_bytes(metadata);
  EXPECT_EQ(read_bytes(key).size(), 32u);
  EXPECT_EQ(file.substr(0, 4), "TXE1");
  // The record ends with a tab because the fourth field is present but empty when there is no CA
  // file.
  const std::string record = "cap1\thttps://127.0.0.1:8443\tk1\t";
  // AES-GCM keeps the length of its input and adds a tag of 16 bytes. The record has 31 bytes, so
  // the file has 4 + 12 + 31 + 16 = 63.
  EXPECT_EQ(file.size(), 4 + 12 + record.size() + 16);
  EXPECT_EQ(opened_record(), record);
  for (const std::string& p : {metadata, key}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  auto read = read_execution_config(metadata, key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->capability_id, "cap1");
  EXPECT_EQ(read->origin, "https://127.0.0.1:8443");
  EXPECT_EQ(read->credential_key_id, "k1");
  EXPECT_FALSE(read->ca_file);
}

TEST_F(ConfigFiles, CaFileIsTheFourthField) {
  ExecutionConfig c = sample();
  c.ca_file = "/etc/ca.pem";
  ASSERT_EQ(write_execution_config(metadata, key, c), ErrorCode::Ok);
  EXPECT_EQ(opened_record(), "cap1\thttps://127.0.0.1:8443\tk1\t/etc/ca.pem");
  auto read = read_execution_config(metadata, key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ca_file, std::optional<std::string>("/etc/ca.pem"));
}

TEST_F(ConfigFiles, OriginRule) {
  struct Case {
    const char* origin;
    bool holds;
  };
  // The accepted cases include a port with a leading zero and the highest port, 65535. The refused
  // ones include port 0, 65536, a number with too many digits, a path of just a slash, user
  // information, a query and a scheme in capitals.
  const Case cases[] = {
      {"https://h:8443", true},       {"https://[::1]", true},      {"https://[::1]:8443", true},
      {"https://127.0.0.1:08443", true}, {"https://a-b.example", true}, {"https://h:65535", true},
      {"https://h/", false},          {"https://h/x", false},       {"https://u@h", false},
      {"https://h:", false},          {"https://h:0", false},       {"https://h:65536", false},
      {"https://a..b", false},        {"https://a.", false},        {"https://-a", false},
      {"https://a-", false},          {"http://h", false},          {"https://[zz]", false},
      {"https://[::1]x", false},      {"https://[::1", false},      {"https://", false},
      {"https://h:99999999999", false}, {"https://h?q", false},     {"HTTPS://h", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_rule_holds(c.origin), c.holds) << c.origin;
    // A write fails when its files already exist, so those of the previous accepted case have to
    // go first. Removing a file that is not there is no error.
    std::filesystem::remove(metadata);
    std::filesystem::remove(key);
    EXPECT_EQ(write_execution_config(metadata, key, sample(c.origin)), c.holds ? ErrorCode::Ok : ErrorCode::Schema)
        << c.origin;
    // A refused origin must be noticed before anything is written, so no key file may be left
    // behind.
    EXPECT_EQ(exists(key), c.holds) << c.origin;
  }
}

TEST_F(ConfigFiles, FieldRulesAndSamePathRefuseWithoutFiles) {
  struct Case {
    const char* what;
    ExecutionConfig config;
    std::string metadata;
  };
  // This and the spelling with a dot name the same file as key, although the strings differ. A
  // plain comparison of strings would let both through.
  const std::string same = dir + "//K";
  // The control character case is the two-byte UTF-8 form of U+0085, so it is valid text that is
  // refused for being a control. The byte FF cannot occur in UTF-8 at all.
  const Case cases[] = {
      {"empty capability id", {"", "https://h", "k1", std::nullopt}, metadata},
      {"tab in capability id", {"ca\tp", "https://h", "k1", std::nullopt}, metadata},
      {"C1 control in capability id", {"ca\xC2\x85p", "https://h", "k1", std::nullopt}, metadata},
      {"not UTF-8", {"ca\xFFp", "https://h", "k1", std::nullopt}, metadata},
      {"empty key id", {"cap", "https://h", "", std::nullopt}, metadata},
      {"line feed in key id", {"cap", "https://h", "k\n1", std::nullopt}, metadata},
      {"DEL in ca file", {"cap", "https://h", "k1", std::string("a\x7F")}, metadata},
      {"same path spelled twice", sample(), same},
      {"same path with a dot", sample(), dir + "/./K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_execution_config(c.metadata, key, c.config), ErrorCode::Schema) << c.what;
    EXPECT_FALSE(exists(key)) << c.what;
    EXPECT_FALSE(exists(metadata)) << c.what;
  }
  // Non-ASCII text without controls passes.
  EXPECT_EQ(write_execution_config(metadata, key, {"caf\xC3\xA9", "https://h", "k1", std::nullopt}), ErrorCode::Ok);
}

TEST_F(ConfigFiles, SecondWriteFailsAndLeavesTheFirstFiles) {
  ASSERT_EQ(write_execution_config(metadata, key, sample()), ErrorCode::Ok);
  const std::string m = read_bytes(metadata);
  const std::string k = read_bytes(key);
  // Neither file may be replaced, since a new key would make the existing record unreadable.
  EXPECT_EQ(write_execution_config(metadata, key, sample()), ErrorCode::Io);
  EXPECT_EQ(read_bytes(metadata), m);
  EXPECT_EQ(read_bytes(key), k);
  // Only the configuration exists: the new key file is removed again.
  const std::string other_key = dir + "/K2";
  EXPECT_EQ(write_execution_config(metadata, other_key, sample()), ErrorCode::Io);
  EXPECT_FALSE(exists(other_key));
  // A missing directory.
  EXPECT_EQ(write_execution_config(dir + "/no/M", dir + "/no/K", sample()), ErrorCode::Io);
}

TEST_F(ConfigFiles, ReadingRefusesDamage) {
  ASSERT_EQ(write_execution_config(metadata, key, sample()), ErrorCode::Ok);
  const std::string file = read_bytes(metadata);
  const std::string good_key = read_bytes(key);
  const std::string other = dir + "/other";
  // Writes otherM and otherK beside the first pair. Its key has the right length but did not seal
  // the file under test.
  ASSERT_EQ(write_execution_config(other + "M", other + "K", sample()), ErrorCode::Ok);

  // Returns a copy with one bit changed. Position 5 lies in the nonce, which covers bytes 4 to 15,
  // position 20 lies in the ciphertext, and the last byte belongs to the tag.
  auto flipped = [&](size_t at) {
    std::string f = file;
    f[at] ^= 0x40;
    return f;
  };
  // An empty record sealed with the good key: 32 bytes whose tag verifies.
  const std::string nonce(12, 'n');
  auto empty_sealed = platform::aes256_gcm_seal(good_key, nonce, "");
  ASSERT_TRUE(empty_sealed);
  // Seals any record with the right key, so the tag verifies and reading gets as far as the field
  // rules. Without that, these cases would stop at the tag with Capability.
  auto sealed_record = [&](const std::string& record) {
    auto s = platform::aes256_gcm_seal(good_key, nonce, record);
    return "TXE1" + nonce + (s ? *s : std::string());
  };
  struct Case {
    const char* what;
    std::string file;
    std::string key;
    ErrorCode code;
  };
  // Capability means that the tag did not verify, whichever part was changed. Schema covers what
  // is wrong before that, a length or the magic, and what is wrong after it, the fields of the
  // record. The shortest possible file has 4 + 12 + 16 = 32 bytes, so 31 is one too few.
  const Case cases[] = {
      {"nonce byte", flipped(5), good_key, ErrorCode::Capability},
      {"ciphertext byte", flipped(20), good_key, ErrorCode::Capability},
      {"tag byte", flipped(file.size() - 1), good_key, ErrorCode::Capability},
      {"another run's key", file, read_bytes(other + "K"), ErrorCode::Capability},
      {"31-byte file", file.substr(0, 31), good_key, ErrorCode::Schema},
      {"magic TXE2", "TXE2" + file.substr(4), good_key, ErrorCode::Schema},
      {"31-byte key", file, good_key.substr(0, 31), ErrorCode::Schema},
      {"33-byte key", file, good_key + "x", ErrorCode::Schema},
      {"empty record", "TXE1" + nonce + *empty_sealed, good_key, ErrorCode::Schema},
      {"three fields", sealed_record("cap1\thttps://h\tk1"), good_key, ErrorCode::Schema},
      {"five fields", sealed_record("cap1\thttps://h\tk1\t\t"), good_key, ErrorCode::Schema},
      {"bad origin", sealed_record("cap1\thttps://h/\tk1\t"), good_key, ErrorCode::Schema},
      {"empty key id", sealed_record("cap1\thttps://h\t\t"), good_key, ErrorCode::Schema},
      {"not UTF-8", sealed_record("cap\xC0\thttps://h\tk1\t"), good_key, ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    write_bytes(dir + "/case-M", c.file);
    write_bytes(dir + "/case-K", c.key);
    auto read = read_execution_config(dir + "/case-M", dir + "/case-K");
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.code) << c.what;
  }
  auto missing_file = read_execution_config(dir + "/none", key);
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error(), ErrorCode::Io);
  auto missing_key = read_execution_config(metadata, dir + "/none");
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error(), ErrorCode::Io);
  // The file is checked before the key is read.
  write_bytes(dir + "/short", "TXE1");
  auto short_first = read_execution_config(dir + "/short", dir + "/none");
  ASSERT_FALSE(short_first);
  EXPECT_EQ(short_first.error(), ErrorCode::Schema);
}

}  // namespace
}  // namespace tuvo::runtime::execution_config_test

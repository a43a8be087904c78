// Lock records: canonical text, strict decoding, validation and the dependency graph.
#include "packages/lock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tuvo::packages::lock_test {
namespace {

// Checks lock records in three stages: writing them as canonical JSON, decoding JSON text back
// into a Lock, and validating the content and the dependency graph. The stages are separate, so
// text that decodes may still be non-canonical, and a lock that decodes may still be invalid. Most
// tests start from sample_lock(), whose records come from locked(), and then change one thing in
// the text or in the struct. That base must stay valid and keep its package order, because the
// validation table picks packages by index.
const std::string kDigestA(64, 'a');
// Sixteen distinct hex digits repeated four times give the 64 characters a digest needs.
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a record whose tag and asset agree with its identity and version, so a test that wants a
// mismatch has to set it afterwards. For acme/lib at 2.1.0 the tag is tuvo-v2.1.0 and the asset is
// lib-2.1.0-tuvo.tar.gz.
Locked locked(const std::string& identity, const std::string& version, bool direct,
              std::vector<std::string> deps = {}, const std::string& digest = kDigestA) {
  // Takes what follows the first slash. Without a slash, find gives npos, npos + 1 wraps to 0, and
  // the whole identity becomes the repo.
  std::string repo = identity.substr(identity.find('/') + 1);
  // Aggregate initialisation goes by position, so reordering the fields of Locked could silently
  // swap strings here.
  return Locked{identity, version, "tuvo-v" + version, repo + "-" + version + "-tuvo.tar.gz", digest, direct,
                std::move(deps)};
}

// acme/app@1.0.0 (direct) -> acme/lib@2.1.0 -> zed/util@0.3.0; zed/util is also direct.
Lock sample_lock() {
  Lock lock;
  lock.direct = {"acme/app@1.0.0", "zed/util@0.3.0"};
  // Validation wants packages in ascending identity order. The table in EveryFailureHasItsMessage
  // relies on index 0 being acme/app, 1 acme/lib and 2 zed/util.
  lock.packages = {
      locked("acme/app", "1.0.0", true, {"acme/lib@2.1.0"}),
      locked("acme/lib", "2.1.0", false, {"zed/util@0.3.0"}, kDigestB),
      locked("zed/util", "0.3.0", true),
  };
  return lock;
}

// The expected text has no spaces, sorts the keys at both levels and ends in one newline. The test
// leaves schema_version unset, so the 1 in the output is the default of Lock.
TEST(LockCanonical, OnePackageIsOneLineWithKeysInByteOrder) {
  Lock lock;
  lock.direct = {"acme/lib@1.2.0"};
  lock.packages = {locked("acme/lib", "1.2.0", true)};
  EXPECT_EQ(lock_to_canonical_json(lock),
            "{\"direct\":[\"acme/lib@1.2.0\"],\"packages\":[{\"asset\":\"lib-1.2.0-tuvo.tar.gz\","
            "\"dependencies\":[],\"direct\":true,\"identity\":\"acme/lib\",\"sha256\":\"" +
                kDigestA + "\",\"tag\":\"tuvo-v1.2.0\",\"version\":\"1.2.0\"}],\"schema_version\":1}\n");
}

TEST(LockCanonical, EscapesOnlyWhatJsonRequires) {
  Lock lock;
  // The largest unsigned 32-bit value must be printed in full, not as a negative number.
  lock.schema_version = 4294967295u;
  // The writer does not validate, so this entry need not be an identity. Quote, backslash, newline
  // and the control byte 0x01 are escaped, while the slash and the two UTF-8 bytes pass through
  // unchanged.
  lock.direct = {"q\"b\\s\n\x01/\xC3\xA9"};
  EXPECT_EQ(lock_to_canonical_json(lock),
            "{\"direct\":[\"q\\\"b\\\\s\\n\\u0001/\xC3\xA9\"],\"packages\":[],\"schema_version\":4294967295}\n");
}

TEST(LockCanonical, DecodeThenWriteGivesTheSameBytes) {
  const std::string text = lock_to_canonical_json(sample_lock());
  auto decoded = decode_lock(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // Comparing the structs as well as the bytes catches a field that both the writer and the
  // decoder drop.
  EXPECT_EQ(*decoded, sample_lock());
  EXPECT_EQ(lock_to_canonical_json(*decoded), text);
}

TEST(LockCanonical, OtherFormsDecodeButDoNotWriteBackEqual) {
  // The decoder accepts any JSON form of the content; only the canonical text compares equal.
  const std::string canonical = lock_to_canonical_json(sample_lock());
  std::string spaced = canonical;
  // Puts a space after the first colon, which JSON allows but the canonical text never has there.
  spaced.insert(spaced.find(':') + 1, " ");
  std::string escaped = canonical;
  escaped.replace(escaped.find("acme/app@"), 1, "\\u0061");
  // The last two forms differ only at the end: one lacks the final newline and the other has two.
  for (const std::string& text : {spaced, escaped, canonical.substr(0, canonical.size() - 1), canonical + "\n"}) {
    auto decoded = decode_lock(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    // This inequality is how a caller can detect a non-canonical lock: decode it, write it again
    // and compare with the input.
    EXPECT_NE(lock_to_canonical_json(*decoded), text);
    EXPECT_EQ(lock_to_canonical_json(*decoded), canonical);
  }
}

TEST(LockDecode, RefusesEverythingButExactlyTheLockShape) {
  const std::string good = lock_to_canonical_json(sample_lock());
  // Changes the first match only, in a fresh copy of the good text. A pattern that occurs in
  // several packages, such as "direct":true, therefore alters acme/app, the first record.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    // Names the pattern that was not found before std::string::replace throws for the npos
    // position. ASSERT_NE cannot be used, since it returns without a value and this lambda returns
    // a string.
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Keys must match exactly at both levels, with none unknown, missing or repeated. Numbers are
  // not coerced: 1.0 and "1" are refused as a schema version, and so is 4294967296, one above the
  // 32-bit maximum.
  const Case cases[] = {
      {"malformed", "{\"direct\":", "malformed JSON"},
      {"not utf-8", replace("acme/app@", "acme/\xFF@"), "malformed JSON"},
      {"not an object", "[]", "lock must be an object"},
      {"extra top key", replace("{\"direct\"", "{\"extra\":1,\"direct\""), "unknown key \"extra\" in lock"},
      {"missing top key", replace(",\"schema_version\":1", ""), "missing key \"schema_version\" in lock"},
      {"duplicate top key", replace("\"schema_version\":1", "\"schema_version\":1,\"schema_version\":1"),
       "duplicate key \"schema_version\""},
      {"duplicate package key", replace("\"tag\":\"tuvo-v1.0.0\"", "\"tag\":\"tuvo-v1.0.0\",\"tag\":\"x\""),
       "duplicate key \"tag\""},
      {"extra package key", replace("{\"asset\"", "{\"size\":3,\"asset\""), "unknown key \"size\" in package"},
      {"missing package key", replace("\"direct\":true,", ""), "missing key \"direct\" in package"},
      {"schema as string", replace("\"schema_version\":1", "\"schema_version\":\"1\""),
       "\"schema_version\" must be an unsigned 32-bit integer"},
      {"schema negative", replace("\"schema_version\":1", "\"schema_version\":-1"),
       "\"schema_version\" must be an unsigned 32-bit integer"},
      {"schema float", replace("\"schema_version\":1", "\"schema_version\":1.0"),
       "\"schema_version\" must be an unsigned 32-bit integer"},
      {"schema too big", replace("\"schema_version\":1", "\"schema_version\":4294967296"),
       "\"schema_version\" must be an unsigned 32-bit integer"},
      {"direct as string", replace("\"direct\":[\"acme/app@1.0.0\",\"zed/util@0.3.0\"]", "\"direct\":\"x\""),
       "\"direct\" must be an array of strings"},
      {"package direct as number", replace("\"direct\":true", "\"direct\":1"), "\"direct\" must be a boolean"},
      {"dependency as number", replace("[\"acme/lib@2.1.0\"]", "[7]"), "\"dependencies\" must be an array of strings"},
      {"packages as object", "{\"direct\":[\"a/b@1.0.0\"],\"packages\":{},\"schema_version\":1}",
       "\"packages\" must be an array"},
      {"version as null", replace("\"version\":\"1.0.0\"", "\"version\":null"), "\"version\" must be a string"},
  };
  for (const Case& c : cases) {
    auto r = decode_lock(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// The failure table below depends on this: if the unmodified sample were invalid, its rows could
// fail for a reason other than their own change.
TEST(LockValidate, SampleLockIsValid) {
  auto s = validate_lock(sample_lock());
  EXPECT_TRUE(s.has_value()) << s.error();
}

TEST(LockValidate, EveryFailureHasItsMessage) {
  const std::string order = "TUVO_ERR_SCHEMA: invalid lock schema/order";
  const std::string entry = "TUVO_ERR_SCHEMA: invalid lock entry";
  struct Case {
    const char* name;
    // Applied to a fresh sample_lock() for each row, so changes do not add up.
    std::function<void(Lock&)> mutate;
    std::string message;
  };
  // A row must break one rule without tripping an earlier check. The added direct entries start
  // with zzz to sort after zed/util, and acme/orphan goes in at index 2, between acme/lib and
  // zed/util; otherwise the order message would come first. In the longer cycle, acme/app needs
  // acme/lib, which needs zed/util, which now needs acme/app.
  const Case cases[] = {
      {"schema 2", [](Lock& l) { l.schema_version = 2; }, order},
      {"empty direct", [](Lock& l) { l.direct.clear(); }, order},
      {"equal direct entries", [](Lock& l) { l.direct = {"acme/app@1.0.0", "acme/app@1.0.0"}; }, order},
      {"direct out of order", [](Lock& l) { std::swap(l.direct[0], l.direct[1]); }, order},
      {"packages out of order", [](Lock& l) { std::swap(l.packages[0], l.packages[2]); }, order},
      {"same package twice",
       [](Lock& l) { l.packages.insert(l.packages.begin() + 1, locked("acme/app", "1.0.1", false)); }, order},
      {"65 packages",
       [](Lock& l) {
         // The sample's 3 packages and these 62 make 65. The names zz/p100 to zz/p161 have equal
         // width and sort after zed/util, so the list stays ordered. Nothing depends on them
         // either, yet the order message wins, so the count is checked before reachability.
         for (int i = 0; i < 62; ++i) l.packages.push_back(locked("zz/p" + std::to_string(100 + i), "1.0.0", false));
       },
       order},
      {"identity not parsable", [](Lock& l) { l.packages[0].identity = "Acme/app"; },
       "TUVO_ERR_SCHEMA: invalid exact package identity"},
      {"identity without owner", [](Lock& l) { l.packages[0].identity = "acme"; },
       "TUVO_ERR_SCHEMA: invalid exact package identity"},
      {"tag without prefix", [](Lock& l) { l.packages[0].tag = "v1.0.0"; }, entry},
      {"tag of other version", [](Lock& l) { l.packages[0].tag = "tuvo-v1.0.1"; }, entry},
      {"asset of other repo", [](Lock& l) { l.packages[0].asset = "acme-1.0.0-tuvo.tar.gz"; }, entry},
      {"upper-case digest", [](Lock& l) { l.packages[0].sha256 = std::string(64, 'A'); }, entry},
      {"short digest", [](Lock& l) { l.packages[0].sha256 = std::string(63, 'a'); }, entry},
      {"non-hex digest", [](Lock& l) { l.packages[0].sha256 = std::string(63, 'a') + "g"; }, entry},
      {"direct flag false but listed", [](Lock& l) { l.packages[0].direct = false; }, entry},
      {"direct flag true but unlisted", [](Lock& l) { l.packages[1].direct = true; }, entry},
      {"dependencies not ascending",
       [](Lock& l) { l.packages[0].dependencies = {"zed/util@0.3.0", "acme/lib@2.1.0"}; }, entry},
      {"dependencies repeated",
       [](Lock& l) { l.packages[0].dependencies = {"acme/lib@2.1.0", "acme/lib@2.1.0"}; }, entry},
      {"self dependency", [](Lock& l) { l.packages[2].dependencies = {"zed/util@0.3.0"}; },
       "TUVO_ERR_SCHEMA: package cycle"},
      {"longer cycle", [](Lock& l) { l.packages[2].dependencies = {"acme/app@1.0.0"}; },
       "TUVO_ERR_SCHEMA: package cycle"},
      {"dependency at another version", [](Lock& l) { l.packages[1].dependencies = {"zed/util@0.4.0"}; },
       "TUVO_ERR_SCHEMA: missing/conflicting locked dependency"},
      {"dependency not locked", [](Lock& l) { l.packages[1].dependencies = {"zed/other@1.0.0"}; },
       "TUVO_ERR_SCHEMA: missing/conflicting locked dependency"},
      {"direct not locked", [](Lock& l) { l.direct.push_back("zzz/none@1.0.0"); },
       "TUVO_ERR_SCHEMA: missing/conflicting locked dependency"},
      {"direct text malformed", [](Lock& l) { l.direct.push_back("zzz"); },
       "TUVO_ERR_SCHEMA: expected owner/repo@X.Y.Z"},
      {"dependency text malformed", [](Lock& l) { l.packages[1].dependencies = {"zed/util@0.3"}; },
       "TUVO_ERR_SCHEMA: invalid exact package identity"},
      {"unreachable package",
       [](Lock& l) { l.packages.insert(l.packages.begin() + 2, locked("acme/orphan", "1.0.0", false)); },
       "TUVO_ERR_SCHEMA: unreachable lock entry"},
  };
  for (const Case& c : cases) {
    Lock lock = sample_lock();
    c.mutate(lock);
    auto s = validate_lock(lock);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), c.message) << c.name;
  }
}

// The passing side of the package limit, which the 65-package row above exceeds by one.
TEST(LockValidate, SixtyFourPackagesPass) {
  Lock lock;
  lock.direct = {"a/root@1.0.0"};
  lock.packages.push_back(locked("a/root", "1.0.0", true));
  for (int i = 0; i < 63; ++i) {
    // Starting at 100 keeps all numbers three digits wide, so text order equals numeric order from
    // b/p100 to b/p162.
    std::string id = "b/p" + std::to_string(100 + i);
    // Making the root depend on each package keeps it reachable; otherwise validation would report
    // an unreachable entry.
    lock.packages[0].dependencies.push_back(id + "@1.0.0");
    lock.packages.push_back(locked(id, "1.0.0", false));
  }
  ASSERT_EQ(lock.packages.size(), 64u);
  auto s = validate_lock(lock);
  EXPECT_TRUE(s.has_value()) << s.error();
}

// A walk that took any second arrival at a package for a cycle would fail here; a cycle means
// coming back to a package whose own dependencies are still being walked.
TEST(LockValidate, SharedDependencyIsWalkedOnce) {
  // A diamond is not a cycle: d is reached twice, through b and through c.
  Lock lock;
  lock.direct = {"x/a@1.0.0"};
  lock.packages = {
      locked("x/a", "1.0.0", true, {"x/b@1.0.0", "x/c@1.0.0"}),
      locked("x/b", "1.0.0", false, {"x/d@1.0.0"}),
      locked("x/c", "1.0.0", false, {"x/d@1.0.0"}),
      locked("x/d", "1.0.0", false),
  };
  auto s = validate_lock(lock);
  EXPECT_TRUE(s.has_value()) << s.error();
}

}  // namespace
}  // namespace tuvo::packages::lock_test

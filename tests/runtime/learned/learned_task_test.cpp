// The learned task record's pieces: canonical decimal text, the lowercase hex helper, the
// counterexample payload digest and the record text with its digest.
#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "platform/sha256.hpp"
#include "runtime/learned/learned_task.hpp"
#include "runtime/learned/rules_task.hpp"
#include "rules_task_support.hpp"

namespace tuvo::runtime::learned::testing::learned_task_test {
namespace {

// Accepted text is digits alone, with no sign, space, fraction or leading zero, so each number has
// one spelling. 18446744073709551615 is 2^64 - 1 and still fits; one more must come back empty,
// not wrapped to 0.
TEST(LearnedTask, CanonicalDecimal) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},       {"1", 1},          {"10", 10}, {"18446744073709551615", UINT64_MAX},
      {"", {}},       {"01", {}},        {"+1", {}}, {"-1", {}},
      {" 1", {}},     {"1 ", {}},        {"1.0", {}}, {"18446744073709551616", {}},
      {"x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_canonical_decimal(c.text), c.want) << c.text;
  EXPECT_EQ(decimal_text(10000), "10000");
}

TEST(LearnedTask, LowercaseHex) {
  EXPECT_EQ(platform::bytes_to_hex(""), "");
  // The length is passed because the literal starts with a zero byte; built from the bare pointer,
  // the view would be empty.
  EXPECT_EQ(platform::bytes_to_hex(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
  // The key ends in the hex of the id's bytes: "t" is 0x74 and "1" is 0x31.
  EXPECT_EQ(learned_task_key("t1"), "learned/task/7431");
}

TEST(LearnedTask, PayloadDigest) {
  const JsonTree example = parse(R"({"id":"c1","features":{"x":2,"s":"a"},"target":true})");
  const JsonTree holdout = parse(R"([{"id":"h1","features":{"x":null,"s":"a"},"target":false}])");
  auto digest = counterexample_payload_digest(example, holdout, nullptr);
  ASSERT_TRUE(digest.has_value());
  // The digest covers a tagged, key-sorted form, so "s" comes before "x" although the input has
  // them the other way round. Numbers enter as the bits of a double, 2 being 4000000000000000, and
  // a null carries its tag alone.
  EXPECT_EQ(*digest, platform::sha256_hex(
                         R"({"example":{"features":{"s":{"tag":"string","value":"a"},"x":{"bits":"4000000000000000","tag":"number"}},)"
                         R"("id":"c1","target":{"tag":"bool","value":true}},"new_holdout":[{"features":{"s":{"tag":"string","value":"a"},"x":{"tag":"null"}},)"
                         R"("id":"h1","target":{"tag":"bool","value":false}}]})"));
  // Facts fill in what an example lacks and leave a present value alone.
  const JsonTree facts = parse(R"({"s":"a","x":9})");
  // Both rows lack "s" and take it from the facts, while x stays 2 in the example and null in the
  // holdout despite the fact x = 9.
  auto merged = counterexample_payload_digest(parse(R"({"id":"c1","features":{"x":2},"target":true})"),
                                              parse(R"([{"id":"h1","features":{"x":null},"target":false}])"), &facts);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, *digest);

  // In turn: an example that is no object, features missing, features as an array, a holdout that
  // is no array, a holdout row that is no object, and an array as a feature value.
  const char* refused[][2] = {
      {"[1]", "[]"},
      {R"({"id":"c1","target":true})", "[]"},
      {R"({"id":"c1","features":[1],"target":true})", "[]"},
      {R"({"id":"c1","features":{},"target":true})", "{}"},
      {R"({"id":"c1","features":{},"target":true})", "[1]"},
      {R"({"id":"c1","features":{"x":[1]},"target":true})", "[]"},
  };
  for (const auto& r : refused) {
    auto d = counterexample_payload_digest(parse(r[0]), parse(r[1]), &facts);
    ASSERT_FALSE(d.has_value()) << r[0] << r[1];
    EXPECT_EQ(d.error(), ErrorCode::Schema) << r[0] << r[1];
  }
}

TEST(LearnedTask, RecordTextCarriesItsDigest) {
  JsonTree record = learned_task_skeleton("rule", "t");
  // A digest already in the record must not feed into the new one: the text is hashed without that
  // member.
  json_set(record, "digest", JsonTree::of_string("stale"));
  auto text = learned_task_text(record);
  ASSERT_TRUE(text.has_value());
  const std::string without =
      R"({"active_version":null,"format":"learned_task_v1","kind":"rule","receipts":[],"schema_version":1,"task_id":"t","versions":[]})";
  const std::string digest = platform::sha256_hex(without);
  EXPECT_EQ(*text, R"({"active_version":null,"digest":")" + digest +
                       R"(","format":"learned_task_v1","kind":"rule","receipts":[],"schema_version":1,"task_id":"t","versions":[]})"
                       "\n");
  // The shared checks pass it; the kind and the size limit are judged.
  EXPECT_TRUE(learned_task_parse(*text, "rule").has_value());
  EXPECT_EQ(learned_task_parse(*text, "tree").error(), ErrorCode::Corruption);
  // This text is one byte too long and also blank, so Limit rather than Corruption shows that the
  // size is judged before the parse.
  EXPECT_EQ(learned_task_parse(std::string(kLearnedTaskMaxBytes + 1, ' '), "rule").error(), ErrorCode::Limit);
  JsonTree not_object = JsonTree::of_array();
  EXPECT_EQ(learned_task_text(not_object).error(), ErrorCode::Schema);
}

}  // namespace
}  // namespace tuvo::runtime::learned::testing::learned_task_test

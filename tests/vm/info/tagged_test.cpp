// Reading and writing Tagged and the records stored beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vm/info/tagged.hpp"

namespace tuvo::vm::information_codec::tagged_test {
namespace {

// Checks the JSON text of Tagged and of the evidence, node and row records that go with it. Values
// are built by hand or read from literal text, and the write tests compare whole strings, so key
// order and spacing count as much as content. The reading tables pair an input with whether it is
// accepted; a number's digits are decoded in a later step, by real_value. text_of reports a failed
// write as a test failure and then returns an empty string, so the caller's comparison still runs
// instead of dereferencing an empty result.
std::string text_of(const Tagged& t) {
  auto s = tagged_to_text(t);
  EXPECT_TRUE(s.has_value());
  return s ? *s : std::string();
}

// The argument is the hex image of a double, high digits first. For example 3ff0000000000000 has
// exponent 0x3ff, which is the bias 1023, and a zero fraction, so it stands for 1.0.
Tagged number_bits(std::string bits) {
  Tagged t;
  t.kind = TaggedKind::Number;
  t.bits = Real::of_text(std::move(bits));
  return t;
}

// Canonical here means no spaces and object keys in byte order: "bits" comes before "tag", and
// "tag" before "value".
TEST(Tagged, WritingIsCanonical) {
  EXPECT_EQ(text_of(number_bits("3ff0000000000000")), R"({"bits":"3ff0000000000000","tag":"number"})");
  Tagged s;
  s.kind = TaggedKind::String;
  s.text = "a\b\f\n\r\t\x01\x1f\"\\/\xc3\xa9";
  EXPECT_EQ(text_of(s), "{\"tag\":\"string\",\"value\":\"a\\b\\f\\n\\r\\t\\u0001\\u001f\\\"\\\\/\xc3\xa9\"}");
  Tagged m;
  m.kind = TaggedKind::Map;
  Tagged x;
  x.kind = TaggedKind::String;
  x.text = "x";
  // Map entries are written as an array of two-element arrays, not as a JSON object.
  m.entries = {{"a", x}, {"b", number_bits("4000000000000000")}};
  EXPECT_EQ(text_of(m),
            R"({"entries":[["a",{"tag":"string","value":"x"}],["b",{"bits":"4000000000000000","tag":"number"}]],"tag":"map"})");
  EXPECT_EQ(*row_tables_to_text({}, {}), "[{},{}]");
  // Row table keys are text, so "10" sorts ahead of "2" because '1' is less than '2'.
  EXPECT_EQ(*row_tables_to_text({{"2", "b"}, {"10", "a"}}, {{"1", "j"}}),
            R"([{"10":"a","2":"b"},{"1":"j"}])");
  Evidence e;
  // The child has node 3 and the parent has none. An unset node is written as null and not left
  // out.
  e.children.push_back(Evidence{3, {}});
  std::string out;
  ASSERT_TRUE(write_json(evidence_to_json(e), out));
  EXPECT_EQ(out, R"({"children":[{"children":[],"node":3}],"node":null})");
  // A number-form Real that is not finite has no text.
  Tagged inf;
  inf.kind = TaggedKind::Number;
  inf.bits = Real::of_number(INFINITY);
  // This calls tagged_to_text directly because text_of would record the expected failure as a test
  // failure.
  EXPECT_EQ(tagged_to_text(inf).error(), ErrorCode::Schema);
}

// A value may be an object with its keys in any order, or an array with the tag first and the
// members after it by position. A missing member, a repeated key or a misspelt tag refuses the
// whole text.
TEST(Tagged, ReadingTable) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Strictness depends on the tag and form: an object tagged null tolerates an extra key, but its
  // array form and a bool object do not. Below the outermost value a tag may also be an index, so
  // 3 and 0 read while 11 and -1 do not. Whitespace may follow the value, but nothing else may.
  const Case cases[] = {
      {R"({"value":"a","tag":"string"})", true},
      {R"({"tag":"null","extra":1})", true},
      {R"(["null"])", true},
      {R"(["null",1])", false},
      {R"({"tag":"bool","value":true,"extra":1})", false},
      {R"({"tag":"number"})", false},
      {R"({"tag":"number","tag":"number","bits":"3ff0000000000000"})", false},
      {R"({"tag":"Number","bits":"3ff0000000000000"})", false},
      {R"({"bits":"3ff0000000000000"})", false},
      {R"({"tag":3,"bits":"3ff0000000000000"})", false},  // the outermost tag is text
      {R"({"tag":"array","items":[{"tag":3,"bits":"3ff0000000000000"},[0]]})", true},
      {R"({"tag":"array","items":[{"tag":11}]})", false},
      {R"({"tag":"array","items":[{"tag":-1}]})", false},
      {R"(["number","3ff0000000000000"])", true},
      {R"(["number"])", false},
      {R"({"tag":"number","bits":"3FF0000000000000"})", true},
      {R"({"tag":"number","bits":true})", false},
      {R"({"tag":"map","entries":[["a",["null"]]]})", true},
      {R"({"tag":"map","entries":[["a"]]})", false},
      {R"({"tag":"map","entries":[[1,["null"]]]})", false},
      {R"({"tag":"distribution","dependency_id":"1","rows":[[["null"],1,2]]})", false},
      {R"({"tag":"finite_joint","relationship_id":"1","names":["a"],"domains":["null"],"rows":[{"values":[["null"]],"weight":"3ff0000000000000"}]})", true},
      {R"({"tag":"finite_joint","relationship_id":"1","names":["a"],"domains":["null"],"rows":[{"values":[["null"]]}]})", false},
      {R"({"tag":"finite_joint","relationship_id":"1","names":["a"],"domains":["null"],"rows":[[[["null"]],1]]})", true},
      {R"({"tag":"state","p":"0","d_re":"0","d_im":"0"})", true},
      {R"({"tag":"definite","value":{"tag":"null"}})", true},
      {"{\"tag\":\"null\"} \n\t\r", true},
      {"{\"tag\":\"null\"} x", false},
      {"{\"tag\":\"string\",\"value\":\"\xff\"}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_tagged_bytes(c.text).has_value(), c.reads) << c.text;
  }
}

// A Real keeps the form it was read in. The JSON number 1.5 stays a number and is written back as
// 1.5, not as hex digits.
TEST(Tagged, ReadValuesAndForms) {
  auto one = read_tagged_bytes(R"(["number","3ff0000000000000"])");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*real_value(one->bits), 1.0);
  auto num = read_tagged_bytes(R"({"tag":"number","bits":1.5})");
  ASSERT_TRUE(num.has_value());
  EXPECT_FALSE(num->bits.is_text);
  EXPECT_EQ(text_of(*num), R"({"bits":1.5,"tag":"number"})");
  auto upper = read_tagged_bytes(R"({"tag":"number","bits":"3FF0000000000000"})");
  ASSERT_TRUE(upper.has_value());
  // Upper-case digits pass the reader, which takes the bits as plain text, and are refused only
  // here, on decoding.
  EXPECT_EQ(real_value(upper->bits).error(), ErrorCode::Schema);
  // Reading then writing gives the canonical text back.
  const std::string canonical =
      R"({"dependency_id":"7","rows":[[{"tag":"null"},"3fe0000000000000"],[{"tag":"bool","value":true},"3fe0000000000000"]],"tag":"distribution"})";
  auto d = read_tagged_bytes(canonical);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(text_of(*d), canonical);
  // 3fe0000000000000 has exponent 1022, one below the bias, so each weight is 2 to the power -1,
  // or 0.5.
  EXPECT_EQ(*distribution_weights(d->rows), (std::vector<double>{0.5, 0.5}));
}

// The limit counts open containers, with objects and arrays alike: 127 may be open at once, and
// the 128th is refused.
TEST(Tagged, NestingLimit) {
  auto nested = [](int open) {
    std::string s;
    for (int k = 0; k < open; ++k) s += "[";
    for (int k = 0; k < open; ++k) s += "]";
    return s;
  };
  EXPECT_TRUE(read_json(nested(127)).has_value());
  EXPECT_FALSE(read_json(nested(128)).has_value());
  // 63 arrays of Tagged around a number: 127 open containers.
  std::string t = R"({"bits":"3ff0000000000000","tag":"number"})";
  // Each pass adds two containers, the object and its items array. With the number's own object
  // that gives 63 * 2 + 1 = 127, and one more pass gives 129.
  for (int k = 0; k < 63; ++k) t = R"({"items":[)" + t + R"(],"tag":"array"})";
  EXPECT_TRUE(read_tagged_bytes(t).has_value());
  t = R"({"items":[)" + t + R"(],"tag":"array"})";
  EXPECT_FALSE(read_tagged_bytes(t).has_value());
}

TEST(Tagged, RealValue) {
  struct Case {
    Real real;
    // No value means that decoding must fail with Schema.
    std::optional<double> value;
  };
  // Decoding wants exactly sixteen lower-case hex digits, hence the rows with fifteen, seventeen
  // and a g. Infinity and NaN are refused in either form, while the smallest subnormal is kept.
  const Case cases[] = {
      {Real::of_text("3ff0000000000000"), 1.0},
      {Real::of_text("8000000000000000"), 0.0},
      {Real::of_text("0000000000000001"), 4.9406564584124654e-324},
      {Real::of_text("7ff0000000000000"), std::nullopt},
      {Real::of_text("7ff8000000000000"), std::nullopt},
      {Real::of_text("3FF0000000000000"), std::nullopt},
      {Real::of_text("3ff000000000000"), std::nullopt},
      {Real::of_text("3ff00000000000000"), std::nullopt},
      {Real::of_text("3ff000000000000g"), std::nullopt},
      {Real::of_number(-0.0), 0.0},
      {Real::of_number(NAN), std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = real_value(c.real);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.real.text;
    if (v) {
      EXPECT_EQ(*v, *c.value);
      // Negative zero must come back as positive zero. The comparison above can't show this,
      // because -0.0 equals 0.0.
      EXPECT_FALSE(std::signbit(*v));
    } else {
      EXPECT_EQ(v.error(), ErrorCode::Schema);
    }
  }
}

TEST(Tagged, RecordsBesideIt) {
  auto json = [](const char* text) { return *read_json(text); };
  // A missing node and a null node are both accepted, but a missing children list is not.
  EXPECT_FALSE(evidence_from_json(json(R"({"children":[]})"))->node.has_value());
  EXPECT_EQ(*evidence_from_json(json(R"({"node":4,"children":[]})"))->node, 4u);
  EXPECT_TRUE(evidence_from_json(json(R"({"node":null,"children":[]})")).has_value());
  EXPECT_FALSE(evidence_from_json(json(R"({"node":1})")).has_value());
  // The text stops after a comma so that each case's rest can complete the object. The second
  // input is 2^64 - 1, which a double can't hold exactly.
  const std::string node_head =
      R"({"revision":"r","operation":"o","inputs":[0,18446744073709551615],"label":"l","function":"f","line":3,"exactness":0,"details":"d","outcome":0,)";
  struct Case {
    std::string rest;
    bool reads;
  };
  // kind must be a whole number that fits 32 unsigned bits: 4294967295 is the last that reads.
  // Extra, missing and repeated keys are refused.
  const Case nodes[] = {
      {R"("kind":0,"reason":"x"})", true},
      {R"("kind":4294967295,"reason":"x"})", true},
      {R"("kind":-1,"reason":"x"})", false},
      {R"("kind":1.5,"reason":"x"})", false},
      {R"("kind":4294967296,"reason":"x"})", false},
      {R"("kind":0})", false},
      {R"("kind":0,"reason":"x","extra":1})", false},
      {R"("kind":0,"reason":"x","reason":"y"})", false},
  };
  for (const Case& c : nodes) {
    EXPECT_EQ(node_from_json(json((node_head + c.rest).c_str())).has_value(), c.reads) << c.rest;
  }
  auto row = read_row_bytes(
      R"({"format":"dataset_information_row_v1","value":{"tag":"null"},"dependencies":{"1":"a"},"relationships":{},"evidence":{"children":[]},"nodes":[]})");
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->dependencies.at("1"), "a");
}

TEST(Tagged, CollectRowTables) {
  // The dependency sits directly in the array and the relationship inside a map entry, so the
  // collector has to descend through both kinds of container.
  auto value = read_tagged_bytes(
      R"({"tag":"array","items":[{"tag":"possibility","dependency_id":"1","support":[]},{"tag":"map","entries":[["k",{"tag":"finite_joint","relationship_id":"9","names":[],"domains":[],"rows":[]}]]}]})");
  ASSERT_TRUE(value.has_value()) << value.error();
  RowTable deps{{"1", "one"}, {"2", "two"}}, rels{{"9", "nine"}};
  RowTable out_deps, out_rels;
  ASSERT_EQ(collect_row_tables(*value, deps, rels, out_deps, out_rels), ErrorCode::Ok);
  // Entry "2" is left out because nothing in the value refers to it.
  EXPECT_EQ(out_deps, (RowTable{{"1", "one"}}));
  EXPECT_EQ(out_rels, (RowTable{{"9", "nine"}}));
  RowTable none, a, b;
  // The value names dependency "1", which the empty table lacks. That is reported as Corruption,
  // not skipped.
  EXPECT_EQ(collect_row_tables(*value, none, rels, a, b), ErrorCode::Corruption);
}

}  // namespace
}  // namespace tuvo::vm::information_codec::tagged_test

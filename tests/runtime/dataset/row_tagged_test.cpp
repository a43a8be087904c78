// The row encoder, the Tagged check and the leaf conversion.
#include "runtime/dataset/row_tagged.hpp"

#include <cmath>
#include <limits>

#include "row_values_fixture.hpp"
#include "vm/info/bits_text.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/possibility.hpp"

namespace tuvo::runtime::row_tagged_test {
namespace {

namespace ic = vm::information_codec;
using testing_rows::RowValues;
using vm::Slot;

// Checks the exact text, ids, limits and refusals of the row encoder, and the separate check on
// Tagged trees. Tests on the RowEncoder fixture keep one RowEncodingContext, so ids build up from
// call to call and an expected id depends on the calls before it. encode() gives the text or the
// error name in angle brackets, code() just the error code, and both start at depth 0. read()
// turns hand-written JSON into the tree that check_tagged_value() judges, so that text need not be
// in the written member order.
Tagged read(std::string_view text) {
  auto t = ic::read_tagged(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Tagged{};
}

struct RowEncoder : RowValues {
  RowEncodingContext ctx;
  std::string encode(const Slot& s) {
    auto t = encode_row_value(ctx, s, 0);
    if (!t) return std::string("<") + std::string(error_code_name(t.error())) + ">";
    // The context lists the containers being written. After a success the list must be empty
    // again, or a later use of the same container would look like a cycle.
    EXPECT_TRUE(ctx.open_containers.empty());
    return text_of(*t);
  }
  ErrorCode code(const Slot& s) {
    auto t = encode_row_value(ctx, s, 0);
    return t ? ErrorCode::Ok : t.error();
  }
};

TEST_F(RowEncoder, PlainContainers) {
  // Negative zero is written with the bits of plain zero, and "a" comes out first although "b" was
  // given first.
  EXPECT_EQ(encode(map({{"b", num(2)}, {"a", num(-0.0)}})),
            R"({"entries":[["a",{"bits":"0000000000000000","tag":"number"}],)"
            R"(["b",{"bits":"4000000000000000","tag":"number"}]],"tag":"map"})");
  // A proper prefix sorts first; bytes compare unsigned.
  EXPECT_EQ(encode(map({{"\xc3\xa9", Slot()}, {"ab", Slot()}, {"a", Slot()}})),
            "{\"entries\":[[\"a\",{\"tag\":\"null\"}],[\"ab\",{\"tag\":\"null\"}],"
            "[\"\xc3\xa9\",{\"tag\":\"null\"}]],\"tag\":\"map\"}");
  Slot inner = array({num(1)});
  // The same array twice side by side is no cycle, since the first use is closed before the second
  // begins. It is written out in full both times.
  EXPECT_EQ(encode(array({inner, inner})),
            R"({"items":[{"items":[{"bits":"3ff0000000000000","tag":"number"}],"tag":"array"},)"
            R"({"items":[{"bits":"3ff0000000000000","tag":"number"}],"tag":"array"}],"tag":"array"})");

  Slot self = array({num(1)});
  vm::SharedArray& a = *self.value.get<vm::Variant::Array>();
  // The array now contains itself, so the encoder meets it again while it is still open and
  // refuses it instead of recursing.
  ASSERT_EQ(vm::push_value(a.object.slots(), self), ErrorCode::Ok);
  EXPECT_EQ(code(self), ErrorCode::UnsupportedValue);
  // A refusal must empty the list too, as the context goes on being used afterwards.
  EXPECT_TRUE(ctx.open_containers.empty());
  ASSERT_EQ(vm::push_value(a.object.slots(), Slot()), ErrorCode::Ok);
  a.object.slots().clear();  // break the cycle so the test does not leak it
}

TEST_F(RowEncoder, LimitsAndRefusals) {
  Slot deep = num(1);
  // Sixty-four arrays around a number is the deepest value accepted. One more array gives Limit.
  for (int k = 0; k < 64; ++k) deep = array({deep});
  EXPECT_EQ(code(deep), ErrorCode::Ok);
  EXPECT_EQ(code(array({deep})), ErrorCode::Limit);
  EXPECT_EQ(code(num(std::nan(""))), ErrorCode::UnsupportedValue);
  EXPECT_EQ(code(map({{"x", num(std::numeric_limits<double>::infinity())}})),
            ErrorCode::UnsupportedValue);
  Slot flagged = num(1);
  // An information record on a plain number cannot be expressed in the text, so it is refused
  // instead of being dropped.
  flagged.information = vm::make_rc<vm::InformationRecord>();
  EXPECT_EQ(code(array({flagged})), ErrorCode::UnsupportedValue);
  Slot with_node = num(1);
  with_node.derivation = node("x");
  // A derivation is different: the value text leaves it out without an error.
  EXPECT_EQ(encode(with_node), R"({"bits":"3ff0000000000000","tag":"number"})");
  // A support value that is not a scalar.
  Slot odd = possibility({num(1), array({})});
  EXPECT_EQ(code(odd), ErrorCode::UnsupportedValue);
}

TEST_F(RowEncoder, DependencyAndRelationshipIds) {
  Slot p = possibility({str("x"), str("y")});
  Slot q = possibility({num(1)});
  EXPECT_EQ(encode(map({{"v", p}})),
            R"({"entries":[["v",{"dependency_id":"1","support":[{"tag":"string","value":"x"},)"
            R"({"tag":"string","value":"y"}],"tag":"possibility"}]],"tag":"map"})");
  // Ids are given at first meeting and kept. p still has "1" from the call before, and q gets "2".
  EXPECT_EQ(encode(map({{"w", q}, {"v", p}})),
            R"({"entries":[["v",{"dependency_id":"1","support":[{"tag":"string","value":"x"},)"
            R"({"tag":"string","value":"y"}],"tag":"possibility"}],)"
            R"(["w",{"dependency_id":"2","support":[{"bits":"3ff0000000000000","tag":"number"}],)"
            R"("tag":"possibility"}]],"tag":"map"})");

  Slot d = distribution({{num(1), 0.25}, {num(2), 0.75}});
  // Distributions draw from the same numbering as possibilities, hence "3". A row is a pair of
  // value and weight bits, with 0.25 as 3fd0000000000000.
  EXPECT_EQ(encode(d),
            R"({"dependency_id":"3","rows":[[{"bits":"3ff0000000000000","tag":"number"},)"
            R"("3fd0000000000000"],[{"bits":"4000000000000000","tag":"number"},)"
            R"("3fe8000000000000"]],"tag":"distribution"})");

  Slot j = joint("a,b", {{num(1), str("s"), num(0.75)}, {num(2), str("t"), num(0.25)}});
  // Relationships are numbered apart from dependencies, so the joint gets "1" although three
  // dependency ids are taken. Used twice, it keeps that id and is written in full both times. The
  // last number of each row becomes its "weight".
  const std::string jt = encode(array({j, j}));
  const std::string one =
      R"({"domains":["number","string"],"names":["a","b"],"relationship_id":"1","rows":[)"
      R"({"values":[{"bits":"3ff0000000000000","tag":"number"},{"tag":"string","value":"s"}],)"
      R"("weight":"3fe8000000000000"},{"values":[{"bits":"4000000000000000","tag":"number"},)"
      R"({"tag":"string","value":"t"}],"weight":"3fd0000000000000"}],"tag":"finite_joint"})";
  EXPECT_EQ(jt, R"({"items":[)" + one + "," + one + R"(],"tag":"array"})");
}

TEST_F(RowEncoder, LeafSizes) {
  auto sized = [&](int n) {
    std::vector<std::pair<Slot, double>> rows;
    // The outcomes are all different, so none can be merged and n outcomes stay n rows.
    for (int k = 0; k < n; ++k) rows.emplace_back(num(k), 1.0 / n);
    return distribution(std::move(rows));
  };
  // A leaf may hold 1024 rows. Row 1025 gives Limit, and the possibility below has the same bound.
  EXPECT_EQ(code(sized(1024)), ErrorCode::Ok);
  EXPECT_EQ(code(sized(1025)), ErrorCode::Limit);
  std::vector<Slot> many;
  for (int k = 0; k < 1025; ++k) many.push_back(num(k));
  EXPECT_EQ(code(possibility(many)), ErrorCode::Limit);
}

TEST_F(RowEncoder, SnapshotRowsShareOneContext) {
  Slot p = possibility({num(1), num(2)});
  Slot rows[] = {map({{"a", p}}), map({{"b", possibility({num(3)})}, {"c", p}})};
  auto out = collect_snapshot_rows(ctx, rows);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].entries[0].second.text, "1");
  // In the second row "b" comes first and takes the new id "2", while "c" finds p under the "1" it
  // got in the first row.
  EXPECT_EQ((*out)[1].entries[0].second.text, "2");
  EXPECT_EQ((*out)[1].entries[1].second.text, "1");
  // The first row is fine, but one bad row makes the whole call fail.
  Slot bad[] = {map({}), num(std::nan(""))};
  auto refused = collect_snapshot_rows(ctx, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::UnsupportedValue);
}

TEST(TaggedCheck, Cases) {
  // A support may not be empty, and that counts as Limit just like one that is too large. A
  // dependency id of "01" is Corruption here, whereas decoding a document reports it as Schema.
  // "definite" can be read as a tagged value but has no place in a row.
  const struct {
    const char* text;
    ErrorCode code;
  } cases[] = {
      {R"({"tag":"map","entries":[["a",{"tag":"null"}],["b",{"tag":"null"}]]})", ErrorCode::Ok},
      {R"({"tag":"map","entries":[["b",{"tag":"null"}],["a",{"tag":"null"}]]})",
       ErrorCode::Corruption},
      {R"({"tag":"map","entries":[["a",{"tag":"null"}],["a",{"tag":"null"}]]})",
       ErrorCode::Corruption},
      {R"({"tag":"definite","value":{"tag":"null"}})", ErrorCode::Corruption},
      {R"({"tag":"number","bits":"3ff0000000000000"})", ErrorCode::Ok},
      // Leaves that do not come back the same: a number written as a JSON number, negative
      // zero's bits, an upper-case digit, a merged possibility.
      {R"({"tag":"number","bits":1})", ErrorCode::Corruption},
      {R"({"tag":"number","bits":"8000000000000000"})", ErrorCode::Corruption},
      {R"({"tag":"number","bits":"3FF0000000000000"})", ErrorCode::Corruption},
      {R"({"tag":"possibility","dependency_id":"1","support":[{"tag":"null"},{"tag":"null"}]})",
       ErrorCode::Corruption},
      {R"({"tag":"possibility","dependency_id":"01","support":[{"tag":"null"}]})",
       ErrorCode::Corruption},
      {R"({"tag":"possibility","dependency_id":"1","support":[]})", ErrorCode::Limit},
      {R"({"tag":"possibility","dependency_id":"1","support":[{"tag":"null"}]})", ErrorCode::Ok},
      {R"({"tag":"distribution","dependency_id":"4","rows":[[{"tag":"null"},"3ff0000000000000"]]})",
       ErrorCode::Ok},
      {R"({"tag":"distribution","dependency_id":"4","rows":[[{"tag":"null"},1]]})",
       ErrorCode::Corruption},
      {R"({"tag":"state","p":"3fe0000000000000","d_re":"0000000000000000","d_im":"0000000000000000"})",
       ErrorCode::Ok},
  };
  // read() expects the text to parse, so the codes compared here come from the check and not from
  // the parser.
  for (const auto& c : cases) EXPECT_EQ(check_tagged_value(read(c.text), 0), c.code) << c.text;

  Tagged deep = read(R"({"tag":"null"})");
  for (int k = 0; k < 64; ++k) {
    Tagged outer;
    outer.kind = ic::TaggedKind::Array;
    outer.items.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(check_tagged_value(deep, 0), ErrorCode::Ok);
  // The second argument is the depth already used above the value. The 64 arrays that fit from 0
  // are one too many from 1.
  EXPECT_EQ(check_tagged_value(deep, 1), ErrorCode::Limit);

  Tagged big = read(R"({"tag":"possibility","dependency_id":"1","support":[]})");
  for (int k = 0; k < 1025; ++k) {
    Tagged n;
    n.kind = ic::TaggedKind::Number;
    // Uses the canonical bits of the distinct numbers 0 to 1024, so no entry is refused for its
    // spelling or as a duplicate and the size is all that is tested.
    n.bits = ic::Real::of_text(vm::f64_bits_text(k));
    big.items.push_back(n);
  }
  EXPECT_EQ(check_tagged_value(big, 0), ErrorCode::Limit);
  // Leaves 1024 entries, the largest support allowed.
  big.items.pop_back();
  EXPECT_EQ(check_tagged_value(big, 0), ErrorCode::Ok);
}

}  // namespace
}  // namespace tuvo::runtime::row_tagged_test

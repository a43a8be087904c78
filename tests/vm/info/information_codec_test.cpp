// Encoding machine values as Tagged and decoding them back.
#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>
#include <functional>
#include <random>

#include "vm/info/information_codec.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "../builtins/text_call_fixture.hpp"
#include "../fuzz/information_fuzz_checks.hpp"

namespace tuvo::vm::testing::information_codec_test {
namespace {

namespace ic = information_codec;

// Checks the codec in both directions: slots become a Tagged tree and then text, and text is read
// into a Tagged tree and decoded into slots on the fixture's machine. Tables pin the exact output
// and the error code for each kind of bad input, and separate tests cover the nesting limit on
// each side. Random data then goes through the full circle and must give the same text again. The
// last test feeds stored seed inputs to the checks shared with the fuzz target.
class CodecTest : public TextCallTest {
 protected:
  std::string encoded_text(const Slot& s) {
    auto t = ic::encode_information(s, 0);
    EXPECT_TRUE(t.has_value());
    // The expectation above does not end the test, so the error case has to leave before t is
    // dereferenced.
    if (!t) return {};
    return *ic::tagged_to_text(*t);
  }
  ErrorCode encode_code(const Slot& s) {
    auto t = ic::encode_information(s, 0);
    return t ? ErrorCode::Ok : t.error();
  }
  SlotResult decode(std::string_view text) {
    auto t = ic::read_tagged_bytes(text);
    // Text that cannot be read fails the test here, so the codes compared in the tables come from
    // decoding and not from reading.
    EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error());
    if (!t) return ErrorCode::Parse;
    return ic::decode_information(*t, vm(), true, 0);
  }
  ErrorCode decode_code(std::string_view text) {
    SlotResult r = decode(text);
    return r.ok() ? ErrorCode::Ok : r.error();
  }
  Slot state(double p, double re, double im) { return Slot(Value::state(BinaryState{p, re, im})); }
};

// The number 1.0 as the 16 hex digits of its IEEE 754 bits, with the keys in alphabetical order.
// It serves as expected output and also as an input fragment.
constexpr const char* kOne = R"({"bits":"3ff0000000000000","tag":"number"})";

TEST_F(CodecTest, EncodingTable) {
  EXPECT_EQ(encoded_text(num(1.0)), kOne);
  // Negative zero loses its sign, whose bits would be 8000000000000000, so both zeros share one
  // text.
  EXPECT_EQ(encoded_text(num(-0.0)), R"({"bits":"0000000000000000","tag":"number"})");
  // The entries go in as b, a and come out as a, b; the decoder relies on that order and refuses
  // keys that are not ascending.
  EXPECT_EQ(encoded_text(map({{"b", num(2)}, {"a", str("x")}})),
            R"({"entries":[["a",{"tag":"string","value":"x"}],["b",{"bits":"4000000000000000","tag":"number"}]],"tag":"map"})");
  EXPECT_EQ(encoded_text(state(0.5, 0.6, 0.8)),
            R"({"d_im":"3fe999999999999a","d_re":"3fe3333333333333","p":"3fe0000000000000","tag":"state"})");
  Slot with_derivation = num(1);
  with_derivation.derivation = make_rc<Derivation>();
  // A derivation is left out of the text without an error, in contrast to an information record,
  // which makes the whole value unsupported.
  EXPECT_EQ(encoded_text(with_derivation), kOne);

  Slot with_record = num(1);
  with_record.information = make_rc<InformationRecord>();
  struct Case {
    Slot slot;
    ErrorCode code;
  };
  // The state (0.6, 0.8) encoded above has length 1 and passes, while (0.8, 0.8) has length about
  // 1.13 and is refused here. A record is refused at the top level and also inside an array, so it
  // can't be dropped unnoticed.
  const Case cases[] = {
      {num(NAN), ErrorCode::UnsupportedValue},
      {num(INFINITY), ErrorCode::UnsupportedValue},
      {state(0, 0.1, 0), ErrorCode::UnsupportedValue},
      {state(1.5, 0, 0), ErrorCode::UnsupportedValue},
      {state(0.5, 0.8, 0.8), ErrorCode::UnsupportedValue},
      {with_record, ErrorCode::UnsupportedValue},
      {array({with_record}), ErrorCode::UnsupportedValue},
      {Slot(Value::function(1)), ErrorCode::UnsupportedValue},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_code(c.slot), c.code);
}

TEST_F(CodecTest, NestingLimit) {
  Slot v = num(1);
  // Leaves v as a number inside 64 arrays, the deepest nesting accepted; one more array gives
  // Limit.
  for (int k = 0; k < 64; ++k) v = array({v});
  auto t = ic::encode_information(v, 0);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(ic::decode_information(*t, vm(), true, 0).ok());
  EXPECT_EQ(encode_code(array({v})), ErrorCode::Limit);
  // Built by hand, because the encoder refuses to produce a tree of 65 arrays and the decoder's
  // own limit would otherwise go untried.
  ic::Tagged deeper;
  deeper.kind = ic::TaggedKind::Array;
  deeper.items.push_back(*t);
  EXPECT_EQ(ic::decode_information(deeper, vm(), true, 0).error(), ErrorCode::Limit);
}

TEST_F(CodecTest, DecodingTable) {
  // The id is passed as quoted decimal text. It must be plain digits without a sign or leading
  // zeros and fit 64 bits: 18446744073709551615 passes and one more is a Schema error.
  auto poss = [](const char* id, const std::string& support) {
    return std::string(R"({"tag":"possibility","dependency_id":")") + id + R"(","support":)" +
           support + "}";
  };
  // Weights must add up to one: 0.5 with 0.5 passes, while 0.5 with about 0.4999 does not. A
  // repeated alternative or an empty list is also InvalidDistribution, whereas a possibility
  // reports these as Schema and Format.
  auto dist = [](const char* rows) {
    return std::string(R"({"tag":"distribution","dependency_id":"1","rows":)") + rows + "}";
  };
  // Names must be in ascending order, free of commas and at least one in number, and each cell's
  // tag must match the domain of its column. A joint with names but no rows is a Format error, not
  // a Schema error.
  auto joint = [](const char* names, const char* domains, const char* rows) {
    return std::string(R"({"tag":"finite_joint","relationship_id":"1","names":)") + names +
           R"(,"domains":)" + domains + R"(,"rows":)" + rows + "}";
  };
  // The bits of 0.5 with their quotes included, ready to be placed in a row as a weight.
  const std::string half = R"("3fe0000000000000")";
  struct Case {
    std::string text;
    ErrorCode code;
  };
  // Map keys must be strictly ascending, so a repeated key fails just as a swapped pair does. The
  // last rows show that information kinds are accepted at the top level but not inside an array, a
  // map or another definite.
  const Case cases[] = {
      {R"({"tag":"state","p":"3fe0000000000000","d_re":"3fe3333333333333","d_im":"3fe999999999999a"})", ErrorCode::Ok},
      {R"({"tag":"state","p":"0000000000000000","d_re":"3fb999999999999a","d_im":"0000000000000000"})", ErrorCode::Schema},
      {R"({"tag":"map","entries":[["b",["null"]],["a",["null"]]]})", ErrorCode::Schema},
      {R"({"tag":"map","entries":[["a",["null"]],["a",["null"]]]})", ErrorCode::Schema},
      {R"({"tag":"number","bits":"7ff0000000000000"})", ErrorCode::Schema},
      {poss("0", "[" + std::string(kOne) + "]"), ErrorCode::Ok},
      {poss("18446744073709551615", "[[\"null\"]]"), ErrorCode::Ok},
      {poss("007", "[[\"null\"]]"), ErrorCode::Schema},
      {poss("+7", "[[\"null\"]]"), ErrorCode::Schema},
      {poss("-1", "[[\"null\"]]"), ErrorCode::Schema},
      {poss("", "[[\"null\"]]"), ErrorCode::Schema},
      {poss("18446744073709551616", "[[\"null\"]]"), ErrorCode::Schema},
      {poss("1", "[" + std::string(kOne) + "," + kOne + "]"), ErrorCode::Schema},
      {poss("1", "[]"), ErrorCode::Format},
      {poss("1", R"([{"tag":"array","items":[]}])"), ErrorCode::UnsupportedValue},
      {dist(("[[[\"null\"]," + half + "],[[\"bool\",true],\"3fdffe5c91d14e3c\"]]").c_str()), ErrorCode::InvalidDistribution},
      {dist(("[[[\"null\"]," + half + "],[[\"bool\",true]," + half + "]]").c_str()), ErrorCode::Ok},
      {dist(("[[[\"null\"]," + half + "],[[\"null\"]," + half + "]]").c_str()), ErrorCode::InvalidDistribution},
      {dist("[]"), ErrorCode::InvalidDistribution},
      {joint(R"(["a","b"])", R"(["null","bool"])", R"([[[["null"],["bool",true]],"3ff0000000000000"]])"), ErrorCode::Ok},
      {joint(R"(["b","a"])", R"(["null","bool"])", R"([[[["null"],["bool",true]],"3ff0000000000000"]])"), ErrorCode::Schema},
      {joint(R"(["a,b"])", R"(["null"])", R"([[[["null"]],"3ff0000000000000"]])"), ErrorCode::Schema},
      {joint(R"(["a"])", R"(["string"])", R"([[[["number","3ff0000000000000"]],"3ff0000000000000"]])"), ErrorCode::Schema},
      {joint(R"(["a"])", R"(["null"])", R"([])"), ErrorCode::Format},
      {joint(R"([])", R"([])", R"([])"), ErrorCode::Schema},
      {R"({"tag":"array","items":[{"tag":"definite","value":["null"]}]})", ErrorCode::UnsupportedValue},
      {R"({"tag":"map","entries":[["k",)" + poss("1", "[[\"null\"]]") + "]]}", ErrorCode::UnsupportedValue},
      {R"({"tag":"definite","value":{"tag":"definite","value":["null"]}})", ErrorCode::UnsupportedValue},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_code(c.text), c.code) << c.text;
}

TEST_F(CodecTest, DecodedValues) {
  SlotResult m = decode(R"({"tag":"definite","value":{"tag":"map","entries":[["a",["number","3ff0000000000000"]]]}})");
  ASSERT_TRUE(m.ok());
  // The definite wrapper leaves no trace in the result: the slot is the plain map. Its inner
  // number uses the short array form instead of the tagged object.
  EXPECT_EQ(text("json_stringify", {m.slot}), R"({"a":1})");

  SlotResult d = decode(R"({"tag":"distribution","dependency_id":"5","rows":[[["null"],"3fe0000000000000"],[["bool",true],"3fe0000000000000"]]})");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.slot.value.is(Variant::Possibility));
  const Possibility& p = *d.slot.value.get<Variant::Possibility>();
  EXPECT_EQ(p.weights, (std::vector<double>{0.5, 0.5}));
  EXPECT_NE(p.id, 5u);  // a fresh identity from the machine

  SlotResult j = decode(R"({"tag":"finite_joint","relationship_id":"1","names":["a"],"domains":["number"],"rows":[[[["number","3ff0000000000000"]],"3fe0000000000000"],[[["number","4000000000000000"]],"3fe0000000000000"]]})");
  ASSERT_TRUE(j.ok());
  const JointState& js = *j.slot.value.get<Variant::JointState>();
  ASSERT_EQ(js.rows.size(), 2u);
  // The second row holds the number 2 with weight 0.5, so weights stay with their rows in the
  // order given.
  EXPECT_EQ(js.rows[1].weight, 0.5);
  EXPECT_EQ(js.names[0]->view(), "a");

  // The information kinds are refused when not allowed.
  auto t = ic::read_tagged_bytes(R"({"tag":"definite","value":["null"]})");
  EXPECT_EQ(ic::decode_information(*t, vm(), false, 0).error(), ErrorCode::UnsupportedValue);
}

// Random plain data round-trips through the text form, and its text is a fixed point.
TEST_F(CodecTest, RandomPlainDataRoundTrips) {
  // A fixed seed gives the same values on every run, so a failing round can be repeated.
  std::mt19937_64 rng(12345);
  auto rnd = [&](uint64_t n) { return rng() % n; };
  std::function<Slot(int)> gen = [&](int depth) -> Slot {
    // From depth 4 on just the six leaf cases can be drawn, which ends the recursion. At most four
    // containers nest, far below the limit of 64.
    switch (rnd(depth > 3 ? 6 : 8)) {
      case 0: return Slot();
      case 1: return boolean(rnd(2) == 0);
      case 2: {
        static const char* kTexts[] = {"", "a\n\"\\\x01", "\xc3\xa9/\xe2\x82\xac", "\t\x1f"};
        return str(kTexts[rnd(4)]);
      }
      case 3: {
        // Includes negative zero and subnormal numbers, which a path through decimal text or a
        // flush to zero could change.
        static const double kNumbers[] = {0.0, -0.0, 1.5, -3e300, 4.9406564584124654e-324, 1e-310, 0.1};
        return num(kNumbers[rnd(7)]);
      }
      case 4: return state(0.5, 0.6, 0.8);
      case 5: return state(1, 0, 0);
      case 6: {
        std::vector<Slot> items;
        for (uint64_t k = rnd(4); k > 0; --k) items.push_back(gen(depth + 1));
        return array(std::move(items));
      }
      default: {
        std::vector<std::pair<std::string, Slot>> entries;
        static const char* kKeys[] = {"b", "a", "ab", "\xc3\xa9", ""};
        // Each key is tried once, so no map has duplicates, and the list is out of order so that
        // the encoder has to sort.
        for (int k = 0; k < 5; ++k) {
          if (rnd(2)) entries.emplace_back(kKeys[k], gen(depth + 1));
        }
        return map(std::move(entries));
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    Slot original = gen(0);
    const std::string first = encoded_text(original);
    auto read = ic::read_tagged_bytes(first);
    ASSERT_TRUE(read.has_value()) << first;
    SlotResult back = ic::decode_information(*read, vm(), true, 0);
    ASSERT_TRUE(back.ok()) << first;
    // Texts are compared instead of slots, because -0.0 comes back as 0.0 and its text is what
    // stays the same.
    EXPECT_EQ(encoded_text(back.slot), first);
  }
}

// The fuzz target's seed inputs stay handled in every build.
TEST(InformationFuzzCorpus, SeedsReplay) {
  const auto dir = std::filesystem::path(TUVO_SOURCE_DIR) / "fuzz" / "corpus" / "information";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(fuzz::check_information_input(bytes.str()), "") << entry.path();
    auto t = ic::read_tagged_bytes(bytes.str());
    EXPECT_TRUE(t.has_value()) << entry.path();
    // A seed must be readable but need not decode, so successes are just counted.
    if (t) decoded += ic::decode_information(*t, fuzz::fuzz_machine(), true, 0).ok();
  }
  // Fails if the directory is empty or no seed decodes; without it the loop could pass having
  // exercised no successful decode.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace tuvo::vm::testing::information_codec_test

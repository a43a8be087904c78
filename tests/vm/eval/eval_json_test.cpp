// The evaluation's value conversions, tagged form, digest text and metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eval_support.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::vm::eval_json_test {
namespace {

using namespace eval_testing;
using hostcall_testing::array_of;
using hostcall_testing::num;
using hostcall_testing::str;

// Checks how machine values become JSON, in a tagged form that keeps number bits and a plain form
// that can be read back, and how digests and prediction metrics come out. Values are built with a
// machine whose program only halts. Tagged values are compared as digest text, so one expected
// string covers both the conversion and its spelling.
std::unique_ptr<Vm> plain_machine() {
  return testing::machine(testing::make_chunk({testing::ins(testing::Opcode::HALT)}));
}

// A failed conversion is reported here and gives an empty string, so the test goes on.
std::string tagged_text(const Slot& slot) {
  auto j = eval::evaluation_value_json(slot);
  EXPECT_TRUE(j.has_value());
  return j ? eval::digest_text(*j) : "";
}

Slot map_in_order(Vm& vm, std::vector<std::pair<std::string, Slot>> entries) {
  auto m = new_map(vm.heap, entries.size());
  EXPECT_TRUE(m.has_value());
  for (auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, v, false), ErrorCode::Ok);
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

std::vector<std::string> map_keys(const Slot& slot) {
  std::vector<std::string> keys;
  SharedMap* m = slot.value.get<Variant::Map>();
  for (const MapEntry& e : m->object.entries) keys.emplace_back(e.key->view());
  return keys;
}

// An array nested `levels` deep around a number (levels 0 is the number itself).
Slot nested(Vm& vm, int levels) {
  Slot s = num(1);
  for (int i = 0; i < levels; ++i) s = array_of(vm, {s});
  return s;
}

TEST(EvaluationTagged, NumbersAndScalars) {
  auto vm = plain_machine();
  const double inf = std::numeric_limits<double>::infinity();
  // A number is written as the 16 hex digits of its double, high byte first. Negative zero would
  // start with 8 but is written as plain zero, so equal numbers give equal text.
  EXPECT_EQ(tagged_text(num(1)), R"({"bits":"3ff0000000000000","tag":"number"})");
  EXPECT_EQ(tagged_text(num(0)), R"({"bits":"0000000000000000","tag":"number"})");
  EXPECT_EQ(tagged_text(num(-0.0)), R"({"bits":"0000000000000000","tag":"number"})");
  EXPECT_EQ(tagged_text(Slot()), R"({"tag":"null"})");
  EXPECT_EQ(tagged_text(Slot(Value::boolean(true))), R"({"tag":"bool","value":true})");
  // Both forms refuse infinity, but with different codes.
  EXPECT_EQ(eval::evaluation_value_json(num(inf)).error(), ErrorCode::Schema);
  EXPECT_EQ(eval::evaluation_value_to_json(num(inf)).error(), ErrorCode::UnsupportedValue);
}

TEST(EvaluationTagged, MapEntriesSortedAndPlainRoundTripOrdersKeys) {
  auto vm = plain_machine();
  Slot m = map_in_order(*vm, {{"b", num(1)}, {"a", str(*vm, "x")}});
  EXPECT_EQ(tagged_text(m),
            R"({"entries":[["a",{"tag":"string","value":"x"}],["b",{"bits":"3ff0000000000000",)"
            R"("tag":"number"}]],"tag":"map"})");
  auto plain = eval::evaluation_value_to_json(m);
  ASSERT_TRUE(plain.has_value());
  SlotResult back = eval::evaluation_json_to_value(*vm, *plain);
  ASSERT_TRUE(back.ok());
  // The source map keeps its insertion order, but the map read back has sorted keys: the order is
  // lost on the way through plain JSON.
  EXPECT_EQ(map_keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(map_keys(back.slot), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tagged_text(array_of(*vm, {Slot(), num(2)})),
            R"({"items":[{"tag":"null"},{"bits":"4000000000000000","tag":"number"}],)"
            R"("tag":"array"})");
}

TEST(EvaluationConversions, DepthLimitInEveryDirection) {
  auto vm = plain_machine();
  // Only the arrays count as levels: 64 around a number are accepted, 65 are refused.
  Slot deep64 = nested(*vm, 64), deep65 = nested(*vm, 65);
  EXPECT_TRUE(eval::evaluation_value_to_json(deep64).has_value());
  EXPECT_TRUE(eval::evaluation_value_json(deep64).has_value());
  EXPECT_EQ(eval::evaluation_value_to_json(deep65).error(), ErrorCode::Limit);
  EXPECT_EQ(eval::evaluation_value_json(deep65).error(), ErrorCode::Limit);
  Json j = n(1);
  for (int i = 0; i < 64; ++i) j = arr({j});
  EXPECT_TRUE(eval::evaluation_json_to_value(*vm, j).ok());
  EXPECT_EQ(eval::evaluation_json_to_value(*vm, arr({j})).error(), ErrorCode::Limit);
}

TEST(EvaluationConversions, StatesAndKindsWithoutAForm) {
  auto vm = plain_machine();
  // The arguments come out as p, d_re and d_im: 0.5 is 3fe0000000000000, 0.25 is 3fd0000000000000
  // and -0.125 is bfc0000000000000, where the leading b carries the sign.
  Slot state(Value::state({0.5, 0.25, -0.125}));
  EXPECT_EQ(tagged_text(state),
            R"({"d_im":"bfc0000000000000","d_re":"3fd0000000000000","p":"3fe0000000000000",)"
            R"("tag":"state"})");
  auto meta = make_rc<StateMetadata>();
  // A state with a weight is refused rather than written without it, which would lose the weight
  // silently.
  meta->present = StateMetadata::kWeight;
  meta->weight = 2;
  Slot weighted(Value::state({0.5, 0.25, -0.125}, meta));
  EXPECT_EQ(eval::evaluation_value_json(weighted).error(), ErrorCode::UnsupportedValue);
  // A state has no plain JSON form at all.
  EXPECT_EQ(eval::evaluation_value_to_json(state).error(), ErrorCode::UnsupportedValue);
  auto set = new_set(vm->heap, 0);
  ASSERT_TRUE(set.has_value());
  Slot set_slot = set_slot_from_object(make_rc<SharedSet>(std::move(*set)));
  for (const Slot& s : {Slot(Value::function(1)), set_slot}) {
    EXPECT_EQ(eval::evaluation_value_json(s).error(), ErrorCode::UnsupportedValue);
    EXPECT_EQ(eval::evaluation_value_to_json(s).error(), ErrorCode::UnsupportedValue);
  }
}

TEST(EvaluationConversions, RecordLinksRefusedAtAnyDepth) {
  auto vm = plain_machine();
  // The number itself has both forms; the record linked to its slot is what gets it refused. The
  // array holds it as second item, so the check must reach every item.
  Slot informed = num(1);
  informed.information = make_rc<InformationRecord>();
  Slot inside = array_of(*vm, {num(2), informed});
  for (const Slot& s : {informed, inside}) {
    EXPECT_EQ(eval::evaluation_value_json(s).error(), ErrorCode::UnsupportedValue);
    EXPECT_EQ(eval::evaluation_value_to_json(s).error(), ErrorCode::UnsupportedValue);
  }
}

TEST(EvaluationDigest, TextEscapesAndModelDigest) {
  auto vm = plain_machine();
  Slot payload = array_of(*vm, {Slot(), Slot(Value::boolean(true)), str(*vm, "a\nb")});
  Slot fitted = map_in_order(*vm, {{"payload", payload}, {"calculation_version", str(*vm, "v1")}});
  const std::string text = tagged_text(fitted);
  EXPECT_NE(text.find(R"("a\u000ab")"), std::string::npos) << text;
  auto digest = eval::model_digest(fitted);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, "44b521e399a579ec1769b9b7978377f664ef69a913b5b93fde810b502c1e4d51");

  EXPECT_EQ(eval::digest_text(s("\xc3\xa9 \x7f \"q\" \\ \x01\x1f")),
            "\"\xc3\xa9 \x7f \\\"q\\\" \\\\ \\u0001\\u001f\"");
}

Json classified(Json label, Json probabilities) {
  return obj({{"label", std::move(label)}, {"probabilities", std::move(probabilities)}});
}

TEST(EvaluationMetrics, Classification) {
  // The names half, quarter and zero give the probability of false; all three predict the label
  // true.
  auto half = classified(b(true), obj({{"true", n(0.5)}, {"false", n(0.5)}}));
  auto quarter = classified(b(true), obj({{"true", n(0.75)}, {"false", n(0.25)}}));
  auto zero = classified(b(true), obj({{"true", n(1)}, {"false", n(0)}}));
  auto none = obj({{"label", b(false)}, {"probabilities", Json::null()}});

  // One of two labels is right, so accuracy is 0.5. The losses are -ln 0.5 = 0.6931 and -ln 0.25 =
  // 1.3863, with a mean of 1.0397.
  auto finite = eval::walk_forward_metrics({{half, b(true)}, {quarter, b(false)}}, "classification");
  ASSERT_TRUE(finite.has_value());
  EXPECT_EQ(eval::digest_text(*finite),
            R"({"accuracy":0.5,"correct":1,"count":2,"log_loss":1.0397207708399179,)"
            R"("log_loss_status":"finite"})");

  // Probability 0 for the actual target makes the loss infinite, which JSON cannot hold, so
  // log_loss is null and the status tells why.
  auto infinite = eval::walk_forward_metrics({{half, b(true)}, {zero, b(false)}}, "classification");
  ASSERT_TRUE(infinite.has_value());
  EXPECT_TRUE(infinite->find("log_loss")->is(Json::Kind::Null));
  EXPECT_EQ(infinite->find("log_loss_status")->text, "infinite");

  // The first pair alone would be infinite, but missing probabilities take precedence. Labels
  // still count: the second pair's false matches, giving 1 correct.
  auto unavailable = eval::walk_forward_metrics({{zero, b(false)}, {none, b(false)}}, "classification");
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(unavailable->find("log_loss_status")->text, "unavailable");
  EXPECT_EQ(unavailable->find("correct")->number, 1);

  EXPECT_EQ(eval::walk_forward_metrics({}, "classification").error(), ErrorCode::Schema);
  // A target with no label text, once probabilities are given.
  EXPECT_EQ(eval::walk_forward_metrics({{half, n(1)}}, "classification").error(),
            ErrorCode::Schema);
}

TEST(EvaluationMetrics, Regression) {
  // Errors of 1 and -3 give a mean absolute error of (1 + 3) / 2 = 2 and a root mean square of
  // sqrt((1 + 9) / 2) = sqrt(5).
  auto m = eval::walk_forward_metrics({{obj({{"value", n(1)}}), n(0)},
                                       {obj({{"value", n(-3)}}), n(0)}},
                                      "regression");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->find("count")->number, 2);
  EXPECT_EQ(m->find("mae")->number, 2);
  EXPECT_EQ(m->find("rmse")->number, std::sqrt(5.0));
  // The error is finite but its square overflows a double, so the result is refused.
  EXPECT_EQ(eval::walk_forward_metrics({{obj({{"value", n(1e200)}}), n(0)}}, "regression").error(),
            ErrorCode::Schema);
  EXPECT_EQ(eval::walk_forward_metrics({{obj({{"value", s("1")}}), n(0)}}, "regression").error(),
            ErrorCode::Schema);
}

TEST(EvaluationLabels, LabelText) {
  EXPECT_EQ(eval::label_text(b(true)), "true");
  EXPECT_EQ(eval::label_text(b(false)), "false");
  EXPECT_EQ(eval::label_text(s("x")), "x");
  // Empty text and numbers give no label, which is why the classification test can use the number
  // 1 as a refused target.
  EXPECT_FALSE(eval::label_text(s("")).has_value());
  EXPECT_FALSE(eval::label_text(n(1)).has_value());
}

}  // namespace
}  // namespace tuvo::vm::eval_json_test

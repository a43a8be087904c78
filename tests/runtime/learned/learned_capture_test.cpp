// The learned result built as the program's frozen copy against the long way: the value read
// from the record's text, then the dispatcher's capture copy of it. Both must give the same
// code, the same value in the same form (charged the same bytes) and the same instruction
// charge, whatever the budget, the cancel flag and the heap's limit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::learned::learned_capture_test {
namespace {

using vm::Slot;
using vm::Variant;
using vm::hostcall_testing::make_vm;

JsonTree object_of(std::vector<std::pair<std::string, JsonTree>> members) {
  JsonTree o = JsonTree::of_object();
  o.object = std::move(members);  // as given: unsorted, repeated keys kept
  return o;
}

JsonTree nested(int levels) {
  JsonTree t = JsonTree::of_unsigned(1);
  for (int i = 0; i < levels; ++i) t = JsonTree::of_array({std::move(t)});
  return t;
}

// A record shaped like a fit's: examples with feature maps above the map index's size,
// nodes with texts, numbers, booleans and nulls.
JsonTree fit_like(int examples) {
  std::vector<JsonTree> list;
  for (int e = 0; e < examples; ++e) {
    std::vector<std::pair<std::string, JsonTree>> features;
    for (int j = 11; j >= 0; --j) {
      JsonTree v = j % 3 == 0   ? JsonTree::of_float(e * 0.25 - j)
                   : j % 3 == 1 ? JsonTree::of_string("k" + std::to_string((e + j) % 5))
                                : (e % 4 == 0 ? JsonTree::null() : JsonTree::of_bool(e % 2 == 0));
      features.emplace_back("f" + std::to_string(j), std::move(v));
    }
    list.push_back(json_object({{"features", json_object(std::move(features))},
                                {"id", JsonTree::of_string("e" + std::to_string(e))},
                                {"target", JsonTree::of_string(e % 3 ? "a" : "b")}}));
  }
  return json_object({{"examples", JsonTree::of_array(std::move(list))},
                      {"gain", JsonTree::of_string("3fe0000000000000")},
                      {"empty", JsonTree::of_array()},
                      {"none", JsonTree::of_object()},
                      {"count", json_signed(-3)},
                      {"seed", JsonTree::of_unsigned(9007199254740993ULL)}});
}

// The same value in the same form: kinds, numbers by bits, texts, frozen flags, capacities
// and the bytes charged for them, key order and the derivation node.
void expect_same(const Slot& a, const Slot& b, const std::string& at) {
  ASSERT_EQ(a.value.variant(), b.value.variant()) << at;
  ASSERT_EQ(static_cast<bool>(a.derivation), static_cast<bool>(b.derivation)) << at;
  if (a.derivation) {
    const vm::Derivation& x = *a.derivation;
    const vm::Derivation& y = *b.derivation;
    EXPECT_EQ(x.operation->view(), y.operation->view()) << at;
    EXPECT_EQ(x.summary->view(), y.summary->view()) << at;
    EXPECT_EQ(x.reason->view(), y.reason->view()) << at;
    EXPECT_EQ(x.label->view(), y.label->view()) << at;
    EXPECT_EQ(x.inputs.size(), y.inputs.size()) << at;
    EXPECT_EQ(x.exactness, y.exactness) << at;
    EXPECT_EQ(x.outcome, y.outcome) << at;
    EXPECT_EQ(x.kind, y.kind) << at;
    EXPECT_EQ(x.revision, y.revision) << at;
    EXPECT_EQ(x.serial, y.serial) << at;
  }
  EXPECT_FALSE(a.claim || a.information || a.planned_effect) << at;
  switch (a.value.variant()) {
    case Variant::Number: {
      const double x = a.value.as_number(), y = b.value.as_number();
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << at;
      return;
    }
    case Variant::Bool: EXPECT_EQ(a.value.as_bool(), b.value.as_bool()) << at; return;
    case Variant::String: EXPECT_EQ(a.value.string_view(), b.value.string_view()) << at; return;
    case Variant::Array: {
      const vm::ArrayObject& x = a.value.get<Variant::Array>()->object;
      const vm::ArrayObject& y = b.value.get<Variant::Array>()->object;
      EXPECT_EQ(x.frozen, y.frozen) << at;
      EXPECT_TRUE(x.frozen) << at;
      ASSERT_EQ(x.size(), y.size()) << at;
      EXPECT_EQ(x.slots().capacity(), y.slots().capacity()) << at;
      EXPECT_EQ(x.slots().charge.bytes, y.slots().charge.bytes) << at;
      EXPECT_EQ(x.slots().charge.reserved_edges, y.slots().charge.reserved_edges) << at;
      for (uint64_t i = 0; i < x.size(); ++i) {
        expect_same(x.slots()[i], y.slots()[i], at + "[" + std::to_string(i) + "]");
      }
      return;
    }
    case Variant::Map: {
      const vm::MapObject& x = a.value.get<Variant::Map>()->object;
      const vm::MapObject& y = b.value.get<Variant::Map>()->object;
      EXPECT_EQ(x.frozen, y.frozen) << at;
      EXPECT_TRUE(x.frozen) << at;
      ASSERT_EQ(x.entries.size(), y.entries.size()) << at;
      EXPECT_EQ(x.entries.capacity(), y.entries.capacity()) << at;
      EXPECT_EQ(x.entries.charge.bytes, y.entries.charge.bytes) << at;
      EXPECT_EQ(x.entries.charge.reserved_edges, y.entries.charge.reserved_edges) << at;
      EXPECT_EQ(map_index_view(x).cells.size(), map_index_view(y).cells.size()) << at;
      EXPECT_EQ(map_index_view(x).charge.bytes, map_index_view(y).charge.bytes) << at;
      for (uint64_t i = 0; i < x.entries.size(); ++i) {
        ASSERT_EQ(x.entries[i].key->view(), y.entries[i].key->view()) << at;
        expect_same(x.entries[i].value, y.entries[i].value,
                    at + "." + std::string(x.entries[i].key->view()));
      }
      return;
    }
    default: return;
  }
}

// How a machine is set before the result is made.
struct Setting {
  const char* name;
  uint64_t budget = UINT64_MAX;  // instruction units left (UINT64_MAX: the machine's default)
  bool cancelled = false;
  uint64_t heap_room = UINT64_MAX;  // bytes left under the heap's limit (UINT64_MAX: unchanged)
};

struct Outcome {
  ErrorCode code;
  uint64_t instructions;
  size_t frames;
  Slot result;
};

template <class Make>
Outcome run(const JsonTree& record, const Setting& s, Make make) {
  auto machine = make_vm();
  if (s.budget != UINT64_MAX) machine->instruction_limit = machine->instructions + s.budget;
  if (s.cancelled) machine->cancel_flag->raise();
  if (s.heap_room != UINT64_MAX) {
    EXPECT_EQ(vm::heap_set_limit(*machine->heap, machine->heap->used + s.heap_room), ErrorCode::Ok);
  }
  Outcome o;
  o.code = make(record, *machine, o.result);
  o.instructions = machine->instructions;
  o.frames = machine->frames.size();
  return o;
}

ErrorCode long_way(const JsonTree& record, vm::Vm& machine, Slot& out) {
  if (ErrorCode e = learned_result(record, machine, out); e != ErrorCode::Ok) return e;
  return finish_host_result(machine, out);
}

ErrorCode direct_way(const JsonTree& record, vm::Vm& machine, Slot& out) {
  return learned_captured_result(record, machine, out);
}

// Arrays whose strings are made in batches: runs longer than a batch and than the heap's
// 256-allocation step, broken by containers and mixed with scalars.
JsonTree long_string_runs() {
  JsonTree run = JsonTree::of_array();
  for (int i = 0; i < 300; ++i) {
    run.array.push_back(JsonTree::of_string("id" + std::to_string(i)));
    if (i % 7 == 0) run.array.push_back(JsonTree::of_unsigned(static_cast<uint64_t>(i)));
    if (i % 97 == 0) run.array.push_back(JsonTree::of_array({JsonTree::of_string("in")}));
    if (i == 150) run.array.push_back(JsonTree::of_string(std::string(300, 'x')));
  }
  return JsonTree::of_array({std::move(run), JsonTree::of_array({JsonTree::of_bool(true)})});
}

TEST(LearnedCapturedResult, EqualsReadingThenCapturing) {
  const std::string bad_utf8 = "a\xC0\xAF";
  const std::vector<JsonTree> records = {
      read_json_tree(R"({"b":[1,-2,0.1,-0.0,1e300,5e-324,true,null,"s\n\"t",""],"a":{}})").value(),
      object_of({{"b", JsonTree::of_unsigned(1)}, {"a", JsonTree::of_unsigned(2)},
                 {"b", JsonTree::of_string("x")}, {"b", JsonTree::of_unsigned(3)}}),
      object_of({{"k", JsonTree::of_string(bad_utf8)}}),
      JsonTree::of_array({JsonTree::of_string("x"), JsonTree::of_string(std::string("a\0b", 3))}),
      object_of({{std::string("k\0", 2), JsonTree::null()}}),
      JsonTree::of_string("alone"),
      JsonTree::of_float(2.5),
      nested(63),  // deepest value at capture depth 63
      nested(64),  // the capture's nesting limit
      nested(129),
      fit_like(3),
      fit_like(150),
      long_string_runs(),
      // Past 64 MiB of text: by the low bound, and only once the text is written.
      JsonTree::of_string(std::string(kLearnedResultMaxBytes, 'a')),
      JsonTree::of_array({JsonTree::of_string(std::string(kLearnedResultMaxBytes / 5, '\x01'))}),
      JsonTree::of_array({JsonTree::of_float(std::numeric_limits<double>::infinity())}),
      // A non-finite double a later member of its key hides still refuses the record; a
      // hidden integer past 2^53 and a visible one beside it.
      object_of({{"a", JsonTree::of_float(std::numeric_limits<double>::infinity())},
                 {"a", JsonTree::of_unsigned(1)}}),
      object_of({{"z", JsonTree::of_unsigned(9007199254740995ULL)},
                 {"a", JsonTree::of_array({json_signed(-9007199254740995LL)})},
                 {"z", JsonTree::of_unsigned(2)}}),
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const Outcome plain = run(records[i], {"plain"}, long_way);
    std::vector<Setting> settings = {{"plain"}, {"cancelled", UINT64_MAX, true}};
    if (plain.code == ErrorCode::Ok) {
      // Every budget around the capture's charge, and heap limits from starved to roomy.
      auto probe = make_vm();
      const uint64_t charge = plain.instructions - probe->instructions;
      for (uint64_t b : {uint64_t{0}, uint64_t{1}, charge - 1, charge, charge + 1}) {
        settings.push_back({"budget", b});
      }
      for (uint64_t room : {uint64_t{0}, uint64_t{512}, uint64_t{1} << 14, uint64_t{1} << 18,
                            uint64_t{1} << 21, uint64_t{1} << 24, uint64_t{1} << 27}) {
        settings.push_back({"room", UINT64_MAX, false, room});
      }
    }
    for (const Setting& s : settings) {
      SCOPED_TRACE(s.name);
      SCOPED_TRACE(s.budget);
      SCOPED_TRACE(s.heap_room);
      Outcome expected = run(records[i], s, long_way);
      Outcome got = run(records[i], s, direct_way);
      ASSERT_EQ(got.code, expected.code);
      EXPECT_EQ(got.instructions, expected.instructions);
      EXPECT_EQ(got.frames, expected.frames);
      if (got.code != ErrorCode::Ok) {
        EXPECT_TRUE(got.result.value.is_null());
        continue;
      }
      expect_same(got.result, expected.result, "$");
    }
  }
}

// Through the dispatcher: the fit's result reaches the program frozen, with the node, and the
// program's budget pays one unit per value.
// A list measured as it is read gives the result's measure what walking its examples does,
// and a list it cannot stand for is marked so.
TEST(LearnedListMeasure, AgreesWithWalkingTheExamples) {
  struct Case {
    const char* list;
    bool valid;
  };
  const Case cases[] = {
      {R"([["e1",{"x":1,"b":true,"c":"k1","n":null},"a"],["e2",{"x":-2.5,"b":false},"b"]])", true},
      {R"([["e1",{"x":-0.0,"y":1e300,"z":-7},{"t":[1,"u",null]}],["é",{},[[]]]])", true},
      {R"([{"target":"a","id":"e1","features":{"x":1}},{"features":{},"id":"e2","target":2}])",
       true},
      {"[]", true},
      {R"([["e1",{"x":9007199254740992},"a"]])", true},
      {R"([["e1",{"x":1e16},"a"]])", false},  // past 2^53: the result makes it a double
      {R"([["e1",{"x":-1e16},"a"]])", false},
      {R"([["e1",{"x":1},"a","extra"]])", false},
      {R"({"e1":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto machine = make_vm();
    Slot value = json_text_to_value(c.list, *machine).value();
    LearnedListMeasure measure;
    auto measured = vm_value_to_json_tree(value.value, measure);
    auto plain = vm_value_to_json_tree(value.value);
    ASSERT_TRUE(measured && plain);
    EXPECT_TRUE(json_tree_equal(*measured, *plain));
    EXPECT_EQ(measure.valid, c.valid);
    if (!c.valid) continue;
    auto examples = decode_examples(std::move(*measured));
    ASSERT_TRUE(examples);
    EXPECT_EQ(measure.examples, examples->size());
    const JsonTree record = json_object({{"model", fit_like(2)},
                                         {"train", examples_to_json(*examples)},
                                         {"holdout", examples_to_json(*examples)}});
    const LearnedListHint lists[] = {{"holdout", &measure}, {"train", &measure}};
    EXPECT_TRUE(learned_list_measures_agree(record, lists));
    // One unit off is told.
    LearnedListMeasure off = measure;
    ++off.values;
    const LearnedListHint wrong[] = {{"train", &off}};
    EXPECT_FALSE(learned_list_measures_agree(record, wrong));
  }
}

TEST(LearnedCapturedResult, DispatcherHandsTheFitsCopyBack) {
  // The training and holdout lists in both forms, numbers on both sides of 2^53.
  const char* lists[][2] = {
      {R"([["e1",{"x":1},"a"],["e2",{"x":2},"a"],["e3",{"x":3},"b"],["e4",{"x":4},"b"]])", "[]"},
      {R"([{"id":"e1","features":{"x":1e16},"target":"a"},["e2",{"x":-0.0},"b"]])",
       R"([["h1",{"x":2.5},"b"],{"target":"a","features":{"x":9007199254740992},"id":"h2"}])"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list[0]);
    auto machine = make_vm();
    auto host = new_runtime_host();
    const char* texts[4] = {R"(["t",[["x","number",false,[]]],"classification",["a","b"]])",
                            list[0], list[1], "{}"};
    Slot args[4];
    for (int i = 0; i < 4; ++i) args[i] = json_text_to_value(texts[i], *machine).value();
    const uint64_t before = machine->instructions;
    Slot out;
    ASSERT_EQ(runtime_host_call(*host, *machine, vm::hostcall_testing::hc(bytecode::HostCall::trees_fit),
                                args, 4, out),
              ErrorCode::Ok);
    ASSERT_TRUE(out.value.is(Variant::Map));
    EXPECT_TRUE(out.value.get<Variant::Map>()->object.frozen);
    ASSERT_TRUE(out.derivation);
    EXPECT_EQ(out.derivation->operation->view(), "snapshot");
    const uint64_t charged = machine->instructions - before;

    // The long way on a twin machine charges the same.
    auto twin = make_vm();
    Slot twin_args[4];
    for (int i = 0; i < 4; ++i) twin_args[i] = json_text_to_value(texts[i], *twin).value();
    const uint64_t twin_before = twin->instructions;
    auto fit = trees_fit_call(*twin, twin_args);
    ASSERT_TRUE(fit);
    Slot twin_out;
    ASSERT_EQ(long_way(*fit, *twin, twin_out), ErrorCode::Ok);
    EXPECT_EQ(twin->instructions - twin_before, charged);
    expect_same(out, twin_out, "$");
  }
}

}  // namespace
}  // namespace tuvo::runtime::learned::learned_capture_test

// Value display: the text of every kind, nesting, cycles and the byte budget.
#include "vm/values/display.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "vm/values/adt_object.hpp"
#include "vm/builtins/regex_program.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/inference_algorithm.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/tensor/optimizer.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm::display_test {
namespace {

// Pins the exact text display_value gives for a slot, and the error it returns when the byte
// budget is too small. Most tests build slots with the helpers below, pass them through show and
// compare the result with a literal string. Machine supplies the heap behind arrays, maps and
// sets, and each test that needs one makes its own, so no state passes between tests. Tests that
// tie a container into a cycle clear it before they end, because reference counts alone would not
// free it. The last test drives the bounded text writer directly.
constexpr uint64_t kBig = 1 << 20;

Slot num(double d) { return Slot(Value::number(d)); }
Slot str(std::string_view s) { return Slot(Value::string(arc_str_from(s))); }
template <Variant V, class T = payload_t<V>>
Slot shared(T payload) {
  // The payload is moved into a new reference-counted object, so a caller with a named local
  // passes it through std::move and must not use it afterwards.
  return Slot(Value::shared<V>(make_rc<T>(std::move(payload))));
}

// Folds a failure into the returned string, so one comparison covers both outcomes: error code 16
// comes back as "<error 16>".
std::string show(const Slot& s, uint64_t budget = kBig) {
  auto r = display_value(s, budget);
  return r ? *r : "<error " + std::to_string(to_u32(r.error())) + ">";
}

// Builds a row-major tensor of doubles. The number of values is not checked against the shape, and
// the view test uses that to put four values behind a shape of {2}.
Rc<Tensor> real_tensor(std::vector<uint64_t> shape, std::vector<double> values) {
  auto t = make_rc<Tensor>();
  t->rank = shape.size();
  t->strides.assign(shape.size(), 1);
  // Works from the last dimension backwards, each stride being the next one times the next extent:
  // shape {2, 3} gives strides {3, 1}. Ranks 0 and 1 skip the loop.
  for (size_t i = shape.size(); i-- > 1;) t->strides[i - 1] = t->strides[i] * shape[i];
  // The shape is moved only now because the stride loop above still reads it.
  t->shape = std::move(shape);
  t->buffer = make_rc<TensorBuffer>();
  t->buffer->bytes.resize(values.size() * 8);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(t->buffer->bytes.data(), values.data(), values.size() * 8);
  return t;
}

// One complex element takes 16 bytes, the real part first and the imaginary part 8 bytes later.
// Rank and shape keep their defaults, which makes it a scalar.
Rc<Tensor> complex_scalar(double re, double im) {
  auto t = make_rc<Tensor>();
  t->dtype = DType::Complex;
  t->is_complex = true;
  t->buffer = make_rc<TensorBuffer>();
  t->buffer->bytes.resize(16);
  std::memcpy(t->buffer->bytes.data(), &re, 8);
  std::memcpy(t->buffer->bytes.data() + 8, &im, 8);
  return t;
}

struct Machine {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Slot array(std::vector<Slot> items) {
    SlotResult r = array_value_from_slots(heap, std::move(items));
    // EXPECT rather than ASSERT, since the fatal form can only be used in a function that returns
    // void; push below can use it.
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot map(std::vector<std::pair<std::string, Slot>> entries) {
    auto m = new_map(heap, entries.size());
    for (auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, std::move(v), false), ErrorCode::Ok);
    return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }
  Slot set(std::vector<Slot> items) {
    auto s = new_set(heap, items.size());
    // Items are appended in the order given, and the expected text "set{1, 2}" depends on that
    // order.
    for (auto& i : items) EXPECT_EQ(push_value(s->values, std::move(i)), ErrorCode::Ok);
    return set_slot_from_object(make_rc<SharedSet>(std::move(*s)));
  }
  // Changes an array that is already shared, which is how the tests close a cycle. The item is
  // taken by value, so push(self, self) first copies the slot and then stores that second
  // reference inside the array.
  void push(const Slot& array, Slot item) {
    SharedArray* a = array.value.get<Variant::Array>();
    auto g = a->lock.lock();
    ASSERT_EQ(push_value(a->object.slots(), std::move(item)), ErrorCode::Ok);
  }
};

TEST(Display, TextOfEveryScalarKind) {
  auto point = std::make_shared<bytecode::Descriptor>(
      bytecode::Descriptor{1, "value", "project/geo/Point", {}, {}, {}});
  auto counter = std::make_shared<bytecode::Descriptor>(
      bytecode::Descriptor{1, "class", "project/app/Counter", {}, {}, {}});
  TaskHandle task;
  task.id = 7;
  GeneratorObject gen;
  gen.state.function = 4;
  gen.state.finished = true;
  FutureRecord fut;
  fut.state.function = 5;
  RegexProgram re;
  re.instructions.resize(3);
  Optimizer sgd{arc_str_from("sgd"), 0.01, 0.9, 0, 0, 0};
  // The positional values surface in the expected text as name, family, samples, burn_in and
  // iterations. The next one leaves the family unset, which prints as "family=" with nothing after
  // it.
  InferenceAlgorithm vi{arc_str_from("vi"), arc_str_from("gaussian"), 0, 0, 100};
  InferenceAlgorithm mcmc{arc_str_from("mcmc"), {}, 10000, 1000, 0};
  Machine m;
  TrainingResult tr;
  // The array slot is a temporary, so share takes a reference that keeps the steps alive. Two
  // items here become "steps=2" in the text.
  tr.steps = m.array({num(1), num(2)}).value.share<Variant::Array>();
  Posterior post;
  post.steps = m.array({num(1)}).value.share<Variant::Array>();
  DatasetPlan plan;
  // The plan prints its kind as a number, not a name: Select appears as op=3.
  plan.kind = PlanKind::Select;
  ValueObject vo;
  vo.descriptor = point;
  ClassHandle ch;
  ch.klass = counter;

  // At top level a string prints raw, with its quotes and newline unescaped, and a sample prints
  // as a bare integer. Value::lazy takes the bound before the function, while the text names the
  // function first: lazy(10, 2) gives function=2, bound=10.
  const std::pair<Slot, std::string> rows[] = {
      {Slot(), "null"},
      {num(1.5), "1.5"},
      {num(-0.25), "-0.25"},
      {num(1e20), "1e+20"},
      {Slot(Value::boolean(true)), "true"},
      {Slot(Value::boolean(false)), "false"},
      {str("plain \"text\"\n"), "plain \"text\"\n"},
      {Slot(Value::state({0.5, 0.25, 0})), "state(p=0.5, d_re=0.25, d_im=0)"},
      {Slot(Value::distribution(0.25, 0.75)), "distribution(p0=0.25, p1=0.75)"},
      {Slot(Value::sample(-1)), "-1"},
      {shared<Variant::Kernel>(Kernel{}), "kernel"},
      {shared<Variant::Network>(Network{}), "network"},
      {Slot(Value::function(3)), "function(3)"},
      {shared<Variant::Task>(std::move(task)), "task(7)"},
      {shared<Variant::StateDist>(StateDist{}), "state_dist"},
      {shared<Variant::SharedCapability>(SharedCapability{}), "shared_capability"},
      {Slot(Value::lazy(10, 2)), "lazy(function=2, bound=10)"},
      {Slot(Value::shared<Variant::Generator>(make_rc<GeneratorObject>())),
       "generator(function=0, exhausted=false)"},
      {Slot(Value::shared<Variant::Future>(make_rc<FutureRecord>())),
       "future(function=0, exhausted=false, ready=true)"},
      {shared<Variant::Regex>(std::move(re)), "regex(insts=3)"},
      {shared<Variant::Optimizer>(std::move(sgd)),
       "optimizer(name=sgd, learning_rate=0.01, momentum=0.9, beta1=0, beta2=0, epsilon=0)"},
      {shared<Variant::TrainingResult>(std::move(tr)), "training_result(steps=2)"},
      {shared<Variant::InferenceAlgorithm>(std::move(vi)),
       "inference_algorithm(name=vi, family=gaussian, samples=0, burn_in=0, iterations=100)"},
      {shared<Variant::InferenceAlgorithm>(std::move(mcmc)),
       "inference_algorithm(name=mcmc, family=, samples=10000, burn_in=1000, iterations=0)"},
      {shared<Variant::Posterior>(std::move(post)), "posterior(steps=1)"},
      {shared<Variant::Dataset>(std::move(plan)), "dataset(op=3)"},
      {shared<Variant::ValueObject>(std::move(vo)), "value<project/geo/Point>"},
      {shared<Variant::Class>(std::move(ch)), "class<project/app/Counter>"},
  };
  for (const auto& [slot, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(show(slot), text);
  }
  // Locked records are read under their locks.
  auto g = make_rc<GeneratorObject>();
  g->state.function = 4;
  g->state.finished = true;
  EXPECT_EQ(show(Slot(Value::shared<Variant::Generator>(g))), "generator(function=4, exhausted=true)");
  auto f = make_rc<FutureRecord>();
  // The default future in the table shows exhausted=false and ready=true; this one shows the
  // opposite of both, so each flag is seen in both states.
  f->state = FutureState{{}, 0, 5, true, false, false};
  EXPECT_EQ(show(Slot(Value::shared<Variant::Future>(f))), "future(function=5, exhausted=true, ready=false)");
}

TEST(Display, TensorsAndTheMatrixKinds) {
  EXPECT_EQ(show(Slot(Value::shared<Variant::Tensor>(real_tensor({2, 2}, {1, 2, 3, 4})))),
            "[[1, 2], [3, 4]]");
  // Rank 0 prints the bare number without brackets.
  EXPECT_EQ(show(Slot(Value::shared<Variant::Tensor>(real_tensor({}, {2.5})))), "2.5");
  EXPECT_EQ(show(Slot(Value::shared<Variant::Tensor>(real_tensor({0}, {})))), "[]");
  // An outer extent of 2 still prints two rows although the tensor holds no elements.
  EXPECT_EQ(show(Slot(Value::shared<Variant::Tensor>(real_tensor({2, 0}, {})))), "[[], []]");
  EXPECT_EQ(show(Slot(Value::shared<Variant::Tensor>(complex_scalar(1, 2)))), "[1, 2]");
  // A view: offset and strides pick the second column.
  Rc<Tensor> col = real_tensor({2}, {1, 2, 3, 4});
  auto view = make_rc<Tensor>();
  view->rank = 1;
  view->shape = {2};
  // Element i is read at offset + i * stride, so indices 1 and 3 of the buffer {1, 2, 3, 4} give 2
  // and 4. A display that walked the buffer in order would print [1, 2].
  view->strides = {2};
  view->offset = 1;
  view->buffer = col->buffer;
  EXPECT_EQ(show(Slot(Value::shared<Variant::Tensor>(view))), "[2, 4]");
  // These four kinds print as the tensor they wrap, with no name of their own in the text.
  EXPECT_EQ(show(shared<Variant::NqubitState>(NqubitState{complex_scalar(0.5, -1)})), "[0.5, -1]");
  EXPECT_EQ(show(shared<Variant::Observable>(Observable{real_tensor({1, 1}, {3})})), "[[3]]");
  EXPECT_EQ(show(shared<Variant::Povm>(Povm{real_tensor({1}, {1})})), "[1]");
  EXPECT_EQ(show(shared<Variant::Channel>(Channel{real_tensor({1}, {0})})), "[0]");
}

TEST(Display, Containers) {
  Machine m;
  Possibility plain;
  plain.alternatives = {num(1), str("b")};
  Possibility weighted;
  weighted.alternatives = {num(1), num(2)};
  // Having weights changes the word from "possibility" to "distribution"; the weights themselves
  // are not printed.
  weighted.weights = std::vector<double>{0.25, 0.75};
  PathSet paths;
  // The optional flag becomes the "true =>" or "false =>" prefix, and an entry without one prints
  // its value alone. The 0.5 weights do not appear in the text.
  paths.entries = {PathEntry{num(1), 0.5, true}, PathEntry{num(2), 0.5, false},
                   PathEntry{num(3), 0, std::nullopt}};
  JointState law;
  law.names = {arc_str_from("x"), arc_str_from("y")};
  JointState comps;
  comps.names = {arc_str_from("x"), arc_str_from("y")};
  // One component for two names: x prints its value and y, which has none, falls back to
  // <finite-law>. The state above has no components, so both names fall back.
  comps.components = {num(1)};
  AdtObject adt;
  adt.tag = 3;
  adt.fields = {num(1), str("x")};

  // Inside containers, map keys are put in quotes but string values are not, and a quote within a
  // key is printed as it stands: the key b"c appears as "b"c".
  const std::pair<Slot, std::string> rows[] = {
      {m.array({}), "[]"},
      {m.array({str("a"), num(1)}), "[a, 1]"},
      {m.map({}), "{}"},
      {m.map({{"k", Slot(Value::boolean(true))}}), "{\"k\": true}"},
      {m.map({{"a", num(1)}, {"b\"c", str("s")}}), "{\"a\": 1, \"b\"c\": s}"},
      {m.set({num(1), num(2)}), "set{1, 2}"},
      {shared<Variant::Possibility>(std::move(plain)), "possibility{1, b}"},
      {shared<Variant::Possibility>(std::move(weighted)), "distribution{1, 2}"},
      {shared<Variant::Paths>(std::move(paths)), "paths{true => 1, false => 2, 3}"},
      {shared<Variant::JointState>(std::move(law)), "joint_state{x: <finite-law>, y: <finite-law>}"},
      {shared<Variant::JointState>(std::move(comps)), "joint_state{x: 1, y: <finite-law>}"},
      {shared<Variant::Adt>(std::move(adt)), "adt(variant=3){1, x}"},
      {m.array({m.array({num(1), num(2)}), m.map({{"a", m.array({num(3)})}})}),
       "[[1, 2], {\"a\": [3]}]"},
  };
  for (const auto& [slot, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(show(slot), text);
  }
}

TEST(Display, CyclesAreCutOnlyAtEnclosingContainers) {
  Machine m;
  Slot self = m.array({num(1)});
  m.push(self, self);
  EXPECT_EQ(show(self), "[1, <cycle>]");

  auto inner = new_map(m.heap, 1);
  // The shared map keeps its own handle here, because the test must lock it later to close the
  // cycle and again to break it.
  Rc<SharedMap> map = make_rc<SharedMap>(std::move(*inner));
  Slot map_slot = map_slot_from_object(map);
  {
    // The inner scope releases the lock before show reads the map.
    auto g = map->lock.lock();
    ASSERT_EQ(map_insert(map->object, "k", map_slot, false), ErrorCode::Ok);
  }
  EXPECT_EQ(show(map_slot), "{\"k\": <cycle>}");

  // The same array appears twice as a sibling, not inside itself, so it must print in full both
  // times. Marking every container already seen would wrongly cut the second one.
  Slot twice_inner = m.array({num(1)});
  Slot twice = m.array({twice_inner, twice_inner});
  EXPECT_EQ(show(twice), "[[1], [1]]");

  // Deeper cycle: a -> b -> a.
  Slot a = m.array({});
  Slot b = m.array({a});
  m.push(a, b);
  // Starting at a, the outer bracket is a and the inner one is b; the a found inside b is already
  // open and becomes <cycle>.
  EXPECT_EQ(show(a), "[[<cycle>]]");

  // Break the cycles so the test leaves nothing behind.
  for (const Slot* s : {&self, &a}) {
    SharedArray* arr = s->value.get<Variant::Array>();
    auto g = arr->lock.lock();
    // The local slot still holds the array, so dropping the references inside it cannot destroy
    // the array while its lock is held.
    arr->object.slots().clear();
  }
  // Declared after the map handle, so the guard is destroyed first and unlocks a map that still
  // exists.
  auto g = map->lock.lock();
  map->object.entries.clear();
}

TEST(Display, BudgetCoversFramesAndText) {
  EXPECT_EQ(show(Slot(), 127), "<error 16>");
  EXPECT_EQ(show(Slot(), 131), "<error 16>");
  // One frame costs 128 bytes and "null" adds 4, so 132 is the smallest budget that works. In the
  // same way the ten-character string below needs 128 + 10 = 138.
  EXPECT_EQ(show(Slot(), 132), "null");
  EXPECT_EQ(show(str("0123456789"), 137), "<error 16>");
  EXPECT_EQ(show(str("0123456789"), 138), "0123456789");
  // [[1]] needs a stack of 4 frames (512 bytes) beside its 5 bytes of text; the stack can
  // only double while the budget minus the text's storage covers twice the old stack.
  Machine m;
  Slot nested = m.array({m.array({num(1)})});
  EXPECT_EQ(show(nested, 517), "[[1]]");
  // 516 leaves four bytes beside the 512 for frames and 513 leaves one, both short of the five
  // that "[[1]]" needs.
  EXPECT_EQ(show(nested, 516), "<error 16>");
  EXPECT_EQ(show(nested, 513), "<error 16>");
}

TEST(Display, DeepNestingUsesNoRecursion) {
  Machine m;
  Slot v = num(0);
  for (int i = 0; i < 20000; ++i) v = m.array({v});
  // At 128 bytes a frame, 20000 open arrays need over 2.5 million bytes, more than kBig allows,
  // hence the larger budget.
  std::string text = show(v, uint64_t{1} << 26);
  // One opening and one closing bracket per level plus the digit make 40001 characters, with the 0
  // at index 20000.
  ASSERT_EQ(text.size(), 20000 * 2 + 1u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text[20000], '0');

  // Past the depth at which enclosing containers are looked up in a set, cycles are still
  // cut and repeated siblings still printed in full.
  Slot outer = m.array({});
  Slot leaf = m.array({num(1)});
  // Holds the repeated leaf and the way back to outer at the deepest level, so both cases are met
  // with all the wrapping arrays open.
  Slot chain = m.array({leaf, leaf, outer});
  for (int i = 0; i < 40; ++i) chain = m.array({chain});
  m.push(outer, chain);
  std::string deep = show(outer);
  // The 42 brackets are outer, the 40 wrappers and the innermost array holding the leaves.
  EXPECT_EQ(deep, std::string(42, '[') + "[1], [1], <cycle>" + std::string(42, ']'));
  SharedArray* o = outer.value.get<Variant::Array>();
  auto g = o->lock.lock();
  o->object.slots().clear();
}

TEST(BoundedTextWriter, PiecesAreAllOrNothingAndFailureSticks) {
  // The limit of 6 is filled exactly by three ASCII bytes and the three-byte euro sign, so the
  // next single byte is the first to fail.
  BoundedText w = bounded_text(new_heap(kBig), 6);
  bounded_write(w, "abc");
  bounded_write_char(w, 0x20AC);  // euro sign, 3 bytes
  EXPECT_EQ(w.view(), "abc\xE2\x82\xAC");
  EXPECT_FALSE(w.failed);
  bounded_write(w, "x");
  EXPECT_TRUE(w.failed);
  // Raising the limit leaves ample room, so the refused "y" shows that the earlier failure is
  // remembered and not worked out again from the space left.
  w.limit = 100;
  bounded_write(w, "y");
  EXPECT_EQ(w.view(), "abc\xE2\x82\xAC");
  BoundedText f = bounded_text(new_heap(kBig), 100);
  bounded_format(f, "a={}, b={}", {"1", "two"});
  EXPECT_EQ(f.view(), "a=1, b=two");
  // One past 0x10FFFF, the last Unicode code point, so this fails for the value itself and not for
  // lack of room.
  bounded_write_char(f, 0x110000);
  EXPECT_TRUE(f.failed);
}

}  // namespace
}  // namespace tuvo::vm::display_test

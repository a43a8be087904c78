// Optimisers and training through whole programs: the optimizer values and their refusals,
// the update rules on a one-parameter fit, the batch schedule, the check order of train,
// update and resume, failures inside a run, and training on information-valued data.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/objects/capability.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/display.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/tensor/optimizers.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/training.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::training_test {
namespace {

using hostcall_testing::make_vm;

// LOAD_STRING operands are written in hex: two digits a byte, high half first, so "x" (0x78)
// becomes "78". The unsigned char keeps both indexes within 0..15 for bytes above 127 as well.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// tensor([v...]) into register r (scratch R60..R70).
std::string tensor_of(int r, const std::vector<double>& v) {
  // Value i is loaded into R60+i, so up to ten values stay clear of R70, where the array is built.
  // std::to_string writes six decimals, so a value such as 1e-7 would reach the program as 0.
  std::string p;
  for (size_t i = 0; i < v.size(); ++i)
    p += "LOAD_CONST R" + std::to_string(60 + i) + " " + std::to_string(v[i]) + "\n";
  p += "ARRAY_NEW R70 R60 " + std::to_string(v.size()) + "\nHOST_CALL tensor R70 1 R" +
       std::to_string(r) + "\n";
  return p;
}

// The data [[tensor([x_i]), tensor([y_i])] ...] into R15 (items built in R20 on, at most 10).
std::string data_of(const std::vector<std::pair<double, double>>& items) {
  std::string p;
  for (size_t i = 0; i < items.size(); ++i) {
    // R40 and R41 are reused for every pair, so the pair is gathered into its own register (item 2
    // into R22) before the next round overwrites them.
    p += tensor_of(40, {items[i].first}) + tensor_of(41, {items[i].second});
    p += "ARRAY_NEW R" + std::to_string(20 + i) + " R40 2\n";
  }
  p += "ARRAY_NEW R15 R20 " + std::to_string(items.size()) + "\n";
  return p;
}

// A call's operands are its first argument register, the argument count and the destination. The
// parameters arrive in R0 and the item's x in R1, so this returns p * x in R2.
const char* kModel = ".function model 2 6\nHOST_CALL tensor_mul R0 2 R2\nRETURN R2\n";
// loss(pred, y) = sum((pred - y) * (pred - y)).
const char* kSquareLoss =
    ".function loss 2 8\nHOST_CALL tensor_sub R0 2 R2\nMOVE R3 R2\n"
    "HOST_CALL tensor_mul R2 2 R4\nHOST_CALL tensor_sum R4 1 R5\nRETURN R5\n";
// loss(pred, y) = sum(pred).
const char* kSumLoss = ".function loss 2 6\nHOST_CALL tensor_sum R0 1 R2\nRETURN R2\n";

// main: data in R15, parameters tensor([0]) in R16, the optimizer in R17, then
// train(model, data, loss, optimizer, parameters, R5.., ) into R30 and `after`.
struct Program {
  // A single item, x = 1 and y = 2. With p = 0 the square loss has the gradient 2 * (0 - 2) * 1 =
  // -4, the number the default runs start from.
  std::string data = data_of({{1, 2}});
  // Learning rate 0.1 with momentum 0, so each step is p - 0.1 * gradient and no velocity is kept.
  std::string optimizer = "LOAD_CONST R50 0.1\nLOAD_CONST R51 0\nHOST_CALL sgd R50 2 R17\n";
  std::string extra = "LOAD_CONST R5 2\n";  // epochs (and batch size) in R5, R6
  // Counts the arguments from R0 on: 6 ends at the epochs in R5, and 7 adds the batch size in R6.
  // It has to be raised together with an `extra` that loads R6.
  int argc = 6;
  std::string after;
  std::string loss = kSquareLoss;
  // Further functions, placed after model and loss at the end of the text.
  std::string functions;
  // Instructions that run before the data is built, such as those that obtain the capability.
  std::string prologue;

  // R30 is set to 99 before the call, so a test can tell that a refused train left its destination
  // alone. `extra` comes after the argument moves and may therefore replace an argument as well as
  // add one, as the case that overwrites R3 with a number does.
  std::string text() const {
    return ".function main 0 80\n" + prologue + data + tensor_of(16, {0}) + optimizer +
           "LOAD_CONST R30 99\nLOAD_FUNCTION R0 model\nMOVE R1 R15\nLOAD_FUNCTION R2 loss\n"
           "MOVE R3 R17\nMOVE R4 R16\n" + extra + "HOST_CALL train R0 " +
           std::to_string(argc) + " R30\n" + after + "HALT\n" + kModel + loss + functions;
  }
};

// A machine with (or without) a shared cell granting "train", made the way has_capability
// reads it; the cycle between cell and record is broken when the run is dropped.
struct Run {
  std::unique_ptr<Vm> vm;
  ErrorCode code = ErrorCode::Ok;
  std::string output;
  // Each capability holds its cell and the cell lists the capability, so the counts would not
  // reach zero by themselves. Clearing the lists breaks the loop while the machine still exists.
  ~Run() {
    if (!vm) return;
    for (auto& cell : vm->shared_cells) cell->capabilities.clear();
  }
  // Reads the last frame on the stack. The tests use it for main's registers after failed runs
  // too, so they depend on a failure inside model or loss leaving main's frame on top.
  const Slot& reg(uint32_t r) const { return vm->frames.back().registers[r]; }
};

// The result code is stored rather than asserted, so a caller can test for failures as well as
// success. Pass false for `capability` when the program must obtain "train" by itself or must be
// refused.
std::unique_ptr<Run> run(const std::string& text, bool capability = true) {
  auto r = std::make_unique<Run>();
  r->vm = make_vm(text);
  if (capability) {
    auto cell = make_rc<SharedCell>();
    // The cell's value is the name of the granted capability; the capability pushed below points
    // back at this same cell.
    cell->base_value = hostcall_testing::str(*r->vm, "train");
    cell->history.emplace();
    cell->capabilities.push_back(make_rc<SharedCapability>(cell, 1, kRightRead));
    r->vm->shared_cells.push_back(cell);
  }
  // Capturing has to be on before the program runs, or its PRINT lines would be missing from
  // `output`.
  capture_output(*r->vm);
  r->code = run_vm(*r->vm);
  r->output = captured_output(*r->vm).value_or("");
  return r;
}

// A failed display turns into a fixed text, so a comparison reports a mismatch instead of reading
// an empty result.
std::string show(const Slot& s) {
  auto text = display_value(s, 1 << 20);
  return text ? *text : "<display failed>";
}

// The step records of the training result in a register (resolved through its cell).
std::vector<Slot> records(const Slot& result) {
  // The register may hold an information cell instead of the plain result, so it is resolved
  // first. Anything other than a training result yields an empty list, which is why callers assert
  // the size before they index.
  Slot r = resolve_slot(result);
  if (!r.value.is(Variant::TrainingResult)) return {};
  SharedArray& steps = *r.value.get<Variant::TrainingResult>()->steps;
  auto guard = steps.lock.lock("array lock poisoned");
  // The slots are copied while the array lock is held. The copies still refer to the same record
  // maps, so tests can compare identities between two results.
  return std::vector<Slot>(steps.object.slots().begin(), steps.object.slots().end());
}

// Unlike records(), this does not check the kind: the slot must resolve to a training result. The
// tensor is wrapped in a slot so that show() can print it.
Slot parameters_of(const Slot& result) {
  Slot r = resolve_slot(result);
  return Slot(Value::shared<Variant::Tensor>(r.value.get<Variant::TrainingResult>()->parameters));
}

// Gives null when the slot is not a map. The pointer leads into the map's own entries and no lock
// is taken here, so something must keep the map alive and unchanged while the pointer is in use.
const Slot* entry(const Slot& map, const char* key) {
  if (!map.value.is(Variant::Map)) return nullptr;
  return map_lookup(map.value.get<Variant::Map>()->object.entries, key);
}

// ---- Optimizers ------------------------------------------------------------------------------

TEST(Optimizers, DisplayAndRefusals) {
  // Goes into R11, the second argument, so that a bad kind can stand behind a bad value in R10.
  const std::string string_x = "LOAD_STRING R11 " + hex("x") + "\n";
  // Covers defaults, bounds and check order. A momentum or beta1 of 0 is accepted and one of 1 is
  // refused; a momentum of -0 is shown as 0, while a learning rate of -0 is refused like 0.
  // sgd(-1, "x") gives Type although -1 is out of range too, so the kinds of all arguments are
  // checked before their values.
  const struct {
    const char* what;
    std::string body;
    ErrorCode code;
    std::string output;
  } cases[] = {
      {"sgd defaults", "HOST_CALL sgd R10 0 R1\nPRINT R1\n", ErrorCode::Ok,
       "optimizer(name=sgd, learning_rate=0.01, momentum=0.9, beta1=0, beta2=0, epsilon=0)\n"},
      {"adam defaults", "HOST_CALL adam R10 0 R1\nPRINT R1\n", ErrorCode::Ok,
       "optimizer(name=adam, learning_rate=0.001, momentum=0, beta1=0.9, beta2=0.999, "
       "epsilon=1e-08)\n"},
      {"sgd(0.1, -0)", "LOAD_CONST R10 0.1\nLOAD_CONST R11 -0\nHOST_CALL sgd R10 2 R1\nPRINT R1\n",
       ErrorCode::Ok,
       "optimizer(name=sgd, learning_rate=0.1, momentum=0, beta1=0, beta2=0, epsilon=0)\n"},
      {"adam(0.1, 0)", "LOAD_CONST R10 0.1\nLOAD_CONST R11 0\nHOST_CALL adam R10 2 R1\nPRINT R1\n",
       ErrorCode::Ok,
       "optimizer(name=adam, learning_rate=0.1, momentum=0, beta1=0, beta2=0.999, "
       "epsilon=1e-08)\n"},
      {"sgd(0.1, 1)", "LOAD_CONST R10 0.1\nLOAD_CONST R11 1\nHOST_CALL sgd R10 2 R1\n",
       ErrorCode::InvalidParameters, ""},
      {"adam(0.1, 1)", "LOAD_CONST R10 0.1\nLOAD_CONST R11 1\nHOST_CALL adam R10 2 R1\n",
       ErrorCode::InvalidParameters, ""},
      {"adam epsilon 0",
       "LOAD_CONST R10 0.1\nLOAD_CONST R11 0.9\nLOAD_CONST R12 0.999\nLOAD_CONST R13 0\n"
       "HOST_CALL adam R10 4 R1\n",
       ErrorCode::InvalidParameters, ""},
      {"sgd(0)", "LOAD_CONST R10 0\nHOST_CALL sgd R10 1 R1\n", ErrorCode::InvalidParameters, ""},
      {"sgd(-0.5)", "LOAD_CONST R10 -0.5\nHOST_CALL sgd R10 1 R1\n", ErrorCode::InvalidParameters,
       ""},
      {"sgd(-0)", "LOAD_CONST R10 -0\nHOST_CALL sgd R10 1 R1\n", ErrorCode::InvalidParameters, ""},
      {"sgd(\"x\")", "LOAD_STRING R10 " + hex("x") + "\nHOST_CALL sgd R10 1 R1\n",
       ErrorCode::Type, ""},
      {"sgd(1, 2, 3)", "LOAD_CONST R10 1\nLOAD_CONST R11 2\nLOAD_CONST R12 3\nHOST_CALL sgd R10 3 R1\n",
       ErrorCode::Type, ""},
      {"kinds before values: sgd(-1, \"x\")",
       "LOAD_CONST R10 -1\n" + string_x + "HOST_CALL sgd R10 2 R1\n", ErrorCode::Type, ""},
      {"adam with five", "HOST_CALL adam R10 5 R1\n", ErrorCode::Type, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // R1 starts as 7 so that a refused call can be seen to leave its destination alone. The
    // program runs without the capability, which building an optimizer does not need.
    auto r = run(".function main 0 20\nLOAD_CONST R1 7\n" + c.body + "HALT\n", false);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->output, c.output);
    // After a success R1 holds the optimizer, so the 7 is looked for only after a refusal.
    if (c.code != ErrorCode::Ok) {
      EXPECT_EQ(r->reg(1).value.as_number(), 7);
    }
  }
}

// An optimizer record is booked at 56 bytes. With 55 bytes free both constructors must fail and
// book nothing; with exactly 56 free the call goes through, so the limit itself is still allowed.
TEST(Optimizers, RefusedWhenTheBudgetCannotBookTheRecord) {
  auto vm = make_vm();
  ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm) + 55), ErrorCode::Ok);
  // The baseline for both halves of the test: unchanged after the two refusals, 56 higher after
  // the success.
  const uint64_t reserved = vm->reserved_bytes;
  Slot out(Value::number(3));
  EXPECT_EQ(host_sgd(*vm, nullptr, 0, out), ErrorCode::Oom);
  EXPECT_EQ(host_adam(*vm, nullptr, 0, out), ErrorCode::Oom);
  EXPECT_EQ(out.value.as_number(), 3);
  EXPECT_EQ(vm->reserved_bytes, reserved);
  // The limit is worked out again from the current use, which the two refusals must not have
  // raised.
  ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm) + 56), ErrorCode::Ok);
  EXPECT_EQ(host_sgd(*vm, nullptr, 0, out), ErrorCode::Ok);
  EXPECT_EQ(vm->reserved_bytes, reserved + 56);
}

// ---- The update rules on y = p·x fitted to (1, 2) -------------------------------------------

TEST(Training, UpdateRulesOnAOneParameterFit) {
  // With x = 1 and y = 2 the gradient is 2 * (p - 2): -4 at p = 0. Plain sgd goes to 0.4, where
  // the gradient is -3.2, then to 0.72. With momentum 0.9 the velocity is 0.4, then 0.9 * 0.4 +
  // 0.32 = 0.68, giving 1.08. Adam's m = -0.4 and v = 0.016 correct to -4 and 16, so the step is
  // 0.1 * 4 / (4 + 1e-8) = 0.09999999975.
  const struct {
    const char* what;
    std::string optimizer;
    int epochs;
    std::string parameters;
    std::string first_record;
    std::string last_state;
  } cases[] = {
      {"sgd without momentum", "LOAD_CONST R50 0.1\nLOAD_CONST R51 0\nHOST_CALL sgd R50 2 R17\n",
       2, "[0.72]",
       R"({"epoch": 0, "batch": 0, "parameters": [0.4], "gradient": [-4], "optimizer_state": {}})",
       "{}"},
      {"sgd with momentum", "LOAD_CONST R50 0.1\nHOST_CALL sgd R50 1 R17\n", 2, "[1.08]",
       R"({"epoch": 0, "batch": 0, "parameters": [0.4], "gradient": [-4], "optimizer_state": {"velocity": [0.4]}})",
       R"({"velocity": [0.68]})"},
      {"adam", "LOAD_CONST R50 0.1\nHOST_CALL adam R50 1 R17\n", 1, "[0.09999999975]",
       R"({"epoch": 0, "batch": 0, "parameters": [0.09999999975], "gradient": [-4], "optimizer_state": {"m": [-0.4], "v": [0.016], "t": 1}})",
       R"({"m": [-0.4], "v": [0.016], "t": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.optimizer = c.optimizer;
    // The number of epochs is also the number of steps here, since one item makes one batch an
    // epoch.
    p.extra = "LOAD_CONST R5 " + std::to_string(c.epochs) + "\n";
    p.after = "PRINT R30\nGET_FIELD R30 params R31\nPRINT R31\n";
    auto r = run(p.text());
    ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
    EXPECT_EQ(r->output, "training_result(steps=" + std::to_string(c.epochs) + ")\n" +
                             c.parameters + "\n");
    // Gradient recording is on only inside the run and must be off again once train returns.
    EXPECT_FALSE(r->vm->recording);
    auto steps = records(r->reg(30));
    ASSERT_EQ(steps.size(), static_cast<size_t>(c.epochs));
    EXPECT_EQ(show(steps.front()), c.first_record);
    EXPECT_EQ(show(*entry(steps.back(), "optimizer_state")), c.last_state);
    // Each record's parameters carry a "train_step" node linked to the one before.
    const Derivation* node = entry(steps.back(), "parameters")->derivation.get();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->operation->view(), "train_step");
    EXPECT_EQ(node->summary->view(), "epoch=" + std::to_string(c.epochs - 1) + " batch=0");
    // The first step has no earlier one to link to, so the one-epoch adam case expects no inputs.
    EXPECT_EQ(node->inputs.size(), c.epochs > 1 ? 1u : 0u);
    if (c.epochs > 1) {
      // Compares pointers: the link must be the very node of step 0, not an equal copy.
      EXPECT_EQ(node->inputs[0].get(), entry(steps[0], "parameters")->derivation.get());
    }
  }
}

// The program grants itself "train": a shared cell holding the name, and a use grant on it.
TEST(Training, AProgramGrantsItselfTheCapability) {
  // shared_information leaves a capability on the new cell in R51. That and the string "use"
  // become the two arguments in R52 and R53, and grant adds the right that train looks for.
  Program p;
  p.prologue = "LOAD_STRING R50 " + hex("train") +
               "\nHOST_CALL shared_information R50 1 R51\nMOVE R52 R51\nLOAD_STRING R53 " +
               hex("use") + "\nHOST_CALL grant R52 2 R54\n";
  p.after = "PRINT R30\nGET_FIELD R30 params R31\nPRINT R31\nGET_FIELD R30 steps R32\nPRINT R32\n";
  // No cell is set up from outside, so the run can succeed only through the program's own grant.
  auto r = run(p.text(), false);
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  // The two records follow the plain sgd rule: p goes 0, 0.4, 0.72 under gradients -4 and -3.2.
  // The optimizer state stays empty because momentum is 0.
  EXPECT_EQ(r->output,
            "training_result(steps=2)\n[0.72]\n"
            R"([{"epoch": 0, "batch": 0, "parameters": [0.4], "gradient": [-4], "optimizer_state": {}}, )"
            R"({"epoch": 1, "batch": 0, "parameters": [0.72], "gradient": [-3.2], "optimizer_state": {}}])"
            "\n");
  // Without the grant the cell's root capability carries admin alone: no use right.
  Program bare = p;
  bare.prologue = "LOAD_STRING R50 " + hex("train") + "\nHOST_CALL shared_information R50 1 R51\n";
  auto without = run(bare.text(), false);
  EXPECT_EQ(without->code, ErrorCode::Capability);
  // The 99 shows that the refusal happened before anything was written to the destination.
  EXPECT_EQ(without->reg(30).value.as_number(), 99);
}

// ---- The batch schedule ------------------------------------------------------------------------

std::vector<std::pair<double, double>> ten_items() {
  // With the summed prediction as loss, an item's gradient is its x, so a batch's gradient is the
  // mean of the numbers in it and shows which items it took.
  std::vector<std::pair<double, double>> items;
  for (int i = 0; i < 10; ++i) items.push_back({static_cast<double>(i), 0});
  return items;
}

// Ten items in batches of 4 split into 0..3, 4..7 and 8..9, with means 1.5, 5.5 and 8.5. The short
// last batch is divided by its own 2 items, not by 4. Three epochs of three batches make nine
// records.
TEST(Training, BatchScheduleAndSeeds) {
  Program p;
  p.data = data_of(ten_items());
  p.loss = kSumLoss;
  p.extra = "LOAD_CONST R5 3\nLOAD_CONST R6 4\n";
  p.argc = 7;
  auto r = run(p.text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  auto steps = records(r->reg(30));
  ASSERT_EQ(steps.size(), 9u);
  const char* gradients[] = {"[1.5]", "[5.5]", "[8.5]"};
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    // Integer division recovers the schedule: record 5 is epoch 1, batch 2.
    EXPECT_EQ(entry(steps[s], "epoch")->value.as_number(), static_cast<double>(s / 3));
    EXPECT_EQ(entry(steps[s], "batch")->value.as_number(), static_cast<double>(s % 3));
    EXPECT_EQ(show(*entry(steps[s], "gradient")), gradients[s % 3]);
  }
  EXPECT_EQ(resolve_slot(r->reg(30)).value.get<Variant::TrainingResult>()->batch_size, 4u);

  // A batch size of 0 and one larger than the data both mean the whole data: one batch an epoch
  // with the mean 45 / 10 = 4.5. The result stores the size in effect, 10, not the number asked
  // for.
  for (const char* batch : {"0", "50"}) {
    SCOPED_TRACE(batch);
    p.extra = std::string("LOAD_CONST R5 2\nLOAD_CONST R6 ") + batch + "\n";
    auto whole = run(p.text());
    ASSERT_EQ(whole->code, ErrorCode::Ok);
    auto one = records(whole->reg(30));
    ASSERT_EQ(one.size(), 2u);
    for (const Slot& s : one) EXPECT_EQ(show(*entry(s, "gradient")), "[4.5]");
    EXPECT_EQ(resolve_slot(whole->reg(30)).value.get<Variant::TrainingResult>()->batch_size,
              10u);
  }
}

// The data is a lazy sequence of three items made by the function `item`, which prints its index.
// Two epochs must print 0, 1, 2 twice: items are made anew in each epoch, in order, with no extra
// call to probe or check them.
TEST(Training, LazyDataIsCalledInOrderEveryEpoch) {
  Program p;
  p.data = "LOAD_CONST R50 3\nLAZY R15 item R50\n";
  p.loss = kSumLoss;
  p.functions =
      ".function item 1 8\nPRINT R0\nLOAD_CONST R1 1\nARRAY_NEW R2 R1 1\n"
      "HOST_CALL tensor R2 1 R3\nMOVE R4 R3\nARRAY_NEW R5 R3 2\nRETURN R5\n";
  auto r = run(p.text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  EXPECT_EQ(r->output, "0\n1\n2\n0\n1\n2\n");
  EXPECT_EQ(records(r->reg(30)).size(), 2u);
}

// The collector's own bookkeeping on the heap (its graph arrays, the registered cells' list
// and the heap's list of cells), which grows by doubling and is not program data.
uint64_t collector_bookkeeping(Vm& m) {
  // Subtracted from the heap in use by heap_at_each_batch. These arrays grow in jumps, which would
  // otherwise hide the constant cost of a step record.
  uint64_t bytes = 0;
  auto arrays = [&](CollectorArrays& a) {
    bytes += a.nodes.charge.bytes + a.edges.charge.bytes + a.index.charge.bytes +
             a.worklist.charge.bytes;
    // The spare index is optional and counts only when it is there.
    if (a.spare_index) bytes += a.spare_index->charge.bytes;
  };
  // Without a collector owner only the heap's list of cells is counted.
  if (m.collector_owner) {
    CollectorOwner& o = *m.collector_owner;
    arrays(o.pending_arrays);
    arrays(o.mark_arrays);
    if (o.retained_cells) bytes += o.retained_cells->charge.bytes;
  }
  // Held just for the capacity read below. The capacity counts, not the number of cells, at 8
  // bytes an entry, because the whole allocation is charged.
  auto guard = m.heap->lock.lock("heap lock poisoned");
  return bytes + 8 * m.heap->cells_capacity;
}

// The heap's program data as each batch starts (one batch an epoch over the items x_i = [i]):
// the model asks the host (store_get) with its x first, and for x = [0] the host sweeps the
// dead strings and reads the heap in use less the collector's bookkeeping.
std::vector<uint64_t> heap_at_each_batch(size_t items, uint64_t epochs) {
  std::vector<std::pair<double, double>> data;
  for (size_t i = 0; i < items; ++i) data.push_back({static_cast<double>(i), 2});
  Program p;
  p.data = data_of(data);
  // Left at the default momentum, so every step record also carries a velocity tensor.
  p.optimizer = "LOAD_CONST R50 0.1\nHOST_CALL sgd R50 1 R17\n";
  p.extra = "LOAD_CONST R5 " + std::to_string(epochs) + "\n";
  // x is moved to R5 and handed to the host before the multiplication. The host's answer in R7 is
  // not used, so the fit is the same as with the plain model.
  p.functions = ".function model 2 8\nMOVE R5 R1\nHOST_CALL store_get R5 1 R7\n"
                "HOST_CALL tensor_mul R0 2 R2\nRETURN R2\n";
  const std::string text = p.text();
  // The program's own model goes: this one asks the host first.
  const std::string plain = kModel;
  // text() adds kModel by itself, and the program should define `model` once, so that copy is cut
  // out and the one in `functions` remains.
  std::string program = text;
  program.erase(program.find(plain), plain.size());
  auto r = std::make_unique<Run>();
  // The steps of run() are repeated here because the host callback has to be installed between
  // building the machine and starting it.
  r->vm = make_vm(program);
  auto cell = make_rc<SharedCell>();
  cell->base_value = hostcall_testing::str(*r->vm, "train");
  cell->history.emplace();
  cell->capabilities.push_back(make_rc<SharedCapability>(cell, 1, kRightRead));
  r->vm->shared_cells.push_back(cell);
  std::vector<uint64_t> seen;
  // The callback captures `seen` by reference, so it may run only while this function is active;
  // run_vm below is the one place that triggers it.
  set_host_callback(*r->vm, make_host_callback([&](Vm& m, uint32_t, std::span<const Slot> args,
                                                   Slot& out) {
    // Only the item with x = 0 takes a reading. Each epoch is one batch and meets that item once,
    // first, so there is one reading a batch, taken before the batch's step.
    if (!args.empty() && args[0].value.is(Variant::Tensor) &&
        tensor_get_f64(*args[0].value.get<Variant::Tensor>(), 0) == 0) {
      // Dead strings go first, so a reading does not depend on when the last sweep happened.
      heap_sweep(*m.heap);
      seen.push_back(heap_used(*m.heap) - collector_bookkeeping(m));
    }
    out = Slot(Value::null());
    return ErrorCode::Ok;
  }));
  r->code = run_vm(*r->vm);
  EXPECT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  EXPECT_EQ(records(r->reg(30)).size(), epochs);
  return seen;
}

// Compares heap growth between batches for one and for five items. If anything from an item's
// gradient tape stayed alive, the five-item run would grow faster.
TEST(Training, EachBatchLeavesOnlyItsStepRecordOnTheHeap) {
  // Nothing of an item's tape outlives the item: with one item a batch or five, the heap
  // grows by the same step record from one batch to the next (the first record, whose node
  // links no earlier step, is the same in both runs too).
  const auto one = heap_at_each_batch(1, 6);
  const auto five = heap_at_each_batch(5, 6);
  ASSERT_EQ(one.size(), 6u);
  ASSERT_EQ(five.size(), 6u);
  // Reading 0 is taken before the first step and reading 1 after it, so this is the cost of the
  // first record. It is compared across the runs only, since that record lacks the link the later
  // ones have.
  EXPECT_EQ(one[1] - one[0], five[1] - five[0]);
  // The cost of a record that links to an earlier step. From here on the growth must equal it
  // exactly, in both runs.
  const uint64_t record = one[2] - one[1];
  EXPECT_GT(record, 0u);
  for (size_t e = 2; e < one.size(); ++e) {
    EXPECT_EQ(one[e] - one[e - 1], record) << "epoch " << e;
    EXPECT_EQ(five[e] - five[e - 1], record) << "epoch " << e;
  }
}

// ---- The check order of train ---------------------------------------------------------------

TEST(Training, CheckOrderOfTrain) {
  // Goes into R15, in place of the data.
  const std::string string_x = "LOAD_STRING R15 " + hex("x") + "\n";
  // Takes one argument, where train needs a model of parameters and x.
  const std::string model1 = ".function one 1 4\nRETURN R0\n";
  // The mixed cases fix the order. Epochs 0 without the capability gives InvalidParameters, so the
  // epoch value is checked before the capability. String data gives Capability without the grant
  // and Type with it, so the data is looked at after the capability.
  const struct {
    const char* what;
    std::string data;
    std::string extra;
    int argc;
    bool capability;
    ErrorCode code;
    std::string functions = "";
    std::string model = "model";
  } cases[] = {
      {"epochs 0", data_of({{1, 2}}), "LOAD_CONST R5 0\n", 6, true, ErrorCode::InvalidParameters},
      {"epochs 2.5", data_of({{1, 2}}), "LOAD_CONST R5 2.5\n", 6, true,
       ErrorCode::InvalidParameters},
      {"epochs NaN", data_of({{1, 2}}), "LOAD_CONST R5 nan\n", 6, true,
       ErrorCode::InvalidParameters},
      {"batch -1", data_of({{1, 2}}), "LOAD_CONST R5 1\nLOAD_CONST R6 -1\n", 7, true,
       ErrorCode::InvalidParameters},
      {"epochs a string", data_of({{1, 2}}), "LOAD_STRING R5 " + hex("3") + "\n", 6, true,
       ErrorCode::Type},
      {"data a string", string_x, "LOAD_CONST R5 1\n", 6, true, ErrorCode::Type},
      {"data a string, no capability", string_x, "LOAD_CONST R5 1\n", 6, false,
       ErrorCode::Capability},
      {"no capability, epochs 0", data_of({{1, 2}}), "LOAD_CONST R5 0\n", 6, false,
       ErrorCode::InvalidParameters},
      {"empty data", "ARRAY_NEW R15 R20 0\n", "LOAD_CONST R5 1\n", 6, true,
       ErrorCode::InvalidParameters},
      {"a one-parameter model", data_of({{1, 2}}), "LOAD_CONST R5 1\n", 6, true, ErrorCode::Type,
       model1, "one"},
      {"four arguments", data_of({{1, 2}}), "", 4, true, ErrorCode::Type},
      {"optimizer not an optimizer", data_of({{1, 2}}), "LOAD_CONST R3 1\nLOAD_CONST R5 1\n", 6,
       true, ErrorCode::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.data = c.data;
    // Runs after the argument moves, which is how the last case puts a number over the optimizer
    // in R3.
    p.extra = c.extra;
    p.argc = c.argc;
    p.functions = c.functions;
    std::string text = p.text();
    if (c.model != "model") {
      // 22 is the length of "LOAD_FUNCTION R0 model", so the whole instruction is replaced and
      // main passes the other function instead.
      text.replace(text.find("LOAD_FUNCTION R0 model"), 22, "LOAD_FUNCTION R0 " + c.model);
    }
    auto r = run(text, c.capability);
    EXPECT_EQ(r->code, c.code);
    // The destination and the arguments are as they were.
    EXPECT_EQ(r->reg(30).value.as_number(), 99);
    // The parameters handed in stay [0]: a refused train does not write into its argument.
    EXPECT_EQ(show(r->reg(16)), "[0]");
    EXPECT_FALSE(r->vm->recording);
  }
}

// ---- Failures inside a run ------------------------------------------------------------------

TEST(Training, FailuresInsideARun) {
  // These runs pass the checks made up front and fail only once an item or a loss result is in
  // hand. An item must be an array of exactly two elements, and a loss result must be a number
  // that is not NaN. The last case adds a number to a tensor with BINARY, an error raised by the
  // loss's own code that must come out of train with its code unchanged.
  const struct {
    const char* what;
    std::string data;
    std::string loss;
    ErrorCode code;
  } cases[] = {
      {"a loss returning a string", data_of({{1, 2}}),
       ".function loss 2 4\nLOAD_STRING R2 " + hex("s") + "\nRETURN R2\n", ErrorCode::Type},
      {"a loss returning NaN", data_of({{1, 2}}),
       ".function loss 2 4\nLOAD_CONST R2 nan\nRETURN R2\n",
       ErrorCode::InvalidParameters},
      {"an item of three elements",
       tensor_of(40, {1}) + tensor_of(41, {2}) + tensor_of(42, {3}) +
           "ARRAY_NEW R20 R40 3\nARRAY_NEW R15 R20 1\n",
       kSquareLoss, ErrorCode::Type},
      {"an item that is not an array", "LOAD_CONST R20 1\nARRAY_NEW R15 R20 1\n", kSquareLoss,
       ErrorCode::Type},
      {"a failing model input", data_of({{1, 2}}),
       ".function loss 2 4\nLOAD_CONST R2 1\nBINARY R0 + R2 R3\nRETURN R3\n",
       ErrorCode::UnsupportedOperation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.data = c.data;
    p.loss = c.loss;
    auto r = run(p.text());
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->reg(30).value.as_number(), 99);
    // Recording had started when the failure struck, so the error path has to switch it off too,
    // or later tensor work would still be recorded.
    EXPECT_FALSE(r->vm->recording);
  }
}

// A loss that does not depend on the parameters gives zero gradients; a velocity carried
// over still moves them.
TEST(Training, ConstantLossRecordsZeroGradients) {
  // The loss returns the plain number 7, which is accepted and gives the gradient 0 instead of an
  // error. The default sgd has momentum 0 and so no velocity, and the parameters stay at [0]
  // through both epochs.
  Program p;
  p.loss = ".function loss 2 4\nLOAD_CONST R2 7\nRETURN R2\n";
  p.extra = "LOAD_CONST R5 2\n";
  auto r = run(p.text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  for (const Slot& s : records(r->reg(30))) {
    EXPECT_EQ(show(*entry(s, "gradient")), "[0]");
    EXPECT_EQ(show(*entry(s, "parameters")), "[0]");
  }
}

// ---- update and resume ---------------------------------------------------------------------

// The ten-item, batch-4, three-epoch run of the schedule test in R30, then `after`.
Program nine_records(const std::string& after) {
  // Ten items, batch size 4 and three epochs leave the records 0..8 in R30 for update and resume
  // to work on.
  Program p;
  p.data = data_of(ten_items());
  p.loss = kSumLoss;
  p.extra = "LOAD_CONST R5 3\nLOAD_CONST R6 4\n";
  p.argc = 7;
  p.after = after;
  return p;
}

// A record without parameters, or whose parameters carry no derivation, gives an empty text, so a
// comparison fails instead of following a null pointer.
std::string summary_of(const Slot& record) {
  const Slot* params = entry(record, "parameters");
  if (!params || !params->derivation) return "";
  return std::string(params->derivation->summary->view());
}

// update adds two epochs to a result with nine records. It numbers them from the step count, 9 and
// 10, not from the three epochs already run. It also trains on the whole data at once, as the
// gradient 4.5 shows, and not in the first run's batches of 4.
TEST(Training, UpdateContinuesFromTheStepCount) {
  auto r = run(nine_records("MOVE R32 R30\nMOVE R33 R15\nLOAD_CONST R34 2\n"
                            "HOST_CALL update R32 3 R35\n")
                   .text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  auto steps = records(r->reg(35));
  ASSERT_EQ(steps.size(), 11u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entry(steps[9 + i], "epoch")->value.as_number(), 9 + i);
    EXPECT_EQ(entry(steps[9 + i], "batch")->value.as_number(), 0);
    EXPECT_EQ(summary_of(steps[9 + i]), "epoch=" + std::to_string(9 + i) + " batch=0");
    EXPECT_EQ(show(*entry(steps[9 + i], "gradient")), "[4.5]");
  }
  // The first nine are the given result's, which keeps its own nine.
  EXPECT_EQ(steps[3].value.identity(), records(r->reg(30))[3].value.identity());
  EXPECT_EQ(records(r->reg(30)).size(), 9u);
  EXPECT_EQ(summary_of(steps[9]), "epoch=9 batch=0");
  // The chain of derivation nodes runs on across the two calls: step 9 links to step 8 of the
  // first run.
  EXPECT_EQ(entry(steps[9], "parameters")->derivation->inputs[0].get(),
            entry(steps[8], "parameters")->derivation.get());
}

TEST(Training, UpdateOfTwelveRecordsAndAdamStepCount) {
  // Twelve one-batch epochs, then two more.
  Program p;
  // The default data is one item, so twelve epochs make twelve records and update goes on with 12
  // and 13. Two-digit counts show that the numbering does not depend on the order of the numbers
  // as text.
  p.extra = "LOAD_CONST R5 12\n";
  p.after = "MOVE R32 R30\nMOVE R33 R15\nLOAD_CONST R34 2\nHOST_CALL update R32 3 R35\n";
  auto r = run(p.text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  auto steps = records(r->reg(35));
  ASSERT_EQ(steps.size(), 14u);
  EXPECT_EQ(summary_of(steps[12]), "epoch=12 batch=0");
  EXPECT_EQ(summary_of(steps[13]), "epoch=13 batch=0");

  // Adam, seven updates, then one more on one item.
  Program a;
  a.optimizer = "LOAD_CONST R50 0.1\nHOST_CALL adam R50 1 R17\n";
  a.extra = "LOAD_CONST R5 7\n";
  // One more epoch over the same item. Adam's t must go from 7 to 8: the state is read back from
  // the last record and not started afresh, which would give 1.
  a.after = "MOVE R32 R30\nMOVE R33 R15\nLOAD_CONST R34 1\nHOST_CALL update R32 3 R35\n";
  auto ar = run(a.text());
  ASSERT_EQ(ar->code, ErrorCode::Ok) << ar->vm->error.message;
  auto adam_steps = records(ar->reg(35));
  ASSERT_EQ(adam_steps.size(), 8u);
  EXPECT_EQ(entry(*entry(adam_steps[6], "optimizer_state"), "t")->value.as_number(), 7);
  EXPECT_EQ(entry(*entry(adam_steps[7], "optimizer_state"), "t")->value.as_number(), 8);
}

TEST(Training, UpdateRefusals) {
  // Each `call` runs after the moves and can replace the result in R32 or the data in R33 as well
  // as load the epochs in R34.
  const struct {
    const char* what;
    std::string call;
    ErrorCode code;
  } cases[] = {
      {"epochs 0", "LOAD_CONST R34 0\n", ErrorCode::InvalidParameters},
      {"epochs 1.5", "LOAD_CONST R34 1.5\n", ErrorCode::InvalidParameters},
      {"epochs a string", "LOAD_STRING R34 " + hex("1") + "\n", ErrorCode::Type},
      {"not a training result", "LOAD_CONST R32 1\nLOAD_CONST R34 1\n", ErrorCode::Type},
      {"empty data", "ARRAY_NEW R33 R20 0\nLOAD_CONST R34 1\n", ErrorCode::InvalidParameters},
      {"data a number", "LOAD_CONST R33 1\nLOAD_CONST R34 1\n", ErrorCode::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.extra = "LOAD_CONST R5 1\n";
    // R35 is loaded with 5 after train, so finding 5 there shows both that train itself succeeded
    // and that the refused update wrote nothing.
    p.after = "MOVE R32 R30\nMOVE R33 R15\nLOAD_CONST R35 5\n" + c.call +
              "HOST_CALL update R32 3 R35\n";
    auto r = run(p.text());
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->reg(35).value.as_number(), 5);
  }
}

// A one-element tensor made directly.
Slot tensor1(Vm& vm, double v) {
  auto t = tensor_new(vm.heap, 1, std::vector<uint64_t>{1}, DType::F64);
  EXPECT_TRUE(t.has_value());
  tensor_set_real(t->buffer, DType::F64, 0, v);
  return Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(*t))));
}

Slot one_item_data(Vm& vm, double x, double y) {
  using hostcall_testing::array_of;
  // Gives [[tensor([x]), tensor([y])]], the same form that data_of builds inside a program.
  return array_of(vm, {array_of(vm, {tensor1(vm, x), tensor1(vm, y)})});
}

// Calls made directly on the machine a program left behind: the capability is tested after
// the kinds, a failed run leaves the given result as it was, and a malformed last record is
// refused.
TEST(Training, DirectCallsOnAFinishedMachine) {
  // Two adam steps, so the last record holds a state with m, v and t = 2 for the calls below to
  // continue from.
  Program p;
  p.optimizer = "LOAD_CONST R50 0.1\nHOST_CALL adam R50 1 R17\n";
  p.extra = "LOAD_CONST R5 2\n";
  auto r = run(p.text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  Vm& vm = *r->vm;
  const Slot result = r->reg(30);
  // Kept as text, because comparing the record with itself later could not reveal a change made in
  // place.
  const std::string before = show(records(result).back());
  vm.running = true;  // the calls below run functions as a host call would

  // NaN as y makes the loss NaN: 39, and nothing changes.
  Slot args[3] = {result, one_item_data(vm, 1, std::nan("")), Slot(Value::number(1))};
  Slot out(Value::number(5));
  EXPECT_EQ(update_call(vm, args, 3, 40, out), ErrorCode::InvalidParameters);
  EXPECT_EQ(out.value.as_number(), 5);
  EXPECT_EQ(records(result).size(), 2u);
  EXPECT_EQ(show(records(result).back()), before);
  EXPECT_FALSE(vm.recording);

  // One item, one epoch, straight through train_epochs: all bits set and one more record.
  Slot data = one_item_data(vm, 1, 2);
  // Success is reported as kTrainingSuccess here, not as ErrorCode::Ok. The new result goes to
  // `out` with a third record and t = 3, while `result` keeps its two.
  EXPECT_EQ(train_epochs(vm, result, data, 1, 1, 40, out), kTrainingSuccess);
  EXPECT_EQ(records(out).size(), 3u);
  EXPECT_EQ(entry(*entry(records(out).back(), "optimizer_state"), "t")->value.as_number(), 3);

  // The last record's state without "t": 4.
  {
    // The list returned by records() is gone after this statement, but the pointer stays good
    // because `result` still holds the record. What is erased below is therefore erased from
    // `result` itself.
    const Slot* state = entry(records(result).back(), "optimizer_state");
    SharedMap& map = *state->value.get<Variant::Map>();
    // The map's lock is held while it is edited and released at the end of this block, before
    // train_epochs reads the same map.
    auto guard = map.lock.lock("map lock poisoned");
    auto& entries = map.object.entries;
    for (uint64_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key->view() == "t") {
        entries.erase(i);
        // Erasing changes the positions in the list, so the loop stops at once instead of going on
        // with a stale index.
        break;
      }
    }
  }
  Slot untouched(Value::number(6));
  EXPECT_EQ(train_epochs(vm, result, data, 1, 1, 40, untouched), ErrorCode::Type);
  EXPECT_EQ(untouched.value.as_number(), 6);

  // Without the capability, after the kinds and values.
  for (auto& cell : vm.shared_cells) cell->capabilities.clear();
  Slot kept(Value::number(5));
  // The data still holds the NaN, yet the answer is Capability and not InvalidParameters: the
  // check comes before any training.
  EXPECT_EQ(update_call(vm, args, 3, 40, kept), ErrorCode::Capability);
  Slot zero_epochs[3] = {result, data, Slot(Value::number(0))};
  // An epoch count of 0 is reported even without the capability, so values are checked before it.
  // resume shows the same order below, with the valid step 0 and then with 0.5.
  EXPECT_EQ(update_call(vm, zero_epochs, 3, 40, kept), ErrorCode::InvalidParameters);
  Slot resume_args[2] = {result, Slot(Value::number(0))};
  EXPECT_EQ(resume_call(vm, resume_args, 2, 40, kept), ErrorCode::Capability);
  Slot bad_step[2] = {result, Slot(Value::number(0.5))};
  EXPECT_EQ(resume_call(vm, bad_step, 2, 40, kept), ErrorCode::InvalidParameters);
  EXPECT_EQ(kept.value.as_number(), 5);
}

// Resuming after step s keeps the records 0..s and computes the later ones again. From step 3 the
// records 0..3 are the original maps and 4..8 are new maps with equal contents. From step 8, the
// last, nothing is left to compute.
TEST(Training, ResumeReplaysTheLaterSteps) {
  auto r = run(nine_records("MOVE R32 R30\nLOAD_CONST R33 3\nHOST_CALL resume R32 2 R35\n"
                            "LOAD_CONST R33 8\nHOST_CALL resume R32 2 R36\n")
                   .text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  auto original = records(r->reg(30));
  auto replay = records(r->reg(35));
  ASSERT_EQ(replay.size(), 9u);
  for (size_t s = 0; s < 4; ++s) EXPECT_EQ(replay[s].value.identity(), original[s].value.identity());
  // The epoch and batch of steps 4..8 at three batches an epoch: step 4 is 4 / 3 = 1 and 4 % 3 =
  // 1.
  const int pairs[][2] = {{1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
  for (size_t s = 4; s < 9; ++s) {
    SCOPED_TRACE(s);
    EXPECT_NE(replay[s].value.identity(), original[s].value.identity());
    EXPECT_EQ(entry(replay[s], "epoch")->value.as_number(), pairs[s - 4][0]);
    EXPECT_EQ(entry(replay[s], "batch")->value.as_number(), pairs[s - 4][1]);
    // The run is deterministic: the replay computes what the original did.
    EXPECT_EQ(show(replay[s]), show(original[s]));
  }
  // The first replayed step links to the node of the original step 3, not to a copy of it.
  EXPECT_EQ(entry(replay[4], "parameters")->derivation->inputs[0].get(),
            entry(original[3], "parameters")->derivation.get());

  auto last = records(r->reg(36));
  ASSERT_EQ(last.size(), 9u);
  const Slot& result = r->reg(36);
  // The result of resume carries its own node, which names the operation and the step it started
  // from.
  ASSERT_NE(result.derivation, nullptr);
  EXPECT_EQ(result.derivation->operation->view(), "resume");
  EXPECT_EQ(result.derivation->summary->view(), "step=8");
  EXPECT_EQ(show(parameters_of(result)), show(*entry(original[8], "parameters")));
}

TEST(Training, ResumeRefusals) {
  // Nine records have the steps 0..8, so 9 is a well-formed step that does not exist and gives
  // Key. Steps that are no whole number from 0 up give InvalidParameters, and so does a string,
  // unlike the epochs of update, where a string gives Type.
  const struct {
    const char* what;
    std::string step;
    ErrorCode code;
  } cases[] = {
      {"step 9 of 9", "LOAD_CONST R33 9\n", ErrorCode::Key},
      {"step -1", "LOAD_CONST R33 -1\n", ErrorCode::InvalidParameters},
      {"step 1.5", "LOAD_CONST R33 1.5\n", ErrorCode::InvalidParameters},
      {"step a string", "LOAD_STRING R33 " + hex("x") + "\n", ErrorCode::InvalidParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(nine_records("MOVE R32 R30\nLOAD_CONST R35 5\n" + c.step +
                              "HOST_CALL resume R32 2 R35\n")
                     .text());
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->reg(35).value.as_number(), 5);
  }
}

}  // namespace
}  // namespace tuvo::vm::training_test

namespace tuvo::vm::training_test {
namespace {

// ---- Information-valued data --------------------------------------------------------------

TEST(Training, InformationValuedDataDerivesATrainingRecord) {
  Program p;
  // The wrapped data replaces the plain array in R15, and a second handle stays in R18 so the test
  // can reach the source record after the run.
  p.data = data_of({{1, 2}}) + "HOST_CALL information_new R15 1 R18\nMOVE R15 R18\n";
  p.extra = "LOAD_CONST R5 1\n";
  p.after = "GET_FIELD R30 params R31\n";
  auto r = run(p.text());
  ASSERT_EQ(r->code, ErrorCode::Ok) << r->vm->error.message;
  Vm& vm = *r->vm;
  const Rc<InformationRecord>& data_record = r->reg(18).information;
  const Rc<InformationRecord>& derived = r->reg(30).information;
  ASSERT_NE(data_record, nullptr);
  ASSERT_NE(derived, nullptr);
  // Filled under the record's lock and used after the block ends, so the calls below do not run
  // while this test holds the lock.
  Slot current;
  {
    auto guard = derived->lock.lock("information cell lock poisoned");
    const InformationState& st = derived->state;
    EXPECT_EQ(st.kind, 4u);
    EXPECT_EQ(st.recompute_mode, 4u);
    EXPECT_EQ(st.source_id, data_record->state.source_id);
    EXPECT_EQ(st.first_dependency.get(), data_record.get());
    EXPECT_NE(st.information_id, data_record->state.information_id);
    current = st.current;
  }
  // Training must also mark the source record as having dependents.
  EXPECT_EQ(data_record->state.has_dependents, 1);
  // The record holds a captured copy, not the result value itself.
  ASSERT_TRUE(current.value.is(Variant::TrainingResult));
  EXPECT_FALSE(current.information);
  EXPECT_EQ(records(current).size(), 1u);
  EXPECT_EQ(show(r->reg(31)), "[0.4]");
  // The stored data keeps no information link.
  EXPECT_FALSE(current.value.get<Variant::TrainingResult>()->data.information);

  vm.running = true;  // the calls below run functions as a host call would
  Slot out;
  // Continues from the captured copy and writes to `out` alone. The derived record keeps its
  // single step, which the count after the observation relies on.
  EXPECT_EQ(train_epochs(vm, current, one_item_data(vm, 1, 2), 1, 1, 40, out), kTrainingSuccess);
  EXPECT_EQ(records(out).size(), 2u);

  // An accepted observation of the data retrains the derived record on the observed item.
  using hostcall_testing::array_of;
  Slot item = array_of(vm, {tensor1(vm, 1), tensor1(vm, 2)});
  // The same pair (1, 2) is observed, so retraining takes the second step of the fit: from 0.4
  // with gradient -3.2 to 0.72, recorded as epoch 1.
  ASSERT_EQ(propagate_observation(vm, data_record, item, 40), ErrorCode::Ok);
  // The register was not written again. Resolving it reads the record's current value, which is
  // now the retrained result.
  Slot after = resolve_slot(r->reg(30));
  ASSERT_TRUE(after.value.is(Variant::TrainingResult));
  auto steps = records(after);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(show(*entry(steps[1], "parameters")), "[0.72]");
  EXPECT_EQ(summary_of(steps[1]), "epoch=1 batch=0");
  EXPECT_EQ(vm.revision, 1u);
}

// Complex parameters: the real and imaginary parts are separate parameters, in the order
// element 0 real, element 0 imaginary, element 1 real ..., and no access leaves the tensors.
TEST(Optimizers, ComplexParametersUpdateBothParts) {
  auto vm = make_vm();
  // Takes real and imaginary parts in turn, two to an element, so four numbers make a tensor of
  // two elements.
  auto complex = [&](std::vector<double> parts) {
    auto t = tensor_new(vm->heap, 1, std::vector<uint64_t>{parts.size() / 2}, DType::Complex);
    EXPECT_TRUE(t.has_value());
    for (uint64_t k = 0; k < parts.size(); ++k) set_real_parameter(*t, k, parts[k]);
    return std::move(*t);
  };
  auto parts = [](const Tensor& t) {
    std::vector<double> out;
    for (uint64_t k = 0; k < real_parameter_count(t); ++k) out.push_back(real_parameter(t, k));
    return out;
  };
  // The values 1+2i and 3+4i, seen by the optimizer as the four parameters 1, 2, 3, 4. The
  // gradient parts have mixed signs and a 0 to tell the parts apart.
  const Tensor p = complex({1, 2, 3, 4});
  const Tensor g = complex({10, -10, 20, 0});
  ASSERT_EQ(real_parameter_count(p), 4u);

  Optimizer sgd;
  sgd.learning_rate = 0.5;
  OptimizerState none;
  ASSERT_EQ(fresh_optimizer_state(vm->heap, sgd, p, DType::Complex, none), ErrorCode::Ok);
  // Plain sgd needs no tensors between steps, so none are allocated.
  EXPECT_FALSE(none.velocity || none.m || none.v);
  Tensor next = complex({0, 0, 0, 0});
  apply_optimizer(sgd, none, g, p, next);
  // Each part moves by -0.5 times its own gradient: 1 - 5 = -4, 2 + 5 = 7, 3 - 10 = -7, and 4
  // stays.
  EXPECT_EQ(parts(next), (std::vector<double>{-4, 7, -7, 4}));

  Optimizer momentum = sgd;
  momentum.momentum = 0.5;
  OptimizerState velocity;
  ASSERT_EQ(fresh_optimizer_state(vm->heap, momentum, p, DType::Complex, velocity), ErrorCode::Ok);
  ASSERT_TRUE(velocity.velocity);
  // Both calls start from the same p, since the result goes to `next`; only the velocity carries
  // over. The second call therefore gives 1 - 7.5 = -6.5 for the first part.
  apply_optimizer(momentum, velocity, g, p, next);
  apply_optimizer(momentum, velocity, g, p, next);
  // velocity: -5, 5, -10, 0 then -7.5, 7.5, -15, 0.
  EXPECT_EQ(parts(*velocity.velocity), (std::vector<double>{-7.5, 7.5, -15, 0}));
  EXPECT_EQ(parts(next), (std::vector<double>{-6.5, 9.5, -12, 4}));

  Optimizer adam;
  adam.name = arc_str_from("adam");
  adam.learning_rate = 0.1;
  adam.beta1 = 0;
  adam.beta2 = 0.5;
  // Keeps the division defined for the last part, whose gradient is 0: 0 / (0 + 1e-8) leaves it at
  // 4.
  adam.epsilon = 1e-8;
  OptimizerState mv;
  ASSERT_EQ(fresh_optimizer_state(vm->heap, adam, p, DType::Complex, mv), ErrorCode::Ok);
  apply_optimizer(adam, mv, g, p, next);
  EXPECT_EQ(mv.t, 1u);
  // beta1 = 0: m̂ is the gradient; v̂ = g², so each part moves by lr·sign(g) (0 stays).
  const std::vector<double> moved = parts(next);
  // The epsilon makes each step slightly shorter than 0.1, by about 1e-10 for the gradient 10,
  // which the tolerance of 1e-9 below allows for.
  const double expected[] = {0.9, 2.1, 2.9, 4};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(moved[k], expected[k], 1e-9) << k;

  // The state survives a step record and is read back against the parameters' shape.
  Slot map;
  ASSERT_EQ(optimizer_state_map(vm->heap, mv, map), ErrorCode::Ok);
  OptimizerState back;
  // p serves as the pattern for the shape and type that the stored tensors must match.
  ASSERT_EQ(read_optimizer_state(vm->heap, adam, map, p, back), ErrorCode::Ok);
  EXPECT_EQ(back.t, 1u);
  EXPECT_EQ(parts(*back.v), parts(*mv.v));
  // A state tensor that does not hold the parameters is refused rather than overrun.
  const Tensor small = complex({1, 2});
  OptimizerState refused;
  EXPECT_EQ(read_optimizer_state(vm->heap, adam, map, small, refused), ErrorCode::Type);
}

}  // namespace
}  // namespace tuvo::vm::training_test

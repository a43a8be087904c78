// grad and vjp through whole programs, and the backward pass on tape nodes built directly.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/tensor/backward.hpp"
#include "vm/tensor/grad_calls.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::grad_test {
namespace {

using hostcall_testing::make_vm;

// Builds `x` in R6 from a flat list of numbers reshaped to `shape` (when given), runs
// grad(f, x) into R7 and prints it; `f` is the assembly of a one-parameter function "f".
std::string grad_program(const std::vector<double>& x, const std::vector<int>& shape,
                         const std::string& f, const std::string& after = "") {
  // main has 40 registers laid out by range: elements of x from R10 and dimensions of `shape` from
  // R30, because ARRAY_NEW reads a run of consecutive registers. So x may hold at most 20 numbers
  // before it runs into the shape.
  std::string p = ".function main 0 40\n";
  for (size_t i = 0; i < x.size(); ++i)
    p += "LOAD_CONST R" + std::to_string(10 + i) + " " + std::to_string(x[i]) + "\n";
  p += "ARRAY_NEW R4 R10 " + std::to_string(x.size()) + "\nHOST_CALL tensor R4 1 R6\n";
  // An empty `shape` leaves x flat. Otherwise x is copied to R7 so that it sits directly before
  // the shape array in R8, since a host call takes its arguments from consecutive registers, and
  // the result goes back to R6.
  if (!shape.empty()) {
    for (size_t i = 0; i < shape.size(); ++i)
      p += "LOAD_CONST R" + std::to_string(30 + i) + " " + std::to_string(shape[i]) + "\n";
    p += "ARRAY_NEW R8 R30 " + std::to_string(shape.size()) +
         "\nMOVE R7 R6\nHOST_CALL tensor_reshape R7 2 R6\n";
  }
  // R7 holds 99 before the call, so a PRINT of an untouched destination would show 99. grad reads
  // the function from R5 and x from R6; `after` runs once the gradient is printed, and only if
  // grad succeeded.
  p += "LOAD_CONST R7 99\nLOAD_FUNCTION R5 f\nHOST_CALL grad R5 2 R7\nPRINT R7\n" + after +
       "HALT\n.function f 1 12\n" + f;
  // The text of `f` comes last, so a caller may append further `.function` sections to it, as the
  // nested grad test does with g.
  return p;
}

// What is left of a run once its machine is gone. `recording_after` is the machine's tape flag at
// the end, which must be false again whether or not grad succeeded.
struct ProgramRun {
  ErrorCode code;
  std::string output;
  std::string message;
  bool recording_after;
};

// Each call builds its own machine and destroys it on return, so the release of any remaining tape
// also happens on the calling thread's stack. LongLoopOfRecordedAdditions depends on that.
ProgramRun run(const std::string& text) {
  auto vm = make_vm(text);
  capture_output(*vm);
  ProgramRun r;
  r.code = run_vm(*vm);
  r.output = captured_output(*vm).value_or("");
  r.message = vm->error.message;
  r.recording_after = vm->recording;
  return r;
}

// Runs `job` on a thread of its own with a stack of `bytes`, and waits for it.
void on_small_stack(size_t bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // The thread gets only the address of `job`, so the join below must come before this function
  // returns. The const_cast is there because pthread_create takes a plain void pointer; the thread
  // casts it back to const before calling.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<const std::function<void()>*>(p))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&job)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// tensor_mul takes its two operands from R1 and R2, so x is copied into both. Both operands then
// lead back to the same input, and the two contributions x + x give 2x: [1, 2, 3] becomes [2, 4,
// 6].
const char* kSumSquare =
    "MOVE R1 R0\nMOVE R2 R0\nHOST_CALL tensor_mul R1 2 R3\nHOST_CALL tensor_sum R3 1 R4\n"
    "RETURN R4\n";

// One program for grad: `f` is the body of the function, an empty `shape` keeps x flat, and
// `expected` is the exact printed text with its newline.
struct GradCase {
  const char* name;
  std::vector<double> x;
  std::vector<int> shape;
  std::string f;
  std::string expected;
};

TEST(Grad, ProgramsGiveTheirGradients) {
  // Some expected values by hand: mean over 6 elements gives 1/6 each; relu passes nothing at
  // exactly 0; gather with indices 0, 0, -1 takes the first element twice, the middle one never
  // and the last once, hence [2, 0, 1]; logsumexp gives the softmax of x. A result that does not
  // depend on x gives zeros and not an error.
  const std::vector<GradCase> cases = {
      {"sum of x*x", {1, 2, 3}, {}, kSumSquare, "[2, 4, 6]\n"},
      {"sum", {1, 2, 3, 4, 5, 6}, {2, 3}, "HOST_CALL tensor_sum R0 1 R1\nRETURN R1\n",
       "[[1, 1, 1], [1, 1, 1]]\n"},
      {"mean", {1, 2, 3, 4, 5, 6}, {2, 3}, "HOST_CALL tensor_mean R0 1 R1\nRETURN R1\n",
       "[[0.166666666667, 0.166666666667, 0.166666666667], [0.166666666667, 0.166666666667, "
       "0.166666666667]]\n"},
      {"relu", {-1, 0, 2}, {},
       "HOST_CALL tensor_relu R0 1 R1\nHOST_CALL tensor_sum R1 1 R2\nRETURN R2\n", "[0, 0, 1]\n"},
      {"gather with a negative index", {1, 2, 3}, {},
       "LOAD_CONST R5 0\nLOAD_CONST R6 0\nLOAD_CONST R7 -1\nARRAY_NEW R8 R5 3\n"
       "HOST_CALL tensor R8 1 R2\nMOVE R1 R0\nLOAD_CONST R3 0\nHOST_CALL tensor_gather R1 3 R9\n"
       "HOST_CALL tensor_sum R9 1 R10\nRETURN R10\n",
       "[2, 0, 1]\n"},
      {"transpose", {1, 2, 3, 4, 5, 6}, {2, 3},
       "HOST_CALL tensor_transpose R0 1 R1\nHOST_CALL tensor_sum R1 1 R2\nRETURN R2\n",
       "[[1, 1, 1], [1, 1, 1]]\n"},
      {"reshape to [6]", {1, 2, 3, 4, 5, 6}, {2, 3},
       "LOAD_CONST R5 6\nARRAY_NEW R2 R5 1\nMOVE R1 R0\nHOST_CALL tensor_reshape R1 2 R3\n"
       "HOST_CALL tensor_sum R3 1 R4\nRETURN R4\n",
       "[[1, 1, 1], [1, 1, 1]]\n"},
      {"times tensor(2)", {1, 2, 3}, {},
       "MOVE R1 R0\nLOAD_CONST R3 2\nHOST_CALL tensor R3 1 R2\nHOST_CALL tensor_mul R1 2 R4\n"
       "HOST_CALL tensor_sum R4 1 R5\nRETURN R5\n",
       "[2, 2, 2]\n"},
      {"logsumexp", {1, 2, 3}, {},
       "HOST_CALL tensor_logsumexp R0 1 R1\nHOST_CALL tensor_sum R1 1 R2\nRETURN R2\n",
       "[0.0900305731704, 0.244728471055, 0.665240955775]\n"},
      {"a constant", {1, 2}, {}, "LOAD_CONST R1 7\nRETURN R1\n", "[0, 0]\n"},
  };
  // The printed text is compared exactly, so a change in number formatting fails these cases as
  // well as a wrong gradient.
  for (const GradCase& c : cases) {
    ProgramRun r = run(grad_program(c.x, c.shape, c.f));
    EXPECT_EQ(r.code, ErrorCode::Ok) << c.name << ": " << r.message;
    EXPECT_EQ(r.output, c.expected) << c.name;
    EXPECT_FALSE(r.recording_after) << c.name;
  }
}

// Adding x of shape [3] to c of shape [2, 3] uses each element of x in both rows. The [2, 3]
// gradient of ones must be summed over the broadcast axis to fit x again, which gives 1 + 1 = 2
// per element.
TEST(Grad, BroadcastOperandIsSummedBack) {
  // c is a [2, 3] constant of ones, x of shape [3].
  const std::string f =
      "LOAD_CONST R5 1\nLOAD_CONST R6 1\nLOAD_CONST R7 1\nLOAD_CONST R8 1\nLOAD_CONST R9 1\n"
      "LOAD_CONST R10 1\nARRAY_NEW R4 R5 6\nLOAD_CONST R5 2\nLOAD_CONST R6 3\nARRAY_NEW R3 R5 2\n"
      "HOST_CALL tensor R4 1 R1\nMOVE R2 R3\nHOST_CALL tensor_reshape R1 2 R1\nMOVE R2 R0\n"
      "HOST_CALL tensor_add R1 2 R11\nHOST_CALL tensor_sum R11 1 R1\nRETURN R1\n";
  ProgramRun r = run(grad_program({1, 2, 3}, {}, f));
  EXPECT_EQ(r.code, ErrorCode::Ok) << r.message;
  EXPECT_EQ(r.output, "[2, 2, 2]\n");
}

// Ten squarings compute x^1024, whose derivative at 1 is 1024. Every product has the same node on
// both sides, so the tape has 2^10 paths to x, each adding 1; dropping a repeated parent would
// give a smaller number.
TEST(Grad, EveryPathOfARepeatedSquareIsFollowed) {
  std::string f = "MOVE R1 R0\n";
  for (int i = 0; i < 10; ++i) f += "MOVE R2 R1\nHOST_CALL tensor_mul R1 2 R1\n";
  f += "HOST_CALL tensor_sum R1 1 R3\nRETURN R3\n";
  ProgramRun r = run(grad_program({1}, {}, f));
  EXPECT_EQ(r.code, ErrorCode::Ok) << r.message;
  EXPECT_EQ(r.output, "[1024]\n");
}

TEST(Grad, F32InputGivesAnF64Gradient) {
  const std::string after = "HOST_CALL tensor_dtype R7 1 R9\nPRINT R9\n";
  // The cast is spliced into the finished text and must precede the load of 99, because it borrows
  // R7 for its second argument. It relies on grad_program writing exactly these 16 characters; if
  // they are not found, replace throws std::out_of_range.
  std::string p = grad_program({1, 2}, {}, "HOST_CALL tensor_sum R0 1 R1\nRETURN R1\n", after);
  // Cast x to f32 before grad.
  p.replace(p.find("LOAD_CONST R7 99"), 16,
            "LOAD_STRING R7 663332\nHOST_CALL tensor_cast R6 2 R6\nLOAD_CONST R7 99");
  ProgramRun r = run(p);
  EXPECT_EQ(r.code, ErrorCode::Ok) << r.message;
  EXPECT_EQ(r.output, "[1, 1]\nf64\n");
}

// A whole program that must end with `code`; the programs are complete texts because some of them
// cannot be built by grad_program.
struct RefusalCase {
  const char* name;
  std::string program;
  ErrorCode code;
};

// An empty output shows that main stopped at the grad call and never reached a PRINT, and the flag
// check shows that a refusal does not leave the machine recording.
TEST(Grad, RefusalsLeaveTheDestinationAndTheFlag) {
  // The derivative of sqrt at 0 is 1 / (2 · 0), so x = [0, 1] gives an infinite first element. The
  // forward run is fine; it is the gradient that gets refused.
  const std::string sqrt_f =
      "HOST_CALL tensor_sqrt R0 1 R1\nHOST_CALL tensor_sum R1 1 R2\nRETURN R2\n";
  // g prints its first parameter, so the empty output expected below also proves that the
  // parameter count is checked before g starts.
  const std::string two_params =
      ".function main 0 12\nLOAD_CONST R1 1\nARRAY_NEW R2 R1 1\nHOST_CALL tensor R2 1 R6\n"
      "LOAD_CONST R7 99\nLOAD_FUNCTION R5 g\nHOST_CALL grad R5 2 R7\nHALT\n"
      ".function g 2 4\nPRINT R0\nRETURN R0\n";
  // R6 holds the plain number 1 where grad expects a tensor.
  const std::string not_tensor =
      ".function main 0 12\nLOAD_CONST R6 1\nLOAD_FUNCTION R5 f\nHOST_CALL grad R5 2 R7\nHALT\n"
      ".function f 1 4\nRETURN R0\n";
  const std::vector<RefusalCase> cases = {
      {"function returns a tensor", grad_program({1}, {}, "RETURN R0\n"), ErrorCode::Type},
      {"two parameters", two_params, ErrorCode::Type},
      {"x not a tensor", not_tensor, ErrorCode::Type},
      {"infinite gradient", grad_program({0, 1}, {}, sqrt_f), ErrorCode::InvalidParameters},
  };
  for (const RefusalCase& c : cases) {
    auto vm = make_vm(c.program);
    capture_output(*vm);
    EXPECT_EQ(run_vm(*vm), c.code) << c.name;
    EXPECT_EQ(captured_output(*vm).value_or(""), "") << c.name;
    EXPECT_FALSE(vm->recording) << c.name;
  }
}

// A number operand has no tape node, so letting such arithmetic through would lose its part of the
// gradient silently. The test demands an error with advice instead.
TEST(Grad, ArithmeticWithANumberOnTheTapeIsRefused) {
  const char* kMessage =
      "arithmetic with a number is not recorded for differentiation; use tensor_add, "
      "tensor_sub, tensor_mul or tensor_div with tensor(number)";
  // The bodies cover a recorded tensor times a number, a recorded sum times and divided by a
  // number, and unary minus, which must be refused with the same message.
  const std::vector<std::string> bodies = {
      "LOAD_CONST R1 2\nBINARY R0 * R1 R2\nHOST_CALL tensor_sum R2 1 R3\nRETURN R3\n",
      "HOST_CALL tensor_sum R0 1 R1\nLOAD_CONST R2 2\nBINARY R1 * R2 R3\nRETURN R3\n",
      "HOST_CALL tensor_sum R0 1 R1\nLOAD_CONST R2 4\nBINARY R1 / R2 R3\nRETURN R3\n",
      "HOST_CALL tensor_sum R0 1 R1\nUNARY - R1 R2\nRETURN R2\n",
  };
  for (const std::string& body : bodies) {
    ProgramRun r = run(grad_program({1, 2, 3}, {}, body));
    EXPECT_EQ(r.code, ErrorCode::UnsupportedOperation) << body;
    EXPECT_EQ(r.message, kMessage) << body;
    EXPECT_EQ(r.output, "") << body;
  }
  // The same arithmetic outside grad works as before.
  ProgramRun outside = run(
      ".function main 0 8\nLOAD_CONST R1 1\nARRAY_NEW R2 R1 1\nHOST_CALL tensor R2 1 R3\n"
      "HOST_CALL tensor_sum R3 1 R4\nLOAD_CONST R5 2\nBINARY R4 * R5 R6\nPRINT R6\nHALT\n");
  // The sum of the one-element tensor [1] is 1, and 1 * 2 prints 2: the refusal depends on
  // recording, not on the operand being a tensor result.
  EXPECT_EQ(outside.code, ErrorCode::Ok) << outside.message;
  EXPECT_EQ(outside.output, "2\n");
}

// If the inner grad switched recording off on its way out, the tensor_add after it would be
// missing from the outer tape and the gradient would not be [2, 2]. The inner result in R3 is
// deliberately not used by f.
TEST(Grad, NestedGradKeepsTheOuterRecording) {
  // f(x) calls grad(g, x) first, then returns sum(x + x).
  const std::string text = grad_program(
      {1, 2}, {},
      "LOAD_FUNCTION R1 g\nMOVE R2 R0\nHOST_CALL grad R1 2 R3\nMOVE R4 R0\nMOVE R5 R0\n"
      "HOST_CALL tensor_add R4 2 R6\nHOST_CALL tensor_sum R6 1 R7\nRETURN R7\n"
      ".function g 1 4\nHOST_CALL tensor_sum R0 1 R1\nRETURN R1\n");
  ProgramRun r = run(text);
  EXPECT_EQ(r.code, ErrorCode::Ok) << r.message;
  EXPECT_EQ(r.output, "[2, 2]\n");
}

TEST(Grad, LongLoopOfRecordedAdditions) {
  // The program is read from the source tree, whose path the build supplies as TUVO_SOURCE_DIR.
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/tensor/grad_deep.tusm");
  std::stringstream program;
  program << in.rdbuf();
  // The run, the walk and the release of the 100,000-node tape all on a 256 KiB stack.
  ProgramRun r;
  on_small_stack(256 * 1024, [&] { r = run(program.str()); });
  EXPECT_EQ(r.code, ErrorCode::Ok) << r.message;
  EXPECT_EQ(r.output, "[1, 1]\n");
}

// The elements of a softmax add up to 1 whatever x is, so the exact gradient is zero. Rounding may
// leave tiny remainders, so the elements are read from the machine and compared with a tolerance
// instead of matching printed text.
TEST(Grad, SoftmaxSumHasAVanishingGradient) {
  auto vm = make_vm(grad_program(
      {1, 2, 3}, {},
      "HOST_CALL tensor_softmax R0 1 R1\nHOST_CALL tensor_sum R1 1 R2\nRETURN R2\n"));
  capture_output(*vm);
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok) << vm->error.message;
  // R7 of main is where grad_program has grad put its result, and main's frame can still be read
  // after HALT. The machine has to stay alive while the tensor is examined.
  const Slot& g = vm->top_frame().registers[7];
  ASSERT_TRUE(g.value.is(Variant::Tensor));
  const Tensor& t = *g.value.share<Variant::Tensor>();
  ASSERT_EQ(tensor_element_count(t), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_LT(std::fabs(tensor_get_f64(t, i)), 1e-15) << i;
}

// grad of sum(y) with y = x * x forty times over: 2^40 paths, which only cancellation ends.
std::string endless_grad_program(const std::string& around_cancel) {
  // Forty squarings of x = 1 keep every value at 1, so the forward run is short and cannot
  // overflow; only the number of backward paths explodes.
  std::string f = "MOVE R1 R0\n";
  for (int i = 0; i < 40; ++i) f += "MOVE R2 R1\nHOST_CALL tensor_mul R1 2 R1\n";
  f += "HOST_CALL tensor_sum R1 1 R3\nRETURN R3\n";
  // The parent spins a bounded while so the task is inside its backward walk.
  std::string spin =
      "LOAD_CONST R4 0\nLOAD_CONST R5 1\nLOAD_CONST R6 300000\nspin:\nBINARY R4 + R5 R4\n"
      "COMPARE R4 < R6 R7\nJUMP_IF_TRUE R7 spin\n";
  // main leaves the one-element tensor x in R3, where the callers' FORK lines pick it up. The spin
  // loop overwrites R4 to R7, so the callers' own lines must keep their values in other registers.
  std::string p = ".function main 0 12\nLOAD_CONST R0 1\nARRAY_NEW R2 R0 1\n"
                  "HOST_CALL tensor R2 1 R3\n";
  // `around_cancel` must contain the line SPIN; its five characters, newline included, are
  // replaced by the loop.
  const size_t at = around_cancel.find("SPIN\n");
  p += around_cancel.substr(0, at) + spin + around_cancel.substr(at + 5);
  // The forked function takes x alone and calls grad itself, so the recording and the endless walk
  // both happen inside the task.
  p += ".function chain 1 6\nLOAD_FUNCTION R1 f\nMOVE R2 R0\nHOST_CALL grad R1 2 R3\n"
       "RETURN R3\n.function f 1 8\n" + f;
  return p;
}

// Without a cancellation check inside the walk this test would not fail but hang, since following
// 2^40 paths takes far too long to finish.
TEST(Grad, EndlessWalkInATaskEndsAtCancel) {
  // CANCEL, then a join: the task ended with 19.
  auto joined = make_vm(endless_grad_program(
      "FORK chain R3 1 R1\nSPIN\nCANCEL R1\nJOIN R1 R8\nPRINT R8\nHALT\n"));
  // With two workers the task can run while main is busy in the spin loop. The join then hands the
  // cancellation on to main, so PRINT R8 is never reached and the output stays empty.
  joined->workers = 2;
  capture_output(*joined);
  EXPECT_EQ(run_vm(*joined), ErrorCode::Cancelled);
  EXPECT_EQ(captured_output(*joined).value_or(""), "");
  // A task group's exit cancels the task and returns.
  auto grouped = make_vm(endless_grad_program(
      "TASKGROUP_ENTER\nFORK chain R3 1 R1\nSPIN\nTASKGROUP_EXIT\nLOAD_CONST R8 5\n"
      "PRINT R8\nHALT\n"));
  // Here the code after the group must still run: main prints 5 and ends with Ok, although its
  // task was cancelled.
  grouped->workers = 2;
  capture_output(*grouped);
  EXPECT_EQ(run_vm(*grouped), ErrorCode::Ok) << grouped->error.message;
  EXPECT_EQ(captured_output(*grouped).value_or(""), "5\n");
}

// Builds one tape entry by hand. `a` and `b` are the operand values, `pa` and `pb` the nodes that
// produced them; an empty parent means that operand gets no gradient. The tests use op -1 for
// leaves, and the conversion to uint32_t turns -1 into the largest value, for `axis` too. Each
// node gets its own empty gradient cell, which cell_values reads without checking that the cell
// exists.
Rc<Derivation> tape_node(int32_t op, Rc<Tensor> a, Rc<Tensor> b, Rc<Derivation> pa,
                          Rc<Derivation> pb, int32_t axis = -1) {
  Rc<Derivation> d = make_rc<Derivation>();
  d->gradient = make_rc<GradientCell>();
  d->tape_lhs = std::move(a);
  d->tape_rhs = std::move(b);
  d->tape_lhs_node = std::move(pa);
  d->tape_rhs_node = std::move(pb);
  d->tape_op = static_cast<uint32_t>(op);
  d->tape_arg = static_cast<uint32_t>(axis);
  return d;
}

// Makes a tensor and writes `values` in flat order, converted to `type`. `values` may be shorter
// than the tensor, as in complex_state, which passes none and fills the parts itself, but must
// never be longer.
Tensor fresh(Vm& vm, std::vector<uint64_t> shape, std::vector<double> values,
             DType type = DType::F64) {
  auto t = tensor_new(vm.heap, shape.size(), shape, type);
  EXPECT_TRUE(t.has_value());
  for (size_t i = 0; i < values.size(); ++i) tensor_set_real(t->buffer, type, i, values[i]);
  return std::move(*t);
}

// The same as fresh, but reference counted, so that several tape nodes can hold one operand.
Rc<Tensor> filled(Vm& vm, std::vector<uint64_t> shape, std::vector<double> values,
                  DType type = DType::F64) {
  return make_rc<Tensor>(fresh(vm, std::move(shape), std::move(values), type));
}

// An empty result means that no gradient ever arrived at the node, which differs from a gradient
// of zeros. The tests use this to tell an untouched link from a cancelled-out one.
std::vector<double> cell_values(const Derivation& d) {
  std::vector<double> out;
  if (!d.gradient->gradient) return out;
  const Tensor& g = *d.gradient->gradient;
  for (uint64_t i = 0; i < tensor_element_count(g); ++i) out.push_back(tensor_get_f64(g, i));
  return out;
}

// A recursive walk would need one stack frame per node, and 100,000 of them do not fit in 256 KiB.
TEST(Backward, DeepChainRunsOnASmallStack) {
  auto vm = make_vm();
  Rc<Tensor> x = filled(*vm, {3}, {1, 2, 3});
  Rc<Tensor> c = filled(*vm, {3}, {1, 1, 1});
  Rc<Derivation> leaf = tape_node(-1, x, {}, {}, {});
  Rc<Derivation> top = leaf;
  // c has no parent node, so each addition passes the gradient on to the left only, and it reaches
  // the leaf unchanged.
  for (int i = 0; i < 100000; ++i) top = tape_node(0, x, c, top, {});
  top = tape_node(5, x, {}, top, {});
  ErrorCode status = ErrorCode::Ok;
  // Only the walk runs on the small stack; the chain was built outside and is released outside.
  // The seed has rank 0 and the value 1, matching the scalar result of the final sum. `status` may
  // be read afterwards because the thread has been joined.
  on_small_stack(256 * 1024, [&] {
    auto seed = tensor_new(vm->heap, 0, {}, DType::F64);
    tensor_set_real(seed->buffer, DType::F64, 0, 1.0);
    status = backward(*vm, top, std::move(*seed));
  });
  EXPECT_EQ(status, ErrorCode::Ok);
  EXPECT_EQ(cell_values(*leaf), (std::vector<double>{1, 1, 1}));
}

// Additions pass one gradient tensor on to every node they reach; each cell must still end
// with its own sum, a later arrival never writing into a tensor other cells hold too.
TEST(Backward, CellsReachedBySharedGradientsKeepTheirOwnSums) {
  auto vm = make_vm();
  Rc<Tensor> x = filled(*vm, {2}, {1, 2});
  Rc<Derivation> leaf = tape_node(-1, x, {}, {}, {});
  Rc<Derivation> y = tape_node(0, x, x, leaf, leaf);  // x + x
  Rc<Derivation> z = tape_node(0, x, x, y, y);        // y + y
  Rc<Derivation> top = tape_node(1, x, x, z, leaf);   // z − x
  // With G = [1, 3]: z gets G and the leaf gets -G from the subtraction; y gets G twice, so [2,
  // 6]; the leaf gets y's sum twice, [4, 12], and together with -G ends at [3, 9].
  ASSERT_EQ(backward(*vm, top, fresh(*vm, {2}, {1, 3})), ErrorCode::Ok);
  EXPECT_EQ(cell_values(*top), (std::vector<double>{1, 3}));
  EXPECT_EQ(cell_values(*z), (std::vector<double>{1, 3}));
  EXPECT_EQ(cell_values(*y), (std::vector<double>{2, 6}));
  EXPECT_EQ(cell_values(*leaf), (std::vector<double>{3, 9}));

  // Other holders of a cell's tensor (as a copied derivation graph keeps a view of it) see
  // the values they took, while a second walk adds into the cells.
  Rc<Tensor> held = top->gradient->gradient;
  auto view = tensor_share(vm->heap, *leaf->gradient->gradient);
  ASSERT_TRUE(view.has_value());
  // The second walk adds to the cells instead of replacing them. With G = [1, 1] it brings 1 to
  // top and z, 2 to y and 2 · 2 - 1 = 3 to the leaf, so the leaf goes from [3, 9] to [6, 12].
  ASSERT_EQ(backward(*vm, top, fresh(*vm, {2}, {1, 1})), ErrorCode::Ok);
  EXPECT_EQ(cell_values(*top), (std::vector<double>{2, 4}));
  EXPECT_EQ(cell_values(*z), (std::vector<double>{2, 4}));
  EXPECT_EQ(cell_values(*y), (std::vector<double>{4, 8}));
  EXPECT_EQ(cell_values(*leaf), (std::vector<double>{6, 12}));
  // An addition made in place would show up here as 2 and 4 in `held`, and as 6 and 12 in `view`,
  // because both refer to storage the cells had after the first walk.
  EXPECT_EQ(tensor_get_f64(*held, 0), 1.0);
  EXPECT_EQ(tensor_get_f64(*held, 1), 3.0);
  EXPECT_EQ(tensor_get_f64(*view, 0), 3.0);
  EXPECT_EQ(tensor_get_f64(*view, 1), 9.0);
}

// A cell's first sum is 0 + G (−0 becomes +0), while the rules go on reading G itself.
TEST(Backward, CellsHoldZeroPlusTheGradient) {
  auto vm = make_vm();
  Rc<Tensor> x = filled(*vm, {2}, {1, 2});
  Rc<Tensor> c = filled(*vm, {2}, {-1, 1});
  Rc<Derivation> leaf = tape_node(-1, x, {}, {}, {});
  // The factors -1 and 1 give the leaf one zero of each sign: -0 · -1 is +0 and -0 · 1 is -0. Only
  // adding to 0 makes both positive in the cell.
  Rc<Derivation> mul = tape_node(2, x, c, leaf, {});
  Rc<Derivation> top = tape_node(0, x, x, mul, {});
  ASSERT_EQ(backward(*vm, top, fresh(*vm, {2}, {-0.0, -0.0})), ErrorCode::Ok);
  // The sign bit is tested because -0.0 == 0.0 holds, so comparing values could not tell the two
  // apart.
  for (const Derivation* d : {top.get(), mul.get(), leaf.get()}) {
    const std::vector<double> v = cell_values(*d);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FALSE(std::signbit(v[0]) || std::signbit(v[1]));
  }
}

TEST(Backward, ReleasingAVeryLongTapeKeepsTheStackFlat) {
  auto vm = make_vm();
  Rc<Tensor> x = filled(*vm, {1}, {1});
  Rc<Derivation> top = tape_node(-1, x, {}, {}, {});
  // The weak reference does not keep the first node alive, so it shows at the end whether the
  // release went all the way down the chain.
  const Weak<Derivation> leaf = top.downgrade();
  // Each node holds the previous one twice, as left and right parent, so a node may be freed only
  // when both references are gone.
  for (int i = 0; i < 1000000; ++i) top = tape_node(0, x, x, top, top);
  // The last reference goes on a 128 KiB stack: a release that recursed along the chain would
  // overflow it.
  on_small_stack(128 * 1024, [&] { top.reset(); });
  EXPECT_FALSE(leaf.alive());
}

TEST(Backward, CancelStopsTheWalk) {
  auto vm = make_vm();
  Rc<Tensor> x = filled(*vm, {1}, {1});
  Rc<Derivation> leaf = tape_node(-1, x, {}, {}, {});
  Rc<Derivation> top = tape_node(5, x, {}, leaf, {});
  // The flag is raised before the walk begins, so even a tape of two nodes must notice it; a check
  // made only after many steps would miss it.
  vm->cancel_flag->raise();
  auto seed = tensor_new(vm->heap, 0, {}, DType::F64);
  EXPECT_EQ(backward(*vm, top, std::move(*seed)), ErrorCode::Cancelled);
}

TEST(Backward, UnknownOperationIsATypeError) {
  auto vm = make_vm();
  Rc<Tensor> x = filled(*vm, {1}, {1});
  Rc<Derivation> leaf = tape_node(-1, x, {}, {}, {});
  Rc<Derivation> top = tape_node(20, x, {}, leaf, {});
  EXPECT_EQ(backward(*vm, top, fresh(*vm, {1}, {1})), ErrorCode::Type);
  // A node's incoming gradient is stored before its rule is chosen, so top keeps its 1 even though
  // the walk fails there. Nothing is passed on to the leaf.
  EXPECT_EQ(cell_values(*top), (std::vector<double>{1}));
  EXPECT_TRUE(cell_values(*leaf).empty());
}

TEST(Backward, MatrixProductRulesByRank) {
  auto vm = make_vm();
  auto ones = [](size_t n) { return std::vector<double>(n, 1.0); };
  // sum(A · B), A [2, 3], B [3, 4] of ones: A's gradient is 4 everywhere.
  Rc<Tensor> a = filled(*vm, {2, 3}, ones(6));
  Rc<Tensor> b = filled(*vm, {3, 4}, ones(12));
  Rc<Derivation> la = tape_node(-1, a, {}, {}, {});
  Rc<Derivation> lb = tape_node(-1, b, {}, {}, {});
  Rc<Derivation> mm = tape_node(4, a, b, la, lb);
  // A's gradient is G · Bᵀ, a sum over the 4 columns of B, hence 4; B's is Aᵀ · G, a sum over the
  // 2 rows of A, hence 2.
  EXPECT_EQ(backward(*vm, mm, fresh(*vm, {2, 4}, ones(8))), ErrorCode::Ok);
  EXPECT_EQ(cell_values(*la), std::vector<double>(6, 4.0));
  EXPECT_EQ(cell_values(*lb), std::vector<double>(12, 2.0));

  // A vector [1, 2] times a batched B of ones [2, 2, 3].
  Rc<Tensor> v = filled(*vm, {2}, {1, 2});
  Rc<Tensor> bb = filled(*vm, {2, 2, 3}, ones(12));
  Rc<Derivation> lv = tape_node(-1, v, {}, {}, {});
  Rc<Derivation> lbb = tape_node(-1, bb, {}, {}, {});
  Rc<Derivation> vm_node = tape_node(4, v, bb, lv, lbb);
  // v is used by both matrices of the batch, so its gradient is summed over them: 3 columns times
  // 2 batches gives 6. Each matrix of the batch gets the outer product of v and its row of G, a
  // row of ones and a row of twos.
  EXPECT_EQ(backward(*vm, vm_node, fresh(*vm, {2, 3}, ones(6))), ErrorCode::Ok);
  EXPECT_EQ(cell_values(*lv), (std::vector<double>{6, 6}));
  EXPECT_EQ(cell_values(*lbb), (std::vector<double>{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}));

  // Rank 1 with rank 2: v [2] · M [2, 3] of ones, G of ones [3].
  Rc<Tensor> m = filled(*vm, {2, 3}, ones(6));
  // v needs a new leaf here, because the cell of `lv` still holds [6, 6] and another walk would
  // add to it.
  Rc<Derivation> lv2 = tape_node(-1, v, {}, {}, {});
  Rc<Derivation> lm = tape_node(-1, m, {}, {}, {});
  // v gets M · G = 1 + 1 + 1 = 3 per element, and M gets the outer product of [1, 2] and G.
  EXPECT_EQ(backward(*vm, tape_node(4, v, m, lv2, lm), fresh(*vm, {3}, {1, 1, 1})),
            ErrorCode::Ok);
  EXPECT_EQ(cell_values(*lv2), (std::vector<double>{3, 3}));
  EXPECT_EQ(cell_values(*lm), (std::vector<double>{1, 1, 1, 2, 2, 2}));
}

TEST(Backward, CholeskySolveRule) {
  auto vm = make_vm();
  Rc<Tensor> a = filled(*vm, {2, 2}, {4, 0, 0, 9});
  Rc<Tensor> b = filled(*vm, {2}, {1, 1});
  Rc<Derivation> la = tape_node(-1, a, {}, {}, {});
  Rc<Derivation> lb = tape_node(-1, b, {}, {}, {});
  EXPECT_EQ(backward(*vm, tape_node(19, a, b, la, lb), fresh(*vm, {2}, {1, 0})), ErrorCode::Ok);
  // x = [1/4, 1/9], y = [1/4, 0]: −½ (y xᵀ + x yᵀ).
  const std::vector<double> ga = cell_values(*la);
  ASSERT_EQ(ga.size(), 4u);
  // The diagonal element is -½ · 2 · (1/4 · 1/4) = -0.0625. The other two share ¼ · 1/9 equally
  // because the rule gives a symmetric gradient for A, and b's gradient is y itself.
  EXPECT_DOUBLE_EQ(ga[0], -0.0625);
  EXPECT_DOUBLE_EQ(ga[1], -0.5 * (0.25 / 9));
  EXPECT_DOUBLE_EQ(ga[2], -0.5 * (0.25 / 9));
  EXPECT_DOUBLE_EQ(ga[3], 0.0);
  EXPECT_EQ(cell_values(*lb), (std::vector<double>{0.25, 0}));
}

TEST(Backward, MulOfF32OperandsIsRefused) {
  auto vm = make_vm();
  Rc<Tensor> a = filled(*vm, {2}, {1, 2}, DType::F32);
  Rc<Derivation> leaf = tape_node(-1, a, {}, {}, {});
  // The gradient handed in is f64, so the refusal comes from the f32 operands that the product
  // rule has to read. A sum does accept an f32 input, as F32InputGivesAnF64Gradient shows.
  Rc<Derivation> mul = tape_node(2, a, a, leaf, leaf);
  EXPECT_EQ(backward(*vm, mul, fresh(*vm, {2}, {1, 1})), ErrorCode::Type);
}


// `parts` lists real and imaginary parts in turn, row by row, so a [2, 2] state takes eight
// numbers. The is_state mark sets such a tensor apart from an ordinary complex one, which grad
// refuses.
Tensor complex_state(Vm& vm, std::vector<uint64_t> shape, std::vector<double> parts) {
  Tensor t = fresh(vm, std::move(shape), {}, DType::Complex);
  t.is_state = true;
  std::span<double> v = state_f64_mut(t.buffer);
  for (size_t i = 0; i < parts.size(); ++i) v[i] = parts[i];
  return t;
}

// The counterpart of cell_values for complex gradients: two numbers per element, and an empty list
// when no gradient arrived.
std::vector<double> cell_parts(const Derivation& d) {
  std::vector<double> out;
  if (!d.gradient->gradient) return out;
  for (double v : state_f64_mut(d.gradient->gradient->buffer)) out.push_back(v);
  return out;
}

TEST(StateRules, MeasureTransformAndAppend) {
  auto vm = make_vm();
  const std::vector<double> identity = {1, 0, 0, 0, 0, 0, 1, 0};
  // The off-diagonal elements 0.1 + 0.2i and 0.1 - 0.2i are conjugates and the diagonal adds up to
  // 1, so this is a proper density matrix.
  Rc<Tensor> rho = make_rc<Tensor>(complex_state(*vm, {2, 2}, {0.25, 0, 0.1, 0.2, 0.1, -0.2, 0.75, 0}));
  Rc<Tensor> eye = make_rc<Tensor>(complex_state(*vm, {1, 2, 2}, identity));
  {
    // A single identity effect and G = 1: the identity, whatever the state; the effects'
    // own link gets nothing.
    Rc<Derivation> leaf = tape_node(-1, rho, {}, {}, {});
    Rc<Derivation> effects = tape_node(-1, eye, {}, {}, {});
    Rc<Derivation> node = tape_node(8, rho, eye, leaf, effects);
    EXPECT_EQ(backward(*vm, node, fresh(*vm, {1}, {1})), ErrorCode::Ok);
    EXPECT_EQ(cell_parts(*leaf), identity);
    EXPECT_TRUE(cell_parts(*effects).empty());
  }
  {
    const std::vector<double> g = {1, 2, 3, 4, 5, 6, 7, 8};
    Rc<Derivation> leaf = tape_node(-1, rho, {}, {}, {});
    Rc<Derivation> ops = tape_node(-1, eye, {}, {}, {});
    Rc<Derivation> node = tape_node(9, rho, eye, leaf, ops);
    // With the identity as the only operator the gradient comes back unchanged. The eight
    // different numbers in g would reveal a swapped row, a transposition or a lost conjugate.
    EXPECT_EQ(backward(*vm, node, complex_state(*vm, {2, 2}, g)), ErrorCode::Ok);
    EXPECT_EQ(cell_parts(*leaf), g);
    EXPECT_TRUE(cell_parts(*ops).empty());
    // No operators: zeros.
    Rc<Tensor> none = make_rc<Tensor>(complex_state(*vm, {0, 2, 2}, {}));
    Rc<Derivation> leaf0 = tape_node(-1, rho, {}, {}, {});
    EXPECT_EQ(backward(*vm, tape_node(9, rho, none, leaf0, {}), complex_state(*vm, {2, 2}, g)),
              ErrorCode::Ok);
    // A leading dimension of 0 is a valid empty list of operators. The leaf must receive eight
    // zeros, not stay without a gradient.
    EXPECT_EQ(cell_parts(*leaf0), std::vector<double>(8, 0.0));
  }
  {
    // Two pure states (pA = 1, pB = 0): gpA = (1 − pB)(Re G00 − Re G11), gcA = 0.
    Rc<Tensor> a = make_rc<Tensor>(complex_state(*vm, {2, 2}, {1, 0, 0, 0, 0, 0, 0, 0}));
    Rc<Tensor> b = make_rc<Tensor>(complex_state(*vm, {2, 2}, {0, 0, 0, 0, 0, 0, 1, 0}));
    Rc<Derivation> la = tape_node(-1, a, {}, {}, {});
    Rc<Derivation> lb = tape_node(-1, b, {}, {}, {});
    Rc<Derivation> node = tape_node(7, a, b, la, lb);
    // G00 = 3 and G11 = 1, so gpA = (1 - 0)(3 - 1) = 2, written as +2 and -2 on the diagonal. For
    // the other state the factor is 1 - pA = 0, which leaves only zeros.
    EXPECT_EQ(backward(*vm, node, complex_state(*vm, {2, 2}, {3, 0, 0.5, 0.5, 0.5, -0.5, 1, 0})),
              ErrorCode::Ok);
    EXPECT_EQ(cell_parts(*la), (std::vector<double>{2, 0, 0, 0, 0, 0, -2, 0}));
    EXPECT_EQ(cell_parts(*lb), std::vector<double>(8, 0.0));
  }
}

// A machine whose function 1 is `f` (one parameter).
std::unique_ptr<Vm> with_function(const std::string& f) {
  // main does nothing; it is there to take index 0, so that the tests can name f as
  // Value::function(1) and make the host calls directly.
  return make_vm(".function main 0 8\nHALT\n.function f 1 12\n" + f);
}

TEST(Vjp, CotangentAndShapes) {
  auto vm = with_function("RETURN R0\n");
  Slot x = tensor_slot(fresh(*vm, {3}, {1, 2, 3}));
  Slot c = tensor_slot(fresh(*vm, {3}, {4, 5, 6}, DType::F32));
  Slot args[3] = {Slot(Value::function(1)), x, c};
  Slot out;
  // f returns x itself, so the result must equal the cotangent [4, 5, 6]. It comes out as f64
  // although the cotangent is f32.
  ASSERT_EQ(vjp_call(*vm, args, 3, 0, out), ErrorCode::Ok);
  const Tensor& r = *out.value.share<Variant::Tensor>();
  EXPECT_EQ(r.dtype, DType::F64);
  EXPECT_EQ((std::vector<double>{tensor_get_f64(r, 0), tensor_get_f64(r, 1), tensor_get_f64(r, 2)}),
            (std::vector<double>{4, 5, 6}));
  ASSERT_TRUE(out.derivation);
  // The result carries a single node for the whole call, with x as its only input; the operations
  // recorded inside f do not appear among its inputs.
  EXPECT_EQ(out.derivation->operation->view(), "vjp");
  ASSERT_EQ(out.derivation->inputs.size(), 1u);
  EXPECT_EQ(out.derivation->inputs[0]->operation->view(), "input");

  // A cotangent of shape [3] for a result of shape [3, 1].
  auto reshaping = with_function(
      "LOAD_CONST R5 3\nLOAD_CONST R6 1\nARRAY_NEW R2 R5 2\nMOVE R1 R0\n"
      "HOST_CALL tensor_reshape R1 2 R3\nRETURN R3\n");
  Slot x2 = tensor_slot(fresh(*reshaping, {3}, {1, 2, 3}));
  Slot c2 = tensor_slot(fresh(*reshaping, {3}, {1, 1, 1}));
  Slot args2[3] = {Slot(Value::function(1)), x2, c2};
  Slot out2;
  // Both shapes have three elements, but [3] does not match [3, 1]: the shapes are compared, not
  // the element counts. The function has already run by then, so the flag check covers a failure
  // after recording.
  EXPECT_EQ(vjp_call(*reshaping, args2, 3, 0, out2), ErrorCode::Type);
  EXPECT_FALSE(reshaping->recording);

  // A complex cotangent is refused before the function runs.
  auto printing = with_function("PRINT R0\nRETURN R0\n");
  capture_output(*printing);
  Slot x3 = tensor_slot(fresh(*printing, {1}, {1}));
  Slot c3 = tensor_slot(fresh(*printing, {1}, {1}, DType::Complex));
  Slot args3[3] = {Slot(Value::function(1)), x3, c3};
  Slot out3;
  // f would print its argument if it ran, so the empty output shows that the refusal came first.
  EXPECT_EQ(vjp_call(*printing, args3, 3, 0, out3), ErrorCode::Type);
  EXPECT_EQ(captured_output(*printing).value_or(""), "");
}

TEST(Grad, ResultCarriesAGradNodeOverTheInput) {
  auto vm = with_function("HOST_CALL tensor_sum R0 1 R1\nRETURN R1\n");
  Slot args[2] = {Slot(Value::function(1)), tensor_slot(fresh(*vm, {2}, {1, 2}))};
  Slot out;
  // x enters without a derivation of its own, yet the result's node still has an "input" node for
  // it to point to.
  ASSERT_EQ(grad_call(*vm, args, 2, 0, out), ErrorCode::Ok);
  ASSERT_TRUE(out.derivation);
  EXPECT_EQ(out.derivation->operation->view(), "grad");
  ASSERT_EQ(out.derivation->inputs.size(), 1u);
  EXPECT_EQ(out.derivation->inputs[0]->operation->view(), "input");
  // A complex x that is not a state tensor is refused.
  Slot complex_args[2] = {Slot(Value::function(1)),
                          tensor_slot(fresh(*vm, {1}, {1}, DType::Complex))};
  EXPECT_EQ(grad_call(*vm, complex_args, 2, 0, out), ErrorCode::Type);
}

}  // namespace
}  // namespace tuvo::vm::grad_test

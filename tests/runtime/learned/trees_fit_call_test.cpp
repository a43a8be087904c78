/*
 * Runs the tree fitting call through the runtime host and checks its result and its refusals. A
 * fixture holds the machine, the host and four argument slots for task, training examples, holdout
 * examples and options, in that order. Tests fill the slots with standard(), overwrite single ones
 * to break them, and then call. The good result is compared with one obtained by running the
 * decode, validate and fit steps directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "bytecode/host_calls.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/runtime_host.hpp"

namespace tuvo::runtime::learned::trees_fit_call_test {
namespace {

using vm::Slot;
using vm::Value;
using vm::hostcall_testing::make_vm;

struct FitCall : ::testing::Test {
  std::unique_ptr<vm::Vm> machine = make_vm();
  std::unique_ptr<RuntimeHost> host = new_runtime_host();
  Slot args[4];

  // A failed ASSERT here leaves only this helper, not the calling test, and the slot keeps its
  // earlier value.
  void set(int i, const std::string& text) {
    auto v = json_text_to_value(text, *machine);
    ASSERT_TRUE(v.has_value()) << text;
    args[i] = std::move(*v);
  }
  void standard() {
    set(0, R"(["t",[["x","number",true,[]]],"classification",["a","b"]])");
    set(1, R"([["e1",{"x":1},"a"],["e2",{"x":2},"a"],["e3",{"x":null},"b"],["e4",{"x":4},"b"],)"
           R"(["e5",{"x":5},"b"]])");
    set(2, R"([["h1",{"x":1.5},"a"],["h2",{"x":null},"b"]])");
    set(3, R"({"min_leaf":1})");
  }
  // Passing argc apart from the array lets a test offer fewer than the four filled slots.
  ErrorCode call(uint64_t argc, Slot& out) {
    return runtime_host_call(*host, *machine, static_cast<uint32_t>(bytecode::HostCall::trees_fit),
                             args, argc, out);
  }
};

TEST_F(FitCall, ResultIsTheArtifactReadBack) {
  standard();
  Slot out;
  ASSERT_EQ(call(4, out), ErrorCode::Ok);
  auto back = vm_value_to_json_tree(out.value);
  ASSERT_TRUE(back.has_value());

  // The direct fit gets its own machine, so it shares no machine state with the call it is
  // compared with.
  auto other = make_vm();
  auto task = trees_decode_task(vm_value_to_json_tree(args[0].value).value()).value();
  auto train = decode_examples(vm_value_to_json_tree(args[1].value).value()).value();
  auto holdout = decode_examples(vm_value_to_json_tree(args[2].value).value()).value();
  auto options = trees_decode_options(vm_value_to_json_tree(args[3].value).value()).value();
  auto valid = trees_validate(task, train, holdout, options).value();
  auto artifact = trees_fit_model(task, train, holdout, valid, *other);
  ASSERT_TRUE(artifact.has_value());
  EXPECT_TRUE(json_tree_same_value(*back, *artifact)) << json_tree_to_text(*back).value();
  const JsonTree* trace = json_find(*json_find(*artifact, "validation_report"), "holdout_trace");
  ASSERT_NE(trace, nullptr);
  // One trace entry for each of the two holdout examples, h1 and h2.
  EXPECT_EQ(trace->array.size(), 2u);
}

TEST_F(FitCall, FailuresInArgumentOrder) {
  standard();
  Slot out;
  EXPECT_EQ(call(3, out), ErrorCode::InvalidParameters);
  EXPECT_TRUE(out.value.is_null());
  // A function value in the task hides the bad options behind it.
  args[0] = Slot(Value::function(0));
  set(3, R"({"min_leaf":0})");
  // The first argument fails its conversion before the options are checked, so their Schema error
  // does not appear.
  EXPECT_EQ(call(4, out), ErrorCode::UnsupportedValue);
  standard();
  set(3, R"({"min_leaf":0})");
  // With the task restored, min_leaf 0 is now the error reported.
  EXPECT_EQ(call(4, out), ErrorCode::Schema);
  standard();
  set(3, R"({"family":"boosted"})");
  set(0, R"(["t",[["x","number",true,[]]],"classification",["a","b","c"]])");
  // Three labels together with the boosted family give UnsupportedOperation, not Schema.
  EXPECT_EQ(call(4, out), ErrorCode::UnsupportedOperation);
  EXPECT_TRUE(out.value.is_null());
}

}  // namespace
}  // namespace tuvo::runtime::learned::trees_fit_call_test

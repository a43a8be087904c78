/*
 * Pins how the runtime answers host calls, mostly by calling the dispatcher directly with null
 * slots and comparing error codes. One table gives each served call its argument count, and the
 * dispatch test walks indices 0 to 255 against it, so both the served calls and the refused
 * numbers are fixed. The fixture builds a VM and a host separately, and the two come to share a
 * heap through a call. Other tests cover the way a result leaves the host and the digest that
 * depends on program bytes and a name. The last two run assembled programs, so the host is reached
 * through the HOST_CALL instruction.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bytecode/host_calls.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime::runtime_host_test {
namespace {

using vm::Slot;
using vm::Value;
using vm::Variant;
using vm::hostcall_testing::hc;
using vm::hostcall_testing::HostCall;
using vm::hostcall_testing::make_vm;

// The argument rule of one call: n is the exact count, or the smallest one when at_least is set,
// and code is the error for a count that breaks the rule. With {1, true, Type}, zero arguments
// answer Type while two are handled like one.
struct Count {
  uint64_t n;
  bool at_least;
  ErrorCode code;
};

// The served calls and the argument count each demands.
const std::map<HostCall, Count>& served() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::map<HostCall, Count> table = [] {
    // A wrong count answers Type, except for learning, fitting, predicting and explaining with
    // rules or trees, which answer InvalidParameters.
    constexpr ErrorCode T = ErrorCode::Type, P = ErrorCode::InvalidParameters;
    return std::map<HostCall, Count>{
        {HostCall::store_open, {1, false, T}},        {HostCall::store_put, {2, false, T}},
        {HostCall::store_get, {1, false, T}},         {HostCall::store_delete, {1, false, T}},
        {HostCall::store_commit, {0, false, T}},      {HostCall::store_scan, {1, false, T}},
        {HostCall::store_current_revision, {0, false, T}},
        {HostCall::policy_evaluate, {3, false, T}},   {HostCall::policy_store_decision, {1, false, T}},
        {HostCall::ledger_append, {1, false, T}},     {HostCall::ledger_query, {1, false, T}},
        {HostCall::store_get_at, {2, false, T}},      {HostCall::store_snapshot, {0, false, T}},
        {HostCall::store_commit_if, {1, false, T}},   {HostCall::adapter_load, {2, false, T}},
        {HostCall::adapter_fetch, {1, false, T}},     {HostCall::execution_capability, {0, false, T}},
        {HostCall::execution_authorize, {3, false, T}}, {HostCall::execution_execute, {3, false, T}},
        {HostCall::future_message, {1, true, T}},     {HostCall::dataset_source, {1, false, T}},
        {HostCall::dataset_query, {4, false, T}},     {HostCall::dataset_apply, {4, false, T}},
        {HostCall::dataset_snapshot, {2, false, T}},  {HostCall::dataset_evidence, {2, false, T}},
        {HostCall::dataset_exclusions, {1, false, T}}, {HostCall::rules_learn, {4, false, P}},
        {HostCall::rules_predict, {2, false, P}},     {HostCall::rules_save, {4, false, T}},
        {HostCall::rules_add_counterexample, {5, false, T}}, {HostCall::rules_inspect, {3, false, T}},
        {HostCall::rules_rollback, {4, false, T}},    {HostCall::trees_fit, {4, false, P}},
        {HostCall::trees_predict, {2, false, P}},     {HostCall::trees_explain, {2, false, P}},
        {HostCall::trees_save, {4, false, T}},        {HostCall::trees_load, {3, false, T}},
        {HostCall::dataset_sqlite, {4, false, T}},    {HostCall::document_extract, {2, false, T}},
    };
  }();
  return table;
}

struct HostFixture : ::testing::Test {
  std::unique_ptr<vm::Vm> machine = make_vm();
  std::unique_ptr<RuntimeHost> host = new_runtime_host();
  // Six slots are needed because the largest count in the table is 5 and the dispatch test also
  // passes one argument too many.
  Slot args[6];

  // The arguments are taken from the front of args, so argc must not exceed 6.
  ErrorCode call(uint32_t index, uint64_t argc, Slot& out) {
    return runtime_host_call(*host, *machine, index, args, argc, out);
  }
};

TEST_F(HostFixture, DispatchWalksEveryIndex) {
  // A map silently drops a repeated key, so the size also shows that 39 different calls are
  // listed.
  EXPECT_EQ(served().size(), 39u);
  std::map<uint32_t, Count> by_index;
  // Rekeyed by number, because the loop also visits indices that belong to no served call.
  for (const auto& [call, count] : served()) by_index[hc(call)] = count;
  for (uint32_t index = 0; index < 256; ++index) {
    auto it = by_index.find(index);
    // The slot starts at 7 so that a null afterwards proves the dispatcher cleared it even though
    // the call failed.
    Slot out(Value::number(7));
    if (it == by_index.end()) {
      EXPECT_EQ(call(index, 0, out), ErrorCode::Format) << index;
      EXPECT_TRUE(out.value.is_null()) << index;
      continue;
    }
    const Count& c = it->second;
    // With null arguments and no store, the store, policy, ledger, adapter, SQLite and document calls answer
    // 4 (an argument of the wrong kind) or 1 (no store); the unbuilt bodies answer 22 once the
    // count is right.
    static const std::map<HostCall, ErrorCode> store_answers = {
        {HostCall::store_open, ErrorCode::Type},   {HostCall::store_put, ErrorCode::Type},
        {HostCall::store_get, ErrorCode::Type},    {HostCall::store_delete, ErrorCode::Type},
        {HostCall::store_commit, ErrorCode::InvalidState}, {HostCall::store_scan, ErrorCode::Type},
        {HostCall::store_current_revision, ErrorCode::InvalidState},
        {HostCall::store_get_at, ErrorCode::Type}, {HostCall::store_snapshot, ErrorCode::InvalidState},
        {HostCall::store_commit_if, ErrorCode::Type},
        {HostCall::policy_evaluate, ErrorCode::Type}, {HostCall::policy_store_decision, ErrorCode::Type},
        {HostCall::ledger_append, ErrorCode::Type},   {HostCall::ledger_query, ErrorCode::Type},
        {HostCall::adapter_load, ErrorCode::Type}, {HostCall::adapter_fetch, ErrorCode::Type},
        {HostCall::dataset_sqlite, ErrorCode::Type}, {HostCall::document_extract, ErrorCode::Type},
        {HostCall::future_message, ErrorCode::Type}, {HostCall::dataset_source, ErrorCode::Type},
        {HostCall::dataset_evidence, ErrorCode::Type}, {HostCall::dataset_exclusions, ErrorCode::Type},
        {HostCall::dataset_snapshot, ErrorCode::Type}, {HostCall::dataset_query, ErrorCode::Type}, {HostCall::dataset_apply, ErrorCode::Type},
        {HostCall::execution_capability, ErrorCode::Capability},  // no configuration in the environment
        {HostCall::execution_authorize, ErrorCode::Type}, {HostCall::execution_execute, ErrorCode::Type},
        {HostCall::rules_learn, ErrorCode::Schema},  {HostCall::rules_predict, ErrorCode::Schema},
        {HostCall::rules_save, ErrorCode::Type},     {HostCall::rules_add_counterexample, ErrorCode::Type},
        {HostCall::rules_inspect, ErrorCode::Type},  {HostCall::rules_rollback, ErrorCode::Type},
        {HostCall::trees_fit, ErrorCode::Schema},    {HostCall::trees_predict, ErrorCode::Schema},
        {HostCall::trees_explain, ErrorCode::Schema}, {HostCall::trees_save, ErrorCode::Type},
        {HostCall::trees_load, ErrorCode::Type},
    };
    auto answer = store_answers.find(static_cast<HostCall>(index));
    // A served call without an entry in store_answers is expected to answer UnsupportedOperation.
    const ErrorCode built = answer == store_answers.end() ? ErrorCode::UnsupportedOperation : answer->second;
    EXPECT_EQ(call(index, c.n, out), built) << index;
    EXPECT_TRUE(out.value.is_null());
    // The count is checked before the arguments. Calls whose two codes differ show it:
    // store_commit answers InvalidState with no arguments but Type with one, and trees_fit answers
    // Schema with four nulls but InvalidParameters with five.
    EXPECT_EQ(call(index, c.n + 1, out), c.at_least ? built : c.code) << index;
    // The count is unsigned, so 0 - 1 would wrap to a huge number instead of meaning one argument
    // fewer.
    if (c.n > 0) {
      EXPECT_EQ(call(index, c.n - 1, out), c.code) << index;
    }
  }
  Slot out;
  // These cases are written out by hand, so they hold even if the table above is edited wrongly:
  // an index far beyond the loop, one argument too many for store_put, one too few for trees_fit,
  // and none for future_message.
  EXPECT_EQ(call(0xFFFFFFFFu, 0, out), ErrorCode::Format);
  EXPECT_EQ(call(hc(HostCall::store_put), 3, out), ErrorCode::Type);
  EXPECT_EQ(call(hc(HostCall::trees_fit), 3, out), ErrorCode::InvalidParameters);
  EXPECT_EQ(call(hc(HostCall::future_message), 0, out), ErrorCode::Type);
}

TEST_F(HostFixture, EveryCallTakesTheCallersHeap) {
  // The heaps must differ at first, otherwise the equality after the call would prove nothing. The
  // call's own result is dropped because only the change of heap matters here.
  EXPECT_NE(host->heap.get(), machine->heap.get());
  Slot out;
  (void)call(140, 0, out);
  EXPECT_EQ(host->heap.get(), machine->heap.get());
}

TEST_F(HostFixture, ExitPathRefusesFunctionsAndKeepsTheFrameDepth) {
  // The function value sits inside an array, so a check of the outermost value alone would miss
  // it.
  Slot result = vm::hostcall_testing::array_of(*machine, {vm::hostcall_testing::num(1), Slot(Value::function(0))});
  // Taken before the call, so a frame left behind on the refusal path would show.
  const size_t depth = machine->frames.size();
  EXPECT_EQ(finish_host_result(*machine, result), ErrorCode::UnsupportedValue);
  EXPECT_TRUE(result.value.is_null());
  EXPECT_EQ(machine->frames.size(), depth);
}

TEST_F(HostFixture, ExitPathGivesTheProgramItsOwnMap) {
  auto made = vm::new_map(machine->heap, 1);
  ASSERT_TRUE(made);
  ASSERT_EQ(vm::map_insert(*made, "k", vm::hostcall_testing::num(1), false), ErrorCode::Ok);
  Slot kept = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*made)));
  // Both slots refer to one map at this point; finish_host_result has to replace the one in result
  // with a map of its own.
  Slot result = kept;
  ASSERT_EQ(finish_host_result(*machine, result), ErrorCode::Ok);
  ASSERT_TRUE(result.value.is(Variant::Map));
  EXPECT_NE(result.value.identity(), kept.value.identity());
  // Overwrites k with 2 through the kept slot. If the program had been handed the host's map, the
  // lookup below would see 2 instead of 1.
  ASSERT_EQ(vm::map_insert(kept.value.get<Variant::Map>()->object, "k", vm::hostcall_testing::num(2), false),
            ErrorCode::Ok);
  const Slot* seen = vm::map_lookup(result.value.get<Variant::Map>()->object.entries, "k");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->value.as_number(), 1);
}

TEST(ScopedDigestHex, Cases) {
  auto host = new_runtime_host();
  // Without program bytes there is nothing to scope the digest to, so even a valid name is
  // refused.
  EXPECT_EQ(scoped_digest_hex(*host, "main").error(), ErrorCode::InvalidState);
  set_program_bytes(*host, std::string("TUBC"));
  // The fixed text catches a change in how bytes and name enter the digest, which comparing two
  // hosts with each other could not.
  EXPECT_EQ(*scoped_digest_hex(*host, "main"),
            "31f749591c6235336f3bc3eac9a93f08ef02dff52f1ec52c08d3ce98c3f80341");
  // Names may have 1 to 128 bytes; 129 and the empty name are refused.
  EXPECT_TRUE(scoped_digest_hex(*host, std::string(128, 'n')));
  EXPECT_EQ(scoped_digest_hex(*host, std::string(129, 'n')).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(scoped_digest_hex(*host, "").error(), ErrorCode::InvalidParameters);

  auto other = new_runtime_host();
  set_program_bytes(*other, std::string("TUBC"));
  // Two hosts with equal program bytes agree, so the digest depends on bytes and name and not on
  // the host object.
  EXPECT_EQ(*scoped_digest_hex(*other, "plan"), *scoped_digest_hex(*host, "plan"));
  set_program_bytes(*other, std::string("TUBD"));
  EXPECT_NE(*scoped_digest_hex(*other, "plan"), *scoped_digest_hex(*host, "plan"));
  // The length prefix keeps the split between program and name in the digest.
  set_program_bytes(*other, std::string("TUB"));
  // Simply joined, "TUB" with "Cmain" and "TUBC" with "main" would both give "TUBCmain" and share
  // a digest.
  EXPECT_NE(*scoped_digest_hex(*other, "Cmain"), *scoped_digest_hex(*host, "main"));
}

TEST(InstallRuntimeHost, ProgramReachesTheHost) {
  auto machine = make_vm(
      "HOST_CALL store_current_revision R0 0 R0\n"
      "HALT\n");
  install_runtime_host(*machine, "bytes");
  // No store is open, so InvalidState comes from the body of the call itself. An index the host
  // did not know would have given Format.
  EXPECT_EQ(vm::run_vm(*machine), ErrorCode::InvalidState);
}

// A forked task has no host callback of its own: its runtime calls are unknown indices.
TEST(InstallRuntimeHost, ForkedTaskGetsNoRuntime) {
  auto machine = make_vm(
      ".function main 0 4\n"
      "FORK revision R0 0 R1\n"
      "JOIN R1 R2\n"
      "HALT\n"
      ".function revision 0 2\n"
      "HOST_CALL store_current_revision R0 0 R1\n"
      "RETURN R1\n");
  machine->workers = 1;
  install_runtime_host(*machine, "bytes");
  // The same instruction gives InvalidState in the test above; Format here shows that the forked
  // task never reached the runtime. The error passes through JOIN and ends the whole run.
  EXPECT_EQ(vm::run_vm(*machine), ErrorCode::Format);
  // The error record names the forked function where the call failed, not main, which was waiting
  // for it.
  EXPECT_EQ(machine->error.function_name, "revision");
  EXPECT_EQ(machine->error.operation, "HOST_CALL");
}

}  // namespace
}  // namespace tuvo::runtime::runtime_host_test

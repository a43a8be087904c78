// The routing table of all 222 host calls: each index's route (served by the machine,
// dedicated in the step, or the host callback) and the argument-count refusal the switch
// makes before a served call runs. The expectations are written by name, so the test also
// pins the names to their indices.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/host_dispatch.hpp"

namespace tuvo::vm {
namespace {

using namespace hostcall_testing;

// Pins the route and argument-count rule of the host calls, with the expectations keyed by name
// strings that hc turns into indices. expected_routes builds the map, route_class reduces the
// table's routes to the three compared here, and wrong_counts derives the counts to try. The tests
// then send refused counts, wrong kinds and accepted calls through dispatch_host_call, checking
// the error code and the out slot. The last test follows hash_update through to its results.
enum class Route { Vm, Dedicated, Callback };

// How the switch treats the argument count of a served call.
struct Count {
  // The kind selects the branch in wrong_counts; Any and Handler yield no counts there.
  enum Kind { Exact, Between, AtLeast, Even, Handler, Any, HashForms } kind = Handler;
  uint64_t lo = 0, hi = 0;
};
// Equal bounds make an exact count a range of one value.
Count exact(uint64_t n) { return {Count::Exact, n, n}; }
Count between(uint64_t lo, uint64_t hi) { return {Count::Between, lo, hi}; }

// A default Expect stands for a call left to the callback.
struct Expect {
  Route route = Route::Callback;
  Count count;
};

std::map<uint32_t, Expect> expected_routes() {
  std::map<uint32_t, Expect> e;
  auto vm = [&](std::initializer_list<const char*> names, Count c) {
    // Writes by index, so a repeated name overwrites its earlier rule instead of adding an entry.
    for (const char* n : names) e[hc(n)] = {Route::Vm, c};
  };
  vm({"args", "now", "random", "set_new"}, exact(0));
  vm({"assert", "map_has", "map_get", "index_get", "set_add", "set_contains", "set_union",
      "set_intersect", "set_difference", "write_text", "path_resolve", "write_text_atomic",
      "csv_write", "string_byte_at", "string_join", "array_push", "claim_new",
      "planned_effect_new", "shared_grant", "shared_revoke", "shared_at", "grant",
      "tensor_product", "partial_trace", "measure_with", "apply_to", "expect",
      "trace_distance", "is_separable", "append", "measure", "transform", "tensor_add",
      "tensor_sub", "tensor_mul", "tensor_div", "tensor_complex", "tensor_cast",
      "tensor_reshape", "cholesky_solve", "random_uniform", "random_normal", "regex_match",
      "regex_search"},
     exact(2));
  vm({"sample_record", "map_set", "index_set", "string_slice", "string_codepoint_slice",
      "regex_replace", "shared_observe", "shared_wait", "correlated", "mix", "gpu_matmul",
      "tensor_compare", "tensor_select", "tensor_gather", "tensor_to_device"},
     exact(3));
  vm({"random_seed", "floor", "map_keys", "array_new", "array_length", "read_text",
      "directory_list", "directory_create", "path_exists", "getenv", "json_parse",
      "json_stringify", "csv_read", "string_length", "number_to_string", "string_hex",
      "string_unescape", "string_to_number", "type_of", "char_length", "to_upper", "to_lower",
      "regex_compile", "information_new", "claim_value", "claim_proposition", "claim_status",
      "planned_effect_execute", "planned_effect_status", "shared_information",
      "shared_snapshot", "shared_revision", "shared_identity", "information_inspect", "revoke",
      "lazy_bound", "surprisal", "density_operator", "povm", "channel", "observable",
      "to_state", "state_tensor", "tensor_dtype", "tensor_shape", "tensor_ndim",
      "tensor_transpose", "tensor_exp", "tensor_log", "tensor_sqrt", "tensor_relu",
      "tensor_device", "tensor_to_cpu", "snapshot"},
     exact(1));
  vm({"tensor_alloc", "tensor_zeros", "tensor_ones", "tensor_eye", "tensor_sum", "tensor_mean",
      "tensor_max", "tensor_min", "tensor", "tensor_softmax", "tensor_logsumexp",
      "tensor_argmax", "format_number"},
     between(1, 2));
  // Two or three arguments pass, so 4, 8 and 1 are the counts tried as wrong.
  vm({"tensor_matmul"}, between(2, 3));
  vm({"format"}, {Count::AtLeast, 1, 0});
  // An even count includes zero, so map_new without arguments is accepted.
  vm({"map_new"}, {Count::Even});
  vm({"string_concat"}, {Count::Any});
  vm({"hash_update"}, {Count::HashForms});
  // Calls here have no count tried against them in the first test, so a change to their argument
  // checks will not show up there.
  vm({"ffi_declare", "ffi_load", "ffi_call", "http_get", "http_post", "socket_connect",
      "socket_send", "socket_recv", "socket_close", "mcmc", "vi", "smc", "core_entropy",
      "core_conditional_entropy", "core_mutual_information", "core_broja",
      "core_identity_kernel", "core_compose_kernels", "core_network", "core_infer",
      "core_forget_weights", "core_assign_weights", "sgd", "adam", "run_async", "future_all",
      "future_race", "sleep", "dataset", "dataset_filter", "dataset_map", "dataset_select",
      "dataset_limit", "dataset_sort", "dataset_group_by", "dataset_aggregate", "dataset_join",
      "dataset_materialize", "dataset_explain", "live_register"},
     {Count::Handler});
  for (const char* n : {"grad", "vjp", "train", "infer", "update", "resume", "core_kernel",
                        "evaluation_walk_forward"}) {
    // Only the route is compared for these; their Count is not read.
    e[hc(n)] = {Route::Dedicated, {}};
  }
  return e;  // every other index: the callback
}

// Inline and Handler are one route for this test, so moving a call between the two does not break
// it.
Route route_class(HostRoute r) {
  switch (r) {
    case HostRoute::Inline:
    case HostRoute::Handler: return Route::Vm;
    case HostRoute::Dedicated: return Route::Dedicated;
    case HostRoute::Callback: return Route::Callback;
  }
  return Route::Callback;
}

// Counts the switch must refuse for a served call.
std::vector<uint64_t> wrong_counts(const Count& c) {
  switch (c.kind) {
    case Count::Exact:
    case Count::Between: {
      // For between(1, 2) this gives 3 and 7, and the next line adds 0. With a lower bound of 0
      // nothing is added, because subtracting would wrap around.
      std::vector<uint64_t> w{c.hi + 1, c.hi + 5};
      if (c.lo > 0) w.push_back(c.lo - 1);
      return w;
    }
    // Relies on lo being at least 1; format has lo = 1, so the one count tried is 0.
    case Count::AtLeast: return {c.lo - 1};
    case Count::Even: return {1, 3};
    case Count::HashForms: return {0, 1, 4};
    default: return {};
  }
}

TEST(HostCallTable, EveryIndexHasItsRouteAndCountRefusal) {
  const auto expected = expected_routes();
  auto vm = make_vm();
  uint64_t served = 0, callback = 0;
  for (uint32_t i = 0; i < bytecode::kHostCallCount; ++i) {
    SCOPED_TRACE(std::string(bytecode::host_call_name(i)));
    auto it = expected.find(i);
    // An index without an entry takes the default, so a served call forgotten in the map fails the
    // route check below.
    const Expect want = it == expected.end() ? Expect{} : it->second;
    // Ends the whole test on a mismatch, before a call is made under the wrong assumption.
    ASSERT_EQ(route_class(host_call_route(i)), want.route);
    if (want.route == Route::Vm) {
      ++served;
      EXPECT_NE(host_call_entry(i).handler, nullptr);
      for (uint64_t n : wrong_counts(want.count)) {
        std::vector<Slot> args(n);
        // The starting number makes the null check below meaningful: the dispatcher must have
        // overwritten it.
        Slot out(Value::number(1));
        EXPECT_EQ(dispatch_host_call(*vm, i, args.data(), n, out), ErrorCode::Type) << n;
        EXPECT_TRUE(out.value.is_null());
      }
    } else {
      // Includes the 8 dedicated calls, which take the callback path when sent through
      // dispatch_host_call.
      ++callback;
      // Without a callback installed, every callback route fails with 13.
      Slot out(Value::number(1));
      EXPECT_EQ(dispatch_host_call(*vm, i, nullptr, 0, out), ErrorCode::Format);
      EXPECT_TRUE(out.value.is_null());
    }
  }
  // Each index falls in exactly one of the two counters, so the totals sum to the size of the
  // table, 222.
  EXPECT_EQ(served, 175u);
  EXPECT_EQ(callback, 47u);
}

TEST(HostCallTable, CallbackRoutesReachTheCallbackWithTheirIndex) {
  const auto expected = expected_routes();
  auto vm = make_vm();
  auto log = std::make_shared<CallbackLog>();
  set_host_callback(*vm, recording_callback(log));
  std::vector<uint32_t> sent;
  // Goes three past the last index, to 224, where there is no table row.
  for (uint32_t i = 0; i < bytecode::kHostCallCount + 3; ++i) {
    // Filters by the table's own route, so sent collects dedicated, callback and out-of-range
    // indices.
    if (route_class(host_call_route(i)) == Route::Vm) continue;
    sent.push_back(i);
    Slot args[2] = {num(1), num(2)};
    Slot out;
    // Installing a callback is enough for dedicated calls to succeed on this path as well.
    ASSERT_EQ(dispatch_host_call(*vm, i, args, 2, out), ErrorCode::Ok);
    EXPECT_EQ(out.value.as_number(), 7);
  }
  EXPECT_EQ(log->indices, sent);
  // The argument count must arrive as passed, 2 for each call, whatever the call normally takes.
  EXPECT_EQ(log->counts, std::vector<uint64_t>(sent.size(), 2));
  // Indices above 221 take the callback route too, unchanged.
  EXPECT_EQ(sent.back(), bytecode::kHostCallCount + 2);
}

TEST(HostCallTable, KindChecksOfTheSwitchComeAfterTheCount) {
  auto vm = make_vm();
  struct Case {
    const char* name;
    std::vector<Slot> args;
  };
  // One string slot is copied into several cases; it has to come from the same machine that runs
  // the calls.
  Slot s = str(*vm, "x");
  std::vector<Case> cases = {
      {"random_seed", {s}},            // a number is needed
      {"floor", {boolean(true)}},      // a number is needed
      {"string_concat", {s, num(1)}},  // every argument a string
      {"assert", {num(1), s}},         // a bool, then a string
      {"assert", {boolean(true), num(5)}},
      {"sample_record", {num(1), s, num(2)}},
      {"array_length", {s}},
      {"tensor_shape", {num(1)}},
      {"shared_revoke", {num(1), num(2)}},
      {"claim_value", {num(1)}},  // a value carrying a claim record
      {"hash_update", {s, s, str(*vm, "and")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot out(Value::number(1));
    // The counts are all acceptable ones, such as two for assert and one for floor, which leaves
    // the arguments themselves as the cause of the Type error.
    EXPECT_EQ(dispatch_host_call(*vm, hc(c.name), c.args.data(), c.args.size(), out),
              ErrorCode::Type);
    // A kind refusal clears out just as a count refusal does.
    EXPECT_TRUE(out.value.is_null());
  }
}

TEST(HostCallTable, HashUpdateReachesTheHashingBuiltinInBothForms) {
  auto vm = make_vm();
  Slot out;
  std::vector<Slot> two = {str(*vm, "cbf29ce484222325"), str(*vm, "")};
  ASSERT_EQ(dispatch_host_call(*vm, hc("hash_update"), two.data(), 2, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "cbf29ce484222325");
  // The third argument names the operation. Bit by bit, 0x0ff xor 0xf0f is 0xff0, and the result
  // keeps its leading zeros.
  std::vector<Slot> merge = {str(*vm, "00000000000000ff"), str(*vm, "0000000000000f0f"),
                             str(*vm, "xor")};
  ASSERT_EQ(dispatch_host_call(*vm, hc("hash_update"), merge.data(), 3, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "0000000000000ff0");
}

}  // namespace
}  // namespace tuvo::vm

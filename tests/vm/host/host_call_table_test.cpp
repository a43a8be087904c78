// The routing table of every host call: each index's route (served by the machine,
// dedicated in the step, or the host callback) and the argument-count refusal the switch
// makes before a served call runs. The expectations are written by name, so the test also
// pins the names to their indices.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "bytecode/host_calls.hpp"
#include "vm/host/host_call.hpp"
#include "vm/host/host_dispatch.hpp"

namespace tuvo::vm::host_call_table_test {
namespace {

using namespace hostcall_testing;

// Checks the host-call dispatch table from two sides: against a hand-written map of names to
// routes and argument counts, and against the rows of the host-call list macro. The hand-written
// map is keyed by call index, and an index absent from it is expected to take the callback route.
// The tests walk the indices, compare routes, and push refused counts, wrong kinds and valid calls
// through dispatch_host_call. Each test builds its own machine, so a callback installed in one is
// not seen by another.
enum class Route { Vm, Dedicated, Callback };

// How the switch treats the argument count of a served call.
struct Count {
  // Handler and Any give wrong_counts nothing to try, so calls marked with them get only the route
  // and handler-pointer checks. Even and HashForms do not use the bounds below.
  enum Kind { Exact, Between, AtLeast, Even, Handler, Any, HashForms } kind = Handler;
  // Both bounds are inclusive. AtLeast reads lo alone.
  uint64_t lo = 0, hi = 0;
};
// Stores n as both bounds, which lets wrong_counts handle Exact and Between in one branch.
Count exact(uint64_t n) { return {Count::Exact, n, n}; }
Count between(uint64_t lo, uint64_t hi) { return {Count::Between, lo, hi}; }

// The defaults describe an index missing from the map: callback route, no count to test.
struct Expect {
  Route route = Route::Callback;
  Count count;
};

// Entries are assigned by key, so a name placed in two groups would keep the later rule and still
// count once in the served total.
std::map<uint32_t, Expect> expected_routes() {
  std::map<uint32_t, Expect> e;
  auto vm = [&](std::initializer_list<HostCall> names, Count c) {
    for (HostCall n : names) e[hc(n)] = {Route::Vm, c};
  };
  vm({HostCall::args, HostCall::now, HostCall::random, HostCall::set_new}, exact(0));
  vm({HostCall::assert, HostCall::map_has, HostCall::map_get, HostCall::index_get, HostCall::set_add, HostCall::set_contains, HostCall::set_union,
      HostCall::set_intersect, HostCall::set_difference, HostCall::write_text, HostCall::path_resolve, HostCall::write_text_atomic,
      HostCall::csv_write, HostCall::string_byte_at, HostCall::string_join, HostCall::array_push, HostCall::claim_new,
      HostCall::planned_effect_new, HostCall::shared_grant, HostCall::shared_revoke, HostCall::shared_at, HostCall::grant,
      HostCall::tensor_product, HostCall::partial_trace, HostCall::measure_with, HostCall::apply_to, HostCall::expect,
      HostCall::trace_distance, HostCall::is_separable, HostCall::append, HostCall::measure, HostCall::transform, HostCall::tensor_add,
      HostCall::tensor_sub, HostCall::tensor_mul, HostCall::tensor_div, HostCall::tensor_complex, HostCall::tensor_cast,
      HostCall::tensor_reshape, HostCall::cholesky_solve, HostCall::random_uniform, HostCall::random_normal, HostCall::regex_match,
      HostCall::regex_search},
     exact(2));
  vm({HostCall::sample_record, HostCall::map_set, HostCall::index_set, HostCall::string_slice, HostCall::string_codepoint_slice,
      HostCall::regex_replace, HostCall::shared_observe, HostCall::shared_wait, HostCall::correlated, HostCall::mix, HostCall::gpu_matmul,
      HostCall::tensor_compare, HostCall::tensor_select, HostCall::tensor_gather, HostCall::tensor_to_device},
     exact(3));
  vm({HostCall::random_seed, HostCall::floor, HostCall::map_keys, HostCall::array_new, HostCall::array_length, HostCall::read_text,
      HostCall::directory_list, HostCall::directory_create, HostCall::path_exists, HostCall::getenv, HostCall::json_parse,
      HostCall::json_stringify, HostCall::csv_read, HostCall::string_length, HostCall::number_to_string, HostCall::string_hex,
      HostCall::string_unescape, HostCall::string_to_number, HostCall::type_of, HostCall::char_length, HostCall::to_upper, HostCall::to_lower,
      HostCall::regex_compile, HostCall::information_new, HostCall::claim_value, HostCall::claim_proposition, HostCall::claim_status,
      HostCall::planned_effect_execute, HostCall::planned_effect_status, HostCall::shared_information,
      HostCall::shared_snapshot, HostCall::shared_revision, HostCall::shared_identity, HostCall::information_inspect, HostCall::revoke,
      HostCall::lazy_bound, HostCall::surprisal, HostCall::density_operator, HostCall::povm, HostCall::channel, HostCall::observable,
      HostCall::to_state, HostCall::state_tensor, HostCall::tensor_dtype, HostCall::tensor_shape, HostCall::tensor_ndim,
      HostCall::tensor_transpose, HostCall::tensor_exp, HostCall::tensor_log, HostCall::tensor_sqrt, HostCall::tensor_relu,
      HostCall::tensor_device, HostCall::tensor_to_cpu, HostCall::snapshot},
     exact(1));
  // One or two arguments pass here, so the counts tried as wrong are 3, 7 and 0.
  vm({HostCall::tensor_alloc, HostCall::tensor_zeros, HostCall::tensor_ones, HostCall::tensor_eye, HostCall::tensor_sum, HostCall::tensor_mean,
      HostCall::tensor_max, HostCall::tensor_min, HostCall::tensor, HostCall::tensor_softmax, HostCall::tensor_logsumexp,
      HostCall::tensor_argmax, HostCall::format_number},
     between(1, 2));
  vm({HostCall::tensor_matmul}, between(2, 3));
  // Only lo matters for AtLeast: with lo = 1 the single refused count is 0, and hi is left at 0
  // unread.
  vm({HostCall::format}, {Count::AtLeast, 1, 0});
  vm({HostCall::map_new}, {Count::Even});
  vm({HostCall::string_concat}, {Count::Any});
  vm({HostCall::hash_update}, {Count::HashForms});
  // No Type refusal can be expected up front for this group. For example, live_register with no
  // arguments answers UnsupportedOperation on a machine that is not live, before its count is
  // looked at.
  vm({HostCall::ffi_declare, HostCall::ffi_load, HostCall::ffi_call, HostCall::http_get, HostCall::http_post, HostCall::socket_connect,
      HostCall::socket_send, HostCall::socket_recv, HostCall::socket_close, HostCall::mcmc, HostCall::vi, HostCall::smc, HostCall::core_entropy,
      HostCall::core_conditional_entropy, HostCall::core_mutual_information, HostCall::core_broja,
      HostCall::core_identity_kernel, HostCall::core_compose_kernels, HostCall::core_network, HostCall::core_infer,
      HostCall::core_forget_weights, HostCall::core_assign_weights, HostCall::sgd, HostCall::adam, HostCall::run_async, HostCall::future_all,
      HostCall::future_race, HostCall::sleep, HostCall::dataset, HostCall::dataset_filter, HostCall::dataset_map, HostCall::dataset_select,
      HostCall::dataset_limit, HostCall::dataset_sort, HostCall::dataset_group_by, HostCall::dataset_aggregate, HostCall::dataset_join,
      HostCall::dataset_materialize, HostCall::dataset_explain, HostCall::live_register},
     {Count::Handler});
  for (HostCall n : {HostCall::grad, HostCall::vjp, HostCall::train, HostCall::infer, HostCall::update, HostCall::resume, HostCall::core_kernel,
                        HostCall::evaluation_walk_forward}) {
    // The empty Count is a filler; wrong counts are tried only on entries with the Vm route.
    e[hc(n)] = {Route::Dedicated, {}};
  }
  return e;  // every other index: the callback
}

// Folds Inline and Handler into Vm, because the expectations only say that the machine serves the
// call, not how. The final return covers a value outside the four enumerators.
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
      // Tries one just past the upper bound and one further out. For exact(2) the result is 3, 7
      // and 1; for exact(0) it is 1 and 5, since the guard below keeps lo - 1 from wrapping around
      // in unsigned arithmetic.
      std::vector<uint64_t> w{c.hi + 1, c.hi + 5};
      if (c.lo > 0) w.push_back(c.lo - 1);
      return w;
    }
    // Needs lo of at least 1, because 0 - 1 would wrap to a huge count and the caller allocates
    // that many slots.
    case Count::AtLeast: return {c.lo - 1};
    case Count::Even: return {1, 3};
    // Two and three arguments are the accepted forms, so the values on both sides of them are
    // tried.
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
    // Copies the entry or falls back to the default Expect, which is how an unlisted index comes
    // to require the callback route.
    const Expect want = it == expected.end() ? Expect{} : it->second;
    // A wrong route ends the test here, as the checks below are chosen by the expected route and
    // would only add noise.
    ASSERT_EQ(route_class(host_call_route(i)), want.route);
    if (want.route == Route::Vm) {
      ++served;
      EXPECT_NE(host_call_entry(i).handler, nullptr);
      for (uint64_t n : wrong_counts(want.count)) {
        // Allocates n real slots so the pointer and the count handed to the dispatcher agree.
        std::vector<Slot> args(n);
        // Starts out as a number, so finding null afterwards proves the refused call cleared it.
        Slot out(Value::number(1));
        EXPECT_EQ(dispatch_host_call(*vm, i, args.data(), n, out), ErrorCode::Type) << n;
        EXPECT_TRUE(out.value.is_null());
      }
    } else {
      // Counts dedicated calls as well: 8 dedicated names plus 39 plain callback indices make the
      // 47 expected below.
      ++callback;
      // Without a callback installed, every callback route fails with 13.
      Slot out(Value::number(1));
      // Dedicated calls fail the same way here, because dispatch_host_call sends them to the
      // callback too.
      EXPECT_EQ(dispatch_host_call(*vm, i, nullptr, 0, out), ErrorCode::Format);
      EXPECT_TRUE(out.value.is_null());
    }
  }
  // The two totals must add up to the number of indices walked, 175 + 47 = 222. Adding a call to
  // the list means updating one of them as well as the map above.
  EXPECT_EQ(served, 175u);
  EXPECT_EQ(callback, 47u);
}

// One line of the host-call list, as the list itself states it.
struct ListedCall {
  HostCall call;
  std::string_view name;
  HostRoute route;
  // A bit mask of host_class flags, compared whole and then flag by flag.
  uint8_t classes;
  bool stub;
};

// Expands the list macro into plain rows, one push_back per entry, so the rows keep the list's
// order. The using-directive and the alias R let the expanded tokens resolve inside this function.
std::vector<ListedCall> listed_calls() {
  using namespace host_class;
  using R = HostRoute;
  std::vector<ListedCall> out;
// Takes five parameters to match the list's row shape but drops rule and handler, which a
// ListedCall does not hold. #name turns the enumerator into the expected text.
#define LISTED_SERVE(name, route, rule, classes, handler) \
  out.push_back({HostCall::name, #name, R::route, classes, false});
#define LISTED_STUB(name, route, rule, classes) \
  out.push_back({HostCall::name, #name, R::route, classes, true});
#define LISTED_CALLBACK(name, classes) \
  out.push_back({HostCall::name, #name, R::Callback, classes, false});
  TUVO_HOST_CALL_LIST(LISTED_SERVE, LISTED_STUB, LISTED_CALLBACK)
#undef LISTED_SERVE
#undef LISTED_STUB
#undef LISTED_CALLBACK
  return out;
}

TEST(HostCallTable, EveryTableAgreesWithTheList) {
  const auto listed = listed_calls();
  // Must hold before the loop, which uses a row's position as its call index.
  ASSERT_EQ(listed.size(), bytecode::kHostCallCount);
  auto vm = make_vm();
  for (uint32_t i = 0; i < listed.size(); ++i) {
    const ListedCall& l = listed[i];
    SCOPED_TRACE(std::string(l.name));
    // Numbers follow the order of the list; names and numbers map both ways.
    EXPECT_EQ(hc(l.call), i);
    EXPECT_EQ(bytecode::host_call_name(i), l.name);
    // Together with the line above this checks the round trip, index to name and name back to
    // index.
    EXPECT_EQ(bytecode::host_call_index(l.name), i);

    const HostCallEntry& e = host_call_entry(l.call);
    EXPECT_EQ(e.route, l.route);
    EXPECT_EQ(host_call_route(i), l.route);
    EXPECT_EQ(e.classes, l.classes);
    // The query functions must agree with the mask bit by bit; comparing with 0 turns the masked
    // bits into a bool.
    EXPECT_EQ(host_call_shares_arguments(i), (l.classes & host_class::kShared) != 0);
    EXPECT_EQ(host_call_shares_first_argument(i), (l.classes & host_class::kFirstShared) != 0);
    EXPECT_EQ(host_call_deep_copies_arguments(i), (l.classes & host_class::kDeepCopy) != 0);
    EXPECT_EQ(host_call_allowed_when_restricted(i),
              (l.classes & host_class::kRestrictedOk) != 0);
    EXPECT_EQ(e.stub, l.stub);

    // Each route carries exactly the handler it calls; a stand-in answers 22.
    Slot out(Value::number(1));
    switch (l.route) {
      case HostRoute::Inline:
      case HostRoute::Handler:
        // Stops on a null handler, since the stub branch below calls through the pointer.
        ASSERT_NE(e.handler, nullptr);
        EXPECT_EQ(e.dedicated, nullptr);
        if (l.stub) {
          // Calls the handler directly instead of through dispatch_host_call, so no count refusal
          // can come before the stub's own answer.
          EXPECT_EQ(e.handler(*vm, nullptr, 0, out), ErrorCode::UnsupportedOperation);
        }
        break;
      case HostRoute::Dedicated:
        ASSERT_NE(e.dedicated, nullptr);
        EXPECT_EQ(e.handler, nullptr);
        if (l.stub) {
          EXPECT_EQ(e.dedicated(*vm, nullptr, 0, 0, out), ErrorCode::UnsupportedOperation);
        }
        break;
      case HostRoute::Callback:
        EXPECT_EQ(e.handler, nullptr);
        EXPECT_EQ(e.dedicated, nullptr);
        break;
    }
  }
}

TEST(HostCallTable, CallbackRoutesReachTheCallbackWithTheirIndex) {
  const auto expected = expected_routes();
  auto vm = make_vm();
  auto log = std::make_shared<CallbackLog>();
  set_host_callback(*vm, recording_callback(log));
  std::vector<uint32_t> sent;
  // Runs three indices past the end to cover numbers that name no call.
  for (uint32_t i = 0; i < bytecode::kHostCallCount + 3; ++i) {
    // Leaves out served calls; dedicated ones stay in, as they also reach the callback by this
    // path.
    if (route_class(host_call_route(i)) == Route::Vm) continue;
    sent.push_back(i);
    Slot args[2] = {num(1), num(2)};
    Slot out;
    ASSERT_EQ(dispatch_host_call(*vm, i, args, 2, out), ErrorCode::Ok);
    EXPECT_EQ(out.value.as_number(), 7);
  }
  // Compares whole vectors, so a missing, repeated, reordered or renumbered call fails.
  EXPECT_EQ(log->indices, sent);
  EXPECT_EQ(log->counts, std::vector<uint64_t>(sent.size(), 2));
  // Indices past the list take the callback route too, unchanged.
  EXPECT_EQ(sent.back(), bytecode::kHostCallCount + 2);
}

// Each case passes a count its call accepts, for example one for floor and three for hash_update,
// so the Type error must come from the kinds or values of the arguments.
TEST(HostCallTable, KindChecksOfTheSwitchComeAfterTheCount) {
  auto vm = make_vm();
  struct Case {
    HostCall name;
    std::vector<Slot> args;
  };
  Slot s = str(*vm, "x");
  std::vector<Case> cases = {
      {HostCall::random_seed, {s}},            // a number is needed
      {HostCall::floor, {boolean(true)}},      // a number is needed
      {HostCall::string_concat, {s, num(1)}},  // every argument a string
      {HostCall::assert, {num(1), s}},         // a bool, then a string
      {HostCall::assert, {boolean(true), num(5)}},
      {HostCall::sample_record, {num(1), s, num(2)}},
      {HostCall::array_length, {s}},
      {HostCall::tensor_shape, {num(1)}},
      {HostCall::shared_revoke, {num(1), num(2)}},
      {HostCall::claim_value, {num(1)}},  // a value carrying a claim record
      {HostCall::hash_update, {s, s, str(*vm, "and")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(bytecode::host_call_name(c.name)));
    Slot out(Value::number(1));
    EXPECT_EQ(dispatch_host_call(*vm, hc(c.name), c.args.data(), c.args.size(), out),
              ErrorCode::Type);
    EXPECT_TRUE(out.value.is_null());
  }
}

TEST(HostCallTable, HashUpdateReachesTheHashingBuiltinInBothForms) {
  auto vm = make_vm();
  Slot out;
  std::vector<Slot> two = {str(*vm, "cbf29ce484222325"), str(*vm, "")};
  ASSERT_EQ(dispatch_host_call(*vm, hc(HostCall::hash_update), two.data(), 2, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "cbf29ce484222325");
  // The three-argument form combines two hex states: ff xor f0f is ff0, written back at the full
  // sixteen digits.
  std::vector<Slot> merge = {str(*vm, "00000000000000ff"), str(*vm, "0000000000000f0f"),
                             str(*vm, "xor")};
  ASSERT_EQ(dispatch_host_call(*vm, hc(HostCall::hash_update), merge.data(), 3, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "0000000000000ff0");
}

}  // namespace
}  // namespace tuvo::vm::host_call_table_test

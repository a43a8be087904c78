// Sets: membership under key equality, set_add building new sets, the set algebra's order,
// a set combined with itself, and the refusal of uncertain members.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/possibility.hpp"

namespace tuvo::vm::sets_test {
namespace {

using namespace hostcall_testing;

// The arguments are taken by value, so the pointer handed to the dispatcher stays good until the
// call returns.
ErrorCode call(Vm& vm, HostCall name, std::vector<Slot> args, Slot& out) {
  return dispatch_host_call(vm, hc(name), args.data(), args.size(), out);
}

// Each set_add writes its result to a separate slot, which then becomes the input of the next
// round. Members {3, 1, 2} therefore pass through three results, and the last one is returned.
Slot set_of(Vm& vm, std::vector<Slot> members) {
  Slot s;
  EXPECT_EQ(call(vm, HostCall::set_new, {}, s), ErrorCode::Ok);
  for (Slot& m : members) {
    Slot next;
    EXPECT_EQ(call(vm, HostCall::set_add, {s, m}, next), ErrorCode::Ok);
    s = next;
  }
  return s;
}

// Reads the members in stored order, so comparing the result checks order as well as membership.
// Members have to be numbers.
std::vector<double> numbers(const Slot& set) {
  std::vector<double> out;
  for (const Slot& m : set.value.get<Variant::Set>()->object.values) {
    out.push_back(m.value.as_number());
  }
  return out;
}

TEST(Sets, AddBuildsANewSetAndNeverGrowsTheOld) {
  auto vm = make_vm();
  Slot s = set_of(*vm, {num(1), num(2)});
  Slot again;
  ASSERT_EQ(call(*vm, HostCall::set_add, {s, num(2)}, again), ErrorCode::Ok);
  // Adding a member that is already there still yields a set with its own identity.
  EXPECT_NE(again.value.identity(), s.value.identity());
  EXPECT_EQ(numbers(again), (std::vector<double>{1, 2}));
  Slot more;
  ASSERT_EQ(call(*vm, HostCall::set_add, {s, num(3)}, more), ErrorCode::Ok);
  EXPECT_EQ(numbers(more), (std::vector<double>{1, 2, 3}));
  // Checked after both adds, so a change made to s by either one would show here.
  EXPECT_EQ(numbers(s), (std::vector<double>{1, 2}));
  EXPECT_EQ(call(*vm, HostCall::set_new, {num(1)}, more), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::set_add, {num(1), num(1)}, more), ErrorCode::Type);
}

TEST(Sets, ContainsUsesKeyEquality) {
  auto vm = make_vm();
  Slot arr = array_of(*vm, {num(1)});
  Slot other_arr = array_of(*vm, {num(1)});
  Slot s = set_of(*vm, {str(*vm, "a"), num(0), arr, Slot()});
  auto has = [&](Slot x) {
    Slot out;
    EXPECT_EQ(call(*vm, HostCall::set_contains, {s, x}, out), ErrorCode::Ok);
    return out.value.as_bool();
  };
  EXPECT_TRUE(has(str(*vm, "a")));
  EXPECT_TRUE(has(num(-0.0)));  // 0 equals -0
  EXPECT_TRUE(has(arr));        // arrays by identity
  // Holds the same contents as arr but is a different array.
  EXPECT_FALSE(has(other_arr));
  EXPECT_TRUE(has(Slot()));
  EXPECT_FALSE(has(str(*vm, "b")));
  // NaN is accepted as a query and answered with false, not refused with Type.
  EXPECT_FALSE(has(num(NAN)));
}

TEST(Sets, UncertainOrBoundValuesAreRefused) {
  auto vm = make_vm();
  Slot s = set_of(*vm, {});
  Slot bound = num(1);
  // The value is still a plain 1; the attached record is what gets the slot refused.
  bound.information = make_rc<InformationRecord>();
  Slot possibility(Value::shared<Variant::Possibility>(make_rc<Possibility>()));
  for (Slot bad : {bound, possibility, Slot(Value::state({0.5, 0, 0}))}) {
    Slot out;
    EXPECT_EQ(call(*vm, HostCall::set_contains, {s, bad}, out), ErrorCode::Type);
    EXPECT_EQ(call(*vm, HostCall::set_add, {s, bad}, out), ErrorCode::Type);
    // Both refusals leave the fresh slot null.
    EXPECT_TRUE(out.value.is_null());
  }
}

TEST(Sets, AlgebraKeepsOrder) {
  auto vm = make_vm();
  Slot a = set_of(*vm, {num(3), num(1), num(2)});
  Slot b = set_of(*vm, {num(4), num(2), num(5), num(3)});
  Slot out;
  ASSERT_EQ(call(*vm, HostCall::set_union, {a, b}, out), ErrorCode::Ok);
  // The left set's members come first in their own order, then those of b that a lacks: 3, 1, 2,
  // then 4 and 5, with 2 and 3 skipped.
  EXPECT_EQ(numbers(out), (std::vector<double>{3, 1, 2, 4, 5}));
  ASSERT_EQ(call(*vm, HostCall::set_intersect, {a, b}, out), ErrorCode::Ok);
  // The order is the left operand's, giving 3, 2; following b would give 2, 3.
  EXPECT_EQ(numbers(out), (std::vector<double>{3, 2}));
  ASSERT_EQ(call(*vm, HostCall::set_difference, {a, b}, out), ErrorCode::Ok);
  EXPECT_EQ(numbers(out), (std::vector<double>{1}));
  EXPECT_EQ(call(*vm, HostCall::set_union, {a, num(1)}, out), ErrorCode::Type);
}

TEST(Sets, ASetCombinedWithItself) {
  auto vm = make_vm();
  Slot a = set_of(*vm, {num(1), num(2)});
  Slot out;
  ASSERT_EQ(call(*vm, HostCall::set_intersect, {a, a}, out), ErrorCode::Ok);
  EXPECT_EQ(numbers(out), (std::vector<double>{1, 2}));
  // Nothing is filtered out here, yet the result is a new set and not a itself.
  EXPECT_NE(out.value.identity(), a.value.identity());
  ASSERT_EQ(call(*vm, HostCall::set_difference, {a, a}, out), ErrorCode::Ok);
  EXPECT_TRUE(numbers(out).empty());
  ASSERT_EQ(call(*vm, HostCall::set_union, {a, a}, out), ErrorCode::Ok);
  EXPECT_EQ(numbers(out), (std::vector<double>{1, 2}));
}

TEST(Sets, ChargeFollowsCapacity) {
  auto vm = make_vm();
  Slot s = set_of(*vm, {num(1), num(2), num(3)});
  // A fixed 80 bytes plus 104 for each of the three members, 392 in all, so growing one member at
  // a time leaves no spare room charged.
  EXPECT_EQ(s.value.get<Variant::Set>()->object.values.charge.bytes, 80u + 104u * 3);
}

}  // namespace
}  // namespace tuvo::vm::sets_test

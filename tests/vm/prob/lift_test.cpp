// Operators lifted over possibilities, distributions and paths: results, identities and
// weights, the refusals of mismatched operands, and the limits of unary lifting.
#include <gtest/gtest.h>

#include <vector>

#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/vm.hpp"
#include "vm/vm_accessors.hpp"
#include "vm/vm_step.hpp"
#include "../vm_test_support.hpp"

namespace tuvo::vm {
namespace {

using namespace tuvo::vm::testing;

class Lift : public ::testing::Test {
 protected:
  Lift() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  Slot poss(std::vector<double> xs, uint64_t id, std::optional<std::vector<double>> w = {}) {
    Possibility p;
    for (double x : xs) p.alternatives.push_back(Slot(Value::number(x)));
    p.weights = std::move(w);
    p.id = id;
    SlotResult r = possibility_slot(*vm_, std::move(p));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot paths(std::vector<double> xs, uint64_t id) {
    PathSet set;
    set.id = id;
    for (double x : xs) set.entries.push_back(PathEntry{Slot(Value::number(x)), 0.5, true});
    return Slot(Value::shared<Variant::Paths>(make_rc<PathSet>(std::move(set))));
  }
  static Slot num(double d) { return Slot(Value::number(d)); }

  std::unique_ptr<Vm> vm_;
};

// The alternatives of a possibility result as numbers (booleans as 0 and 1).
std::vector<double> values_of(const Slot& s) {
  std::vector<double> out;
  for (const Slot& a : s.value.get<Variant::Possibility>()->alternatives) {
    out.push_back(a.value.is_bool() ? (a.value.as_bool() ? 1 : 0) : a.value.as_number());
  }
  return out;
}

TEST_F(Lift, BinaryTable) {
  const Slot x = poss({1, 2, 3}, 7);
  const Slot y = poss({1, 2, 3}, 8);
  const Slot d = poss({1, 2}, 9, std::vector<double>{0.25, 0.75});
  const Slot d2 = poss({1, 2}, 9, std::vector<double>{0.5, 0.5});
  const Slot small = poss({1, 2}, 10);
  struct Case {
    const char* name;
    Slot l, r;
    uint32_t mode, op;
    ErrorCode code;
    std::vector<double> values;
    uint64_t id;
    std::optional<std::vector<double>> weights;
  } cases[] = {
      {"x + x", x, x, 0, 0, ErrorCode::Ok, {2, 4, 6}, 7, {}},
      {"x + y of other ids", x, y, 0, 0, ErrorCode::UnsupportedOperation, {}, 0, {}},
      {"distribution + 1", d, num(1), 0, 0, ErrorCode::Ok, {2, 3}, 9, std::vector<double>{0.25, 0.75}},
      {"unequal weights", d, d2, 0, 0, ErrorCode::UnsupportedOperation, {}, 0, {}},
      {"10 - x", num(10), small, 0, 1, ErrorCode::Ok, {9, 8}, 10, {}},
      {"x == 2", small, num(2), 1, 0, ErrorCode::Ok, {0, 1}, 10, {}},
      {"x * 0 keeps both", small, num(0), 0, 2, ErrorCode::Ok, {0, 0}, 10, {}},
      {"x / 0", small, num(0), 0, 3, ErrorCode::Type, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot out;
    ASSERT_EQ(lift_binary_op(*vm_, c.l, c.r, c.mode, c.op, out), c.code);
    if (c.code != ErrorCode::Ok) continue;
    EXPECT_EQ(values_of(out), c.values);
    const Possibility& p = *out.value.get<Variant::Possibility>();
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.weights, c.weights);
  }
}

TEST_F(Lift, Paths) {
  Slot out;
  ASSERT_EQ(lift_binary_op(*vm_, paths({1, 2}, 3), num(1), 0, 0, out), ErrorCode::Ok);
  const PathSet& p = *out.value.get<Variant::Paths>();
  EXPECT_EQ(p.id, 3u);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[1].value.value.as_number(), 3);
  EXPECT_EQ(p.entries[1].weight, 0.5);
  EXPECT_EQ(lift_binary_op(*vm_, paths({1, 2}, 3), paths({1, 2}, 4), 0, 0, out),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(lift_binary_op(*vm_, paths({1, 2}, 3), paths({1}, 3), 0, 0, out),
            ErrorCode::UnsupportedOperation);
}

TEST_F(Lift, UnaryLimits) {
  Slot nested = num(1);
  for (int i = 0; i < 64; ++i) {
    Possibility p;
    p.alternatives.push_back(nested);
    p.id = 1;
    nested = possibility_slot(*vm_, std::move(p)).slot;
  }
  Slot out;
  EXPECT_EQ(lift_unary_op(*vm_, nested, out, 0), ErrorCode::Limit);
  const Slot x = poss({1, -2}, 5);
  ASSERT_EQ(lift_unary_op(*vm_, x, out, 0), ErrorCode::Ok);
  EXPECT_EQ(values_of(out), (std::vector<double>{-1, 2}));
  vm_->instructions = vm_->instruction_limit;
  EXPECT_EQ(lift_unary_op(*vm_, x, out, 0), ErrorCode::Limit);
  vm_->instructions = 0;
  vm_->cancel_flag->set.store(true);
  EXPECT_EQ(lift_unary_op(*vm_, x, out, 0), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace tuvo::vm

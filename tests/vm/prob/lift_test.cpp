// Operators lifted over possibilities, distributions and paths: results, identities and
// weights, the refusals of mismatched operands, and the limits of unary lifting.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::lift_test {
namespace {

using namespace tuvo::vm::testing;

// The lifting functions are called directly on a vm whose chunk is a single HALT, with operands
// built by hand so that their ids, weights and branches are known. Two uncertain operands combine
// entry by entry only if they agree in id, size and weights; otherwise the call is refused. A
// plain operand is applied to each entry, and the result keeps the uncertain operand's id and
// weights. Nesting, instruction charges and cancellation are tested separately, since binary
// lifting of paths and unary lifting have different depth limits.
class Lift : public ::testing::Test {
 protected:
  Lift() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  // Without w the result is a plain possibility, with w a distribution. Two calls with the same id
  // stand for the same uncertain value, whatever slots they return.
  Slot poss(std::vector<double> xs, uint64_t id, std::optional<std::vector<double>> w = {}) {
    Possibility p;
    for (double x : xs) p.alternatives.push_back(Slot(Value::number(x)));
    p.weights = std::move(w);
    p.id = id;
    SlotResult r = possibility_slot(*vm_, std::move(p));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  // Each entry gets weight 0.5 and branch true however many there are, so the weights need not add
  // up to 1.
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
  // These operands differ in one respect at a time: y has the values of x under another id, and d2
  // has the id and values of d with other weights.
  const Slot x = poss({1, 2, 3}, 7);
  const Slot y = poss({1, 2, 3}, 8);
  const Slot d = poss({1, 2}, 9, std::vector<double>{0.25, 0.75});
  const Slot d2 = poss({1, 2}, 9, std::vector<double>{0.5, 0.5});
  const Slot small = poss({1, 2}, 10);
  struct Case {
    const char* name;
    Slot l, r;
    // In mode 0, op 0 adds, 1 subtracts, 2 multiplies and 3 divides. In mode 1, op 0 tests
    // equality.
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
  // First the ids differ, then the ids agree but the entry counts do not. Either one is enough for
  // a refusal.
  EXPECT_EQ(lift_binary_op(*vm_, paths({1, 2}, 3), paths({1, 2}, 4), 0, 0, out),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(lift_binary_op(*vm_, paths({1, 2}, 3), paths({1}, 3), 0, 0, out),
            ErrorCode::UnsupportedOperation);
}

// Takes a nested chain of one-entry path sets apart level by level, so that dropping it
// takes no native stack either.
void dismantle(Slot s) {
  while (s.value.is(Variant::Paths)) {
    PathSet* p = const_cast<PathSet*>(s.value.get<Variant::Paths>());
    if (p->entries.empty()) return;
    // The inner slot is moved out before s is overwritten, since that assignment can free the set
    // holding it. The set is then released with an emptied entry, so just one level is destroyed
    // at a time.
    Slot inner = std::move(p->entries[0].value);
    s = std::move(inner);
  }
}

TEST_F(Lift, DeeplyNestedPathsTakeNoNativeStack) {
  constexpr int kDepth = 100000;
  Slot nested = num(1);
  for (int i = 0; i < kDepth; ++i) {
    PathSet set;
    set.id = 9;
    // Branches alternate so that a level lost or swapped by the lifting can be noticed. The
    // outermost set is made last, with i = kDepth - 1.
    set.entries.push_back(PathEntry{std::move(nested), 1.0, i % 2 == 0});
    nested = Slot(Value::shared<Variant::Paths>(make_rc<PathSet>(std::move(set))));
  }
  Slot out;
  ASSERT_EQ(lift_binary_op(*vm_, nested, num(1), 0, 0, out), ErrorCode::Ok);
  // The walk uses a pointer into out and copies no slots. At depth d the matching loop index was
  // kDepth - 1 - d, which gives the expected branch.
  const Slot* at = &out;
  int depth = 0;
  while (at->value.is(Variant::Paths)) {
    const PathSet& p = *at->value.get<Variant::Paths>();
    ASSERT_EQ(p.id, 9u);
    ASSERT_EQ(p.entries.size(), 1u);
    ASSERT_EQ(p.entries[0].branch, std::optional<bool>((kDepth - 1 - depth) % 2 == 0));
    at = &p.entries[0].value;
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(at->value.as_number(), 2);
  // Both chains are as deep as each other, so each has to be taken apart before its slot goes out
  // of scope.
  dismantle(std::move(out));
  dismantle(std::move(nested));
}

TEST_F(Lift, NestedPathsPairEntriesLevelByLevel) {
  // Both operands nested alike: each level pairs entries; a mismatch deep down is refused.
  PathSet inner_l, inner_r, outer_l, outer_r;
  // The ids match at both levels, so the first entries pair again inside: 1 + 10 = 11 and 2 + 20 =
  // 22. The plain second entries give 5 + 6 = 11.
  inner_l.id = inner_r.id = 2;
  inner_l.entries = {PathEntry{num(1), 0.5, true}, PathEntry{num(2), 0.5, false}};
  inner_r.entries = {PathEntry{num(10), 0.5, true}, PathEntry{num(20), 0.5, false}};
  outer_l.id = outer_r.id = 1;
  outer_l.entries = {PathEntry{Slot(Value::shared<Variant::Paths>(make_rc<PathSet>(inner_l))), 0.25, true},
                     PathEntry{num(5), 0.75, false}};
  outer_r.entries = {PathEntry{Slot(Value::shared<Variant::Paths>(make_rc<PathSet>(inner_r))), 0.25, true},
                     PathEntry{num(6), 0.75, false}};
  Slot l(Value::shared<Variant::Paths>(make_rc<PathSet>(outer_l)));
  Slot r(Value::shared<Variant::Paths>(make_rc<PathSet>(outer_r)));
  Slot out;
  ASSERT_EQ(lift_binary_op(*vm_, l, r, 0, 0, out), ErrorCode::Ok);
  const PathSet& o = *out.value.get<Variant::Paths>();
  ASSERT_EQ(o.entries.size(), 2u);
  EXPECT_EQ(o.entries[0].weight, 0.25);
  EXPECT_EQ(o.entries[1].value.value.as_number(), 11);
  const PathSet& i = *o.entries[0].value.value.get<Variant::Paths>();
  EXPECT_EQ(i.id, 2u);
  EXPECT_EQ(i.entries[0].value.value.as_number(), 11);
  EXPECT_EQ(i.entries[1].value.value.as_number(), 22);
  EXPECT_EQ(i.entries[1].branch, std::optional<bool>(false));

  // Only the inner id changes, while the outer sets still match, so the mismatch is met one level
  // down. The sets were copied when l and r were made, so this edit needs new slots to take
  // effect.
  inner_r.id = 3;
  outer_r.entries[0].value = Slot(Value::shared<Variant::Paths>(make_rc<PathSet>(inner_r)));
  Slot r2(Value::shared<Variant::Paths>(make_rc<PathSet>(outer_r)));
  EXPECT_EQ(lift_binary_op(*vm_, l, r2, 0, 0, out), ErrorCode::UnsupportedOperation);
}

TEST_F(Lift, UnaryLimits) {
  Slot nested = num(1);
  // Each level wraps the previous one in a possibility with one alternative. At 64 levels unary
  // lifting gives up with Limit, unlike the path chain above, which is lifted at any depth tried.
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
  // A used-up budget is reported as Limit here too. The counter is then set back to 0, so that the
  // cancel flag is the only reason left for the last call to fail.
  vm_->instructions = vm_->instruction_limit;
  EXPECT_EQ(lift_unary_op(*vm_, x, out, 0), ErrorCode::Limit);
  vm_->instructions = 0;
  vm_->cancel_flag->set.store(true);
  EXPECT_EQ(lift_unary_op(*vm_, x, out, 0), ErrorCode::Cancelled);
}

TEST_F(Lift, UnaryOnPlainValues) {
  struct Case {
    const char* name;
    Value operand;
    // Op 0 negates numbers and op 1 inverts booleans; neither converts the other kind.
    uint32_t op;
    ErrorCode code;
  } cases[] = {
      {"negate a number", Value::number(2), 0, ErrorCode::Ok},
      {"not a boolean", Value::boolean(true), 1, ErrorCode::Ok},
      {"negate a boolean", Value::boolean(true), 0, ErrorCode::Type},
      {"not a number", Value::number(1), 1, ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot out;
    const uint64_t before = vm_->instructions;
    ASSERT_EQ(lift_unary_op(*vm_, Slot(c.operand), out, c.op), c.code);
    // The unit is charged before the kind is checked, so the refused operands cost one as well.
    EXPECT_EQ(vm_->instructions, before + 1);  // one unit per lifted value, plain ones too
  }
  Slot out;
  ASSERT_EQ(lift_unary_op(*vm_, num(-0.0), out, 0), ErrorCode::Ok);
  // Negating -0.0 must give +0.0. The two compare equal, so only the sign bit can tell them apart.
  EXPECT_FALSE(std::signbit(out.value.as_number()));
  // The step's UNARY goes through the lifting, so a used-up budget is its limit too.
  vm_->instructions = vm_->instruction_limit;
  EXPECT_EQ(apply_unary_value_operation(*vm_, num(1), 0, out), ErrorCode::Limit);
}

}  // namespace
}  // namespace tuvo::vm::lift_test

// Entropy, conditional entropy and mutual information of joint states: the names they take,
// the groups they form, what they charge, the checks on weights and results, and the node each
// result carries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "vm/values/heap.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/info_measures.hpp"
#include "vm/prob/joint_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/prob/possibility.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::info_measures_test {
namespace {

using namespace tuvo::vm::prob_testing;
using bytecode::HostCall;
using bytecode::host_call_number;

constexpr uint32_t kEntropy = host_call_number(HostCall::core_entropy);
constexpr uint32_t kConditional = host_call_number(HostCall::core_conditional_entropy);
constexpr uint32_t kMutual = host_call_number(HostCall::core_mutual_information);

class InfoMeasures : public ProbValues {
 protected:
  // An array of name strings.
  Slot names(std::vector<const char*> list) {
    std::vector<Slot> items;
    for (const char* n : list) items.push_back(str(n));
    return arr(items);
  }
  // The joint over a;b whose variables always agree: rows (0, 0) and (1, 1), weight 0.5 each.
  Slot agreeing() {
    return table({{num(0), num(0), num(0.5)}, {num(1), num(1), num(0.5)}}, "a;b");
  }
  // A table joint record over `vars` with the given rows, weights used exactly as given.
  JointState record(std::vector<const char*> vars, std::vector<std::vector<double>> cells,
                    std::vector<double> weights) {
    JointState j;
    for (const char* v : vars) j.names.push_back(arc_str_from(v));
    for (size_t r = 0; r < cells.size(); ++r) {
      JointRow row;
      for (double c : cells[r]) row.values.push_back(num(c));
      row.weight = weights[r];
      j.rows.push_back(std::move(row));
    }
    return j;
  }
  Expected<double, ErrorCode> entropy(const JointState& j, std::vector<uint64_t> columns) {
    return marginal_entropy(*vm_, j, columns);
  }
  // A measure through the host-call switch: its code, and the result on success.
  ErrorCode call(uint32_t index, std::vector<Slot> args, Slot* result = nullptr) {
    Slot out;
    ErrorCode e = dispatch_host_call(*vm_, index, args.data(), args.size(), out);
    if (result) *result = out;
    return e;
  }
  double measure(uint32_t index, std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(index, std::move(args), &out), ErrorCode::Ok);
    return out.value.is_number() ? out.value.as_number() : NAN;
  }
};

TEST_F(InfoMeasures, VariableColumns) {
  Slot j = ok(joint_build(*vm_, std::vector<Slot>{num(1), num(2), num(3)}, "independent:a,b,c"));
  const auto& vars = j.value.get<Variant::JointState>()->names;
  struct Case {
    const char* name;
    Slot arg;
    ErrorCode code;
    std::vector<uint64_t> columns;
  } cases[] = {
      {"sorted", names({"c", "a"}), ErrorCode::Ok, {0, 2}},
      {"all", names({"b", "c", "a"}), ErrorCode::Ok, {0, 1, 2}},
      {"not an array", str("a"), ErrorCode::Type, {}},
      {"not a string", arr({str("a"), num(1)}), ErrorCode::Type, {}},
      {"empty", names({}), ErrorCode::InvalidParameters, {}},
      {"too many", names({"a", "b", "c", "a"}), ErrorCode::InvalidParameters, {}},
      {"unknown", names({"a", "d"}), ErrorCode::InvalidParameters, {}},
      {"not trimmed", names({"a "}), ErrorCode::InvalidParameters, {}},
      {"twice", names({"b", "b"}), ErrorCode::InvalidParameters, {}},
      // Elements are checked in order: the unknown name comes before the number.
      {"unknown first", arr({str("z"), num(1)}), ErrorCode::InvalidParameters, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = variable_columns(vars, c.arg);
    ASSERT_EQ(r ? ErrorCode::Ok : r.error(), c.code);
    if (r) {
      EXPECT_EQ(*r, c.columns);
    }
  }
}

TEST_F(InfoMeasures, TableEntropies) {
  // 0.5 + 0.75 × log2(4/3), to the last bit.
  EXPECT_EQ(measure(kEntropy, {table({{num(0), num(0.25)}, {num(1), num(0.75)}}, "x"),
                               names({"x"})}),
            0.8112781244591328);
  // One row of weight 1: nothing uncertain, and +0 rather than -0.
  Slot single = table({{num(3), str("s"), num(1)}}, "a;b");
  for (auto list : {std::vector<const char*>{"a"}, {"b"}, {"a", "b"}}) {
    const double h = measure(kEntropy, {single, names(list)});
    EXPECT_EQ(h, 0);
    EXPECT_FALSE(std::signbit(h));
  }
  // Rows that differ only in an unselected column form one group.
  Slot split = table({{num(7), num(1), num(0.5)}, {num(7), num(2), num(0.5)}}, "a;b");
  EXPECT_EQ(measure(kEntropy, {split, names({"a"})}), 0);
  EXPECT_EQ(measure(kEntropy, {split, names({"b", "a"})}), 1);
  // -0 and +0 are one value; strings group by their bytes.
  Slot zeros = table({{num(-0.0), str("p"), num(0.5)}, {num(0.0), str("p"), num(0.5)}}, "a;b");
  EXPECT_EQ(measure(kEntropy, {zeros, names({"a", "b"})}), 0);
  // A NaN cell equals nothing, itself included: two NaN rows are two groups.
  JointState nans = record({"a"}, {{NAN}, {NAN}}, {0.5, 0.5});
  auto h = entropy(nans, {0});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, 1);
}

TEST_F(InfoMeasures, AgreeingVariables) {
  Slot j = agreeing();
  EXPECT_EQ(measure(kEntropy, {j, names({"a"})}), 1);
  EXPECT_EQ(measure(kEntropy, {j, names({"b"})}), 1);
  EXPECT_EQ(measure(kEntropy, {j, names({"a", "b"})}), 1);
  EXPECT_EQ(measure(kMutual, {j, names({"a"}), names({"b"})}), 1);
  EXPECT_EQ(measure(kConditional, {j, names({"a"}), names({"b"})}), 0);
  EXPECT_EQ(measure(kConditional, {j, names({"a"}), names({"a"})}), 0);
  EXPECT_EQ(measure(kMutual, {j, names({"a"}), names({"a"})}), 1);
}

TEST_F(InfoMeasures, IndependentBits) {
  // Two fair independent bits: each 1 bit, together 2, sharing nothing.
  Slot j = table({{num(0), num(0), num(0.25)},
                  {num(0), num(1), num(0.25)},
                  {num(1), num(0), num(0.25)},
                  {num(1), num(1), num(0.25)}},
                 "a;b");
  EXPECT_EQ(measure(kEntropy, {j, names({"a", "b"})}), 2);
  EXPECT_EQ(measure(kConditional, {j, names({"a"}), names({"b"})}), 1);
  EXPECT_EQ(measure(kMutual, {j, names({"a"}), names({"b"})}), 0);
}

TEST_F(InfoMeasures, ArgumentErrors) {
  Slot j = agreeing();
  struct Case {
    const char* name;
    uint32_t index;
    std::vector<Slot> args;
    ErrorCode code;
  } cases[] = {
      {"entropy with 3", kEntropy, {j, names({"a"}), names({"b"})}, ErrorCode::Type},
      {"entropy with 1", kEntropy, {j}, ErrorCode::Type},
      {"conditional with 2", kConditional, {j, names({"a"})}, ErrorCode::Type},
      {"mutual with 4", kMutual, {j, names({"a"}), names({"b"}), names({"b"})}, ErrorCode::Type},
      {"no joint", kEntropy, {num(1), names({"a"})}, ErrorCode::Type},
      {"names not an array", kEntropy, {j, str("a")}, ErrorCode::Type},
      {"name not a string", kEntropy, {j, arr({num(0)})}, ErrorCode::Type},
      {"given not an array", kConditional, {j, names({"a"}), str("b")}, ErrorCode::Type},
      {"empty", kEntropy, {j, names({})}, ErrorCode::InvalidParameters},
      {"too many", kEntropy, {j, names({"a", "b", "a"})}, ErrorCode::InvalidParameters},
      {"unknown", kMutual, {j, names({"a"}), names({"c"})}, ErrorCode::InvalidParameters},
      {"twice", kEntropy, {j, names({"a", "a"})}, ErrorCode::InvalidParameters},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot out(Value::number(42));
    EXPECT_EQ(information_measure(*vm_, c.index, c.args.data(), c.args.size(), out), c.code);
    EXPECT_EQ(out.value.as_number(), 42);  // untouched
  }
}

TEST_F(InfoMeasures, WeightsAreCheckedNotRenormalised) {
  struct Case {
    const char* name;
    std::vector<double> weights;
    ErrorCode code;
  } cases[] = {
      {"nan", {0.5, NAN}, ErrorCode::InvalidDistribution},
      {"infinite", {INFINITY, 0.5}, ErrorCode::InvalidDistribution},
      {"negative", {1.5, -0.5}, ErrorCode::InvalidDistribution},
      {"negative zero", {1, -0.0}, ErrorCode::Ok},
      {"over by 2e-12", {0.5, 0.5 + 2e-12}, ErrorCode::InvalidDistribution},
      {"under by 2e-12", {0.5, 0.5 - 2e-12}, ErrorCode::InvalidDistribution},
      {"over by 5e-13", {0.5, 0.5 + 5e-13}, ErrorCode::Ok},
      {"under by 5e-13", {0.5, 0.5 - 5e-13}, ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JointState j = record({"a"}, {{0}, {1}}, c.weights);
    auto h = entropy(j, {0});
    ASSERT_EQ(h ? ErrorCode::Ok : h.error(), c.code);
    if (!h) continue;
    // The weights as given, in row order.
    double expected = 0;
    for (double w : c.weights) {
      if (w > 0) expected -= w * std::log2(w);
    }
    EXPECT_EQ(*h, expected);
  }
  // Group weights are summed in row order: 0.1 + 0.2 + 0.7 of one value is not exactly 1,
  // but within the tolerance, and one group of that weight has a tiny negative entropy,
  // which is given as 0.
  JointState one = record({"a"}, {{0}, {0}, {0}}, {0.1, 0.2, 0.7});
  auto h = entropy(one, {0});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, 0);
}

TEST_F(InfoMeasures, FinalCheck) {
  struct Case {
    double value;
    ErrorCode code;
    double result;
  } cases[] = {
      {0.5, ErrorCode::Ok, 0.5},       {-1e-10, ErrorCode::Ok, 0},
      {-0.0, ErrorCode::Ok, 0},        {-2e-10, ErrorCode::InvalidDistribution, 0},
      {NAN, ErrorCode::InvalidDistribution, 0}, {INFINITY, ErrorCode::InvalidDistribution, 0},
      {-INFINITY, ErrorCode::InvalidDistribution, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = finish_measure(c.value);
    ASSERT_EQ(r ? ErrorCode::Ok : r.error(), c.code);
    if (!r) continue;
    EXPECT_EQ(*r, c.result);
    EXPECT_FALSE(std::signbit(*r));
  }
}

TEST_F(InfoMeasures, WorkUnitsAreChargedUpFront) {
  // 5 rows over 2 of 3 columns: 5 × 5 × 2 units.
  JointState j = record({"a", "b", "c"},
                        {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 2, 2}},
                        {0.2, 0.2, 0.2, 0.2, 0.2});
  vm_->instructions = 1000;
  vm_->instruction_limit = 1050;
  ASSERT_TRUE(entropy(j, {0, 2}));
  EXPECT_EQ(vm_->instructions, 1050u);
  // With one unit too few nothing is charged and no row is read: a NaN weight would be
  // another error.
  j.rows[0].weight = NAN;
  vm_->instructions = 1000;
  vm_->instruction_limit = 1049;
  auto limited = entropy(j, {0, 2});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), ErrorCode::Limit);
  EXPECT_EQ(vm_->instructions, 1000u);
  // A count already past the limit leaves no room at all.
  vm_->instructions = 2000;
  EXPECT_EQ(entropy(j, {0}).error(), ErrorCode::Limit);
  // Units charged before a failure stay charged.
  vm_->instructions = 0;
  vm_->instruction_limit = 1000;
  EXPECT_EQ(entropy(j, {0}).error(), ErrorCode::InvalidDistribution);
  EXPECT_EQ(vm_->instructions, 25u);
}

TEST_F(InfoMeasures, CombinedMeasuresKeepEarlierCharges) {
  // Mutual information of a and b over 2 rows: H(a, b) costs 8 units, then H(a) and H(b)
  // 4 each. Room for 12 lets H(a, b) and H(a) run and stops at H(b), whose units are not
  // taken; the earlier ones stay taken.
  Slot j = agreeing();
  vm_->instructions = 0;
  vm_->instruction_limit = 15;
  std::vector<Slot> args = {j, names({"a"}), names({"b"})};
  Slot out;
  EXPECT_EQ(information_measure(*vm_, kMutual, args.data(), args.size(), out), ErrorCode::Limit);
  EXPECT_EQ(vm_->instructions, 12u);
  vm_->instructions = 0;
  vm_->instruction_limit = 16;
  EXPECT_EQ(information_measure(*vm_, kMutual, args.data(), args.size(), out), ErrorCode::Ok);
  EXPECT_EQ(vm_->instructions, 16u);
}

TEST_F(InfoMeasures, RoomNearTheTopOfTheCount) {
  // 2 rows over 1 column need 4 units; the room is the limit minus the count, with no
  // wrap-around when both are near 2^64.
  JointState j = record({"a"}, {{0}, {1}}, {0.5, 0.5});
  vm_->instruction_limit = ~uint64_t{0};
  vm_->instructions = ~uint64_t{0} - 3;
  EXPECT_EQ(entropy(j, {0}).error(), ErrorCode::Limit);
  vm_->instructions = ~uint64_t{0} - 4;
  EXPECT_TRUE(entropy(j, {0}));
  EXPECT_EQ(vm_->instructions, ~uint64_t{0});
}

TEST_F(InfoMeasures, HeapChargeLastsForTheCallOnly) {
  JointState j = record({"a"}, {{0}, {1}, {2}, {3}}, {0.25, 0.25, 0.25, 0.25});
  const uint64_t before = heap_used(*vm_->heap);
  ASSERT_TRUE(entropy(j, {0}));
  EXPECT_EQ(heap_used(*vm_->heap), before);
  j.rows[3].weight = -1;
  EXPECT_EQ(entropy(j, {0}).error(), ErrorCode::InvalidDistribution);
  EXPECT_EQ(heap_used(*vm_->heap), before);
  // Room for fewer than 16 bytes per row: refused with 16, nothing left charged.
  j.rows[3].weight = 0.25;
  ASSERT_EQ(heap_set_limit(*vm_->heap, before + 63), ErrorCode::Ok);
  EXPECT_EQ(entropy(j, {0}).error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*vm_->heap), before);
  ASSERT_EQ(heap_set_limit(*vm_->heap, before + 64), ErrorCode::Ok);
  EXPECT_TRUE(entropy(j, {0}));
  EXPECT_EQ(heap_used(*vm_->heap), before);
}

TEST_F(InfoMeasures, HandlerLeavesTheHeapAsItWas) {
  Slot j = agreeing();
  std::vector<Slot> bad = {num(1), names({"a"}), names({"b"})};
  std::vector<Slot> args = {j, names({"a"}), names({"b"})};
  heap_sweep(*vm_->heap);
  const uint64_t before = heap_used(*vm_->heap);
  Slot out;
  EXPECT_EQ(information_measure(*vm_, kMutual, bad.data(), bad.size(), out), ErrorCode::Type);
  EXPECT_EQ(heap_used(*vm_->heap), before);
  // A limit met in the middle of the computation.
  vm_->instructions = 0;
  vm_->instruction_limit = 10;
  EXPECT_EQ(information_measure(*vm_, kMutual, args.data(), args.size(), out), ErrorCode::Limit);
  EXPECT_EQ(heap_used(*vm_->heap), before);
  // On success only the result's node (and its strings) is new.
  vm_->instruction_limit = 1000;
  ASSERT_EQ(information_measure(*vm_, kMutual, args.data(), args.size(), out), ErrorCode::Ok);
  ASSERT_TRUE(out.derivation);
  EXPECT_GT(heap_used(*vm_->heap), before);
}

TEST_F(InfoMeasures, ComponentJoints) {
  Slot coin = distribution({{num(1), 0.5}, {num(2), 0.5}});
  Slot quarter = distribution({{str("u"), 0.25}, {str("v"), 0.75}});
  Slot j = ok(joint_build(*vm_, std::vector<Slot>{coin, num(3), str("s"), quarter},
                          "independent:c,n,s,q"));
  // Stored in name order: c, n, q, s.
  EXPECT_EQ(measure(kEntropy, {j, names({"c", "n"})}), 1);
  EXPECT_EQ(measure(kEntropy, {j, names({"n", "s"})}), 0);
  EXPECT_EQ(measure(kEntropy, {j, names({"q"})}), 0.8112781244591328);
  EXPECT_EQ(measure(kEntropy, {j, names({"q", "c", "s"})}), 1 + 0.8112781244591328);
  const double mi = measure(kMutual, {j, names({"c", "n"}), names({"q", "s"})});
  EXPECT_EQ(mi, 0);
  EXPECT_FALSE(std::signbit(mi));
  // H(c, q) − H(c), each rounded on its own.
  EXPECT_EQ(measure(kConditional, {j, names({"q"}), names({"c"})}),
            (1 + 0.8112781244591328) - 1);
  // A distribution of n alternatives costs n × n units.
  vm_->instructions = 0;
  EXPECT_EQ(measure(kEntropy, {j, names({"c", "q"})}), 1 + 0.8112781244591328);
  EXPECT_EQ(vm_->instructions, 8u);
}

TEST_F(InfoMeasures, ComponentRefusals) {
  Slot maybe = possibility({num(1), num(2)});
  Slot inner = agreeing();
  struct Case {
    const char* name;
    Slot component;
    ErrorCode code;
  } cases[] = {
      {"possibility", maybe, ErrorCode::UnsupportedOperation},
      {"joint", inner, ErrorCode::UnsupportedOperation},
      {"function", Slot(Value::function(0)), ErrorCode::UnsupportedOperation},
      {"two-outcome distribution", Slot(Value::distribution(0.5, 0.5)), ErrorCode::Ok},
      {"state", state(0.3), ErrorCode::Ok},
      {"array", arr({num(1)}), ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JointState j;
    j.names = {arc_str_from("a"), arc_str_from("b")};
    j.components = {c.component, num(1)};
    auto h = entropy(j, {0, 1});
    ASSERT_EQ(h ? ErrorCode::Ok : h.error(), c.code);
    if (h) {
      EXPECT_EQ(*h, 0);
    }
    // The other column alone is never read.
    EXPECT_TRUE(entropy(j, {1}));
  }
  // Components that do not match the names.
  JointState short_one;
  short_one.names = {arc_str_from("a"), arc_str_from("b")};
  short_one.components = {num(1)};
  EXPECT_EQ(entropy(short_one, {0}).error(), ErrorCode::UnsupportedOperation);
  // A distribution's weights are checked like rows'.
  Possibility p;
  p.alternatives = {num(1), num(2)};
  p.weights = std::vector<double>{0.5, 0.5 + 2e-12};
  Slot off(Value::shared<Variant::Possibility>(make_rc<Possibility>(std::move(p))));
  JointState j;
  j.names = {arc_str_from("a")};
  j.components = {off};
  EXPECT_EQ(entropy(j, {0}).error(), ErrorCode::InvalidDistribution);
}

TEST_F(InfoMeasures, ResultNode) {
  Slot j = ok(joint_build(*vm_, std::vector<Slot>{num(1), num(2), num(3)}, "independent:a,b,c"));
  j.derivation = new_provenance_value(*vm_, kDerivationOperation, "joint", {}, "", 0, "s", "none");
  ASSERT_TRUE(j.derivation);
  const uint64_t node_revision = j.derivation->revision;
  vm_->revision = node_revision + 5;  // the node's revision, not the machine's
  struct Case {
    uint32_t index;
    std::vector<Slot> args;
    const char* operation;
    std::string summary;
  } cases[] = {
      {kEntropy, {j, names({"c", "a"})}, "entropy", "names=a,c"},
      {kConditional, {j, names({"b"}), names({"a"})}, "conditional_entropy", "names=b;a"},
      {kMutual, {j, names({"c", "b"}), names({"b", "a"})}, "mutual_information", "names=b,c;a,b"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Slot out;
    ASSERT_EQ(call(c.index, c.args, &out), ErrorCode::Ok);
    ASSERT_TRUE(out.derivation);
    EXPECT_FALSE(out.information || out.claim || out.planned_effect);
    const Derivation& d = *out.derivation;
    EXPECT_EQ(d.kind, kDerivationOperation);
    EXPECT_EQ(d.operation->view(), c.operation);
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].get(), j.derivation.get());
    EXPECT_EQ(d.label->view(), "");
    EXPECT_EQ(d.line, 0u);
    EXPECT_EQ(d.exactness, kExact);
    EXPECT_EQ(d.outcome, kOutcomeSuccess);
    EXPECT_EQ(d.reason->view(), "none");
    EXPECT_EQ(d.summary->view(), c.summary + "; input_revision=" + std::to_string(node_revision));
  }
  // Without a node the machine's revision is used, and the node has no input.
  Slot plain = agreeing();
  plain.derivation.reset();
  Slot out;
  ASSERT_EQ(call(kEntropy, {plain, names({"b"})}, &out), ErrorCode::Ok);
  EXPECT_EQ(out.derivation->summary->view(),
            "names=b; input_revision=" + std::to_string(vm_->revision));
  EXPECT_TRUE(out.derivation->inputs.empty());
}

TEST_F(InfoMeasures, JointHeldByAnInformationCell) {
  Slot j = agreeing();
  Slot cell;
  ASSERT_EQ(info::information_new(*vm_, &j, 1, cell), ErrorCode::Ok);
  // Observed three times with the same joint: revision 3. The machine then moves on.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(propagate_observation(*vm_, cell.information, j, 0), ErrorCode::Ok);
  }
  vm_->revision = 9;
  Slot out;
  ASSERT_EQ(call(kMutual, {cell, names({"a"}), names({"b"})}, &out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 1);
  EXPECT_EQ(out.derivation->summary->view(), "names=a;b; input_revision=3");
  // A cell holding something else is refused like any other value.
  Slot number_cell;
  Slot one = num(1);
  ASSERT_EQ(info::information_new(*vm_, &one, 1, number_cell), ErrorCode::Ok);
  EXPECT_EQ(call(kEntropy, {number_cell, names({"a"})}), ErrorCode::Type);
}

TEST_F(InfoMeasures, ManyGroupsKeepFirstAppearanceOrder) {
  // 3000 rows cycling through 1000 values in a scrambled order, weights unequal: the
  // index must find each row's group and sum in row order, as a scan would.
  const uint64_t n = 3000, distinct = 1000;
  JointState j;
  j.names = {arc_str_from("a"), arc_str_from("b")};
  std::vector<double> sums(distinct, 0);
  std::vector<uint64_t> order;
  double total = 0;
  for (uint64_t i = 0; i < n; ++i) total += static_cast<double>(i % 7 + 1);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t v = (i * 7919) % distinct;
    JointRow row;
    row.values = {num(static_cast<double>(v)), str(v % 2 ? "odd" : "even")};
    row.weight = static_cast<double>(i % 7 + 1) / total;
    if (sums[v] == 0) order.push_back(v);
    sums[v] += row.weight;
    j.rows.push_back(std::move(row));
  }
  double sum = 0;
  for (uint64_t v : order) sum += sums[v];
  ASSERT_LE(std::fabs(sum - 1), 1e-12);
  double expected = 0;
  for (uint64_t v : order) expected -= sums[v] * std::log2(sums[v]);
  vm_->instruction_limit = ~uint64_t{0};
  auto h = entropy(j, {0, 1});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, expected);
  // The second column alone: two groups.
  auto parity = entropy(j, {1});
  ASSERT_TRUE(parity);
  EXPECT_NEAR(*parity, 1, 1e-3);
}

TEST_F(InfoMeasures, Programs) {
  // [[0, 0.25], [1, 0.75]] over x, then a name array ["x"].
  const std::string rows =
      "LOAD_CONST R0 0\nLOAD_CONST R1 0.25\nARRAY_NEW R2 R0 2\n"
      "LOAD_CONST R0 1\nLOAD_CONST R1 0.75\nARRAY_NEW R3 R0 2\n"
      "ARRAY_NEW R4 R2 2\nJOINT_BUILD_FINITE R4 R5 x\n"
      "MOVE R6 R5\nLOAD_CONST R8 x\nARRAY_NEW R7 R8 1\n";
  const ProgramCase cases[] = {
      {"entropy", rows + "HOST_CALL core_entropy R6 2 R9\nPRINT R9\n", ErrorCode::Ok,
       "0.811278124459\n"},
      {"three arguments", rows + "MOVE R8 R7\nHOST_CALL core_entropy R6 3 R9\n", ErrorCode::Type,
       ""},
      {"unknown name",
       rows + "LOAD_CONST R8 y\nARRAY_NEW R7 R8 1\nHOST_CALL core_entropy R6 2 R9\n",
       ErrorCode::InvalidParameters, ""},
  };
  expect_programs(cases);

  // Rows (0, 0) and (1, 1) over a;b, weight 0.5 each; R7 = [a], R8 = [b].
  const std::string agree =
      "LOAD_CONST R0 0\nLOAD_CONST R1 0\nLOAD_CONST R2 0.5\nARRAY_NEW R3 R0 3\n"
      "LOAD_CONST R0 1\nLOAD_CONST R1 1\nARRAY_NEW R4 R0 3\nARRAY_NEW R5 R3 2\n"
      "JOINT_BUILD_FINITE R5 R6 a;b\nLOAD_CONST R9 a\nARRAY_NEW R7 R9 1\n"
      "LOAD_CONST R9 b\nARRAY_NEW R8 R9 1\n";
  auto r = run_program(agree +
                       "HOST_CALL core_mutual_information R6 3 R10\nPRINT R10\n"
                       "MOVE R11 R6\nMOVE R12 R7\nMOVE R13 R8\n"
                       "HOST_CALL core_conditional_entropy R11 3 R10\nPRINT R10\n"
                       "DERIVATION R10 R14\nPRINT R14\nHALT\n");
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.output.substr(0, 4), "1\n0\n");
  for (const char* part : {"\"kind\": operation", "\"operation\": conditional_entropy",
                           "\"line\": 0", "\"exactness\": exact",
                           "\"summary\": names=a;b; input_revision=0"}) {
    EXPECT_NE(r.output.find(part), std::string::npos) << part << " in " << r.output;
  }
}

}  // namespace
}  // namespace tuvo::vm::info_measures_test

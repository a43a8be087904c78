// Tracked materialisation: row units against the budget, exclusions, provenance nodes and
// the derived ids of group and join rows; plus the group-key encoding and the aggregate
// cases that need hand-built group rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/dataset/plan_calls.hpp"
#include "vm/values/display.hpp"
#include "vm/dataset/plan_internal.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "source_row_node.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/runtime_entry.hpp"

namespace tuvo::vm::tracked_test {
namespace {

using namespace hostcall_testing;

// Function 0 main, 1 keep (true), 2 never (false), 3 one (the number 1), 4 gen (lazy rows),
// 5 above (row.k > 0, through map_get and COMPARE).
constexpr const char* kFunctions =
    ".function main 0 8\nHALT\n"
    ".function keep 1 2\nLOAD_CONST R1 true\nRETURN R1\n"
    ".function never 1 2\nLOAD_CONST R1 false\nRETURN R1\n"
    ".function one 1 2\nLOAD_CONST R1 1\nRETURN R1\n"
    ".function gen 1 3\nLOAD_CONST R1 i\nMOVE R2 R0\nHOST_CALL map_new R1 2 R0\nRETURN R0\n"
    ".function above 1 6\nMOVE R1 R0\nLOAD_CONST R2 k\nHOST_CALL map_get R1 2 R3\n"
    "LOAD_CONST R4 0\nCOMPARE R3 > R4 R5\nRETURN R5\n";

// Builds dataset plans from hand-made rows, runs them and checks the resulting rows, error codes,
// exclusions, provenance labels and remaining row budget. A test chains source and step calls into
// a plan, then runs it with materialize. The budget passed there picks the mode: a number counts
// row units down, while nullopt is plain mode. Budget and exclusions live on the machine, so a
// test that counts exclusions over several runs must clear them in between.
class Tracked : public ::testing::Test {
 protected:
  // GoogleTest builds a fresh fixture for each test, so no machine state carries over between
  // tests. Values such as Value::function(1) are positions in kFunctions, so a new function
  // belongs at the end of that list.
  std::unique_ptr<Vm> vm = make_vm(kFunctions);

  Rc<Derivation> node(std::string_view label) { return testing_dataset::source_row_node(*vm, label); }
  // A map row {name: value, ...}, labelled when `label` is not empty.
  Slot row(std::vector<std::pair<std::string, Slot>> cells, std::string_view label = "") {
    auto m = new_map(vm->heap, cells.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : cells) EXPECT_EQ(map_insert(*m, k, v, false), ErrorCode::Ok);
    Slot s = map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
    // The node hangs on the slot, not on the map inside it. An empty label leaves the row without
    // a node.
    if (!label.empty()) s.derivation = node(label);
    return s;
  }
  Slot keyed(Slot key, std::string_view label = "") { return row({{"k", std::move(key)}}, label); }
  Slot source(std::vector<Slot> rows) {
    Slot data = array_of(*vm, std::move(rows));
    Slot out;
    EXPECT_EQ(dataset_new(*vm, &data, 1, out), ErrorCode::Ok);
    return out;
  }
  // Returns the new plan, so calls can be nested, one step's result being the next one's first
  // argument. Failures use EXPECT because the ASSERT macros need a function that returns void.
  Slot step(ErrorCode (*call)(Vm&, const Slot*, uint64_t, Slot&), std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(*vm, args.data(), args.size(), out), ErrorCode::Ok);
    return out;
  }
  Slot text(std::string_view s) { return str(*vm, s); }
  // Materialises with the budget; the rows (as an array) or the code.
  ErrorCode materialize(const Slot& plan, std::optional<uint64_t> budget, Slot& out) {
    // Overwritten on every call, so a run that hit the limit does not leave the next one short.
    // Afterwards the field holds what is left.
    vm->dataset_row_budget = budget;
    return dataset_materialize(*vm, &plan, 1, out);
  }
  std::vector<Slot> rows_of(const Slot& array) {
    // The slot must hold an array, as the pointer is used unchecked; check the code of materialize
    // first.
    SharedArray& a = *array.value.get<Variant::Array>();
    return {a.object.slots().begin(), a.object.slots().end()};
  }
  static std::string label(const Slot& s) {
    return s.derivation ? std::string(s.derivation->label->view()) : "<none>";
  }
};

TEST_F(Tracked, RowUnitsOfEachOperation) {
  // needed is the smallest budget with which the plan succeeds. Reading three lazy rows costs 3;
  // sort and filter over three rows cost 6, and group_by costs 5, the 3 rows plus 2 groups. The
  // join's 11 is more than its 2 + 3 input rows and 3 matching pairs, so it cannot be worked out
  // from the output size.
  const struct {
    const char* what;
    uint64_t needed;
  } cases[] = {{"sort 3, 2, 1", 6}, {"group_by 1, 2, 1", 5}, {"join 2 by 3", 11},
               {"lazy of 3", 3},    {"filter of 3", 6},     {"count of a 2-row group", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = [&]() -> Slot {
      // The opening words of the case name choose the plan; a name that matches no branch gets the
      // aggregate at the end.
      const std::string w = c.what;
      if (w.starts_with("sort")) {
        return step(dataset_sort, {source({keyed(num(3)), keyed(num(2)), keyed(num(1))}),
                                   text("k")});
      }
      if (w.starts_with("group_by")) {
        return step(dataset_group_by, {source({keyed(num(1)), keyed(num(2)), keyed(num(1))}),
                                       text("k")});
      }
      if (w.starts_with("join")) {
        return step(dataset_join, {source({keyed(num(1)), keyed(num(2))}),
                                   source({keyed(num(1)), keyed(num(2)), keyed(num(1))}),
                                   text("k")});
      }
      if (w.starts_with("lazy")) {
        Slot data(Value::lazy(3, 4));
        return step(dataset_new, {data});
      }
      if (w.starts_with("filter")) {
        return step(dataset_filter,
                    {source({keyed(num(1)), keyed(num(2)), keyed(num(3))}), Slot(Value::function(1))});
      }
      Slot grouped =
          step(dataset_group_by, {source({keyed(num(1), "a"), keyed(num(1), "b")}), text("k")});
      return step(dataset_aggregate, {grouped, array_of(*vm, {text("count")})});
    }();
    Slot out;
    // One unit less must fail and the exact amount must pass with nothing left, which pins the
    // cost from both sides.
    EXPECT_EQ(materialize(plan, c.needed - 1, out), ErrorCode::Limit);
    EXPECT_EQ(materialize(plan, c.needed, out), ErrorCode::Ok);
    EXPECT_EQ(vm->dataset_row_budget, std::optional<uint64_t>(0));
  }
}

TEST_F(Tracked, SourceLimits) {
  Slot big(Value::number(0));
  // The budget of 5,000,000 is far above 200,000 rows, so the refusal below comes from a separate
  // cap on the row count.
  std::vector<Slot> many(200'000, keyed(num(1)));
  Slot plan = source(std::move(many));
  Slot out;
  EXPECT_EQ(materialize(plan, 5'000'000, out), ErrorCode::Limit);
  Slot three = source({keyed(num(1)), keyed(num(2)), keyed(num(3))});
  EXPECT_EQ(materialize(three, 2, out), ErrorCode::Limit);
  EXPECT_EQ(materialize(three, 10, out), ErrorCode::Ok);
  EXPECT_EQ(vm->dataset_row_budget, std::optional<uint64_t>(7));
  // A lazy value states its row count, so 100,001 rows can be refused before a single unit is
  // taken.
  Slot lazy = step(dataset_new, {Slot(Value::lazy(100'001, 4))});
  EXPECT_EQ(materialize(lazy, 5'000'000, out), ErrorCode::Limit);
  EXPECT_EQ(vm->dataset_row_budget, std::optional<uint64_t>(5'000'000));  // not reduced
}

TEST_F(Tracked, ExclusionsOfFilterLimitAndJoin) {
  // bare has no node and sits between two labelled rows, which shows that rows without a node
  // leave no exclusion.
  Slot a = keyed(num(1), "a"), b = keyed(num(9), "b"), bare = keyed(num(5));
  Slot out;
  Slot never = step(dataset_filter, {source({a, bare, b}), Slot(Value::function(2))});
  ASSERT_EQ(materialize(never, 100, out), ErrorCode::Ok);
  EXPECT_TRUE(rows_of(out).empty());
  ASSERT_EQ(vm->exclusions.size(), 2u);
  EXPECT_EQ(vm->exclusions[0].operation, "filter");
  EXPECT_EQ(vm->exclusions[0].reason, "filter_false");
  EXPECT_EQ(vm->exclusions[0].input, a.derivation);
  EXPECT_EQ(vm->exclusions[0].predicate_value, 0);
  EXPECT_FALSE(vm->exclusions[0].predicate);
  EXPECT_EQ(vm->exclusions[1].input, b.derivation);
  vm->exclusions.clear();

  Slot none = step(dataset_limit, {source({a, bare, b}), num(0)});
  ASSERT_EQ(materialize(none, 100, out), ErrorCode::Ok);
  ASSERT_EQ(vm->exclusions.size(), 2u);
  EXPECT_EQ(vm->exclusions[1].reason, "limit_excluded");
  // For a limit this is the row's zero-based position: b is at 2 because the bare row before it
  // still counts.
  EXPECT_EQ(vm->exclusions[1].predicate_value, 2);
  vm->exclusions.clear();

  Slot r1 = keyed(num(2), "r1"), r2 = keyed(num(1), "r2"), r3 = keyed(num(7), "r3");
  // Key 1 pairs a with r2, while b, r1 and r3 find no partner. The unmatched left row is reported
  // first, then the right rows in input order.
  Slot joined = step(dataset_join, {source({a, b}), source({r1, r2, r3}), text("k")});
  ASSERT_EQ(materialize(joined, 100, out), ErrorCode::Ok);
  ASSERT_EQ(rows_of(out).size(), 1u);
  EXPECT_EQ(label(rows_of(out)[0]), "j1:a2:r2");
  ASSERT_EQ(vm->exclusions.size(), 3u);
  EXPECT_EQ(vm->exclusions[0].input, b.derivation);
  EXPECT_EQ(vm->exclusions[1].input, r1.derivation);
  EXPECT_EQ(vm->exclusions[2].input, r3.derivation);
  EXPECT_EQ(vm->exclusions[2].operation, "join");
  EXPECT_EQ(vm->exclusions[2].reason, "no_matching_key");
}

TEST_F(Tracked, KeptFilterRowNode) {
  Slot a = row({{"v", num(1)}, {"w", num(2)}}, "r7");
  Slot out;
  // Function 1 returns a constant that has no node, so the row's own node is the only input of the
  // new one.
  Slot kept = step(dataset_filter, {source({a, keyed(num(2))}), Slot(Value::function(1))});
  ASSERT_EQ(materialize(kept, 100, out), ErrorCode::Ok);
  std::vector<Slot> rows = rows_of(out);
  ASSERT_EQ(rows.size(), 2u);
  const Derivation& d = *rows[0].derivation;
  EXPECT_EQ(d.operation->view(), "filter");
  EXPECT_EQ(d.reason->view(), "true");
  EXPECT_EQ(d.summary->view(), "dataset_row");
  EXPECT_EQ(d.label->view(), "r7");
  EXPECT_EQ(d.kind, kDerivationOperation);
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0], a.derivation);
  // Cells without a node take the row's; a row without a node gets none.
  Slot cell;
  ASSERT_EQ(dataset_detail::read_cell(rows[0], "v", cell), ErrorCode::Ok);
  EXPECT_EQ(cell.derivation, rows[0].derivation);
  EXPECT_FALSE(rows[1].derivation);
  // Plain mode attaches nothing.
  ASSERT_EQ(materialize(kept, std::nullopt, out), ErrorCode::Ok);
  EXPECT_EQ(rows_of(out)[0].derivation, a.derivation);

  // A kept row without a node whose predicate has one (from the cell's node) has no label.
  Slot valued = num(3);
  valued.derivation = node("c");
  // Function 5 compares the cell, whose node thus reaches the predicate's result. Tracked mode
  // then has provenance to record but no row label to record it under, and refuses; plain mode
  // keeps the row.
  Slot bare = step(dataset_filter, {source({row({{"k", valued}})}), Slot(Value::function(5))});
  EXPECT_EQ(materialize(bare, 100, out), ErrorCode::UnsupportedValue);
  ASSERT_EQ(materialize(bare, std::nullopt, out), ErrorCode::Ok);
  EXPECT_EQ(rows_of(out).size(), 1u);
  // With a node, both the row's and the predicate's become the kept row's inputs.
  Slot labelled = step(dataset_filter, {source({row({{"k", valued}}, "r8")}), Slot(Value::function(5))});
  ASSERT_EQ(materialize(labelled, 100, out), ErrorCode::Ok);
  ASSERT_EQ(rows_of(out).size(), 1u);
  EXPECT_EQ(label(rows_of(out)[0]), "r8");
  EXPECT_EQ(rows_of(out)[0].derivation->inputs.size(), 2u);
}

TEST_F(Tracked, GroupAndJoinIds) {
  Slot nested = num(1);
  for (int i = 0; i < 65; ++i) nested = array_of(*vm, {nested});
  // The id is g, the number of encoded bytes, a colon and the bytes in hex. The string a takes 10:
  // the tag 73, its length 1 in eight bytes with the low byte first, and 61 for the letter. A
  // number takes 9: the tag 64 and its eight bytes. Both zeros give the same id.
  const struct {
    const char* what;
    Slot key;
    ErrorCode code;
    std::string id;
  } cases[] = {
      {"string a", text("a"), ErrorCode::Ok, "g10:73010000000000000061"},
      {"null", Slot(), ErrorCode::Ok, "g1:6e"},
      {"negative zero", num(-0.0), ErrorCode::Ok, "g9:640000000000000000"},
      {"zero", num(0), ErrorCode::Ok, "g9:640000000000000000"},
      {"NaN", num(std::nan("")), ErrorCode::UnsupportedValue, ""},
      {"nested 65 deep", nested, ErrorCode::Limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Slot plan = step(dataset_group_by, {source({keyed(c.key, "x")}), text("k")});
    Slot out;
    ASSERT_EQ(materialize(plan, 100, out), c.code);
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(label(rows_of(out)[0]), c.id);
    }
  }
  Slot out;
  // Each label is preceded by its length, here 2:r1 and 1:x, so the end of the first label stays
  // clear when they are run together.
  Slot joined = step(dataset_join, {source({keyed(num(1), "r1")}), source({keyed(num(1), "x")}),
                                    text("k")});
  ASSERT_EQ(materialize(joined, 100, out), ErrorCode::Ok);
  EXPECT_EQ(label(rows_of(out)[0]), "j2:r11:x");
  // A pair of which one row has a node cannot be labelled.
  Slot half = step(dataset_join, {source({keyed(num(1), "r1")}), source({keyed(num(1))}),
                                  text("k")});
  EXPECT_EQ(materialize(half, 100, out), ErrorCode::UnsupportedValue);
}

TEST_F(Tracked, GroupRowsAndTheirNodes) {
  Slot plan = step(dataset_group_by,
                   {source({keyed(num(1), "p"), keyed(num(2), "q"), keyed(num(1), "r")}),
                    text("k")});
  Slot out;
  ASSERT_EQ(materialize(plan, 100, out), ErrorCode::Ok);
  std::vector<Slot> groups = rows_of(out);
  ASSERT_EQ(groups.size(), 2u);
  Slot members;
  ASSERT_EQ(dataset_detail::read_cell(groups[0], "rows", members), ErrorCode::Ok);
  EXPECT_EQ(rows_of(members).size(), 2u);
  const Derivation& d = *groups[0].derivation;
  EXPECT_EQ(d.operation->view(), "group_by");
  EXPECT_EQ(d.label->view(), "g9:64000000000000f03f");
  ASSERT_EQ(d.inputs.size(), 2u);  // the group's earlier node and the joining row's
  // The node for key 1 grows row by row: p gives a node with one input, then r gives a new node
  // whose inputs are that earlier one and r's.
  EXPECT_EQ(d.inputs[0]->inputs.size(), 1u);
}

TEST_F(Tracked, AggregateOverHandBuiltGroups) {
  // A group made by group_by has at least one row, so the empty one is built by hand in the shape
  // aggregate reads: a key and a rows array.
  Slot empty_group = row({{"key", num(1)}, {"rows", array_of(*vm, {})}});
  // Of these four, only sum has a result for no rows, namely 0; the others have no value to give.
  const struct {
    const char* op;
    ErrorCode code;
    std::string shown;
  } cases[] = {{"sum", ErrorCode::Ok, "[{\"key\": 1, \"sum\": 0}]"},
               {"mean", ErrorCode::Type, ""},
               {"min", ErrorCode::Type, ""},
               {"max", ErrorCode::Type, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Slot plan = step(dataset_aggregate,
                     {source({empty_group}), array_of(*vm, {text(c.op), text("n")})});
    Slot out;
    ASSERT_EQ(materialize(plan, std::nullopt, out), c.code);
    if (c.code == ErrorCode::Ok) {
      auto shown = display_value(out, 1 << 20);
      ASSERT_TRUE(shown.has_value());
      EXPECT_EQ(*shown, c.shown);
    }
  }
  // A distribution cell is refused with 22.
  Slot group = row({{"key", num(1)},
                    {"rows", array_of(*vm, {row({{"n", Slot(Value::distribution(0.5, 0.5))}})})}});
  Slot plan = step(dataset_aggregate, {source({group}), array_of(*vm, {text("sum"), text("n")})});
  Slot out;
  EXPECT_EQ(materialize(plan, std::nullopt, out), ErrorCode::UnsupportedOperation);
}

// Possibility cells are combined alternative by alternative through the machine's binary
// operator: cells of one source identity pair up, others of different identities are refused.
TEST_F(Tracked, AggregateLiftsOverPossibilityCells) {
  // The identity is set by hand, so separately built cells can count as one source (7 and 7) or as
  // two (7 and 8).
  auto poss = [&](std::vector<double> xs, uint64_t id) {
    Possibility p;
    for (double x : xs) p.alternatives.push_back(num(x));
    p.id = id;
    SlotResult r = possibility_slot(*vm, std::move(p));
    EXPECT_TRUE(r.ok());
    return r.slot;
  };
  // Wraps the cells as rows of one group, aggregates field n and reads the result from the cell
  // named after the operation. out is written only when the run succeeds.
  auto aggregate = [&](std::vector<Slot> cells, const char* op, Slot& out) {
    std::vector<Slot> members;
    for (Slot& c : cells) members.push_back(row({{"n", c}}));
    Slot group = row({{"key", num(1)}, {"rows", array_of(*vm, std::move(members))}});
    Slot plan = step(dataset_aggregate, {source({group}), array_of(*vm, {text(op), text("n")})});
    Slot rows;
    ErrorCode code = materialize(plan, std::nullopt, rows);
    if (code == ErrorCode::Ok) {
      EXPECT_EQ(dataset_detail::read_cell(rows_of(rows)[0], op, out), ErrorCode::Ok);
    }
    return code;
  };
  auto alternatives = [](const Slot& s) {
    std::vector<double> xs;
    for (const Slot& a : s.value.get<Variant::Possibility>()->alternatives) xs.push_back(a.value.as_number());
    return xs;
  };
  // Each alternative is worked out on its own. Two cells {1, 2} of one identity plus 1 give 1 + 1
  // + 1 = 3 and 2 + 2 + 1 = 5, not four cross combinations. The mean of {2, 4} and 6 is (2 + 6) /
  // 2 = 4 and (4 + 6) / 2 = 5. A single alternative still gives a possibility, not a plain number.
  const struct {
    const char* what;
    std::vector<Slot> cells;
    const char* op;
    ErrorCode code;
    std::vector<double> values;
  } cases[] = {
      {"sum with a number", {poss({1, 2}, 7), num(10)}, "sum", ErrorCode::Ok, {11, 12}},
      {"sum of one identity", {poss({1, 2}, 7), poss({1, 2}, 7), num(1)}, "sum", ErrorCode::Ok, {3, 5}},
      {"mean", {poss({2, 4}, 7), num(6)}, "mean", ErrorCode::Ok, {4, 5}},
      {"min", {num(3), poss({1, 5}, 7)}, "min", ErrorCode::Ok, {1, 3}},
      {"max", {poss({1, 5}, 7), num(3)}, "max", ErrorCode::Ok, {3, 5}},
      {"two identities", {poss({1, 2}, 7), poss({1, 2}, 8)}, "sum", ErrorCode::UnsupportedOperation, {}},
      {"one alternative", {poss({1}, 7), num(1)}, "sum", ErrorCode::Ok, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Slot value;
    ASSERT_EQ(aggregate(c.cells, c.op, value), c.code);
    if (c.code != ErrorCode::Ok) continue;
    ASSERT_TRUE(value.value.is(Variant::Possibility));
    EXPECT_EQ(alternatives(value), c.values);
    EXPECT_EQ(value.value.get<Variant::Possibility>()->id, 7u);
  }
  Possibility worded;
  // The first alternative could be added to 1 but the text cannot, and one failing alternative
  // fails the whole aggregate.
  worded.alternatives = {num(1), text("x")};
  worded.id = 9;
  SlotResult w = possibility_slot(*vm, std::move(worded));
  ASSERT_TRUE(w.ok());
  Slot value;
  EXPECT_EQ(aggregate({w.slot, num(1)}, "sum", value), ErrorCode::Type);
}

TEST_F(Tracked, JoinStopsAtTheHundredThousandFirstPair) {
  // Raised to 4 GiB so that the pair cap, not memory, decides the outcome.
  ASSERT_EQ(set_memory_limit(*vm, uint64_t{1} << 32), ErrorCode::Ok);
  std::vector<Slot> lefts(2, keyed(num(1), "l"));
  // All rows share key 1, so each left row meets each right row: 2 * 50,001 = 100,002 pairs exceed
  // the cap, while 2 * 50,000 = 100,000 reach it exactly and fit.
  std::vector<Slot> rights(50'001, keyed(num(1), "r"));
  Slot plan = step(dataset_join, {source(lefts), source(rights), text("k")});
  Slot out;
  EXPECT_EQ(materialize(plan, 5'000'000, out), ErrorCode::Limit);
  std::vector<Slot> exact(50'000, keyed(num(1), "r"));
  Slot fits = step(dataset_join, {source(lefts), source(exact), text("k")});
  EXPECT_EQ(materialize(fits, 5'000'000, out), ErrorCode::Ok);
  EXPECT_EQ(rows_of(out).size(), 100'000u);
}

TEST_F(Tracked, PlanValueCarriesNoDerivation) {
  Slot data = array_of(*vm, {keyed(num(1))});
  data.derivation = node("d");
  Slot plan;
  ASSERT_EQ(dataset_new(*vm, &data, 1, plan), ErrorCode::Ok);
  // The node describes the data, so it stays on the plan's stored input and the plan slot has no
  // links.
  EXPECT_FALSE(plan.has_links());
  EXPECT_EQ(plan.value.get<Variant::Dataset>()->input.derivation, data.derivation);
}

}  // namespace
}  // namespace tuvo::vm::tracked_test

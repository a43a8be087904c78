// A snapshot assembled the way a query assembles one: two stored sources, a plan with a
// filter, a limit, a join and a filter after the join materialised in tracked mode, the
// identity walks over what it left, the rows in Tagged form and their evidence.
//
// Left rows r0..r4 (k 0, 1, 9, 2, 0; r2 fails the first filter), limited to three (r4 is
// left out), joined on k with right rows q0 (k 0) and q1 (k 1) (r3 has no match), then
// filtered on the right rows' flag (r1 with q1 is dropped: an exclusion of two source rows).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/dataset/identity.hpp"
#include "runtime/dataset/row_tagged.hpp"
#include "runtime/dataset/snapshot_evidence.hpp"
#include "runtime/dataset/snapshot_record.hpp"
#include "vm/dataset/plan_calls.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"

namespace tuvo::runtime::snapshot_testing {

using vm::Rc;
using vm::Slot;
using vm::Value;

// Function 1 reads the "pass" cell, function 2 the "ok" cell.
inline constexpr const char* kPlanFunctions =
    ".function main 0 8\nHALT\n"
    ".function pass 1 4\nMOVE R1 R0\nLOAD_CONST R2 pass\nHOST_CALL map_get R1 2 R3\nRETURN R3\n"
    ".function ok 1 4\nMOVE R1 R0\nLOAD_CONST R2 ok\nHOST_CALL map_get R1 2 R3\nRETURN R3\n";

// An arbitrary digest, not computed from the plan. What matters is that the identity context, the
// snapshot and the validator all get this same string.
inline const std::string kPlanDigest =
    "3a5f00000000000000000000000000000000000000000000000000000000c0de";

// SetUp builds and materialises the plan, then hands the surviving rows to assemble, which fills
// snapshot and text. A test may call assemble again with rows of its own, but must first clear the
// machine's exclusions and reset snapshot. Tests that alter the result work on copies, so the
// members stay a valid baseline.
struct SnapshotFixture : ::testing::Test {
  // The machine is loaded with the two predicate functions, because the filters refer to them by
  // number. The member does not hide the namespace vm, since a name before :: is looked up only
  // among namespaces, types and templates.
  std::unique_ptr<vm::Vm> vm = vm::hostcall_testing::make_vm(kPlanFunctions);
  DatasetSnapshot snapshot;
  std::string text;

  Slot str(std::string_view s) { return vm::hostcall_testing::str(*vm, s); }

  // A source row whose cells, like the query's copies, carry the source row node.
  Slot source_row(std::string_view source, std::string_view id,
                  std::vector<std::pair<std::string, Slot>> cells) {
    auto d = vm::new_derivation(*vm, vm::kDerivationEvidence, "dataset_source", {},
                                source_row_label(source, id), 0, 0, "source_row", 0, "none");
    EXPECT_TRUE(d.has_value());
    auto node = vm::alloc_derivation(*vm, std::move(*d));
    EXPECT_TRUE(node.has_value());
    auto m = vm::new_map(vm->heap, cells.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : cells) {
      // The row and its cells share one node, so a filter that reads a cell reaches the same
      // source row a second time. This is why source rows repeat in evidence and exclusions.
      v.derivation = *node;
      EXPECT_EQ(vm::map_insert(*m, k, v, false), ErrorCode::Ok);
    }
    Slot s = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
    s.derivation = *node;
    return s;
  }
  Slot plan_of(std::vector<Slot> rows) {
    Slot data = vm::hostcall_testing::array_of(*vm, std::move(rows));
    Slot out;
    EXPECT_EQ(vm::dataset_new(*vm, &data, 1, out), ErrorCode::Ok);
    return out;
  }
  // The dataset calls share one signature, so a function pointer lets every plan step pass through
  // the same Ok check.
  Slot step(ErrorCode (*call)(vm::Vm&, const Slot*, uint64_t, Slot&), std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(*vm, args.data(), args.size(), out), ErrorCode::Ok);
    return out;
  }

  void SetUp() override {
    auto num = [](double d) { return Slot(Value::number(d)); };
    auto yes = [](bool b) { return Slot(Value::boolean(b)); };
    std::vector<Slot> left;
    // r0 and r4 both have key 0, so r4 would also match q0. It is missing from the result only
    // because the limit comes before the join.
    const double keys[] = {0, 1, 9, 2, 0};
    for (int k = 0; k < 5; ++k) {
      left.push_back(source_row("L", "r" + std::to_string(k), {{"k", num(keys[k])}, {"pass", yes(k != 2)}}));
    }
    Slot right = plan_of({source_row("R", "q0", {{"k", num(0)}, {"ok", yes(true)}}),
                          source_row("R", "q1", {{"k", num(1)}, {"ok", yes(false)}})});
    // The order of steps decides the outcome. With the limit ahead of this filter, r2 would use up
    // one of the three places and r3 would be cut instead of r4.
    Slot plan = step(vm::dataset_filter, {plan_of(left), Slot(Value::function(1))});
    plan = step(vm::dataset_limit, {plan, num(3)});
    plan = step(vm::dataset_join, {plan, right, str("k")});
    plan = step(vm::dataset_filter, {plan, Slot(Value::function(2))});
    // Exclusions gather on the machine, so the list is emptied just before materialising and the
    // count below covers this plan alone.
    vm->exclusions.clear();
    // The budget is set only around the materialise call and unset again afterwards, so later work
    // on this machine does not run under it.
    vm->dataset_row_budget = 5'000'000;
    Slot out;
    ASSERT_EQ(vm::dataset_materialize(*vm, &plan, 1, out), ErrorCode::Ok);
    vm->dataset_row_budget.reset();
    std::vector<Slot> rows(out.value.get<vm::Variant::Array>()->object.slots().begin(),
                           out.value.get<vm::Variant::Array>()->object.slots().end());
    ASSERT_EQ(rows.size(), 1u);
    // The steps leave 4, 3, 2 and then 1 of the five left rows, and each step drops exactly one,
    // which gives four exclusions.
    ASSERT_EQ(vm->exclusions.size(), 4u);
    assemble(rows);
  }

  void assemble(const std::vector<Slot>& rows) {
    // One context serves all the walks below and collects their nodes, so the stored node order
    // follows the walk order: each row, then its cells, then the exclusions. Its query id, digest
    // and revision must equal those given to the snapshot and the validator further down.
    IdentityContext ctx{vm->heap, "q", kPlanDigest, "3"};
    std::vector<std::string> row_ids, derivations;
    std::vector<std::vector<std::pair<std::string, std::string>>> cells;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Slot& row = rows[i];
      // The label on a row's node is its id, built from length-prefixed parts. For the joined row,
      // "j7:1:L2:r07:1:R2:q0" is j, then 7 characters "1:L2:r0", then 7 characters "1:R2:q0".
      const std::string id(row.derivation->label->view());
      auto d = row_identity_digest(ctx, row.derivation, id, row_path(i));
      ASSERT_TRUE(d.has_value()) << static_cast<int>(d.error());
      row_ids.push_back(id);
      derivations.push_back(*d);
      std::vector<std::pair<std::string, Slot>> entries;
      for (const vm::MapEntry& e : row.value.get<vm::Variant::Map>()->object.entries) {
        entries.emplace_back(std::string(e.key->view()), e.value);
      }
      // Cells are walked in key order, whatever order the map holds them in, so the walk and the
      // stored cell list do not depend on insertion order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string, std::string>> row_cells;
      for (const auto& [key, cell] : entries) {
        ASSERT_TRUE(cell.derivation) << key;
        auto c = row_identity_digest(ctx, cell.derivation, id, cell_path(i, key));
        ASSERT_TRUE(c.has_value());
        row_cells.emplace_back(key, *c);
      }
      cells.push_back(std::move(row_cells));
    }
    std::vector<ExclusionIdentity> exclusions;
    for (size_t j = 0; j < vm->exclusions.size(); ++j) {
      const vm::DatasetExclusion& x = vm->exclusions[j];
      const std::string label(x.input->label->view());
      auto input = row_identity_digest(ctx, x.input, label, exclusion_path(j));
      ASSERT_TRUE(input.has_value());
      std::optional<std::string> predicate;
      // Exclusions made by the limit or by a missing join match have no predicate, so the member
      // stays empty instead of holding an empty digest.
      if (x.predicate) {
        auto p = predicate_identity_digest(ctx, x.predicate, label, j);
        ASSERT_TRUE(p.has_value());
        predicate = *p;
      }
      auto sources = collect_source_rows(vm->heap, x.input);
      ASSERT_TRUE(sources.has_value());
      // One dropped row becomes one entry for each source row the walk returns, repeats kept. The
      // four exclusions of SetUp give 1 + 2 + 2 + 3 = 8 entries.
      for (const SourceRow& s : *sources) {
        ExclusionIdentity e{s.source_id, s.row_id, std::string(x.operation), std::string(x.reason),
                            *input, predicate, std::nullopt};
        // A value of 2 means no outcome and leaves the member empty; 1 becomes true and 0 becomes
        // false.
        if (x.predicate_value != 2) e.predicate_value = x.predicate_value == 1;
        exclusions.push_back(std::move(e));
      }
    }
    RowEncodingContext encoding;
    auto tagged = collect_snapshot_rows(encoding, rows);
    ASSERT_TRUE(tagged.has_value());
    NodeIndex index;
    // Maps each node id to its position in the list. emplace keeps the first position if an id
    // were to repeat.
    for (uint64_t k = 0; k < ctx.nodes.size(); ++k) index.emplace(ctx.nodes[k].id, k);
    uint64_t budget = kStoredWalkBudget;
    auto evidence = collect_row_evidence(vm->heap, row_ids, derivations, cells, ctx.nodes, index, budget);
    ASSERT_TRUE(evidence.has_value()) << static_cast<int>(evidence.error());

    snapshot.query_id = "q";
    snapshot.source_revision = "3";
    snapshot.calculation_version = "v1";
    snapshot.plan_digest = kPlanDigest;
    snapshot.rows = std::move(*tagged);
    snapshot.row_ids = row_ids;
    snapshot.evidence.nodes = ctx.nodes;
    snapshot.evidence.rows = std::move(*evidence);
    snapshot.exclusions = std::move(exclusions);
    // The structure is validated before it is encoded, so a mistake in assembling is reported here
    // and not as a puzzling text later. The number 3 has to match the revision text "3" set above.
    ASSERT_EQ(validate_dataset_snapshot(vm->heap, snapshot, "q", 3, kPlanDigest), ErrorCode::Ok);
    auto encoded = encode_dataset_snapshot(snapshot);
    ASSERT_TRUE(encoded.has_value());
    text = *encoded;
  }
};

}  // namespace tuvo::runtime::snapshot_testing

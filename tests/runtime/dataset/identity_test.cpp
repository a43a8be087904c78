// Dataset identities: the digest vectors, the parsers, the walks over hand-built provenance
// and over what tracked materialisation leaves, and the walks over stored records.
#include "runtime/dataset/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/dataset/plan_calls.hpp"
#include "vm/prob/derivation_build.hpp"

namespace tuvo::runtime::identity_test {
namespace {

using platform::digest_to_hex;
using vm::Derivation;
using vm::Rc;
using vm::Slot;
using vm::Value;

// The expected strings are fixed literals, so a change to how a path or an id is hashed fails
// here. The walk tests below cannot catch that, because they compute their expected paths and ids
// with the same functions.
TEST(DatasetIdentity, DigestVectors) {
  EXPECT_EQ(digest_to_hex(row_path(0)),
            "4d0b0cc87e680d2acf683d0241e935b30783da0fe61efa6e8b6a2c75b1ce8142");
  EXPECT_EQ(digest_to_hex(cell_path(0, "a")),
            "a75546d7d6c355e1e40624f4c70d85a0f73f8fcc32c8a955ca3181e06830b874");
  EXPECT_EQ(digest_to_hex(input_path(row_path(0), 0)),
            "276e0a6c95fd8708e0ecc2f9053d234bf612cd009c8a37098aa9229aec454ffc");
  EXPECT_EQ(digest_to_hex(exclusion_path(0)),
            "82692eb0527708c3d133775f575dd7becea40cbd6d2cab649532ec7b21797719");
  EXPECT_EQ(digest_to_hex(predicate_path(0)),
            "668e80a515a7d98d5450adf6963c6ada9b88668346af6ef696dd8b2b39ae5a08");
  EXPECT_EQ(derivation_id("q", std::string(64, '0'), "1", row_path(0), "dataset_source",
                          "1:s2:r1", {}),
            "6a0d0e4c4847fcdd5cd0be5ed2fb5e36878fdbcc225a81ef51431f9c655aa0c0");
  // Input row ids are parts of their own: moving a byte between them changes the digest.
  const std::vector<std::string> ab_c = {"ab", "c"}, a_bc = {"a", "bc"};
  EXPECT_NE(derivation_id("q", "p", "1", row_path(0), "join", "r", ab_c),
            derivation_id("q", "p", "1", row_path(0), "join", "r", a_bc));
}

// Pins the one accepted spelling, exactly 64 lowercase hex digits, and the round trip with
// digest_to_hex.
TEST(DatasetIdentity, HexDigestParser) {
  auto zeros = parse_hex_digest(std::string(64, '0'));
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(*zeros, Sha256Digest{});
  const std::string good = digest_to_hex(row_path(0));
  EXPECT_EQ(parse_hex_digest(good), row_path(0));
  std::string upper = good;
  // The first digit of this digest is '4' in the vectors above, so the line changes the value as
  // well as the case. The string is still 64 hex digits long, which leaves the uppercase letter as
  // the sole ground for refusal.
  upper[0] = 'D';
  // The signed and the 'g' strings are both 64 characters long, so a length check alone would let
  // them through. The 63 and 65 digit strings cover the length itself.
  for (const std::string& bad : {upper, std::string(63, '0'), std::string(65, '0'),
                                 "+" + std::string(63, '0'), std::string(63, '0') + "g"}) {
    EXPECT_FALSE(parse_hex_digest(bad).has_value()) << bad;
  }
}

// A label is two length-prefixed parts, source then row: "3:abc2:r1" reads as 3 bytes "abc", then
// 2 bytes "r1". The lengths make the split unambiguous without escaping.
TEST(DatasetIdentity, SourceRowLabels) {
  auto row = parse_source_row_label("3:abc2:r1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (SourceRow{"abc", "r1"}));
  EXPECT_EQ(source_row_label("abc", "r1"), "3:abc2:r1");
  const std::string longest(128, 'x');
  // 128 bytes is the longest part accepted; the loop below shows 129 refused on either side. The
  // non-ASCII row id shows that UTF-8 text survives the round trip.
  auto edge = parse_source_row_label(source_row_label(longest, "é"));
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(*edge, (SourceRow{longest, "é"}));
  // In order: leading zero, sign, empty source, trailing byte, missing row part, row shorter than
  // its length, missing colon, source too long, row too long, and a byte that is not valid UTF-8.
  // The last literal is split because "\xff1" would be read as one longer hex escape.
  for (const std::string& bad :
       {std::string("03:abc2:r1"), std::string("+3:abc2:r1"), std::string("0:2:r1"),
        std::string("3:abc2:r1x"), std::string("3:abc"), std::string("3:abc2:r"),
        std::string("3:abc2r1"), source_row_label(std::string(129, 'x'), "r"),
        source_row_label("s", std::string(129, 'x')), std::string("1:\xff") + "1:r"}) {
    auto r = parse_source_row_label(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), ErrorCode::Corruption) << bad;
  }
}

// Builds provenance graphs by hand and walks them. The walks of one test share ctx, so its nodes
// and cache accumulate from call to call, and expected positions in ctx.nodes depend on the order
// of the walks.
class IdentityWalks : public ::testing::Test {
 protected:
  // Function 1, keep, returns a constant true; the materialisation test passes it by that index as
  // a filter predicate, so the order of the functions here matters.
  std::unique_ptr<vm::Vm> vm = vm::hostcall_testing::make_vm(
      ".function main 0 8\nHALT\n"
      ".function keep 1 2\nLOAD_CONST R1 true\nRETURN R1\n");
  // Declared after vm because its initialiser reads vm->heap. The three strings are the leading
  // arguments that the tests pass to derivation_id when they recompute an id.
  IdentityContext ctx{vm->heap, "q", std::string(64, '0'), "7"};

  // Allocates one operation node on the fixture's VM. It uses EXPECT because gtest's ASSERT macros
  // return void and do not compile in a function that returns a value.
  Rc<Derivation> node(std::string_view operation, std::vector<Rc<Derivation>> inputs,
                      std::string_view label = "", std::string_view details = "",
                      std::string_view reason = "none") {
    auto d = vm::new_derivation(*vm, vm::kDerivationOperation, operation, inputs, label, 0, 0,
                                details, 0, reason);
    EXPECT_TRUE(d.has_value());
    auto n = vm::alloc_derivation(*vm, std::move(*d));
    EXPECT_TRUE(n.has_value());
    return *n;
  }
  // A leaf whose label is the encoded source and row pair, the form that the row collecting walks
  // parse.
  Rc<Derivation> source_node(std::string_view source, std::string_view row) {
    return node("dataset_source", {}, source_row_label(source, row), "source_row");
  }
  // Works only for a node that ctx has already walked, since the cache is keyed by the node's
  // address.
  std::string id_of(const Rc<Derivation>& d) { return ctx.cache.at(d.get()).id; }
  // Lists operations in the order the walks appended them, which lets a test check ordering and
  // the absence of duplicates together.
  std::vector<std::string> operations() {
    std::vector<std::string> out;
    for (const NodeIdentity& n : ctx.nodes) out.push_back(n.operation);
    return out;
  }
};

// The root takes the given path and row id. Each node below derives its path from its user's path
// and its input position.
TEST_F(IdentityWalks, SourceRowRootNamesItselfAndNodesBelowInherit) {
  Rc<Derivation> load = node("load", {}, "", "file");
  Rc<Derivation> src = node("dataset_source", {load}, "1:s2:r1", "source_row");
  auto id = row_identity_digest(ctx, src, "1:s2:r1", row_path(0));
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(ctx.nodes.size(), 2u);
  // Inputs are appended before the node that uses them, so `load` is at 0 and the root comes last.
  const NodeIdentity& below = ctx.nodes[0];
  const NodeIdentity& root = ctx.nodes[1];
  EXPECT_EQ(root.id, *id);
  EXPECT_EQ(root.operator_path, digest_to_hex(row_path(0)));
  EXPECT_EQ(root.output_row_id, "1:s2:r1");
  EXPECT_EQ(root.input_ids, std::vector<std::string>{below.id});
  EXPECT_EQ(root.input_row_ids, std::vector<std::string>{"1:s2:r1"});  // inherited by `load`
  EXPECT_EQ(root.details, "source_row");
  EXPECT_EQ(root.kind, "operation");
  EXPECT_EQ(root.exactness, "exact");
  EXPECT_EQ(root.outcome, "success");
  EXPECT_EQ(below.output_row_id, "1:s2:r1");
  EXPECT_EQ(below.operator_path, digest_to_hex(input_path(row_path(0), 0)));
  const std::vector<std::string> rows = {"1:s2:r1"};
  // The id covers the row ids of the inputs, not their derivation ids. A leaf therefore hashes an
  // empty list, as the check on `below` shows.
  EXPECT_EQ(root.id, derivation_id("q", std::string(64, '0'), "7", row_path(0),
                                   "dataset_source", "1:s2:r1", rows));
  EXPECT_EQ(below.id, derivation_id("q", std::string(64, '0'), "7",
                                    input_path(row_path(0), 0), "load", "1:s2:r1", {}));
  // A second walk from a cached root returns its id and adds nothing.
  auto again = row_identity_digest(ctx, src, "other", row_path(5));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(ctx.nodes.size(), 2u);
}

TEST_F(IdentityWalks, SharedNodesAreNamedOnceByTheirFirstWalk) {
  Rc<Derivation> src = source_node("s", "r1");
  Rc<Derivation> first = node("filter", {src}, "1:s2:r1", "dataset_row", "true");
  Rc<Derivation> second = node("map", {src}, "1:s2:r1", "dataset_row");
  ASSERT_TRUE(row_identity_digest(ctx, first, "1:s2:r1", row_path(0)).has_value());
  ASSERT_TRUE(row_identity_digest(ctx, second, "1:s2:r1", row_path(1)).has_value());
  // Two walks over two nodes each give three records, because the second walk finds `src` in the
  // cache.
  EXPECT_EQ(operations(), (std::vector<std::string>{"dataset_source", "filter", "map"}));
  // `src` keeps the path from the walk that reached it first, as input 0 of row 0, although row 1
  // uses it too.
  EXPECT_EQ(ctx.nodes[0].operator_path, digest_to_hex(input_path(row_path(0), 0)));
  EXPECT_EQ(ctx.nodes[2].input_ids, std::vector<std::string>{ctx.nodes[0].id});

  // A diamond: the shared node comes once, before both users; a node that is not a row
  // source passes the walking row's id to its inputs.
  Rc<Derivation> shared = node("shared", {});
  Rc<Derivation> left = node("left", {shared});
  Rc<Derivation> right = node("right", {shared});
  Rc<Derivation> top = node("top", {left, right}, "t", "dataset_row");
  ASSERT_TRUE(row_identity_digest(ctx, top, "t", row_path(2)).has_value());
  EXPECT_EQ(operations(), (std::vector<std::string>{"dataset_source", "filter", "map", "shared",
                                                    "left", "right", "top"}));
  // Positions 0 to 2 belong to the first two walks; the diamond adds shared at 3, left at 4, right
  // at 5 and top at 6.
  EXPECT_EQ(ctx.nodes[6].input_row_ids, (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(ctx.nodes[6].input_ids, (std::vector<std::string>{id_of(left), id_of(right)}));
  // The path goes through `left`, the first input of row 2. Arriving through `right` would have
  // given input_path(row_path(2), 1) as the inner step.
  EXPECT_EQ(ctx.nodes[3].operator_path,
            digest_to_hex(input_path(input_path(row_path(2), 0), 0)));

  // A predicate walk differs in its root path, which is built from the predicate's number instead
  // of a row's.
  auto pred = predicate_identity_digest(ctx, node("gt", {}), "t", 3);
  ASSERT_TRUE(pred.has_value());
  EXPECT_EQ(ctx.nodes.back().operator_path, digest_to_hex(predicate_path(3)));
}

TEST_F(IdentityWalks, LongChainsStopAtTheNodeLimit) {
  Rc<Derivation> chain = node("base", {});
  // With the base node this makes kIdentityNodeLimit + 1 nodes, one more than a context may name.
  for (uint64_t k = 0; k < kIdentityNodeLimit; ++k) chain = node("step", {chain});
  auto id = row_identity_digest(ctx, chain, "r", row_path(0));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), ErrorCode::Limit);
  // One node fewer fits.
  IdentityContext fresh{vm->heap, "q", std::string(64, '0'), "7"};
  auto fits = row_identity_digest(fresh, chain->inputs[0], "r", row_path(0));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fresh.nodes.size(), kIdentityNodeLimit);
}

TEST_F(IdentityWalks, ContextIsChargedToTheHeap) {
  // The node itself is allocated on the fixture's VM, so the Oom comes from what the walk stores
  // in the context, not from building the graph.
  IdentityContext tight{vm::new_heap(64), "q", std::string(64, '0'), "7"};
  auto id = row_identity_digest(tight, source_node("s", "r"), "r", row_path(0));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), ErrorCode::Oom);
}

TEST_F(IdentityWalks, CollectSourceRows) {
  Rc<Derivation> src = source_node("s", "r1");
  Rc<Derivation> join = node("join", {node("left", {src}), node("right", {src})}, "j");
  auto rows = collect_source_rows(vm->heap, join);
  ASSERT_TRUE(rows.has_value());
  // The row appears twice, once for each path from the join, so callers must not read the result
  // as a set.
  EXPECT_EQ(*rows, (std::vector<SourceRow>{{"s", "r1"}, {"s", "r1"}}));
  // A graph without a source row is an error, not an empty list.
  auto none = collect_source_rows(vm->heap, node("plain", {node("leaf", {})}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrorCode::UnsupportedValue);
  // The leading zero in "03" makes the label unparseable, and the parser's Corruption reaches the
  // caller.
  auto bad = collect_source_rows(vm->heap, node("dataset_source", {}, "03:abc2:r1", "source_row"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrorCode::Corruption);
  // A doubling chain has 2^60 paths: the walk stops at its step bound.
  Rc<Derivation> doubled = node("leaf", {});
  // There are just 61 nodes here. Since the walk follows each path separately, a small graph can
  // still be exponential work, and the step bound is what ends it.
  for (int k = 0; k < 60; ++k) doubled = node("twice", {doubled, doubled});
  auto blown = collect_source_rows(vm->heap, doubled);
  ASSERT_FALSE(blown.has_value());
  EXPECT_EQ(blown.error(), ErrorCode::Limit);
}

TEST_F(IdentityWalks, TrackedMaterialisationFeedsTheStoredWalks) {
  Slot rows[2];
  for (int k = 0; k < 2; ++k) {
    auto m = vm::new_map(vm->heap, 1);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(vm::map_insert(*m, "k", Slot(Value::number(k)), false), ErrorCode::Ok);
    rows[k] = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
    // The provenance sits on the slot rather than in the map, and labels become "3:src2:r0" and
    // "3:src2:r1".
    rows[k].derivation = source_node("src", "r" + std::to_string(k));
  }
  Slot data = vm::hostcall_testing::array_of(*vm, {rows[0], rows[1]});
  Slot plan, filtered, out;
  ASSERT_EQ(vm::dataset_new(*vm, &data, 1, plan), ErrorCode::Ok);
  // A plan that only reads its source: the row's node is the source row node itself.
  {
    vm->dataset_row_budget = 100;
    ASSERT_EQ(vm::dataset_materialize(*vm, &plan, 1, out), ErrorCode::Ok);
    vm->dataset_row_budget.reset();
    // Points into the array held by `out`, which the later materialisation overwrites, so it must
    // not be used beyond this block.
    const Slot& first = out.value.get<vm::Variant::Array>()->object.slots()[0];
    // A separate context keeps the source node out of ctx's cache. Walked there, it would already
    // be named by row_path(0) instead of as the filter's input.
    IdentityContext only{vm->heap, "q", std::string(64, '0'), "7"};
    ASSERT_TRUE(row_identity_digest(only, first.derivation, "3:src2:r0", row_path(0)).has_value());
    ASSERT_EQ(only.nodes.size(), 1u);
    EXPECT_EQ(only.nodes[0].operator_path, digest_to_hex(row_path(0)));
    EXPECT_EQ(only.nodes[0].output_row_id, "3:src2:r0");
  }
  // Function 1 is keep, which accepts each row, so both rows reach the result.
  Slot args[2] = {plan, Slot(Value::function(1))};
  ASSERT_EQ(vm::dataset_filter(*vm, args, 2, filtered), ErrorCode::Ok);
  vm->dataset_row_budget = 100;
  ASSERT_EQ(vm::dataset_materialize(*vm, &filtered, 1, out), ErrorCode::Ok);
  vm->dataset_row_budget.reset();
  vm::SharedArray& result = *out.value.get<vm::Variant::Array>();
  ASSERT_EQ(result.object.size(), 2u);

  std::vector<std::string> row_ids;
  for (uint64_t i = 0; i < 2; ++i) {
    const Slot& row = result.object.slots()[i];
    // The row id passed in is the label that materialisation left on the row's own node.
    auto id = row_identity_digest(ctx, row.derivation, row.derivation->label->view(), row_path(i));
    ASSERT_TRUE(id.has_value());
    row_ids.push_back(*id);
  }
  // Each row yields its source and then its filter. No predicate node appears, since keep returns
  // a constant.
  EXPECT_EQ(operations(),
            (std::vector<std::string>{"dataset_source", "filter", "dataset_source", "filter"}));
  EXPECT_EQ(ctx.nodes[0].output_row_id, "3:src2:r0");
  EXPECT_EQ(ctx.nodes[1].output_row_id, "3:src2:r0");

  NodeIndex index;
  // Maps an id to its position in ctx.nodes, which is how the stored walks get from an input id to
  // a record.
  for (uint64_t k = 0; k < ctx.nodes.size(); ++k) index.emplace(ctx.nodes[k].id, k);
  uint64_t budget = kStoredWalkBudget;
  auto sources = stored_source_rows(vm->heap, row_ids[1], ctx.nodes, index, budget);
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(*sources, (std::vector<SourceRow>{{"src", "r1"}}));
  auto decisions = stored_row_decisions(vm->heap, row_ids[0], ctx.nodes, index, budget);
  ASSERT_TRUE(decisions.has_value());
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_EQ((*decisions)[0].operation, "filter");
  EXPECT_FALSE((*decisions)[0].predicate_derivation.has_value());
  // Both walks draw on one budget passed by reference, and each visits a filter and its source: 2
  // + 2 = 4.
  EXPECT_EQ(budget, kStoredWalkBudget - 4);
}

// Stored records: a chain f2 -> f1 -> src, each filter with a predicate input.
struct StoredChain : ::testing::Test {
  std::vector<NodeIdentity> nodes;
  NodeIndex index;
  vm::Rc<vm::Heap> heap = vm::new_heap(1 << 20);

  // Appends a record and indexes it. The index entry has to be made before the push, while
  // nodes.size() is still the new record's position and n.id has not been moved away.
  void add(std::string id, std::string operation, std::vector<std::string> inputs,
           std::string details, std::string reason = "none", std::string label = "") {
    NodeIdentity n;
    n.id = std::move(id);
    n.operation = std::move(operation);
    n.input_ids = std::move(inputs);
    n.details = std::move(details);
    n.reason = std::move(reason);
    n.label = std::move(label);
    index.emplace(n.id, nodes.size());
    nodes.push_back(std::move(n));
  }
  void SetUp() override {
    add("src", "dataset_source", {}, "source_row", "none", "1:s2:r1");
    add("p1", "gt", {}, "");
    // A stored filter lists the incoming row as input 0 and its predicate as input 1; the reason
    // holds the predicate's outcome.
    add("f1", "filter", {"src", "p1"}, "dataset_row", "true");
    add("p2", "lt", {}, "");
    add("f2", "filter", {"f1", "p2"}, "dataset_row", "true");
  }
};

TEST_F(StoredChain, DecisionsInStoredOrder) {
  uint64_t budget = kStoredWalkBudget;
  auto d = stored_row_decisions(heap, "f2", nodes, index, budget);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2u);
  // The walk starts at f2, yet decisions come back from the source outwards, in the order the
  // filters ran.
  EXPECT_EQ((*d)[0].predicate_derivation, "p1");
  EXPECT_EQ((*d)[1].predicate_derivation, "p2");
  EXPECT_TRUE(decisions_equal(*d, *d));
  std::vector<RowDecision> other = *d;
  other[1].predicate_derivation.reset();
  EXPECT_FALSE(decisions_equal(*d, other));
  // Restores the first change, so the next mismatch rests on predicate_value alone.
  other[1].predicate_derivation = "p2";
  other[0].predicate_value = false;
  EXPECT_FALSE(decisions_equal(*d, other));

  // Record 2 is f1. A row that reached f2 must have passed f1, so a stored "false" there
  // contradicts the chain and is reported as Corruption.
  nodes[2].reason = "false";
  budget = kStoredWalkBudget;
  auto refused = stored_row_decisions(heap, "f2", nodes, index, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Corruption);
}

TEST_F(StoredChain, BudgetAndUnknownIds) {
  // Five records, each visited once: a budget of 4 runs out on the last.
  uint64_t budget = 4;
  auto short_budget = stored_row_decisions(heap, "f2", nodes, index, budget);
  ASSERT_FALSE(short_budget.has_value());
  EXPECT_EQ(short_budget.error(), ErrorCode::Limit);
  EXPECT_EQ(budget, 0u);
  // Exactly five is enough, so the limit applies to a visit beyond the budget and not to reaching
  // zero. The predicate records p1 and p2 count as visits too.
  budget = 5;
  EXPECT_TRUE(stored_row_decisions(heap, "f2", nodes, index, budget).has_value());

  budget = kStoredWalkBudget;
  auto rows = stored_source_rows(heap, "f2", nodes, index, budget);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<SourceRow>{{"s", "r1"}}));
  // The unary plus turns each captureless lambda into a function pointer. Without it the three
  // would have distinct types and the list could not be deduced.
  for (auto* walk : {+[](StoredChain& c, uint64_t& b) {
                       return stored_source_rows(c.heap, "nope", c.nodes, c.index, b).error();
                     },
                     +[](StoredChain& c, uint64_t& b) {
                       return stored_row_decisions(c.heap, "nope", c.nodes, c.index, b).error();
                     },
                     +[](StoredChain& c, uint64_t& b) {
                       // p1 does exist but leads to no source row. In stored records that is
                       // Corruption, whereas collect_source_rows reports UnsupportedValue for a
                       // live graph.
                       return stored_source_rows(c.heap, "p1", c.nodes, c.index, b).error();
                     }}) {
    EXPECT_EQ(walk(*this, budget), ErrorCode::Corruption);
  }
}

}  // namespace
}  // namespace tuvo::runtime::identity_test

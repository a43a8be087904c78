// Typed allocators: the bytes each charges, computed from capacities, and the all-or-nothing
// rule on failure.
#include "vm/values/adt_object.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/value_object.hpp"

#include <gtest/gtest.h>

namespace tuvo::vm::managed_alloc_test {
namespace {

// A heap with a collector owner and the list its cells are retained in. Member order matters:
// `owner` and `retained` are built from `heap`, and `ctx` takes the address of `retained`, so a
// copied or moved Machine would leave its context pointing at the old list.
struct Machine {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
  AccountedVec<Rc<CollectorCell>> retained = new_accounted_vec<Rc<CollectorCell>>(heap, 0, 0).value();
  ManagedContext ctx{heap, &retained, {}};
};

// Gives the formulas an exact capacity that differs from the length. `len` must not exceed `cap`,
// or the resize would reallocate and the capacity would no longer be the one asked for.
template <class T>
std::vector<T> with_capacity(size_t cap, size_t len = 0) {
  std::vector<T> v;
  v.reserve(cap);
  v.resize(len);
  return v;
}

TEST(ManagedBytes, FormulasFollowCapacities) {
  Possibility plain;
  plain.alternatives = with_capacity<Slot>(4, 2);
  // Four slots are paid for though two are in use: 72 + 416 = 488.
  EXPECT_EQ(managed_bytes(plain), 72 + 4 * 104u);  // 488

  Possibility weighted;
  weighted.alternatives = with_capacity<Slot>(2, 2);
  weighted.weights = with_capacity<double>(3, 2);
  EXPECT_EQ(managed_bytes(weighted), 72 + 2 * 104 + 3 * 8u);

  PathSet paths;
  paths.entries = with_capacity<PathEntry>(2);
  EXPECT_EQ(managed_bytes(paths), 48 + 2 * 120u);

  AdtObject adt;
  adt.fields = with_capacity<Slot>(3, 1);
  EXPECT_EQ(managed_bytes(adt), 48 + 3 * 104u);
  ValueObject vo;
  vo.fields = with_capacity<Slot>(5);
  EXPECT_EQ(managed_bytes(vo), 48 + 5 * 104u);

  JointState j;
  j.names = with_capacity<Rc<StringObject>>(2, 2);
  j.kinds = with_capacity<uint8_t>(2, 2);
  j.rows = with_capacity<JointRow>(3, 2);
  j.rows[0].values = with_capacity<Slot>(2, 2);
  j.rows[1].values = with_capacity<Slot>(4, 2);
  // The spare third row costs its 32 bytes but holds no values; the slots are the rows' own
  // capacities, 2 + 4 = 6. In all 120 + 32 + 2 + 96 + 624 = 874.
  EXPECT_EQ(managed_bytes(j), 120 + 16 * 2 + 2 + 0 + 32 * 3 + 104 * 6u);

  Kernel k;
  k.inputs = with_capacity<std::vector<Slot>>(2, 2);
  k.inputs[0] = with_capacity<Slot>(3, 3);
  k.outputs = with_capacity<Slot>(2, 2);
  k.rows = with_capacity<std::vector<double>>(3, 3);
  k.rows[0] = with_capacity<double>(2, 2);
  // Nested vectors are paid twice over: 24 bytes for each place in the outer one, then the inner
  // capacity. The empty `inputs[1]` adds only its 24. The sum is 744.
  EXPECT_EQ(managed_bytes(k), 88 + 24 * 2 + 104 * 2 + 24 * 3 + 104 * 3 + 8 * 2u);

  Network n;
  n.nodes = with_capacity<NetworkNode>(2, 1);
  n.nodes[0].parents = with_capacity<uint64_t>(4, 1);
  n.order = with_capacity<uint64_t>(1, 1);
  // The one node has a single parent but room for four, so 32 bytes are charged for parents; the
  // unused second node place costs its 48 too.
  EXPECT_EQ(managed_bytes(n), 72 + 48 * 2 + 8 * 1 + 8 * 4u);

  Derivation d;
  d.inputs.resize(3);
  EXPECT_EQ(managed_bytes(d), 360 + 3 * 8u);

  EXPECT_EQ(managed_bytes(TrainingResult{}), 160u);
  EXPECT_EQ(managed_bytes(Posterior{}), 56u);
  EXPECT_EQ(managed_bytes(DatasetPlan{}), 648u);
  EXPECT_EQ(managed_bytes(ClaimRecord{}), 152u);
  EXPECT_EQ(managed_bytes(StateDist{}), 200u);
}

TEST(ManagedAlloc, EachAllocatorHandsItsChargeToTheCellUnderItsKind) {
  Machine m;
  struct Row {
    const char* name;
    bool ok;
    ManagedKind kind;
    uint64_t bytes;
  };
  std::vector<Row> rows;
  // Takes the result by value, so the reference to the new object is gone once the call is over
  // and only success is kept in the row.
  auto record = [&](const char* name, auto result, ManagedKind kind, uint64_t bytes) {
    rows.push_back({name, static_cast<bool>(result), kind, bytes});
  };
  Possibility p;
  // Capacity without elements: the expected 488 holds only if the moves into the allocator keep
  // the buffer.
  p.alternatives = with_capacity<Slot>(4);
  record("possibility", alloc_possibility(m.ctx, std::move(p)), ManagedKind::Possibility, 488);
  record("paths", alloc_paths(m.ctx, PathSet{}), ManagedKind::Paths, 48);
  record("adt", alloc_adt(m.ctx, AdtObject{}), ManagedKind::Adt, 48);
  record("value", alloc_value_object(m.ctx, ValueObject{}), ManagedKind::ValueObject, 48);
  record("joint", alloc_joint_state(m.ctx, JointState{}), ManagedKind::JointState, 120);
  record("kernel", alloc_kernel(m.ctx, Kernel{}), ManagedKind::Kernel, 88);
  record("network", alloc_network(m.ctx, Network{}), ManagedKind::Network, 72);
  record("training", alloc_training_result(m.ctx, TrainingResult{}),
         ManagedKind::TrainingResult, 160);
  record("posterior", alloc_posterior(m.ctx, Posterior{}), ManagedKind::Posterior, 56);
  record("dataset", alloc_dataset(m.ctx, DatasetPlan{}), ManagedKind::Dataset, 648);
  record("claim", alloc_claim(m.ctx, ClaimRecord{}), ManagedKind::ClaimRecord, 152);
  record("state_dist", alloc_state_dist(m.ctx, StateDist{}), ManagedKind::StateDist, 200);
  record("derivation", alloc_derivation(m.ctx, Derivation{}), ManagedKind::Derivation, 360);
  // Rows and cells are paired by index below, so a missing cell must stop the test here.
  ASSERT_EQ(m.retained.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(rows[i].ok);
    EXPECT_EQ(m.retained[i]->container_kind, rows[i].kind);
    EXPECT_EQ(m.retained[i]->object_charge.bytes, rows[i].bytes);
    // The results were dropped; the cell's pin alone keeps each object alive.
    EXPECT_TRUE(m.retained[i]->pinned.load());
    EXPECT_TRUE(m.retained[i]->container.alive());
  }
}

TEST(ManagedAlloc, ARefusedChargeDropsThePayloadAndChargesNothing) {
  Machine m;
  Rc<StringObject> text = arc_str_from("alternative");
  Possibility p;
  p.alternatives.push_back(Slot(Value::string(text)));
  // Leaves 100 bytes of room, while a possibility with one slot needs at least 72 + 104 = 176.
  ASSERT_EQ(heap_set_limit(*m.heap, heap_used(*m.heap) + 100), ErrorCode::Ok);
  // Read after the limit is set, because setting it sweeps dead strings and may lower the figure.
  uint64_t used = heap_used(*m.heap);
  auto r = alloc_possibility(m.ctx, std::move(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*m.heap), used);
  // The slot held a second reference; a count of one shows the refused payload was destroyed.
  EXPECT_EQ(text.strong_count(), 1u);
  EXPECT_EQ(m.retained.size(), 0u);
}

// Without a collector owner the result holds the only strong reference, so dropping it ends the
// object even though its cell stays in `retained`.
TEST(ManagedAlloc, ObjectsOnAnOwnerlessHeapAreNotPinned) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  AccountedVec<Rc<CollectorCell>> retained = new_accounted_vec<Rc<CollectorCell>>(heap, 0, 0).value();
  ManagedContext ctx{heap, &retained, {}};
  auto r = alloc_possibility(ctx, Possibility{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->strong_count(), 1u);
  EXPECT_FALSE(retained[0]->pinned.load());
  Weak<Possibility> w = r->downgrade();
  r->reset();
  EXPECT_FALSE(w.alive());
}

}  // namespace
}  // namespace tuvo::vm::managed_alloc_test

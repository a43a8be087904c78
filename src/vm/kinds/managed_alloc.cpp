// Typed allocators of managed objects and their byte formulas.
#include "vm/values/managed_alloc.hpp"

#include "vm/values/adt_object.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/info/claim_record.hpp"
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

namespace tuvo::vm {

namespace {

// Accumulates a byte count, remembering an overflow.
struct Bytes {
  // Holds a usable sum only while `overflow` is false, so it is read through result().
  uint64_t total = 0;
  bool overflow = false;
  Bytes& add(uint64_t n) {
    // The flag is not cleared again, so a chain of add calls needs just one test at its end.
    if (!checked_add(total, n, &total)) overflow = true;
    return *this;
  }
  // Adds count times per, so add(3, 16) adds 48. A product that overflows sets the flag and leaves
  // the total alone.
  Bytes& add(uint64_t count, uint64_t per) {
    uint64_t m;
    if (!checked_mul(count, per, &m)) {
      overflow = true;
      return *this;
    }
    return add(m);
  }
  std::optional<uint64_t> result() const {
    return overflow ? std::nullopt : std::optional<uint64_t>(total);
  }
};

// The size is taken before the payload is moved from, and the heap is charged before the record is
// made, so a refused charge allocates no record.
template <class T>
Expected<Rc<T>, ErrorCode> alloc_managed(ManagedContext& ctx, ManagedKind kind, T&& payload) {
  std::optional<uint64_t> bytes = managed_bytes(payload);
  // A size that does not fit in 64 bits is reported as out of memory.
  if (!bytes) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(ctx.heap, *bytes);
  if (!charge) return unexpected(charge.error());
  Rc<T> record = make_rc<T>(std::move(payload));
  // Registration gets a weak reference and takes over the charge. If it fails, the only strong
  // reference is dropped here and the record is freed.
  ErrorCode e = register_managed(ctx, kind, weak_any(record), std::move(*charge));
  if (e != ErrorCode::Ok) return unexpected(e);
  return record;
}

}  // namespace

// Vectors are counted by capacity, not size, because spare room takes memory too. The values
// inside each row are added separately.
std::optional<uint64_t> managed_bytes(const JointState& j) {
  Bytes b;
  b.add(120).add(j.names.capacity(), 16).add(j.kinds.capacity(), 1);
  b.add(j.components.capacity(), kSlotChargeBytes).add(j.rows.capacity(), 32);
  for (const JointRow& r : j.rows) b.add(r.values.capacity(), kSlotChargeBytes);
  return b.result();
}

std::optional<uint64_t> managed_bytes(const Kernel& k) {
  Bytes b;
  b.add(88).add(k.inputs.capacity(), 24).add(k.outputs.capacity(), kSlotChargeBytes);
  b.add(k.rows.capacity(), 24);
  for (const auto& support : k.inputs) b.add(support.capacity(), kSlotChargeBytes);
  for (const auto& row : k.rows) b.add(row.capacity(), 8);
  return b.result();
}

// Two nodes with room for one parent each and an order of two give 72 + 96 + 16 + 16 = 200 bytes.
std::optional<uint64_t> managed_bytes(const Network& n) {
  Bytes b;
  b.add(72).add(n.nodes.capacity(), 48).add(n.order.capacity(), 8);
  for (const NetworkNode& node : n.nodes) b.add(node.parents.capacity(), 8);
  return b.result();
}

std::optional<uint64_t> managed_bytes(const Possibility& p) {
  Bytes b;
  b.add(72).add(p.alternatives.capacity(), kSlotChargeBytes);
  if (p.weights) b.add(p.weights->capacity(), 8);
  return b.result();
}

// Two entries give 48 + 240 = 288 bytes.
std::optional<uint64_t> managed_bytes(const PathSet& p) {
  return Bytes().add(48).add(p.entries.capacity(), 120).result();
}
std::optional<uint64_t> managed_bytes(const AdtObject& a) {
  return Bytes().add(48).add(a.fields.capacity(), kSlotChargeBytes).result();
}
std::optional<uint64_t> managed_bytes(const ValueObject& v) {
  return Bytes().add(48).add(v.fields.capacity(), kSlotChargeBytes).result();
}
// This record and the next four have a flat charge, whatever they refer to.
std::optional<uint64_t> managed_bytes(const TrainingResult&) { return 160; }
std::optional<uint64_t> managed_bytes(const Posterior&) { return 56; }
std::optional<uint64_t> managed_bytes(const DatasetPlan&) { return 648; }
std::optional<uint64_t> managed_bytes(const ClaimRecord&) { return 152; }
std::optional<uint64_t> managed_bytes(const StateDist&) { return 200; }
std::optional<uint64_t> managed_bytes(const Derivation& d) {
  // Three inputs give 360 + 24 = 384 bytes.
  return Bytes().add(360).add(d.inputs.size(), 8).result();
}

#define TUVO_MANAGED_ALLOC_DEFINE(name, T, kind)                      \
  Expected<Rc<T>, ErrorCode> name(ManagedContext& ctx, T payload) {   \
    return alloc_managed(ctx, ManagedKind::kind, std::move(payload)); \
  }
// The list macro expands the definition once for each of its entries, so a new allocator is added
// there.
TUVO_MANAGED_ALLOC_LIST(TUVO_MANAGED_ALLOC_DEFINE)
#undef TUVO_MANAGED_ALLOC_DEFINE

}  // namespace tuvo::vm

// `capture_value` in its three modes, the cell sub-capture, the snapshot node, the host-call
// argument copy `snapshot_copy_value` and the `snapshot` host call.
#include <array>
#include <optional>
#include <utility>

#include "vm/info/information_record.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/capture/snapshot_internal.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// The checks every capture of the transfer and snapshot modes makes before it copies: the
// nesting, the cancel flag and one unit of the instruction budget.
ErrorCode capture_checks(Vm& target, const SnapshotContext& ctx) {
  // Depths from 0 up to kMaxCaptureDepth - 1 pass. The counter is raised last, so a refused
  // capture costs no instruction and the count cannot be pushed past the limit here.
  if (ctx.depth >= kMaxCaptureDepth) return ErrorCode::Limit;
  if (target.cancel_flag->is_set()) return ErrorCode::Cancelled;
  if (target.instructions >= target.instruction_limit) return ErrorCode::Limit;
  ++target.instructions;
  return kOk;
}

// The kinds that have an immutable form; a class instance only when it is also transferred.
bool snapshot_admits(const Slot& slot, bool transfer) {
  // Looks at the variant of this one slot and not at what a container holds. An empty slot is
  // admitted, and a kind not listed, such as a set, is refused by the default case.
  if (slot.is_empty()) return true;
  switch (slot.value.variant()) {
    case Variant::Null:
    case Variant::Number:
    case Variant::Bool:
    case Variant::String:
    case Variant::State:
    case Variant::JointState:
    case Variant::Array:
    case Variant::StateDist:
    case Variant::Map:
    case Variant::Possibility:
    case Variant::Paths:
    case Variant::Adt:
    case Variant::Tensor:
    case Variant::ValueObject:
      return true;
    case Variant::Class:
      return transfer;
    default:
      return false;
  }
}

// The copy's derivation: a "snapshot" node over the source's node and the node of the value
// read (their copies in the target when transferring).
ErrorCode attach_snapshot_node(Slot& copy, Vm& target, const Slot& source, const Slot& read,
                               bool from_cell, uint64_t cell_revision, SnapshotContext& ctx) {
  // These two references may be replaced by copies that belong to the target, while the source and
  // read slots stay as they were and supply the metadata further down.
  Rc<Derivation> source_node = source.derivation;
  Rc<Derivation> read_node = read.derivation;
  if (ctx.transfer) {
    if (source_node) {
      auto c = snapshot_copy_derivation(target, source_node, ctx);
      if (!c) return c.error();
      source_node = std::move(*c);
    }
    if (read_node) {
      auto c = snapshot_copy_derivation(target, read_node, ctx);
      if (!c) return c.error();
      read_node = std::move(*c);
    }
  }
  // The node of the value read takes precedence over the source's. With neither, the snapshot
  // counts as exact and successful.
  const Derivation* chosen = read.derivation ? read.derivation.get() : source.derivation.get();
  const uint32_t exactness = chosen ? chosen->exactness : kExact;
  const uint32_t outcome = chosen ? chosen->outcome : kOutcomeSuccess;
  // For a value read through a cell the revision is the cell's own, even if the value has a
  // derivation with another revision.
  const uint64_t revision = from_cell ? cell_revision : (chosen ? chosen->revision : 0);
  // Without a cell the value read is the source slot: its node is listed once.
  std::array<Rc<Derivation>, 2> inputs{source_node, read_node == source_node ? Rc<Derivation>()
                                                                             : read_node};
  auto node = new_derivation(target, kDerivationOperation, "snapshot", inputs, "", 0, exactness,
                             "immutable_capture", outcome, "none");
  if (!node) return ErrorCode::Oom;
  // Has to be set before alloc_derivation, which takes the node by move.
  node->revision = revision;
  auto link = alloc_derivation(target, std::move(*node));
  if (!link) return link.error();
  copy.derivation = std::move(*link);
  return kOk;
}

// The snapshot steps: an immutable copy of the value, read through its cell.
void snapshot_steps(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  if (ErrorCode e = capture_checks(target, ctx); e != kOk) return fail_slot(out, e);
  // Claims and planned effects are refused before the cell is touched, so no lock is taken for
  // them.
  if (source.claim || source.planned_effect) return fail_slot(out, ErrorCode::UnsupportedValue);

  Slot read;
  bool from_cell = false;
  uint64_t cell_revision = 0;
  if (source.information) {
    InformationRecord& cell = *source.information;
    // A cell that is already locked makes the snapshot fail at once instead of waiting. The guard
    // ends with this block, so the cell is unlocked again before the copying starts.
    auto guard = cell.lock.try_lock();
    if (!guard) return fail_slot(out, ErrorCode::UnsupportedOperation);
    // A cell without a current value falls back to the source slot itself. It still counts as read
    // from the cell, so the node carries the cell's revision.
    read = cell.state.current.is_empty() ? source : cell.state.current;
    from_cell = true;
    cell_revision = cell.state.revision;
  } else {
    read = source;
  }
  if (!snapshot_admits(read, ctx.transfer)) return fail_slot(out, ErrorCode::UnsupportedValue);
  // Drops the tie to the cell, so what is copied is the plain value that was just read.
  read.information.reset();

  const uint64_t depth_before = ctx.depth;
  ++ctx.depth;
  Slot copy;
  snapshot_copy_slot(copy, target, read, ctx);
  --ctx.depth;
  if (ErrorCode e = slot_error(copy); e != kOk) return fail_slot(out, e);

  // Nested plain values get no snapshot node of their own from this step; the outermost value and
  // values read from a cell do. When capture_value runs with both flags it has already raised the
  // depth, so there the depth is at least 1 and the cell test alone decides.
  if (depth_before == 0 || from_cell) {
    if (ErrorCode e = attach_snapshot_node(copy, target, source, read, from_cell, cell_revision, ctx);
        e != kOk) {
      return fail_slot(out, e);
    }
  }
  out = std::move(copy);
}

// A cell-bound value handed to another machine arrives as a snapshot of the cell: a
// sub-context with both flags set shares the outer context's classes, state nodes,
// derivations and strings.
void cell_subcapture(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  SnapshotContext sub = new_snapshot_context();
  // The tables are moved, which leaves the outer context without them until they are moved back
  // below. The array, set and map tables are not handed over, so containers reached through the
  // cell are recorded afresh in the sub-context.
  sub.classes = std::move(ctx.classes);
  sub.state_nodes = std::move(ctx.state_nodes);
  sub.derivations = std::move(ctx.derivations);
  sub.strings = std::move(ctx.strings);
  sub.depth = ctx.depth;
  sub.native_depth = ctx.native_depth;
  // With snapshot set as well, capture_value no longer takes its cell branch, which is what keeps
  // this from calling itself without end.
  sub.snapshot = true;
  sub.transfer = true;
  capture_value(out, target, source, sub);
  // Runs after a failed capture too, since errors are reported through out. The depth needs no
  // copying back because capture_value undoes its own increment.
  ctx.classes = std::move(sub.classes);
  ctx.state_nodes = std::move(sub.state_nodes);
  ctx.derivations = std::move(sub.derivations);
  ctx.strings = std::move(sub.strings);
}

}  // namespace

SnapshotContext new_snapshot_context() { return SnapshotContext{}; }

// The variant for a copy with no known source: the node has no inputs and revision 0, and counts
// as exact and successful.
ErrorCode attach_snapshot_node(Vm& target, Slot& copy) {
  auto node = new_derivation(target, kDerivationOperation, "snapshot", {}, "", 0, kExact,
                             "immutable_capture", kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  node->revision = 0;
  auto link = alloc_derivation(target, std::move(*node));
  if (!link) return link.error();
  copy.derivation = std::move(*link);
  return kOk;
}

// Picks the mode from the two flags: neither gives a plain slot copy, snapshot alone gives the
// snapshot steps, and transfer copies into the target with its own checks. The result or the error
// arrives in out.
void capture_value(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  if (!ctx.snapshot && !ctx.transfer) return snapshot_copy_slot(out, target, source, ctx);
  if (!ctx.transfer) return snapshot_steps(out, target, source, ctx);
  // Comes before the checks because the sub-capture makes them in its own call; checking here as
  // well would charge the value twice.
  if (!ctx.snapshot && source.information) return cell_subcapture(out, target, source, ctx);
  if (ErrorCode e = capture_checks(target, ctx); e != kOk) return fail_slot(out, e);
  ++ctx.depth;
  if (ctx.snapshot) {
    // snapshot_steps makes the checks again, so with both flags one value uses two instructions
    // and two levels of depth. Starting at depth 0, its content is copied at depth 2.
    snapshot_steps(out, target, source, ctx);
  } else {
    snapshot_copy_slot(out, target, source, ctx);
  }
  --ctx.depth;
}

// Turns an error held in the slot into an error result. The mode comes from the flags already set
// in ctx; this function does not set transfer itself.
SlotResult transfer_value(Vm& target, const Slot& source, SnapshotContext& ctx) {
  Slot out;
  capture_value(out, target, source, ctx);
  if (ErrorCode e = slot_error(out); e != kOk) return e;
  return out;
}

// ---- Host-call arguments -------------------------------------------------------------------------

namespace {

// Rebuilds an array or set element by element, holding the source's lock only to read its
// count or one element.
template <Variant V>
void copy_elements_waiting(Slot& out, Vm& target, const Value& source, IdentityTable& table,
                           SnapshotContext& ctx) {
  auto* src = source.get<V>();
  // A container met before in this context yields the same copy, so two references to one array
  // remain two references to one array.
  if (Rc<payload_t<V>> seen = table.find<payload_t<V>>(src)) {
    out = Slot(Value::shared<V>(std::move(seen)));
    return;
  }
  uint64_t n;
  {
    auto g = src->lock.lock("container lock poisoned");
    n = src->object.size();
  }
  Rc<payload_t<V>> copy;
  if constexpr (V == Variant::Array) {
    auto a = new_array_with_capacity(target.heap, n);
    if (!a) return fail_slot(out, a.error());
    copy = make_rc<SharedArray>(std::move(*a));
    out = array_slot_from_object(copy);
  } else {
    auto s = new_set(target.heap, n);
    if (!s) return fail_slot(out, s.error());
    copy = make_rc<SharedSet>(std::move(*s));
    out = set_slot_from_object(copy);
  }
  // The copy is recorded before its elements are visited. An array that contains itself then finds
  // its own copy on the second visit, where otherwise the recursion would go on until the depth
  // limit.
  if (ErrorCode e = table.insert(target.heap, src, copy); e != kOk) return fail_slot(out, e);
  for (uint64_t i = 0; i < n; ++i) {
    Slot element;
    {
      auto g = src->lock.lock("container lock poisoned");
      if (i >= src->object.size()) break;  // shortened meanwhile: the copy stops there
      element = src->object.slots()[i];
    }
    Slot copied;
    // Neither container's lock is held by this function during the recursion, since an element may
    // lead back to this same container and need its lock again. Elements appended after the count
    // was read are left out.
    snapshot_copy_value(copied, target, element, ctx);
    if (ErrorCode e = slot_error(copied); e != kOk) return fail_slot(out, e);
    auto g = copy->lock.lock("container lock poisoned");
    if (ErrorCode e = push_value(copy->object.slots(), std::move(copied)); e != kOk) {
      // The lock is given up before the error is written to out, which still refers to this
      // container.
      g.unlock();
      return fail_slot(out, e);
    }
  }
}

// Follows the same scheme as the element copy: look up, count, record the empty copy, then take
// one entry at a time under the lock. Keys are shared with the source by reference, and the values
// alone are copied.
void copy_map_waiting(Slot& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  SharedMap* src = source.get<Variant::Map>();
  if (Rc<SharedMap> seen = ctx.maps.find<SharedMap>(src)) {
    out = Slot(Value::shared<Variant::Map>(std::move(seen)));
    return;
  }
  uint64_t n;
  {
    auto g = src->lock.lock("map lock poisoned");
    n = src->object.entries.size();
  }
  auto m = new_map(target.heap, n);
  if (!m) return fail_slot(out, m.error());
  Rc<SharedMap> copy = make_rc<SharedMap>(std::move(*m));
  out = map_slot_from_object(copy);
  if (ErrorCode e = ctx.maps.insert(target.heap, src, copy); e != kOk) return fail_slot(out, e);
  for (uint64_t i = 0; i < n; ++i) {
    Rc<StringObject> key;
    Slot element;
    {
      auto g = src->lock.lock("map lock poisoned");
      if (i >= src->object.entries.size()) break;
      // Key and value are read under one lock, so they come from the same entry.
      key = src->object.entries[i].key;
      element = src->object.entries[i].value;
    }
    Slot copied;
    snapshot_copy_value(copied, target, element, ctx);
    if (ErrorCode e = slot_error(copied); e != kOk) return fail_slot(out, e);
    auto g = copy->lock.lock("map lock poisoned");
    if (ErrorCode e = map_insert_shared_key(copy->object, std::move(key), std::move(copied));
        e != kOk) {
      g.unlock();
      return fail_slot(out, e);
    }
  }
}

}  // namespace

// The recursive entry for host-call arguments. Arrays, sets and maps are rebuilt here, and other
// kinds go to detach_and_capture. The tables in ctx span the whole call, so sharing between nested
// containers is preserved.
void snapshot_copy_value(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  // Covers the whole call including the recursion below it, which bounds the nesting; a refusal
  // becomes Limit.
  NativeDepthGuard guard(ctx);
  if (!guard.ok()) return fail_slot(out, ErrorCode::Limit);
  Slot read = resolve_slot(source);
  switch (read.value.variant()) {
    case Variant::Array:
      return copy_elements_waiting<Variant::Array>(out, target, read.value, ctx.arrays, ctx);
    case Variant::Set:
      return copy_elements_waiting<Variant::Set>(out, target, read.value, ctx.sets, ctx);
    case Variant::Map:
      return copy_map_waiting(out, target, read.value, ctx);
    default:
      return detach_and_capture(out, target, read, ctx);
  }
}

// Sets snapshot alone, so capture_value goes straight to the snapshot steps at depth 0 and the
// result gets its snapshot node. On failure out is left untouched.
ErrorCode host_snapshot(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  SnapshotContext ctx = new_snapshot_context();
  ctx.snapshot = true;
  Slot copy;
  capture_value(copy, vm, args[0], ctx);
  if (ErrorCode e = slot_error(copy); e != kOk) return e;
  out = std::move(copy);
  return kOk;
}

}  // namespace tuvo::vm

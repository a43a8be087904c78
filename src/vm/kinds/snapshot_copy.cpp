// `snapshot_copy_slot`: the copy of one slot into a target machine by the per-kind table.
//
// Immutable payloads are shared; containers and composite values are rebuilt in the target
// (charged to its heap, registered with its collector) with every value inside them captured
// in turn under the same context; a few kinds are rebuilt only when the copy goes to another
// machine. A source array, map or set is entered in its table before any element is copied,
// so a container met again (a cycle included) is found there before its lock is taken.
//
// A container's lock held elsewhere is waited for (only a poisoned one fails, with 22): every
// holder keeps it for a bounded time. A copy never waits for a lock while it holds one, since
// a container whose elements may lock containers of their own is read into a list under its
// lock and copied from that list after the lock is given back; only a container of plain
// elements is copied in place under its lock.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "bytecode/opcodes.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/values/adt_object.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/tasks/futures.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/value_object.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/objects/class_instances.hpp"
#include "vm/capture/snapshot_internal.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// Copies a slot in two steps, first its side-data links through copy_links, then its payload
// through the switch in copy_value. Slots nested in a payload go through capture_into, so the work
// recurses with the same context. That context carries the identity tables, which keep shared
// objects shared in the copy, and two flags: `transfer` decides whether links, keys and several
// kinds are rebuilt, and `snapshot` freezes copied arrays and maps. Each copy function returns an
// error code, and snapshot_copy_slot turns a failure into a failed slot.
constexpr ErrorCode kOk = ErrorCode::Ok;

// Captures `source` into `out`; the capture's code.
ErrorCode capture_into(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  // capture_value reports a failure inside the slot it writes, so the code is read back from there
  // and callers can stop at once.
  capture_value(out, target, source, ctx);
  return slot_error(out);
}

// Captures every slot of a list in order into a new list.
ErrorCode capture_list(std::vector<Slot>& out, Vm& target, const std::vector<Slot>& source,
                       SnapshotContext& ctx) {
  // Positions are kept, so data that goes with the list by index still fits the copy. On failure
  // `out` holds only the elements before the bad one, and the callers here drop it.
  out.clear();
  out.reserve(source.size());
  for (const Slot& s : source) {
    Slot c;
    if (ErrorCode e = capture_into(c, target, s, ctx); e != kOk) return e;
    out.push_back(std::move(c));
  }
  return kOk;
}

// ---- Side-data links under transfer ------------------------------------------------------------

Expected<Rc<ClaimRecord>, ErrorCode> transfer_claim(Vm& target, const Rc<ClaimRecord>& claim,
                                                    SnapshotContext& ctx) {
  // Slots that shared one claim in the source share one copy in the target.
  if (Rc<ClaimRecord> seen = ctx.claims.find<ClaimRecord>(claim.get())) return seen;
  ClaimRecord copy;
  if (ErrorCode e = capture_into(copy.claimed, target, claim->claimed, ctx); e != kOk) {
    return unexpected(e);
  }
  copy.proposition = claim->proposition;
  copy.tolerance = claim->tolerance;
  copy.exactness = claim->exactness;
  copy.source_valid = claim->source_valid;
  ManagedContext mc = managed_context(target);
  auto made = alloc_claim(mc, std::move(copy));
  if (!made) return unexpected(made.error());
  if (ErrorCode e = ctx.claims.insert(target.heap, claim.get(), *made); e != kOk) {
    return unexpected(e);
  }
  return made;
}

Expected<Rc<PlannedEffect>, ErrorCode> transfer_planned_effect(Vm& target,
                                                               const Rc<PlannedEffect>& effect,
                                                               SnapshotContext& ctx) {
  if (Rc<PlannedEffect> seen = ctx.planned_effects.find<PlannedEffect>(effect.get())) return seen;
  PlannedEffectState state;
  {
    // The lock is tried, not waited for: an effect that is in use elsewhere fails the copy with
    // UnsupportedOperation.
    auto guard = effect->lock.try_lock();
    if (!guard) return unexpected(ErrorCode::UnsupportedOperation);
    // The state is taken out under the lock, and the guard ends with this block, because capturing
    // the payload may need other locks.
    state = effect->state;
  }
  Slot payload;
  if (ErrorCode e = capture_into(payload, target, state.payload, ctx); e != kOk) {
    return unexpected(e);
  }
  Rc<PlannedEffect> copy = make_rc<PlannedEffect>();
  copy->kind = effect->kind;
  copy->id = effect->id;
  copy->state = std::move(state);
  // This must follow the line above, which brings in the whole source state, including the
  // source's own payload. The captured payload then replaces it.
  copy->state.payload = std::move(payload);
  ManagedContext mc = managed_context(target);
  if (ErrorCode e = register_managed(mc, ManagedKind::PlannedEffect, weak_any(copy)); e != kOk) {
    return unexpected(e);
  }
  if (ErrorCode e = ctx.planned_effects.insert(target.heap, effect.get(), copy); e != kOk) {
    return unexpected(e);
  }
  return copy;
}

ErrorCode copy_links(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  out.information = source.information;
  // Without a transfer the links are shared with the source. With one, derivation, claim and
  // planned effect are rebuilt for the target, while the information link is shared in both cases.
  if (!ctx.transfer) {
    out.derivation = source.derivation;
    out.claim = source.claim;
    out.planned_effect = source.planned_effect;
    return kOk;
  }
  if (source.derivation) {
    auto d = snapshot_copy_derivation(target, source.derivation, ctx);
    if (!d) return d.error();
    out.derivation = std::move(*d);
  }
  if (source.claim) {
    auto c = transfer_claim(target, source.claim, ctx);
    if (!c) return c.error();
    out.claim = std::move(*c);
  }
  if (source.planned_effect) {
    auto p = transfer_planned_effect(target, source.planned_effect, ctx);
    if (!p) return p.error();
    out.planned_effect = std::move(*p);
  }
  return kOk;
}

// ---- Containers ----------------------------------------------------------------------------------

// Whether the capture of a slot takes no lock of a source object: a plain value without links.
bool captures_without_locks(const Slot& s) {
  // Even a number is not plain when it carries such a link: a claim contains a slot of its own,
  // and a planned effect has its own lock.
  if (s.information || s.claim || s.planned_effect) return false;
  switch (s.value.variant()) {
    case Variant::Null:
    case Variant::Number:
    case Variant::Bool:
    case Variant::String:
    case Variant::State:
      return true;
    default:
      // Other kinds count as possibly locking, even those whose payload would just be shared. The
      // cost of a wrong guess in this direction is only an extra list.
      return false;
  }
}

// Copies an array or a set; the two differ in how the new container is made and in the frozen
// flag, which only arrays carry here. `out` is set at the end, so a failure on the way leaves it
// as it was.
template <Variant V>
ErrorCode copy_vector_container(Value& out, Vm& target, const Value& source, IdentityTable& table,
                                SnapshotContext& ctx) {
  auto* src = source.get<V>();
  // In a cycle the copy found may still be only partly filled. Sharing it is enough, because the
  // call that created it goes on adding the elements.
  if (Rc<payload_t<V>> seen = table.find<payload_t<V>>(src)) {
    out = Value::shared<V>(std::move(seen));
    return kOk;
  }
  auto guard = src->lock.lock_unless_poisoned();
  if (!guard) return ErrorCode::UnsupportedOperation;
  bool frozen = false;
  // The flag is read now because the guard may already be released when it is needed at the end.
  if constexpr (V == Variant::Array) frozen = src->object.frozen;
  const auto& values = src->object.slots();
  // Elements that may lock containers of their own are copied from a list, the lock given
  // back first.
  std::vector<Slot> listed;
  // An empty container counts as plain, so it takes the path without a list.
  const bool in_place = std::all_of(values.begin(), values.end(), captures_without_locks);
  if (!in_place) {
    listed.assign(values.begin(), values.end());
    // From here on `values` must not be read, since other holders may change it. The elements and
    // the count below therefore come from the list.
    guard.reset();
  }
  const Slot* elements = in_place ? values.begin() : listed.data();
  const size_t count = in_place ? values.size() : listed.size();
  Rc<payload_t<V>> copy;
  Slot made;
  if constexpr (V == Variant::Array) {
    auto a = new_array_with_capacity(target.heap, count);
    if (!a) return a.error();
    copy = make_rc<SharedArray>(std::move(*a));
    made = array_slot_from_object(copy);
  } else {
    auto s = new_set(target.heap, count);
    if (!s) return s.error();
    copy = make_rc<SharedSet>(std::move(*s));
    made = set_slot_from_object(copy);
  }
  // The entry has to be made before the loop. Otherwise an array that contains itself would not be
  // found when met again and would be copied over and over.
  if (ErrorCode e = table.insert(target.heap, src, copy); e != kOk) return e;
  for (size_t i = 0; i < count; ++i) {
    Slot c;
    // The element is captured before the copy's own lock is taken, so that lock covers only the
    // push.
    if (ErrorCode e = capture_into(c, target, elements[i], ctx); e != kOk) return e;
    auto g = copy->lock.lock("container lock poisoned");
    if (ErrorCode e = push_value(copy->object.slots(), std::move(c)); e != kOk) return e;
  }
  if constexpr (V == Variant::Array) {
    auto g = copy->lock.lock("array lock poisoned");
    // A snapshot freezes the array even when the source was not frozen; other copies keep the
    // source's flag. With `snapshot` set and `frozen` false the copy is frozen.
    copy->object.frozen = ctx.snapshot || frozen;
  }
  out = std::move(made.value);
  return kOk;
}

// Copies a map in the same steps as copy_vector_container, with the addition of the keys: they are
// rebuilt only under transfer and otherwise shared with the source.
ErrorCode copy_map(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  SharedMap* src = source.get<Variant::Map>();
  if (Rc<SharedMap> seen = ctx.maps.find<SharedMap>(src)) {
    out = Value::shared<Variant::Map>(std::move(seen));
    return kOk;
  }
  auto guard = src->lock.lock_unless_poisoned();
  if (!guard) return ErrorCode::UnsupportedOperation;
  const bool frozen = src->object.frozen;
  // As for arrays: values that may lock containers of their own are copied from a list.
  std::vector<MapEntry> listed;
  const bool in_place =
      std::all_of(src->object.entries.begin(), src->object.entries.end(),
                  [](const MapEntry& e) { return captures_without_locks(e.value); });
  if (!in_place) {
    // The listed entries hold their own references to keys and values, so they stay valid after
    // the lock is given back, even if the map changes.
    listed.assign(src->object.entries.begin(), src->object.entries.end());
    guard.reset();
  }
  const MapEntry* entries = in_place ? src->object.entries.begin() : listed.data();
  const size_t count = in_place ? src->object.entries.size() : listed.size();
  auto m = new_map(target.heap, count);
  if (!m) return m.error();
  Rc<SharedMap> copy = make_rc<SharedMap>(std::move(*m));
  Slot made = map_slot_from_object(copy);
  // As with arrays, the map is entered before its values are captured, so that a map reached
  // through its own values ends in the lookup above.
  if (ErrorCode e = ctx.maps.insert(target.heap, src, copy); e != kOk) return e;
  for (size_t i = 0; i < count; ++i) {
    const MapEntry& entry = entries[i];
    Slot c;
    if (ErrorCode e = capture_into(c, target, entry.value, ctx); e != kOk) return e;
    Rc<StringObject> key = entry.key;
    if (ctx.transfer) {
      // The string table makes equal references meet: a key buffer used by several maps is copied
      // once.
      auto k = snapshot_copy_buffer(target, entry.key, ctx);
      if (!k) return k.error();
      key = std::move(*k);
    }
    auto g = copy->lock.lock("map lock poisoned");
    if (ErrorCode e = map_insert_shared_key(copy->object, std::move(key), std::move(c)); e != kOk) {
      return e;
    }
  }
  {
    auto g = copy->lock.lock("map lock poisoned");
    // The flag is set after the last insertion, so the copy is not yet marked frozen while it is
    // being filled.
    copy->object.frozen = ctx.snapshot || frozen;
  }
  out = std::move(made.value);
  return kOk;
}

// ---- Composite values ----------------------------------------------------------------------------

template <Variant V, class Alloc>
ErrorCode finish(Value& out, Vm& target, payload_t<V> payload, Alloc alloc) {
  // The allocator charges the target's heap and registers the record there. `out` is assigned only
  // when that succeeds.
  ManagedContext mc = managed_context(target);
  auto made = alloc(mc, std::move(payload));
  if (!made) return made.error();
  out = Value::shared<V>(std::move(*made));
  return kOk;
}

ErrorCode copy_joint_state(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const JointState* src = source.get<Variant::JointState>();
  // A joint state can be reached both as a value and through a network. The table gives both the
  // same copy, which is why copy_network calls this function too.
  if (Rc<JointState> seen = ctx.joint_states.find<JointState>(src)) {
    out = Value::shared<Variant::JointState>(std::move(seen));
    return kOk;
  }
  JointState j;
  j.names = src->names;
  j.kinds = src->kinds;
  j.dependency = src->dependency;
  j.flags = src->flags;
  if (ErrorCode e = capture_list(j.components, target, src->components, ctx); e != kOk) return e;
  j.rows.reserve(src->rows.size());
  for (const JointRow& row : src->rows) {
    JointRow r;
    // Each row keeps its own weight, and its values are captured in order, so a cell stays at the
    // same index.
    r.weight = row.weight;
    if (ErrorCode e = capture_list(r.values, target, row.values, ctx); e != kOk) return e;
    j.rows.push_back(std::move(r));
  }
  if (ErrorCode e = finish<Variant::JointState>(out, target, std::move(j), alloc_joint_state);
      e != kOk) {
    return e;
  }
  // Unlike a container, the joint state is entered only now: until it is finished there is just a
  // local record and no shared object that could be put in the table.
  return ctx.joint_states.insert(target.heap, src, out.share<Variant::JointState>());
}

// Returns the kernel itself rather than a value, because network nodes hold kernels directly. No
// table is consulted, so a kernel used by two nodes becomes two copies.
Expected<Rc<Kernel>, ErrorCode> copy_kernel(Vm& target, const Kernel& src, SnapshotContext& ctx) {
  Kernel k;
  k.inputs.resize(src.inputs.size());
  for (size_t i = 0; i < src.inputs.size(); ++i) {
    if (ErrorCode e = capture_list(k.inputs[i], target, src.inputs[i], ctx); e != kOk) {
      return unexpected(e);
    }
  }
  if (ErrorCode e = capture_list(k.outputs, target, src.outputs, ctx); e != kOk) {
    return unexpected(e);
  }
  // The rows hold no slots and are copied as they stand; only inputs and outputs have to be
  // captured.
  k.rows = src.rows;
  ManagedContext mc = managed_context(target);
  return alloc_kernel(mc, std::move(k));
}

ErrorCode copy_network(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const Network& src = *source.get<Variant::Network>();
  Network n;
  if (src.joint) {
    // The joint state is wrapped in a temporary value because copy_joint_state works on values;
    // the reference is taken back out below.
    Value joint;
    if (ErrorCode e = copy_joint_state(joint, target,
                                       Value::shared<Variant::JointState>(src.joint), ctx);
        e != kOk) {
      return e;
    }
    n.joint = joint.share<Variant::JointState>();
  }
  n.nodes.reserve(src.nodes.size());
  for (const NetworkNode& node : src.nodes) {
    NetworkNode copy;
    copy.parents = node.parents;
    copy.name = node.name;
    // A node without a kernel stays without one in the copy.
    if (node.kernel) {
      auto k = copy_kernel(target, *node.kernel, ctx);
      if (!k) return k.error();
      copy.kernel = std::move(*k);
    }
    n.nodes.push_back(std::move(copy));
  }
  n.order = src.order;
  return finish<Variant::Network>(out, target, std::move(n), alloc_network);
}

ErrorCode copy_possibility(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const Possibility& src = *source.get<Variant::Possibility>();
  Possibility p;
  if (ErrorCode e = capture_list(p.alternatives, target, src.alternatives, ctx); e != kOk) return e;
  // Weights are optional and copied unchanged. They still match their alternatives because
  // capture_list keeps the order.
  p.weights = src.weights;
  p.id = src.id;
  return finish<Variant::Possibility>(out, target, std::move(p), alloc_possibility);
}

ErrorCode copy_paths(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const PathSet& src = *source.get<Variant::Paths>();
  PathSet p;
  // The set's id and each entry's weight and branch carry over unchanged; only the entry values
  // are captured.
  p.id = src.id;
  p.entries.reserve(src.entries.size());
  for (const PathEntry& entry : src.entries) {
    PathEntry c;
    if (ErrorCode e = capture_into(c.value, target, entry.value, ctx); e != kOk) return e;
    c.weight = entry.weight;
    c.branch = entry.branch;
    p.entries.push_back(std::move(c));
  }
  return finish<Variant::Paths>(out, target, std::move(p), alloc_paths);
}

ErrorCode copy_adt(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const AdtObject& src = *source.get<Variant::Adt>();
  AdtObject a;
  a.tag = src.tag;
  if (ErrorCode e = capture_list(a.fields, target, src.fields, ctx); e != kOk) return e;
  return finish<Variant::Adt>(out, target, std::move(a), alloc_adt);
}

ErrorCode copy_value_object(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const ValueObject& src = *source.get<Variant::ValueObject>();
  ValueObject v;
  // The copy keeps the source's descriptor, so the descriptor test of strict equality accepts the
  // pair.
  v.descriptor = src.descriptor;
  if (ErrorCode e = capture_list(v.fields, target, src.fields, ctx); e != kOk) return e;
  return finish<Variant::ValueObject>(out, target, std::move(v), alloc_value_object);
}

// An array held by a record (training steps, posterior steps), captured as an array value.
ErrorCode copy_array_ref(Rc<SharedArray>& out, Vm& target, const Rc<SharedArray>& source,
                         SnapshotContext& ctx) {
  // A missing array is no error: `out` stays null, as it is in a fresh record.
  if (!source) return kOk;
  Slot copy;
  // Going through a slot uses the ordinary array path, so steps that are also reachable elsewhere
  // are found in the array table and not copied twice.
  if (ErrorCode e = capture_into(copy, target, Slot(Value::shared<Variant::Array>(source)), ctx);
      e != kOk) {
    return e;
  }
  out = copy.value.share<Variant::Array>();
  return kOk;
}

ErrorCode copy_training_result(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const TrainingResult& src = *source.get<Variant::TrainingResult>();
  TrainingResult t;
  t.batch_size = src.batch_size;
  // The tensor, the optimizer and the functions are taken over as they are. Only the steps and the
  // data can contain slots, so only they are captured.
  t.parameters = src.parameters;
  t.optimizer = src.optimizer;
  t.model_function = src.model_function;
  t.loss_function = src.loss_function;
  if (ErrorCode e = copy_array_ref(t.steps, target, src.steps, ctx); e != kOk) return e;
  if (ErrorCode e = capture_into(t.data, target, src.data, ctx); e != kOk) return e;
  return finish<Variant::TrainingResult>(out, target, std::move(t), alloc_training_result);
}

ErrorCode copy_posterior(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  const Posterior& src = *source.get<Variant::Posterior>();
  Posterior p;
  // The three tensors are shared with the source, and only the steps array is captured.
  p.mean = src.mean;
  p.variance = src.variance;
  p.samples = src.samples;
  p.seed = src.seed;
  if (ErrorCode e = copy_array_ref(p.steps, target, src.steps, ctx); e != kOk) return e;
  return finish<Variant::Posterior>(out, target, std::move(p), alloc_posterior);
}

ErrorCode copy_dataset(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  // The clone brings over every plain member, so the loop has to deal only with the slots.
  DatasetPlan plan = clone_plan_node(*source.get<Variant::Dataset>());
  // The clone's six slots still refer to the source's values, and each is replaced by its capture.
  // A slot added to the plan must be added here too, or the copy would keep pointing at the
  // source's objects.
  for (Slot* s : {&plan.input, &plan.columns, &plan.key, &plan.limit, &plan.right,
                  &plan.aggregate}) {
    Slot c;
    if (ErrorCode e = capture_into(c, target, *s, ctx); e != kOk) return e;
    *s = std::move(c);
  }
  return finish<Variant::Dataset>(out, target, std::move(plan), alloc_dataset);
}

// ---- Generators and futures under transfer -------------------------------------------------------

ErrorCode copy_generator(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  GeneratorObject* src = source.get<Variant::Generator>();
  if (Rc<GeneratorObject> seen = ctx.generators.find<GeneratorObject>(src)) {
    out = Value::shared<Variant::Generator>(std::move(seen));
    return kOk;
  }
  std::vector<Slot> slots;
  Rc<GeneratorObject> copy = make_rc<GeneratorObject>();
  {
    // A generator whose lock is held elsewhere is not waited for; the copy fails with
    // UnsupportedOperation.
    auto guard = src->lock.try_lock();
    if (!guard) return ErrorCode::UnsupportedOperation;
    copy->state.resume_pc = src->state.resume_pc;
    copy->state.function = src->state.function;
    copy->state.finished = src->state.finished;
    // The registers are taken out as a list so that the source's lock is free again before they
    // are captured.
    slots = src->state.saved_registers;
  }
  // The registers get their final number before the copy can be found through the table, and the
  // loop below can then assign by index.
  copy->state.saved_registers.resize(slots.size());
  ManagedContext mc = managed_context(target);
  if (ErrorCode e = register_managed(mc, ManagedKind::Generator, weak_any(copy)); e != kOk) {
    return e;
  }
  // A register may lead back to this generator, so the copy must be in the table before the first
  // capture.
  if (ErrorCode e = ctx.generators.insert(target.heap, src, copy); e != kOk) return e;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot c;
    if (ErrorCode e = capture_into(c, target, slots[i], ctx); e != kOk) return e;
    auto g = copy->lock.lock("generator lock poisoned");
    copy->state.saved_registers[i] = std::move(c);
  }
  out = Value::shared<Variant::Generator>(std::move(copy));
  return kOk;
}

// The register of the AWAIT instruction a suspended body resumes at, when that register of
// its saved slots holds a future.
std::optional<uint32_t> awaited_register(const Vm& target, const FutureState& state) {
  // The instruction is looked up in the target's code by the source's resume position, so the
  // position is checked against the target's size first.
  if (state.resume_pc >= target.code_size) return std::nullopt;
  const bytecode::Instruction& ins = target.code[state.resume_pc];
  if (ins.opcode != bytecode::Opcode::AWAIT) return std::nullopt;
  // The register number comes from the instruction, so it is checked against the saved slots
  // before it is used as an index.
  if (ins.a >= state.slots.size() || !state.slots[ins.a].value.is(Variant::Future)) {
    return std::nullopt;
  }
  return ins.a;
}

ErrorCode copy_future(Value& out, Vm& target, const Value& source, SnapshotContext& ctx) {
  FutureRecord* src = source.get<Variant::Future>();
  if (Rc<FutureRecord> seen = ctx.futures.find<FutureRecord>(src)) {
    out = Value::shared<Variant::Future>(std::move(seen));
    return kOk;
  }
  std::vector<Slot> slots;
  FutureState head;
  std::optional<uint32_t> awaited;
  {
    auto guard = src->lock.try_lock();
    // As for generators, a lock held elsewhere makes the copy fail rather than wait.
    if (!guard) return ErrorCode::UnsupportedOperation;
    const FutureState& s = src->state;
    head.resume_pc = s.resume_pc;
    head.function = s.function;
    head.done = s.done;
    head.ready = s.ready;
    slots = s.slots;
    // A future that is done, ready or builtin needs no waiting arranged. A suspended one can be
    // copied only when the future it waits for is known; otherwise the copy fails with Task.
    if (s.function != kBuiltinFuture && !s.done && !s.ready) {
      awaited = awaited_register(target, s);
      if (!awaited) return ErrorCode::Task;
    }
  }
  // The slots start empty but in full number, so the loop can fill them by index after the copy
  // has been entered in the table.
  head.slots.resize(slots.size());
  auto made = new_future(target, std::move(head));
  if (!made) return made.error();
  Rc<FutureRecord> copy = std::move(*made);
  if (ErrorCode e = ctx.futures.insert(target.heap, src, copy); e != kOk) return e;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot c;
    if (ErrorCode e = capture_into(c, target, slots[i], ctx); e != kOk) return e;
    auto g = copy->lock.lock("future lock poisoned");
    copy->state.slots[i] = std::move(c);
  }
  if (awaited) {
    // The copy keeps waiting in the target, for the copy of the future it awaits.
    Rc<FutureRecord> inner;
    {
      auto g = copy->lock.lock("future lock poisoned");
      // Read from the copy, not from the source, so this is the captured future. The lock is given
      // back before the inner future's lock is taken, and the two are not held together.
      inner = copy->state.slots[*awaited].value.share<Variant::Future>();
    }
    bool inner_done;
    {
      auto g = inner->lock.lock("future lock poisoned");
      inner_done = inner->state.done;
    }
    // An inner future that is already done will not complete again to wake a waiter, so the copy
    // is queued to run right away. Otherwise it is added to the inner future's waiters.
    if (inner_done) {
      enqueue_future(target, copy);
    } else {
      add_future_waiter(target, *inner, copy);
    }
  }
  out = Value::shared<Variant::Future>(std::move(copy));
  return kOk;
}

// ---- The table -----------------------------------------------------------------------------------

ErrorCode copy_value(Value& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  const Value& v = source.value;
  // An empty slot keeps its value as it stands, before its variant is looked at.
  if (source.is_empty()) {
    out = v;
    return kOk;
  }
  switch (v.variant()) {
    case Variant::String: {
      auto s = snapshot_copy_buffer(target, v.share<Variant::String>(), ctx);
      if (!s) return s.error();
      out = Value::string(std::move(*s));
      return kOk;
    }
    case Variant::State: {
      auto s = snapshot_copy_state(target, v, ctx);
      if (!s) return s.error();
      out = std::move(*s);
      return kOk;
    }
    case Variant::Array: return copy_vector_container<Variant::Array>(out, target, v, ctx.arrays, ctx);
    case Variant::Set: return copy_vector_container<Variant::Set>(out, target, v, ctx.sets, ctx);
    case Variant::Map: return copy_map(out, target, v, ctx);
    case Variant::JointState: return copy_joint_state(out, target, v, ctx);
    case Variant::Kernel: {
      auto k = copy_kernel(target, *v.get<Variant::Kernel>(), ctx);
      if (!k) return k.error();
      out = Value::shared<Variant::Kernel>(std::move(*k));
      return kOk;
    }
    case Variant::Network: return copy_network(out, target, v, ctx);
    case Variant::Possibility: return copy_possibility(out, target, v, ctx);
    case Variant::Paths: return copy_paths(out, target, v, ctx);
    case Variant::Adt: return copy_adt(out, target, v, ctx);
    case Variant::StateDist: {
      // Only a snapshot within one machine shares the distribution. A transfer copies its graph,
      // and so does a copy with neither flag set.
      if (ctx.snapshot && !ctx.transfer) break;
      auto g = snapshot_copy_state_graph(target, v.share<Variant::StateDist>(), ctx);
      if (!g) return g.error();
      out = Value::shared<Variant::StateDist>(std::move(*g));
      return kOk;
    }
    // A task cannot be copied in any context, so a container holding one fails as a whole.
    case Variant::Task: return ErrorCode::Type;
    case Variant::Generator:
      // Leaving the switch means the payload is shared by the assignment at the end. The kinds
      // below do the same when the copy stays in one machine.
      if (!ctx.transfer) break;
      return copy_generator(out, target, v, ctx);
    case Variant::Future:
      if (!ctx.transfer) break;
      return copy_future(out, target, v, ctx);
    case Variant::TrainingResult:
      if (!ctx.transfer) break;
      return copy_training_result(out, target, v, ctx);
    case Variant::Posterior:
      if (!ctx.transfer) break;
      return copy_posterior(out, target, v, ctx);
    case Variant::Dataset:
      if (!ctx.transfer) break;
      return copy_dataset(out, target, v, ctx);
    case Variant::ValueObject:
      // A value object is rebuilt for a transfer or a snapshot and shared only when neither is
      // set.
      if (!ctx.transfer && !ctx.snapshot) break;
      return copy_value_object(out, target, v, ctx);
    case Variant::Class: {
      // Within one machine the instance is itself; another machine adopts a copy.
      if (!ctx.transfer) break;
      auto adopted = adopt_class_instance(target, v.share<Variant::Class>(), ctx);
      if (!adopted) return adopted.error();
      out = Value::shared<Variant::Class>(std::move(*adopted));
      return kOk;
    }
    default:
      break;  // immutable or inline payloads: shared
  }
  out = v;
  return kOk;
}

}  // namespace

void snapshot_copy_slot(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx) {
  // Nested values recurse through native calls, so the depth is limited here; structures nested
  // too deeply fail with Limit instead of exhausting the stack.
  NativeDepthGuard guard(ctx);
  if (!guard.ok()) return fail_slot(out, ErrorCode::Limit);
  // The copy is built apart and moved to `out` at the end, so `out` receives either a complete
  // slot or a failure, not a mixture.
  Slot copy;
  if (ErrorCode e = copy_links(copy, target, source, ctx); e != kOk) return fail_slot(out, e);
  if (ErrorCode e = copy_value(copy.value, target, source, ctx); e != kOk) return fail_slot(out, e);
  out = std::move(copy);
}

Expected<Rc<StringObject>, ErrorCode> snapshot_copy_buffer(Vm& target, const Rc<StringObject>& text,
                                                           SnapshotContext& ctx) {
  // A null string is passed through as a successful result.
  if (!text) return text;
  // The table is keyed by the address of the text, so references to one buffer give one copy,
  // while equal texts in different buffers are copied separately.
  const void* key = text->data();
  if (Rc<StringObject> seen = ctx.strings.find<StringObject>(key)) return seen;
  auto copy = new_string(*target.heap, text->view());
  if (!copy) return unexpected(ErrorCode::Oom);
  if (ErrorCode e = ctx.strings.insert(target.heap, key, *copy); e != kOk) return unexpected(e);
  return copy;
}

Expected<Value, ErrorCode> snapshot_copy_state(Vm& target, const Value& state,
                                               SnapshotContext& ctx) {
  const StateMetadata* meta = state.state_metadata();
  // The value is shared as it is unless it goes to another machine and its metadata names a source
  // text; that text is the only part to be rebuilt.
  if (!ctx.transfer || !meta || !meta->source) return state;
  auto source = snapshot_copy_buffer(target, meta->source, ctx);
  if (!source) return unexpected(source.error());
  // The metadata is duplicated before it is changed, because the source value still uses the
  // original.
  Rc<StateMetadata> copy = make_rc<StateMetadata>(*meta);
  copy->source = std::move(*source);
  return Value::state(state.as_state(), std::move(copy));
}

// A member-wise copy: the slots in the result refer to the same values as the node's until
// copy_dataset replaces them.
DatasetPlan clone_plan_node(const DatasetPlan& node) { return node; }

}  // namespace tuvo::vm

// Copies into and out of the shared domain, kind by kind.
#include "vm/info/shared_copy.hpp"

#include <new>
#include <optional>
#include <utility>

#include "vm/values/adt_object.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/capture/snapshot_internal.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Deep-copies slots for the shared domain. Copier::slot is the hub: it copies the information
// record and the value, and the value step comes back to slot for each nested element. Identity
// tables map a source container or record to its copy, which keeps aliases together and lets
// cycles end. For that to work, a copy is entered in its table before its contents are copied.
// Sources are read under their locks into local lists and copied after the lock is released,
// because the recursion may need the same lock again.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kRecordPoisoned = "information cell lock poisoned";

// Borrows its three members for the length of one call. `records` maps information records, while
// `ctx` holds the tables for arrays, sets and maps and the depth that slot checks.
struct Copier {
  Vm& vm;
  IdentityTable& records;
  SnapshotContext& ctx;

  ErrorCode slot(const Slot& source, Slot& out);
  ErrorCode value(const Value& v, Value& out);
  ErrorCode list(const std::vector<Slot>& source, std::vector<Slot>& out);
  ErrorCode detached(const Slot& source, Slot& out);
  template <Variant V>
  ErrorCode elements(const Value& v, Value& out, IdentityTable& table);
  ErrorCode map(const Value& v, Value& out);
  ErrorCode captured(const Value& v, Value& out);
  Expected<Rc<InformationRecord>, ErrorCode> record(const Rc<InformationRecord>& source);
};

ErrorCode Copier::list(const std::vector<Slot>& source, std::vector<Slot>& out) {
  std::vector<Slot> made;
  try {
    made.reserve(source.size());
  } catch (const std::bad_alloc&) {
    return ErrorCode::Oom;
  }
  for (const Slot& s : source) {
    Slot c;
    if (ErrorCode e = slot(s, c); e != kOk) return e;
    made.push_back(std::move(c));
  }
  // Assigned only when each element has been copied, so a failure leaves `out` untouched.
  out = std::move(made);
  return kOk;
}

ErrorCode Copier::slot(const Slot& source, Slot& out) {
  // Counts one level of nesting for as long as this call runs. Deep values end in Limit instead of
  // using up the native stack.
  NativeDepthGuard guard(ctx);
  if (!guard.ok()) return ErrorCode::Limit;
  if (source.is_empty()) {
    // An empty slot is passed on whole, so the code it may carry is kept.
    out = source;
    return kOk;
  }
  Slot copy;
  // These three links are handed over as they are: the copy refers to the same derivation, claim
  // and planned effect as the source. Only the information record is duplicated.
  copy.derivation = source.derivation;
  copy.claim = source.claim;
  copy.planned_effect = source.planned_effect;
  if (source.information) {
    auto r = record(source.information);
    if (!r) return r.error();
    copy.information = std::move(*r);
  }
  if (ErrorCode e = value(source.value, copy.value); e != kOk) return e;
  out = std::move(copy);
  return kOk;
}

// The value read through its record, without its record, claim and planned effect, then
// copied: what a record keeps of a value.
ErrorCode Copier::detached(const Slot& source, Slot& out) {
  // A value kept in a record may be bound to that record. Reading through the link first takes the
  // current value; dropping the link afterwards keeps the copy from leading back to its own cell.
  // The derivation stays.
  Slot read = resolve_slot(source);
  read.information.reset();
  read.claim.reset();
  read.planned_effect.reset();
  return slot(read, out);
}

template <Variant V>
ErrorCode Copier::elements(const Value& v, Value& out, IdentityTable& table) {
  auto* src = v.get<V>();
  // A container met before yields the copy made then, so [x, x] with x an array becomes two
  // references to one new array.
  if (auto seen = table.find<payload_t<V>>(src)) {
    out = Value::shared<V>(std::move(seen));
    return kOk;
  }
  std::vector<Slot> items;
  bool frozen = false;
  {
    // Held only while the slots are listed. An array that contains itself would otherwise have its
    // lock requested again during the recursion.
    auto g = src->lock.lock("container lock poisoned");
    items.assign(src->object.slots().begin(), src->object.slots().end());
    if constexpr (V == Variant::Array) frozen = src->object.frozen;
  }
  Rc<payload_t<V>> copy;
  Slot made;  // links the copy to its collector cell
  if constexpr (V == Variant::Array) {
    auto a = new_array_with_capacity(vm.heap, items.size());
    if (!a) return a.error();
    copy = make_rc<SharedArray>(std::move(*a));
    made = array_slot_from_object(copy);
  } else {
    auto s = new_set(vm.heap, items.size());
    if (!s) return s.error();
    copy = make_rc<SharedSet>(std::move(*s));
    made = set_slot_from_object(copy);
  }
  // Entered while the copy is still empty: if an element leads back to `src`, the lookup above
  // finds this copy and the recursion ends.
  if (ErrorCode e = table.insert(vm.heap, src, copy); e != kOk) return e;
  for (const Slot& element : items) {
    Slot c;
    if (ErrorCode e = slot(element, c); e != kOk) return e;
    // Taken anew for each element, after its copy is finished, so the container lock is not held
    // across the recursion.
    auto g = copy->lock.lock("container lock poisoned");
    if (ErrorCode e = push_value(copy->object.slots(), std::move(c)); e != kOk) return e;
  }
  if constexpr (V == Variant::Array) {
    auto g = copy->lock.lock("container lock poisoned");
    // The flag is carried over last, when the elements are in place.
    copy->object.frozen = frozen;
  }
  out = std::move(made.value);
  return kOk;
}

ErrorCode Copier::map(const Value& v, Value& out) {
  SharedMap* src = v.get<Variant::Map>();
  if (Rc<SharedMap> seen = ctx.maps.find<SharedMap>(src)) {
    out = Value::shared<Variant::Map>(std::move(seen));
    return kOk;
  }
  std::vector<std::pair<Rc<StringObject>, Slot>> items;
  bool frozen;
  {
    auto g = src->lock.lock("map lock poisoned");
    items.reserve(src->object.entries.size());
    // Keys are taken as references to the source's string objects and only the values go through
    // slot. The list keeps the source's order, and the inserts below follow it.
    for (const MapEntry& e : src->object.entries) items.emplace_back(e.key, e.value);
    frozen = src->object.frozen;
  }
  auto m = new_map(vm.heap, items.size());
  if (!m) return m.error();
  Rc<SharedMap> copy = make_rc<SharedMap>(std::move(*m));
  Slot made = map_slot_from_object(copy);
  // As with arrays, the entry must exist before the values are copied, or a map that contains
  // itself would not end here.
  if (ErrorCode e = ctx.maps.insert(vm.heap, src, copy); e != kOk) return e;
  for (auto& [key, element] : items) {
    Slot c;
    if (ErrorCode e = slot(element, c); e != kOk) return e;
    auto g = copy->lock.lock("map lock poisoned");
    if (ErrorCode e = map_insert_shared_key(copy->object, std::move(key), std::move(c));
        e != kOk) {
      return e;
    }
  }
  {
    auto g = copy->lock.lock("map lock poisoned");
    copy->object.frozen = frozen;
  }
  out = std::move(made.value);
  return kOk;
}

// Kinds the capture already copies whole (joint states, kernels, networks, state graphs).
ErrorCode Copier::captured(const Value& v, Value& out) {
  Slot c;
  // The value is wrapped in a bare slot, so no record, claim or planned effect goes into the
  // capture. A failure comes back as an empty slot holding the code.
  capture_value(c, vm, Slot(v), ctx);
  if (c.is_empty()) return c.empty_code() == kOk ? ErrorCode::Oom : c.empty_code();
  out = std::move(c.value);
  return kOk;
}

template <Variant V, class Alloc>
ErrorCode finish(Vm& vm, Value& out, payload_t<V> payload, Alloc alloc) {
  // The last step for payloads built here on the stack: `alloc` turns the finished payload into a
  // managed object, and `out` is set only if that succeeds.
  ManagedContext mc = managed_context(vm);
  auto made = alloc(mc, std::move(payload));
  if (!made) return made.error();
  out = Value::shared<V>(std::move(*made));
  return kOk;
}

ErrorCode Copier::value(const Value& v, Value& out) {
  switch (v.variant()) {
    case Variant::Array: return elements<Variant::Array>(v, out, ctx.arrays);
    case Variant::Set: return elements<Variant::Set>(v, out, ctx.sets);
    case Variant::Map: return map(v, out);
    case Variant::String: {
      auto s = snapshot_copy_buffer(vm, v.share<Variant::String>(), ctx);
      if (!s) return s.error();
      out = Value::string(std::move(*s));
      return kOk;
    }
    // Adt, Paths and Possibility values have no identity table here. In [x, x] with x an Adt, the
    // result holds two separate copies, though an array nested inside x is still copied once.
    case Variant::Adt: {
      const AdtObject& src = *v.get<Variant::Adt>();
      AdtObject a;
      a.tag = src.tag;
      if (ErrorCode e = list(src.fields, a.fields); e != kOk) return e;
      return finish<Variant::Adt>(vm, out, std::move(a), alloc_adt);
    }
    case Variant::Paths: {
      const PathSet& src = *v.get<Variant::Paths>();
      PathSet p;
      // The id goes over unchanged, so the copy carries the same id as its source; Possibility
      // does the same.
      p.id = src.id;
      p.entries.reserve(src.entries.size());
      for (const PathEntry& entry : src.entries) {
        PathEntry c;
        if (ErrorCode e = slot(entry.value, c.value); e != kOk) return e;
        c.weight = entry.weight;
        c.branch = entry.branch;
        p.entries.push_back(std::move(c));
      }
      return finish<Variant::Paths>(vm, out, std::move(p), alloc_paths);
    }
    case Variant::Possibility: {
      const Possibility& src = *v.get<Variant::Possibility>();
      Possibility p;
      if (ErrorCode e = list(src.alternatives, p.alternatives); e != kOk) return e;
      p.weights = src.weights;
      p.id = src.id;
      return finish<Variant::Possibility>(vm, out, std::move(p), alloc_possibility);
    }
    case Variant::JointState:
    case Variant::Kernel:
    case Variant::Network:
    case Variant::StateDist:
      return captured(v, out);
    case Variant::Task:
      // Tasks are refused, and since errors are passed straight up, one task nested anywhere in
      // the copied contents fails the whole copy.
      return ErrorCode::Type;
    default:
      // Inline values (the two-level state among them) and immutable payloads: shared.
      out = clone_value(v);
      return kOk;
  }
}

Expected<Rc<InformationRecord>, ErrorCode> Copier::record(const Rc<InformationRecord>& source) {
  // Two slots bound to one record stay bound to one record after the copy, and a dependency that
  // leads back here ends here.
  if (Rc<InformationRecord> seen = records.find<InformationRecord>(source.get())) return seen;
  InformationState read;
  {
    auto g = source->lock.lock(kRecordPoisoned);
    // The whole state is taken in one go, so value, revision and history belong together even if
    // the source changes while the copy is made.
    read = source->state;
  }
  Rc<InformationRecord> copy = make_rc<InformationRecord>();
  {
    InformationState& st = copy->state;
    st.information_id = read.information_id;
    st.source_id = read.source_id;
    st.revision = read.revision;
    st.relationship = read.relationship;
    st.exactness = read.exactness;
    st.kind = read.kind;
    st.further = read.further;
    st.has_dependents = read.has_dependents;
    st.generation = read.generation;
    st.both_inputs = read.both_inputs;
    st.recompute_mode = read.recompute_mode;
    st.op = read.op;
    // Set to 1 whatever the source had, whereas the fields above are carried over.
    st.shared = 1;
  }
  ManagedContext mc = managed_context(vm);
  if (ErrorCode e = register_managed(mc, ManagedKind::InformationRecord, weak_any(copy));
      e != kOk) {
    return unexpected(e);
  }
  // From here on a cycle can reach this copy while its current value is still empty; the scalar
  // fields are already filled in.
  if (ErrorCode e = records.insert(vm.heap, source.get(), copy); e != kOk) return unexpected(e);

  // The contents are copied before the copy's lock is taken: copying a dependency locks its
  // record, and no two record locks are ever held at once.
  Slot current;
  if (ErrorCode e = detached(read.current, current); e != kOk) return unexpected(e);
  std::optional<Slot> first, second;
  // An operand the source lacks stays absent in the copy.
  for (auto [from, to] : {std::pair{&read.first_operand, &first},
                          std::pair{&read.second_operand, &second}}) {
    if (!*from) continue;
    Slot c;
    if (ErrorCode e = detached(**from, c); e != kOk) return unexpected(e);
    *to = std::move(c);
  }
  std::vector<std::pair<uint64_t, Slot>> history;
  history.reserve(read.history.size());
  // Each earlier value is detached like the current one and keeps its revision, so entries (1, a)
  // and (2, b) stay under 1 and 2 in the same order.
  for (const auto& [revision, value] : read.history) {
    Slot c;
    if (ErrorCode e = detached(value, c); e != kOk) return unexpected(e);
    history.emplace_back(revision, std::move(c));
  }
  Rc<InformationRecord> first_dependency, second_dependency;
  // Dependencies are copied as records, not as slots, so the copy depends on shared copies and not
  // on the source's own cells.
  if (read.first_dependency) {
    auto d = record(read.first_dependency);
    if (!d) return d;
    first_dependency = std::move(*d);
  }
  if (read.second_dependency) {
    auto d = record(read.second_dependency);
    if (!d) return d;
    second_dependency = std::move(*d);
  }
  {
    // The finished parts are moved in under one lock, so a reader that takes it sees either none
    // of them or the full set.
    auto g = copy->lock.lock(kRecordPoisoned);
    InformationState& st = copy->state;
    st.current = std::move(current);
    st.first_operand = std::move(first);
    st.second_operand = std::move(second);
    st.history = std::move(history);
    st.first_dependency = std::move(first_dependency);
    st.second_dependency = std::move(second_dependency);
  }
  return copy;
}

}  // namespace

// Pass the same `records` and `ctx` to several calls to keep what their sources have in common
// shared between the copies.
ErrorCode copy_shared_value(Vm& vm, const Slot& source, Slot& out, IdentityTable& records,
                            SnapshotContext& ctx) {
  Copier c{vm, records, ctx};
  return c.slot(source, out);
}

Expected<Rc<InformationRecord>, ErrorCode> copy_information_record(
    Vm& vm, const Rc<InformationRecord>& record, IdentityTable& records, SnapshotContext& ctx) {
  Copier c{vm, records, ctx};
  return c.record(record);
}

// One Copier serves the whole list, so elements that share a container or record still share it
// afterwards.
ErrorCode copy_slot_list(Vm& vm, const std::vector<Slot>& source, std::vector<Slot>& out,
                         IdentityTable& records, SnapshotContext& ctx) {
  Copier c{vm, records, ctx};
  return c.list(source, out);
}

// Starts with empty tables, so two calls on the same source give separate copies of its containers
// and records; aliases within one call are still kept.
ErrorCode copy_shared_fresh(Vm& vm, const Slot& source, Slot& out) {
  IdentityTable records;
  SnapshotContext ctx = new_snapshot_context();
  return copy_shared_value(vm, source, out, records, ctx);
}

}  // namespace tuvo::vm

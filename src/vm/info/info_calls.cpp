// The host calls that make information values, claims and planned effects, and read them.
#include "vm/info/info_calls.hpp"

#include <array>
#include <utility>

#include "vm/values/accounted_vec.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/info/registered_cell.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kEffectPoisoned = "planned effect lock poisoned";

// The position is the stored code: a ClaimRecord's default exactness of 0 reads as "exact", so
// reordering would change what existing records report.
constexpr std::array<std::string_view, 3> kExactnessNames = {"exact", "sample", "approximate"};
constexpr std::array<std::string_view, 3> kRelationshipNames = {"exact", "same_dependency",
                                                                "explicit_joint"};

// What the heap is charged for a planned effect: 112 per execution entry of capacity.
constexpr uint64_t kExecutionEntryBytes = 112;

// The value's own dependency identity, when it has one.
std::optional<uint64_t> own_dependency_identity(const Value& v) {
  // Information made twice from the same possibility or path set gets the same source_id this way,
  // which is what write_back_cells requires before it combines two cells.
  if (v.is(Variant::Possibility)) return v.get<Variant::Possibility>()->id;
  if (v.is(Variant::Paths)) return v.get<Variant::Paths>()->id;
  return std::nullopt;
}

// Turns a capture's outcome into a code. Captures report failure by leaving the slot empty, and an
// empty slot that carries Ok counts as Oom.
ErrorCode slot_code(const Slot& s) {
  if (!s.is_empty()) return kOk;
  const ErrorCode e = s.empty_code();
  return e == kOk ? ErrorCode::Oom : e;
}

// A fresh capture of `source` into the machine (plain mode).
ErrorCode fresh_capture(Vm& vm, const Slot& source, Slot& out) {
  // Each capture starts with a new context, so nothing noted during one call carries over into the
  // next.
  SnapshotContext ctx = new_snapshot_context();
  capture_value(out, vm, source, ctx);
  return slot_code(out);
}

ErrorCode fresh_detached(Vm& vm, const Slot& source, Slot& out) {
  detached_copy(out, vm, source);
  return slot_code(out);
}

ErrorCode string_slot(Vm& vm, std::string_view text, Slot& out) {
  auto s = new_string(*vm.heap, text);
  if (!s) return s.error();
  out = Slot(Value::string(std::move(*s)));
  return kOk;
}

// A map value from entries given in order.
ErrorCode map_of(Vm& vm, std::initializer_list<std::pair<std::string_view, Slot>> entries,
                 Slot& out) {
  // Sized for all entries up front. The map is built in a local, so if an insertion fails, out has
  // not been touched.
  auto m = new_map(vm.heap, entries.size());
  if (!m) return m.error();
  for (const auto& [key, value] : entries) {
    if (ErrorCode e = map_insert(*m, key, value, false); e != kOk) return e;
  }
  out = map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  return kOk;
}

}  // namespace

// An index past the table gives empty text instead of reading beyond the array.
std::string_view exactness_name(uint32_t index) noexcept {
  return index < kExactnessNames.size() ? kExactnessNames[index] : std::string_view();
}
std::string_view relationship_name(uint32_t index) noexcept {
  return index < kRelationshipNames.size() ? kRelationshipNames[index] : std::string_view();
}

namespace info {

namespace {

// Has the shape of InformationCapture so that information_new can pass it on; the context pointer
// is not used, which is why null is given there.
void detached_capture(Slot& out, Vm& vm, const Slot& source, void*) {
  SnapshotContext ctx = new_snapshot_context();
  detach_and_capture(out, vm, source, ctx);
}

}  // namespace

ErrorCode information_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  return information_new_captured(vm, args[0], detached_capture, nullptr, out);
}

// Builds a new information cell around whatever copy capture produces. The callback must fill the
// slot it is given, since an empty one is taken as failure. out is written only after the cell has
// been registered.
ErrorCode information_new_captured(Vm& vm, const Slot& arg, InformationCapture capture,
                                   void* context, Slot& out) {
  // A value that already has a cell is refused before any counter moves.
  if (arg.information) return ErrorCode::Format;
  // Both identities are taken before anything can fail, so the counters advance regardless.
  const uint64_t information_id = vm.next_information_id++;
  uint64_t source_id;
  if (auto own = own_dependency_identity(arg.value)) {
    source_id = *own;
  } else {
    // Drawn only for a value with no identity of its own, so next_dependency_id stays put for
    // possibilities and path sets.
    source_id = vm.next_dependency_id++;
  }

  Slot captured;
  capture(captured, vm, arg, context);
  if (ErrorCode e = slot_code(captured); e != kOk) return e;

  Rc<InformationRecord> record = make_rc<InformationRecord>();
  InformationState& st = record->state;
  st.current = std::move(captured);
  st.information_id = information_id;
  st.source_id = source_id;
  st.revision = vm.revision;

  ManagedContext ctx = managed_context(vm);
  if (ErrorCode e = register_managed(ctx, ManagedKind::InformationRecord, weak_any(record));
      e != kOk) {
    return e;
  }
  // The caller gets its own argument back with the link added; the captured copy stays inside the
  // record.
  out = clone_slot(arg);
  out.information = std::move(record);
  return kOk;
}

// Captures the value first and then copies the proposition, so the record shares neither with the
// arguments. The result is the first argument with the claim link attached.
ErrorCode claim_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[1].value.is_string()) return ErrorCode::Type;
  Slot claimed;
  if (ErrorCode e = fresh_capture(vm, args[0], claimed); e != kOk) return e;
  auto proposition = new_string(*vm.heap, args[1].value.string_view());
  if (!proposition) return proposition.error();

  ClaimRecord payload;
  payload.claimed = std::move(claimed);
  payload.proposition = std::move(*proposition);
  ManagedContext ctx = managed_context(vm);
  auto claim = alloc_claim(ctx, std::move(payload));
  if (!claim) return claim.error();
  out = clone_slot(args[0]);
  out.claim = std::move(*claim);
  return kOk;
}

ErrorCode claim_value(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].claim) return ErrorCode::Type;
  // Captured into a local, so out keeps its content if the capture fails. The record's own copy is
  // never handed out.
  Slot copy;
  if (ErrorCode e = fresh_capture(vm, args[0].claim->claimed, copy); e != kOk) return e;
  out = std::move(copy);
  return kOk;
}

ErrorCode claim_proposition(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].claim) return ErrorCode::Type;
  // Hands out the record's string object itself, so this needs no heap charge and cannot run out
  // of memory.
  out = Slot(Value::string(args[0].claim->proposition));
  return kOk;
}

ErrorCode claim_status(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].claim) return ErrorCode::Type;
  const ClaimRecord& claim = *args[0].claim;
  Slot exactness;
  // Made before the map because it is the one entry that can fail; a code of 3 or more gives an
  // empty string here.
  if (ErrorCode e = string_slot(vm, exactness_name(claim.exactness), exactness); e != kOk) return e;
  return map_of(vm,
                {{"exactness", std::move(exactness)},
                 {"tolerance", Slot(Value::number(claim.tolerance))},
                 {"source_valid", Slot(Value::boolean(claim.source_valid != 0))}},
                out);
}

// Records an effect without carrying anything out: the second argument is captured as the payload,
// and planned_effect_execute works from that copy later. The result is the second argument with
// the effect link attached.
ErrorCode planned_effect_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is_string()) return ErrorCode::Type;
  const std::string_view kind_text = args[0].value.string_view();
  if (kind_text.empty()) return ErrorCode::Format;
  // Taken before the capture, so a call that fails later still uses up its number and leaves a
  // gap.
  const uint64_t id = vm.next_effect_id++;

  Slot payload;
  {
    SnapshotContext ctx = new_snapshot_context();
    detach_and_capture(payload, vm, args[1], ctx);
  }
  if (ErrorCode e = slot_code(payload); e != kOk) return e;
  auto kind = new_string(*vm.heap, kind_text);
  if (!kind) return kind.error();

  Rc<PlannedEffect> effect = make_rc<PlannedEffect>();
  effect->kind = std::move(*kind);
  effect->id = id;
  effect->state.payload = std::move(payload);
  ManagedContext ctx = managed_context(vm);
  if (ErrorCode e = register_managed(ctx, ManagedKind::PlannedEffect, weak_any(effect)); e != kOk) {
    return e;
  }
  out = clone_slot(args[1]);
  out.planned_effect = std::move(effect);
  return kOk;
}

namespace {

// The outcome recorded at `revision`, when there is one (the effect's lock held).
const Slot* execution_at(const PlannedEffectState& st, uint64_t revision) {
  // A linear search is enough to find the outcome, as planned_effect_execute adds at most one
  // entry per revision.
  for (const auto& [at, outcome] : st.executions) {
    if (at == revision) return &outcome;
  }
  return nullptr;
}

}  // namespace

// Gives one outcome per revision. If this revision already has one, a fresh copy of it is
// returned; otherwise the payload is checked and captured with the lock released, and the lock is
// taken again to record the outcome. A failure before that point adds no entry, so the call can be
// repeated.
ErrorCode planned_effect_execute(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  if (!args[0].planned_effect) return ErrorCode::Format;
  PlannedEffect& effect = *args[0].planned_effect;

  Slot payload;
  {
    auto g = effect.lock.lock(kEffectPoisoned);
    if (const Slot* done = execution_at(effect.state, vm.revision)) {
      // Copied under the lock and captured after it is released, so the effect is not held for the
      // length of a capture.
      Slot recorded = *done;
      g.unlock();
      return fresh_capture(vm, recorded, out);
    }
    // Copied and not moved, as a later revision executes from the same payload again.
    payload = effect.state.payload;
  }

  const uint64_t budget = remaining_budget(vm);
  // Two passes with the same budget. The order decides the answer: a payload that both would
  // refuse is reported as UnresolvedValue.
  if (ErrorCode e = isolate_value(payload, budget, ErrorCode::UnresolvedValue, false); e != kOk) {
    return e;
  }
  if (ErrorCode e = isolate_value(payload, budget, ErrorCode::ClaimRevoked, false); e != kOk) {
    return e;
  }

  Slot a;
  if (ErrorCode e = fresh_capture(vm, resolve_slot(payload), a); e != kOk) return e;
  // Read once and used for both the second search and the new entry, so the two cannot disagree.
  const uint64_t revision = vm.revision;
  // b is the detached copy that goes into the effect's record, and c is a separate capture of it
  // for the caller. Both are made before the lock is taken.
  Slot b;
  if (ErrorCode e = fresh_detached(vm, a, b); e != kOk) return e;
  Slot c;
  if (ErrorCode e = fresh_capture(vm, b, c); e != kOk) return e;

  // The cell is found before the effect's lock is taken: the search waits for the collector's
  // locks, which must never be waited for under a record's lock (the reservation made under
  // it only tries them).
  // An effect registered by another machine (a task executing its parent's effect) has no
  // cell here; its growth is then left uncharged rather than refused.
  Rc<CollectorCell> cell = registered_cell_of(vm, args[0].planned_effect.header());
  {
    auto g = effect.lock.lock(kEffectPoisoned);
    // Another task may have executed the effect in this revision meanwhile: its outcome
    // stands, so at most one entry is recorded per revision.
    if (const Slot* done = execution_at(effect.state, revision)) {
      // The outcome of the other task replaces the one computed here; b and c are discarded.
      Slot recorded = *done;
      g.unlock();
      Slot copy;
      if (ErrorCode e = fresh_capture(vm, recorded, copy); e != kOk) return e;
      out = std::move(copy);
      return kOk;
    }
    auto& list = effect.state.executions;
    if (list.size() == list.capacity()) {
      // Capacity runs 0, 1, 2, 4, 8. Growing from 4 to 8 charges the 4 added entries, 4 * 112 =
      // 448 bytes, and the charge comes before the memory is reserved.
      const uint64_t want = list.capacity() == 0 ? 1 : list.capacity() * 2;
      if (cell) {
        if (ErrorCode e = reserve_cell_growth(*cell, want,
                                              (want - list.capacity()) * kExecutionEntryBytes);
            e != kOk) {
          return e;
        }
      }
      try {
        list.reserve(want);
      } catch (const std::bad_alloc&) {
        return ErrorCode::Oom;
      }
    }
    // The collector hears of the change before b becomes reachable through the registered effect.
    if (cell) collector_write_barrier(*cell);
    // Room was reserved above, so this does not reallocate the list.
    list.emplace_back(revision, std::move(b));
    ++effect.state.execution_count;
  }
  out = std::move(c);
  return kOk;
}

ErrorCode planned_effect_status(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].planned_effect) return ErrorCode::Type;
  const PlannedEffect& effect = *args[0].planned_effect;
  uint64_t count;
  {
    // Taking the lock changes it, hence the const_cast. Only the count needs it:
    // planned_effect_new sets id and kind before the effect is handed out.
    auto g = const_cast<PlannedEffect&>(effect).lock.lock(kEffectPoisoned);
    count = effect.state.execution_count;
  }
  // Numbers are doubles, so the identity and the count are exact up to 2^53.
  return map_of(vm,
                {{"identity", Slot(Value::number(static_cast<double>(effect.id)))},
                 {"execution_count", Slot(Value::number(static_cast<double>(count)))},
                 {"kind", Slot(Value::string(effect.kind))}},
                out);
}

}  // namespace info
}  // namespace tuvo::vm

// The live-instance table, the instance state machine, the observation queue and the
// inspections cache.
#include "runtime/live_instances.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "runtime/live_registry.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::runtime {
namespace {

using vm::JsonValue;

constexpr std::string_view kInstanceFailed = "live instance failed";
// One message serves the three ways a submission can be refused for room: a size sum that wraps, a
// queue past its byte limit, and a heap charge that is not granted.
constexpr std::string_view kQueueLimit = "live observation queue limit exceeded";

// Atomic so that two tables made at the same clock reading in one process still draw different
// numbers.
std::atomic<uint64_t> g_table_counter{0};

std::string hex(uint64_t n) {
  // Sixteen digits for the largest 64-bit number, plus the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return buf;
}

ErrorPayload payload(ErrorCode code, std::string_view message) {
  return ErrorPayload{code, std::string(message)};
}

// The text a document is charged and queued by.
std::string document_text(const JsonValue& document, bool& ok) {
  std::string text;
  // On failure the text may be incomplete, so a caller must look at `ok` before it measures or
  // stores the result.
  ok = vm::write_json(document, text);
  return text;
}

const LiveInstance* find_instance(const LiveInstances& table, std::string_view handle) {
  // The pointer leads into the map's own node: it survives insertions of other handles but not the
  // erasure of this one.
  auto it = table.instances.find(std::string(handle));
  return it == table.instances.end() ? nullptr : &it->second;
}

// The registration checks every observation starts with: 34 absent, 4 not a source cell.
ErrorCode check_reactive(const LiveInstance& instance, std::string_view name) {
  // Two different refusals come out of one lookup: a failed lookup passes its own code on, while a
  // registration that is found but not flagged gives Type.
  Expected<bool, ErrorCode> flag = live_registration_flag(instance.vm->live_registry, name);
  if (!flag) return flag.error();
  return *flag ? ErrorCode::Ok : ErrorCode::Type;
}

JsonValue error_object(const ErrorPayload& error) {
  return JsonValue::of_object({{"code", JsonValue::of_string(std::string(error_code_name(error.code)))},
                               {"message", JsonValue::of_string(error.message)}});
}

// Takes null so that a json_member result can be passed straight in; an absent member and a member
// that is not a boolean both count as false.
bool is_true(const JsonValue* v) { return v && v->type == JsonValue::Type::Bool && v->boolean; }

// A cached document that still stands for the registration at `revision`.
bool cached_is_current(const JsonValue& cached, uint64_t revision) {
  if (cached.type != JsonValue::Type::Object) return false;
  const JsonValue* r = json_member(cached, "revision");
  if (!r || r->type != JsonValue::Type::Unsigned || r->u != revision) return false;
  // A partial document is refused even when its revision matches. That is what makes
  // live_inspection_value try the registration again, although nothing has changed since the
  // failure.
  return !is_true(json_member(cached, "partial"));
}

bool numbers_equal(const JsonValue& a, const JsonValue& b) {
  using T = JsonValue::Type;
  // One fractional side is enough to compare both as doubles, so 1 equals 1.0. An integer beyond
  // 2^53 is rounded first: 9007199254740993 equals 9007199254740992.0 here, but not the integer
  // 9007199254740992.
  if (a.type == T::Float || b.type == T::Float) {
    auto as_double = [](const JsonValue& v) {
      return v.type == T::Float ? v.f : v.type == T::Signed ? static_cast<double>(v.i) : static_cast<double>(v.u);
    };
    return as_double(a) == as_double(b);
  }
  if (a.type != b.type) return false;  // a negative integer never equals an unsigned one
  return a.type == T::Signed ? a.i == b.i : a.u == b.u;
}

// An object's members by key, the last of a repeated key winning.
std::map<std::string_view, const JsonValue*> members_by_key(const JsonValue& object) {
  std::map<std::string_view, const JsonValue*> members;
  // Keys and values are views into `object`, so the map must not outlive it.
  for (const auto& [key, value] : object.object) members[key] = &value;
  return members;
}

}  // namespace

std::string_view live_state_name(LiveState state) {
  switch (state) {
    case LiveState::Live: return "LIVE";
    case LiveState::Quiescent: return "QUIESCENT";
    case LiveState::Suspended: return "SUSPENDED";
    case LiveState::Failed: return "FAILED";
    case LiveState::Deleted: return "DELETED";
  }
  return "FAILED";
}

ErrorPayload runtime_error_code_name(ErrorCode code) {
  return ErrorPayload{code, std::string(error_code_name(code))};
}

// Ok falls under the default and is not fatal, which lets live_observe pass the refresh result in
// without testing for success first.
bool is_fatal_live_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::Oom:
    case ErrorCode::Limit:
    case ErrorCode::Task:
    case ErrorCode::Cancelled:
    case ErrorCode::BudgetExhausted:
    case ErrorCode::Corruption: return true;
    default: return false;
  }
}

LiveInstances new_live_instances() {
  const uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint64_t counter = g_table_counter.fetch_add(1);
  LiveInstances table;
  // The parts have no fixed width, so the dashes keep them apart. Process 255 making its first
  // table gets "ff-", the time, then "-0".
  table.prefix = hex(static_cast<uint64_t>(::getpid())) + "-" + hex(nanos) + "-" + hex(counter);
  return table;
}

Expected<std::vector<std::string>, ErrorPayload> live_instance_lookup(const LiveInstances& table,
                                                                      std::string_view handle) {
  const LiveInstance* instance = find_instance(table, handle);
  if (!instance) return unexpected(runtime_error_code_name(ErrorCode::NotFound));
  return live_registration_names(instance->vm->live_registry);
}

Expected<std::string, ErrorPayload> live_instance_output(const LiveInstances& table,
                                                         std::string_view handle) {
  const LiveInstance* instance = find_instance(table, handle);
  if (!instance) return unexpected(runtime_error_code_name(ErrorCode::NotFound));
  return vm::captured_output(*instance->vm).value_or(std::string());
}

const JsonValue* json_member(const JsonValue& object, std::string_view key) {
  if (object.type != JsonValue::Type::Object) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [name, value] : object.object) {
    // The loop runs on after a hit so that a later duplicate replaces it, in agreement with
    // members_by_key.
    if (name == key) found = &value;
  }
  return found;
}

bool json_documents_equal(const JsonValue& a, const JsonValue& b) {
  using T = JsonValue::Type;
  // Must come before the type test, which would otherwise tell 1 and 1.0 apart.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type != b.type) return false;
  switch (a.type) {
    case T::Null: return true;
    case T::Bool: return a.boolean == b.boolean;
    case T::String: return a.text == b.text;
    case T::Array:
      if (a.array.size() != b.array.size()) return false;
      for (size_t i = 0; i < a.array.size(); ++i) {
        if (!json_documents_equal(a.array[i], b.array[i])) return false;
      }
      return true;
    case T::Object: {
      auto left = members_by_key(a);
      auto right = members_by_key(b);
      // Sizes are taken after duplicates have been merged, so {"a":1,"a":2} equals {"a":2}. Equal
      // sizes also let `r` advance in step with `l` without an end test of its own, and the maps'
      // sorted order pairs the keys.
      if (left.size() != right.size()) return false;
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first || !json_documents_equal(*l->second, *r->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

JsonValue partial_inspection(uint64_t revision) {
  return JsonValue::of_object({{"partial", JsonValue::of_bool(true)},
                               {"reactive", JsonValue::of_bool(true)},
                               {"revision", JsonValue::of_unsigned(revision)}});
}

ErrorPayload store_live_inspection(LiveInstance& instance, const std::string& name,
                                   JsonValue document) {
  bool written = false;
  const std::string text = document_text(document, written);
  if (!written) return runtime_error_code_name(ErrorCode::Schema);
  // The new charge is taken while the old document still holds its own. Replacing a text of 300
  // bytes with one of 200 therefore needs 200 more bytes free for a moment, not 100 fewer.
  Expected<vm::HeapCharge, ErrorCode> charge = vm::heap_charge(instance.vm->heap, text.size());
  if (!charge) return runtime_error_code_name(ErrorCode::Oom);
  // The subscript creates the entry if it is missing, so it stays below both failure returns;
  // otherwise a refused document would leave an empty one in the cache.
  CachedInspection& slot = instance.inspections[name];
  slot.document = std::move(document);
  slot.charge = std::move(*charge);  // the old document's charge is given back
  return {};
}

// Stops at the first registration that fails, leaving a partial document for it. With names a, b
// and c where b fails, a is refreshed, b is marked partial and c is not visited. The next call
// passes over a if it is still current and tries b again before reaching c.
ErrorPayload live_inspection_value(LiveInstance& instance) {
  vm::Vm& machine = *instance.vm;
  for (const std::string& name : live_registration_names(machine.live_registry)) {
    auto cached = instance.inspections.find(name);
    Expected<uint64_t, ErrorCode> revision = live_registration_revision(machine.live_registry, name);
    if (revision && cached != instance.inspections.end() &&
        cached_is_current(cached->second.document, *revision)) {
      continue;
    }
    // Without a readable revision there is nothing to compare, so the registration is passed over,
    // unless an earlier failure left a partial document that still asks for another try.
    if (!revision && !(cached != instance.inspections.end() &&
                       cached->second.document.type == JsonValue::Type::Object &&
                       is_true(json_member(cached->second.document, "partial")))) {
      continue;
    }
    ErrorPayload failure;
    vm::SlotResult inspection = inspect_live_registration(machine, name);
    if (inspection.ok()) {
      Expected<JsonValue, ErrorPayload> wire = value_to_wire_json(inspection.slot);
      if (wire) {
        if (ErrorPayload e = store_live_inspection(instance, name, std::move(*wire)); e.code != ErrorCode::Ok) {
          return e;
        }
        continue;
      }
      failure = std::move(wire.error());
    } else {
      failure = runtime_error_code_name(inspection.error());
    }
    // The revision is read anew because the inspection ran since the first read, and because the
    // first read may itself have failed when a partial document is being retried. If this read or
    // the store below fails, that error is returned in place of the inspection's.
    Expected<uint64_t, ErrorCode> again = live_registration_revision(machine.live_registry, name);
    if (!again) return runtime_error_code_name(again.error());
    if (ErrorPayload e = store_live_inspection(instance, name, partial_inspection(*again)); e.code != ErrorCode::Ok) {
      return e;
    }
    return failure;
  }
  return {};
}

Expected<JsonValue, ErrorPayload> live_observe(LiveInstance& instance, std::string_view name,
                                               const JsonValue& observation) {
  // Nothing has been touched yet, so this refusal leaves the instance's state as it was.
  if (ErrorCode e = check_reactive(instance, name); e != ErrorCode::Ok) {
    return unexpected(runtime_error_code_name(e));
  }
  ErrorPayload failure;
  vm::SlotResult evidence = live_evidence_value(instance, name, observation, failure);
  if (!evidence.ok()) {
    // Evidence that cannot be built changes the state only for a fatal code; after any other
    // failure the instance keeps the state it came with.
    if (is_fatal_live_code(failure.code)) instance.state = LiveState::Failed;
    return unexpected(std::move(failure));
  }

  vm::Vm& machine = *instance.vm;
  // From here on, each return has to set the state to Quiescent or Failed, or the instance would
  // stay marked as busy.
  instance.state = LiveState::Live;
  auto applied = [&]() -> ErrorCode {
    // Checked again because building the evidence worked on the same machine. The lookup below
    // dereferences its result without an end test and relies on this check.
    if (ErrorCode e = check_reactive(instance, name); e != ErrorCode::Ok) return e;
    // Chunk version 4 is refused and 5 accepted, before observe_cell can change the cell.
    if (machine.chunk->version < 5) return ErrorCode::UnsupportedOperation;
    const vm::Slot& target = machine.live_registry.find(std::string(name))->second.value;
    vm::SlotResult observed = vm::observe_cell(machine, target, evidence.slot, 0);
    if (!observed.ok()) return observed.error();
    // The cell's value is read back as the opcode would; the value itself is not needed.
    (void)vm::resolve_slot(target);
    return ErrorCode::Ok;
  }();
  if (applied != ErrorCode::Ok) {
    instance.state = is_fatal_live_code(applied) ? LiveState::Failed : LiveState::Quiescent;
    return unexpected(runtime_error_code_name(applied));
  }

  // Read before the refresh, so the reply carries the revision reached by the observation even
  // when the inspections cannot be brought up to date.
  Expected<uint64_t, ErrorCode> revision = live_registration_revision(machine.live_registry, name);
  if (!revision) {
    instance.state = is_fatal_live_code(revision.error()) ? LiveState::Failed : LiveState::Quiescent;
    return unexpected(runtime_error_code_name(revision.error()));
  }
  // The observation has already taken effect, so a failed refresh does not turn the call into a
  // failure. It is reported as `inspection_error` in a successful reply, and a fatal one also
  // shows there as state FAILED.
  ErrorPayload refresh = live_inspection_value(instance);
  instance.state = is_fatal_live_code(refresh.code) ? LiveState::Failed : LiveState::Quiescent;
  JsonValue inspection_error =
      refresh.code == ErrorCode::Ok ? JsonValue::null() : error_object(refresh);
  return JsonValue::of_object({{"inspection_error", std::move(inspection_error)},
                               {"name", JsonValue::of_string(std::string(name))},
                               {"revision", JsonValue::of_unsigned(*revision)},
                               {"state", JsonValue::of_string(std::string(live_state_name(instance.state)))}});
}

Expected<JsonValue, ErrorPayload> live_submit_observation(LiveInstances& table,
                                                          std::string_view handle,
                                                          std::string_view name,
                                                          const JsonValue& observation) {
  auto it = table.instances.find(std::string(handle));
  if (it == table.instances.end()) return unexpected(runtime_error_code_name(ErrorCode::NotFound));
  LiveInstance& instance = it->second;
  // Tested before the name, so a failed instance answers Task even for a registration it does not
  // have.
  if (instance.state == LiveState::Failed) return unexpected(payload(ErrorCode::Task, kInstanceFailed));
  if (ErrorCode e = check_reactive(instance, name); e != ErrorCode::Ok) {
    return unexpected(runtime_error_code_name(e));
  }
  // Only a suspended instance goes on to the queue. No evidence is built on that path, so a
  // document that matches no candidate is still accepted there.
  if (instance.state != LiveState::Suspended) return live_observe(instance, name, observation);

  bool written = false;
  std::string text = document_text(observation, written);
  bool quoted_ok = false;
  // The name is charged in its JSON form, quotes and escapes included, though the entry stores it
  // plain.
  const std::string quoted = document_text(JsonValue::of_string(std::string(name)), quoted_ok);
  if (!written || !quoted_ok) return unexpected(runtime_error_code_name(ErrorCode::Schema));
  const uint64_t texts = text.size() + quoted.size();
  // An unsigned sum that wraps comes out smaller than its operand, which is what both comparisons
  // look for.
  if (texts < text.size() || texts + kLiveQueueEntryOverhead < texts) {
    return unexpected(payload(ErrorCode::Limit, kQueueLimit));
  }
  const uint64_t size = texts + kLiveQueueEntryOverhead;
  // The first test keeps the subtraction in the second from wrapping. Observation `true` for name
  // `temp` costs 4 + 6 + 432 = 442 bytes, so it fits while at most 67,108,422 bytes are queued.
  if (size > kLiveQueueLimitBytes || instance.queued_bytes > kLiveQueueLimitBytes - size) {
    return unexpected(payload(ErrorCode::Limit, kQueueLimit));
  }
  Expected<vm::HeapCharge, ErrorCode> charge = vm::heap_charge(instance.vm->heap, size);
  // A refused charge is reported as Limit, not Oom as in store_live_inspection. The instance stays
  // suspended, although the code counts as fatal elsewhere.
  if (!charge) return unexpected(payload(ErrorCode::Limit, kQueueLimit));
  instance.queue.push_back(QueuedObservation{std::string(name), std::move(text), std::move(*charge), size});
  // Queue and byte count change together, after the last refusal; take_queued_observation undoes
  // both by the same `size`.
  instance.queued_bytes += size;
  return JsonValue::of_object({{"queued", JsonValue::of_unsigned(instance.queue.size())},
                               {"state", JsonValue::of_string(std::string(live_state_name(LiveState::Suspended)))}});
}

QueuedObservation take_queued_observation(LiveInstance& instance) {
  // The queue must not be empty: front() on an empty deque is undefined. Entries leave in the
  // order they were submitted.
  QueuedObservation entry = std::move(instance.queue.front());
  instance.queue.pop_front();
  instance.queued_bytes -= entry.size;
  // Given back before the entry is returned, so the caller holds texts that no longer count
  // against the instance's heap.
  vm::heap_release(entry.charge);
  return entry;
}

}  // namespace tuvo::runtime

// Live instances: programs that have run to their end and stay in memory with their machine,
// so that observations can later be fed to the reactive cells they registered and the
// resulting state inspected. This module keeps the table of instances, each instance's state
// and its queue of observations submitted while suspended, turns JSON evidence into values,
// applies observations and keeps the cached inspections sent back to clients.
//
// Everything runs on the caller's thread, one operation at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/info/json_tree.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

// The most bytes an instance's queue may hold, and what each entry costs besides its texts.
inline constexpr uint64_t kLiveQueueLimitBytes = 67'108'864;
inline constexpr uint64_t kLiveQueueEntryOverhead = 432;

enum class LiveState : uint8_t {
  Live = 0,       // an observation is being applied
  Quiescent = 1,  // idle
  Suspended = 2,  // paused by the caller; observations are queued
  Failed = 3,     // a fatal error happened; observations are refused
  Deleted = 4,    // removed by the caller
};

// "LIVE", "QUIESCENT", "SUSPENDED", "FAILED", "DELETED".
std::string_view live_state_name(LiveState state);

// A failure: its code and its message (the code's name unless a message is given).
struct ErrorPayload {
  ErrorCode code = ErrorCode::Ok;
  std::string message;
};

// The code's name ("TUVO_OK", "TUVO_ERR_...") as the message, with the code.
ErrorPayload runtime_error_code_name(ErrorCode code);

// The codes after which an instance cannot be trusted any more: 16, 17, 18, 19, 25 and 38.
bool is_fatal_live_code(ErrorCode code);

struct QueuedObservation {
  std::string name;         // the registration
  std::string observation;  // compact JSON text
  vm::HeapCharge charge;    // `size` bytes on the instance's heap
  uint64_t size = 0;
};

// A document of the inspections cache and the charge that pays for its text.
struct CachedInspection {
  vm::JsonValue document;
  vm::HeapCharge charge;
};

struct LiveInstance {
  std::unique_ptr<vm::Vm> vm;
  std::deque<QueuedObservation> queue;
  uint64_t queued_bytes = 0;
  std::map<std::string, CachedInspection> inspections;
  LiveState state = LiveState::Quiescent;
};

struct LiveInstances {
  std::string prefix;
  uint64_t next_handle = 0;
  std::map<std::string, LiveInstance> instances;  // by handle, in byte order
};

// An empty table with a prefix no other table of any process shares: the process id, the
// nanoseconds since 1970 and a process-wide counter, each in lowercase hexadecimal, joined
// by "-".
LiveInstances new_live_instances();

// The instance's registration names in byte order, or 34.
Expected<std::vector<std::string>, ErrorPayload> live_instance_lookup(const LiveInstances& table,
                                                                      std::string_view handle);
// The instance's captured output (empty when it prints to standard output), or 34.
Expected<std::string, ErrorPayload> live_instance_output(const LiveInstances& table,
                                                         std::string_view handle);

// Applies the observation at once (the status object) or, for a suspended instance, queues
// it (`{"queued":n,"state":"SUSPENDED"}`). 34 unknown handle or name, 18 a failed instance,
// 4 a registration that is not reactive, 17 a full queue or a refused charge (nothing
// changed), or the failure of the observation.
Expected<vm::JsonValue, ErrorPayload> live_submit_observation(LiveInstances& table,
                                                              std::string_view handle,
                                                              std::string_view name,
                                                              const vm::JsonValue& observation);

// Turns the observation into evidence, observes the registered cell with it and refreshes the
// inspections. The status object `{"inspection_error":…,"name":…,"revision":…,"state":…}`,
// or the failure; a fatal failure leaves the instance FAILED.
Expected<vm::JsonValue, ErrorPayload> live_observe(LiveInstance& instance, std::string_view name,
                                                   const vm::JsonValue& observation);

// The evidence an observation stands for: the one registered candidate whose wire JSON
// equals it (29 "ambiguous JSON evidence" for several), else a possibility, a tagged value
// or the plain value the JSON reads as.
vm::SlotResult live_evidence_value(LiveInstance& instance, std::string_view name,
                                   const vm::JsonValue& observation, ErrorPayload& error);

// Refreshes the cached inspection of every registration whose revision changed or whose
// cached document is partial. Ok, or the first failure.
[[nodiscard]] ErrorPayload live_inspection_value(LiveInstance& instance);

// Stores a document in the inspections cache, charged to the instance's heap by the length of
// its text; 16 when the charge is refused (the cache unchanged).
[[nodiscard]] ErrorPayload store_live_inspection(LiveInstance& instance, const std::string& name,
                                                 vm::JsonValue document);

// The partial document stored for a registration that could not be inspected.
vm::JsonValue partial_inspection(uint64_t revision);

// Takes the oldest queued observation off the queue, returning its charge.
QueuedObservation take_queued_observation(LiveInstance& instance);

// The value as JSON for a client: its plain JSON, or its tagged form when plain JSON cannot
// hold it.
Expected<vm::JsonValue, ErrorPayload> value_to_wire_json(const vm::Slot& value);

// Equality of JSON documents as the JSON library sees it: numbers by value across integer and
// fractional forms, objects by their members whatever their order (a repeated key counts once,
// with its last value).
bool json_documents_equal(const vm::JsonValue& a, const vm::JsonValue& b);

// The member `key` of an object (the last one when repeated), or null.
const vm::JsonValue* json_member(const vm::JsonValue& object, std::string_view key);

}  // namespace tuvo::runtime

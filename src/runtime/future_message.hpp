// Future messages: payloads a program deposits now that become deliverable once a condition
// holds (a named event with values that satisfy comparisons, a point in time, or both).
//
// Every message is one record in the durable store under "__future_messages/v1/{status}/{id}",
// so the key itself tells the status and the store is the only state: nothing is kept in
// memory between calls. A change of status is one commit that puts the record under its new
// key and deletes the old one; the revision a receipt names is predicted as the current
// revision plus one, which holds because these calls start with an empty pending batch and
// commit exactly once per change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

inline constexpr uint64_t kMessageIdMaxBytes = 128;
inline constexpr uint64_t kPayloadLimitBytes = 65536;
inline constexpr uint64_t kRecordLimitBytes = 131072;  // condition, references and records
inline constexpr uint64_t kMaxPendingMessages = 1024;
inline constexpr uint64_t kMaxComparisons = 16;
inline constexpr uint64_t kMaxProvenanceRefs = 16;
inline constexpr uint64_t kComparisonTextMaxBytes = 4096;

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusAcknowledged = "acknowledged";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// ---- The runtime clock ----

// Seconds since 1970 from a count of 100-nanosecond ticks: the whole seconds plus the rest
// scaled separately, so large readings keep their sub-second part. 15 before 1970.
Expected<double, ErrorCode> runtime_seconds_from_ticks(int64_t ticks);
// The system's real-time clock in 100-nanosecond ticks since 1970 (negative before).
int64_t runtime_clock_ticks();
// The current time in seconds, through the tick source in use (15 before 1970).
Expected<double, ErrorCode> runtime_clock_seconds();
// Replaces the tick source; null restores the system clock. For tests only.
using RuntimeTickSource = int64_t (*)();
void set_runtime_clock_for_testing(RuntimeTickSource source);

// ---- Conditions ----

enum class ComparisonOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct ConditionComparison {
  std::string field;
  ComparisonOp op = ComparisonOp::Eq;
  vm::Value value;  // null, bool, finite number or string
};

struct FutureMessageCondition {
  std::optional<std::string> event;
  std::optional<double> not_before_utc;
  std::vector<ConditionComparison> comparisons;  // in the given order
};

// ---- Helpers shared by the operations ----

// "__future_messages/v1/{status}/{id}" and the prefix of one status's keys.
std::string message_key(std::string_view status, std::string_view id);
std::string message_prefix(std::string_view status);

// The text rules of an id (and of a receive cursor) on a slot: 36 unless a string, 17
// outside 1 to 128 bytes, 26 for a byte outside A-Z, a-z, 0-9, '-', '.', '_'.
ErrorCode check_message_id(const vm::Slot& slot);
// The same rules on the bytes of a string (17, 26).
ErrorCode check_message_id_text(std::string_view id);

// The value as the runtime keeps it: its canonical JSON (the encoder's codes), at most
// `limit` bytes (17), free of side data at every level (37), parsed back.
Expected<vm::Slot, ErrorCode> normalize_plain_value(const vm::Slot& slot, uint64_t limit);

// A condition map to its parsed form (36 for a wrong kind or shape, 17 for a size limit).
Expected<FutureMessageCondition, ErrorCode> parse_message_condition(const vm::Value& value);

struct FoundMessage {
  std::string_view status;  // one of the four status constants
  vm::Slot record;
};
// Looks the id up under each status in order; nothing when absent, 38 when found twice, or
// a store code.
Expected<std::optional<FoundMessage>, ErrorCode> find_message(RuntimeHost& host, std::string_view id);

// Checks a stored record against the status and id of its key (38 / 36 / 14) and returns
// its parsed condition.
Expected<FutureMessageCondition, ErrorCode> validate_message_record(const vm::Value& record,
                                                                    std::string_view status,
                                                                    std::string_view id);

// One commit of a status change: the record under its new key, the old key deleted. Any
// failure closes the store's journal and discards the pending batch.
ErrorCode persist_message(RuntimeHost& host, std::optional<std::string_view> old_status,
                          std::string_view id, std::string_view new_status, const vm::Value& record);

// The revision the next commit will produce, plus `offset` (17 past the largest u64; 1
// without a usable store).
Expected<uint64_t, ErrorCode> predicted_revision(RuntimeHost& host, uint64_t offset);
// An open store whose journal is usable and whose pending batch is empty, else 1.
ErrorCode message_store_ready(RuntimeHost& host);

// A copy of a record map with "status" and "domain_status" set to `status` in place and
// `receipt` appended under `receipt_key`; 17 when its canonical JSON passes the record limit.
Expected<vm::Slot, ErrorCode> record_with_status(RuntimeHost& host, const vm::Value& record,
                                                 std::string_view status, std::string_view receipt_key,
                                                 vm::Slot receipt);

// Up to `most` committed entries whose keys begin with the status's prefix, in key order,
// from the start or from the first key after that of (status, `after`); each as views of
// the key and its stored bytes, valid until the store next changes.
std::vector<std::pair<std::string_view, std::string_view>> committed_status_entries(
    RuntimeHost& host, std::string_view status, std::string_view after, uint64_t most);
// A stored message value read back: 27 unless UTF-8, else the JSON reader's codes.
Expected<vm::Slot, ErrorCode> read_stored_message(std::string_view bytes);

// ---- The operations ----

ErrorCode create_future_message(RuntimeHost& host, const vm::Slot& request, double now, vm::Slot& result);
ErrorCode inspect_future_message(RuntimeHost& host, const vm::Slot& id, vm::Slot& result);
ErrorCode check_future_messages(RuntimeHost& host, const vm::Slot& event, double now, vm::Slot& result);
ErrorCode receive_future_messages(RuntimeHost& host, const vm::Slot& after, const vm::Slot& limit,
                                  vm::Slot& result);
ErrorCode acknowledge_future_message(RuntimeHost& host, const vm::Slot& id, double now, vm::Slot& result);
ErrorCode cancel_future_message(RuntimeHost& host, const vm::Slot& id, double now, vm::Slot& result);

// The body of the `future_message` host call: the operation name, its argument count and
// the clock, then the operation.
ErrorCode future_message_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                              vm::Slot& result);

}  // namespace tuvo::runtime

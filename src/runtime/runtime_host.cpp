// The runtime host's dispatcher: the table of served indices with their argument counts,
// the heap hand-over, the store check after the bodies that commit, and the exit path.
#include "runtime/runtime_host.hpp"

#include <array>

#include "bytecode/host_calls.hpp"
#include "platform/sha256.hpp"
#include "runtime/ledger.hpp"
#include "runtime/policy.hpp"
#include "runtime/dataset/dataset_apply.hpp"
#include "runtime/dataset/dataset_calls.hpp"
#include "runtime/dataset/dataset_query.hpp"
#include "runtime/dataset/dataset_snapshot.hpp"
#include "runtime/dataset/dataset_source.hpp"
#include "runtime/dataset/snapshot_evidence.hpp"
#include "runtime/execution.hpp"
#include "runtime/future_message.hpp"
#include "runtime/learned/learned_calls.hpp"
#include "vm/collector/collector.hpp"
#include "vm/capture/snapshot.hpp"

namespace tuvo::runtime {

using bytecode::HostCall;
using vm::Slot;
using vm::Value;
using platform::Sha256State;
using platform::sha256_update;
using platform::sha256_finish;
using platform::digest_to_hex;

namespace {

// The first served index and the width of the table.
constexpr uint32_t kFirstIndex = 141;
constexpr uint32_t kTableSize = 79;

using Body = ErrorCode (*)(RuntimeHost&, vm::Vm&, const Slot*, uint64_t, Slot&);

// The body of a call whose implementation has not been built.
ErrorCode not_available(RuntimeHost&, vm::Vm&, const Slot*, uint64_t, Slot&) {
  return ErrorCode::UnsupportedOperation;
}

struct Entry {
  Body body = nullptr;   // null: not served
  uint8_t count = 0;     // the argument count demanded
  bool at_least = false; // the count is a minimum
  ErrorCode count_code = ErrorCode::Type;
  bool checks_store = false;  // ends with the store check
  bool journal_check = false; // also closes a store whose journal is closed
  bool exit_path = true;      // false: the body's value is returned as it is
};

struct Served {
  HostCall call;
  uint8_t count;
  ErrorCode count_code;
};

constexpr ErrorCode kType = ErrorCode::Type;
constexpr ErrorCode kParams = ErrorCode::InvalidParameters;

constexpr Served kServed[] = {
    {HostCall::store_open, 1, kType},           {HostCall::store_put, 2, kType},
    {HostCall::store_get, 1, kType},            {HostCall::store_delete, 1, kType},
    {HostCall::store_commit, 0, kType},         {HostCall::store_scan, 1, kType},
    {HostCall::store_current_revision, 0, kType}, {HostCall::policy_evaluate, 3, kType},
    {HostCall::policy_store_decision, 1, kType}, {HostCall::ledger_append, 1, kType},
    {HostCall::ledger_query, 1, kType},         {HostCall::store_get_at, 2, kType},
    {HostCall::store_snapshot, 0, kType},       {HostCall::store_commit_if, 1, kType},
    {HostCall::adapter_load, 2, kType},         {HostCall::adapter_fetch, 1, kType},
    {HostCall::execution_capability, 0, kType}, {HostCall::execution_authorize, 3, kType},
    {HostCall::execution_execute, 3, kType},    {HostCall::future_message, 1, kType},
    {HostCall::dataset_source, 1, kType},       {HostCall::dataset_query, 4, kType},
    {HostCall::dataset_apply, 4, kType},        {HostCall::dataset_snapshot, 2, kType},
    {HostCall::dataset_evidence, 2, kType},     {HostCall::dataset_exclusions, 1, kType},
    {HostCall::rules_learn, 4, kParams},        {HostCall::rules_predict, 2, kParams},
    {HostCall::rules_save, 4, kType},           {HostCall::rules_add_counterexample, 5, kType},
    {HostCall::rules_inspect, 3, kType},        {HostCall::rules_rollback, 4, kType},
    {HostCall::trees_fit, 4, kParams},          {HostCall::trees_predict, 2, kParams},
    {HostCall::trees_explain, 2, kParams},      {HostCall::trees_save, 4, kType},
    {HostCall::trees_load, 3, kType},           {HostCall::dataset_sqlite, 4, kType},
    {HostCall::document_extract, 2, kType},
};
static_assert(std::size(kServed) == 39);
static_assert(bytecode::host_call_number(HostCall::store_open) == kFirstIndex);
static_assert(bytecode::host_call_number(HostCall::document_extract) == kFirstIndex + kTableSize - 1);

constexpr std::array<Entry, kTableSize> build_table() {
  std::array<Entry, kTableSize> t{};
  for (const Served& s : kServed) {
    Entry& e = t[bytecode::host_call_number(s.call) - kFirstIndex];
    e.body = &not_available;
    e.body = learned::learned_call_entry(s.call, e.body);
    e.count = s.count;
    e.count_code = s.count_code;
    switch (s.call) {
      case HostCall::store_open: e.body = &store_open_call; break;
      case HostCall::store_put: e.body = &store_put_call; break;
      case HostCall::store_get: e.body = &store_get_call; break;
      case HostCall::store_delete: e.body = &store_delete_call; break;
      case HostCall::store_commit: e.body = &store_commit_call; break;
      case HostCall::store_scan: e.body = &store_scan_call; break;
      case HostCall::store_current_revision: e.body = &store_current_revision_call; break;
      case HostCall::store_get_at: e.body = &store_get_at_call; break;
      case HostCall::store_snapshot: e.body = &store_snapshot_call; break;
      case HostCall::store_commit_if: e.body = &store_commit_if_call; break;
      case HostCall::policy_evaluate: e.body = &policy_evaluate_call; break;
      case HostCall::policy_store_decision: e.body = &policy_store_decision_call; break;
      case HostCall::ledger_append: e.body = &ledger_append_call; break;
      case HostCall::ledger_query: e.body = &ledger_query_call; break;
      default: break;
    }
    switch (s.call) {
      case HostCall::future_message:
        e.body = &future_message_call;
        e.at_least = true;
        e.checks_store = true;
        e.journal_check = true;
        break;
      case HostCall::dataset_source:
        e.body = &dataset_source_call;
        e.checks_store = true;
        break;
      case HostCall::dataset_query:
        e.body = &dataset_query_call;
        e.checks_store = true;
        break;
      case HostCall::dataset_apply:
        e.body = &dataset_apply_call;
        e.checks_store = true;
        break;
      case HostCall::rules_save:
      case HostCall::rules_add_counterexample:
      case HostCall::rules_rollback:
      case HostCall::trees_save:
        e.checks_store = true;
        break;
      case HostCall::policy_evaluate:
        e.exit_path = false;  // the value is the decision map the host records
        break;
      case HostCall::dataset_snapshot:
        e.body = &dataset_snapshot_call;
        break;
      case HostCall::dataset_evidence:
        e.body = &dataset_evidence_call;
        break;
      case HostCall::dataset_exclusions:
        e.body = &dataset_exclusions_call;
        break;
      // The result is built directly as the program's frozen copy, charged as the copy is.
      case HostCall::document_extract:
        e.body = &document_extract;
        e.exit_path = false;
        break;
      // The fit's large record is built as the program's frozen copy when the copy would
      // surely succeed, and copied through the exit path otherwise (both in the body).
      case HostCall::trees_fit:
        e.exit_path = false;
        break;
      case HostCall::dataset_sqlite:
        e.body = &dataset_sqlite;
        break;
      case HostCall::adapter_load:
        e.body = &adapter_load;
        break;
      case HostCall::adapter_fetch:
        e.body = &adapter_fetch;
        break;
      // The capability and the authorisation are the host's own handles, compared by
      // identity, so they skip the exit path's copy (which admits no capability either).
      case HostCall::execution_capability:
        e.body = &execution_capability_call;
        e.exit_path = false;
        break;
      case HostCall::execution_authorize:
        e.body = &execution_authorize_call;
        e.exit_path = false;
        break;
      case HostCall::execution_execute:
        e.body = &execution_execute_call;
        break;
      default:
        break;
    }
  }
  return t;
}

constexpr std::array<Entry, kTableSize> kTable = build_table();

// Releases the store: its journal is closed and nothing is committed.
void close_store(RuntimeHost& host) {
  release_store(host);
  host.commit_failed = false;
}

}  // namespace

std::unique_ptr<RuntimeHost> new_runtime_host() {
  auto host = std::make_unique<RuntimeHost>();
  host->heap = vm::new_heap(kRuntimeHostHeapLimit);
  return host;
}

void set_program_bytes(RuntimeHost& host, std::optional<std::string> bytes) {
  host.program_bytes = std::move(bytes);
}

namespace {

// The capture copy of a result; on failure the register-file stack is back at `depth`.
Slot capture_result(vm::Vm& vm, const Slot& result, size_t depth) {
  Slot copy;
  {
    vm::SnapshotContext ctx = vm::new_snapshot_context();
    ctx.snapshot = true;
    ctx.depth = 0;
    vm::capture_value(copy, vm, result, ctx);
  }
  if (copy.is_empty()) {
    while (vm.frames.size() > depth) vm::pop_frame(vm);
  }
  return copy;
}

}  // namespace

ErrorCode finish_host_result(vm::Vm& vm, Slot& result) {
  const size_t depth = vm.frames.size();
  Slot copy = capture_result(vm, result, depth);
  if (copy.is_empty() && copy.empty_code() == ErrorCode::Oom) {
    // Values the program dropped stay counted until a collection; one runs and the copy is
    // made again, as the array constructors do. The result is held here and survives it.
    if (ErrorCode e = vm::collect_garbage(vm); e != ErrorCode::Ok) {
      result = Slot(Value::null());
      return e;
    }
    copy = capture_result(vm, result, depth);
  }
  if (copy.is_empty()) {
    const ErrorCode code = copy.empty_code();
    result = Slot(Value::null());
    return code;
  }
  result = std::move(copy);
  return ErrorCode::Ok;
}

namespace {

// A commit's result reaches the program after its record is durable: the body builds it, the
// exit path copies it and the machine checks what the copy reaches, and each of these charges
// the instruction budget and the heap. A refusal there would tell the program that a durable
// commit failed. So a commit made inside a host call first holds back an allowance for that
// delivery, with its other charges and before its record is written: a run too near its
// limits gets 17 or 16 with nothing written. Once the record is durable the allowance is
// given back and, until the call returns, the delivery is never refused: the instruction
// limit is lifted and the heap may go beyond its limit by at most the memory limit again.
// What the delivery used stays counted, so a run it took past a limit stops at its next
// instruction with that limit's error.
constexpr uint64_t kDeliveryUnits = 4096;
constexpr uint64_t kDeliveryBytes = 65536;

}  // namespace

struct CommitDelivery {
  vm::Vm& vm;
  uint64_t held_units = 0;
  vm::HeapCharge held_bytes;
  bool durable = false;
  uint64_t instruction_limit = 0;  // the machine's own, while the delivery may overdraw
  uint64_t heap_limit = 0;

  explicit CommitDelivery(vm::Vm& machine) : vm(machine) {}
  CommitDelivery(const CommitDelivery&) = delete;
  CommitDelivery& operator=(const CommitDelivery&) = delete;

  // Holds back the allowance: 17 when the budget has not that many units left, 16 when the
  // heap has not the bytes (after one collection, as the exit path tries).
  ErrorCode hold() {
    const uint64_t left =
        vm.instruction_limit > vm.instructions ? vm.instruction_limit - vm.instructions : 0;
    if (left < kDeliveryUnits) return ErrorCode::Limit;
    auto charge = vm::heap_charge(vm.heap, kDeliveryBytes);
    if (!charge) {
      if (ErrorCode e = vm::collect_garbage(vm); e != ErrorCode::Ok) return e;
      charge = vm::heap_charge(vm.heap, kDeliveryBytes);
      if (!charge) return charge.error();
    }
    held_bytes = std::move(*charge);
    held_units = kDeliveryUnits;
    vm.instruction_limit -= held_units;
    return ErrorCode::Ok;
  }

  void give_back() {
    vm.instruction_limit += held_units;
    held_units = 0;
    vm::heap_release(held_bytes);
  }

  void begin_overdraft() {
    give_back();
    durable = true;
    instruction_limit = vm.instruction_limit;
    vm.instruction_limit = ~uint64_t{0};
    vm::Heap& heap = *vm.heap;
    auto guard = heap.lock.lock("heap lock poisoned");
    heap_limit = heap.limit;
    heap.limit = heap.limit > ~uint64_t{0} - vm.memory_limit ? ~uint64_t{0} : heap.limit + vm.memory_limit;
  }

  ~CommitDelivery() {
    if (!durable) {
      give_back();
      return;
    }
    vm.instruction_limit = instruction_limit;
    vm::Heap& heap = *vm.heap;
    auto guard = heap.lock.lock("heap lock poisoned");
    heap.limit = heap_limit;
  }
};

ErrorCode hold_commit_delivery(RuntimeHost& host) {
  CommitDelivery* d = host.delivery;
  if (d == nullptr || d->durable || d->held_units != 0) return ErrorCode::Ok;
  return d->hold();
}

void commit_became_durable(RuntimeHost& host) {
  if (host.delivery != nullptr && !host.delivery->durable) host.delivery->begin_overdraft();
}

namespace {

// Clears the host's delivery when the call ends, however it ends.
struct DeliveryScope {
  RuntimeHost& host;
  ~DeliveryScope() { host.delivery = nullptr; }
};

ErrorCode run_entry(RuntimeHost& host, vm::Vm& vm, const Entry& entry, const Slot* args,
                    uint64_t argc, Slot& result) {
  CommitDelivery delivery(vm);
  host.delivery = &delivery;
  DeliveryScope scope{host};

  ErrorCode code = entry.body(host, vm, args, argc, result);
  if (entry.checks_store &&
      (host.commit_failed || (entry.journal_check && store_availability(host) == StoreAvailability::JournalClosed))) {
    close_store(host);
  }
  if (code != ErrorCode::Ok) {
    result = Slot(Value::null());
    return code;
  }
  if (entry.exit_path) {
    if (ErrorCode e = finish_host_result(vm, result); e != ErrorCode::Ok) return e;
  }
  // After a durable commit the machine's check of the result is made here, inside the
  // overdraft, and the machine is told it was made.
  if (delivery.durable && vm::reaches_traced_object(result)) {
    if (ErrorCode e = vm::check_live_roots(vm, result, true); e != ErrorCode::Ok) {
      result = Slot(Value::null());
      return e;
    }
    vm::expect_checked_value(result);
  }
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode runtime_host_call(RuntimeHost& host, vm::Vm& vm, uint32_t index, const Slot* args,
                            uint64_t argc, Slot& result) {
  result = Slot(Value::null());
  host.heap = vm.heap;
  const uint32_t offset = index - kFirstIndex;  // wraps for indices below the table
  if (offset >= kTableSize) return ErrorCode::Format;
  const Entry& entry = kTable[offset];
  if (entry.body == nullptr) return ErrorCode::Format;
  if (entry.at_least ? argc < entry.count : argc != entry.count) return entry.count_code;
  return run_entry(host, vm, entry, args, argc, result);
}

Expected<std::string, ErrorCode> scoped_digest_hex(const RuntimeHost& host, std::string_view name) {
  if (name.empty() || name.size() > kScopedNameMaxBytes) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  if (!host.program_bytes) return unexpected(ErrorCode::InvalidState);
  Sha256State state;
  sha256_update(state, *host.program_bytes);
  const auto n = static_cast<uint32_t>(name.size());
  const uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  sha256_update(state, length, sizeof length);
  sha256_update(state, name);
  return digest_to_hex(sha256_finish(state));
}

vm::HostCallbackBox runtime_host_callback(std::unique_ptr<RuntimeHost> host) {
  return vm::make_host_callback(
      [host = std::move(host)](vm::Vm& vm, uint32_t index, std::span<const Slot> args,
                               Slot& out) {
        return runtime_host_call(*host, vm, index, args.data(), args.size(), out);
      });
}

void install_runtime_host(vm::Vm& vm, std::string program_bytes) {
  auto host = new_runtime_host();
  set_program_bytes(*host, std::move(program_bytes));
  vm::set_host_callback(vm, runtime_host_callback(std::move(host)));
}

}  // namespace tuvo::runtime

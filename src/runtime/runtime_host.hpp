// The runtime host: the state behind the host callback that the command line installs in
// every machine that runs a program, and its dispatcher for the runtime host calls (the
// store, policy decisions, the ledger, adapters, execution effects, future messages, the
// runtime dataset calls and the learned-model calls).
//
// The machine serves most host calls itself; an index it does not serve reaches
// `runtime_host_call`, which charges the host to the calling machine's heap, checks the
// argument count, runs the body and copies the body's result into the machine through a
// snapshot-mode capture, so the program never shares a container with the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "platform/sha256.hpp"
#include "runtime/dataset/binding_registry.hpp"
#include "runtime/dataset/dataset_query_record.hpp"
#include "runtime/store.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

namespace dataset {
struct AdapterState;
}
struct ExecutionState;

// The limit of the heap a new host starts with; the first call replaces it by the caller's.
inline constexpr uint64_t kRuntimeHostHeapLimit = 0x10000000;
// The longest name `scoped_digest_hex` takes, in bytes.
inline constexpr size_t kScopedNameMaxBytes = 128;

// A decision `policy_evaluate` returned: the map object itself and the SHA-256 of its
// canonical JSON at that moment.
struct IssuedDecision {
  vm::Slot decision;
  platform::Sha256Digest digest{};
};

struct CommitDelivery;

struct RuntimeHost {
  // The durable store: none, open, or open with its journal closed (what a failed write of an
  // execution receipt or a future message leaves behind; the dispatcher then releases it).
  std::unique_ptr<Store> store;
  // Set by a body whose commit failed; the dispatcher closes the store after the bodies that
  // end with the store check.
  bool commit_failed = false;
  std::optional<std::string> program_bytes;
  // Every decision issued in this run, in order; never removed.
  std::vector<IssuedDecision> issued_decisions;
  // The loaded adapter, absent until the first successful `adapter_load`.
  std::shared_ptr<dataset::AdapterState> adapter;
  // The bindings of dataset batches stored since the store was opened.
  BindingRegistry bindings;
  // The dataset query records committed or confirmed in this host, by query id.
  std::map<std::string, DatasetQueryRecord> dataset_queries;
  // The execution capability with its configuration and the authorisations, absent until the
  // first successful `execution_capability`.
  std::shared_ptr<ExecutionState> execution;
  // The memory account that values built by the host are charged to.
  vm::Rc<vm::Heap> heap;
  // While a call runs: what it holds back to deliver its result (runtime_host.cpp).
  CommitDelivery* delivery = nullptr;
};

// Called by a commit inside a host call before it writes its record: holds back what the
// delivery of the call's result may need (17 or 16 when the run has not that much left).
ErrorCode hold_commit_delivery(RuntimeHost& host);
// Called by a commit once its record is durable: what follows in the call (building its
// result, the exit path's copy and the machine's check of it) may no longer be refused with
// 16 or 17, since the program would then be told that a durable commit failed.
void commit_became_durable(RuntimeHost& host);

std::unique_ptr<RuntimeHost> new_runtime_host();
void set_program_bytes(RuntimeHost& host, std::optional<std::string> bytes);

// The dispatcher: 13 for an index it does not serve, the count code of the call (4, or 39
// for the learner calls) for a wrong argument count, the body's code, or the exit path's.
ErrorCode runtime_host_call(RuntimeHost& host, vm::Vm& vm, uint32_t index, const vm::Slot* args,
                            uint64_t argc, vm::Slot& result);

// The common exit path: replaces `result` by its snapshot-mode capture into `vm`. On failure
// the register-file stack is cut back to its depth on entry, `result` is null and the
// capture's code is returned.
ErrorCode finish_host_result(vm::Vm& vm, vm::Slot& result);

// The plan digest of a named function: SHA-256 over the program bytes, the name's length
// (u32, little-endian) and the name, as 64 lowercase hex digits. 39 for an empty name or one
// over 128 bytes, 1 without program bytes.
Expected<std::string, ErrorCode> scoped_digest_hex(const RuntimeHost& host, std::string_view name);

// The host boxed as a machine's host callback; releasing the callback releases the host.
vm::HostCallbackBox runtime_host_callback(std::unique_ptr<RuntimeHost> host);

// What every path that runs a program does before running it: a new host whose program bytes
// are the bytes of the bytecode file, installed as the machine's host callback.
void install_runtime_host(vm::Vm& vm, std::string program_bytes);

}  // namespace tuvo::runtime

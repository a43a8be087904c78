// Execution effects: the one kind of outside effect a program may cause through the runtime,
// an HTTPS POST of a JSON payload (a webhook) to the origin sealed in the execution
// configuration. Three host calls guard it in sequence:
//   execution_capability  opens the configuration and the credential once per host and hands
//                         out the execution capability;
//   execution_authorize   binds that capability, a decision `policy_evaluate` issued in this
//                         run with the outcome "Authorize", and one planned webhook record
//                         into an authorisation for exactly that record (its plan digest);
//   execution_execute     delivers the record once through the external curl program and
//                         records the outcome as a receipt in the store.
//
// The receipt key is derived from the capability id and the plan digest, and an existing
// receipt refuses delivery, so a record is delivered at most once for as long as the store
// keeps its receipt. The receipt is written twice, each time as its own commit: "Pending"
// before delivery and the outcome after it; a process that dies in between leaves "Pending".
// Capabilities and authorisations are shared-capability values on cells the host makes,
// identified by their handle, never by their id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

struct ExecutionAuthorization {
  vm::Rc<vm::SharedCapability> authorization;
  std::string capability_id;  // the configured id at authorisation time
  std::string plan_digest;    // 64 lowercase hexadecimal digits
  uint64_t decision_id = 0;
};

// What the host keeps for its whole life once `execution_capability` succeeded.
struct ExecutionState {
  vm::Rc<vm::SharedCapability> execution_capability;
  std::string capability_id;
  std::string origin;
  std::string credential;  // wiped when the state is dropped
  std::optional<std::string> ca_file;
  std::vector<ExecutionAuthorization> authorizations;  // in creation order

  ExecutionState() = default;
  ExecutionState(const ExecutionState&) = delete;
  ExecutionState& operator=(const ExecutionState&) = delete;
  ~ExecutionState();
};

// The path rule of a webhook: begins with one "/", and holds no control or white-space
// character and none of "#", ":", "?" and "\".
bool webhook_path_holds(std::string_view path);

enum class ExecutionOutcome : uint8_t { Pending, Succeeded, Failed, Unknown };
// The outcome of a delivery: no status (or status 0) is Unknown, 200 to 299 Succeeded.
ExecutionOutcome delivery_outcome(std::optional<uint16_t> http_status);

// The receipt's JSON text, members in their fixed order and without white space.
std::string execution_receipt_text(std::string_view key, std::string_view capability_id,
                                   std::string_view plan_digest, uint64_t decision_id,
                                   ExecutionOutcome outcome, uint16_t http_status);

// Delivers `body` to origin + path through curl: the HTTP status curl reports, or none when
// the origin, the path or the credential fails its rule, curl cannot be found or started,
// the body cannot be written, curl fails, or its output is not a 16-bit decimal number.
std::optional<uint16_t> webhook_execute(std::string_view origin, std::string_view path,
                                        std::string_view body, std::string_view credential,
                                        const std::optional<std::string>& ca_file);

// The absolute paths tried for curl, in order; the first executable regular file is used.
// Tests replace the list; an empty list restores the built-in one.
void set_curl_candidates_for_testing(std::vector<std::string> candidates);

// Host-call bodies (the dispatcher has checked the argument count). The capability and the
// authorisation are handed back as they are: the program must hold the host's own handle.
ErrorCode execution_capability_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode execution_authorize_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode execution_execute_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);

}  // namespace tuvo::runtime

// The single failure record of a machine, and the recorders that fill it.
//
// A run keeps at most one failure: the first one recorded stays, later ones are discarded
// (a failure inside a nested run or a joined task therefore survives the enclosing
// instruction's own failure). The record carries everything the command line's report and
// the worker bridge show: where it happened, what failed, and the optional details
// (resolution, exact support, cancellation, durability, path, resource).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;
class Value;

// Resource kinds of the resource detail.
enum class ResourceKind : uint32_t {
  None = 0,
  Memory = 1,
  Instructions = 2,
  Tasks = 3,
  Paths = 4,
  Samples = 5,
  Time = 6,
};

// Resolution kinds: 0 none, 1 no-alternatives, 2 multiple-alternatives, 3 contradiction,
// 4 invalid-conditioning, 5 unsupported-exact, 6 cancelled, 7 resource-limit.
inline constexpr uint32_t kResolutionNone = 0;
inline constexpr uint32_t kResolutionNoAlternatives = 1;
inline constexpr uint32_t kResolutionMultipleAlternatives = 2;
inline constexpr uint32_t kResolutionInvalidConditioning = 4;
inline constexpr uint32_t kResolutionUnsupportedExact = 5;
inline constexpr uint32_t kResolutionCancelled = 6;
inline constexpr uint32_t kResolutionResourceLimit = 7;

// Exact-support states: 1 available, 2 unavailable, anything else unknown.
inline constexpr uint32_t kExactSupportAvailable = 1;
inline constexpr uint32_t kExactSupportUnavailable = 2;

struct VmError {
  std::string message;
  std::string function_name;  // empty in the entry code or without a frame
  std::string operation;      // failing opcode's mnemonic, or "execute"
  std::optional<std::string> durability;
  std::optional<std::string> path;
  uint64_t lineage = 0;
  std::optional<std::string> cancellation;  // code 19 only
  uint32_t exact_support = 0;
  std::optional<std::string> exact_support_reason;  // code 23 only
  uint64_t resource_limit = 0;
  uint64_t resource_observed = 0;
  uint32_t resource_kind = 0;
  std::optional<std::string> resource_unit;  // no resource details when absent
  uint64_t instruction = 0;
  uint64_t remaining_alternatives = 0;
  ErrorCode code = ErrorCode::Ok;  // Ok: the record is empty
  uint32_t line = 0;
  uint32_t resolution = 0;
  uint8_t opcode = 0;

  bool empty() const { return code == ErrorCode::Ok; }
};

// The loop's own failure messages.
inline constexpr std::string_view kMsgMemoryLimit = "memory limit exceeded";
inline constexpr std::string_view kMsgCancelled = "task cancelled";
inline constexpr std::string_view kMsgInstructionLimit = "instruction limit exceeded";
inline constexpr std::string_view kMsgPcOutOfRange = "instruction pointer is out of range";

// True when the 11 bytes "instruction" occur in `text` (exact, case-sensitive).
bool mentions_instruction(std::string_view text);

struct ResolutionKind {
  uint32_t resolution = 0;
  uint64_t remaining_alternatives = 0;
};

// How many alternatives a possibility, a path set or a joint state holds (its alternatives,
// entries or rows); 0 for any other value. Defined beside those records, in
// kinds/value_kinds.cpp.
uint64_t alternative_count(const Value& v) noexcept;

// The resolution detail of a failure with `code` at instruction `index`; reads the chunk and
// the top frame, changes nothing.
ResolutionKind resolution_kind(const Vm& vm, ErrorCode code, uint64_t index, std::string_view message);

// Records the failure of one instruction (or, from run_vm, of verification) and returns
// `code`. First failure wins; the machine stops running and its result becomes null.
ErrorCode record_instruction_error(Vm& vm, ErrorCode code, uint64_t index, uint8_t opcode, uint32_t line,
                                   std::string_view operation, std::string message);

// Records a failure found before an instruction ran (operation "execute", line 0, opcode 0).
ErrorCode record_loop_error(Vm& vm, ErrorCode code, uint64_t index, std::string_view message);

}  // namespace tuvo::vm

// The status vocabulary of the whole tool. Every failure that crosses a module boundary is
// one of these values, returned (never thrown). 0 is success; 1..47 are the failures, in a
// fixed order that bytecode files, protocol messages and error reports depend on.
#pragma once

#include <cstdint>
#include <string_view>

namespace tuvo {

enum class ErrorCode : uint32_t {
  Ok = 0,
  InvalidState = 1,
  InvalidProbability = 2,
  InvalidDependency = 3,
  Type = 4,
  Register = 5,
  Opcode = 6,
  Constant = 7,
  Jump = 8,
  Transform = 9,
  Compose = 10,
  Measure = 11,
  History = 12,
  Format = 13,
  IncompatibleFormat = 14,
  Io = 15,
  Oom = 16,
  Limit = 17,
  Task = 18,
  Cancelled = 19,
  Timeout = 20,
  InvalidTransformResult = 21,
  UnsupportedOperation = 22,
  UnsupportedExactMeasurement = 23,
  InvalidDistribution = 24,
  BudgetExhausted = 25,
  Key = 26,
  Parse = 27,
  Assertion = 28,
  InvalidConditioning = 29,
  UnresolvedValue = 30,
  PathLimit = 31,
  Capability = 32,
  Conflict = 33,
  NotFound = 34,
  CompactedHistory = 35,
  Schema = 36,
  UnsupportedValue = 37,
  Corruption = 38,
  InvalidParameters = 39,
  ClaimMismatch = 40,
  ClaimRevoked = 41,
  ClaimExpired = 42,
  UnauthorizedIssuer = 43,
  Integrity = 44,
  NoMatchingEvent = 45,
  External = 46,
  Network = 47,
};

inline constexpr uint32_t kErrorCodeCount = 48;

// "TUVO_OK", "TUVO_ERR_INVALID_STATE", ... indexed by value. Values outside 0..47 cannot be
// built from a valid ErrorCode; they map to fatal().
std::string_view error_code_name(ErrorCode code);
// "Ok", "InvalidState", ...: the name an internal fault prints for a status.
std::string_view error_code_variant_name(ErrorCode code);
// The category word of a runtime error report: "type", "bytecode", "validation", ...
std::string_view error_code_category(ErrorCode code);
// Converts a raw 32-bit status into an ErrorCode; false when it is above 47.
bool error_code_from_u32(uint32_t raw, ErrorCode* out);

constexpr uint32_t to_u32(ErrorCode code) { return static_cast<uint32_t>(code); }

}  // namespace tuvo

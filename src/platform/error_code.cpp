// The two name tables of ErrorCode and the category of each code.
#include "platform/error_code.hpp"

#include "platform/fatal.hpp"

namespace tuvo {
namespace {

// The two spellings of one code: the TUVO_ name and the enumerator's name.
struct Names {
  std::string_view code;
  std::string_view variant;
};

// Row number equals the code's numeric value, so rows must stand in the enum's order: a row put in
// the middle would rename each code after it. Too many rows fail to compile, but too few would
// leave empty names at the end.
constexpr Names kNames[kErrorCodeCount] = {
    {"TUVO_OK", "Ok"},
    {"TUVO_ERR_INVALID_STATE", "InvalidState"},
    {"TUVO_ERR_INVALID_PROBABILITY", "InvalidProbability"},
    {"TUVO_ERR_INVALID_DEPENDENCY", "InvalidDependency"},
    {"TUVO_ERR_TYPE", "Type"},
    {"TUVO_ERR_REGISTER", "Register"},
    {"TUVO_ERR_OPCODE", "Opcode"},
    {"TUVO_ERR_CONSTANT", "Constant"},
    {"TUVO_ERR_JUMP", "Jump"},
    {"TUVO_ERR_TRANSFORM", "Transform"},
    {"TUVO_ERR_COMPOSE", "Compose"},
    {"TUVO_ERR_MEASURE", "Measure"},
    {"TUVO_ERR_HISTORY", "History"},
    {"TUVO_ERR_FORMAT", "Format"},
    {"TUVO_ERR_INCOMPATIBLE_FORMAT", "IncompatibleFormat"},
    {"TUVO_ERR_IO", "Io"},
    {"TUVO_ERR_OOM", "Oom"},
    {"TUVO_ERR_LIMIT", "Limit"},
    {"TUVO_ERR_TASK", "Task"},
    {"TUVO_ERR_CANCELLED", "Cancelled"},
    {"TUVO_ERR_TIMEOUT", "Timeout"},
    {"TUVO_ERR_INVALID_TRANSFORM_RESULT", "InvalidTransformResult"},
    {"TUVO_ERR_UNSUPPORTED_OPERATION", "UnsupportedOperation"},
    {"TUVO_ERR_UNSUPPORTED_EXACT_MEASUREMENT", "UnsupportedExactMeasurement"},
    {"TUVO_ERR_INVALID_DISTRIBUTION", "InvalidDistribution"},
    {"TUVO_ERR_BUDGET_EXHAUSTED", "BudgetExhausted"},
    {"TUVO_ERR_KEY", "Key"},
    {"TUVO_ERR_PARSE", "Parse"},
    {"TUVO_ERR_ASSERTION", "Assertion"},
    {"TUVO_ERR_INVALID_CONDITIONING", "InvalidConditioning"},
    {"TUVO_ERR_UNRESOLVED_VALUE", "UnresolvedValue"},
    {"TUVO_ERR_PATH_LIMIT", "PathLimit"},
    {"TUVO_ERR_CAPABILITY", "Capability"},
    {"TUVO_ERR_CONFLICT", "Conflict"},
    {"TUVO_ERR_NOT_FOUND", "NotFound"},
    {"TUVO_ERR_COMPACTED_HISTORY", "CompactedHistory"},
    {"TUVO_ERR_SCHEMA", "Schema"},
    {"TUVO_ERR_UNSUPPORTED_VALUE", "UnsupportedValue"},
    {"TUVO_ERR_CORRUPTION", "Corruption"},
    {"TUVO_ERR_INVALID_PARAMETERS", "InvalidParameters"},
    {"TUVO_ERR_CLAIM_MISMATCH", "ClaimMismatch"},
    {"TUVO_ERR_CLAIM_REVOKED", "ClaimRevoked"},
    {"TUVO_ERR_CLAIM_EXPIRED", "ClaimExpired"},
    {"TUVO_ERR_UNAUTHORIZED_ISSUER", "UnauthorizedIssuer"},
    {"TUVO_ERR_INTEGRITY", "Integrity"},
    {"TUVO_ERR_NO_MATCHING_EVENT", "NoMatchingEvent"},
    {"TUVO_ERR_EXTERNAL", "External"},
    {"TUVO_ERR_NETWORK", "Network"},
};

// Both name lookups go through this range check. An ErrorCode can hold any 32-bit value through a
// cast, so 48 aborts here instead of reading past the last row, 47.
const Names& names_of(ErrorCode code) {
  uint32_t raw = to_u32(code);
  if (raw >= kErrorCodeCount) fatal("error code out of range");
  return kNames[raw];
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return names_of(code).code; }

std::string_view error_code_variant_name(ErrorCode code) { return names_of(code).variant; }

// Works on the raw numbers, so it must be kept in step with the enum by hand. A code without a
// case of its own, such as InvalidState (1) or Network (47), is reported as "validation", and so
// is a new code until it is listed.
std::string_view error_code_category(ErrorCode code) {
  switch (to_u32(code)) {
    case 0: return "none";
    case 4: return "type";
    // Register, Opcode, Constant and Jump, then Format and IncompatibleFormat.
    case 5: case 6: case 7: case 8: case 13: case 14: return "bytecode";
    case 15: return "io";
    // Oom, Limit, BudgetExhausted and PathLimit.
    case 16: case 17: case 25: case 31: return "resource-limit";
    case 18: return "task";
    case 19: return "cancellation";
    case 20: return "timeout";
    case 22: case 23: return "unsupported";
    case 27: return "parse";
    case 28: return "assertion";
    case 29: case 30: return "resolution";
    default: return "validation";
  }
}

// Checks before the cast: 47 converts, 48 is refused. On refusal *out keeps its old value, so
// callers must test the result first.
bool error_code_from_u32(uint32_t raw, ErrorCode* out) {
  if (raw >= kErrorCodeCount) return false;
  *out = static_cast<ErrorCode>(raw);
  return true;
}

}  // namespace tuvo

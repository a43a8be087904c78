// The bytecode vocabulary: opcode numbers and mnemonics, which opcodes each bytecode
// version admits, what each operand of each opcode names, and the fixed table of host-call
// names that HOST_CALL indexes. Everything here is constant data; no lookup allocates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tuvo::bytecode {

// The opcode byte of an instruction. 0..89 are instructions; COUNT (90) is the number of
// opcodes and names no instruction, but a decoded chunk stores every unknown opcode byte
// (90 or more) as COUNT so that the verifier refuses it.
enum class Opcode : uint8_t {
  NOP = 0,
  LOAD_CONST = 1,
  MOVE = 2,
  STATE_NEW = 3,
  STATE_BUILD = 4,
  TRANSFORM = 5,
  MEASURE = 6,
  APPEND = 7,
  SAMPLE_STATE_DIST = 8,
  MEASURE_BASIS = 9,
  ESTIMATE_MEASURE_PROBABILITY = 10,
  ESTIMATE_MEASURE_DISTRIBUTION = 11,
  GET_FIELD = 12,
  GET_INDEX = 13,
  SET_INDEX = 14,
  HISTORY_CONFIG = 15,
  PREVIOUS = 16,
  CHANGE = 17,
  VELOCITY = 18,
  BINARY = 19,
  UNARY = 20,
  COMPARE = 21,
  JUMP = 22,
  JUMP_IF_TRUE = 23,
  JUMP_IF_FALSE = 24,
  ARRAY_NEW = 25,
  ARRAY_GET = 26,
  ARRAY_SET = 27,
  CALL = 28,
  RETURN = 29,
  PRINT = 30,
  HALT = 31,
  FORK = 32,
  JOIN = 33,
  JOIN_TIMEOUT = 34,
  JOIN_ALL = 35,
  CANCEL = 36,
  TASKGROUP_ENTER = 37,
  TASKGROUP_EXIT = 38,
  HOST_CALL = 39,
  JOINT_BUILD = 40,
  JOINT_PROJECT = 41,
  JOINT_CONDITION = 42,
  JOINT_SAMPLE = 43,
  RESOLVE = 44,
  JOINT_BUILD_FINITE = 45,
  JOINT_RENAME = 46,
  POSSIBILITY_BUILD = 47,
  PATH_SPLIT = 48,
  PATH_JOIN = 49,
  OBSERVE = 50,
  INFO_SAMPLE = 51,
  EVIDENCE = 52,
  ASSUME = 53,
  DERIVATION = 54,
  EXPLAIN = 55,
  MIX = 56,
  MAP = 57,
  SUPPORT = 58,
  EXPECT = 59,
  VALIDATE = 60,
  REVISION = 61,
  ATTENUATE = 62,
  TRACE_DISTANCE = 63,
  APPEND_REDUNDANT = 64,
  APPEND_FULL_REDUNDANCY = 65,
  APPEND_COMPLEMENTARY = 66,
  ADT_BUILD = 67,
  ADT_CASE = 68,
  ADT_GET = 69,
  LAZY = 70,
  FORCE = 71,
  BOOTSTRAP = 72,
  LOAD_FUNCTION = 73,
  GENERATOR = 74,
  YIELD = 75,
  NEXT = 76,
  ASYNC = 77,
  AWAIT = 78,
  RUN_ASYNC = 79,
  DISTRIBUTION_BUILD = 80,
  JOINT_CONDITION_MAP = 81,
  OBSERVE_MAP = 82,
  VALUE_NEW = 83,
  OBJECT_NEW = 84,
  OO_GET = 85,
  OO_SET = 86,
  OO_CALL = 87,
  OO_STATIC_CALL = 88,
  OO_AS_INTERFACE = 89,
  COUNT = 90,
};

// Number of real opcodes (0..89); also the numeric value of COUNT.
inline constexpr uint32_t kOpcodeCount = 90;

constexpr uint8_t opcode_byte(Opcode op) { return static_cast<uint8_t>(op); }

// The mnemonic of an opcode: "NOP" ... "OO_AS_INTERFACE", and "COUNT" for 90. Values above
// 90 never occur in a chunk; they are answered with "COUNT" as well.
std::string_view opcode_name(Opcode op);
std::string_view opcode_name(uint8_t op);

// The opcode whose mnemonic is exactly `name` (byte for byte), "COUNT" excluded; none for
// any other text. The assembler layers its own spellings (HISTORY, LOAD_STRING) on top.
std::optional<Opcode> opcode_from_name(std::string_view name);

// Opcodes admitted per bytecode version: an opcode is admitted when its number is below
// the version's limit. Indexed by version 0..6; version 0 is never admitted as a version.
inline constexpr std::array<uint32_t, 7> kOpcodeLimits = {74, 74, 74, 77, 80, 83, 90};
inline constexpr uint32_t kMinVersion = 1;
inline constexpr uint32_t kMaxVersion = 6;

// The limit of `version`, or 0 (nothing admitted) for a version above 6.
constexpr uint32_t opcode_limit(uint32_t version) {
  return version < kOpcodeLimits.size() ? kOpcodeLimits[version] : 0;
}

// What one operand of an instruction names.
enum class OperandKind : uint8_t {
  Unused,        // not read by the opcode
  Reg,           // a register of the current frame that is read (0..255)
  Dest,          // a register that receives the result
  Const,         // an index into the constant pool, any kind
  NumberConst,   // an index of a Number constant
  StrConst,      // an index of a String constant (a name, label or descriptor text)
  Func,          // an index into the function table
  Target,        // an instruction index to jump to
  Count,         // a small unsigned number (elements, arguments, samples, a limit, a field index)
  HostCall,      // an index into HOST_CALL_NAMES
  Transform,     // 0 "invert", 1 "neutralize"
  MeasureMode,   // 0 "probability", 1 "distribution", 2 "sample"
  Basis,         // 0 "computational", 1 "x", 2 "y"
  Observable,    // 0 "probability"
  Field,         // GET_FIELD selector 0..3
  EntryField,    // 0 "timestamp", 1 "source", 2 "weight", 3 "confidence"
  HistoryMode,   // HISTORY_CONFIG mode 0..2
  ArithOp,       // 0 add, 1 subtract, 2 multiply, 3 divide (4 and 5 also run)
  CompareOp,     // 0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=
  UnaryOp,       // 0 negate, 1 logical not
  RegOrNone,     // a register, or 4294967295 for none (object-model opcodes)
  MemberOrNone,  // a member index or count, or 4294967295 for none (object-model opcodes)
};

struct OperandLayout {
  OperandKind a = OperandKind::Unused;
  OperandKind b = OperandKind::Unused;
  OperandKind c = OperandKind::Unused;
  OperandKind imm = OperandKind::Unused;
};

// The operand value meaning "no register" / "no member" in object-model instructions, and
// the value the assembler leaves in operands a form does not set.
inline constexpr uint32_t kNoOperand = 0xFFFFFFFFu;

// The layout of `op`; COUNT has all operands Unused.
OperandLayout operand_layout(Opcode op);

// True for VALUE_NEW .. OO_AS_INTERFACE (83..89).
constexpr bool is_object_model_opcode(Opcode op) {
  return opcode_byte(op) >= opcode_byte(Opcode::VALUE_NEW) &&
         opcode_byte(op) <= opcode_byte(Opcode::OO_AS_INTERFACE);
}

// ---- Host calls -------------------------------------------------------------------------
// HOST_CALL's b operand indexes this table. The order is part of the bytecode format.
inline constexpr uint32_t kHostCallCount = 222;
inline constexpr std::array<std::string_view, kHostCallCount> HOST_CALL_NAMES = {
    "args", "read_text", "write_text", "now", "random", "assert", "map_new", "map_has",
    "map_get", "map_set", "map_keys", "index_get", "index_set", "json_parse",
    "json_stringify", "csv_read", "csv_write", "string_length", "string_byte_at",
    "string_slice", "string_concat", "number_to_string", "array_new", "array_push",
    "string_hex", "string_join", "array_length", "string_unescape", "path_resolve",
    "sample_record", "information_new", "claim_new", "claim_value", "claim_proposition",
    "claim_status", "planned_effect_new", "planned_effect_execute",
    "planned_effect_status", "shared_information", "shared_grant", "shared_revoke",
    "shared_snapshot", "shared_at", "shared_observe", "shared_revision", "shared_identity",
    "shared_wait", "information_inspect", "directory_list", "directory_create",
    "path_exists", "write_text_atomic", "hash_update", "lazy_bound", "correlated",
    "surprisal", "tensor_alloc", "tensor_zeros", "tensor_ones", "tensor_eye",
    "tensor_dtype", "tensor_shape", "tensor_ndim", "tensor_add", "tensor_sub",
    "tensor_mul", "tensor_div", "tensor_matmul", "tensor_sum", "tensor_mean", "tensor_max",
    "tensor_min", "tensor", "tensor_complex", "grant", "revoke", "set_new", "set_add",
    "set_contains", "set_union", "set_intersect", "set_difference", "getenv",
    "random_seed", "floor", "string_to_number", "type_of", "format", "format_number",
    "char_length", "string_codepoint_slice", "to_upper", "to_lower", "regex_compile",
    "regex_match", "regex_search", "regex_replace", "gpu_matmul", "density_operator",
    "povm", "channel", "observable", "tensor_product", "partial_trace", "measure_with",
    "apply_to", "expect", "mix", "trace_distance", "is_separable", "to_state", "grad",
    "vjp", "sgd", "adam", "train", "mcmc", "vi", "smc", "infer", "update", "resume",
    "state_tensor", "append", "measure", "transform", "run_async", "future_all",
    "future_race", "sleep", "dataset", "dataset_filter", "dataset_map", "dataset_select",
    "dataset_limit", "dataset_sort", "dataset_group_by", "dataset_aggregate",
    "dataset_join", "dataset_materialize", "dataset_explain", "store_open", "store_put",
    "store_get", "store_delete", "store_commit", "store_scan", "store_current_revision",
    "policy_evaluate", "policy_store_decision", "ledger_append", "ledger_query",
    "store_get_at", "store_snapshot", "store_commit_if", "adapter_load", "adapter_fetch",
    "ffi_declare", "ffi_load", "ffi_call", "http_get", "http_post", "socket_connect",
    "socket_send", "socket_recv", "socket_close", "tensor_cast", "tensor_reshape",
    "tensor_transpose", "tensor_exp", "tensor_log", "tensor_sqrt", "tensor_relu",
    "tensor_softmax", "tensor_logsumexp", "tensor_argmax", "tensor_compare",
    "tensor_select", "tensor_gather", "cholesky_solve", "random_uniform", "random_normal",
    "tensor_device", "tensor_to_device", "tensor_to_cpu", "execution_capability",
    "execution_authorize", "execution_execute", "future_message", "core_entropy",
    "core_conditional_entropy", "core_mutual_information", "core_broja", "core_kernel",
    "core_identity_kernel", "core_compose_kernels", "core_network", "core_infer",
    "core_forget_weights", "core_assign_weights", "dataset_source", "dataset_query",
    "dataset_apply", "dataset_snapshot", "dataset_evidence", "dataset_exclusions",
    "rules_learn", "rules_predict", "rules_save", "rules_add_counterexample",
    "rules_inspect", "rules_rollback", "trees_fit", "trees_predict", "trees_explain",
    "trees_save", "trees_load", "evaluation_walk_forward", "dataset_sqlite",
    "document_extract", "snapshot", "live_register",
};

// The index of the entry equal to `name` byte for byte (first match from 0), or none.
// Usable at compile time, e.g. `constexpr uint32_t kGrad = *host_call_index("grad");`.
constexpr std::optional<uint32_t> host_call_index(std::string_view name) {
  for (uint32_t i = 0; i < kHostCallCount; ++i) {
    if (HOST_CALL_NAMES[i] == name) return i;
  }
  return std::nullopt;
}

// The name at `index`; `index` must be below kHostCallCount (an empty text otherwise).
constexpr std::string_view host_call_name(uint32_t index) {
  return index < kHostCallCount ? HOST_CALL_NAMES[index] : std::string_view{};
}

}  // namespace tuvo::bytecode

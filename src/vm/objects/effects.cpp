// The effect table of opcodes and host calls, and the capability table of host calls.
#include "vm/objects/effects.hpp"

#include <array>

#include "bytecode/host_calls.hpp"
#include "vm/objects/capability.hpp"

namespace tuvo::vm {

namespace {

using bytecode::Opcode;

// Maps each opcode and host call to an effect mask, and some host calls to a capability. Both
// effect tables are computed at compile time: opcodes are set one by one and default to no effect,
// while host calls are filled from lists of names that must cover the whole host call table
// exactly once. At run time `instruction_effect` picks the table by opcode, and the member checks
// compare its mask with what a method declares. Capabilities are looked up separately by name and
// passed on to `require_capability`.
constexpr std::array<EffectMask, 256> build_opcode_effects() {
  std::array<EffectMask, 256> t{};
  auto set = [&](Opcode op, EffectMask m) { t[bytecode::opcode_byte(op)] = m; };
  for (Opcode op : {Opcode::OBSERVE, Opcode::OBSERVE_MAP}) set(op, kEffectObserve);
  for (Opcode op : {Opcode::SAMPLE_STATE_DIST, Opcode::ESTIMATE_MEASURE_PROBABILITY,
                    Opcode::ESTIMATE_MEASURE_DISTRIBUTION, Opcode::JOINT_SAMPLE,
                    Opcode::INFO_SAMPLE}) {
    set(op, kEffectRandom);
  }
  set(Opcode::PRINT, kEffectIo);
  for (Opcode op : {Opcode::SET_INDEX, Opcode::HISTORY_CONFIG, Opcode::ARRAY_SET,
                    Opcode::OBJECT_NEW, Opcode::OO_SET}) {
    set(op, kEffectMutation);
  }
  for (Opcode op : {Opcode::FORK, Opcode::JOIN, Opcode::JOIN_TIMEOUT, Opcode::JOIN_ALL,
                    Opcode::CANCEL, Opcode::TASKGROUP_ENTER, Opcode::TASKGROUP_EXIT,
                    Opcode::ASYNC, Opcode::AWAIT, Opcode::RUN_ASYNC}) {
    set(op, kEffectTasks);
  }
  return t;
}
// One element per byte value, so any opcode byte can index it without a range check.
constexpr std::array<EffectMask, 256> kOpcodeEffects = build_opcode_effects();

// A run of host calls by name, first to last inclusive (a single call when `last` is empty).
struct NameRun {
  // A run follows the index order of the host call table, not the alphabet. A call inserted
  // between the two ends takes the class of the run silently; one added outside the runs stops the
  // build until a list names it.
  std::string_view first;
  std::string_view last;
};

// These calls get mask 0, so they pass every member's effect rule. That is separate from
// capabilities: "train", "update" and "resume" are listed here and still need the "train"
// capability.
constexpr NameRun kPure[] = {
    {"map_new", ""}, {"map_has", ""}, {"map_get", ""}, {"map_keys", ""}, {"index_get", ""},
    {"json_parse", ""}, {"json_stringify", ""}, {"string_length", ""}, {"string_byte_at", ""},
    {"string_slice", ""}, {"string_concat", ""}, {"number_to_string", ""}, {"array_new", ""},
    {"string_hex", ""}, {"string_join", ""}, {"array_length", ""}, {"string_unescape", ""},
    {"hash_update", ""}, {"lazy_bound", ""}, {"surprisal", ""},
    {"tensor_alloc", "tensor_complex"}, {"set_new", "set_difference"}, {"floor", ""},
    {"string_to_number", ""}, {"type_of", ""}, {"format", ""}, {"format_number", ""},
    {"char_length", ""}, {"string_codepoint_slice", ""}, {"to_upper", ""}, {"to_lower", ""},
    {"regex_compile", "regex_replace"}, {"gpu_matmul", ""}, {"density_operator", "to_state"},
    {"grad", ""}, {"vjp", ""}, {"sgd", ""}, {"adam", ""}, {"train", ""}, {"mcmc", ""},
    {"vi", ""}, {"smc", ""}, {"update", ""}, {"resume", ""}, {"state_tensor", ""},
    {"append", ""}, {"measure", ""}, {"transform", ""}, {"policy_evaluate", ""},
    {"tensor_cast", "tensor_to_cpu"}, {"execution_authorize", ""},
    {"core_entropy", "core_assign_weights"}, {"dataset_evidence", ""},
    {"dataset_exclusions", ""}, {"rules_learn", ""}, {"rules_predict", ""}, {"trees_fit", ""},
    {"trees_predict", ""}, {"trees_explain", ""}, {"snapshot", ""},
};
// "infer" counts as random and also needs a capability of its own name.
constexpr NameRun kRandom[] = {{"random", ""}, {"random_seed", ""}, {"infer", ""}};
// The http and socket calls carry the same bit as file access; what sets them apart is the "net"
// capability they need as well.
constexpr NameRun kIo[] = {
    {"read_text", ""}, {"write_text", ""}, {"csv_read", ""}, {"csv_write", ""},
    {"directory_list", ""}, {"directory_create", ""}, {"path_exists", ""},
    {"write_text_atomic", ""}, {"run_async", ""}, {"future_all", ""}, {"future_race", ""},
    {"sleep", ""}, {"store_open", ""}, {"store_get", ""}, {"store_scan", ""},
    {"store_current_revision", ""}, {"ledger_query", ""}, {"http_get", ""}, {"http_post", ""},
    {"socket_connect", ""}, {"socket_send", ""}, {"socket_recv", ""}, {"socket_close", ""},
    {"execution_execute", ""}, {"dataset_snapshot", ""}, {"rules_inspect", ""},
    {"trees_load", ""}, {"dataset_sqlite", ""}, {"document_extract", ""},
};
constexpr NameRun kMutation[] = {
    {"map_set", ""}, {"index_set", ""}, {"array_push", ""}, {"store_put", ""},
    {"store_delete", ""}, {"store_commit", ""}, {"policy_store_decision", ""},
    {"ledger_append", ""}, {"future_message", ""}, {"dataset_source", ""},
    {"dataset_query", ""}, {"dataset_apply", ""}, {"rules_save", ""},
    {"rules_add_counterexample", ""}, {"rules_rollback", ""}, {"trees_save", ""},
    {"live_register", ""},
};
// Of the three ffi calls here, "ffi_load" and "ffi_call" need the "ffi" capability, while
// "ffi_declare" needs none.
constexpr NameRun kOther[] = {
    {"args", ""}, {"now", ""}, {"assert", ""}, {"path_resolve", ""}, {"sample_record", ""},
    {"information_new", "information_inspect"}, {"correlated", ""}, {"grant", ""},
    {"revoke", ""}, {"getenv", ""}, {"dataset", "dataset_explain"}, {"store_get_at", ""},
    {"store_snapshot", ""}, {"store_commit_if", ""}, {"adapter_load", ""},
    {"adapter_fetch", ""}, {"ffi_declare", ""}, {"ffi_load", ""}, {"ffi_call", ""},
    {"execution_capability", ""}, {"evaluation_walk_forward", ""},
};

// Sentinel of a host call no list names (the build fails on it).
constexpr EffectMask kUnclassified = 0xFFFFFFFFu;

// Writes one mask over the index range of each run. An unknown name, a run whose last index lies
// before its first, or a call that already has a class gives false, which ends in the static
// assertion below.
template <size_t N>
constexpr bool classify(std::array<EffectMask, bytecode::kHostCallCount>& t,
                        const NameRun (&runs)[N], EffectMask mask) {
  for (const NameRun& run : runs) {
    auto first = bytecode::host_call_index(run.first);
    // A single call becomes a range of one, so the loop below serves both forms.
    auto last = run.last.empty() ? first : bytecode::host_call_index(run.last);
    if (!first || !last || *last < *first) return false;
    for (uint32_t i = *first; i <= *last; ++i) {
      if (t[i] != kUnclassified) return false;  // one class per host call
      t[i] = mask;
    }
  }
  return true;
}

struct HostEffects {
  std::array<EffectMask, bytecode::kHostCallCount> mask{};
  bool valid = false;
};

constexpr HostEffects build_host_effects() {
  HostEffects h;
  // The fill value cannot be 0, because 0 is the real class of calls without effects and a
  // forgotten call would then look classified.
  h.mask.fill(kUnclassified);
  h.valid = classify(h.mask, kPure, 0) && classify(h.mask, kRandom, kEffectRandom) &&
            classify(h.mask, kIo, kEffectIo) && classify(h.mask, kMutation, kEffectMutation) &&
            classify(h.mask, kOther, kEffectOther);
  // The lists can all be well formed and still miss a call; this pass finds one that kept the
  // sentinel.
  for (EffectMask m : h.mask) h.valid = h.valid && m != kUnclassified;
  return h;
}
constexpr HostEffects kHostEffects = build_host_effects();
static_assert(kHostEffects.valid, "every host call has exactly one effect class");

}  // namespace

Expected<EffectMask, ErrorCode> instruction_effect(uint32_t host_call, uint8_t opcode) {
  // These two bytes are refused before the table is read, where their element would be 0 and read
  // as an instruction without effects.
  if (opcode == bytecode::opcode_byte(Opcode::HALT) ||
      opcode == bytecode::opcode_byte(Opcode::COUNT)) {
    return unexpected(ErrorCode::UnsupportedOperation);
  }
  if (opcode != bytecode::opcode_byte(Opcode::HOST_CALL)) return kOpcodeEffects[opcode];
  // Keeps the read below inside the table. The caller sees an effect outside the named classes,
  // which a member must have declared to be allowed.
  if (host_call >= bytecode::kHostCallCount) return kEffectOther;
  return kHostEffects.mask[host_call];
}

// The returned view refers to a constant, so it stays valid after the call.
std::optional<std::string_view> host_call_capability(uint32_t host_call) {
  if (host_call >= bytecode::kHostCallCount) return std::nullopt;
  const std::string_view name = bytecode::HOST_CALL_NAMES[host_call];
  if (name == "infer") return kCapabilityInfer;
  // Three calls share one capability, so a program that may train may also update and resume.
  if (name == "train" || name == "update" || name == "resume") return kCapabilityTrain;
  if (name == "ffi_load" || name == "ffi_call") return kCapabilityFfi;
  if (name == "http_get" || name == "http_post" || name == "socket_connect" ||
      name == "socket_send" || name == "socket_recv" || name == "socket_close") {
    return kCapabilityNet;
  }
  return std::nullopt;
}

// A call that needs no capability passes without a look at the machine; otherwise the code from
// `require_capability` is returned unchanged.
ErrorCode check_host_call_capability(const Vm& vm, uint32_t host_call) {
  auto name = host_call_capability(host_call);
  if (!name) return ErrorCode::Ok;
  return require_capability(vm, *name);
}

}  // namespace tuvo::vm

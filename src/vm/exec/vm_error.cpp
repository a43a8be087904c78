// The recorders that turn a failure into the machine's single error record.
#include "vm/exec/vm_error.hpp"

#include "bytecode/opcodes.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// The result decides whether a Limit or BudgetExhausted failure is reported as an instruction
// shortage, so the wording of messages is part of the behaviour. "instruction limit exceeded"
// matches; "Instruction" with a capital does not.
bool mentions_instruction(std::string_view text) {
  return text.find("instruction") != std::string_view::npos;
}

// Codes map straight to a kind, except UnresolvedValue, which leaves the switch to inspect the
// failing instruction's register.
ResolutionKind resolution_kind(const Vm& vm, ErrorCode code, uint64_t index, std::string_view message) {
  switch (code) {
    case ErrorCode::Limit:
      return {mentions_instruction(message) ? kResolutionResourceLimit : kResolutionNone, 0};
    case ErrorCode::Cancelled: return {kResolutionCancelled, 0};
    case ErrorCode::UnsupportedExactMeasurement: return {kResolutionUnsupportedExact, 0};
    case ErrorCode::BudgetExhausted: return {kResolutionResourceLimit, 0};
    case ErrorCode::InvalidConditioning: return {kResolutionInvalidConditioning, 0};
    case ErrorCode::PathLimit: return {kResolutionResourceLimit, 0};
    case ErrorCode::UnresolvedValue: break;
    default: return {kResolutionNone, 0};
  }
  // An unresolved value: how many alternatives does the instruction's register a still hold?
  if (index < vm.code_size && !vm.frames.empty()) {
    // The operand is checked against the top frame before it is used as an index, since a failure
    // may carry an index or register that does not exist. A register holding three alternatives
    // gives kind 2 with a count of 3; a plain value counts 0 and falls through to no-alternatives.
    uint32_t a = vm.code[index].a;
    const Frame& top = vm.frames.back();
    if (a <= 255 && a < top.registers.size()) {
      const uint64_t n = alternative_count(top.registers[a].value);
      if (n != 0) return {kResolutionMultipleAlternatives, n};
    }
  }
  return {kResolutionNoAlternatives, 0};
}

namespace {

// Runs on each recorded failure, even one whose details are then discarded, so no half-built
// object outlives the failing step.
void unwind_constructions(Vm& vm) {
  vm.construction_records.clear();
  vm.construction_stack.clear();
}

std::string function_name_of(const Vm& vm) {
  if (vm.frames.empty()) return {};
  uint32_t fn = vm.frames.back().function;
  if (fn < vm.chunk->functions.size()) return vm.chunk->functions[fn].name;
  return {};
}

void stop(Vm& vm) {
  vm.result = Slot();
  vm.running = false;
}

void set_resource(VmError& e, ResourceKind kind, uint64_t limit, uint64_t observed, const char* unit) {
  e.resource_kind = static_cast<uint32_t>(kind);
  e.resource_limit = limit;
  e.resource_observed = observed;
  e.resource_unit = unit;
}

// Fills a new record; `instruction_failure` selects the details that only instruction
// failures receive.
ErrorCode record(Vm& vm, ErrorCode code, uint64_t index, uint8_t opcode, uint32_t line,
                 std::string_view operation, std::string message, bool instruction_failure) {
  unwind_constructions(vm);
  // An earlier record wins only if it has both a code and a message; one with an empty message is
  // overwritten. The caller still gets the new code back, not the recorded one.
  if (!vm.error.empty() && !vm.error.message.empty()) {
    stop(vm);
    return code;
  }
  // Takes the path out of the machine so that a later failure cannot report it again. The reset is
  // needed because a moved-from optional still counts as holding a value.
  std::optional<std::string> path = std::move(vm.last_written_path);
  vm.last_written_path.reset();
  ResolutionKind resolution = resolution_kind(vm, code, index, message);

  VmError e;
  e.function_name = function_name_of(vm);
  e.operation = std::string(operation);
  if (path && vm.durability_uncertain) e.durability = "uncertain";
  e.path = std::move(path);
  e.instruction = index;
  e.code = code;
  e.line = line;
  e.opcode = opcode;
  e.resolution = resolution.resolution;
  e.remaining_alternatives = resolution.remaining_alternatives;
  e.exact_support = kExactSupportUnavailable;
  switch (code) {
    case ErrorCode::Oom:
      // Usage is sampled here, after the constructions were unwound, not at the moment the
      // allocation was refused.
      set_resource(e, ResourceKind::Memory, vm.memory_limit, memory_in_use(vm), "bytes");
      break;
    case ErrorCode::Limit:
      if (mentions_instruction(message)) {
        set_resource(e, ResourceKind::Instructions, vm.instruction_limit, vm.instructions,
                     "instructions");
      } else if (instruction_failure && opcode == bytecode::opcode_byte(bytecode::Opcode::FORK)) {
        // The count the refusal was decided on: the machine's own, unless that one had room
        // and the run's unjoined tasks met their ceiling.
        if (vm.counted_tasks < vm.max_tasks && vm.work_queue) {
          set_resource(e, ResourceKind::Tasks, run_task_ceiling(vm.max_tasks),
                       queued_task_count(*vm.work_queue), "tasks");
        } else {
          set_resource(e, ResourceKind::Tasks, vm.max_tasks, vm.counted_tasks, "tasks");
        }
      }
      break;
    case ErrorCode::BudgetExhausted:
      if (instruction_failure && mentions_instruction(message)) {
        set_resource(e, ResourceKind::Instructions, vm.instruction_limit, vm.instructions,
                     "instructions");
      }
      break;
    case ErrorCode::PathLimit:
      if (instruction_failure) set_resource(e, ResourceKind::Paths, vm.path_limit, vm.live_paths, "paths");
      break;
    case ErrorCode::UnsupportedExactMeasurement:
      if (instruction_failure) {
        e.exact_support_reason = "operation requires explicit sampling or approximation";
      }
      break;
    case ErrorCode::Cancelled:
      e.lineage = vm.lineage;
      // Copied, not moved, because the message itself is still needed below.
      e.cancellation = message;
      break;
    default:
      break;
  }
  // Moved only now, as the resolution and the switch above read the text.
  e.message = std::move(message);
  vm.error = std::move(e);
  stop(vm);
  return code;
}

}  // namespace

ErrorCode record_instruction_error(Vm& vm, ErrorCode code, uint64_t index, uint8_t opcode, uint32_t line,
                                   std::string_view operation, std::string message) {
  return record(vm, code, index, opcode, line, operation, std::move(message), true);
}

// Passing false leaves out the task, path and exact-support details; memory and instruction limits
// are still filled in.
ErrorCode record_loop_error(Vm& vm, ErrorCode code, uint64_t index, std::string_view message) {
  return record(vm, code, index, 0, 0, "execute", std::string(message), false);
}

}  // namespace tuvo::vm

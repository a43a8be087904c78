// Frames of calls and the native call of a bytecode function (`call_function`).
//
// Popped frames keep their storage on the machine's frame stack, so a call in a hot loop
// reuses a register file instead of allocating one.
#include "platform/fatal.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

ErrorCode push_call_frame(Vm& vm, uint32_t function, uint64_t return_pc, uint32_t return_register,
                          MethodIdentity method) {
  const auto n = static_cast<uint32_t>(vm.register_counts[function]);
  std::shared_ptr<HeapCharge> charge;
  if (vm.chunk->version == 6) {
    auto c = heap_charge(vm.heap, kAccountedRegisterBytes * n);
    if (!c) return c.error();
    charge = std::make_shared<HeapCharge>(std::move(*c));
  }
  Frame& frame = vm.frames.push_recycled(n);
  frame.register_charge = std::move(charge);
  frame.return_pc = return_pc;
  frame.method = method;
  frame.return_register = return_register;
  frame.function = function;
  return ErrorCode::Ok;
}

void pop_frame(Vm& vm) {
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  vm.frames.pop_back();
}

namespace {

ErrorCode run_called_function(Vm& vm, uint32_t function, std::span<const Slot> args,
                              uint32_t return_register, Slot& out, MethodIdentity method) {
  const bytecode::Chunk& chunk = *vm.chunk;
  if (function >= chunk.functions.size()) return ErrorCode::Type;
  const bytecode::FunctionInfo& info = chunk.functions[function];
  if (args.size() != info.arity) return ErrorCode::Type;
  if (vm.register_counts[function] < args.size()) return ErrorCode::Format;
  if (return_register >= vm.top_frame().registers.size()) return ErrorCode::Format;
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;

  const uint64_t entry_pc = vm.pc;
  const uint64_t base = vm.frames.size();
  if (ErrorCode e = push_call_frame(vm, function, entry_pc, return_register, method);
      e != ErrorCode::Ok) {
    return e;
  }
  Frame& callee = vm.frames.back();
  for (size_t i = 0; i < args.size(); ++i) callee.registers[i] = args[i];
  vm.pc = info.entry;

  ErrorCode code = ErrorCode::Ok;
  // The checks before each instruction of the inner call: cancellation, memory, the
  // instruction pointer, then the instruction budget. The main loop (loop.cpp) makes them in
  // another order on purpose: memory, cancellation, the budget, then the instruction
  // pointer. The order decides which failure a run reports when several hold at once, so
  // each loop keeps its own.
  while (vm.running) {
    if (vm.cancel_flag->is_set()) {
      code = ErrorCode::Cancelled;
      break;
    }
    if (memory_in_use(vm) > vm.memory_limit) {
      code = ErrorCode::Oom;
      break;
    }
    if (vm.pc >= vm.code_size) {
      code = ErrorCode::Jump;
      break;
    }
    uint64_t count = vm.instructions;
    vm.instructions = count + 1;
    if (count >= vm.instruction_limit) {
      code = ErrorCode::Limit;
      break;
    }
    const bytecode::Instruction ins = vm.code[vm.pc];
    ++vm.pc;
    ++vm.opcode_counts[bytecode::opcode_byte(ins.opcode)];
    code = execute_instruction(vm, ins);
    if (code != ErrorCode::Ok) break;
    if (vm.frames.size() <= base || !vm.running) break;
  }
  if (code != ErrorCode::Ok) {
    while (vm.frames.size() > base) pop_frame(vm);
    vm.pc = entry_pc;
    return code;
  }
  out = vm.frames[base - 1].registers[return_register];
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode call_function(Vm& vm, uint32_t function, std::span<const Slot> args,
                        uint32_t return_register, Slot& out, MethodIdentity method) {
  ErrorCode code = run_called_function(vm, function, args, return_register, out, method);
  // The text of an assert that failed inside belongs to this failure, which the caller
  // handles without recording it.
  if (code != ErrorCode::Ok) vm.assert_message.reset();
  return code;
}

ErrorCode call_function_passing_failure(Vm& vm, uint32_t function, std::span<const Slot> args,
                                        uint32_t return_register, Slot& out) {
  return run_called_function(vm, function, args, return_register, out, MethodIdentity{});
}

}  // namespace tuvo::vm

// What the files of the step share among themselves (not used outside the interpreter).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "bytecode/chunk.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// The code of an instruction whose register operand lies beyond the top frame (possible in
// chunks of versions 1 to 5, where control can pass from one function's body into another's).
inline constexpr ErrorCode kRegisterFault = ErrorCode::Register;

// Register r of the frame, or null when the frame has no such register.
inline Slot* reg_at(Frame& f, uint32_t r) {
  return r < f.registers.size() ? &f.registers[r] : nullptr;
}

// The form in which the loop runs an instruction (General: the general step).
enum class FastForm : uint8_t {
  General,
  Nop,
  Jump,
  JumpIfTrue,
  JumpIfFalse,
  LoadNumber,
  LoadTrue,
  LoadFalse,
  Move,
  Add,  // BINARY 0..3, in operator order
  Subtract,
  Multiply,
  Divide,
  Less,  // COMPARE 2..5, in operator order
  LessOrEqual,
  Greater,
  GreaterOrEqual,
  Call,
  Return,
  ArrayGet,
  ArraySet,
  // The entry after the last instruction: the instruction pointer ran off the end.
  PastEnd,
  // A COMPARE (2..5, in operator order) fused with the JUMP_IF_FALSE, then the JUMP_IF_TRUE,
  // that follows it (kFormFusedBranch): forms of their own, which test no flag for the jump.
  LessThenIfFalse,
  LessOrEqualThenIfFalse,
  GreaterThenIfFalse,
  GreaterOrEqualThenIfFalse,
  LessThenIfTrue,
  LessOrEqualThenIfTrue,
  GreaterThenIfTrue,
  GreaterOrEqualThenIfTrue,
  // A LOAD_CONST of a number followed by one of the forms Add to GreaterOrEqual, then one of
  // LessThenIfFalse to GreaterOrEqualThenIfTrue (in that order), whose right operand is the
  // register loaded and whose left operand is another: the loop runs the second instruction,
  // with its own budget and register tests, in the same dispatch, the right operand known.
  LoadThenAdd,
  LoadThenSubtract,
  LoadThenMultiply,
  LoadThenDivide,
  LoadThenLess,
  LoadThenLessOrEqual,
  LoadThenGreater,
  LoadThenGreaterOrEqual,
  LoadThenLessThenIfFalse,
  LoadThenLessOrEqualThenIfFalse,
  LoadThenGreaterThenIfFalse,
  LoadThenGreaterOrEqualThenIfFalse,
  LoadThenLessThenIfTrue,
  LoadThenLessOrEqualThenIfTrue,
  LoadThenGreaterThenIfTrue,
  LoadThenGreaterOrEqualThenIfTrue,
  // HOST_CALL index_get (two arguments) and index_set (three) on an array with a whole-number
  // index below its length, as ArrayGet and ArraySet run them; every other receiver, index or
  // failure is the host call's, in the general step. Their operands are held as
  // ArrayGet's and ArraySet's: the receiver, the key and (index_set) the value in `oa`,
  // `ob` and `oc`, and the destination in `oc` (index_get) or `a` (index_set).
  IndexGet,
  IndexSet,
  // HOST_CALL array_push (two arguments) on an array that is not frozen, not locked
  // elsewhere and not being traced: the value is appended as the call appends it (same
  // growth, charge and failure) and the receiver copied to the destination. Every other
  // case is the host call's, in the general step. Operands: the receiver and the value in
  // `oa` and `ob`, the destination in `oc`.
  ArrayPush,
  // COMPARE 0 and 1 (== and !=, in operator order) on two slots without links that hold
  // null, numbers or booleans, or two strings; alone, then fused with the JUMP_IF_FALSE, then
  // the JUMP_IF_TRUE, after it (kFormFusedBranch). Every other operand is the general step's.
  Equal,
  NotEqual,
  EqualThenIfFalse,
  NotEqualThenIfFalse,
  EqualThenIfTrue,
  NotEqualThenIfTrue,
  // A MOVE R <- Y followed by a MOVE R+1 <- Z and the index_get of the form IndexGet that
  // reads R and R+1 (the copies the bundled compiler makes for an index read): in the form
  // for chunks without links, while budget is left for all three, the loop runs them in one
  // dispatch when Y holds an array and Z a whole-number index below its length (the moves'
  // copies made, but none into a register the call's result replaces). Otherwise, and in
  // every other form, the MOVE runs as Move does. The register count covers all three.
  MoveMoveIndexGet,
  // A MOVE R+1 <- Z followed by the index_get of the form IndexGet that reads R and R+1 (the
  // copy of the key of an index read whose receiver is in R already, as in a[i][k]): run in
  // one dispatch as MoveMoveIndexGet runs its three, under the same conditions.
  MoveIndexGet,
  // The five instructions of a read through two indexes whose result replaces the receiver's
  // copy (a[i][k]): MOVE R <- Y, MOVE R+1 <- Z, index_get R R+1 into R, MOVE R+1 <- W and
  // index_get R R+1 into R, W neither R nor R+1. In the form for chunks without links, while
  // budget is left for all five, run in one dispatch when Y holds an array of slots whose
  // element Z is an array with an element W: R ends with that element and R+1 with W's copy,
  // as after the five, and the row in between is never copied. Otherwise the MOVE runs as
  // MoveMoveIndexGet does.
  IndexChain,
  // A LOAD_CONST of null.
  LoadNull,
  // HOST_CALL string_byte_at (two arguments) on a string and a whole-number index below its
  // length: the byte as a number. Every other case is the host call's, in the general step.
  // Operands as IndexGet's: the string and the index in `oa` and `ob`, the destination in
  // `oc`.
  StringByteAt,
  // UNARY 0 on a number and UNARY 1 on a boolean, in a slot without links: the value counts
  // one more instruction against the budget, as the lifting rule counts every value it
  // visits. Every other operand, and a budget with nothing left for that count, is the
  // general step's.
  Negate,
  Not,
  // A LOAD_CONST of a string: a new heap string, as the general step makes it, into a
  // register without links. A refused charge is the general step's (which refuses it the
  // same way).
  LoadString,
  Count,
};

// The fast forms of a chunk: per instruction a copy of it beside its form word (the form in
// the low byte, flags in the second byte and, in the high 16 bits, the registers the form
// reads or writes, one more than the highest), so one index reaches both; and per constant
// its number (0 for constants that are no Number).
inline constexpr uint32_t kFormDestinationIsOperand = 1u << 8;
// A COMPARE followed by a JUMP_IF_FALSE (or, with kFormBranchIfTrue, a JUMP_IF_TRUE) that
// tests the compare's destination: the loop runs the jump right after the compare, with the
// jump's own checks, in the same dispatch.
inline constexpr uint32_t kFormFusedBranch = 1u << 9;
inline constexpr uint32_t kFormBranchIfTrue = 1u << 10;
// A BINARY followed by a JUMP: the loop runs the jump in the same dispatch, likewise.
inline constexpr uint32_t kFormThenJump = 1u << 11;

// The operands are held as the loop uses them: registers as byte offsets into the register
// file (`need` the bytes of the file the form touches), so a fast form indexes no register by
// multiplying. The general step and the error records read the chunk's own instruction.
struct alignas(32) FastInstruction {
  uint32_t word = 0;  // the form word
  uint32_t need = 0;  // the registers the form touches (the count in `word`) in bytes
  uint32_t oa = 0;    // a, b and c × sizeof(Slot) (0 for operands of 0xFFFF and above,
  uint32_t ob = 0;    // which no fast form takes)
  uint32_t oc = 0;
  uint32_t imm = 0;  // as it is, but for a jump whose target a fast form may take: the
                     // target's byte offset into FastForms::code
  uint32_t a = 0;  // a and b as they are
  uint32_t b = 0;
};
static_assert(sizeof(FastInstruction) == 32);

// Per function: where it starts and the registers of its frames, and the same as the fast
// forms use them: the entry's byte offset into FastForms::code and the bytes of the frame's
// two files.
struct FastCallee {
  uint64_t entry = 0;
  uint32_t registers = 0;
  uint64_t entry_at = 0;
  uint64_t register_bytes = 0;
  uint64_t history_bytes = 0;
};

struct FastForms {
  // One entry per instruction and a PastEnd entry after them. Every pointer the fast forms
  // set (a jump's target, a function's entry, a return to its caller, the next instruction)
  // is at most the instruction count: instructions that could set one beyond it take the
  // general step.
  std::vector<FastInstruction> code;
  std::vector<double> numbers;
  // Per constant its text (empty for constants that are no String); views into the chunk,
  // which outlives the forms of every machine that runs it.
  std::vector<std::string_view> texts;
  std::vector<FastCallee> callees;
  // Every instruction of the chunk is one whose result carries no link when the slots it
  // reads carry none: constants, moves, arithmetic and comparison, jumps, arrays, printing,
  // halting, calls, returns and function values, and the host calls index_get, index_set,
  // array_push and array_length (no other host call, no other family).
  bool unlinked_opcodes = false;
  // Every instruction of the chunk is unlinked or a host call that keeps to this machine
  // (no fork, task, shared cell, callback or worker): no other thread can reach an array the
  // machine reaches, so the array forms observe the lock instead of taking it.
  bool private_arrays = false;
  // The largest `need` of any instruction, in bytes: a frame of at least this many bytes of
  // registers has every register any fast form touches.
  uint64_t widest_need = 0;
};

// The forms of a shared chunk, built once and shared while any machine uses the chunk.
std::shared_ptr<const FastForms> fast_forms_for(const bytecode::ChunkPtr& chunk);

// The collection rule before a step: Ok lets the instruction run.
ErrorCode run_collection_rule(Vm& vm, const bytecode::Instruction& ins);
// The member-context and effect checks of version-6 chunks.
ErrorCode check_member_context(Vm& vm, const bytecode::Instruction& ins);
// CALL while class instances are under construction: each argument must pass the object
// model's reachability test.
ErrorCode check_call_arguments_under_construction(Vm& vm, const bytecode::Instruction& ins);
// While a collection traces a container, a value stored into it is traced as well.
ErrorCode trace_reachable(Vm& vm, const Slot& value);
// One full collection (after an allocation failed with 16).
ErrorCode run_full_collection(Vm& vm);

// The opcode families the step hands to the folders that own them, each defined there:
// VALUE_NEW .. OO_AS_INTERFACE (objects/object_model.hpp), the ADT opcodes
// (objects/adt.hpp) and the probabilistic opcodes (prob/prob_opcodes.hpp).
ErrorCode execute_object_opcode(Vm& vm, const bytecode::Instruction& ins);
ErrorCode execute_adt_opcode(Vm& vm, const bytecode::Instruction& ins);
bool is_probabilistic_opcode(bytecode::Opcode op);
ErrorCode execute_probabilistic_opcode(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm

// The bytecode vocabulary: opcode numbers and mnemonics, which opcodes each bytecode
// version admits and what each operand of each opcode names. The host calls HOST_CALL names
// are in host_calls.hpp. Everything here is constant data; no lookup allocates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tuvo::bytecode {

// The opcode list, in the order of the opcode bytes (0..89): each opcode's mnemonic and what
// its operands a, b, c and imm name (OperandKind below). Expanded into the `Opcode` enum, the
// mnemonic table and the operand layouts; the order is part of the bytecode format.
// clang-format off
#define TUVO_OPCODE_LIST(X) \
  X(NOP, Unused, Unused, Unused, Unused)                     \
  X(LOAD_CONST, Dest, Unused, Unused, Const)                 \
  X(MOVE, Dest, Reg, Unused, Unused)                         \
  X(STATE_NEW, Dest, NumberConst, NumberConst, NumberConst)  \
  X(STATE_BUILD, Reg, Reg, Reg, Dest)                        \
  X(TRANSFORM, Dest, Reg, Transform, Unused)                 \
  X(MEASURE, Reg, Dest, MeasureMode, Unused)                 \
  X(APPEND, Reg, Reg, Dest, Unused)                          \
  X(SAMPLE_STATE_DIST, Reg, Dest, Unused, Unused)            \
  X(MEASURE_BASIS, Reg, Dest, Basis, MeasureMode)            \
  X(ESTIMATE_MEASURE_PROBABILITY, Reg, Dest, Basis, Count)   \
  X(ESTIMATE_MEASURE_DISTRIBUTION, Reg, Dest, Basis, Count)  \
  X(GET_FIELD, Reg, Dest, Field, Unused)                     \
  X(GET_INDEX, Reg, Dest, EntryField, Unused)                \
  X(SET_INDEX, Reg, EntryField, Reg, Unused)                 \
  X(HISTORY_CONFIG, Reg, Reg, HistoryMode, Unused)           \
  X(PREVIOUS, Reg, Dest, Unused, Unused)                     \
  X(CHANGE, Reg, Dest, Unused, Unused)                       \
  X(VELOCITY, Reg, Dest, Unused, Unused)                     \
  X(BINARY, Reg, Reg, Dest, ArithOp)                         \
  X(UNARY, Reg, Dest, Unused, UnaryOp)                       \
  X(COMPARE, Reg, Reg, Dest, CompareOp)                      \
  X(JUMP, Unused, Unused, Unused, Target)                    \
  X(JUMP_IF_TRUE, Reg, Unused, Unused, Target)               \
  X(JUMP_IF_FALSE, Reg, Unused, Unused, Target)              \
  X(ARRAY_NEW, Dest, Reg, Count, Unused)                     \
  X(ARRAY_GET, Reg, Reg, Dest, Unused)                       \
  X(ARRAY_SET, Reg, Reg, Reg, Unused)                        \
  X(CALL, Dest, Func, Reg, Count)                            \
  X(RETURN, Reg, Unused, Unused, Unused)                     \
  X(PRINT, Reg, Unused, Unused, Unused)                      \
  X(HALT, Unused, Unused, Unused, Unused)                    \
  X(FORK, Dest, Func, Reg, Count)                            \
  X(JOIN, Reg, Dest, Unused, Unused)                         \
  X(JOIN_TIMEOUT, Reg, Reg, Dest, Unused)                    \
  X(JOIN_ALL, Reg, Dest, Unused, Unused)                     \
  X(CANCEL, Reg, Unused, Unused, Unused)                     \
  X(TASKGROUP_ENTER, Unused, Unused, Unused, Unused)         \
  X(TASKGROUP_EXIT, Unused, Unused, Unused, Unused)          \
  X(HOST_CALL, Dest, HostCall, Reg, Count)                   \
  X(JOINT_BUILD, Dest, Reg, Count, StrConst)                 \
  X(JOINT_PROJECT, Reg, Dest, StrConst, Unused)              \
  X(JOINT_CONDITION, Reg, Dest, StrConst, Reg)               \
  X(JOINT_SAMPLE, Reg, Dest, Unused, Unused)                 \
  X(RESOLVE, Reg, Dest, Unused, Unused)                      \
  X(JOINT_BUILD_FINITE, Reg, Dest, StrConst, Unused)         \
  X(JOINT_RENAME, Reg, Dest, StrConst, StrConst)             \
  X(POSSIBILITY_BUILD, Reg, Dest, Unused, Unused)            \
  X(PATH_SPLIT, Reg, Unused, Unused, Target)                 \
  X(PATH_JOIN, Unused, Unused, Unused, Unused)               \
  X(OBSERVE, Reg, Dest, StrConst, Reg)                       \
  X(INFO_SAMPLE, Reg, Dest, Unused, Unused)                  \
  X(EVIDENCE, Reg, Dest, StrConst, Unused)                   \
  X(ASSUME, Reg, Dest, StrConst, Unused)                     \
  X(DERIVATION, Reg, Dest, Unused, Unused)                   \
  X(EXPLAIN, Reg, Dest, Unused, Unused)                      \
  X(MIX, Dest, Reg, Reg, Reg)                                \
  X(MAP, Dest, Reg, Transform, Unused)                       \
  X(SUPPORT, Dest, Reg, Unused, Count)                       \
  X(EXPECT, Dest, Reg, Unused, Observable)                   \
  X(VALIDATE, Dest, Reg, Reg, Unused)                        \
  X(REVISION, Dest, Reg, Unused, Unused)                     \
  X(ATTENUATE, Dest, Reg, Reg, Unused)                       \
  X(TRACE_DISTANCE, Dest, Reg, Reg, Unused)                  \
  X(APPEND_REDUNDANT, Reg, Reg, Dest, Reg)                   \
  X(APPEND_FULL_REDUNDANCY, Reg, Reg, Dest, Unused)          \
  X(APPEND_COMPLEMENTARY, Reg, Reg, Dest, Reg)               \
  X(ADT_BUILD, Dest, Reg, Count, NumberConst)                \
  X(ADT_CASE, Reg, NumberConst, Unused, Target)              \
  X(ADT_GET, Dest, Reg, Count, Unused)                       \
  X(LAZY, Dest, Func, Reg, Unused)                           \
  X(FORCE, Dest, Reg, Reg, Unused)                           \
  X(BOOTSTRAP, Dest, Func, Reg, Reg)                         \
  X(LOAD_FUNCTION, Dest, Func, Unused, Unused)               \
  X(GENERATOR, Dest, Func, Reg, Count)                       \
  X(YIELD, Reg, Reg, Unused, Unused)                         \
  X(NEXT, Reg, Dest, Unused, Unused)                         \
  X(ASYNC, Dest, Func, Reg, Count)                           \
  X(AWAIT, Reg, Dest, Unused, Unused)                        \
  X(RUN_ASYNC, Reg, Dest, Unused, Unused)                    \
  X(DISTRIBUTION_BUILD, Reg, Dest, Unused, Unused)           \
  X(JOINT_CONDITION_MAP, Reg, Dest, Reg, Unused)             \
  X(OBSERVE_MAP, Reg, Dest, Reg, Unused)                     \
  X(VALUE_NEW, Reg, RegOrNone, StrConst, MemberOrNone)       \
  X(OBJECT_NEW, Reg, RegOrNone, StrConst, MemberOrNone)      \
  X(OO_GET, Reg, RegOrNone, StrConst, MemberOrNone)          \
  X(OO_SET, Reg, RegOrNone, StrConst, MemberOrNone)          \
  X(OO_CALL, Reg, RegOrNone, StrConst, MemberOrNone)         \
  X(OO_STATIC_CALL, Reg, RegOrNone, StrConst, MemberOrNone)  \
  X(OO_AS_INTERFACE, Reg, RegOrNone, StrConst, MemberOrNone)
// clang-format on

// The opcode byte of an instruction. 0..89 are instructions; COUNT (90) is the number of
// opcodes and names no instruction, but a decoded chunk stores every unknown opcode byte
// (90 or more) as COUNT so that the verifier refuses it.
#define TUVO_OPCODE_ENUMERATOR(name, ...) name,
enum class Opcode : uint8_t {
  TUVO_OPCODE_LIST(TUVO_OPCODE_ENUMERATOR)
  COUNT,
};
#undef TUVO_OPCODE_ENUMERATOR

// Number of real opcodes (0..89); also the numeric value of COUNT.
inline constexpr uint32_t kOpcodeCount = static_cast<uint32_t>(Opcode::COUNT);
static_assert(kOpcodeCount == 90);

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
inline constexpr std::array<uint32_t, 7> kOpcodeLimits = {
    static_cast<uint32_t>(Opcode::GENERATOR),          // version 0, never admitted
    static_cast<uint32_t>(Opcode::GENERATOR),          // 1
    static_cast<uint32_t>(Opcode::GENERATOR),          // 2
    static_cast<uint32_t>(Opcode::ASYNC),              // 3
    static_cast<uint32_t>(Opcode::DISTRIBUTION_BUILD), // 4
    static_cast<uint32_t>(Opcode::VALUE_NEW),          // 5
    static_cast<uint32_t>(Opcode::COUNT),              // 6
};
static_assert(kOpcodeLimits[1] == 74 && kOpcodeLimits[3] == 77 && kOpcodeLimits[4] == 80 &&
              kOpcodeLimits[5] == 83 && kOpcodeLimits[6] == 90);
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
  HostCall,      // a host-call number (host_calls.hpp)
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

}  // namespace tuvo::bytecode

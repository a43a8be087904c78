// The opcode table: mnemonics and operand layouts, indexed by opcode number.
#include "bytecode/opcodes.hpp"

namespace tuvo::bytecode {
namespace {

constexpr std::array<std::string_view, kOpcodeCount + 1> kMnemonics = {
    "NOP",
    "LOAD_CONST",
    "MOVE",
    "STATE_NEW",
    "STATE_BUILD",
    "TRANSFORM",
    "MEASURE",
    "APPEND",
    "SAMPLE_STATE_DIST",
    "MEASURE_BASIS",
    "ESTIMATE_MEASURE_PROBABILITY",
    "ESTIMATE_MEASURE_DISTRIBUTION",
    "GET_FIELD",
    "GET_INDEX",
    "SET_INDEX",
    "HISTORY_CONFIG",
    "PREVIOUS",
    "CHANGE",
    "VELOCITY",
    "BINARY",
    "UNARY",
    "COMPARE",
    "JUMP",
    "JUMP_IF_TRUE",
    "JUMP_IF_FALSE",
    "ARRAY_NEW",
    "ARRAY_GET",
    "ARRAY_SET",
    "CALL",
    "RETURN",
    "PRINT",
    "HALT",
    "FORK",
    "JOIN",
    "JOIN_TIMEOUT",
    "JOIN_ALL",
    "CANCEL",
    "TASKGROUP_ENTER",
    "TASKGROUP_EXIT",
    "HOST_CALL",
    "JOINT_BUILD",
    "JOINT_PROJECT",
    "JOINT_CONDITION",
    "JOINT_SAMPLE",
    "RESOLVE",
    "JOINT_BUILD_FINITE",
    "JOINT_RENAME",
    "POSSIBILITY_BUILD",
    "PATH_SPLIT",
    "PATH_JOIN",
    "OBSERVE",
    "INFO_SAMPLE",
    "EVIDENCE",
    "ASSUME",
    "DERIVATION",
    "EXPLAIN",
    "MIX",
    "MAP",
    "SUPPORT",
    "EXPECT",
    "VALIDATE",
    "REVISION",
    "ATTENUATE",
    "TRACE_DISTANCE",
    "APPEND_REDUNDANT",
    "APPEND_FULL_REDUNDANCY",
    "APPEND_COMPLEMENTARY",
    "ADT_BUILD",
    "ADT_CASE",
    "ADT_GET",
    "LAZY",
    "FORCE",
    "BOOTSTRAP",
    "LOAD_FUNCTION",
    "GENERATOR",
    "YIELD",
    "NEXT",
    "ASYNC",
    "AWAIT",
    "RUN_ASYNC",
    "DISTRIBUTION_BUILD",
    "JOINT_CONDITION_MAP",
    "OBSERVE_MAP",
    "VALUE_NEW",
    "OBJECT_NEW",
    "OO_GET",
    "OO_SET",
    "OO_CALL",
    "OO_STATIC_CALL",
    "OO_AS_INTERFACE",
    "COUNT",
};

using K = OperandKind;
constexpr std::array<OperandLayout, kOpcodeCount + 1> kLayouts = {{
    {K::Unused, K::Unused, K::Unused, K::Unused},  // NOP
    {K::Dest, K::Unused, K::Unused, K::Const},  // LOAD_CONST
    {K::Dest, K::Reg, K::Unused, K::Unused},  // MOVE
    {K::Dest, K::NumberConst, K::NumberConst, K::NumberConst},  // STATE_NEW
    {K::Reg, K::Reg, K::Reg, K::Dest},  // STATE_BUILD
    {K::Dest, K::Reg, K::Transform, K::Unused},  // TRANSFORM
    {K::Reg, K::Dest, K::MeasureMode, K::Unused},  // MEASURE
    {K::Reg, K::Reg, K::Dest, K::Unused},  // APPEND
    {K::Reg, K::Dest, K::Unused, K::Unused},  // SAMPLE_STATE_DIST
    {K::Reg, K::Dest, K::Basis, K::MeasureMode},  // MEASURE_BASIS
    {K::Reg, K::Dest, K::Basis, K::Count},  // ESTIMATE_MEASURE_PROBABILITY
    {K::Reg, K::Dest, K::Basis, K::Count},  // ESTIMATE_MEASURE_DISTRIBUTION
    {K::Reg, K::Dest, K::Field, K::Unused},  // GET_FIELD
    {K::Reg, K::Dest, K::EntryField, K::Unused},  // GET_INDEX
    {K::Reg, K::EntryField, K::Reg, K::Unused},  // SET_INDEX
    {K::Reg, K::Reg, K::HistoryMode, K::Unused},  // HISTORY_CONFIG
    {K::Reg, K::Dest, K::Unused, K::Unused},  // PREVIOUS
    {K::Reg, K::Dest, K::Unused, K::Unused},  // CHANGE
    {K::Reg, K::Dest, K::Unused, K::Unused},  // VELOCITY
    {K::Reg, K::Reg, K::Dest, K::ArithOp},  // BINARY
    {K::Reg, K::Dest, K::Unused, K::UnaryOp},  // UNARY
    {K::Reg, K::Reg, K::Dest, K::CompareOp},  // COMPARE
    {K::Unused, K::Unused, K::Unused, K::Target},  // JUMP
    {K::Reg, K::Unused, K::Unused, K::Target},  // JUMP_IF_TRUE
    {K::Reg, K::Unused, K::Unused, K::Target},  // JUMP_IF_FALSE
    {K::Dest, K::Reg, K::Count, K::Unused},  // ARRAY_NEW
    {K::Reg, K::Reg, K::Dest, K::Unused},  // ARRAY_GET
    {K::Reg, K::Reg, K::Reg, K::Unused},  // ARRAY_SET
    {K::Dest, K::Func, K::Reg, K::Count},  // CALL
    {K::Reg, K::Unused, K::Unused, K::Unused},  // RETURN
    {K::Reg, K::Unused, K::Unused, K::Unused},  // PRINT
    {K::Unused, K::Unused, K::Unused, K::Unused},  // HALT
    {K::Dest, K::Func, K::Reg, K::Count},  // FORK
    {K::Reg, K::Dest, K::Unused, K::Unused},  // JOIN
    {K::Reg, K::Reg, K::Dest, K::Unused},  // JOIN_TIMEOUT
    {K::Reg, K::Dest, K::Unused, K::Unused},  // JOIN_ALL
    {K::Reg, K::Unused, K::Unused, K::Unused},  // CANCEL
    {K::Unused, K::Unused, K::Unused, K::Unused},  // TASKGROUP_ENTER
    {K::Unused, K::Unused, K::Unused, K::Unused},  // TASKGROUP_EXIT
    {K::Dest, K::HostCall, K::Reg, K::Count},  // HOST_CALL
    {K::Dest, K::Reg, K::Count, K::StrConst},  // JOINT_BUILD
    {K::Reg, K::Dest, K::StrConst, K::Unused},  // JOINT_PROJECT
    {K::Reg, K::Dest, K::StrConst, K::Reg},  // JOINT_CONDITION
    {K::Reg, K::Dest, K::Unused, K::Unused},  // JOINT_SAMPLE
    {K::Reg, K::Dest, K::Unused, K::Unused},  // RESOLVE
    {K::Reg, K::Dest, K::StrConst, K::Unused},  // JOINT_BUILD_FINITE
    {K::Reg, K::Dest, K::StrConst, K::StrConst},  // JOINT_RENAME
    {K::Reg, K::Dest, K::Unused, K::Unused},  // POSSIBILITY_BUILD
    {K::Reg, K::Unused, K::Unused, K::Target},  // PATH_SPLIT
    {K::Unused, K::Unused, K::Unused, K::Unused},  // PATH_JOIN
    {K::Reg, K::Dest, K::StrConst, K::Reg},  // OBSERVE
    {K::Reg, K::Dest, K::Unused, K::Unused},  // INFO_SAMPLE
    {K::Reg, K::Dest, K::StrConst, K::Unused},  // EVIDENCE
    {K::Reg, K::Dest, K::StrConst, K::Unused},  // ASSUME
    {K::Reg, K::Dest, K::Unused, K::Unused},  // DERIVATION
    {K::Reg, K::Dest, K::Unused, K::Unused},  // EXPLAIN
    {K::Dest, K::Reg, K::Reg, K::Reg},  // MIX
    {K::Dest, K::Reg, K::Transform, K::Unused},  // MAP
    {K::Dest, K::Reg, K::Unused, K::Count},  // SUPPORT
    {K::Dest, K::Reg, K::Unused, K::Observable},  // EXPECT
    {K::Dest, K::Reg, K::Reg, K::Unused},  // VALIDATE
    {K::Dest, K::Reg, K::Unused, K::Unused},  // REVISION
    {K::Dest, K::Reg, K::Reg, K::Unused},  // ATTENUATE
    {K::Dest, K::Reg, K::Reg, K::Unused},  // TRACE_DISTANCE
    {K::Reg, K::Reg, K::Dest, K::Reg},  // APPEND_REDUNDANT
    {K::Reg, K::Reg, K::Dest, K::Unused},  // APPEND_FULL_REDUNDANCY
    {K::Reg, K::Reg, K::Dest, K::Reg},  // APPEND_COMPLEMENTARY
    {K::Dest, K::Reg, K::Count, K::NumberConst},  // ADT_BUILD
    {K::Reg, K::NumberConst, K::Unused, K::Target},  // ADT_CASE
    {K::Dest, K::Reg, K::Count, K::Unused},  // ADT_GET
    {K::Dest, K::Func, K::Reg, K::Unused},  // LAZY
    {K::Dest, K::Reg, K::Reg, K::Unused},  // FORCE
    {K::Dest, K::Func, K::Reg, K::Reg},  // BOOTSTRAP
    {K::Dest, K::Func, K::Unused, K::Unused},  // LOAD_FUNCTION
    {K::Dest, K::Func, K::Reg, K::Count},  // GENERATOR
    {K::Reg, K::Reg, K::Unused, K::Unused},  // YIELD
    {K::Reg, K::Dest, K::Unused, K::Unused},  // NEXT
    {K::Dest, K::Func, K::Reg, K::Count},  // ASYNC
    {K::Reg, K::Dest, K::Unused, K::Unused},  // AWAIT
    {K::Reg, K::Dest, K::Unused, K::Unused},  // RUN_ASYNC
    {K::Reg, K::Dest, K::Unused, K::Unused},  // DISTRIBUTION_BUILD
    {K::Reg, K::Dest, K::Reg, K::Unused},  // JOINT_CONDITION_MAP
    {K::Reg, K::Dest, K::Reg, K::Unused},  // OBSERVE_MAP
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // VALUE_NEW
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // OBJECT_NEW
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // OO_GET
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // OO_SET
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // OO_CALL
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // OO_STATIC_CALL
    {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone},  // OO_AS_INTERFACE
    {K::Unused, K::Unused, K::Unused, K::Unused},  // COUNT
}};

}  // namespace
std::string_view opcode_name(uint8_t op) {
  return kMnemonics[op < kOpcodeCount ? op : kOpcodeCount];
}

std::string_view opcode_name(Opcode op) { return opcode_name(opcode_byte(op)); }

std::optional<Opcode> opcode_from_name(std::string_view name) {
  for (uint32_t i = 0; i < kOpcodeCount; ++i) {
    if (kMnemonics[i] == name) return static_cast<Opcode>(i);
  }
  return std::nullopt;
}

OperandLayout operand_layout(Opcode op) {
  const uint8_t byte = opcode_byte(op);
  return kLayouts[byte < kOpcodeCount ? byte : kOpcodeCount];
}

}  // namespace tuvo::bytecode

// The opcode table, per-version limits, operand layouts and the host-call table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bytecode/host_calls.hpp"
#include "bytecode/opcodes.hpp"

namespace tuvo::bytecode::opcodes_test {
namespace {

TEST(Opcodes, MnemonicsAtTheEdgesAndCount) {
  EXPECT_EQ(opcode_name(Opcode::NOP), "NOP");
  EXPECT_EQ(opcode_name(Opcode::OO_AS_INTERFACE), "OO_AS_INTERFACE");
  EXPECT_EQ(opcode_name(Opcode::COUNT), "COUNT");
  // COUNT is the number of opcodes and not an instruction. Bytes past the last opcode, such as 90
  // and 200, get its name instead of an error.
  EXPECT_EQ(opcode_name(uint8_t{90}), "COUNT");
  EXPECT_EQ(opcode_name(uint8_t{200}), "COUNT");
  EXPECT_EQ(opcode_name(Opcode::HISTORY_CONFIG), "HISTORY_CONFIG");
  EXPECT_EQ(kOpcodeCount, 90u);
  EXPECT_EQ(opcode_byte(Opcode::COUNT), 90);
}

// Numbers are part of the format: a sample across the table pins them.
TEST(Opcodes, NumbersAndMnemonicsAgree) {
  const std::pair<uint8_t, const char*> sample[] = {
      {1, "LOAD_CONST"},       {15, "HISTORY_CONFIG"}, {22, "JUMP"},
      {28, "CALL"},            {31, "HALT"},           {39, "HOST_CALL"},
      {40, "JOINT_BUILD"},     {49, "PATH_JOIN"},      {62, "ATTENUATE"},
      {73, "LOAD_FUNCTION"},   {74, "GENERATOR"},      {77, "ASYNC"},
      {80, "DISTRIBUTION_BUILD"}, {82, "OBSERVE_MAP"}, {83, "VALUE_NEW"},
      {88, "OO_STATIC_CALL"},
  };
  for (const auto& [n, name] : sample) {
    EXPECT_EQ(opcode_name(n), name);
    // The lookup gives an optional. Comparing it with a plain Opcode also fails when it is empty,
    // so no separate check is needed.
    EXPECT_EQ(opcode_from_name(name), static_cast<Opcode>(n));
  }
}

TEST(Opcodes, MnemonicsAreDistinctAndRoundTrip) {
  std::set<std::string_view> seen;
  for (uint32_t i = 0; i < kOpcodeCount; ++i) {
    const auto name = opcode_name(static_cast<uint8_t>(i));
    // insert() gives false in second when the name is already in the set, which catches two
    // opcodes with the same mnemonic.
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(opcode_from_name(name), static_cast<Opcode>(i));
  }
  // COUNT is printed for bytes without an opcode but not accepted back, so a text cannot yield it
  // as an instruction. Case matters as well.
  EXPECT_FALSE(opcode_from_name("COUNT").has_value());
  EXPECT_FALSE(opcode_from_name("nop").has_value());
  EXPECT_FALSE(opcode_from_name("").has_value());
}

TEST(Opcodes, LimitsPerVersion) {
  // Entry v is the first opcode number that version v does not have. Version 3 ends at 77, so it
  // adds 74 to 76 to what version 2 has; versions 0 to 2 share one limit.
  const uint32_t expected[] = {74, 74, 74, 77, 80, 83, 90};
  for (uint32_t v = 0; v <= 6; ++v) EXPECT_EQ(opcode_limit(v), expected[v]) << v;
  // An unknown version has limit 0, and as no number is below 0, it allows no opcode.
  EXPECT_EQ(opcode_limit(7), 0u);
  // The first opcode of each version is just below the next version's limit.
  EXPECT_LT(opcode_byte(Opcode::GENERATOR), opcode_limit(3));
  // GENERATOR is 74 and VALUE_NEW is 83, equal to the limits of versions 2 and 5. The limit is
  // exclusive, so neither belongs to that version.
  EXPECT_GE(opcode_byte(Opcode::GENERATOR), opcode_limit(2));
  EXPECT_GE(opcode_byte(Opcode::VALUE_NEW), opcode_limit(5));
}

TEST(Opcodes, OperandLayouts) {
  using K = OperandKind;
  // The destination has no fixed slot: it is a for LOAD_CONST, b for MEASURE, c for BINARY and imm
  // for STATE_BUILD. Code that looks for the written register has to ask the layout.
  struct Case {
    Opcode op;
    OperandLayout layout;
  } cases[] = {
      {Opcode::NOP, {K::Unused, K::Unused, K::Unused, K::Unused}},
      {Opcode::LOAD_CONST, {K::Dest, K::Unused, K::Unused, K::Const}},
      {Opcode::STATE_NEW, {K::Dest, K::NumberConst, K::NumberConst, K::NumberConst}},
      {Opcode::STATE_BUILD, {K::Reg, K::Reg, K::Reg, K::Dest}},
      {Opcode::MEASURE, {K::Reg, K::Dest, K::MeasureMode, K::Unused}},
      {Opcode::MEASURE_BASIS, {K::Reg, K::Dest, K::Basis, K::MeasureMode}},
      {Opcode::SET_INDEX, {K::Reg, K::EntryField, K::Reg, K::Unused}},
      {Opcode::BINARY, {K::Reg, K::Reg, K::Dest, K::ArithOp}},
      {Opcode::UNARY, {K::Reg, K::Dest, K::Unused, K::UnaryOp}},
      {Opcode::JUMP, {K::Unused, K::Unused, K::Unused, K::Target}},
      {Opcode::CALL, {K::Dest, K::Func, K::Reg, K::Count}},
      {Opcode::HOST_CALL, {K::Dest, K::HostCall, K::Reg, K::Count}},
      {Opcode::JOINT_BUILD, {K::Dest, K::Reg, K::Count, K::StrConst}},
      {Opcode::JOINT_RENAME, {K::Reg, K::Dest, K::StrConst, K::StrConst}},
      {Opcode::EXPECT, {K::Dest, K::Reg, K::Unused, K::Observable}},
      {Opcode::ADT_BUILD, {K::Dest, K::Reg, K::Count, K::NumberConst}},
      {Opcode::ADT_CASE, {K::Reg, K::NumberConst, K::Unused, K::Target}},
      {Opcode::BOOTSTRAP, {K::Dest, K::Func, K::Reg, K::Reg}},
      {Opcode::OO_CALL, {K::Reg, K::RegOrNone, K::StrConst, K::MemberOrNone}},
      {Opcode::COUNT, {K::Unused, K::Unused, K::Unused, K::Unused}},
  };
  for (const Case& c : cases) {
    const OperandLayout got = operand_layout(c.op);
    EXPECT_EQ(got.a, c.layout.a) << opcode_name(c.op);
    EXPECT_EQ(got.b, c.layout.b) << opcode_name(c.op);
    EXPECT_EQ(got.c, c.layout.c) << opcode_name(c.op);
    EXPECT_EQ(got.imm, c.layout.imm) << opcode_name(c.op);
  }
  // 83 to 89 is the object model range. OBSERVE_MAP at 82 and COUNT at 90 are its neighbours and
  // must stay outside.
  for (uint32_t i = 83; i <= 89; ++i) {
    EXPECT_TRUE(is_object_model_opcode(static_cast<Opcode>(i)));
    EXPECT_EQ(operand_layout(static_cast<Opcode>(i)).imm, K::MemberOrNone);
  }
  EXPECT_FALSE(is_object_model_opcode(Opcode::OBSERVE_MAP));
  EXPECT_FALSE(is_object_model_opcode(Opcode::COUNT));
}

TEST(HostCalls, IndexByExactName) {
  EXPECT_EQ(host_call_index("args"), 0u);
  EXPECT_EQ(host_call_index("live_register"), 221u);
  EXPECT_EQ(host_call_index("grad"), 111u);
  EXPECT_EQ(host_call_index("infer"), 119u);
  EXPECT_EQ(host_call_index("store_open"), 141u);
  EXPECT_EQ(host_call_index("core_kernel"), 193u);
  EXPECT_EQ(host_call_index("evaluation_walk_forward"), 217u);
  // Names match exactly, without case folding or trimming.
  EXPECT_FALSE(host_call_index("Args").has_value());
  EXPECT_FALSE(host_call_index("ARGS").has_value());
  EXPECT_FALSE(host_call_index("").has_value());
  EXPECT_FALSE(host_call_index("args ").has_value());
  // Checked at compile time: for an unknown name this would read an empty optional in a constant
  // expression, which does not compile.
  static_assert(*host_call_index("resume") == 121);
}

TEST(HostCalls, NamesAreDistinctAndRoundTrip) {
  EXPECT_EQ(HOST_CALL_NAMES.size(), 222u);
  std::set<std::string_view> seen;
  for (uint32_t i = 0; i < kHostCallCount; ++i) {
    const auto name = host_call_name(i);
    // An empty name is the answer for an index without a host call, as for 222 below, so no real
    // entry may be empty.
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(host_call_index(name), i);
  }
  EXPECT_EQ(host_call_name(1), "read_text");
  EXPECT_EQ(host_call_name(220), "snapshot");
  EXPECT_EQ(host_call_name(222), "");
}

}  // namespace
}  // namespace tuvo::bytecode::opcodes_test

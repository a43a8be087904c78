/*
 * Checks a text assembler by feeding it small programs and comparing the finished chunk, or the
 * reported error, field by field. Two helpers carry nearly all the traffic: one expects success
 * and hands back the chunk, the other expects failure and hands back the error, and each records a
 * test failure and returns an empty value when the outcome is the opposite one. Large tables cover
 * errors and instruction encodings, and separate tests cover constants, labels, functions, line
 * numbers, versions, limits and the binary round trip. The object-model test bypasses the text
 * entry point and drives the single-instruction assembler on a state it keeps between calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/assembler_state.hpp"
#include "bytecode/chunk.hpp"

namespace tuvo::bytecode::assembler_test {
namespace {

// The value an instruction holds in an operand slot it does not use. It is not interchangeable
// with 0: the expected encodings below leave some unused slots at this value and others at 0 (NOP
// has four of these, PATH_JOIN four zeros), and the comparisons are exact.
constexpr uint32_t kNo = 0xFFFFFFFFu;

// Returns the chunk of a text that must assemble. A failure is recorded with ADD_FAILURE because
// gtest's fatal assertions need a function returning void, so the calling test keeps running with
// an empty chunk. Callers that index into the result should therefore check its size with
// ASSERT_EQ first.
Chunk ok(const std::string& text) {
  auto r = assemble(text);
  if (!r) {
    ADD_FAILURE() << "assembly failed: " << r.error().message << " (instruction " << r.error().instruction
                  << ", line " << r.error().line << ")\n"
                  << text;
    return Chunk{};
  }
  // The value is an lvalue inside the result, so without the move the whole chunk would be copied.
  return std::move(r.value());
}

// The mirror of ok: returns the error of a text that must be refused. On unexpected success it
// records the failure and returns a default error, so the caller's comparisons still run, on
// default values.
BytecodeError fails(const std::string& text) {
  auto r = assemble(text);
  if (r) {
    ADD_FAILURE() << "assembly succeeded:\n" << text;
    return BytecodeError{};
  }
  return r.error();
}

// Joins n copies of the line with nothing between them; a caller that wants separate text lines
// includes the newline itself. Reserving up front matters little for 15 tokens but avoids regrowth
// for the 100,001-line programs below.
std::string repeat(const std::string& line, size_t n) {
  std::string out;
  out.reserve(line.size() * n);
  for (size_t i = 0; i < n; ++i) out += line;
  return out;
}

// One refused program and the complete error expected for it. The opcode comes last with a default
// of 0, so rows that leave it out assert that the error carries no opcode.
struct ErrorCase {
  std::string text;
  ErrorCode code;
  std::string message;
  uint64_t instruction;
  uint32_t line;
  uint8_t opcode = 0;
};

// Each row is assembled from scratch, so the rows are independent and may be reordered. What
// matters is the order of checks within one text: a row with two possible faults pins down which
// one is reported first, as in "HISTORY_CONFIG R0 latest R1", refused for its mnemonic before its
// operands are looked at.
TEST(Assembler, ErrorTable) {
  const std::string f = ".function f 1 4\n";  // line 1
  const std::vector<ErrorCase> cases = {
      // Operand counts come first.
      {"MOVE R1\n", ErrorCode::Format, "MOVE expects 2 operands", 0, 1},
      {"HALT\nPRINT\n", ErrorCode::Format, "PRINT expects 1 operands", 1, 2},
      {"NOP R1\n", ErrorCode::Format, "NOP expects 0 operands", 0, 1},
      // Mnemonics are matched byte for byte.
      {"HISTORY_CONFIG R0 latest R1\n", ErrorCode::Opcode, "unknown instruction HISTORY_CONFIG", 0, 1},
      {"COUNT\n", ErrorCode::Opcode, "unknown instruction COUNT", 0, 1},
      {"NOP\nhalt\n", ErrorCode::Opcode, "unknown instruction halt", 1, 2},
      {"loop: JUMP loop\n", ErrorCode::Opcode, "unknown instruction loop:", 0, 1},
      {",,\n", ErrorCode::Opcode, "unknown instruction ,,", 0, 1},
      // Registers.
      {"MOVE R1 R256\n", ErrorCode::Register, "invalid register R256", 0, 1},
      {"MOVE R1 X2\n", ErrorCode::Register, "invalid register X2", 0, 1},
      {"MOVE R R2\n", ErrorCode::Register, "invalid register R", 0, 1},
      {"MOVE R+ R2\n", ErrorCode::Register, "invalid register R+", 0, 1},
      {"MOVE R-1 R2\n", ErrorCode::Register, "invalid register R-1", 0, 1},
      {"MOVE R99999999999999999999 R2\n", ErrorCode::Register, "invalid register R99999999999999999999", 0, 1},
      // Constant operands fail without a message or a position.
      {"HALT\nSTATE_NEW R0 K5 0.5 0\n", ErrorCode::Constant, "", 0, 0},
      {"LOAD_CONST R0 hi\nSTATE_NEW R0 K0 0.5 0\n", ErrorCode::Constant, "", 0, 0},
      {"STATE_NEW R0 abc 0 0\n", ErrorCode::Format, "", 0, 0},
      {"STATE_NEW R0 K 0 0\n", ErrorCode::Format, "", 0, 0},
      {"JOINT_PROJECT R0 R1 s9\n", ErrorCode::Constant, "", 0, 0},
      {"LOAD_CONST R0 hi\nJOINT_PROJECT R0 R1 s0x\n", ErrorCode::Constant, "", 0, 0},
      {"LOAD_CONST R0 1\nJOINT_PROJECT R0 R1 s0\n", ErrorCode::Constant, "", 0, 0},
      {"LOAD_STRING R0 4100\n", ErrorCode::Format, "", 0, 0},
      {"LOAD_STRING R0 414\n", ErrorCode::Format, "", 0, 0},
      {"LOAD_STRING R0 4g\n", ErrorCode::Format, "", 0, 0},
      {".version 6\nLOAD_STRING R0 ff\n", ErrorCode::Format, "", 0, 0},
      // Argument counts of the call forms.
      {f + "FORK f R1 2.7 R0\n", ErrorCode::Format, "invalid argument count", 0, 2},
      {f + "ASYNC f R1 abc R0\n", ErrorCode::Format, "invalid argument count", 0, 2},
      {f + "CALL f R1 257 R0\n", ErrorCode::Format, "invalid argument count", 0, 2},
      {f + "CALL f R1 -1 R0\n", ErrorCode::Format, "invalid argument count", 0, 2},
      {f + "CALL f R1 nan R0\n", ErrorCode::Format, "invalid argument count", 0, 2},
      {"HOST_CALL args R1 0.5 R0\n", ErrorCode::Format, "invalid argument count", 0, 1},
      {"HOST_CALL no_such_call R1 0 R0\n", ErrorCode::Format, "unknown host call", 0, 1},
      {"HOST_CALL Args R1 0 R0\n", ErrorCode::Format, "unknown host call", 0, 1},
      // Counts.
      {"JOINT_BUILD R0 R250 7 names\n", ErrorCode::Register, "joint count out of range", 0, 1},
      {"JOINT_BUILD R0 R1 0 names\n", ErrorCode::Register, "invalid joint count", 0, 1},
      {"JOINT_BUILD R0 R1 1.0 names\n", ErrorCode::Register, "invalid joint count", 0, 1},
      {"ARRAY_NEW R0 R1 257\n", ErrorCode::Limit, "array count out of range", 0, 1},
      {"ARRAY_NEW R0 R1 -1\n", ErrorCode::Limit, "array count out of range", 0, 1},
      {"ARRAY_NEW R0 R1 inf\n", ErrorCode::Limit, "array count out of range", 0, 1},
      {"ADT_BUILD R0 R1 x 0\n", ErrorCode::Format, "invalid field count", 0, 1},
      {"ADT_BUILD R0 R1 300 0\n", ErrorCode::Limit, "field count out of range", 0, 1},
      {"ADT_GET R0 R1 y\n", ErrorCode::Format, "invalid field index", 0, 1},
      {"ADT_GET R0 R1 257\n", ErrorCode::Limit, "field index out of range", 0, 1},
      {"ESTIMATE_MEASURE_PROBABILITY R0 R1 x 0\n", ErrorCode::Format, "invalid sample count", 0, 1},
      {"ESTIMATE_MEASURE_DISTRIBUTION R0 R1 y 4294967296\n", ErrorCode::Format, "invalid sample count", 0, 1},
      {"SUPPORT R0 R1 1.5\n", ErrorCode::Format, "invalid sample count", 0, 1},
      {".version 6\nOO_GET R0 R1 - x\n", ErrorCode::Format, "invalid object instruction index/count", 0, 2},
      {".version 6\nOO_GET R0 R1 - -1\n", ErrorCode::Format, "invalid object instruction index/count", 0, 2},
      // Selector words.
      {"TRANSFORM R0 R1 flip\n", ErrorCode::Transform, "unknown transform", 0, 1},
      {"MAP R0 R1 Invert\n", ErrorCode::Transform, "unknown transform", 0, 1},
      {"MEASURE R0 maybe R1\n", ErrorCode::Measure, "unknown measure", 0, 1},
      {"MEASURE_BASIS R0 R1 z sample\n", ErrorCode::Measure, "unknown basis", 0, 1},
      {"MEASURE_BASIS R0 R1 x often\n", ErrorCode::Measure, "unknown measure", 0, 1},
      {"GET_FIELD R0 q R1\n", ErrorCode::Format, "unknown field", 0, 1},
      {"GET_INDEX R0 q R1\n", ErrorCode::Format, "unknown field", 0, 1},
      {"SET_INDEX R0 q R1\n", ErrorCode::Format, "unknown index", 0, 1},
      {"HISTORY R0 forever R1\n", ErrorCode::History, "unknown history mode", 0, 1},
      {"BINARY R0 % R1 R2\n", ErrorCode::Format, "unknown operator", 0, 1},
      {"COMPARE R0 =< R1 R2\n", ErrorCode::Format, "unknown operator", 0, 1},
      {"UNARY ~ R0 R1\n", ErrorCode::Format, "unknown unary operator", 0, 1},
      {"EXPECT R0 R1 mean\n", ErrorCode::UnsupportedOperation, "unknown observable", 0, 1},
      // Labels and tokens: whole-line errors carry the text line in both fields.
      {"HALT\n" + std::string(64, 'a') + ":\n", ErrorCode::Limit, "too many labels or invalid label", 2, 2},
      {"HALT\n:\n", ErrorCode::Limit, "too many labels or invalid label", 2, 2},
      {"HALT\n  \t :\n", ErrorCode::Limit, "too many labels or invalid label", 2, 2},
      {"HALT\nNOP" + repeat(" x", 16) + "\n", ErrorCode::Format, "too many tokens", 2, 2},
      {"NOP" + repeat(" x", 15) + "\n", ErrorCode::Format, "NOP expects 0 operands", 0, 1},
      {"NOP" + repeat(",x", 15) + "\n", ErrorCode::Format, "NOP expects 0 operands", 0, 1},
      {"JUMP " + std::string(64, 'a') + "\n", ErrorCode::Limit, "too many fixups or invalid label", 0, 1},
      {"LOAD_FUNCTION R0 " + std::string(64, 'g') + "\n", ErrorCode::Limit, "too many function fixups", 0, 1},
      // Directives.
      {".function main 2 1\n", ErrorCode::Format, "invalid function metadata", 1, 1},
      {"HALT\n.function main 0 257\n", ErrorCode::Format, "invalid function metadata", 2, 2},
      {".function main x 1\n", ErrorCode::Format, "invalid arity", 1, 1},
      {".function main 1 -1\n", ErrorCode::Format, "invalid register count", 1, 1},
      {".function main 1\n", ErrorCode::Format, ".function expects 3 operands", 1, 1},
      {".version\n", ErrorCode::Format, ".version expects 1 operand", 1, 1},
      {".version 2 3\n", ErrorCode::Format, ".version expects 1 operand", 1, 1},
      {".version v2\n", ErrorCode::Format, "invalid version", 1, 1},
      {".version 4294967296\n", ErrorCode::Format, "invalid version", 1, 1},
      {".version 7\n", ErrorCode::IncompatibleFormat, "unsupported version", 1, 1},
      {".version 0\n", ErrorCode::IncompatibleFormat, "unsupported version", 1, 1},
      {"NOP\nLOAD_CONST R0 1\n.version 6\n", ErrorCode::Format, ".version 6 must precede instructions and constants",
       2, 3},
      {".line\n", ErrorCode::Format, ".line expects 1 operand", 1, 1},
      {".line -1\n", ErrorCode::Format, "invalid line number", 1, 1},
      {".Line 3\n", ErrorCode::Opcode, "unknown instruction .Line", 0, 1},
      // An instruction's line is the .line value when one is set.
      {"HALT\n.line 40\nNOP\nMOVE R1\n", ErrorCode::Format, "MOVE expects 2 operands", 2, 40},
      {".line 40\n.line 0\nMOVE R1\n", ErrorCode::Format, "MOVE expects 2 operands", 0, 3},
      // References resolved after the last line.
      {"JUMP nowhere\nHALT\n", ErrorCode::Jump, "unknown label nowhere", 0, 0, 22},
      {"HALT\nJUMP_IF_TRUE R0 missing\n", ErrorCode::Jump, "unknown label missing", 1, 0, 22},
      {"HALT\n.line 9\nLOAD_FUNCTION R0 g\n", ErrorCode::Format, "unknown function g", 1, 0, 28},
      {"GENERATOR g R0 0 R1\n", ErrorCode::Format, "unknown function g", 0, 0, 28},
      // Verification of the finished chunk.
      {"", ErrorCode::Format, "chunk has no valid entry point", 0, 0},
      {"# nothing\n\n", ErrorCode::Format, "chunk has no valid entry point", 0, 0},
      {f + "GENERATOR f R0 1 R1\nHALT\n", ErrorCode::Opcode, "unknown opcode 74", 0, 2, 74},
      {"NOP\n.line 5\nJUMP_IF_FALSE R0 end\nend:\n", ErrorCode::Jump, "invalid operands for JUMP_IF_FALSE", 1, 5,
       24},
  };
  for (const ErrorCase& c : cases) {
    // Names the failing program in the output, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.text);
    BytecodeError e = fails(c.text);
    // The five comparisons are non-fatal, so one run shows each differing field of a row and still
    // goes on to the remaining rows.
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.instruction, c.instruction);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.opcode, c.opcode);
  }
}

TEST(Assembler, MinimalProgram) {
  Chunk c = ok("HALT\n");
  // With no .version directive the chunk gets version 2.
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.entry, 0u);
  EXPECT_TRUE(c.constants.empty());
  EXPECT_TRUE(c.functions.empty());
  // Fatal on purpose: the next line indexes the first instruction, which would be out of bounds if
  // assembly had failed and returned an empty chunk.
  ASSERT_EQ(c.instructions.size(), 1u);
  EXPECT_EQ(c.instructions[0], (Instruction{Opcode::HALT, kNo, kNo, kNo, kNo, 1}));
  // Pins the encoded size of a one-instruction chunk, so a change to the file layout shows up here
  // even when encoder and decoder still agree with each other.
  EXPECT_EQ(encode_chunk(c).size(), 45u);
}

// Fixes how written operands map to the slots a, b, c and imm, which need not follow the text
// order. "CALL f R1 2.7 R0" puts the destination R0 in a, function index 0 in b, first argument
// register 1 in c and the count in imm. The count is cut to 2, and "abc" counts as 0, whereas the
// error table shows FORK refusing 2.7 and ASYNC refusing "abc". "JOINT_BUILD R0 R250 6 names" is
// the largest count that fits, since registers 250 to 255 end at the last one; 7 is refused above.
TEST(Assembler, InstructionForms) {
  struct FormCase {
    std::string line;
    Opcode opcode;
    // Expected raw slot contents. Names that become new constants start at index 2, after the two
    // the preamble creates: "JOINT_RENAME R0 R1 old new" expects 2 and 3.
    uint32_t a, b, c, imm;
  };
  // Each line is assembled after "LOAD_CONST R0 1" (constant 0, a Number) and
  // "LOAD_CONST R0 name" (constant 1, a String), and a function f with 1 parameter.
  const std::vector<FormCase> cases = {
      {"NOP", Opcode::NOP, kNo, kNo, kNo, kNo},
      {"TASKGROUP_ENTER", Opcode::TASKGROUP_ENTER, kNo, kNo, kNo, kNo},
      {"PATH_JOIN", Opcode::PATH_JOIN, 0, 0, 0, 0},
      {"MOVE r1 R+2", Opcode::MOVE, 1, 2, kNo, kNo},
      {"MOVE R1, R2", Opcode::MOVE, 1, 2, kNo, kNo},
      {"MOVE R007 R255", Opcode::MOVE, 7, 255, kNo, kNo},
      {"JOIN_ALL R3 R4", Opcode::JOIN_ALL, 3, 4, kNo, kNo},
      {"RESOLVE R3 R4", Opcode::RESOLVE, 3, 4, 0, 0},
      {"PRINT R9", Opcode::PRINT, 9, kNo, kNo, kNo},
      {"STATE_BUILD R1 R2 R3 R4", Opcode::STATE_BUILD, 1, 2, 3, 4},
      {"APPEND R1 R2 R3", Opcode::APPEND, 1, 2, 3, 0},
      {"JOIN_TIMEOUT R1 R2 R3", Opcode::JOIN_TIMEOUT, 1, 2, 3, kNo},
      {"TRANSFORM R1 R2 neutralize", Opcode::TRANSFORM, 1, 2, 1, 0},
      {"MAP R1 R2 invert", Opcode::MAP, 1, 2, 0, 0},
      {"MEASURE R1 sample R2", Opcode::MEASURE, 1, 2, 2, 0},
      {"MEASURE_BASIS R1 R2 y distribution", Opcode::MEASURE_BASIS, 1, 2, 2, 1},
      {"ESTIMATE_MEASURE_PROBABILITY R1 R2 computational +4294967295", Opcode::ESTIMATE_MEASURE_PROBABILITY, 1, 2,
       0, 4294967295u},
      {"GET_FIELD R1 history R2", Opcode::GET_FIELD, 1, 2, 3, kNo},
      {"GET_FIELD R1 variance R2", Opcode::GET_FIELD, 1, 2, 1, kNo},
      {"GET_INDEX R1 confidence R2", Opcode::GET_INDEX, 1, 2, 3, kNo},
      {"SET_INDEX R1 weight R3", Opcode::SET_INDEX, 1, 2, 3, kNo},
      {"HISTORY R0 latest R1", Opcode::HISTORY_CONFIG, 0, 1, 0, kNo},
      {"HISTORY R0 duration R1", Opcode::HISTORY_CONFIG, 0, 1, 1, kNo},
      {"BINARY R0 div R1 R2", Opcode::BINARY, 0, 1, 2, 3},
      {"BINARY R0 - R1 R2", Opcode::BINARY, 0, 1, 2, 1},
      {"COMPARE R0 >= R1 R2", Opcode::COMPARE, 0, 1, 2, 5},
      {"UNARY ! R0 R1", Opcode::UNARY, 0, 1, kNo, 1},
      {"UNARY - R0 R1", Opcode::UNARY, 0, 1, kNo, 0},
      {"ARRAY_NEW R0 R1 3.9", Opcode::ARRAY_NEW, 0, 1, 3, kNo},
      {"ARRAY_NEW R0 R1 many", Opcode::ARRAY_NEW, 0, 1, 0, kNo},
      {"CALL f R1 2.7 R0", Opcode::CALL, 0, 0, 1, 2},
      {"CALL f R1 abc R0", Opcode::CALL, 0, 0, 1, 0},
      {"FORK f R2 1 R3", Opcode::FORK, 3, 0, 2, 1},
      {"HOST_CALL live_register R1 2 R0", Opcode::HOST_CALL, 0, 221, 1, 2},
      {"HOST_CALL args R1 abc R0", Opcode::HOST_CALL, 0, 0, 1, 0},
      {"JOINT_BUILD R0 R250 6 names", Opcode::JOINT_BUILD, 0, 250, 6, 2},
      {"JOINT_PROJECT R0 R1 s1", Opcode::JOINT_PROJECT, 0, 1, 1, kNo},
      {"EVIDENCE R0 R1 S1", Opcode::EVIDENCE, 0, 1, 1, 0},
      {"OBSERVE R0 R1 x R2", Opcode::OBSERVE, 0, 1, 2, 2},
      {"JOINT_RENAME R0 R1 old new", Opcode::JOINT_RENAME, 0, 1, 2, 3},
      {"SUPPORT R0 R1 10", Opcode::SUPPORT, 0, 1, 0, 10},
      {"EXPECT R0 R1 probability", Opcode::EXPECT, 0, 1, 0, 0},
      {"ADT_BUILD R0 R1 2.5 K0", Opcode::ADT_BUILD, 0, 1, 2, 0},
      {"ADT_GET R0 R1 256", Opcode::ADT_GET, 0, 1, 256, 0},
      {"LAZY R0 f R1", Opcode::LAZY, 0, 0, 1, 0},
      {"LOAD_FUNCTION R4 f", Opcode::LOAD_FUNCTION, 4, 0, 0, 0},
      {"BOOTSTRAP R0 R1 R2 f", Opcode::BOOTSTRAP, 0, 0, 2, 1},
  };
  for (const FormCase& fc : cases) {
    SCOPED_TRACE(fc.line);
    Chunk c = ok("LOAD_CONST R0 1\nLOAD_CONST R0 name\n.function f 1 4\n" + fc.line + "\nHALT\n");
    ASSERT_EQ(c.instructions.size(), 4u);
    const Instruction& ins = c.instructions[2];
    EXPECT_EQ(ins.opcode, fc.opcode);
    EXPECT_EQ(ins.a, fc.a);
    EXPECT_EQ(ins.b, fc.b);
    EXPECT_EQ(ins.c, fc.c);
    EXPECT_EQ(ins.imm, fc.imm);
    EXPECT_EQ(ins.line, 4u);
  }
}

// LOAD_CONST does not merge equal literals: 1.5 appears twice and gets entries 0 and 3. The words
// true, false and null are matched by exact case, so TRUE stays a string, and K0 is also plain
// text here, although number operands of other instructions read it as a reference to constant 0.
TEST(Assembler, ConstantsAreAppendedForEveryLiteral) {
  Chunk c = ok("LOAD_CONST R0 1.5\nLOAD_CONST R0 hello\nLOAD_CONST R0 nan\nLOAD_CONST R0 1.5\n"
               "LOAD_CONST R0 true\nLOAD_CONST R0 false\nLOAD_CONST R0 null\nLOAD_CONST R0 TRUE\n"
               "LOAD_CONST R0 -Infinity\nLOAD_CONST R0 1e400\nLOAD_CONST R0 K0\nLOAD_CONST R0 .5e-1\nHALT\n");
  ASSERT_EQ(c.constants.size(), 12u);
  EXPECT_EQ(c.constants[0], Constant::number(1.5));
  EXPECT_EQ(c.constants[1], Constant::string("hello"));
  ASSERT_TRUE(c.constants[2].is_number());
  // NaN compares unequal to itself, so EXPECT_EQ against a NaN constant could not be used here.
  EXPECT_TRUE(std::isnan(c.constants[2].as_number()));
  EXPECT_EQ(c.constants[3], Constant::number(1.5));
  EXPECT_EQ(c.constants[4], Constant::boolean(true));
  EXPECT_EQ(c.constants[5], Constant::boolean(false));
  EXPECT_EQ(c.constants[6], Constant::null());
  EXPECT_EQ(c.constants[7], Constant::string("TRUE"));
  EXPECT_EQ(c.constants[8], Constant::number(-INFINITY));
  // 1e400 is beyond the range of a double and becomes infinity instead of being refused.
  EXPECT_EQ(c.constants[9], Constant::number(INFINITY));
  EXPECT_EQ(c.constants[10], Constant::string("K0"));
  EXPECT_EQ(c.constants[11], Constant::number(0.05));
  // Twelve loads and twelve constants pair up one to one, so load i must refer to entry i; any
  // merging of duplicates would break this from the second 1.5 onwards.
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(c.instructions[i].imm, i);
}

// A number operand is either a K reference, which adds nothing, or a literal, which is appended.
// Here K0 refers to the 1 already loaded, 0.5 becomes entry 1 and 0 becomes entry 2, so the
// operand slots hold 0, 1 and 2.
TEST(Assembler, NumberOperandsReferOrAppend) {
  Chunk c = ok("LOAD_CONST R1 1\nSTATE_NEW R0 K0 0.5 0\nHALT\n");
  ASSERT_EQ(c.constants.size(), 3u);
  EXPECT_EQ(c.constants[1], Constant::number(0.5));
  EXPECT_EQ(c.constants[2], Constant::number(0.0));
  const Instruction& s = c.instructions[1];
  EXPECT_EQ(s.b, 0u);
  EXPECT_EQ(s.c, 1u);
  EXPECT_EQ(s.imm, 2u);
  // "k+0" is the same reference.
  EXPECT_EQ(ok("LOAD_CONST R1 0\nSTATE_NEW R0 k+0 K0 K0\nHALT\n").constants.size(), 1u);
}

// LOAD_STRING takes the bytes as pairs of hex digits in either case: 48 C3 a9 is "H" followed by
// the two UTF-8 bytes of U+00E9. The expected literal for ff41 is written in two pieces because a
// hex escape in C++ takes in as many hex digits as follow, and the "A" would be read as part of
// it.
TEST(Assembler, HexadecimalStrings) {
  Chunk c = ok("LOAD_STRING R0 -\nLOAD_STRING R0 48C3a9\nLOAD_STRING R0 ff41\nLOAD_STRING R0 e282\nHALT\n");
  ASSERT_EQ(c.constants.size(), 4u);
  EXPECT_EQ(c.constants[0], Constant::string(""));
  EXPECT_EQ(c.constants[1], Constant::string("H\xC3\xA9"));
  // Before version 6, invalid sequences become U+FFFD, one per maximal subpart.
  EXPECT_EQ(c.constants[2], Constant::string("\xEF\xBF\xBD" "A"));
  // E2 82 is the start of a three-byte sequence cut short. Both bytes belong to one maximal
  // subpart, so they give a single replacement character, not two.
  EXPECT_EQ(c.constants[3], Constant::string("\xEF\xBF\xBD"));
  // LOAD_STRING is a spelling in the text; the chunk holds an ordinary LOAD_CONST whose imm is the
  // index of the decoded string.
  EXPECT_EQ(c.instructions[1].opcode, Opcode::LOAD_CONST);
  EXPECT_EQ(c.instructions[1].imm, 1u);
  EXPECT_EQ(c.instructions[1].b, kNo);
}

TEST(Assembler, ObjectModelForms) {
  // Forms checked on their own: a descriptor text here is not a valid object descriptor,
  // which only the verifier cares about.
  using namespace assembler_detail;
  // One state is shared by all the calls below, so instructions and constants accumulate, and the
  // order of the lines determines the indices checked afterwards.
  AssemblerState st;
  // Set directly because no .version directive is run here.
  st.chunk.version = 6;
  const auto line = [&](std::vector<std::string_view> tokens) {
    return assemble_instruction(st, tokens, 3);
  };
  // Seeds constant 0 with the text "{}". The next line spells the same text in hex as 7b7d and
  // must find this entry instead of adding its own.
  ASSERT_FALSE(line({"LOAD_CONST", "R0", "{}"}));
  // A dash stands for an absent operand, here both the register and the index, and is stored as
  // the unused value. A negative number is not accepted in its place, as the error table shows for
  // -1.
  ASSERT_FALSE(line({"OO_GET", "R1", "-", "7b7d", "-"}));
  // The hex decodes to {"x"}, which is new and becomes constant 1; the VALUE_NEW line after it
  // reuses that entry.
  ASSERT_FALSE(line({"OBJECT_NEW", "R2", "R3", "7b2278227d", "+5"}));
  ASSERT_FALSE(line({"VALUE_NEW", "R2", "R3", "7b2278227d", "0"}));
  ASSERT_EQ(st.chunk.instructions.size(), 4u);
  // An equal descriptor text reuses the first equal constant, whichever line made it.
  EXPECT_EQ(st.chunk.instructions[1], (Instruction{Opcode::OO_GET, 1, kNo, 0, kNo, 3}));
  EXPECT_EQ(st.chunk.instructions[2], (Instruction{Opcode::OBJECT_NEW, 2, 3, 1, 5, 3}));
  EXPECT_EQ(st.chunk.instructions[3].c, 1u);
  // Four lines naming a text leave two constants. Unlike LOAD_CONST literals, descriptor texts are
  // shared.
  ASSERT_EQ(st.chunk.constants.size(), 2u);
  EXPECT_EQ(st.chunk.constants[1], Constant::string("{\"x\"}"));

  auto bad = line({"OO_CALL", "R1", "R300", "7b7d", "1"});
  // Fatal because the optional is dereferenced below.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message, "invalid register R300");
  // Four instructions have been emitted, so the refused one would have been number 4.
  EXPECT_EQ(bad->instruction, 4u);
  EXPECT_EQ(bad->line, 3u);
}

// Labels take a text line but emit nothing, and a label's value is the index of the next
// instruction. The six instructions are HALT, NOP, JUMP loop, JUMP done, HALT and JUMP_IF_FALSE,
// so "loop" is 1 and "done" is 4. If the second "loop:" replaced the first, the last jump would go
// to 5, itself.
TEST(Assembler, LabelsResolveForwardAndBackward) {
  Chunk c = ok("HALT\nloop:\nNOP\nJUMP loop\nJUMP done\n  done :  \nHALT\nloop:\nJUMP_IF_FALSE R0 loop\n");
  ASSERT_EQ(c.instructions.size(), 6u);
  EXPECT_EQ(c.instructions[2].imm, 1u);  // the instruction after the first "loop:"
  EXPECT_EQ(c.instructions[3].imm, 4u);  // forward, label name trimmed
  EXPECT_EQ(c.instructions[5].imm, 1u);  // a repeated label: the first definition wins
  EXPECT_EQ(c.instructions[5].line, 9u);
}

// Functions are numbered in the order of their directives, not of their first use: f is 0 although
// g is called first. Each entry point is the index of the instruction after the directive, 2 for f
// and 3 for g, followed by the register count and the arity.
TEST(Assembler, FunctionsResolveForwardAndBackward) {
  Chunk c = ok("CALL g R1 0 R0\nHALT\n.function f 0 2\nRETURN R0\n.function g 0 2\nLOAD_FUNCTION R0 f\nRETURN R0\n");
  ASSERT_EQ(c.functions.size(), 2u);
  EXPECT_EQ(c.functions[0], (FunctionInfo{"f", 2, 2, 0}));
  EXPECT_EQ(c.functions[1], (FunctionInfo{"g", 3, 2, 0}));
  // When this CALL is read, g is not yet defined; its index is filled in once the text has been
  // read to the end.
  EXPECT_EQ(c.instructions[0].b, 1u);
  EXPECT_EQ(c.instructions[3].b, 0u);
}

TEST(Assembler, LinesCommentsAndWhiteSpace) {
  Chunk c = ok("# header\r\n\r\nNOP # trailing words: x y\r\n#\n\xC2\xA0\tHALT\xE3\x80\x80\r\n.line 7\nNOP\n.line 0\nNOP");
  ASSERT_EQ(c.instructions.size(), 4u);
  EXPECT_EQ(c.instructions[0].line, 3u);
  EXPECT_EQ(c.instructions[1].opcode, Opcode::HALT);
  EXPECT_EQ(c.instructions[1].line, 5u);
  // Line number set by the .line directive before this instruction.
  EXPECT_EQ(c.instructions[2].line, 7u);
  EXPECT_EQ(c.instructions[3].line, 9u);
}

TEST(Assembler, Versions) {
  // GENERATOR is refused as an unknown opcode at the default version, as the error table shows, so
  // this program passes because of its directive.
  EXPECT_EQ(ok(".version 3\n.function f 0 1\nGENERATOR f R0 0 R0\nHALT\n").version, 3u);
  // A later directive wins, even after instructions.
  Chunk c = ok(".function f 0 1\nGENERATOR f R0 0 R0\n.version +3\nHALT\n.version 4\n");
  // GENERATOR is read here before any directive has raised the version and is still accepted, so
  // opcodes are checked against the version the chunk ends up with.
  EXPECT_EQ(c.version, 4u);
  // Repeating .version 6 is fine while nothing has been emitted; after an instruction or a
  // constant it is an error.
  EXPECT_EQ(ok(".version 6\n.version 6\n.function main 0 1\nHALT\n").version, 6u);
}

TEST(Assembler, ReferenceAndLabelBounds) {
  // At most 8,191 label references.
  std::string refs = repeat("JUMP end\n", 8191);
  // 8,191 jumps and the HALT.
  EXPECT_EQ(ok(refs + "end:\nHALT\n").instructions.size(), 8192u);
  BytecodeError e = fails(refs + "JUMP end\nend:\nHALT\n");
  EXPECT_EQ(e.message, "too many fixups or invalid label");
  // The refused jump is the 8,192nd, index 8191. It fails on its own line, before the label is
  // even read.
  EXPECT_EQ(e.instruction, 8191u);
  // At most 8,191 function references; references to defined functions are not recorded.
  std::string calls = repeat("LOAD_FUNCTION R0 g\n", 8191);
  EXPECT_EQ(fails(calls + "LOAD_FUNCTION R0 g\n.function g 0 1\nHALT\n").message, "too many function fixups");
  // 8,191 forward references fill the table, yet the one after the directive passes because g is
  // already known and its index is written at once. With that load and the HALT there are 8,193
  // instructions.
  EXPECT_EQ(ok(calls + ".function g 0 1\nLOAD_FUNCTION R0 g\nHALT\n").instructions.size(), 8193u);
  // At most 8,192 labels.
  std::string labels;
  for (int i = 0; i < 8192; ++i) labels += "l" + std::to_string(i) + ":\n";
  // The 8,192 labels all name the same instruction; they need no code of their own to count
  // towards the bound.
  EXPECT_EQ(ok(labels + "HALT\n").instructions.size(), 1u);
  e = fails(labels + "one_more:\nHALT\n");
  EXPECT_EQ(e.message, "too many labels or invalid label");
  EXPECT_EQ(e.line, 8193u);
}

// The compiler's own text may hold more labels and references than a hand-written one: its
// bounds grow with the text's length, and still refuse past them.
TEST(Assembler, CompiledTextBounds) {
  std::string text;
  // Each jump targets the label right after it, so the text holds 10,000 references and 10,000
  // labels, above both default bounds.
  for (int i = 0; i < 10000; ++i) text += "JUMP_IF_FALSE R0 e" + std::to_string(i) + "\ne" + std::to_string(i) + ":\n";
  text += "HALT\n";
  // The reference precedes its label in each pair, so the reference bound is the one reached
  // first.
  EXPECT_EQ(fails(text).message, "too many fixups or invalid label");
  auto grown = assemble(text, AssembleLimits::for_compiled_text(text.size()));
  ASSERT_TRUE(grown) << grown.error().message;
  EXPECT_EQ(grown->instructions.size(), 10001u);
  // The last label stands before the HALT, which is instruction 10000.
  EXPECT_EQ(grown->instructions[9999].imm, 10000u);

  // The bounds do not shrink with the text: ten bytes still get 8,192 of each.
  AssembleLimits small = AssembleLimits::for_compiled_text(10);
  EXPECT_EQ(small.labels, 8192u);
  EXPECT_EQ(small.references, 8192u);
  // The two numbers count differently. A label bound of 3 admits three labels and refuses the
  // fourth, while a reference bound of 3 admits two and refuses the third, which is why a value of
  // 8,192 above allows 8,191 references.
  AssembleLimits tight{3, 3};
  EXPECT_EQ(assemble("a:\nb:\nc:\nd:\nHALT\n", tight).error().message, "too many labels or invalid label");
  EXPECT_EQ(assemble("JUMP a\nJUMP a\nJUMP a\na:\nHALT\n", tight).error().message,
            "too many fixups or invalid label");
}

// What assembles can always be written and loaded back: the reader's limits are applied.
TEST(Assembler, ReaderLimits) {
  struct LimitCase {
    std::string name;
    std::string text;
    ErrorCode code;
    std::string message;
  };
  std::string many_functions;
  // The loop includes its upper end, giving 10,001 functions, one more than allowed.
  for (int i = 0; i <= 10'000; ++i) many_functions += ".function f" + std::to_string(i) + " 0 1\n";
  std::string big_strings;
  // Each string stays under the 10,000,000-byte limit for a single constant, but seven of
  // 9,800,000 bytes make 68,600,000, so it is the total size that is refused.
  for (int i = 0; i < 7; ++i) big_strings += "LOAD_CONST R0 " + std::string(9'800'000, 'a' + i) + "\n";
  const std::vector<LimitCase> cases = {
      {"constants", repeat("LOAD_CONST R0 1\n", 100'001) + "HALT\n", ErrorCode::Limit, "chunk exceeds count limits"},
      {"functions", many_functions + "HALT\n", ErrorCode::Limit, "chunk exceeds count limits"},
      {"string", "LOAD_CONST R0 " + std::string(10'000'001, 'x') + "\nHALT\n", ErrorCode::Format,
       "string constant exceeds length limit"},
      {"name", ".function " + std::string(1'000'001, 'n') + " 0 1\nHALT\n", ErrorCode::Format,
       "function name exceeds length limit"},
      {"size", big_strings + "HALT\n", ErrorCode::Limit, "chunk exceeds size limit"},
  };
  for (const LimitCase& c : cases) {
    // Traces the short name, not the text, which runs to megabytes in several of these cases.
    SCOPED_TRACE(c.name);
    BytecodeError e = fails(c.text);
    // Compares the whole error at once. The zeros say that these errors carry no instruction, line
    // or opcode, since they concern the chunk as a whole.
    EXPECT_EQ(e, (BytecodeError{c.message, 0, c.code, 0, 0}));
  }
  // Just inside the limits.
  EXPECT_EQ(ok(repeat("LOAD_CONST R0 1\n", 100'000) + "HALT\n").constants.size(), 100'000u);
  // Exactly 10,000,000 bytes is accepted; the table above refuses one more.
  EXPECT_EQ(ok("LOAD_CONST R0 " + std::string(10'000'000, 'x') + "\nHALT\n").constants.size(), 1u);
}

// Encodes a chunk and decodes it again, with a number, a string, a function, a call and a version
// other than the default, so that each of these sections of the format is non-empty.
TEST(Assembler, RoundTripsThroughTheFileFormat) {
  Chunk c = ok(".version 5\nLOAD_CONST R0 2.5\nLOAD_STRING R1 486921\n.function f 1 3\nPRINT R0\nRETURN R1\n"
               "CALL f R0 1 R2\nHALT\n");
  std::vector<uint8_t> bytes = encode_chunk(c);
  auto back = decode_chunk(bytes);
  ASSERT_TRUE(back) << back.error().message;
  // Compares the complete chunks, so a field that the encoder drops or the decoder fails to
  // restore makes this fail.
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace tuvo::bytecode::assembler_test

// The listing: header line, the instruction-line prefix and suffix, and the operand form of
// every opcode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytecode/disassembler.hpp"

namespace tuvo::bytecode::disassembler_test {
namespace {


// Constants: 0 Null, 1 Number 1, 2 Number 0.5, 3 String; index 4 is past the pool.
Chunk chunk_with(std::vector<Instruction> instructions) {
  // The pool mixes kinds on purpose: STATE_NEW prints the value of a number constant, but 0 for a
  // null, a string or an index past the pool. Reordering the pool changes the expected K texts in
  // both operand tests.
  Chunk c;
  // Single-instruction lines do not show the version; only the header does, and the listing test
  // sets its own.
  c.version = 6;
  c.constants = {Constant::null(), Constant::number(1.0), Constant::number(0.5),
                 Constant::string("s")};
  c.instructions = std::move(instructions);
  return c;
}

// The padded mnemonic column: the mnemonic, padding to 20, and the separating space.
std::string column(std::string_view mnemonic) {
  std::string s(mnemonic);
  // The guard keeps the unsigned subtraction from wrapping for names longer than 20 characters.
  // Such names stay whole, so the column is a minimum width: MOVE gets 16 pad characters plus the
  // space, a 28-character name only the space.
  if (s.size() < 20) s.append(20 - s.size(), ' ');
  return s + " ";
}

// One row of the table below. Rows stand in opcode order with no gaps, and the last one, 90, lies
// one past the opcode list to pin the raw a/b/c/imm form for a value that is no opcode.
struct FormCase {
  uint8_t opcode;
  // Only the text between the padded mnemonic and the two spaces before the semicolon; it is empty
  // for an opcode that prints no operands.
  const char* operands;  // for a=1 b=2 c=3 imm=4
};

// Every opcode with a = 1, b = 2, c = 3, imm = 4.
const FormCase kForms[] = {
    {0, ""},
    {1, "R1 constant[4]"},
    {2, "R1 <- R2"},
    {3, "R1 p=K2(0.5) d_re=K3(0) d_im=K4(0)"},
    {4, "R4 p=R1 d_re=R2 d_im=R3"},
    {5, "R1 <- neutralize(R2)"},
    {6, "R1 unknown -> R2"},
    {7, "R1 R2 -> R3"},
    {8, "R1 -> R2"},
    {9, "R1 basis=unknown mode=unknown -> R2"},
    {10, "R1 basis=unknown samples=4 -> R2"},
    {11, "R1 basis=unknown samples=4 -> R2"},
    {12, "a=1 b=2 c=3 imm=4"},
    {13, "a=1 b=2 c=3 imm=4"},
    {14, "a=1 b=2 c=3 imm=4"},
    {15, "a=1 b=2 c=3 imm=4"},
    {16, "a=1 b=2 c=3 imm=4"},
    {17, "a=1 b=2 c=3 imm=4"},
    {18, "a=1 b=2 c=3 imm=4"},
    {19, "a=1 b=2 c=3 imm=4"},
    {20, "a=1 b=2 c=3 imm=4"},
    {21, "a=1 b=2 c=3 imm=4"},
    {22, "-> 4"},
    {23, "R1 -> 4"},
    {24, "R1 -> 4"},
    {25, "a=1 b=2 c=3 imm=4"},
    {26, "a=1 b=2 c=3 imm=4"},
    {27, "a=1 b=2 c=3 imm=4"},
    {28, "a=1 b=2 c=3 imm=4"},
    {29, "R1"},
    {30, "R1"},
    {31, ""},
    {32, "function[2] R3 argc=4 -> R1"},
    {33, "R1 -> R2"},
    {34, "R1 timeout=R2 -> R3"},
    {35, "R1 -> R2"},
    {36, "R1"},
    {37, "a=1 b=2 c=3 imm=4"},
    {38, "a=1 b=2 c=3 imm=4"},
    {39, "a=1 b=2 c=3 imm=4"},
    {40, "R2..R4 descriptor[4] -> R1"},
    {41, "R1 names[3] -> R2"},
    {42, "R1 condition[3]=R4 -> R2"},
    {43, "R1 -> R2"},
    {44, "R1 -> R2"},
    {45, "rows=R1 names[3] -> R2"},
    {46, "R1 name[3]->name[4] -> R2"},
    {47, "R1 -> R2"},
    {48, "R1 false->4"},
    {49, "join"},
    {50, "R1 name[3]=R4 -> R2"},
    {51, "R1 -> R2"},
    {52, "R1 label[3] -> R2"},
    {53, "R1 label[3] -> R2"},
    {54, "R1 -> R2"},
    {55, "R1 -> R2"},
    {56, "R1 <- mix(R2, R3, w=R4)"},
    {57, "R1 <- map(R2, neutralize)"},
    {58, "R1 <- support(R2, limit=4)"},
    {59, "R1 <- expect(R2, unknown)"},
    {60, "R1 <- validate(R2, R3)"},
    {61, "R1 <- revision(R2)"},
    {62, "R1 <- attenuate(R2, factor=R3)"},
    {63, "R1 <- trace_distance(R2, R3)"},
    {64, "R1 R2 redundant(strength=R4) -> R3"},
    {65, "R1 R2 full_redundancy -> R3"},
    {66, "R1 R2 complementary(strength=R4) -> R3"},
    {67, "R2..R4 variant=K4 -> R1"},
    {68, "R1 variant=K2 -> 4"},
    {69, "R1 <- R2[3]"},
    {70, "R1 <- lazy(function[2], bound=R3)"},
    {71, "R1 <- force(R2, index=R3)"},
    {72, "R1 <- bootstrap(R4, B=R3, function[2])"},
    {73, "R1 <- function[2]"},
    {74, "function[2] R3 argc=4 -> R1"},
    {75, "yield R2 -> R1"},
    {76, "R2 <- next(R1)"},
    {77, "function[2] R3 argc=4 -> R1"},
    {78, "await R1 -> R2"},
    {79, "R2 <- run_async(R1)"},
    {80, "R1 -> R2"},
    {81, "R1 evidence=R3 -> R2"},
    {82, "R1 evidence=R3 -> R2"},
    {83, "R1 R2 descriptor=K3 4"},
    {84, "R1 R2 descriptor=K3 4"},
    {85, "R1 R2 descriptor=K3 4"},
    {86, "R1 R2 descriptor=K3 4"},
    {87, "R1 R2 descriptor=K3 4"},
    {88, "R1 R2 descriptor=K3 4"},
    {89, "R1 R2 descriptor=K3 4"},
    {90, "a=1 b=2 c=3 imm=4"},
};

TEST(Disassembler, EveryOpcodeForm) {
  // A new opcode without a row fails here. With rows 0 to 90 the table has 91 entries, so the
  // opcode count must be 90.
  ASSERT_EQ(std::size(kForms), kOpcodeCount + 1);
  for (size_t i = 0; i < std::size(kForms); ++i) {
    const FormCase& f = kForms[i];
    // The stored number must match the row's position. The assert ends the test at the first
    // mismatch, since a missing or swapped row would make later failures misleading.
    ASSERT_EQ(f.opcode, i);
    const Opcode op = static_cast<Opcode>(f.opcode);
    // The four operands and the line number all differ, so a form that reads the wrong field shows
    // up in the text. Row 40, for example, prints R2..R4 because the last register is b + c - 1 =
    // 2 + 3 - 1.
    const Chunk chunk = chunk_with({Instruction{op, 1, 2, 3, 4, 7}});
    // The expected mnemonic comes from opcode_name itself, so this checks layout and operands, not
    // the spelling of the names.
    EXPECT_EQ(disassemble_instruction(chunk, 0),
              "0000 " + column(opcode_name(op)) + f.operands + "  ; line 7\n")
        << opcode_name(op);
  }
}

// Selector names and the alternatives of forms whose text depends on an operand value.
TEST(Disassembler, SelectorsAndAlternatives) {
  // Fields run opcode, a, b, c, imm, line. Notable rows: a zero count in JOINT_BUILD gives 0 + 0 -
  // 1, which wraps to 4294967295, while a count of one gives R10..R10. kNoOperand prints as a dash
  // in the object forms but as 4294967295 in the raw form, and an imm of 0 still prints as 0.
  struct Case {
    Instruction ins;
    const char* operands;
  } cases[] = {
      {{Opcode::TRANSFORM, 0, 1, 0, 0, 0}, "R0 <- invert(R1)"},
      {{Opcode::TRANSFORM, 0, 1, 1, 0, 0}, "R0 <- neutralize(R1)"},
      {{Opcode::TRANSFORM, 0, 1, 9, 0, 0}, "R0 <- neutralize(R1)"},
      {{Opcode::MAP, 0, 1, 0, 0, 0}, "R0 <- map(R1, invert)"},
      {{Opcode::MEASURE, 0, 1, 0, 0, 0}, "R0 probability -> R1"},
      {{Opcode::MEASURE, 0, 1, 1, 0, 0}, "R0 distribution -> R1"},
      {{Opcode::MEASURE, 0, 1, 2, 0, 0}, "R0 sample -> R1"},
      {{Opcode::MEASURE, 0, 1, 3, 0, 0}, "R0 unknown -> R1"},
      {{Opcode::MEASURE_BASIS, 0, 1, 0, 2, 0}, "R0 basis=computational mode=sample -> R1"},
      {{Opcode::MEASURE_BASIS, 0, 1, 1, 1, 0}, "R0 basis=x mode=distribution -> R1"},
      {{Opcode::ESTIMATE_MEASURE_PROBABILITY, 0, 1, 2, 100, 0}, "R0 basis=y samples=100 -> R1"},
      {{Opcode::EXPECT, 0, 1, 0, 0, 0}, "R0 <- expect(R1, probability)"},
      {{Opcode::STATE_NEW, 0, 1, 2, 2, 0}, "R0 p=K1(1) d_re=K2(0.5) d_im=K2(0.5)"},
      {{Opcode::STATE_NEW, 0, 0, 3, 99, 0}, "R0 p=K0(0) d_re=K3(0) d_im=K99(0)"},
      {{Opcode::JOINT_BUILD, 0, 0, 0, 3, 0}, "R0..R4294967295 descriptor[3] -> R0"},
      {{Opcode::ADT_BUILD, 5, 10, 1, 2, 0}, "R10..R10 variant=K2 -> R5"},
      {{Opcode::OO_GET, 0, kNoOperand, 3, kNoOperand, 0}, "R0 - descriptor=K3 -"},
      {{Opcode::OBJECT_NEW, 0, kNoOperand, 3, 0, 0}, "R0 - descriptor=K3 0"},
      {{Opcode::OO_AS_INTERFACE, 0, 1, 3, kNoOperand, 0}, "R0 R1 descriptor=K3 -"},
      {{Opcode::HOST_CALL, 0, 221, 1, 2, 0}, "a=0 b=221 c=1 imm=2"},
      {{Opcode::COUNT, kNoOperand, 0, 0, kNoOperand, 0}, "a=4294967295 b=0 c=0 imm=4294967295"},
  };
  for (const Case& c : cases) {
    // Each instruction sits alone at index 0, so the prefix is fixed at 0000 and a failure points
    // to the operand text.
    const Chunk chunk = chunk_with({c.ins});
    EXPECT_EQ(disassemble_instruction(chunk, 0),
              "0000 " + column(opcode_name(c.ins.opcode)) + c.operands + "  ; line 0\n");
  }
}

TEST(Disassembler, PrefixAndSuffix) {
  // 12346 entries make 12345 the last valid index, which shows that the four-digit index is a
  // minimum width and grows to five digits.
  std::vector<Instruction> ins(12346, Instruction{Opcode::NOP, 0, 0, 0, 0, 0});
  ins[7] = Instruction{Opcode::MOVE, 1, 2, 0, 0, 12};
  ins[5] = Instruction{Opcode::HALT, 0, 0, 0, 0, 3};
  // The largest 32-bit line number must print unsigned, not as -1.
  ins[12345] = Instruction{Opcode::ESTIMATE_MEASURE_PROBABILITY, 0, 1, 0, 8, 4294967295u};
  ins[100] = Instruction{Opcode::APPEND_FULL_REDUNDANCY, 0, 1, 2, 0, 1};
  const Chunk chunk = chunk_with(std::move(ins));
  // MOVE has 4 letters, so 16 pad characters and the separator make 17 spaces.
  EXPECT_EQ(disassemble_instruction(chunk, 7),
            "0007 MOVE" + std::string(17, ' ') + "R1 <- R2  ; line 12\n");
  // Empty operand text: three spaces between the padded mnemonic and ";".
  EXPECT_EQ(disassemble_instruction(chunk, 5), "0005 HALT" + std::string(16, ' ') + "   ; line 3\n");
  // Long mnemonics are not cut and get one space.
  EXPECT_EQ(disassemble_instruction(chunk, 12345),
            "12345 ESTIMATE_MEASURE_PROBABILITY R0 basis=computational samples=8 -> R1"
            "  ; line 4294967295\n");
  EXPECT_EQ(disassemble_instruction(chunk, 100),
            "0100 APPEND_FULL_REDUNDANCY R0 R1 full_redundancy -> R2  ; line 1\n");
}

TEST(Disassembler, WholeListing) {
  Chunk chunk;
  chunk.version = 2;
  chunk.instructions = {Instruction{Opcode::HALT, 0, 0, 0, 0, 0}};
  EXPECT_EQ(disassemble(chunk),
            "TUBC v2 entry=0 constants=0 functions=0 instructions=1\n"
            "0000 HALT                   ; line 0\n");

  // LOAD_CONST shows the constant's index, not its value, unlike the K operands of STATE_NEW.
  Chunk bigger = chunk_with({Instruction{Opcode::LOAD_CONST, 0, 0, 0, 2, 1},
                             Instruction{Opcode::PRINT, 0, 0, 0, 0, 2},
                             Instruction{Opcode::RETURN, 0, 0, 0, 0, 3}});
  bigger.version = 5;
  // The header prints entry as stored, and of the function table only its size: neither the name
  // main nor its other fields appear.
  bigger.entry = 1;
  bigger.functions = {FunctionInfo{"main", 0, 1, 0}};
  EXPECT_EQ(disassemble(bigger),
            "TUBC v5 entry=1 constants=4 functions=1 instructions=3\n"
            "0000 LOAD_CONST           R0 constant[2]  ; line 1\n"
            "0001 PRINT                R0  ; line 2\n"
            "0002 RETURN               R0  ; line 3\n");

  // A default chunk gives just the header line, which also pins the defaults: version 2 and entry
  // 0.
  Chunk empty;
  EXPECT_EQ(disassemble(empty), "TUBC v2 entry=0 constants=0 functions=0 instructions=0\n");
}

}  // namespace
}  // namespace tuvo::bytecode::disassembler_test

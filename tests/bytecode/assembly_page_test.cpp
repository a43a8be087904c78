// docs/assembly.md names the operands of every opcode in its table "Opcodes and their
// operands": each opcode of the opcode list must have its row there, under its own number
// and written as the assembler spells it, so the page cannot lose an opcode or a number.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bytecode/opcodes.hpp"

namespace tuvo::testing::assembly_page_test {
namespace {

std::string page() {
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/docs/assembly.md", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The assembler's spelling of an opcode: the mnemonic, except HISTORY for HISTORY_CONFIG.
std::string written(bytecode::Opcode op) {
  if (op == bytecode::Opcode::HISTORY_CONFIG) return "HISTORY";
  return std::string(bytecode::opcode_name(op));
}

TEST(AssemblyPage, EveryOpcodeHasItsRowUnderItsNumber) {
  std::string text = page();
  ASSERT_NE(text.find("## Opcodes and their operands"), std::string::npos);
  for (uint32_t i = 0; i < bytecode::kOpcodeCount; ++i) {
    auto op = static_cast<bytecode::Opcode>(i);
    // "| 26 | `ARRAY_GET Rarray ..." or, for an opcode without operands, "| 0 | `NOP` |".
    std::string row = "\n| " + std::to_string(i) + " | `" + written(op);
    size_t at = text.find(row);
    EXPECT_NE(at, std::string::npos) << "no row for opcode " << i << " " << written(op);
    if (at == std::string::npos) continue;
    char after = text[at + row.size()];
    EXPECT_TRUE(after == ' ' || after == '`') << "row " << i << " names another opcode";
  }
}

TEST(AssemblyPage, NoRowBeyondTheOpcodeList) {
  std::string text = page();
  std::string row = "\n| " + std::to_string(bytecode::kOpcodeCount) + " | `";
  EXPECT_EQ(text.find(row), std::string::npos);
}

}  // namespace
}  // namespace tuvo::testing::assembly_page_test

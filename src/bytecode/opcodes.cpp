// The opcode tables: mnemonics and operand layouts, indexed by opcode number, both expanded
// from the opcode list.
#include "bytecode/opcodes.hpp"

namespace tuvo::bytecode {
namespace {

// Maps opcode bytes to mnemonics and operand layouts by plain indexing, and mnemonics back to
// opcodes by a linear scan, over two constexpr tables whose extra last entry serves out-of-range
// bytes.
#define TUVO_OPCODE_MNEMONIC(name, ...) #name,
constexpr std::array<std::string_view, kOpcodeCount + 1> kMnemonics = {
    TUVO_OPCODE_LIST(TUVO_OPCODE_MNEMONIC) "COUNT",
};
#undef TUVO_OPCODE_MNEMONIC

using K = OperandKind;
#define TUVO_OPCODE_LAYOUT(name, a, b, c, imm) OperandLayout{K::a, K::b, K::c, K::imm},
constexpr std::array<OperandLayout, kOpcodeCount + 1> kLayouts = {
    TUVO_OPCODE_LIST(TUVO_OPCODE_LAYOUT) OperandLayout{},
};
#undef TUVO_OPCODE_LAYOUT

}  // namespace
std::string_view opcode_name(uint8_t op) {
  // Bytes of 90 or more, such as 200, share the spare last entry, so the index stays inside the
  // table.
  return kMnemonics[op < kOpcodeCount ? op : kOpcodeCount];
}

std::string_view opcode_name(Opcode op) { return opcode_name(opcode_byte(op)); }

std::optional<Opcode> opcode_from_name(std::string_view name) {
  // The scan ends before the spare entry, so its text never matches.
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

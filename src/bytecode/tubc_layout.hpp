// The .tubc file layout the reader, the writer and the assembler's size check share: record
// sizes, the magic, the constant tags (the numeric values of `ConstantKind`) and the limits
// the reader enforces.
//
// A file is little-endian throughout: the header (magic, version, constant, function and
// instruction counts, entry), then the constants (a tag byte and its payload), the
// functions (name length and bytes, entry, registers, arity) and the instructions (the
// opcode byte and five u32 operands: a, b, c, imm, line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tuvo::bytecode {

inline constexpr std::string_view kTubcMagic = "TUBC";
inline constexpr size_t kHeaderBytes = 24;         // magic and five u32 fields
inline constexpr size_t kInstructionBytes = 21;    // opcode byte and five u32 operands
inline constexpr size_t kFunctionFixedBytes = 16;  // name length, entry, registers, arity
inline constexpr size_t kConstantTagBytes = 1;
inline constexpr size_t kNumberConstantBytes = 8;  // binary64
inline constexpr size_t kBoolConstantBytes = 1;    // 0 or 1
inline constexpr size_t kLengthPrefixBytes = 4;    // before string and name bytes

// Constant tags above the four `ConstantKind` values and up to this one name value kinds
// that exist but cannot be constants; the reader tells the two cases apart.
inline constexpr uint8_t kLastValueKindTag = 30;

// Limits that the reader enforces.
inline constexpr uint64_t kMaxChunkFileBytes = 67'108'864;  // 64 MiB
inline constexpr uint32_t kMaxConstants = 100'000;
inline constexpr uint32_t kMaxFunctions = 10'000;
inline constexpr uint32_t kMaxInstructions = 1'000'000;
inline constexpr uint32_t kMaxStringConstantBytes = 10'000'000;
inline constexpr uint32_t kMaxFunctionNameBytes = 1'000'000;
inline constexpr uint32_t kMaxRegisters = 256;

}  // namespace tuvo::bytecode

// The .tubc writer: the same little-endian layout the reader takes, from a chunk as it is.
#include <bit>
#include <cstring>

#include "bytecode/chunk.hpp"
#include "bytecode/tubc_layout.hpp"

namespace tuvo::bytecode {
namespace {

// Serialises a chunk by appending to one byte vector in a fixed order: header, constants,
// functions, instructions. The helpers split integers by shifting, so the output doesn't depend on
// the host's byte order; 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 24));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v));
  put_u32(out, static_cast<uint32_t>(v >> 32));
}

// The prefix counts bytes and no terminator follows, so embedded zeros survive: "hi" becomes 02 00
// 00 00 68 69.
void put_bytes(std::vector<uint8_t>& out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<uint8_t> encode_chunk(const Chunk& chunk) {
  std::vector<uint8_t> out;
  // Only a starting capacity: constants and functions aren't counted, so the vector may still
  // grow.
  out.reserve(kHeaderBytes + chunk.instructions.size() * kInstructionBytes);
  for (char ch : kTubcMagic) out.push_back(static_cast<uint8_t>(ch));
  put_u32(out, chunk.version);
  // The counts precede the sections because no end marker follows a section's records.
  put_u32(out, static_cast<uint32_t>(chunk.constants.size()));
  put_u32(out, static_cast<uint32_t>(chunk.functions.size()));
  put_u32(out, static_cast<uint32_t>(chunk.instructions.size()));
  put_u32(out, chunk.entry);
  for (const Constant& k : chunk.constants) {
    out.push_back(static_cast<uint8_t>(k.kind()));
    switch (k.kind()) {
      case ConstantKind::Null:
        break;
      case ConstantKind::Number:
        // Stores the bit pattern, not a converted value, so fractions and negative zero are kept.
        put_u64(out, std::bit_cast<uint64_t>(k.as_number()));
        break;
      case ConstantKind::Bool:
        out.push_back(k.as_bool() ? 1 : 0);
        break;
      case ConstantKind::String:
        put_bytes(out, k.as_string());
        break;
    }
  }
  for (const FunctionInfo& f : chunk.functions) {
    put_bytes(out, f.name);
    put_u32(out, f.entry);
    put_u32(out, f.registers);
    put_u32(out, f.arity);
  }
  for (const Instruction& ins : chunk.instructions) {
    // Each record takes 21 bytes, one for the opcode and four for each of five fields.
    out.push_back(opcode_byte(ins.opcode));
    put_u32(out, ins.a);
    put_u32(out, ins.b);
    put_u32(out, ins.c);
    put_u32(out, ins.imm);
    put_u32(out, ins.line);
  }
  return out;
}

}  // namespace tuvo::bytecode

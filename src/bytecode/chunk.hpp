// The in-memory form of one bytecode unit, and the .tubc reader and writer.
//
// A Chunk holds exactly what its file holds: header fields, the constant pool, the function
// table and the instructions. It is a plain value while it is being built (by the reader or
// the assembler); once built it is never changed, and a virtual machine with all the tasks
// forked from it share one chunk read-only through a `ChunkPtr` (shared_ptr<const Chunk>),
// so no thread ever needs a lock to read it. Whatever is derived from a chunk (a verifier
// verdict, the object descriptor map, per-function tables) is derived by its users; should
// such a result ever be cached with the chunk, it goes beside the five fields below and stays
// out of `operator==`, which is why equality is written out field by field.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bytecode/opcodes.hpp"
#include "bytecode/tubc_layout.hpp"
#include "platform/error_code.hpp"
#include "platform/expected.hpp"

namespace tuvo::bytecode {

// One decoded instruction. What a, b, c and imm mean depends on the opcode
// (see operand_layout in opcodes.hpp).
struct Instruction {
  Opcode opcode = Opcode::NOP;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint32_t imm = 0;
  uint32_t line = 0;  // source line, for error reports, breakpoints and the listing

  bool operator==(const Instruction&) const = default;
};

// The kind of a constant; its value is the constant's tag byte in a .tubc file.
enum class ConstantKind : uint8_t { Null = 0, Number = 1, Bool = 2, String = 3 };

// One entry of the constant pool: Null, a Number (binary64), a Bool or a UTF-8 String.
// Object descriptors of version-6 bytecode are String constants holding canonical JSON.
struct Constant {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // Alternative order matches ConstantKind.
  std::variant<Null, double, bool, std::string> value;

  static Constant null() { return Constant{Null{}}; }
  static Constant number(double v) { return Constant{v}; }
  static Constant boolean(bool v) { return Constant{v}; }
  static Constant string(std::string v) { return Constant{std::move(v)}; }

  ConstantKind kind() const { return static_cast<ConstantKind>(value.index()); }
  bool is_null() const { return value.index() == 0; }
  bool is_number() const { return value.index() == 1; }
  bool is_bool() const { return value.index() == 2; }
  bool is_string() const { return value.index() == 3; }

  // Accessors for a constant already known to be of that kind.
  double as_number() const { return std::get<1>(value); }
  bool as_bool() const { return std::get<2>(value); }
  const std::string& as_string() const { return std::get<3>(value); }

  // Same kind and same content; numbers compare by their bits, so a NaN constant equals
  // itself and 0.0 differs from -0.0 (a chunk read back from its bytes is equal).
  bool operator==(const Constant& other) const;
};

// One entry of the function table.
struct FunctionInfo {
  std::string name;
  uint32_t entry = 0;      // index of the function's first instruction
  uint32_t registers = 0;  // registers of one frame, at most 256
  uint32_t arity = 0;      // parameters, at most `registers`

  bool operator==(const FunctionInfo&) const = default;
};

// One loaded bytecode unit.
struct Chunk {
  uint32_t version = 2;  // 1..6
  uint32_t entry = 0;    // instruction at which the program starts
  std::vector<Constant> constants;
  std::vector<FunctionInfo> functions;
  std::vector<Instruction> instructions;

  bool operator==(const Chunk& other) const {
    return version == other.version && entry == other.entry && constants == other.constants &&
           functions == other.functions && instructions == other.instructions;
  }
};

// How a built chunk is shared between a machine, its tasks and its tools.
using ChunkPtr = std::shared_ptr<const Chunk>;

// The error of the file reader, the assembler and the verifier.
struct BytecodeError {
  std::string message;
  uint64_t instruction = 0;  // instruction index concerned (0 when none)
  ErrorCode code = ErrorCode::Format;
  uint32_t line = 0;    // source line (0 when unknown)
  uint8_t opcode = 0;   // opcode byte of the instruction concerned (0 when none)

  bool operator==(const BytecodeError&) const = default;
};

// Reads a .tubc file's bytes into a verified Chunk, or gives the first failure: the
// reader's own checks in file order, then the verifier's verdict.
Expected<Chunk, BytecodeError> decode_chunk(std::span<const uint8_t> bytes);

// Writes the .tubc bytes of a chunk. It checks none of the reader's limits and cannot fail.
std::vector<uint8_t> encode_chunk(const Chunk& chunk);

// Reads the file at `path` (never more than kMaxChunkFileBytes + 1 bytes of it) and decodes
// it. A file over the limit gives code 17 "chunk exceeds size limit" without being read; a
// file that cannot be read gives code 15 (TUVO_ERR_IO) with the system's error text as the
// message. With `file_bytes`, the bytes read are kept there (when the chunk decodes).
Expected<Chunk, BytecodeError> load_chunk_file(const std::string& path,
                                               std::vector<uint8_t>* file_bytes = nullptr);

}  // namespace tuvo::bytecode

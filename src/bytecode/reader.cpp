// The .tubc reader: bounds every count and length before reading what it describes, reads
// the records from one in-memory buffer, and ends by handing the chunk to the verifier.
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "bytecode/chunk.hpp"
#include "bytecode/tubc_layout.hpp"
#include "platform/utf8.hpp"
#include "bytecode/verifier.hpp"
#include "platform/files.hpp"

namespace tuvo::bytecode {
namespace {

// Turns the bytes of a chunk file into a Chunk, stopping at the first error. decode_chunk checks
// the header, then moves one Cursor through the constants, functions and instructions in file
// order; each helper appends one record to the chunk and returns no value on success. Values such
// as function entries and operands are stored as found, because verify_chunk judges them once the
// whole chunk is present. load_chunk_file adds the file access and can hand the raw bytes back to
// its caller.
BytecodeError reader_error(ErrorCode code, std::string message) {
  BytecodeError e;
  e.message = std::move(message);
  e.code = code;
  return e;
}

BytecodeError truncated() { return reader_error(ErrorCode::Format, "truncated TUBC file"); }

// A bounds-checked cursor over the file's bytes.
class Cursor {
 public:
  // Keeps a view, not a copy, so the buffer must outlive the cursor and the text views taken from
  // it.
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }
  // Not range-checked: a position past the end would make remaining() wrap to a huge value.
  // decode_chunk seeks only to the end of the header, after checking that the file is that long.
  void seek(size_t pos) { pos_ = pos; }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  // On failure neither the position nor the output changes; the other reads keep the same rule.
  bool u32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = load_u32(pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& out) {
    if (remaining() < 8) return false;
    out = static_cast<uint64_t>(load_u32(pos_)) | (static_cast<uint64_t>(load_u32(pos_ + 4)) << 32);
    pos_ += 8;
    return true;
  }
  // Comparing n with what remains, instead of adding it to the position, leaves no sum that could
  // overflow.
  bool text(size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }

  // Does no bounds check, so callers must know that four bytes exist at the offset. Each byte is
  // widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24 as a signed
  // int would reach the sign bit.
  uint32_t load_u32(size_t at) const {
    return static_cast<uint32_t>(bytes_[at]) | (static_cast<uint32_t>(bytes_[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes_[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes_[at + 3]) << 24);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The first instruction whose opcode byte had no opcode (stored as COUNT).
struct UnknownOpcode {
  uint64_t instruction = 0;
  uint8_t byte = 0;
};

std::optional<BytecodeError> read_constant(Cursor& in, uint32_t version, Chunk& chunk) {
  uint8_t tag;
  if (!in.u8(tag)) return truncated();
  switch (static_cast<ConstantKind>(tag)) {
    case ConstantKind::Null:
      chunk.constants.push_back(Constant::null());
      return std::nullopt;
    case ConstantKind::Number: {
      uint64_t bits;
      if (!in.u64(bits)) return truncated();
      // The bits are taken as they stand, so NaN and infinity are accepted here; the verifier
      // refuses them where STATE_NEW uses them.
      chunk.constants.push_back(Constant::number(std::bit_cast<double>(bits)));
      return std::nullopt;
    }
    case ConstantKind::Bool: {
      uint8_t b;
      if (!in.u8(b)) return truncated();
      if (b > 1) return reader_error(ErrorCode::Format, "invalid boolean constant");
      chunk.constants.push_back(Constant::boolean(b == 1));
      return std::nullopt;
    }
    case ConstantKind::String: {
      uint32_t len;
      if (!in.u32(len)) return truncated();
      // Tested before the bytes are looked for, so a length of 10,000,001 gives this error even in
      // a file that is too short.
      if (len > kMaxStringConstantBytes) {
        return reader_error(ErrorCode::Format, "string constant exceeds length limit");
      }
      std::string_view bytes;
      if (!in.text(len, bytes)) return truncated();
      // Version-6 strings can be descriptor texts, which have one exact spelling, so bad bytes are
      // refused and not altered. Older versions decode them lossily and carry on.
      if (version == 6) {
        if (!platform::is_valid_utf8(bytes)) {
          return reader_error(ErrorCode::Format, "invalid UTF-8 in v6 string constant");
        }
        chunk.constants.push_back(Constant::string(std::string(bytes)));
      } else {
        chunk.constants.push_back(Constant::string(platform::utf8_lossy(bytes)));
      }
      return std::nullopt;
    }
    default:
      // Tag 30 still names a known value kind and gets this message; 31 does not and is reported
      // as truncated.
      if (tag <= kLastValueKindTag) return reader_error(ErrorCode::Format, "constant type is not serializable");
      return truncated();
  }
}

std::optional<BytecodeError> read_function(Cursor& in, Chunk& chunk) {
  uint32_t len;
  if (!in.u32(len)) return truncated();
  if (len > kMaxFunctionNameBytes) {
    return reader_error(ErrorCode::Format, "function name exceeds length limit");
  }
  std::string_view name;
  FunctionInfo f;
  // The || chain stops at the first short read and also fixes the order of the fields in the file.
  if (!in.text(len, name) || !in.u32(f.entry) || !in.u32(f.registers) || !in.u32(f.arity)) {
    return truncated();
  }
  // Names are decoded lossily in every version, including 6.
  f.name = platform::utf8_lossy(name);
  chunk.functions.push_back(std::move(f));
  return std::nullopt;
}

}  // namespace

Expected<Chunk, BytecodeError> decode_chunk(std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  if (size > kMaxChunkFileBytes) {
    return unexpected(reader_error(ErrorCode::Limit, "chunk exceeds size limit"));
  }
  if (size < 4) return unexpected(truncated());
  // The magic is judged before the full header length: a 10-byte file with other leading bytes has
  // an invalid magic, while one starting with TUBC is truncated.
  if (std::memcmp(bytes.data(), kTubcMagic.data(), kTubcMagic.size()) != 0) {
    return unexpected(reader_error(ErrorCode::IncompatibleFormat, "invalid TUBC magic"));
  }
  if (size < kHeaderBytes) return unexpected(truncated());

  Cursor in(bytes);
  const uint32_t version = in.load_u32(4);
  const uint32_t n_constants = in.load_u32(8);
  const uint32_t n_functions = in.load_u32(12);
  const uint32_t n_instructions = in.load_u32(16);
  const uint32_t entry = in.load_u32(20);
  if (version < kMinVersion || version > kMaxVersion) {
    return unexpected(reader_error(ErrorCode::IncompatibleFormat,
                                   "unsupported TUBC version " + std::to_string(version)));
  }
  if (n_constants > kMaxConstants || n_functions > kMaxFunctions ||
      n_instructions > kMaxInstructions) {
    return unexpected(reader_error(ErrorCode::Limit, "chunk exceeds count limits"));
  }
  // A quick consistency test against the whole file's size; the reads below do the exact
  // accounting.
  if (n_instructions > size / kInstructionBytes || n_functions > size / kFunctionFixedBytes ||
      n_constants > size) {
    // For a 100-byte file, 100 / 21 allows 4 instructions, so a header claiming 5 fails before any
    // record is read.
    return unexpected(reader_error(ErrorCode::Format, "chunk counts exceed file size"));
  }

  // Nothing is reserved from the header's counts: a lying header costs nothing.
  Chunk chunk;
  chunk.version = version;
  chunk.entry = entry;
  in.seek(kHeaderBytes);
  for (uint32_t i = 0; i < n_constants; ++i) {
    if (auto err = read_constant(in, version, chunk)) return unexpected(std::move(*err));
  }
  for (uint32_t i = 0; i < n_functions; ++i) {
    if (auto err = read_function(in, chunk)) return unexpected(std::move(*err));
  }
  std::optional<UnknownOpcode> unknown;
  for (uint32_t i = 0; i < n_instructions; ++i) {
    // This one test covers the whole record, which is why the results of the reads below are not
    // looked at.
    if (in.remaining() < kInstructionBytes) return unexpected(truncated());
    uint8_t op = 0;
    Instruction ins;
    in.u8(op);
    in.u32(ins.a);
    in.u32(ins.b);
    in.u32(ins.c);
    in.u32(ins.imm);
    in.u32(ins.line);
    if (op >= kOpcodeCount) {
      // Only the first is kept, because verification stops at the first bad instruction.
      if (!unknown) unknown = UnknownOpcode{i, op};
      ins.opcode = Opcode::COUNT;
    } else {
      ins.opcode = static_cast<Opcode>(op);
    }
    chunk.instructions.push_back(ins);
  }
  if (in.remaining() != 0) {
    return unexpected(reader_error(ErrorCode::Format, "trailing bytes after TUBC chunk"));
  }

  if (auto err = verify_chunk(chunk)) {
    // The verifier sees an unmapped byte as COUNT; name the byte the file really held.
    if (unknown && err->code == ErrorCode::Opcode && err->instruction == unknown->instruction) {
      // A byte of 200 is stored as 90, so without this the message would name opcode 90. Comparing
      // the instruction index leaves the verifier's message alone when an earlier, known opcode is
      // above the version's limit.
      err->message = "unknown opcode " + std::to_string(unknown->byte);
      err->opcode = unknown->byte;
    }
    return unexpected(std::move(*err));
  }
  return chunk;
}

Expected<Chunk, BytecodeError> load_chunk_file(const std::string& path,
                                               std::vector<uint8_t>* file_bytes) {
  // A file over the limit is refused without its contents being read.
  platform::ReadResult file = platform::read_file_limited(path, kMaxChunkFileBytes);
  switch (file.status) {
    case platform::ReadStatus::TooLarge:
      return unexpected(reader_error(ErrorCode::Limit, "chunk exceeds size limit"));
    case platform::ReadStatus::Failed:
      return unexpected(reader_error(ErrorCode::Io, std::move(file.error)));
    case platform::ReadStatus::Ok:
      break;
  }
  auto chunk = decode_chunk(file.bytes);
  // The caller's vector is replaced only on success; after a failed decode it keeps its old
  // contents.
  if (chunk && file_bytes) *file_bytes = std::move(file.bytes);
  return chunk;
}

}  // namespace tuvo::bytecode

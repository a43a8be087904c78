// The assembler's line reader: lines, comments, labels, tokens and directives, then the
// resolution of forward references, the file reader's limits and the verifier.
#include "bytecode/assembler.hpp"

#include <algorithm>
#include <vector>

#include "bytecode/assembler_state.hpp"
#include "bytecode/tubc_layout.hpp"
#include "platform/utf8.hpp"
#include "bytecode/verifier.hpp"

namespace tuvo::bytecode {
namespace {

using namespace assembler_detail;

// Turns assembly text into a chunk in one pass over the lines, followed by fix-ups. Each line
// loses its comment and outer white space, then becomes a label, a directive or an instruction
// that extends the shared AssemblerState. Operands naming labels or functions not yet resolved are
// queued there with their instruction index, and patched once the last line has been read. Only
// then do the size limits and the verifier run, since both need the complete chunk.
constexpr size_t kMaxTokens = 16;

// Decodes the code point at `i` of well-formed UTF-8; 0 length when the bytes there are not.
size_t decode_at(std::string_view s, size_t i, uint32_t* cp) {
  // Plain char may be signed, so without the cast bytes from 0x80 up could turn negative and fail
  // the range tests.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = b(i);
  size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t v = n == 1 ? b0 : n == 2 ? (b0 & 0x1Fu) : n == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break
    // space.
    v = (v << 6) | (b(i + k) & 0x3Fu);
  }
  *cp = v;
  return n;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    uint32_t cp = 0;
    size_t n = decode_at(s, 0, &cp);
    // Bytes that do not decode end the trimming and stay in the line, so a later step sees them.
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    // Step back over continuation bytes to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    size_t n = decode_at(s, start, &cp);
    // The decoded code point must reach exactly to the end. For a space followed by a stray 0x80,
    // start lands on the space with n = 1, and removing one byte would drop the 0x80 instead.
    if (n == 0 || start + n != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// The comma counts as a blank, so "R1,R2" and "R1 R2" give the same tokens and repeated commas
// leave no empty ones.
bool is_separator(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ','; }

// Stores the text line in the position field as well, where instruction errors put an instruction
// index.
BytecodeError line_error(ErrorCode code, std::string message, uint32_t line_number) {
  return BytecodeError{std::move(message), line_number, code, line_number, 0};
}

// One directive line; `ops` are the tokens after the directive word.
std::optional<BytecodeError> directive(AssemblerState& st, std::string_view word,
                                       std::span<const std::string_view> ops, uint32_t line_number) {
  if (word == ".version") {
    if (ops.size() != 1) return line_error(ErrorCode::Format, ".version expects 1 operand", line_number);
    std::optional<uint32_t> v = parse_u32(ops[0]);
    if (!v) return line_error(ErrorCode::Format, "invalid version", line_number);
    if (*v >= 1 && *v <= 5) {
      st.chunk.version = *v;
    } else if (*v == 6) {
      // The string operand readers consult the version while reading: hex strings that are not
      // UTF-8 are refused in version 6 but repaired in earlier ones. Switching later would leave
      // constants read under the other rule.
      if (!st.chunk.instructions.empty() || !st.chunk.constants.empty()) {
        return BytecodeError{".version 6 must precede instructions and constants", st.chunk.instructions.size(),
                             ErrorCode::Format, line_number, 0};
      }
      st.chunk.version = 6;
    } else {
      return line_error(ErrorCode::IncompatibleFormat, "unsupported version", line_number);
    }
    return std::nullopt;
  }
  if (word == ".function") {
    if (ops.size() != 3) return line_error(ErrorCode::Format, ".function expects 3 operands", line_number);
    std::optional<uint32_t> arity = parse_u32(ops[1]);
    if (!arity) return line_error(ErrorCode::Format, "invalid arity", line_number);
    std::optional<uint32_t> registers = parse_u32(ops[2]);
    if (!registers) return line_error(ErrorCode::Format, "invalid register count", line_number);
    if (*registers > kMaxRegisters || *arity > *registers) {
      return line_error(ErrorCode::Format, "invalid function metadata", line_number);
    }
    // emplace keeps the first definition of a repeated name, although each definition still gets
    // its own entry below. The index has to be taken before the push_back.
    st.first_function.emplace(std::string(ops[0]), static_cast<uint32_t>(st.chunk.functions.size()));
    st.chunk.functions.push_back(FunctionInfo{std::string(ops[0]),
                                              static_cast<uint32_t>(st.chunk.instructions.size()), *registers,
                                              *arity});
    return std::nullopt;
  }
  // ".line"
  if (ops.size() != 1) return line_error(ErrorCode::Format, ".line expects 1 operand", line_number);
  std::optional<uint32_t> v = parse_u32(ops[0]);
  if (!v) return line_error(ErrorCode::Format, "invalid line number", line_number);
  // Applies to the instructions that follow until the next .line; 0 returns to counting physical
  // lines.
  st.line_directive = *v;
  return std::nullopt;
}

// One line of text, already stripped of its comment and trimmed, not empty.
std::optional<BytecodeError> assemble_line(AssemblerState& st, std::string_view text, uint32_t line_number) {
  if (text.back() == ':') {
    // The second trim lets "loop :" define the label loop.
    std::string_view name = trim(text.substr(0, text.size() - 1));
    if (name.empty() || name.size() > kMaxNameBytes || st.label_count >= st.limits.labels) {
      return line_error(ErrorCode::Limit, "too many labels or invalid label", line_number);
    }
    const auto at = static_cast<uint32_t>(st.chunk.instructions.size());
    ++st.label_count;
    // A label marks the index of the next instruction to be appended. A repeated name keeps its
    // first position but still uses up one of the allowed labels.
    st.first_label.emplace(std::string(name), at);
    return std::nullopt;
  }

  std::string_view tokens[kMaxTokens];
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    // Guards the fixed array: a 17th token fails here, while 6 to 16 tokens fail later on the
    // operand count.
    if (count == kMaxTokens) return line_error(ErrorCode::Format, "too many tokens", line_number);
    tokens[count++] = text.substr(i, end - i);
    i = end;
  }

  const uint32_t line = st.line_directive != 0 ? st.line_directive : line_number;
  if (count == 0) {
    // Nothing but separators: no mnemonic to look up.
    return BytecodeError{"unknown instruction " + std::string(text), st.chunk.instructions.size(),
                         ErrorCode::Opcode, line, 0};
  }
  std::span<const std::string_view> all(tokens, count);
  if (tokens[0] == ".version" || tokens[0] == ".function" || tokens[0] == ".line") {
    // directive() treats every word other than .version and .function as .line, so it relies on
    // this test.
    return directive(st, tokens[0], all.subspan(1), line_number);
  }
  return assemble_instruction(st, all, line);
}

// Every check of the file reader that a chunk built in memory could fail, in the reader's
// order, so that an assembled chunk can always be written and loaded back.
std::optional<BytecodeError> check_reader_limits(const Chunk& chunk) {
  const auto error = [](ErrorCode code, const char* message) {
    return BytecodeError{message, 0, code, 0, 0};
  };
  uint64_t size = kHeaderBytes + kInstructionBytes * uint64_t{chunk.instructions.size()};
  for (const Constant& c : chunk.constants) {
    size += kConstantTagBytes;
    if (c.is_number()) size += kNumberConstantBytes;
    if (c.is_bool()) size += kBoolConstantBytes;
    if (c.is_string()) size += kLengthPrefixBytes + uint64_t{c.as_string().size()};
  }
  for (const FunctionInfo& f : chunk.functions) {
    size += kFunctionFixedBytes + uint64_t{f.name.size()};
  }
  if (size > kMaxChunkFileBytes) return error(ErrorCode::Limit, "chunk exceeds size limit");
  if (chunk.constants.size() > kMaxConstants || chunk.functions.size() > kMaxFunctions ||
      chunk.instructions.size() > kMaxInstructions) {
    return error(ErrorCode::Limit, "chunk exceeds count limits");
  }
  // Tokens stored directly as strings are not checked for UTF-8 when read, so version 6 relies on
  // this pass to refuse them.
  for (const Constant& c : chunk.constants) {
    if (!c.is_string()) continue;
    if (c.as_string().size() > kMaxStringConstantBytes) {
      return error(ErrorCode::Format, "string constant exceeds length limit");
    }
    if (chunk.version == 6 && !platform::is_valid_utf8(c.as_string())) {
      return error(ErrorCode::Format, "invalid UTF-8 in v6 string constant");
    }
  }
  for (const FunctionInfo& f : chunk.functions) {
    if (f.name.size() > kMaxFunctionNameBytes) return error(ErrorCode::Format, "function name exceeds length limit");
  }
  return std::nullopt;
}

}  // namespace

AssembleLimits AssembleLimits::for_compiled_text(size_t text_bytes) {
  AssembleLimits limits;
  // A text of 100,000 bytes allows 100,000 labels; one of 500 bytes keeps 8,192.
  limits.labels = std::max(limits.labels, text_bytes);
  limits.references = std::max(limits.references, text_bytes);
  return limits;
}

Expected<Chunk, BytecodeError> assemble(std::string_view text, const AssembleLimits& limits) {
  AssemblerState st;
  st.limits = limits;
  uint32_t line_number = 0;
  size_t pos = 0;
  // pos may equal the size, so empty text or text ending in a line feed gets one last empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    // The cut ignores context, so a string containing "#" has to be written in hexadecimal, as in
    // LOAD_STRING R0 23.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (!line.empty()) {
      if (auto err = assemble_line(st, line, line_number)) return unexpected(std::move(*err));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  Chunk& chunk = st.chunk;
  for (const Reference& ref : st.label_refs) {
    auto found = st.first_label.find(ref.name);
    if (found == st.first_label.end()) {
      return unexpected(BytecodeError{"unknown label " + ref.name, ref.instruction, ErrorCode::Jump, 0,
                                      opcode_byte(Opcode::JUMP)});
    }
    // The recorded index is valid because an instruction is appended only after all its operands
    // were read without error.
    chunk.instructions[ref.instruction].imm = found->second;
  }
  for (const Reference& ref : st.function_refs) {
    auto found = st.first_function.find(ref.name);
    if (found == st.first_function.end()) {
      return unexpected(BytecodeError{"unknown function " + ref.name, ref.instruction, ErrorCode::Format, 0,
                                      opcode_byte(Opcode::CALL)});
    }
    chunk.instructions[ref.instruction].b = found->second;
  }

  if (auto err = check_reader_limits(chunk)) return unexpected(std::move(*err));
  if (auto err = verify_chunk(chunk)) return unexpected(std::move(*err));
  // The chunk is a member of st, so a plain return would copy its vectors.
  return std::move(st.chunk);
}

}  // namespace tuvo::bytecode

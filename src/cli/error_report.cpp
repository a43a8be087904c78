// The runtime error report and the load-error lines.
#include "cli/error_report.hpp"


#include "bytecode/opcodes.hpp"
#include "cli/command_io.hpp"

namespace tuvo::cli {
namespace {

// Turns runtime errors and chunk load failures into the text printed on standard error. A runtime
// error becomes one headline followed by indented detail lines, each added only when its field is
// set. Numeric codes pass through bounds-checked word lookups, so an unexpected value still yields
// a word, and text taken from the error is escaped before it joins the report. Loading a chunk
// picks one of two single-line formats, depending on whether the failure was I/O or decoding.
std::string_view resolution_word(uint32_t resolution) {
  static constexpr std::string_view kWords[] = {"none",
                                                "no-alternatives",
                                                "multiple-alternatives",
                                                "contradiction",
                                                "invalid-conditioning",
                                                "unsupported-exact",
                                                "cancelled",
                                                "resource-limit"};
  return resolution < std::size(kWords) ? kWords[resolution] : "unknown";
}

std::string_view exact_support_word(uint32_t state) {
  if (state == vm::kExactSupportAvailable) return "available";
  if (state == vm::kExactSupportUnavailable) return "unavailable";
  return "unknown";
}

std::string_view resource_kind_word(uint32_t kind) {
  static constexpr std::string_view kWords[] = {"none",  "memory",  "instructions", "tasks",
                                                "paths", "samples", "time"};
  return kind < std::size(kWords) ? kWords[kind] : "none";
}

// The range check comes first because the error carries a raw byte, which need not be a known
// opcode.
std::string_view report_opcode_name(uint8_t opcode) {
  if (opcode >= bytecode::kOpcodeCount) return "UNKNOWN";
  return bytecode::opcode_name(opcode);
}

}  // namespace

std::string escape_report_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast, pass the <
    // 0x20 test and index kHex out of bounds.
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string format_runtime_error(const vm::VmError& error) {
  std::string out;
  std::string function = error.function_name.empty() ? std::string("<bytecode>")
                                                       : escape_report_text(error.function_name);
  std::string line = std::to_string(error.line);
  out += function;
  out += ':';
  out += line;
  out += ":1-";
  out += line;
  out += ":1: error[";
  out += error_code_category(error.code);
  out += '/';
  out += error_code_name(error.code);
  out += "]: ";
  out += escape_report_text(error.message);
  out += " (operation ";
  out += escape_report_text(error.operation);
  out += ") (instruction ";
  out += std::to_string(error.instruction);
  out += ", opcode ";
  out += report_opcode_name(error.opcode);
  out += ")\n";

  // Zero is the table's "none", so it drops the line instead of printing that word.
  if (error.resolution != 0) {
    out += "  resolution: ";
    out += resolution_word(error.resolution);
    out += ", remaining alternatives: ";
    out += std::to_string(error.remaining_alternatives);
    out += '\n';
  }
  // The reason decides whether this line appears; a state without a reason prints nothing.
  if (error.exact_support_reason) {
    out += "  exact support: ";
    out += exact_support_word(error.exact_support);
    out += " (";
    out += escape_report_text(*error.exact_support_reason);
    out += ")\n";
  }
  if (error.cancellation) {
    out += "  cancellation: lineage ";
    out += std::to_string(error.lineage);
    out += " (";
    out += escape_report_text(*error.cancellation);
    out += ")\n";
  }
  if (error.durability) {
    out += "  durability: ";
    out += escape_report_text(*error.durability);
    out += '\n';
  }
  if (error.path) {
    out += "  path: ";
    out += escape_report_text(*error.path);
    out += '\n';
  }
  // The unit gates the whole line: without it the kind, limit and observed amount are left out
  // too.
  if (error.resource_unit) {
    out += "  resource: ";
    out += resource_kind_word(error.resource_kind);
    out += " limit ";
    out += std::to_string(error.resource_limit);
    out += ", observed ";
    out += std::to_string(error.resource_observed);
    out += ' ';
    out += escape_report_text(*error.resource_unit);
    out += '\n';
  }
  return out;
}

void print_runtime_error(const vm::VmError& error) {
  write_err(format_runtime_error(error));
}

std::string format_read_error(std::string_view path, std::string_view io_error) {
  std::string out(path);
  out += ": error[TUVO_ERR_IO]: ";
  out += io_error;
  out += '\n';
  return out;
}

std::string format_decode_error(std::string_view path, const bytecode::BytecodeError& error) {
  std::string out(path);
  out += ':';
  out += std::to_string(error.line);
  out += ": error[";
  out += error_code_name(error.code);
  out += "]: ";
  out += error.message;
  out += '\n';
  return out;
}

// An empty result means the failure has already been printed, so a caller only has to stop.
std::optional<bytecode::Chunk> load_chunk_or_report(const std::string& path,
                                                    std::vector<uint8_t>* file_bytes) {
  auto chunk = bytecode::load_chunk_file(path, file_bytes);
  if (chunk) return std::move(*chunk);
  const bytecode::BytecodeError& e = chunk.error();
  // Only the decode format carries a line number; an I/O failure is reported against the path
  // alone.
  std::string line = e.code == ErrorCode::Io ? format_read_error(path, e.message) : format_decode_error(path, e);
  write_err(line);
  return std::nullopt;
}

}  // namespace tuvo::cli

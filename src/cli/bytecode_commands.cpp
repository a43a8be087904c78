// `asm`, `dis` and `verify`: the commands that work on bytecode without running it.
#include "cli/bytecode_commands.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"
#include "bytecode/disassembler.hpp"
#include "bytecode/opcodes.hpp"
#include "platform/utf8.hpp"
#include "cli/cli_main.hpp"
#include "cli/command_io.hpp"
#include "cli/error_report.hpp"
#include "platform/error_code.hpp"
#include "platform/files.hpp"

namespace tuvo::cli {
namespace {

int io_error(const std::string& path, std::string_view text) {
  write_err(format_read_error(path, text));
  return 1;
}

// An assembly failure, in the form of the compile pipeline's assemble diagnostics.
int assemble_error(const std::string& path, const bytecode::BytecodeError& e) {
  const std::string line = std::to_string(e.line);
  std::string_view opcode = e.opcode < bytecode::kOpcodeCount ? bytecode::opcode_name(e.opcode) : "UNKNOWN";
  write_err(path + ":" + line + ":1-" + line + ":1: error[" + std::string(error_code_name(e.code)) + "]: " +
            e.message + " (instruction " + std::to_string(e.instruction) + ", opcode " + std::string(opcode) +
            ")\n");
  return 1;
}

// `replaced`: the file at `path` is already the new one, but its durability is uncertain.
int output_error(const std::string& path, std::string_view text, bool replaced = false) {
  std::string report = path + ": error[" + std::string(error_code_name(ErrorCode::Io)) +
                       "]: cannot write output file: " + std::string(text) + "\n";
  if (replaced) report += "  durability: uncertain\n  path: " + path + "\n";
  write_err(report);
  return 1;
}

// Encodes the chunk and replaces `path` with it atomically.
int write_module_file(const bytecode::Chunk& chunk, const std::string& path) {
  std::vector<uint8_t> bytes = bytecode::encode_chunk(chunk);
  auto written = platform::atomic_write_file(path, bytes.data(), bytes.size());
  if (!written) return output_error(path, written.error().message, written.error().replaced);
  return 0;
}

constexpr uint64_t kMaxAssemblyTextBytes = uint64_t{256} << 20;

struct ValueOption {
  std::string_view name;
  std::string_view message;
  uint64_t min;
  uint64_t max;
};

// The run options whose values must still be valid, although they change nothing in a listing.
constexpr ValueOption kValueOptions[] = {
    {"--seed", "invalid seed", 0, UINT64_MAX},
    {"--workers", "invalid scheduler limit", 1, UINT64_MAX},
    {"--max-tasks", "invalid scheduler limit", 1, UINT64_MAX},
    {"--memory-limit-mib", "invalid memory limit", 1, 17'592'186'044'415ull},
    {"--instruction-limit", "invalid instruction limit", 1, UINT64_MAX},
    {"--break", "invalid breakpoint line", 1, 4'294'967'295ull},
};

}  // namespace

int cmd_asm(const std::vector<std::string>& words) {
  if (words.size() != 3 || words[1] != "-o") return usage_error(usage_text());
  const std::string& input = words[0];
  const std::string& output = words[2];
  // Replacing the input would lose the source text.
  if (platform::same_file(input, output)) return output_error(output, "output file is the input file");

  // The same bounded reader as for bytecode files, so an endless input ends with an error.
  platform::ReadResult file = platform::read_file_limited(input, kMaxAssemblyTextBytes);
  if (file.status == platform::ReadStatus::Failed) return io_error(input, file.error);
  if (file.status == platform::ReadStatus::TooLarge) {
    write_err(format_decode_error(input, bytecode::BytecodeError{"input exceeds size limit", 0, ErrorCode::Limit, 0, 0}));
    return 1;
  }
  std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  if (!platform::is_valid_utf8(text)) return io_error(input, "file is not valid UTF-8");

  auto chunk = bytecode::assemble(text);
  if (!chunk) return assemble_error(input, chunk.error());
  return write_module_file(*chunk, output);
}

int cmd_dis_verify(const std::vector<std::string>& words) {
  std::optional<std::string> path;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w == "--trace" || w == "--debug" || w == "--stats") continue;
    const ValueOption* option = nullptr;
    for (const ValueOption& o : kValueOptions) {
      if (w == o.name) option = &o;
    }
    if (option) {
      if (i + 1 >= words.size()) return option_value_error(option->message);
      std::optional<uint64_t> v = parse_number(words[++i]);
      if (!v || *v < option->min || *v > option->max) return option_value_error(option->message);
      continue;
    }
    if (!w.empty() && w[0] == '-') return usage_error(usage_text());
    if (path) return usage_error(usage_text());
    path = w;
  }
  if (!path) return usage_error(usage_text());

  std::optional<bytecode::Chunk> chunk = load_chunk_or_report(*path);
  if (!chunk) return 1;
  write_out(bytecode::disassemble(*chunk));
  return 0;
}

}  // namespace tuvo::cli

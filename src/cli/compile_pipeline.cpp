// The compiler lookup, the compiler run, the compile pipeline and its diagnostics.
#include "cli/compile_pipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bytecode/assembler.hpp"
#include "bytecode/opcodes.hpp"
#include "bytecode/tubc_layout.hpp"
#include "cli/compiler_packages.hpp"
#include "cli/error_report.hpp"
#include "cli/run_command.hpp"
#include "cli/temp_files.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "packages/read_lock.hpp"
#include "platform/utf8.hpp"
#include "vm/exec/vm.hpp"

#ifndef TUVO_BUILD_COMPILER_PATH
#define TUVO_BUILD_COMPILER_PATH ""
#endif

namespace tuvo::cli {
namespace {

constexpr std::string_view kCompilerFile = "tuvo-compiler.tubc";

// The compiler run's limits grow with the source file it starts from: each is the machine's
// default, or this much per byte of that file when that is more, so a valid file of any
// length compiles (the compiler needs about a twentieth of the one and a fifth of the other).
constexpr uint64_t kCompilerInstructionsPerSourceByte = 2000;
constexpr uint64_t kCompilerHeapBytesPerSourceByte = 2048;
// The memory of a first run: what a compile needs but for sources that hold a very long
// loop (see run_compiler).
constexpr uint64_t kCompilerFirstHeapBytes = uint64_t{64} << 20;
constexpr uint64_t kCompilerFirstHeapBytesPerSourceByte = 100;

// The bytes of a regular file (0: none, or not a regular file).
uint64_t regular_file_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  return 0;
}

// The bytes of every source of the project in `dir`: the .tuvo files below it outside
// dot-directories and the top-level `build`, as the project modes list them.
uint64_t project_source_bytes(const std::string& dir) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec)) {
      if (name.starts_with('.') || (it.depth() == 0 && name == "build")) it.disable_recursion_pending();
      continue;
    }
    if (name.size() > 5 && name.ends_with(".tuvo")) total += regular_file_bytes(it->path().string());
  }
  return total;
}

// The source bytes a compiler run over `args` reads, which its limits grow with: the source
// file it compiles; in symbols mode the analysed text and the overlay of every open source;
// in the project modes (plan, format, documentation) every source of the project. So every
// mode of a project that builds runs under limits at least those of its build.
uint64_t compiler_source_bytes(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  const std::string& mode = args[0];
  if (mode == "--symbols") return args.size() >= 5 ? regular_file_bytes(args[1]) + regular_file_bytes(args[4]) : 0;
  if (mode == "--project-fmt") return project_source_bytes(".");
  if (mode == "--project-doc" || mode == "--project-plan") return args.size() >= 2 ? project_source_bytes(args[1]) : 0;
  const std::string* start = packages::compiler_source_argument(args);
  return start ? regular_file_bytes(*start) : 0;
}

// `per_byte` × `bytes`, at least `floor` (saturating).
uint64_t grown_limit(uint64_t floor, uint64_t bytes, uint64_t per_byte) {
  if (bytes > UINT64_MAX / per_byte) return UINT64_MAX;
  return std::max(floor, bytes * per_byte);
}

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical absolute form, or none when the path cannot be resolved.
std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A candidate that exists, made canonical; a candidate that cannot be resolved is kept as
// written, so reading it reports the failure.
std::optional<std::string> found(const std::string& path) {
  if (!entry_exists(path)) return std::nullopt;
  std::optional<std::string> resolved = canonical(path);
  return resolved ? *resolved : path;
}

// The unsigned decimal at the start of `text` up to `end`; none when it is not all digits.
std::optional<uint32_t> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

struct Place {
  uint32_t line = 1;
  uint32_t column = 1;
};

// The line and column of a compiler message after its prefix: "{L} column {C}: ...".
Place place_after_prefix(std::string_view rest) {
  Place place;
  size_t column_at = rest.find(" column ");
  if (column_at == std::string_view::npos) return place;
  if (std::optional<uint32_t> line = read_decimal(rest.substr(0, column_at))) place.line = *line;
  std::string_view after = rest.substr(column_at + 8);
  size_t colon = after.find(':');
  if (std::optional<uint32_t> column = read_decimal(after.substr(0, colon))) place.column = *column;
  return place;
}

// Why the file at `path` cannot be read as a source: the system's text for a path it cannot
// follow (a link loop, a name too long), else what kind of entry it is.
std::string unreadable_reason(const std::string& path, ErrorCode code) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::system_error_text(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "not a regular file";
  return std::string(error_code_name(code));
}

// The string in register `reg` of the innermost frame of the compiler function `function`,
// or none.
std::optional<std::string> frame_text(const vm::Vm& machine, std::string_view function, size_t reg) {
  for (size_t i = machine.frames.size(); i-- > 0;) {
    const vm::Frame& frame = machine.frames[i];
    if (frame.function >= machine.chunk->functions.size() || machine.chunk->functions[frame.function].name != function) {
      continue;
    }
    if (reg >= frame.registers.size() || !frame.registers[reg].value.is_string()) return std::nullopt;
    return std::string(frame.registers[reg].value.string_view());
  }
  return std::nullopt;
}

// A host call of the compiler's file steps that failed (reading a source, resolving an
// import) stopped the run inside the compiler; its frame still holds the step's arguments
// (path, line, column, the suffix naming the importing file, and for an import that file),
// which place the failure at the import in the user's file. None for any other failure.
std::optional<std::string> placed_file_failure(const vm::Vm& machine) {
  const vm::VmError& e = machine.error;
  const bool read = e.function_name == "read_source", import = e.function_name == "resolve_import";
  if ((!read && !import) || e.code == ErrorCode::Assertion || machine.frames.empty()) return std::nullopt;
  const std::vector<vm::Slot>& regs = machine.frames.back().registers;
  if (regs.size() < (import ? 6u : 5u)) return std::nullopt;
  const vm::Value &path = regs[1].value, &line = regs[2].value, &col = regs[3].value, &within = regs[4].value;
  if (!path.is_string() || !line.is_number() || !col.is_number() || !within.is_string()) return std::nullopt;
  const auto place = [](double v) { return v >= 0 && v <= UINT32_MAX ? std::optional<uint64_t>(v) : std::nullopt; };
  const std::optional<uint64_t> at_line = place(line.as_number()), at_col = place(col.as_number());
  if (!at_line || !at_col) return std::nullopt;
  std::string shown(path.string_view());
  std::string file = shown;
  if (import) {
    const vm::Value& from = regs[5].value;
    if (!from.is_string()) return std::nullopt;
    std::string dir(from.string_view());
    size_t slash = dir.find_last_of('/');
    file = (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/" + shown;
  }
  std::string out = import ? "type error at line " : "parse error at line ";
  out += std::to_string(*at_line) + " column " + std::to_string(*at_col) + ": ";
  out += import ? "cannot import \"" + shown + "\": " : "cannot read source file " + shown + ": ";
  out += unreadable_reason(file, e.code);
  out += within.string_view();
  return out;
}

std::string mnemonic(uint8_t opcode) { return std::string(bytecode::opcode_name(opcode)); }

std::string code_name(ErrorCode code) { return std::string(error_code_name(code)); }

// The place and cause of compiled text too large for one chunk: the source line (its `.line`)
// where the instructions, functions or literal loads pass what a chunk holds; line 1 with
// the whole limit when no single count passes (the file's size or other constants).
CompileError chunk_too_large(std::string_view assembly, const std::string& source) {
  uint64_t instructions = 0, functions = 0, literals = 0;
  uint32_t line = 1;
  std::string what;
  bool header = false;  // a function header passed the limit: its body's first line places it
  for (size_t pos = 0; pos < assembly.size() && (what.empty() || header);) {
    size_t nl = assembly.find('\n', pos);
    if (nl == std::string_view::npos) nl = assembly.size();
    std::string_view text = assembly.substr(pos, nl - pos);
    pos = nl + 1;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.front() == '#' || text.back() == ':') continue;
    if (text.starts_with(".line ")) {
      if (std::optional<uint32_t> n = read_decimal(text.substr(6))) line = *n;
      header = false;
    } else if (header) {
      header = text.front() == '.';
    } else if (text.starts_with(".function ")) {
      if (++functions > bytecode::kMaxFunctions) {
        what = std::to_string(bytecode::kMaxFunctions) + " functions";
        header = true;
      }
    } else if (text.front() != '.') {
      if (++instructions > bytecode::kMaxInstructions) {
        what = std::to_string(bytecode::kMaxInstructions) + " instructions";
      } else if ((text.starts_with("LOAD_CONST ") || text.starts_with("LOAD_STRING ")) &&
                 ++literals > bytecode::kMaxConstants) {
        what = std::to_string(bytecode::kMaxConstants) + " constants";
      }
    }
  }
  if (what.empty()) {
    line = 1;
    what = std::to_string(bytecode::kMaxChunkFileBytes) + " bytes, " + std::to_string(bytecode::kMaxConstants) +
           " constants, " + std::to_string(bytecode::kMaxFunctions) + " functions and " +
           std::to_string(bytecode::kMaxInstructions) + " instructions";
  }
  return CompileError{CompileError::Load{
      source, "source too large: its bytecode passes the limit of one chunk, " + what, ErrorCode::Limit, line}};
}

}  // namespace

std::optional<std::string> find_compiler_bytecode() {
  if (std::optional<std::string> env = platform::get_env("TUVO_COMPILER_TUBC");
      env && !env->empty() && platform::is_valid_utf8(*env)) {
    if (auto path = found(*env)) return path;
  }
  std::string executable = platform::executable_path();
  std::string exe_dir;
  if (!executable.empty()) {
    exe_dir = parent_of(executable);
    if (auto path = found(join(exe_dir, kCompilerFile))) return path;
  }
  if (std::optional<std::string> path_list = platform::get_env("PATH");
      path_list && platform::is_valid_utf8(*path_list)) {
    size_t start = 0;
    while (start <= path_list->size()) {
      size_t colon = path_list->find(':', start);
      size_t end = colon == std::string::npos ? path_list->size() : colon;
      std::string entry = path_list->substr(start, end - start);
      // Empty and relative entries would search the current directory: skipped.
      if (!entry.empty() && entry.front() == '/') {
        if (auto path = found(join(entry, kCompilerFile))) return path;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  const std::string built = TUVO_BUILD_COMPILER_PATH;
  if (!built.empty() && !exe_dir.empty() && is_regular_file(built)) {
    std::optional<std::string> a = canonical(exe_dir);
    std::optional<std::string> b = canonical(parent_of(built));
    if (a && b && *a == *b) return canonical(built);
  }
  return std::nullopt;
}

std::optional<CompileError> run_compiler(const std::string& compiler, const std::vector<std::string>& args) {
  platform::ReadResult file = platform::read_file_limited(compiler, bytecode::kMaxChunkFileBytes);
  if (file.status == platform::ReadStatus::Failed) {
    return CompileError{CompileError::Load{compiler, "cannot read compiler bytecode", ErrorCode::Io, 0}};
  }
  if (file.status == platform::ReadStatus::TooLarge) {
    return CompileError{CompileError::Load{compiler, "chunk exceeds size limit", ErrorCode::Limit, 0}};
  }
  auto chunk = bytecode::decode_chunk(file.bytes);
  if (!chunk) {
    const bytecode::BytecodeError& e = chunk.error();
    return CompileError{CompileError::Load{compiler, e.message, e.code, e.line}};
  }
  const std::shared_ptr<const bytecode::Chunk> program = std::make_shared<const bytecode::Chunk>(std::move(*chunk));
  const uint64_t source_bytes = compiler_source_bytes(args);
  const uint64_t heap_limit = grown_limit(vm::kDefaultMemoryLimit, source_bytes, kCompilerHeapBytesPerSourceByte);
  // A run that writes nothing before it finishes (compile, symbols, plan) runs first under
  // the memory such a run normally needs, which keeps its peak near that (the collector
  // lets the heap grow with its limit); one that needs more (a loop of many thousand lines
  // holds all its tokens) runs again under the grown limit.
  const bool retriable = args.empty() || !args[0].starts_with("--") || args[0] == "--symbols" ||
                         args[0] == "--project-plan";
  const uint64_t first_limit =
      retriable ? std::min(heap_limit, kCompilerFirstHeapBytes + source_bytes * kCompilerFirstHeapBytesPerSourceByte)
                : heap_limit;

  std::unique_ptr<vm::Vm> machine;
  ErrorCode result = ErrorCode::Ok;
  for (const uint64_t limit : {first_limit, heap_limit}) {
    machine = vm::new_vm(program);
    vm::set_program_args(*machine, args);
    // Nobody reads the compiler run's opcode counts: the loop may leave them out.
    machine->count_opcodes = false;
    machine->instruction_limit =
        grown_limit(vm::kDefaultInstructionLimit, source_bytes, kCompilerInstructionsPerSourceByte);
    if (limit != machine->memory_limit) {
      if (ErrorCode e = vm::set_memory_limit(*machine, limit); e != ErrorCode::Ok) {
        return CompileError{CompileError::Load{compiler, "cannot set the compiler's memory limit", e, 0}};
      }
    }

    // The lock of the project above the source decides which package roots the compiler's
    // imports may reach; a path that cannot be resolved or a refused lock stops the run.
    if (packages::Status installed = install_compiler_packages(*machine, args); !installed) {
      const std::string* start = packages::compiler_source_argument(args);
      return CompileError{
          CompileError::Load{start ? *start : std::string(), installed.error(), ErrorCode::Schema, 0}};
    }

    result = vm::run_vm(*machine);
    std::fflush(stdout);
    if (result != ErrorCode::Oom || limit == heap_limit) break;
  }
  if (result != ErrorCode::Ok) {
    if (std::optional<std::string> placed = placed_file_failure(*machine)) {
      machine->error.message = std::move(*placed);
      machine->error.code = ErrorCode::Assertion;
    } else if (!machine->error.path) {
      // The formatter and the documentation mode work file by file: a failure names the file.
      if (auto file = frame_text(*machine, "format_file", 1)) machine->error.path = std::move(file);
      else if (auto doc = frame_text(*machine, "document_file", 2)) machine->error.path = std::move(doc);
    }
    return CompileError{CompileError::Runtime{machine->error}};
  }
  return std::nullopt;
}

std::optional<CompileError> refuse_input_as_output(const std::string& input, const std::string& output) {
  if (!platform::same_file(input, output)) return std::nullopt;
  return CompileError{
      CompileError::Write{output, "cannot write output file: output file is the input file", ErrorCode::Io, false}};
}

std::optional<CompileError> compile_source(const std::string& compiler, const std::string& source,
                                           const std::string& output) {
  // Replacing the source would lose it.
  if (auto refused = refuse_input_as_output(source, output)) return refused;
  const std::string assembly_path = temp_path("tuvo-assembly");
  if (std::optional<CompileError> err = run_compiler(compiler, {source, assembly_path})) {
    ::unlink(assembly_path.c_str());
    if (auto* runtime = std::get_if<CompileError::Runtime>(&err->variant)) {
      return CompileError{CompileError::Diagnostic{source, std::move(runtime->error)}};
    }
    return err;
  }
  auto text = platform::read_text_file(assembly_path);
  ::unlink(assembly_path.c_str());
  if (!text) return CompileError{CompileError::BuildFailed{}};
  return finish_compile(*text, source, output);
}

std::optional<CompileError> check_possibility_sampling(const bytecode::Chunk& chunk, const std::string& source) {
  const auto& code = chunk.instructions;
  for (size_t i = 0; i + 1 < code.size(); ++i) {
    if (code[i].opcode == bytecode::Opcode::POSSIBILITY_BUILD && code[i + 1].opcode == bytecode::Opcode::INFO_SAMPLE &&
        code[i].b == code[i + 1].a) {
      return CompileError{CompileError::Assemble{
          source, "possibility has no weights; use distribution(...) before sample", i + 1,
          ErrorCode::UnsupportedOperation, code[i + 1].line, bytecode::opcode_byte(bytecode::Opcode::INFO_SAMPLE)}};
    }
  }
  return std::nullopt;
}

void apply_sampling_version(bytecode::Chunk& chunk) {
  // Version 6 already refuses unweighted sampling, and a version-6 chunk written as 5 could
  // not load when it uses the object opcodes: only older versions move up to 5.
  if (chunk.version >= 5) return;
  for (const bytecode::Instruction& ins : chunk.instructions) {
    if (ins.opcode == bytecode::Opcode::INFO_SAMPLE) {
      chunk.version = 5;
      return;
    }
  }
}

std::optional<CompileError> finish_compile(std::string_view assembly, const std::string& source,
                                           const std::string& output) {
  auto chunk = bytecode::assemble(assembly, bytecode::AssembleLimits::for_compiled_text(assembly.size()));
  if (!chunk) {
    const bytecode::BytecodeError& e = chunk.error();
    if (e.message == "chunk exceeds count limits" || e.message == "chunk exceeds size limit") {
      return chunk_too_large(assembly, source);
    }
    return CompileError{CompileError::Assemble{source, e.message, e.instruction, e.code, e.line, e.opcode}};
  }
  if (auto err = check_possibility_sampling(*chunk, source)) return err;
  apply_sampling_version(*chunk);
  return write_module_file(*chunk, output);
}

std::optional<CompileError> write_module_file(const bytecode::Chunk& chunk, const std::string& output) {
  std::vector<uint8_t> bytes = bytecode::encode_chunk(chunk);
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = is_temp_path(output) ? write_private_file(output, view)
                                      : platform::atomic_write_file(output, bytes.data(), bytes.size());
  if (!written) {
    return CompileError{
        CompileError::Write{output, "cannot write output file: " + written.error().message, ErrorCode::Io,
                            written.error().replaced}};
  }
  return std::nullopt;
}

std::optional<std::string> message_file(std::string_view message) {
  static constexpr std::string_view kIn = " (in ";
  if (!message.ends_with(')')) return std::nullopt;
  size_t at = message.rfind(kIn);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + kIn.size();
  if (start + 1 >= message.size()) return std::nullopt;
  return std::string(message.substr(start, message.size() - 1 - start));
}

std::string format_compile_diagnostics(const CompileError& error) {
  std::string out;
  const auto& v = error.variant;
  if (const auto* e = std::get_if<CompileError::Load>(&v)) {
    out = escape_report_text(e->path) + ":" + std::to_string(e->line) + ": error[" + code_name(e->code) +
          "]: " + escape_report_text(e->message) + "\n";
  } else if (const auto* e = std::get_if<CompileError::Runtime>(&v)) {
    out = format_runtime_error(e->error);
  } else if (const auto* e = std::get_if<CompileError::Diagnostic>(&v)) {
    std::string message = e->error.message;
    // An error inside an imported file is placed in that file, which the message names at
    // its end; the report starts with it and need not name it again.
    std::string path = e->path;
    if (std::optional<std::string> file = message_file(message)) {
      path = *file;
      message.resize(message.size() - file->size() - 6);
    }
    std::string_view category;
    Place place;
    static constexpr std::string_view kParse = "parse error at line ";
    static constexpr std::string_view kType = "type error at line ";
    if (message.starts_with(kParse)) {
      category = "parse/TUVO_ERR_PARSE";
      place = place_after_prefix(std::string_view(message).substr(kParse.size()));
    } else if (message.starts_with(kType)) {
      category = "validation/TUVO_ERR_TYPE";
      place = place_after_prefix(std::string_view(message).substr(kType.size()));
    } else if (message.starts_with("parse error")) {
      category = "parse/TUVO_ERR_PARSE";
    } else if (message.starts_with("type error")) {
      category = "validation/TUVO_ERR_TYPE";
    } else if (e->error.code == ErrorCode::Assertion) {
      category = "assertion/TUVO_ERR_ASSERTION";
    } else {
      return format_runtime_error(e->error);
    }
    std::string line = std::to_string(place.line), column = std::to_string(place.column);
    out = escape_report_text(path) + ":" + line + ":" + column + "-" + line + ":" + column + ": error[" +
          std::string(category) + "]: " + escape_report_text(message) + "\n";
  } else if (const auto* e = std::get_if<CompileError::Assemble>(&v)) {
    std::string line = std::to_string(e->line);
    out = escape_report_text(e->path) + ":" + line + ":1-" + line + ":1: error[" + code_name(e->code) +
          "]: " + escape_report_text(e->message) + " (instruction " + std::to_string(e->instruction) +
          ", opcode " + mnemonic(e->opcode) + ")\n";
  } else if (const auto* e = std::get_if<CompileError::Write>(&v)) {
    out = escape_report_text(e->path) + ": error[" + code_name(e->code) + "]: " + escape_report_text(e->message) +
          "\n";
    if (e->durability_uncertain) out += "  durability: uncertain\n  path: " + escape_report_text(e->path) + "\n";
  } else {
    out = "project build failed\n";
  }
  return out;
}

void print_compile_diagnostics(const CompileError& error) { write_err(format_compile_diagnostics(error)); }

std::optional<std::string> string_value_after_key(std::string_view text, std::string_view key) {
  std::string needle(key);
  needle += " = \"";
  size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + needle.size();
  size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

int cmd_compile(const std::string& source, const std::string& output) {
  std::optional<std::string> compiler = find_compiler_bytecode();
  if (!compiler) {
    write_err(kCompilerNotFound);
    return 1;
  }
  if (auto err = compile_source(*compiler, source, output)) {
    print_compile_diagnostics(*err);
    return 1;
  }
  return 0;
}

int cmd_run_source(const std::string& source, const std::vector<std::string>& rest) {
  std::optional<std::string> compiler = find_compiler_bytecode();
  if (!compiler) {
    write_err(kCompilerNotFound);
    return 1;
  }
  const std::string program = temp_path("tuvo-program");
  if (auto err = compile_source(*compiler, source, program)) {
    print_compile_diagnostics(*err);
    ::unlink(program.c_str());
    return 1;
  }
  std::vector<std::string> words;
  words.reserve(rest.size() + 1);
  words.push_back(program);
  words.insert(words.end(), rest.begin(), rest.end());
  int status = run_bytecode_command(words);
  ::unlink(program.c_str());
  return status;
}

}  // namespace tuvo::cli

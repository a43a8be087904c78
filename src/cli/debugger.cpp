// The debugger's loop: report where the program stands, prompt, and step, continue or quit.
#include "cli/debugger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "bytecode/opcodes.hpp"
#include "cli/cli_main.hpp"
#include "cli/command_io.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/error_report.hpp"
#include "cli/temp_files.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli {
namespace {

constexpr std::string_view kPrompt = "debug [s]tep [c]ontinue [q]uit> ";

bool is_source_path(const std::string& word) { return word.size() >= 5 && word.ends_with(".tuvo"); }

// The part of a qualified type name after its last "/".
std::string_view short_type_name(std::string_view qualified) {
  size_t slash = qualified.find_last_of('/');
  return slash == std::string_view::npos ? qualified : qualified.substr(slash + 1);
}

enum class Line { Text, End, Failed };

// One line of standard input without its newline; a read failure or text that is not valid
// UTF-8 is Failed.
Line read_command_line(std::string* out) {
  out->clear();
  errno = 0;
  int ch;
  bool any = false;
  while ((ch = std::fgetc(stdin)) != EOF) {
    any = true;
    if (ch == '\n') break;
    out->push_back(static_cast<char>(ch));
  }
  if (ch == EOF && std::ferror(stdin)) return Line::Failed;
  if (!any) return Line::End;
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return platform::is_valid_utf8(*out) ? Line::Text : Line::Failed;
}

// The session over one machine; `finished` once the program has ended, after which the
// machine is never stepped or resumed.
struct Session {
  vm::Vm& machine;
  bytecode::DescriptorMap object_types;
  bool finished = false;

  // Runs to the breakpoint or the end; false after printing the report of a failure.
  bool run() {
    machine.breakpoint_hit = false;
    ErrorCode rc = vm::run_vm(machine);
    flush_out();
    if (rc != ErrorCode::Ok) {
      print_runtime_error(machine.error);
      return false;
    }
    if (!machine.breakpoint_hit) finished = true;
    return true;
  }

  // Executes exactly one instruction. The loop's single-step mode always leaves the machine
  // not running, so whether this instruction ended the program is read from what it was: a
  // HALT, or a RETURN from the entry frame.
  bool step() {
    const bytecode::Instruction& ins = machine.code[machine.pc];
    const bool ends = ins.opcode == bytecode::Opcode::HALT ||
                      (ins.opcode == bytecode::Opcode::RETURN && machine.frames.size() == 1);
    machine.breakpoint.reset();
    machine.running = true;
    ErrorCode rc = vm::interpret_loop(machine, true);
    flush_out();
    if (rc != ErrorCode::Ok) {
      print_runtime_error(machine.error);
      return false;
    }
    if (ends) finished = true;
    return true;
  }

  int loop() {
    std::string line;
    for (;;) {
      if (finished || machine.pc >= machine.code_size) return 0;
      const bytecode::Instruction& ins = machine.code[machine.pc];
      std::string report = "BREAK line=" + std::to_string(ins.line) + " instruction=" +
                           std::to_string(machine.pc + 1) + " function=" +
                           debug_function_name(machine, object_types) +
                           " frames=" + std::to_string(machine.frames.size()) + "\n";
      write_out(report);
      write_out(kPrompt);
      errno = 0;
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
      Line got = read_command_line(&line);
      if (got == Line::Failed) return 1;
      char first = got == Line::Text && !line.empty() ? line.front() : '\0';
      if (first == 's') {
        if (!step()) return 1;
        continue;
      }
      if (first == 'q') return 1;
      machine.breakpoint.reset();
      machine.running = true;
      if (!run()) return 1;
      if (first == 'c') return 0;
    }
  }
};

int debug_compiled(const std::string& program, std::optional<uint32_t> breakpoint) {
  platform::ReadResult file = platform::read_file_limited(program, bytecode::kMaxChunkFileBytes);
  if (file.status != platform::ReadStatus::Ok) return 1;
  auto chunk = bytecode::decode_chunk(file.bytes);
  if (!chunk) return 1;
  // The member descriptors by key: the same map the machine's object types are built from.
  auto types = bytecode::descriptor_map(*chunk);
  std::unique_ptr<vm::Vm> machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  Session session{*machine, types ? std::move(*types) : bytecode::DescriptorMap{}};
  if (breakpoint) {
    machine->breakpoint = *breakpoint;
    if (!session.run()) return 1;
  }
  return session.loop();
}

}  // namespace

std::optional<uint32_t> parse_breakpoint_line(std::string_view text) {
  std::optional<uint64_t> value = parse_number(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::string debug_function_name(const vm::Vm& vm, const bytecode::DescriptorMap& object_types) {
  if (vm.frames.empty()) return "<entry>";
  const vm::Frame& top = vm.frames.back();
  if (top.function >= vm.chunk->functions.size()) return "<entry>";
  std::string name = vm.chunk->functions[top.function].name;
  if (!top.method.present) return name;
  auto found = object_types.find(top.method.class_id);
  if (found == object_types.end() || !found->second) return name;
  const bytecode::Descriptor& type = *found->second;
  std::string out(short_type_name(type.qualified_name));
  out += '.';
  if (top.method.method < type.methods.size()) return out + type.methods[top.method.method].name;
  uint64_t field = uint64_t{top.method.method} - type.methods.size();
  if (field >= type.fields.size()) return name;
  return out + "<default:" + type.fields[field].name + ">";
}

int cmd_debug(const std::vector<std::string>& words) {
  const bool shape = (words.size() == 2 || (words.size() == 4 && words[2] == "--break")) &&
                     is_source_path(words[1]);
  if (!shape) return usage_error(usage_text());
  std::optional<std::string> compiler = find_compiler_bytecode();
  if (!compiler) {
    write_err(kCompilerNotFound);
    return 1;
  }
  const std::string program = temp_path("tuvo-debug");
  if (std::optional<CompileError> err = compile_source(*compiler, words[1], program)) {
    print_compile_diagnostics(*err);
    ::unlink(program.c_str());
    return 1;
  }
  std::optional<uint32_t> breakpoint = words.size() == 4 ? parse_breakpoint_line(words[3]) : std::nullopt;
  int status = debug_compiled(program, breakpoint);
  ::unlink(program.c_str());
  return status;
}

}  // namespace tuvo::cli

// The inspect command: its arguments, the bytecode (compiled from a source file through a
// private temporary file, or read as given), a default machine run and the rendered graph.
#include "cli/inspect_command.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "bytecode/chunk.hpp"
#include "cli/cli_main.hpp"
#include "cli/command_io.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/error_report.hpp"
#include "cli/temp_files.hpp"
#include "platform/error_code.hpp"
#include "vm/prob/inspect_state_dist.hpp"
#include "vm/exec/take_result.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli {
namespace {

struct InspectArgs {
  std::string path;
  bool dot = false;
};

enum class ArgsError { None, Usage, Format };

ArgsError parse_inspect_args(const std::vector<std::string>& args, InspectArgs& out) {
  bool have_path = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--format") {
      if (i + 1 >= args.size()) return ArgsError::Format;
      const std::string& form = args[++i];
      if (form != "json" && form != "dot") return ArgsError::Format;
      out.dot = form == "dot";
      continue;
    }
    if (!word.empty() && word.front() == '-') return ArgsError::Usage;
    if (have_path) return ArgsError::Usage;
    out.path = word;
    have_path = true;
  }
  return have_path ? ArgsError::None : ArgsError::Usage;
}

// Only a name of at least five characters ending in ".tuvo" (this case exactly) is source.
bool is_source_path(const std::string& path) { return path.size() >= 5 && path.ends_with(".tuvo"); }

// "inspect: {message}\n" on standard error; status 1.
int inspect_failure(std::string_view message) {
  std::string line = "inspect: ";
  line += message;
  line += '\n';
  write_err(line);
  return 1;
}

// Loads, runs and renders the bytecode file at `path`.
int inspect_bytecode(const std::string& path, bool dot) {
  std::optional<bytecode::Chunk> chunk = load_chunk_or_report(path);
  if (!chunk) return 1;
  std::unique_ptr<vm::Vm> machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  ErrorCode run = vm::run_vm(*machine);
  flush_out();
  if (run != ErrorCode::Ok) {
    print_runtime_error(machine->error);
    return 1;
  }
  vm::RootedSlot result = vm::take_result_value(*machine);
  if (!result.ok()) return inspect_failure(error_code_name(result.error()));
  const vm::Value& value = result.slot.value;
  if (!value.is(vm::Variant::StateDist)) {
    std::string message = "program did not return a state_dist (got ";
    message += vm::type_of_value(value);
    message += ')';
    return inspect_failure(message);
  }
  auto text = vm::inspect_state_dist(value, dot);
  if (!text) return inspect_failure(error_code_name(text.error()));
  *text += '\n';
  write_out(*text);
  return 0;
}

// Removes the compiled temporary file however the command ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

int cmd_inspect(const std::vector<std::string>& args) {
  InspectArgs parsed;
  switch (parse_inspect_args(args, parsed)) {
    case ArgsError::Usage:
      return usage_error(usage_text());
    case ArgsError::Format:
      return option_value_error("invalid inspect format");
    case ArgsError::None:
      break;
  }
  if (!is_source_path(parsed.path)) return inspect_bytecode(parsed.path, parsed.dot);

  std::optional<std::string> compiler = find_compiler_bytecode();
  if (!compiler) {
    write_err(kCompilerNotFound);
    return 1;
  }
  RemoveOnExit program{temp_path("tuvo-inspect")};
  if (auto err = compile_source(*compiler, parsed.path, program.path)) {
    print_compile_diagnostics(*err);
    return 1;
  }
  return inspect_bytecode(program.path, parsed.dot);
}

}  // namespace tuvo::cli

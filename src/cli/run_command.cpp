// `tuvo run program.tubc` and `tuvo run-bytecode`: parse the run options, load and decode
// the file, configure a fresh machine, run it, and report the outcome.
#include "cli/run_command.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "bytecode/chunk.hpp"
#include "bytecode/opcodes.hpp"
#include "cli/command_io.hpp"
#include "cli/error_report.hpp"
#include "platform/files.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli {
namespace {

// Turns the command words into options, loads the named bytecode file into a new machine, sets
// that machine up and runs it. run_bytecode_command drives the rest: options are parsed in full
// before the file is opened, so a bad option is reported without touching the file. Seed, limits,
// program arguments and host are all in place before the run starts. A failed load, a refused
// memory limit and a runtime error each give status 1.
constexpr std::string_view kUsage =
    "usage: tuvo run <file.tubc> [--seed N] [--workers N] [--max-tasks N] [--memory-limit-mib N] "
    "[--instruction-limit N] [--stats]\n";

// A memory limit above this many MiB would not fit in 64 bits of bytes.
constexpr uint64_t kMaxMemoryLimitMib = 17592186044415ULL;

}  // namespace

ParsedRunOptions parse_run_options(const std::vector<std::string>& args) {
  ParsedRunOptions parsed;
  RunOptions& o = parsed.options;
  bool have_path = false;
  // Returns a copy of the whole result, so options read before the fault stay filled in; the error
  // must be tested before the options are used.
  auto fail = [&](RunParseError error, std::string_view message) {
    parsed.error = error;
    parsed.message = std::string(message);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      if (!have_path) return fail(RunParseError::Usage, "");
      // Words after the separator are copied unread: in `a.tubc -- --seed 3` the program receives
      // --seed and 3, and the machine's seed is untouched.
      o.program_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (word == "--stats") {
      o.stats = true;
      continue;
    }
    if (word == "--seed" || word == "--workers" || word == "--max-tasks" ||
        word == "--memory-limit-mib" || word == "--instruction-limit") {
      std::optional<uint64_t> value;
      // A missing word and an unreadable number both leave the value empty, so one test per option
      // covers both. The next word is consumed even when it looks like an option itself.
      if (i + 1 < args.size()) value = parse_number(args[++i]);
      if (word == "--seed") {
        // Zero is a valid seed, while the limits below refuse it.
        if (!value) return fail(RunParseError::Value, "invalid seed");
        o.seed = *value;
      } else if (word == "--workers" || word == "--max-tasks") {
        if (!value || *value == 0) return fail(RunParseError::Value, "invalid scheduler limit");
        (word == "--workers" ? o.workers : o.max_tasks) = *value;
      } else if (word == "--memory-limit-mib") {
        if (!value || *value == 0 || *value > kMaxMemoryLimitMib) {
          return fail(RunParseError::Value, "invalid memory limit");
        }
        o.memory_limit_mib = *value;
      } else {
        if (!value || *value == 0) return fail(RunParseError::Value, "invalid instruction limit");
        o.instruction_limit = *value;
      }
      continue;
    }
    // Known options have been handled by now, so whatever still starts with a dash is a usage
    // error, a lone "-" included.
    if (!word.empty() && word.front() == '-') return fail(RunParseError::Usage, "");
    if (have_path) return fail(RunParseError::Usage, "");
    o.path = word;
    have_path = true;
  }
  if (!have_path) return fail(RunParseError::Usage, "");
  return parsed;
}

std::string format_stats_line(vm::Vm& machine) {
  // Both totals join what the machine holds as reserved with the heap's own figures.
  uint64_t allocations = vm::heap_allocation_count(*machine.heap, machine.reserved_allocations);
  uint64_t allocated = machine.reserved_bytes + vm::heap_used(*machine.heap);
  std::string line = "TUVOVM_STATS {\"instructions\":";
  line += std::to_string(machine.instructions);
  line += ",\"state_transitions\":";
  line += std::to_string(machine.state_transitions);
  line += ",\"allocations\":";
  line += std::to_string(allocations);
  line += ",\"allocated_bytes\":";
  line += std::to_string(allocated);
  line += ",\"elapsed_ns\":0,\"opcodes\":{";
  // The counts may run past the named opcodes; such slots are still printed, under UNKNOWN, so
  // that key can occur more than once.
  for (size_t i = 0; i < machine.opcode_counts.size(); ++i) {
    if (i != 0) line += ',';
    line += '"';
    line += i < bytecode::kOpcodeCount ? bytecode::opcode_name(static_cast<uint8_t>(i))
                                       : std::string_view("UNKNOWN");
    line += "\":";
    line += std::to_string(machine.opcode_counts[i]);
  }
  line += "}}\n";
  return line;
}

int run_bytecode_command(const std::vector<std::string>& args) {
  ParsedRunOptions parsed = parse_run_options(args);
  if (parsed.error == RunParseError::Usage) return usage_error(kUsage);
  if (parsed.error == RunParseError::Value) return option_value_error(parsed.message);
  const RunOptions& o = parsed.options;

  std::vector<uint8_t> file_bytes;
  // The raw bytes are kept beside the decoded chunk because the runtime host is given them below.
  std::optional<bytecode::Chunk> chunk = load_chunk_or_report(o.path, &file_bytes);
  if (!chunk) return 1;

  std::unique_ptr<vm::Vm> machine =
      vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  vm::seed_rng(*machine, o.seed);
  if (o.workers) machine->workers = *o.workers;
  if (o.max_tasks) machine->max_tasks = *o.max_tasks;
  if (o.memory_limit_mib) {
    // The parser's cap keeps this shift within 64 bits; a limit of 64 becomes 67108864 bytes.
    ErrorCode code = vm::set_memory_limit(*machine, *o.memory_limit_mib << 20);
    if (code != ErrorCode::Ok) {
      std::string line = "run: ";
      line += error_code_name(code);
      line += '\n';
      write_err(line);
      return 1;
    }
  }
  if (o.instruction_limit) machine->instruction_limit = *o.instruction_limit;
  // Only the statistics line reads the opcode counts.
  machine->count_opcodes = o.stats;
  vm::set_program_args(*machine, o.program_args);
  runtime::install_runtime_host(*machine, std::string(file_bytes.begin(), file_bytes.end()));

  ErrorCode result = vm::run_vm(*machine);
  // Flushing before the result is examined puts the program's output ahead of both the error
  // report and the statistics.
  flush_out();
  if (result != ErrorCode::Ok) {
    print_runtime_error(machine->error);
    return 1;
  }
  if (o.stats) write_err(format_stats_line(*machine));
  return 0;
}

}  // namespace tuvo::cli

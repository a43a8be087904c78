// `tuvo run program.tubc …` and `tuvo run-bytecode …`: load, configure and run a bytecode file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::cli {

// `args` are the words after the command word (the bytecode path first, then options and
// program arguments). Returns the exit status.
int run_bytecode_command(const std::vector<std::string>& args);

// The options of a run. Absent limits keep the machine's own defaults.
struct RunOptions {
  std::string path;
  uint64_t seed = 0x5455564F;
  std::optional<uint64_t> workers;
  std::optional<uint64_t> max_tasks;
  std::optional<uint64_t> memory_limit_mib;
  std::optional<uint64_t> instruction_limit;
  bool stats = false;
  std::vector<std::string> program_args;  // every word after "--"
};

enum class RunParseError { None, Usage, Value };

struct ParsedRunOptions {
  RunOptions options;
  RunParseError error = RunParseError::None;
  std::string message;  // for Value: "invalid seed", "invalid scheduler limit", ...
};

// Parses the words after the command word, left to right; the first problem found wins.
ParsedRunOptions parse_run_options(const std::vector<std::string>& args);

// The statistics line "TUVOVM_STATS {...}" with its newline, read from a finished machine.
std::string format_stats_line(vm::Vm& machine);

}  // namespace tuvo::cli

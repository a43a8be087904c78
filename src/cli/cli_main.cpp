// Program entry: the standard-library location for the compiler, the usage text, and the
// command table that hands each command word's remaining words to its handler.
#include "cli/cli_main.hpp"

#include <new>
#include <string_view>

#include "cli/bridge.hpp"
#include "cli/bytecode_commands.hpp"
#include "cli/command_io.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/execution_config_command.hpp"
#include "cli/lsp_command.hpp"
#include "cli/package_commands.hpp"
#include "cli/project_commands.hpp"
#include "cli/debugger.hpp"
#include "cli/inspect_command.hpp"
#include "cli/live_command.hpp"
#include "cli/run_command.hpp"
#include "cli/temp_files.hpp"
#include "platform/env.hpp"
#include "platform/error_code.hpp"
#include "platform/files.hpp"

namespace tuvo::cli {
namespace {

// Looks only at the spelling, case-sensitively, and never opens the file; the bare word ".tuvo"
// counts too, being exactly five characters.
bool is_source_path(const std::string& word) { return word.size() >= 5 && word.ends_with(".tuvo"); }

// A `first` past the end gives an empty list; without that test the iterator would run beyond
// `args`, which is undefined.
std::vector<std::string> words_from(const std::vector<std::string>& args, size_t first) {
  if (first >= args.size()) return {};
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
}

int package_command(const std::vector<std::string>& args) {
  bool add = args.size() == 4 && args[2] == "add";
  bool pack = args.size() == 6 && args[2] == "pack" && args[4] == "-o";
  if (!add && !pack) {
    write_err("package: usage: tuvo package pack DIRECTORY -o ARCHIVE | tuvo package add owner/repo@X.Y.Z\n");
    return 1;
  }
  return add ? cmd_package_add(args[3]) : cmd_package_pack(args[3], args[5]);
}

// `execution-config init` followed by option pairs; every required option exactly once.
int execution_config_command(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[2] != "init") return usage_error(usage_text());
  // An option's position here is its index in `seen` and `values`, and `options` is filled by the
  // same numbers below. `--ca-file` must stay last, because the check for missing options covers
  // just the first kRequired entries.
  static constexpr std::string_view kOptions[] = {"--metadata", "--key", "--capability-id",
                                                  "--origin", "--credential-key-id", "--ca-file"};
  constexpr size_t kRequired = 5;  // all but --ca-file
  bool seen[std::size(kOptions)] = {};
  std::string values[std::size(kOptions)];
  for (size_t i = 3; i < args.size(); i += 2) {
    size_t which = std::size(kOptions);
    for (size_t k = 0; k < std::size(kOptions); ++k) {
      if (args[i] == kOptions[k]) which = k;
    }
    // The bound is tested before `seen[which]`, since an unknown option leaves `which` at 6, one
    // past the arrays. A final option without a value also ends here: for `init --key`, i is 3 and
    // i + 1 equals the size, 4.
    if (which == std::size(kOptions) || seen[which] || i + 1 >= args.size()) return usage_error(usage_text());
    seen[which] = true;
    values[which] = args[i + 1];
  }
  for (size_t k = 0; k < kRequired; ++k) {
    if (!seen[k]) return usage_error(usage_text());
  }
  ExecutionConfigOptions options{values[0], values[1], values[2], values[3], values[4], std::nullopt};
  // `seen` decides and not the text, so an empty value given for `--ca-file` stays distinct from
  // an absent option.
  if (seen[5]) options.ca_file = values[5];
  return cmd_execution_config_init(options);
}

// Bare `run` means the project and must be ruled out before args[2] is read. Only the word right
// after `run` picks between source and bytecode, so `run --trace a.tuvo` takes the bytecode path.
int run_command(const std::vector<std::string>& args) {
  if (args.size() == 2) return cmd_project_run();
  if (is_source_path(args[2])) return cmd_run_source(args[2], words_from(args, 3));
  return run_bytecode_command(words_from(args, 2));
}

// A chunk that fails to load returns early with its status, so "verified" is written only after a
// complete listing.
int dis_verify_command(const std::vector<std::string>& args, bool verify) {
  int status = cmd_dis_verify(words_from(args, 2));
  if (status != 0) return status;
  if (verify) write_out("verified\n");
  return 0;
}

// Reads args[1] unchecked: cli_main has already turned away a command line of fewer than two
// words.
int dispatch(const std::vector<std::string>& args) {
  const std::string& word = args[1];
  const size_t n = args.size();  // program name and command word included

  if (word == "new") return n == 3 ? cmd_new(args[2]) : usage_error(usage_text());
  if (word == "lsp") return n == 2 ? cmd_lsp() : usage_error(usage_text());
  if (word == "fmt") {
    if (n == 2) return cmd_project_tool("--project-fmt", "write");
    return n == 3 && args[2] == "--check" ? cmd_project_tool("--project-fmt", "check") : usage_error(usage_text());
  }
  if (word == "doc") return n == 2 ? cmd_project_tool("--project-doc", ".") : usage_error(usage_text());
  if (word == "asm") return cmd_asm(words_from(args, 2));
  if (word == "run") return run_command(args);
  if (word == "dis") return dis_verify_command(args, false);
  if (word == "live") return n == 3 ? cmd_live(args[2]) : usage_error(usage_text());
  // Keeps the low eight bits, the part of an exit status a waiting parent receives, so
  // finish_output judges that same number: 257 becomes 1.
  if (word == "test") return n == 2 ? (cmd_test() & 0xFF) : usage_error(usage_text());
  if (word == "build") return n == 2 ? cmd_build() : usage_error(usage_text());
  // Passes the words from index 1, so unlike the handlers given words from index 2, cmd_debug also
  // receives the command word itself.
  if (word == "debug") return cmd_debug(words_from(args, 1));
  if (word == "verify") return dis_verify_command(args, true);
  if (word == "package") return package_command(args);
  if (word == "version") {
    write_out(version_banner());
    return 0;
  }
  if (word == "compile") return n == 5 && args[3] == "-o" ? cmd_compile(args[2], args[4]) : usage_error(usage_text());
  if (word == "inspect") return cmd_inspect(words_from(args, 2));
  // The same handler as `run` uses for bytecode, but without the suffix test: a .tuvo path is not
  // compiled here.
  if (word == "run-bytecode") return run_bytecode_command(words_from(args, 2));
  if (word == "bridge-worker") return n == 2 ? cmd_bridge_worker() : usage_error(usage_text());
  if (word == "execution-config") return execution_config_command(args);
  return usage_error(usage_text());
}

}  // namespace

// The architecture is fixed when the program is built, by the compiler's predefined macros, not
// asked of the running machine.
std::string version_banner() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return std::string("Tuvo 4.1.0 (linux ") + arch + ")\n";
}

// Built on the first call and kept until the program ends, so callers may hold the reference or a
// view of it.
const std::string& usage_text() {
  static const std::string text =
      "usage:\n"
      "  tuvo compile program.tuvo -o program.tubc\n"
      "  tuvo new directory\n"
      "  tuvo package pack DIRECTORY -o ARCHIVE | package add owner/repo@X.Y.Z\n"
      "  tuvo lsp\n"
      "  tuvo debug program.tuvo\n"
      "  tuvo live <source.tuvo|program.tubc>\n"
      "  tuvo build|run|test|fmt|doc\n"
      "  tuvo asm program.tusm -o program.tubc\n"
      "  tuvo run program.tubc [--trace] [--stats] [--seed N] [--workers N] [--max-tasks N] "
      "[--instruction-limit N]\n"
      "  tuvo run-bytecode program.tubc [--trace] [--stats] [--seed N] [--workers N] [--max-tasks N] "
      "[--instruction-limit N]\n"
      "  tuvo dis program.tubc\n"
      "  tuvo verify program.tubc\n"
      "  tuvo inspect program.tuvo [--format json|dot]\n"
      "  tuvo execution-config init --metadata PATH --key PATH --capability-id ID --origin HTTPS_ORIGIN "
      "--credential-key-id ID [--ca-file PATH]\n";
  return text;
}

void prepare_stdlib_dir(const std::string& executable) {
  // A value already in the environment wins over the one derived from the executable.
  if (platform::get_env("TUVO_STDLIB_DIR")) return;
  if (executable.empty()) return;
  size_t slash = executable.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
  // For /opt/tuvo/bin/tuvo this is /opt/tuvo/bin/../share/tuvo/stdlib. A path without a slash
  // starts from the current directory.
  std::string candidate = dir + "/../share/tuvo/stdlib";
  if (platform::is_directory(candidate)) platform::set_env("TUVO_STDLIB_DIR", candidate);
}

int cli_main(const std::vector<std::string>& args) {
  // Comes before dispatch so that the variable is in place for whichever command runs.
  prepare_stdlib_dir(platform::executable_path());
  // There is no command word to name in a write error, so "tuvo" stands in for it.
  if (args.size() < 2) return finish_output("tuvo", usage_error(usage_text()));
  int status = 1;
  try {
    status = dispatch(args);
  } catch (const std::bad_alloc&) {
    // Whatever a command could not allocate ends it as a reported failure, not an abort.
    std::string line = args[1];
    line += ": error[";
    line += error_code_name(ErrorCode::Oom);
    line += "]: out of memory\n";
    write_err(line);
    status = 1;
  }
  // Also reached after a caught bad_alloc, when the command was left midway and its own clean-up
  // calls, such as the unlink in cmd_run_source, may have been skipped.
  remove_temp_directory();
  // Stays last, after the out-of-memory report, so that failures of every earlier write count; it
  // can turn a status of 0 into 1.
  return finish_output(args[1], status);
}

}  // namespace tuvo::cli

// Runs the built tuvo executable with arguments and captures its standard output, standard
// error and exit status, for end-to-end tests of the command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tuvo::testing {

struct CliResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs TUVO_BINARY with `args` in directory `cwd` (the current directory when empty), with
// `input` on standard input.
CliResult run_tuvo(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& input = "");

// As run_tuvo, with standard output sent to `stdout_path` (such as /dev/full); `out` stays
// empty.
CliResult run_tuvo_to(const std::vector<std::string>& args, const std::string& stdout_path);

// Runs `body` in a child of this process (a fork, no new program) in directory `cwd`, with
// standard output and error captured as run_tuvo does; its result is the exit status. For
// commands run in-process under a fault this process must not keep.
CliResult run_in_child(const std::function<int()>& body, const std::string& cwd = "");

// Whether `program` is found on PATH, for tests that skip without an outside tool.
bool on_path(const char* program);

// A fresh empty directory under the system's temporary directory, removed by the caller.
std::string make_temp_dir(const std::string& tag);

// The whole file's bytes (empty when it cannot be read).
std::string slurp(const std::string& path);

// Writes `text` as the file's whole contents, making missing parent directories.
void spill(const std::string& path, const std::string& text);

// Assembles the runtime fixture program `name` (tests/fixtures/runtime) into
// `dir`/program.tubc, with every "@DIR@" in it replaced by `dir`/store; the result of `asm`.
CliResult assemble_store_fixture(const std::string& name, const std::string& dir);

// Assembles the program text into a fresh directory (named after `tag`), expects the
// assembly to succeed, runs the bytecode and removes the directory; the result of `run`.
CliResult run_program_text(const std::string& text, const std::string& tag);

}  // namespace tuvo::testing

// The compiler lookup and the compile pipeline.
//
// The compiler from Tuvo source to assembly text is itself a bytecode program,
// tuvo-compiler.tubc, found at run time and run on a machine of its own. compile_source runs
// it on one source file, reads back the assembly text it wrote, assembles it, checks it and
// writes the bytecode file. Every failure is a CompileError, which print_compile_diagnostics
// turns into the lines a developer (or an editor) can place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"
#include "vm/exec/vm_error.hpp"

namespace tuvo::cli {

struct CompileError {
  // The compiler bytecode cannot be read or decoded, or the project root cannot be resolved.
  struct Load {
    std::string path;
    std::string message;
    ErrorCode code = ErrorCode::Io;
    uint32_t line = 0;
  };
  // The compiler program failed (callers other than compile_source).
  struct Runtime {
    vm::VmError error;
  };
  // The compiler program failed while compiling the source at `path`.
  struct Diagnostic {
    std::string path;
    vm::VmError error;
  };
  // The assembly text was refused, or the possibility check failed.
  struct Assemble {
    std::string path;
    std::string message;
    uint64_t instruction = 0;
    ErrorCode code = ErrorCode::Format;
    uint32_t line = 0;
    uint8_t opcode = 0;
  };
  // The bytecode file cannot be written.
  struct Write {
    std::string path;
    std::string message;
    ErrorCode code = ErrorCode::Io;
    bool durability_uncertain = false;
  };
  // The assembly text the compiler should have written cannot be read.
  struct BuildFailed {};

  std::variant<Load, Runtime, Diagnostic, Assemble, Write, BuildFailed> variant;
};

// The message printed when no compiler bytecode is found (with a newline).
inline constexpr std::string_view kCompilerNotFound = "native Tuvo compiler bytecode not found\n";

// The canonical path of the compiler bytecode: TUVO_COMPILER_TUBC, then the executable's
// directory, then each absolute PATH entry, then the path fixed at build time (only for an
// executable of that build tree). The current directory and relative PATH entries are never
// searched, so a file planted in a checkout cannot run as the compiler.
std::optional<std::string> find_compiler_bytecode();

// Runs the compiler with `args` as its program arguments on a machine with default limits.
std::optional<CompileError> run_compiler(const std::string& compiler, const std::vector<std::string>& args);

// The failure of a command whose output `output` is the file `input` (the same device and
// inode, through links): the message of `asm` for the same mistake. None when they differ.
std::optional<CompileError> refuse_input_as_output(const std::string& input, const std::string& output);

// Compiles `source` to the bytecode file `output`; an output that is the source is refused
// before anything is written.
std::optional<CompileError> compile_source(const std::string& compiler, const std::string& source,
                                           const std::string& output);

// The steps after the compiler run: assemble `assembly`, check and adjust the chunk, write it.
// Failures name `source`.
std::optional<CompileError> finish_compile(std::string_view assembly, const std::string& source,
                                           const std::string& output);

// The first neighbouring POSSIBILITY_BUILD / INFO_SAMPLE pair where the build's b feeds the
// sample's a, as the Assemble error naming `source`; and the version rule for sampling.
std::optional<CompileError> check_possibility_sampling(const bytecode::Chunk& chunk, const std::string& source);
void apply_sampling_version(bytecode::Chunk& chunk);

// Encodes `chunk` and writes it to `output` (atomically; a private temporary path is
// created exclusively with mode 0600 instead).
std::optional<CompileError> write_module_file(const bytecode::Chunk& chunk, const std::string& output);

// The diagnostic lines of `error`, each ending in a newline; print_ writes them on standard
// error.
// The file a compiler message names at its end, " (in PATH)"; none when it names none.
std::optional<std::string> message_file(std::string_view message);

std::string format_compile_diagnostics(const CompileError& error);
void print_compile_diagnostics(const CompileError& error);

// The text between `key = "` (its first occurrence anywhere) and the next double quote.
std::optional<std::string> string_value_after_key(std::string_view text, std::string_view key);

// `tuvo compile SOURCE -o OUTPUT` and `tuvo run SOURCE.tuvo [words]`; exit statuses.
int cmd_compile(const std::string& source, const std::string& output);
int cmd_run_source(const std::string& source, const std::vector<std::string>& rest);

}  // namespace tuvo::cli

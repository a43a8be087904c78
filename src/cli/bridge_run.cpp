// The bridge's program runs: the preparation of a `run` or `run_tubc` request (its keys, the
// input handed to the program, the program path, the temporary files and the working
// directory), the run itself with its output captured, and the response read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <type_traits>
#include <variant>

#include "bytecode/chunk.hpp"
#include "cli/bridge.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/temp_files.hpp"
#include "platform/error_code.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli {
namespace {

constexpr std::string_view kResponseMissing = "TUVO_RESPONSE_MISSING";
constexpr std::string_view kResponseInvalid = "TUVO_RESPONSE_INVALID";

void error_reply(std::string& out, std::string_view phase, ErrorCode code, std::string_view message,
                 std::string_view stdout_text = "") {
  write_error_reply(out, phase, error_code_name(code), message, stdout_text);
}

// The input as the runtime's reader and writer see it: compact, keys sorted by bytes. The
// code of the step that refused it otherwise.
Expected<std::string, ErrorCode> normalise_input(const vm::JsonValue& input) {
  std::string text;
  // Only a non-finite number (a literal too large for a double) has no JSON text.
  if (!vm::write_json(input, text)) return unexpected(ErrorCode::UnsupportedOperation);
  auto value = runtime::parse_json_value(text);
  if (!value) return unexpected(value.error());
  return runtime::value_to_json_text(value->value);
}

// The canonical form of an existing regular file's path: absolute, links resolved.
enum class ProgramPath { NotFound, Unresolved };
Expected<std::string, ProgramPath> program_path(const std::string& given) {
  std::error_code ec;
  // A path holding a NUL byte would name a different file at the system's interface.
  if (given.find('\0') != std::string::npos || !std::filesystem::is_regular_file(given, ec)) {
    return unexpected(ProgramPath::NotFound);
  }
  std::filesystem::path resolved = std::filesystem::canonical(given, ec);
  if (ec) return unexpected(ProgramPath::Unresolved);
  return resolved.string();
}

// The phase-"compile" reply of a failed compilation.
void compile_error_reply(std::string& out, const CompileError& error) {
  auto [code, message] = compile_error_outcome(error);
  error_reply(out, "compile", code, message);
}

}  // namespace

std::pair<ErrorCode, std::string> compile_error_outcome(const CompileError& error) {
  return std::visit(
      [](const auto& e) -> std::pair<ErrorCode, std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CompileError::BuildFailed>) {
          return {ErrorCode::Io, "project build failed"};
        } else if constexpr (std::is_same_v<E, CompileError::Runtime> ||
                             std::is_same_v<E, CompileError::Diagnostic>) {
          return {e.error.code, e.error.message};
        } else {
          return {e.code, e.message};
        }
      },
      error.variant);
}

ErrorCode apply_vm_controls(vm::Vm& machine, const VmControls& controls) {
  if (controls.seed) vm::seed_rng(machine, *controls.seed);
  if (controls.max_tasks) machine.max_tasks = *controls.max_tasks;
  if (controls.workers) machine.workers = *controls.workers;
  if (controls.memory_limit_mib) {
    const uint64_t bytes = *controls.memory_limit_mib << 20;  // the envelope bounds the MiB
    if (bytes < machine.reserved_bytes) return ErrorCode::Oom;
    if (ErrorCode e = vm::set_memory_limit(machine, bytes); e != ErrorCode::Ok) return e;
  }
  if (controls.instruction_limit) machine.instruction_limit = *controls.instruction_limit;
  return ErrorCode::Ok;
}

namespace {

// The reply to a run that ended well: the response file's JSON, written again.
void response_reply(std::string& out, const std::string& response, const std::string& printed) {
  struct stat st {};
  if (::stat(response.c_str(), &st) != 0) {
    write_error_reply(out, "protocol", kResponseMissing, "program did not write a response", printed);
    return;
  }
  // Only a plain file is read: a pipe left at the name would block the worker for good.
  if (!S_ISREG(st.st_mode)) {
    error_reply(out, "protocol", ErrorCode::Io, "cannot read response", printed);
    return;
  }
  platform::ReadResult file = platform::read_file_limited(response, kMaxResponseBytes);
  if (file.status == platform::ReadStatus::TooLarge) {
    error_reply(out, "protocol", ErrorCode::Limit, "response exceeds 64 MiB", printed);
    return;
  }
  if (file.status != platform::ReadStatus::Ok) {
    error_reply(out, "protocol", ErrorCode::Io, "cannot read response", printed);
    return;
  }
  std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  auto value = runtime::parse_json_value(text);
  Expected<std::string, ErrorCode> result = value ? runtime::value_to_json_text(value->value)
                                                  : Expected<std::string, ErrorCode>(unexpected(value.error()));
  // The result goes into the reply as it is, so it must be UTF-8 like the rest of the line.
  if (!result || !platform::is_valid_utf8(*result)) {
    write_error_reply(out, "protocol", kResponseInvalid, "program wrote invalid response JSON", printed);
    return;
  }
  write_ok_reply(out, *result, printed);
}

// Removes the run's files, and with them the private temporary directory, which the next
// run makes afresh.
void remove_run_files(const WorkerTempPaths& temps) {
  ::unlink(temps.request.c_str());
  ::unlink(temps.response.c_str());
  ::unlink(temps.bytecode.c_str());
  remove_temp_directory();
}

}  // namespace

void bridge_run_program(std::string& out, std::string_view op, const std::string& program,
                        const std::optional<std::string>& compiler, const WorkerTempPaths& temps,
                        const VmControls& controls) {
  const bool from_source = op == "run";
  if (from_source) {
    if (!compiler) return error_reply(out, "compile", ErrorCode::Io, "compiler bytecode not found");
    if (std::optional<CompileError> failed = compile_source(*compiler, program, temps.bytecode)) {
      return compile_error_reply(out, *failed);
    }
  }
  std::vector<uint8_t> bytes;
  auto chunk = bytecode::load_chunk_file(from_source ? temps.bytecode : program, &bytes);
  if (!chunk) {
    if (chunk.error().code == ErrorCode::Io) return error_reply(out, "load", ErrorCode::Io, "cannot read bytecode");
    return error_reply(out, "load", chunk.error().code, chunk.error().message);
  }

  std::unique_ptr<vm::Vm> machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  if (ErrorCode e = apply_vm_controls(*machine, controls); e != ErrorCode::Ok) {
    return error_reply(out, "run", e, "cannot apply VM controls");
  }
  vm::capture_output(*machine);
  vm::set_program_args(*machine, {temps.request, temps.response});
  runtime::install_runtime_host(*machine, std::string(bytes.begin(), bytes.end()));

  const ErrorCode result = vm::run_vm(*machine);
  const std::string printed = vm::captured_output(*machine).value_or(std::string());
  if (result != ErrorCode::Ok) return error_reply(out, "run", result, machine->error.message, printed);
  machine.reset();  // its worker threads and files are done before the response is read
  response_reply(out, temps.response, printed);
}

void bridge_run_operation(std::string& out, const vm::JsonValue& request, std::string_view op,
                          const VmControls& controls, BridgeOutcome& outcome) {
  const vm::JsonValue* path = request_member(request, "path");
  if (!path || path->type != vm::JsonValue::Type::String) {
    return error_reply(out, "protocol", ErrorCode::Schema, "missing path");
  }
  const vm::JsonValue* input = request_member(request, "input");
  if (!input) return error_reply(out, "protocol", ErrorCode::Schema, "missing input");
  Expected<std::string, ErrorCode> normalised = normalise_input(*input);
  if (!normalised) return error_reply(out, "protocol", normalised.error(), "unsupported input JSON");

  Expected<std::string, ProgramPath> program = program_path(path->text);
  if (!program) {
    return error_reply(out, "load", ErrorCode::Io,
                       program.error() == ProgramPath::NotFound ? "program file not found"
                                                                : "cannot resolve program path");
  }

  const bool from_source = op == "run";
  // Looked up before the working directory changes, so a relative setting names the same file
  // it names for the worker.
  std::optional<std::string> compiler;
  if (from_source) compiler = find_compiler_bytecode();

  const WorkerTempPaths temps{temp_path("tuvo-worker-request"), temp_path("tuvo-worker-response"),
                              temp_path("tuvo-worker-bytecode")};
  // The input may be secret: the request file is made exclusively, readable by its owner only.
  if (!write_private_file(temps.request, *normalised)) {
    error_reply(out, "protocol", ErrorCode::Io, "cannot write request");
    return remove_run_files(temps);
  }
  // A path descriptor: enough to return to, and it needs no read right on the directory.
  const int saved_dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (saved_dir < 0) {
    error_reply(out, "run", ErrorCode::Io, "cannot read working directory");
    return remove_run_files(temps);
  }
  bool moved = false;
  if (from_source) {
    // A canonical path always has a parent directory.
    if (::chdir(std::filesystem::path(*program).parent_path().c_str()) != 0) {
      error_reply(out, "run", ErrorCode::Io, "cannot enter program directory");
      ::close(saved_dir);
      return remove_run_files(temps);
    }
    moved = true;
  }
  bridge_run_program(out, op, *program, compiler, temps, controls);
  if (moved && ::fchdir(saved_dir) != 0) outcome.stop_worker = true;
  ::close(saved_dir);
  remove_run_files(temps);
}

}  // namespace tuvo::cli

// The worker bridge: `tuvo bridge-worker` turns the tool into a worker that another process
// drives over its standard streams, one JSON request per input line and exactly one JSON
// reply line per request, in order.
//
// Replies are filled into one fixed text template rather than built by a serializer, so
// every reply has the same members in the same order and a reader can rely on its first and
// last bytes. Every string member goes through `json_quote`; an operation's result is a JSON
// text inserted as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error_code.hpp"
#include "vm/info/json_tree.hpp"

namespace tuvo::runtime {
struct LiveInstances;
}
namespace tuvo::vm {
struct Vm;
}

namespace tuvo::cli {

struct CompileError;

// The name of the engine in every reply's `execution` member, and the version beside it.
inline constexpr std::string_view kBridgeEngine = "tuvo-register-vm";
inline constexpr std::string_view kBridgeVersion = "4.1.0";

// The longest request line, its line feed included, and the longest response file.
inline constexpr uint64_t kMaxRequestLineBytes = 67'108'864;
inline constexpr uint64_t kMaxResponseBytes = 67'108'864;

// The five optional limits of one request, applied to each machine the request makes.
struct VmControls {
  std::optional<uint64_t> seed;
  std::optional<uint64_t> memory_limit_mib;
  std::optional<uint64_t> instruction_limit;
  std::optional<uint64_t> max_tasks;
  std::optional<uint64_t> workers;
};

// Applies the limits to a fresh machine in their fixed order: seed, max_tasks, workers, the
// memory limit (16 when it is below the machine's reserved bytes, else the heap's code), the
// instruction limit. Absent limits keep the machine's defaults. The first failing code.
ErrorCode apply_vm_controls(vm::Vm& machine, const VmControls& controls);

// The code and message a failed compilation is reported with: "project build failed" (15)
// for a failed project build, the machine's error for a failed compiler run, else the error's
// own code and message.
std::pair<ErrorCode, std::string> compile_error_outcome(const CompileError& error);

// What the worker must do after a reply besides going on.
struct BridgeOutcome {
  // The working directory could not be restored: after this reply every later request
  // would run somewhere else, so the worker ends with status 1.
  bool stop_worker = false;
};

// The JSON string literal of `text`: \t \n \r \" \\ by name, the other C0 controls and
// U+007F..U+009F as \u00xx (lowercase), every other code point as its UTF-8 bytes. Bytes that
// are not UTF-8 are written as U+FFFD, so a reply is always UTF-8.
std::string json_quote(std::string_view text);

// Append one reply line (without its line feed) to `out`.
void write_error_reply(std::string& out, std::string_view phase, std::string_view code,
                       std::string_view message, std::string_view stdout_text);
void write_ok_reply(std::string& out, std::string_view result, std::string_view stdout_text);

// The member `key` of a request object (the last one when the key repeats), or null.
const vm::JsonValue* request_member(const vm::JsonValue& request, std::string_view key);

// The reply (without its line feed) to one request line, line feed included. `live` is the
// worker's registry of live instances (none in a build without them).
std::string bridge_handle_request(std::string_view line, runtime::LiveInstances* live,
                                  BridgeOutcome* outcome = nullptr);

// The temporary files of one program run: the request the program reads, the response it
// writes and (for a source program) the compiled bytecode.
struct WorkerTempPaths {
  std::string request;
  std::string response;
  std::string bytecode;
};

// Runs one program whose input is already in `temps.request` and appends its reply: `op` is
// "run" (compile the source at `program` with `compiler`, absent when none was found) or
// "run_tubc" (run the bytecode file at `program`). `program` is canonical.
void bridge_run_program(std::string& out, std::string_view op, const std::string& program,
                        const std::optional<std::string>& compiler, const WorkerTempPaths& temps,
                        const VmControls& controls);

// The operations the dispatch calls; each appends exactly one reply to `out`. The run
// operation prepares a run (its checks, the request file, the working directory), calls
// bridge_run_program and cleans up after it.
void bridge_run_operation(std::string& out, const vm::JsonValue& request, std::string_view op,
                          const VmControls& controls, BridgeOutcome& outcome);
// The live operations drive the instances of `live`; without a registry every one of them is
// answered as unsupported.
void bridge_live_op(std::string& out, const vm::JsonValue& request, std::string_view op,
                    const VmControls& controls, runtime::LiveInstances* live,
                    BridgeOutcome& outcome);

// The worker loop over standard input and standard output; the exit status: 0 at the end of
// the input, 1 when the worker breaks off.
int cmd_bridge_worker();

}  // namespace tuvo::cli

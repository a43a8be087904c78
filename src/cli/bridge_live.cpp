// The bridge's live operations: starting a live instance from a source or bytecode file, and
// observing, inspecting, pausing, resuming and deleting instances of the worker's registry.
// Every failure is an error reply with phase "live" and empty stdout.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "bytecode/chunk.hpp"
#include "cli/bridge.hpp"
#include "cli/bridge_live.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/temp_files.hpp"
#include "platform/error_code.hpp"
#include "platform/files.hpp"
#include "runtime/live_instances.hpp"
#include "runtime/live_registry.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::cli {
namespace {

using runtime::ErrorPayload;
using runtime::LiveInstance;
using runtime::LiveInstances;
using runtime::LiveState;
using vm::JsonValue;

constexpr std::string_view kInstanceFailed = "live instance failed";

// Pairs a code with wording chosen here. Where only a code is known, the callers use
// runtime::runtime_error_code_name instead, which makes the whole payload from the code.
ErrorPayload failure(ErrorCode code, std::string message) { return ErrorPayload{code, std::move(message)}; }

void live_error(std::string& out, const ErrorPayload& error) {
  write_error_reply(out, "live", error_code_name(error.code), error.message, "");
}

// Serializes into a string of its own first, so nothing reaches `out` until the result is known to
// have a text, and the request still gets exactly one reply.
void live_ok(std::string& out, const JsonValue& result, std::string_view stdout_text = "") {
  std::string text;
  // Every result is built here from finite numbers, so it always has a text.
  if (!vm::write_json(result, text)) return live_error(out, runtime::runtime_error_code_name(ErrorCode::Schema));
  write_ok_reply(out, text, stdout_text);
}

JsonValue text(std::string_view s) { return JsonValue::of_string(std::string(s)); }
JsonValue state_text(LiveState state) { return text(runtime::live_state_name(state)); }

// A required text key: its value, or the "missing {key}" reply already written.
const std::string* required_text(std::string& out, const JsonValue& request, std::string_view key) {
  // An absent key and a value of another type get the same reply: {"handle": 5} is answered
  // "missing handle". An empty string passes. The returned pointer leads into `request`, so it is
  // good only as long as the request is.
  const JsonValue* v = request_member(request, key);
  if (!v || v->type != JsonValue::Type::String) {
    live_error(out, failure(ErrorCode::Schema, "missing " + std::string(key)));
    return nullptr;
  }
  return &v->text;
}

// The registry entry of `handle`, or null with the not-found reply already written, so a caller
// that gets null must return without writing another. The pointer leads into the registry and must
// not be used once delete_live has erased the entry.
LiveInstance* find_instance(std::string& out, LiveInstances& live, const std::string& handle) {
  auto it = live.instances.find(handle);
  if (it != live.instances.end()) return &it->second;
  live_error(out, runtime::runtime_error_code_name(ErrorCode::NotFound));
  return nullptr;
}

JsonValue error_member(const ErrorPayload& error) {
  return JsonValue::of_object({{"code", text(error_code_name(error.code))}, {"message", text(error.message)}});
}

// The canonical path of an existing regular file, or the failure to report.
Expected<std::string, ErrorPayload> live_program_path(const std::string& given) {
  std::error_code ec;
  // A path holding a NUL byte would name a different file at the system's interface.
  if (given.find('\0') != std::string::npos || !std::filesystem::is_regular_file(given, ec)) {
    return unexpected(failure(ErrorCode::Io, "program file not found"));
  }
  // This can still fail after the check above, for example when the file is removed in between;
  // then the system's own message is reported.
  std::filesystem::path resolved = std::filesystem::canonical(given, ec);
  if (ec) return unexpected(failure(ErrorCode::Io, ec.message()));
  return resolved.string();
}

// The start of an instance once its program path is canonical; `bytecode` is the temporary
// file a source is compiled into.
Expected<std::string, ErrorPayload> start_instance(LiveInstances& live, bool from_source,
                                                   const std::string& program,
                                                   const std::string& bytecode,
                                                   const VmControls& controls, bool& stop_worker) {
  // The compiler is found and run before the working directory changes, so a relative path still
  // means what it means for the worker.
  if (from_source) {
    std::optional<std::string> compiler = find_compiler_bytecode();
    if (!compiler) return unexpected(failure(ErrorCode::Io, "compiler bytecode not found"));
    if (std::optional<CompileError> failed = compile_source(*compiler, program, bytecode)) {
      auto [code, message] = compile_error_outcome(*failed);
      return unexpected(failure(code, std::move(message)));
    }
  }
  // The bytes are in memory before any change of directory, and the maximum limit means that no
  // size is refused here. Every status but Ok ends as an Io failure, with a fixed message when the
  // reader gave none.
  platform::ReadResult file =
      platform::read_file_limited(from_source ? bytecode : program, std::numeric_limits<uint64_t>::max());
  if (file.status != platform::ReadStatus::Ok) {
    return unexpected(failure(ErrorCode::Io, file.error.empty() ? "cannot read bytecode" : file.error));
  }
  // A bytecode program runs in the worker's own directory, so there is nothing to save or restore
  // on this path.
  if (!from_source) return run_program_for_live(live, file.bytes, controls);
  // A source program runs in its own directory. A path descriptor is enough to return to,
  // and it needs no read right on the directory.
  const int saved_dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (saved_dir < 0) return unexpected(failure(ErrorCode::Io, platform::system_error_text(errno)));
  std::filesystem::path parent = std::filesystem::path(program).parent_path();
  if (::chdir(parent.empty() ? "." : parent.c_str()) != 0) {
    // The code is kept before close, which may overwrite errno.
    const int err = errno;
    ::close(saved_dir);
    return unexpected(failure(ErrorCode::Io, platform::system_error_text(err)));
  }
  // The result is held, not returned at once, because the directory has to be restored whether the
  // program succeeded or failed.
  Expected<std::string, ErrorPayload> handle = run_program_for_live(live, file.bytes, controls);
  // The instance stays valid when the way back fails, so its handle is still returned and the
  // reply is still written; only the flag tells the worker to end afterwards.
  if (::fchdir(saved_dir) != 0) stop_worker = true;
  ::close(saved_dir);
  return handle;
}

// Answers both start operations: resolves the path, has start_instance produce a handle, clears
// the temporary files, then reads the program's output and its registered names back from the
// registry for the reply.
void start_live(std::string& out, const JsonValue& request, std::string_view op,
                const VmControls& controls, LiveInstances& live, BridgeOutcome& outcome) {
  const std::string* path = required_text(out, request, "path");
  if (!path) return;
  Expected<std::string, ErrorPayload> program = live_program_path(*path);
  if (!program) return live_error(out, program.error());
  // The name is made for a bytecode start too, although only a source start writes to it. The
  // unlink below ignores its result, since there may be no file. Cleanup comes before the handle
  // is checked, so a failed start leaves no temporary file either.
  const std::string bytecode = temp_path("tuvo-live-bytecode");
  Expected<std::string, ErrorPayload> handle =
      start_instance(live, op == "start_live", *program, bytecode, controls, outcome.stop_worker);
  ::unlink(bytecode.c_str());
  remove_temp_directory();
  if (!handle) return live_error(out, handle.error());

  Expected<std::string, ErrorPayload> printed = runtime::live_instance_output(live, *handle);
  Expected<std::vector<std::string>, ErrorPayload> names = runtime::live_instance_lookup(live, *handle);
  if (!printed) return live_error(out, printed.error());
  if (!names) return live_error(out, names.error());
  JsonValue name_list = JsonValue::of_array();
  for (std::string& name : *names) name_list.array.push_back(JsonValue::of_string(std::move(name)));
  // The state is written as a constant because run_program_for_live enters each new instance as
  // Quiescent. The program's printed text travels as the reply's stdout, not inside the result.
  live_ok(out,
          JsonValue::of_object({{"handle", text(*handle)},
                                {"names", std::move(name_list)},
                                {"state", state_text(LiveState::Quiescent)}}),
          *printed);
}

// The keys are checked in the order handle, name, evidence, and the first one missing decides the
// reply: a request with none of them is told "missing handle".
void observe_live(std::string& out, const JsonValue& request, LiveInstances& live) {
  const std::string* handle = required_text(out, request, "handle");
  if (!handle) return;
  const std::string* name = required_text(out, request, "name");
  if (!name) return;
  // Evidence may be JSON of whatever type, so only its presence is checked here; judging the value
  // is left to live_submit_observation.
  const JsonValue* evidence = request_member(request, "evidence");
  if (!evidence) return live_error(out, failure(ErrorCode::Schema, "missing evidence"));
  Expected<JsonValue, ErrorPayload> result = runtime::live_submit_observation(live, *handle, *name, *evidence);
  if (!result) return live_error(out, result.error());
  live_ok(out, *result);
}

// The inspection of a failed instance: its stored inspection while the revision still
// matches, else the partial object. A failed instance is never inspected again.
Expected<JsonValue, ErrorPayload> failed_inspection(const LiveInstance& instance, const std::string& name) {
  // The current revision is asked for first, so a name the registry refuses is an error even if an
  // inspection is stored under it.
  Expected<uint64_t, ErrorCode> revision = runtime::live_registration_revision(instance.vm->live_registry, name);
  if (!revision) return unexpected(runtime::runtime_error_code_name(revision.error()));
  auto cached = instance.inspections.find(name);
  if (cached != instance.inspections.end()) {
    // The stored document counts only if its revision is an unsigned number equal to the current
    // one. With 3 stored and 4 current, the answer is partial_inspection(4), not the older
    // document.
    const JsonValue* r = runtime::json_member(cached->second.document, "revision");
    if (r && r->type == JsonValue::Type::Unsigned && r->u == *revision) return cached->second.document;
  }
  return runtime::partial_inspection(*revision);
}

// Inspects the cell on the machine, turns the value into its wire form and stores that under
// `name`. The stored copy is what failed_inspection can fall back on later, so a storing error
// fails the whole inspection.
Expected<JsonValue, ErrorPayload> fresh_inspection(LiveInstance& instance, const std::string& name) {
  vm::SlotResult inspection = runtime::inspect_live_registration(*instance.vm, name);
  if (!inspection.ok()) return unexpected(runtime::runtime_error_code_name(inspection.error()));
  Expected<JsonValue, ErrorPayload> wire = runtime::value_to_wire_json(inspection.slot);
  if (!wire) return wire;
  if (ErrorPayload e = runtime::store_live_inspection(instance, name, *wire); e.code != ErrorCode::Ok) {
    return unexpected(std::move(e));
  }
  return wire;
}

void inspect_live(std::string& out, const JsonValue& request, LiveInstances& live) {
  const std::string* handle = required_text(out, request, "handle");
  if (!handle) return;
  const std::string* name = required_text(out, request, "name");
  if (!name) return;
  LiveInstance* instance = find_instance(out, live, *handle);
  if (!instance) return;
  // The state picks the source: a failed instance is answered from stored data, and its machine is
  // left alone.
  Expected<JsonValue, ErrorPayload> inspection = instance->state == LiveState::Failed
                                                     ? failed_inspection(*instance, *name)
                                                     : fresh_inspection(*instance, *name);
  if (!inspection) {
    // A fatal code marks the instance failed for good: this request gets the error, and the next
    // inspection goes through failed_inspection. Other errors leave the state as it was.
    if (runtime::is_fatal_live_code(inspection.error().code)) instance->state = LiveState::Failed;
    return live_error(out, inspection.error());
  }
  live_ok(out, JsonValue::of_object({{"inspection", std::move(*inspection)},
                                     {"name", text(*name)},
                                     {"state", state_text(instance->state)}}));
}

// The instance named by the request's handle when it has not failed; otherwise the reply is
// written and the result is null.
LiveInstance* running_instance(std::string& out, const JsonValue& request, LiveInstances& live) {
  const std::string* handle = required_text(out, request, "handle");
  if (!handle) return nullptr;
  LiveInstance* instance = find_instance(out, live, *handle);
  if (!instance) return nullptr;
  if (instance->state != LiveState::Failed) return instance;
  live_error(out, failure(ErrorCode::Task, std::string(kInstanceFailed)));
  return nullptr;
}

// Pausing an instance that is already suspended succeeds again and reports the same state. The
// queue length tells the client how many observations wait for resume_live.
void pause_live(std::string& out, const JsonValue& request, LiveInstances& live) {
  LiveInstance* instance = running_instance(out, request, live);
  if (!instance) return;
  instance->state = LiveState::Suspended;
  live_ok(out, JsonValue::of_object({{"queue", JsonValue::of_unsigned(instance->queue.size())},
                                     {"state", state_text(instance->state)}}));
}

// The event of one drained observation.
JsonValue drain_one(LiveInstance& instance) {
  // The entry is taken before its text is parsed, so a malformed one yields a single error event
  // and is not tried again on the next resume.
  runtime::QueuedObservation entry = runtime::take_queued_observation(instance);
  JsonValue name = text(entry.name);
  // Moves `name` out, which is sound because each path through drain_one builds just one event.
  auto failed = [&](const ErrorPayload& error) {
    return JsonValue::of_object({{"error", error_member(error)}, {"name", std::move(name)}, {"ok", JsonValue::of_bool(false)}});
  };
  auto evidence = vm::read_json(entry.observation);
  if (!evidence) return failed(failure(ErrorCode::Schema, evidence.error().message));
  Expected<JsonValue, ErrorPayload> result = runtime::live_observe(instance, entry.name, *evidence);
  if (!result) return failed(result.error());
  return JsonValue::of_object({{"name", std::move(name)}, {"ok", JsonValue::of_bool(true)}, {"result", std::move(*result)}});
}

void resume_live(std::string& out, const JsonValue& request, LiveInstances& live) {
  LiveInstance* instance = running_instance(out, request, live);
  if (!instance) return;
  // Set before draining: doing it after the loop would overwrite a Failed state that an
  // observation had caused.
  instance->state = LiveState::Quiescent;
  JsonValue events = JsonValue::of_array();
  // An error event alone does not stop the loop; only a failed instance does. With three entries
  // queued and the second one failing the instance, the reply holds two events, a queue of 1 and
  // the failed state. The loop ends only if take_queued_observation shortens the queue.
  while (!instance->queue.empty()) {
    events.array.push_back(drain_one(*instance));
    if (instance->state == LiveState::Failed) break;
  }
  live_ok(out, JsonValue::of_object({{"events", std::move(events)},
                                     {"queue", JsonValue::of_unsigned(instance->queue.size())},
                                     {"state", state_text(instance->state)}}));
}

void delete_live(std::string& out, const JsonValue& request, LiveInstances& live) {
  const std::string* handle = required_text(out, request, "handle");
  if (!handle) return;
  // The state is not looked at, so failed and suspended instances can be deleted too. Deleting the
  // same handle twice gives not found the second time.
  auto it = live.instances.find(*handle);
  if (it == live.instances.end()) return live_error(out, runtime::runtime_error_code_name(ErrorCode::NotFound));
  live.instances.erase(it);  // the machine goes, and the queued entries give back their charges
  // `handle` points into the request, not at the erased entry's key, so it is still good here.
  live_ok(out, JsonValue::of_object({{"handle", text(*handle)}, {"state", state_text(LiveState::Deleted)}}));
}

}  // namespace

Expected<std::string, ErrorPayload> run_program_for_live(LiveInstances& live,
                                                         std::span<const uint8_t> bytes,
                                                         const VmControls& controls) {
  auto chunk = bytecode::decode_chunk(bytes);
  if (!chunk) return unexpected(failure(chunk.error().code, chunk.error().message));
  std::unique_ptr<vm::Vm> machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  // The limits must be in place before run_vm, so that they govern the program's first run as
  // well. A limit that is refused ends the start before anything has run.
  if (ErrorCode e = apply_vm_controls(*machine, controls); e != ErrorCode::Ok) {
    return unexpected(runtime::runtime_error_code_name(e));
  }
  // Must come before the run: what is captured here becomes the stdout of the start reply.
  vm::capture_output(*machine);
  // The host gets a copy of the bytes, because `bytes` only views the caller's buffer while the
  // machine lives on in the registry.
  runtime::install_runtime_host(*machine, std::string(bytes.begin(), bytes.end()));
  // Only a live instance's program may register cells for later observation.
  machine->live = true;
  // On failure the machine is destroyed on return, and the text the program had printed goes with
  // it, as live error replies carry empty stdout.
  if (ErrorCode e = vm::run_vm(*machine); e != ErrorCode::Ok) {
    return unexpected(failure(e, machine->error.message));
  }
  // The number is taken before the registrations are inspected, so a failure there leaves a gap.
  // With next_handle at 4 the handle ends in _5; if the inspection fails, the next start gets _6.
  // Handles are therefore not reused.
  ++live.next_handle;
  std::string handle = "tuvoprog_" + live.prefix + "_" + std::to_string(live.next_handle);
  LiveInstance instance;
  instance.vm = std::move(machine);
  instance.state = LiveState::Quiescent;
  if (ErrorPayload e = runtime::live_inspection_value(instance); e.code != ErrorCode::Ok) {
    return unexpected(std::move(e));
  }
  // Entered last, after every step that can report a failure, so the registry holds no
  // half-started instance. Until here the local `instance` owns the machine and frees it on an
  // early return.
  live.instances.emplace(handle, std::move(instance));
  return handle;
}

void bridge_live_op(std::string& out, const vm::JsonValue& request, std::string_view op,
                    const VmControls& controls, runtime::LiveInstances* live, BridgeOutcome& outcome) {
  // Tested before the operation's name, so without a registry even an unknown operation gets this
  // reply, with phase "live".
  if (!live) {
    return write_error_reply(out, "live", error_code_name(ErrorCode::UnsupportedOperation),
                             "live instances are not available here", "");
  }
  // Both starts share one function, which looks at `op` again to tell source from bytecode.
  if (op == "start_live" || op == "start_live_tubc") return start_live(out, request, op, controls, *live, outcome);
  if (op == "observe_live") return observe_live(out, request, *live);
  if (op == "inspect_live") return inspect_live(out, request, *live);
  if (op == "pause_live") return pause_live(out, request, *live);
  if (op == "resume_live") return resume_live(out, request, *live);
  if (op == "delete_live") return delete_live(out, request, *live);
  // An unknown name is a fault of the request, not of an instance, hence the phase "protocol"
  // instead of "live".
  write_error_reply(out, "protocol", error_code_name(ErrorCode::UnsupportedOperation), "unknown operation", "");
}

}  // namespace tuvo::cli

// The virtual machine: the whole state of one running program.
//
// A `Vm` holds the chunk it executes (shared read-only with every task forked from it), its
// frames, limits and counters, its random generator, its memory account, its error record and
// the hooks through which the outside world is reached (program arguments, the host
// callback, captured output). `new_vm` takes only the chunk and starts everything else at a
// fixed default; the creator changes what it needs afterwards and then calls `run_vm`.
//
// The instruction loop reads a handful of these fields before every instruction (memory,
// cancellation, the instruction budget, the instruction pointer, the breakpoint), so they are
// plain fields of this record, tested without locks. A machine is driven by one thread at a
// time; the fields shared with other threads are counted handles: the cancel flag, the heap
// (whose published byte count is read without its lock), the work queue and the captured
// output buffer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytecode/chunk.hpp"
#include "bytecode/objects.hpp"
#include "bytecode/opcodes.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/error_code.hpp"
#include "vm/exec/frames.hpp"
#include "platform/net.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/identity_table.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/exec/dataset_exclusion.hpp"
#include "vm/exec/path_entry.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm_error.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::vm {

struct Vm;
struct CollectorOwner;
struct FastForms;
struct ProbabilisticServices;
struct SharedCell;
struct VmIdentityToken;
struct ClassHandle;

// Defaults of a new machine.
inline constexpr uint64_t kDefaultInstructionLimit = 50'000'000;
inline constexpr uint64_t kDefaultPathLimit = 64;
inline constexpr uint64_t kDefaultMaxTasks = 64;
inline constexpr uint64_t kDefaultSeed = 0x5455564F;
inline constexpr uint64_t kPcgMultiplier = 0x5851F42D4C957F2DULL;
inline constexpr uint64_t kPcgIncrement = 0x280AF6FDEECF029FULL;
inline constexpr uint32_t kMaxWorkers = 8;

// The host callback: a callable owned by the machine through which host calls that the
// machine does not serve itself reach the embedding program (the runtime host in the
// command-line tool). It is given the machine, the host-call index, the argument slots and
// the result slot, and returns a status (Ok on success).
class HostCallback {
 public:
  virtual ~HostCallback() = default;
  virtual ErrorCode invoke(Vm& vm, uint32_t index, std::span<const Slot> args, Slot& out) = 0;
};
using HostCallbackBox = std::unique_ptr<HostCallback>;

// Boxes any callable with the signature of `HostCallback::invoke` (move-only ones too).
template <class F>
HostCallbackBox make_host_callback(F fn) {
  struct Box final : HostCallback {
    explicit Box(F f) : fn(std::move(f)) {}
    ErrorCode invoke(Vm& vm, uint32_t index, std::span<const Slot> args, Slot& out) override {
      return fn(vm, index, args, out);
    }
    F fn;
  };
  return std::make_unique<Box>(std::move(fn));
}

// Calls the callback once and then releases it.
ErrorCode invoke_host_callback_once(HostCallbackBox callback, Vm& vm, uint32_t index,
                                    std::span<const Slot> args, Slot& out);

// The text buffer that PRINT appends to instead of standard output, when one is set.
struct OutputCapture {
  PoisonLock lock;
  std::string text;
};
inline constexpr uint64_t kCapturedOutputLimit = uint64_t{1} << 26;  // 64 MiB

// One class instance under construction (parallel to `construction_stack`, innermost last):
// which field default is running, the constructor's arguments, the OBJECT_NEW instruction
// that started it and where to resume when it completes.
struct ConstructionRecord {
  bool default_pending = false;
  uint64_t pending_field = 0;
  std::vector<Slot> arguments;
  HeapCharge arguments_charge;  // pays for `arguments`
  bytecode::Instruction instruction;
  uint64_t frame_depth = 0;  // frames when OBJECT_NEW ran
  uint64_t return_pc = 0;
  uint64_t next_field = 0;
  bool constructor_called = false;
};

// One function of a version-6 chunk, in entry order, with its member identity when it is a
// member function.
struct FunctionTableEntry {
  uint64_t entry = 0;
  uint32_t member = 0;  // nonzero for a member function
  uint32_t descriptor_key = 0;
  uint32_t member_number = 0;
};

// An entry of the live registry (host call `live_register`).
struct LiveRegistration {
  RcAny handle;     // optional
  RcAny collector;  // the registering machine's collector state
  Slot value;
};

// A foreign-function declaration kept by `ffi_declare`: its text and the heap charge that
// pays for it.
struct FfiDeclaration {
  std::string text;
  HeapCharge charge;
};

// An open socket of the machine's table (host call `socket_connect`), charged to the heap
// while it is open and closed when the entry goes.
struct SocketEntry {
  platform::NetConnection connection;
  HeapCharge charge;

  SocketEntry() = default;
  SocketEntry(SocketEntry&& o) noexcept : connection(o.connection), charge(std::move(o.charge)) {
    o.connection = platform::NetConnection{};
  }
  SocketEntry& operator=(SocketEntry&& o) noexcept {
    if (this != &o) {
      platform::net_close_connection(connection);
      connection = o.connection;
      o.connection = platform::NetConnection{};
      charge = std::move(o.charge);
    }
    return *this;
  }
  SocketEntry(const SocketEntry&) = delete;
  SocketEntry& operator=(const SocketEntry&) = delete;
  ~SocketEntry() { platform::net_close_connection(connection); }
};

struct Vm {
  // ---- The program -----------------------------------------------------------------------
  bytecode::ChunkPtr chunk;
  const bytecode::Instruction* code = nullptr;  // chunk->instructions.data()
  uint64_t code_size = 0;                       // chunk->instructions.size()
  std::vector<uint64_t> register_counts;        // one per function
  std::shared_ptr<const FastForms> fast_forms;  // how the loop runs each instruction

  // ---- Running, frames and limits ----------------------------------------------------------
  FrameStack frames;  // at most 64; the last is the top frame
  uint64_t pc = 0;
  uint64_t instruction_limit = kDefaultInstructionLimit;
  uint64_t instructions = 0;
  uint64_t memory_limit = kDefaultMemoryLimit;
  uint64_t reserved_bytes = 0;
  uint64_t reserved_allocations = 0;
  uint64_t state_transitions = 0;
  std::array<uint64_t, bytecode::kOpcodeCount> opcode_counts{};
  // Whether the instruction loop's fast forms keep `opcode_counts`: a creator that never reads
  // them (a run without statistics) turns it off, and the loop then skips the counting.
  bool count_opcodes = true;
  bool running = true;
  bool nested = false;
  uint64_t nested_base = 0;
  std::optional<uint32_t> breakpoint;
  bool breakpoint_hit = false;
  Rc<CancelFlag> cancel_flag;
  Slot result;
  VmError error;

  // ---- Messages left for the next recorded error ------------------------------------------
  std::optional<std::string> assert_message;
  bool durability_uncertain = false;
  std::optional<std::string> last_written_path;

  // ---- Memory and collection ---------------------------------------------------------------
  Rc<Heap> heap;
  Rc<CollectorOwner> collector_owner;
  Rc<VmIdentityToken> vm_identity_token;
  uint64_t instance_count = 0;  // class instances made since the last completed collection
  std::vector<ConstructionRecord> construction_records;
  std::vector<Rc<ClassHandle>> construction_stack;  // instances under construction

  // ---- Object tables of a version-6 chunk (built by the first step) ------------------------
  std::optional<bytecode::DescriptorMap> object_types;  // present once the tables are built
  // Function index to (descriptor key, member number), per member function.
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> member_functions;
  std::vector<FunctionTableEntry> function_table;  // ordered by entry instruction

  // ---- Randomness --------------------------------------------------------------------------
  uint64_t rng_state = 0;
  uint64_t rng_increment = kPcgIncrement;
  uint64_t seed = kDefaultSeed;

  // ---- Counters of the probabilistic and information code ---------------------------------
  uint64_t lineage = 0;
  uint64_t revision = 0;
  uint64_t last_derivation_id = 0;
  // The shared words of derivation nodes and step records (prob/shared_texts.cpp).
  std::shared_ptr<void> shared_texts;
  uint64_t path_limit = kDefaultPathLimit;
  uint64_t live_paths = 1;
  uint64_t next_dependency_id = 1;
  uint64_t next_information_id = 1;
  uint64_t next_effect_id = 1;
  uint64_t observations = 0;
  bool recording = false;
  std::vector<Rc<SharedCell>> shared_cells;
  std::vector<PathSplit> split_stack;                   // split paths, innermost last
  const ProbabilisticServices* prob_services = nullptr;  // null: the default services

  // ---- Restricted runs on behalf of native code ------------------------------------------
  uint64_t host_call_depth = 0;  // native-driven function calls in progress
  uint64_t restricted = 0;       // with host_call_depth > 0, also refuses array_push and plans
  // The dataset row budget: present while a plan function runs for a dataset query
  // (tracked materialisation; array_push is refused meanwhile), absent otherwise.
  std::optional<uint64_t> dataset_row_budget;
  std::vector<DatasetExclusion> exclusions;  // rows that tracked materialisation dropped

  // ---- Tasks -------------------------------------------------------------------------------
  bool workers_enabled = true;
  uint64_t workers = 1;
  uint64_t max_tasks = kDefaultMaxTasks;
  Rc<WorkQueue> work_queue;
  Rc<WorkSignal> work_signal;
  uint64_t fork_count = 0;
  // The unjoined tasks this machine counts against `max_tasks`, in its own program order:
  // those it forked and has not collected, those its forker counted when it forked this
  // machine (this one included), and those left unjoined by the tasks it joined. Nothing
  // another machine does meanwhile changes it, so a FORK's outcome never depends on timing.
  uint64_t counted_tasks = 0;
  std::vector<Rc<TaskHandle>> spawned_tasks;  // forked and not yet joined
  uint64_t task_group = 0;
  uint64_t next_task_group = 1;
  uint64_t task_group_depth = 0;
  std::vector<uint64_t> task_group_stack;

  // ---- Futures -------------------------------------------------------------------------------
  std::deque<Rc<FutureRecord>> ready_futures;  // waiting to be driven, first in first out
  AddressMap<std::vector<Rc<FutureRecord>>> future_waiters;  // by the awaited future's identity

  // ---- The outside world ---------------------------------------------------------------------
  std::vector<Rc<StringObject>> program_args;
  uint64_t arg_count = 0;
  HostCallbackBox host_callback;
  Rc<OutputCapture> output_capture;
  std::optional<std::unordered_map<std::string, std::string>> file_overlay;
  std::unordered_map<std::string, std::string> package_roots;
  std::map<std::string, LiveRegistration> live_registry;
  bool live = false;
  std::vector<FfiDeclaration> ffi_strings;  // foreign-function declarations, in order
  platform::DynamicLibrary ffi_library;     // none, or the library ffi_load loaded
  std::vector<SocketEntry> sockets;         // open TCP sockets, by index

  Vm() = default;
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;
  ~Vm();

  const bytecode::Chunk& program() const { return *chunk; }
  Frame& top_frame();
  const Frame& top_frame() const;
};

// A machine over `chunk` with every default. Never fails on a chunk the reader accepted.
std::unique_ptr<Vm> new_vm(bytecode::ChunkPtr chunk);

// Per-function register counts: functions ordered by entry own the instructions up to the
// next entry; a function gets one more than the highest register its instructions name (1
// for an empty body), in a version-6 chunk at least its declared count, never more than 256.
std::vector<uint64_t> compute_register_counts(const bytecode::Chunk& chunk);

// The processor count clamped to 1..8 (1 when unknown).
uint64_t default_worker_count(uint64_t processors);

// Lets go of the shared cells of a dropped machine that nothing else reaches (defined beside
// the cell's record, in info/shared_cells.cpp).
void release_shared_cells(std::vector<Rc<SharedCell>>& cells);

// ---- PCG32 ----------------------------------------------------------------------------------
// One PCG32 step with the XSH-RR output: advances `state` and returns the draw.
inline uint32_t pcg32_draw(uint64_t& state, uint64_t increment) noexcept {
  const uint64_t old = state;
  state = old * kPcgMultiplier + increment;
  const auto xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
  const auto rot = static_cast<uint32_t>(old >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}
void seed_rng(Vm& vm, uint64_t seed);
uint32_t next_u32(Vm& vm);
double next_unit(Vm& vm);
double next_gaussian(Vm& vm);

// ---- Configuration and accessors -------------------------------------------------------------
void set_program_args(Vm& vm, const std::vector<std::string>& args);
void set_host_callback(Vm& vm, HostCallbackBox callback);
// Starts capturing PRINT output into a fresh buffer.
void capture_output(Vm& vm);
// A copy of the captured text; none when no capture is set.
std::optional<std::string> captured_output(const Vm& vm);
// The name of the running function: "<main>" in the entry frame or without frames.
std::string current_function_name(const Vm& vm);
// Sets the machine's memory limit to `bytes` and its heap's limit to what the bytes reserved
// outside the heap leave of it. 16 when the reserved bytes alone exceed `bytes`; on any
// failure nothing changes.
ErrorCode set_memory_limit(Vm& vm, uint64_t bytes);
// The remaining memory budget: the limit minus the heap's use and the reserved bytes, 0 when
// negative.
uint64_t remaining_budget(const Vm& vm);
// The bytes counted against the memory limit: reserved bytes plus the heap's published use.
inline uint64_t memory_in_use(const Vm& vm) {
  return vm.reserved_bytes + heap_used(*vm.heap);
}

// ---- Running -----------------------------------------------------------------------------------
// Verifies the chunk and runs the program from `pc` until it stops. Ok when it halted,
// returned from its last frame or stopped at the breakpoint; otherwise the recorded code.
ErrorCode run_vm(Vm& vm);
// Runs instructions from `pc` while `running` is set; one instruction with `single_step`.
ErrorCode interpret_loop(Vm& vm, bool single_step);
// One instruction on the machine (the loop has already advanced `pc` past it).
ErrorCode execute_instruction(Vm& vm, const bytecode::Instruction& ins);

// Runs the function to completion on the calling thread and leaves a copy of its result in
// `out` (and in `return_register` of the caller's frame). Nothing is recorded on failure; the
// frames and `pc` are as they were on entry.
ErrorCode call_function(Vm& vm, uint32_t function, std::span<const Slot> args,
                        uint32_t return_register, Slot& out, MethodIdentity method = {});
// The same for a caller whose failure is the callee's (it passes the code on as its own):
// the text of an assert that failed inside stays for the report of that failure.
ErrorCode call_function_passing_failure(Vm& vm, uint32_t function, std::span<const Slot> args,
                                        uint32_t return_register, Slot& out);

// Pushes a frame for `function` (its register file sized by `register_counts`), reusing the
// storage of a popped frame when there is one. 16 when a version-6 charge is refused.
ErrorCode push_call_frame(Vm& vm, uint32_t function, uint64_t return_pc, uint32_t return_register,
                          MethodIdentity method);
// Pops the top frame, releasing its registers, and keeps its storage for reuse.
void pop_frame(Vm& vm);

}  // namespace tuvo::vm

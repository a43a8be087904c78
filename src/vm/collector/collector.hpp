// The cycle collector: the object graph, the full collection, the owner's lifetime and the
// checks that walk a value's reachable objects.
//
// Reference counting frees everything except groups of objects that refer to one another.
// The collector finds those groups by trial deletion rather than by tracing from roots: the
// machine's roots (registers, frames, host data, other threads' locals) are not enumerable
// from here, but every tracked object's strong count is. A collection puts every object it
// can find from its own lists (the class arena, the heap's cell list, the root registrations)
// into a graph, one node each, and counts, per node, the references found inside the graph.
// An object whose strong count exceeds those internal references plus the ones the collector
// itself explains (its own node reference, the arena's reference, its cell's pin) is held
// from outside: it and everything it reaches are live. Whatever is left is alive only
// through the graph; the collector empties those objects, which breaks every cycle through
// them, and then lets counting free them.
//
// The collector runs on the calling thread while the program waits, but other threads may
// hold objects of the same heap (tasks, futures, shared cells, the runtime host). It never
// waits for them: every object and cell lock is only tried, and a held lock abandons the
// whole collection without error. Waiting could deadlock against a thread that itself waits
// for a collector record, and a collection is always safe to give up, since nothing is
// released before the graph is complete and checked. Changes made by other threads while the
// graph is built are caught by the heap's `mutations` counter, which the write barrier bumps
// for every container in the graph; a changed counter abandons the run too.
//
// Release goes parents first: after the cycles are broken, the graph's references are dropped
// in an order where a node goes only once no other node of the graph refers to it. Each drop
// then frees at most one object's own contents while its children are still held by the
// graph, so freeing a long chain never recurses deeply and never frees an object that a later
// step still looks at. Members of broken cycles, which never reach that point, go last.
//
// An owner outlives its machine while values of the machine are held elsewhere: those values
// are registered as roots, and each removal of a root of a detached owner queues the owner on
// the current thread's collector registry and runs its collection there. Statuses are
// `ErrorCode::Ok` for success, else the code.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bytecode/opcodes.hpp"
#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Possibility;
struct JointState;
struct VmIdentityToken;

inline constexpr uint64_t kNoNode = ~uint64_t{0};

// The work units a collection may spend: `charge (n)` returns Ok to go on, or the code that
// ends the collection. A budget without a function always goes on. A machine's instruction
// budget is charged in line, since a collection charges one unit per slot and per node.
struct CollectorBudget {
  void* data = nullptr;
  ErrorCode (*charge_fn)(void*, uint64_t) = nullptr;
  const InstructionBudget* machine = nullptr;  // set by instructions()

  ErrorCode charge(uint64_t n) const {
    if (machine) {
      // As charge_instruction_budget: 19 when cancelled, 17 when fewer than n units remain.
      if (machine->cancel && machine->cancel->load(std::memory_order_acquire)) {
        return ErrorCode::Cancelled;
      }
      if (!machine->instruction_count) return ErrorCode::Ok;
      const uint64_t count = *machine->instruction_count;
      const uint64_t limit = machine->instruction_limit;
      const uint64_t left = limit > count ? limit - count : 0;
      if (left < n) [[unlikely]] return ErrorCode::Limit;
      *machine->instruction_count = count + n;
      return ErrorCode::Ok;
    }
    return charge_fn ? charge_fn(data, n) : ErrorCode::Ok;
  }
  // What n charges of one unit each, one after the other, leave: Ok when n units remain;
  // otherwise the units that remain are spent and the code is the one the first refused unit
  // gives. A machine's budget is charged at once.
  ErrorCode charge_each(uint64_t n) const {
    if (!machine || !machine->instruction_count) {
      for (uint64_t i = 0; i < n; ++i) {
        if (ErrorCode e = charge(1); e != ErrorCode::Ok) return e;
      }
      return ErrorCode::Ok;
    }
    if (n == 0) return ErrorCode::Ok;
    if (machine->cancel && machine->cancel->load(std::memory_order_acquire)) {
      return ErrorCode::Cancelled;
    }
    const uint64_t count = *machine->instruction_count;
    const uint64_t limit = machine->instruction_limit;
    const uint64_t left = limit > count ? limit - count : 0;
    if (left < n) [[unlikely]] {
      *machine->instruction_count = count + left;
      return ErrorCode::Limit;
    }
    *machine->instruction_count = count + n;
    return ErrorCode::Ok;
  }
  static CollectorBudget unlimited() { return {}; }
  // Charges a machine's instruction budget (19 when cancelled, 17 when short).
  static CollectorBudget instructions(const InstructionBudget& budget);
};

// What a collection runs once between its tracing and its marking.
struct CollectorAction {
  void* data = nullptr;
  void (*run_fn)(void*) = nullptr;

  void run() const {
    if (run_fn) run_fn(data);
  }
};

// The result of a collection: completed, abandoned (not completed, no error) or an error.
struct CollectorOutcome {
  bool completed = false;
  ErrorCode error = ErrorCode::Ok;
};

// ---- The graph -------------------------------------------------------------------------------

// The first index slot probed for a key: (rotate_right(key, 4) × 0x9E3779B9) AND (capacity − 1).
uint64_t collector_probe_start(uint64_t key, uint64_t capacity) noexcept;
// The node of the object at `key`, or kNoNode.
uint64_t collector_find_node(const CollectorArrays& arrays, uint64_t key) noexcept;
// The key of a managed reference: its object's data address (0 for kind 0).
uint64_t collector_key(const ManagedRef& ref) noexcept;

// Interns the object, adding `weight` to its internal count, and returns its node (kNoNode
// when the arrays are deferring and the insertion was recorded instead). Takes both
// references.
Expected<uint64_t, ErrorCode> intern_node(CollectorArrays& arrays, ManagedRef ref, uint64_t weight,
                                          Rc<CollectorCell> cell, const CollectorBudget& budget);
// Interns each managed object the slot refers to, with weight 1, and appends an edge to it.
[[nodiscard]] ErrorCode trace_slot(CollectorArrays& arrays, const Slot& slot,
                                   const CollectorBudget& budget);
// Traces one object by its kind; not completed when its lock is held.
CollectorOutcome trace_node(CollectorArrays& arrays, const ManagedRef& ref,
                            const CollectorBudget& budget);
// Interns, with weight 0, every object the source arrays hold.
[[nodiscard]] ErrorCode seed_from_arrays(CollectorArrays& target, const CollectorArrays& source,
                                         const CollectorBudget& budget);
// Writes the node index's free slots once it is first used (what interning does first).
void ready_collector_index(CollectorArrays& arrays) noexcept;
// Empties the arrays in place, keeping their capacities.
void clear_collector_arrays(CollectorArrays& arrays);
// Clears what the node's object holds: 0 more to do, 1 done, 2 its lock is held.
int break_cycle(CollectorNode& node, uint64_t budget);
// Drops the cells whose container is gone, keeping the order of the rest.
void prune_cell_list(AccountedVec<Rc<CollectorCell>>& cells);

// ---- Full collection ---------------------------------------------------------------------

// One full collection over the given lists; the caller holds the arena's lock,
// `registrations_lock`, the lock of `pending_arrays` and that of `arrays`. Entries of the
// arena and dead registrations are filtered out in place.
CollectorOutcome collector_mark(std::vector<Rc<ArenaEntry>>& arena,
                                AccountedVec<RegistrationRecord>& registrations,
                                const CollectorBudget& budget, CollectorArrays& arrays,
                                const CollectorAction& action, const Rc<Heap>& heap);
// A full collection of the owner when all four of its locks can be had at once.
CollectorOutcome collector_run(CollectorOwner& owner, const CollectorBudget& budget,
                               const CollectorAction& action);

// ---- The running machine's collections ------------------------------------------------------

// What the collector's entries for a running machine read and change of it. The machine fills
// one from its record (`collector_machine`, defined in exec/), so nothing here reads the Vm
// record and a change to that record rebuilds no file of this folder.
struct CollectorMachine {
  const Rc<CollectorOwner>* owner = nullptr;      // the machine's collector (may be empty)
  const Rc<Heap>* heap = nullptr;
  const Rc<VmIdentityToken>* identity = nullptr;  // the token its class instances carry
  bool constructing = false;                      // an object is under construction
  InstructionBudget budget;                       // its instruction budget
  uint64_t* instance_count = nullptr;  // class instances since the last completed collection
  uint64_t reserved_bytes = 0;
  uint64_t memory_limit = 0;
  CollectorAction release;  // drops the machine's own references (frames, result, cells)
};
CollectorMachine collector_machine(Vm& vm);

// The stop-the-world collection of a running machine, charged to its instruction budget.
// Ok when it completed, was abandoned or could not start (a pending construction, the graph
// held by another collection); 17 or 19 from the budget, 16 from the graph's growth.
CollectorOutcome collect_garbage_outcome(Vm& vm);
CollectorOutcome collect_garbage_outcome(const CollectorMachine& machine);
[[nodiscard]] ErrorCode collect_garbage(Vm& vm);
// One call of the incremental pass: at most this many steps.
inline constexpr uint64_t kCollectorStepsPerCall = 128;
struct CyclesOutcome {
  bool error = false;
  ErrorCode code = ErrorCode::Ok;
  bool completed = false;  // a pass completed in this call
};
// Runs up to 128 steps of the incremental pass, starting one (minor, or forced with `force`)
// when none runs; a force given to a running pass is ignored. A held lock pauses the pass
// until the next call; a change to a traced container seen from the third sub-phase on
// restarts it. Nothing runs while an object is under construction.
CyclesOutcome collect_cycles(Vm& vm, bool force);
CyclesOutcome collect_cycles(const CollectorMachine& machine, bool force);
// The collection rule applied before each instruction: Ok lets the instruction run, any other
// code fails it. A collection short of memory never fails the instruction: it arms the
// heap's `collect_retry` instead. It reads the machine's record and is defined beside it, in
// exec/collector_trigger.cpp.
[[nodiscard]] ErrorCode collect_before_step(Vm& vm, bytecode::Opcode op);

// ---- Owner lifetime and roots --------------------------------------------------------------

// A value exported from a machine: the registration that keeps its objects rooted (absent for
// values that reach no traced object), the owner, and the slot. A failure has the code in an
// empty slot.
struct RootedSlot {
  Rc<RegistrationHandle> handle;
  Rc<CollectorOwner> owner;
  Slot slot = Slot::empty();

  static RootedSlot failure(ErrorCode code) {
    RootedSlot r;
    r.slot = Slot::empty(code);
    return r;
  }
  bool ok() const noexcept { return !slot.is_empty(); }
  ErrorCode error() const noexcept { return slot.empty_code(); }
};

// True when the slot refers to an object the collector traces (through a link or its value).
bool reaches_traced_object(const Slot& slot) noexcept;
// Checks that everything the slot reaches is an object the owner collects (18 for one of
// another heap or one without a cell, 22 for an incomplete class instance or while another
// collection holds the owner's graph), then registers it as `scan_slot_roots` does. On
// failure the slot is dropped.
RootedSlot scan_task_roots(const Rc<CollectorOwner>& owner, Slot slot);
// Registers a copy of the slot as a root of the owner, without checking what it reaches
// (88 bytes and 5 collector edges per registration). A slot that reaches no traced object
// gets no handle; an exhausted id space gives 16.
RootedSlot scan_slot_roots(const Rc<CollectorOwner>& owner, Slot slot);

// Puts the owner on the current thread's collector registry.
void registry_push(Rc<CollectorOwner> owner);
// Runs the collections the current thread's registry is waiting for; 22 when one could not
// complete (the owner stays queued).
[[nodiscard]] ErrorCode registry_flush();
// Part of dropping a machine (after its workers have stopped): detaches the owner and
// collects with the machine's own state emptied, so what only the machine held is freed.
void vm_release_collector(Vm& vm);

// Sets phase 2 on every container and class instance the value reaches, so that later changes
// to them count as mutations. 22 while another collection holds the owner's graph.
ErrorCode trace_reachable(Vm& vm, const Slot& value);
// Checks that everything the value reaches belongs to this machine and registers a copy as a
// collector root. Without `force`, a pending construction gives 22.
RootedSlot collect_live_roots(Vm& vm, const Slot& value, bool force);
// The check of collect_live_roots alone, with its charges and codes, for a caller that would
// drop the registration at once (the value stays where the machine's own roots reach it).
ErrorCode check_live_roots(Vm& vm, const Slot& value, bool force);

// What collect_live_roots' walk of a value would find, counted by the host call that has just
// built it: the budget units of its tracing (each slot and each reference interned), its
// objects and its edges. Every object must be one the call made during the call, each with
// its cell in the heap's list and none reachable twice or from elsewhere.
struct CountedWalk {
  uint64_t units = 0;
  uint64_t nodes = 0;
  uint64_t edges = 0;
};
// Hands the counts of the value to the next collect_live_roots on this thread: when that is
// given this very value, and the graph storage has the room and the budget the units, it
// charges and checks as the walk would without tracing. Any other value takes the walk.
void expect_counted_walk(const Slot& value, const CountedWalk& counts);
// Tells the next check_live_roots on this thread that this very value has just passed the
// check (made by the caller, which charged it): that check succeeds without walking again.
void expect_checked_value(const Slot& value);

// Moves the payload out of an object that only the caller (and its cell's pin) holds, giving
// its bytes back to the heap; the caller's reference is consumed on success. 18 when others
// hold it, 22 when its pin cannot be released at once.
Expected<Possibility, ErrorCode> reclaim_unique_possibility(Heap& heap, Rc<Possibility>& object);
Expected<JointState, ErrorCode> reclaim_unique_joint(Heap& heap, Rc<JointState>& object);

}  // namespace tuvo::vm

// Value capture: the one routine that copies values between registers, heaps and machines.
//
// Register copies share payloads by reference count, and many payloads are containers
// changed in place under their locks. Whenever a value is stored into a longer-lived
// structure, handed to another task or frozen, it is captured instead: copied into a target
// machine so that the copy shares no mutable container with the source. A `SnapshotContext`
// serves one logical capture (one built value, one fork, one join, one snapshot, one host-call
// argument); its tables map every source object to its copy, so shared parts and cycles are
// copied with the same sharing and each source object is copied once per context.
//
// The two flags select the mode:
//  - plain (both clear): a copy into the same machine; no checks;
//  - `transfer`: a copy into another machine's heap (fork, join, results of the runtime);
//  - `snapshot`: an immutable copy of the current state, reading through information cells,
//    refusing kinds that have no immutable form, and freezing the containers it builds.
// In the last two modes every captured value, nested ones included, takes one unit of the
// target's instruction budget, at most 64 captures nest, and the target's cancel flag is read.
//
// Source locks are only tried, never waited for: a lock held elsewhere fails the capture with
// 22 at once, so a capture never blocks on another thread and never deadlocks on a cycle.
// Every failure leaves the source untouched; copies already entered in the tables stay there
// until the context is dropped.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/identity_table.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct StateDist;

struct SnapshotContext {
  IdentityTable classes;          // class instance to its instance in the target
  IdentityTable arrays;           // array to its copy
  IdentityTable maps;             // map to its copy
  IdentityTable joint_states;     // joint state to its copy
  IdentityTable state_nodes;      // state-graph node to its copy
  IdentityTable derivations;      // derivation node to its copy
  IdentityTable sets;             // set to its copy
  IdentityTable generators;       // generator to its copy (transfer)
  IdentityTable futures;          // future to its copy (transfer)
  IdentityTable claims;           // claim record to its copy (transfer)
  IdentityTable planned_effects;  // planned effect to its copy (transfer)
  IdentityTable strings;          // text (by the address of its bytes) to its copy
  uint64_t depth = 0;             // nesting of captures in the transfer and snapshot modes
  bool snapshot = false;
  bool transfer = false;
  // Nesting of the native copy routines in every mode; bounds the native stack that a deeply
  // nested plain copy can take (17 beyond `kMaxNativeCopyDepth`).
  uint64_t native_depth = 0;
};

// Captures of the transfer and snapshot modes that may nest.
inline constexpr uint64_t kMaxCaptureDepth = 64;
// Containers nested this deep fail a copy with 17 in any mode instead of exhausting the stack.
inline constexpr uint64_t kMaxNativeCopyDepth = 4096;

// A context with every table empty, depth 0 and both flags clear.
SnapshotContext new_snapshot_context();

// The copy of `source` in `target` under the context's mode, into `out`; on failure `out` is
// the empty slot carrying the code.
void capture_value(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx);

// Gives `copy` the "snapshot" node a capture makes for a value that had neither links nor a
// cell (no inputs, exact, success, revision 0): for host calls that build their result in the
// capture's final form instead of copying it.
ErrorCode attach_snapshot_node(Vm& target, Slot& copy);

// `capture_value` as a result: the copy, or the code. The callers that move values between
// machines (fork, join, adoption, value fields) set the context's mode and call this.
SlotResult transfer_value(Vm& target, const Slot& source, SnapshotContext& ctx);

// The copy of a host-call argument: read through its cell, arrays, maps and sets rebuilt
// element by element (waiting for their locks, holding each only to read one element), any
// other value detached from its cell, claim and planned effect and captured.
void snapshot_copy_value(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx);

// The copy of one slot by the per-kind table (after capture_value's mode checks).
void snapshot_copy_slot(Slot& out, Vm& target, const Slot& source, SnapshotContext& ctx);

// The text's copy in the target heap, made once per context.
Expected<Rc<StringObject>, ErrorCode> snapshot_copy_buffer(Vm& target, const Rc<StringObject>& text,
                                                           SnapshotContext& ctx);

// The copy of a `state` value: its numbers and fields as they are, its source text copied
// into the target heap under `transfer` and shared otherwise.
Expected<Value, ErrorCode> snapshot_copy_state(Vm& target, const Value& state,
                                               SnapshotContext& ctx);

// An identical, unregistered dataset plan node: slots cloned (links shared), kind and
// function copied.
DatasetPlan clone_plan_node(const DatasetPlan& node);

// The graph walkers (snapshot_graphs.cpp): bottom-up on an explicit work stack charged to the
// target heap, each node copied once per context and charged to the instruction budget.
Expected<Rc<Derivation>, ErrorCode> snapshot_copy_derivation(Vm& target, const Rc<Derivation>& node,
                                                             SnapshotContext& ctx);
Expected<Rc<StateDist>, ErrorCode> snapshot_copy_state_graph(Vm& target, const Rc<StateDist>& node,
                                                             SnapshotContext& ctx);

// The `snapshot` host call: the capture of its one argument under a fresh context with the
// snapshot flag set.
ErrorCode host_snapshot(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm

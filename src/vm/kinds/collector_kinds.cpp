// The collector's questions about the kinds whose records live above it (see
// collector/collector_kinds.hpp): byte estimates and child counts at registration, edges when
// traced, how a cycle through them is broken, and taking a uniquely held one back.
#include "vm/collector/collector_kinds.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "vm/dataset/dataset_plan.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/adt_object.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

namespace {

// n × per + extra, with overflow giving 16.
ManagedEstimate linear(uint64_t n, uint64_t per, uint64_t extra) {
  uint64_t a, b;
  if (!checked_mul(n, per, &a) || !checked_add(a, extra, &b)) return {ErrorCode::Oom, 0};
  return {ErrorCode::Ok, b};
}

}  // namespace

// Gives the byte estimate for a managed object. Kinds with a growable list are charged by the
// capacity of that list, because reserved but unused room takes memory too. Kinds without a case
// report 0.
ManagedEstimate estimate_managed_bytes(ManagedKind kind, const WeakAny& w) {
  // The first argument is a null pointer that is not dereferenced; it carries the type to cast to.
  // The read callback runs with the object's lock held.
  auto locked_capacity = [&](auto* tag, auto read) -> ManagedEstimate {
    using T = std::remove_pointer_t<decltype(tag)>;
    Rc<T> obj = w.cast<T>().upgrade();
    // The object has already died, so there is nothing to measure and the caller gets Task.
    if (!obj) return {ErrorCode::Task, 0};
    if (obj->lock.poisoned()) return {ErrorCode::UnsupportedOperation, 0};
    auto g = obj->lock.lock();
    return {ErrorCode::Ok, read(*obj)};
  };
  switch (kind) {
    case ManagedKind::InformationRecord: {
      ManagedEstimate n = locked_capacity(static_cast<InformationRecord*>(nullptr),
                                   [](InformationRecord& r) { return r.state.history.capacity(); });
      // With a history capacity of 3 this is 3 × 112 + 416 = 752.
      return n.code != ErrorCode::Ok ? n : linear(n.value, 112, 416);
    }
    case ManagedKind::Generator: {
      ManagedEstimate n = locked_capacity(static_cast<GeneratorObject*>(nullptr), [](GeneratorObject& g) {
        return g.state.saved_registers.capacity();
      });
      // Four saved registers give 4 × 104 + 56 = 472. Futures below use the same figures on their
      // slots.
      return n.code != ErrorCode::Ok ? n : linear(n.value, 104, 56);
    }
    case ManagedKind::Future: {
      ManagedEstimate n = locked_capacity(static_cast<FutureRecord*>(nullptr), [](FutureRecord& f) {
        return f.state.slots.capacity();
      });
      return n.code != ErrorCode::Ok ? n : linear(n.value, 104, 56);
    }
    case ManagedKind::PlannedEffect: {
      ManagedEstimate n = locked_capacity(static_cast<PlannedEffect*>(nullptr),
                                   [](PlannedEffect& p) { return p.state.executions.capacity(); });
      return n.code != ErrorCode::Ok ? n : linear(n.value, 112, 184);
    }
    // A fixed figure, so the task is neither upgraded nor locked.
    case ManagedKind::Task:
      return {ErrorCode::Ok, 605};
    default:
      return {ErrorCode::Ok, 0};
  }
}

// Reports how many references a node may hold, as refs, and a separate count of inner lists, as
// budget_units. Lists that can grow are counted by capacity, so the figure can exceed the
// references present right now. It should be kept in step with trace_payload_node, which visits
// the references themselves.
ManagedChildren count_managed_children(ManagedKind kind, const WeakAny& w) {
  // For records that are read without a lock. The upgraded reference keeps the object alive while
  // count runs.
  auto read = [&](auto* tag, auto count) -> ManagedChildren {
    using T = std::remove_pointer_t<decltype(tag)>;
    Rc<T> obj = w.cast<T>().upgrade();
    if (!obj) return {ErrorCode::Task, 0, 0};
    return count(*obj);
  };
  // For records that change under their own lock. A poisoned lock gives Task here, the same code
  // as a dead object, whereas the byte estimate reports UnsupportedOperation.
  auto locked = [&](auto* tag, auto count) -> ManagedChildren {
    using T = std::remove_pointer_t<decltype(tag)>;
    Rc<T> obj = w.cast<T>().upgrade();
    if (!obj) return {ErrorCode::Task, 0, 0};
    if (obj->lock.poisoned()) return {ErrorCode::Task, 0, 0};
    auto g = obj->lock.lock();
    return count(*obj);
  };
  // An overflow is noted in c.code and the sum is still returned, so the code decides whether refs
  // means anything. A later sum that succeeds does not clear the code.
  auto sum = [](uint64_t a, uint64_t b, ManagedChildren& c) {
    uint64_t r;
    if (!checked_add(a, b, &r)) c.code = ErrorCode::Oom;
    return r;
  };
  switch (kind) {
    case ManagedKind::InformationRecord:
      return locked(static_cast<InformationRecord*>(nullptr), [&](InformationRecord& r) {
        ManagedChildren c;
        // The 5 stands for the two dependencies, the two operands and the current value. A history
        // capacity of 4 gives 9.
        c.refs = sum(r.state.history.capacity(), 5, c);
        return c;
      });
    case ManagedKind::Generator:
      return locked(static_cast<GeneratorObject*>(nullptr), [&](GeneratorObject& g) {
        return ManagedChildren{ErrorCode::Ok, g.state.saved_registers.capacity(), 0};
      });
    case ManagedKind::Future:
      return locked(static_cast<FutureRecord*>(nullptr), [&](FutureRecord& f) {
        return ManagedChildren{ErrorCode::Ok, f.state.slots.capacity(), 0};
      });
    case ManagedKind::PlannedEffect:
      return locked(static_cast<PlannedEffect*>(nullptr), [&](PlannedEffect& p) {
        ManagedChildren c;
        // The extra one is the payload slot next to the executions.
        c.refs = sum(p.state.executions.capacity(), 1, c);
        return c;
      });
    case ManagedKind::JointState:
      return read(static_cast<JointState*>(nullptr), [&](JointState& j) {
        ManagedChildren c;
        // Adds the components and the values of each row. Two components and three rows of two
        // values give 2 + 6 = 8 references, with 3 budget units for the rows.
        uint64_t r = j.components.size();
        for (const JointRow& row : j.rows) r = sum(r, row.values.size(), c);
        c.refs = r;
        c.budget_units = j.rows.size();
        return c;
      });
    case ManagedKind::Kernel:
      return read(static_cast<Kernel*>(nullptr), [&](Kernel& k) {
        ManagedChildren c;
        // Outputs plus the slots of each input support: four outputs and supports of 2 and 3 slots
        // give 9 references and 2 budget units.
        uint64_t r = k.outputs.size();
        for (const auto& support : k.inputs) r = sum(r, support.size(), c);
        c.refs = r;
        c.budget_units = k.inputs.size();
        return c;
      });
    case ManagedKind::Network:
      return read(static_cast<Network*>(nullptr), [&](Network& n) {
        ManagedChildren c;
        // One kernel per node, plus the link to the joint state.
        c.refs = sum(n.nodes.size(), 1, c);
        return c;
      });
    case ManagedKind::Possibility:
      return read(static_cast<Possibility*>(nullptr), [&](Possibility& p) {
        return ManagedChildren{ErrorCode::Ok, p.alternatives.size(), 0};
      });
    case ManagedKind::Paths:
      return read(static_cast<PathSet*>(nullptr), [&](PathSet& p) {
        return ManagedChildren{ErrorCode::Ok, p.entries.size(), 0};
      });
    case ManagedKind::Adt:
      return read(static_cast<AdtObject*>(nullptr), [&](AdtObject& a) {
        return ManagedChildren{ErrorCode::Ok, a.fields.size(), 0};
      });
    case ManagedKind::ValueObject:
      return read(static_cast<ValueObject*>(nullptr), [&](ValueObject& v) {
        return ManagedChildren{ErrorCode::Ok, v.fields.size(), 0};
      });
    case ManagedKind::Derivation:
      return read(static_cast<Derivation*>(nullptr), [&](Derivation& d) {
        ManagedChildren c;
        // The two extra links are the tape's left and right nodes.
        c.refs = sum(d.inputs.size(), 2, c);
        return c;
      });
    case ManagedKind::TrainingResult:
    case ManagedKind::StateDist:
      return {ErrorCode::Ok, 2, 0};
    case ManagedKind::Posterior:
    case ManagedKind::ClaimRecord:
    case ManagedKind::Task:
      return {ErrorCode::Ok, 1, 0};
    // The six slots of the plan: input, columns, key, limit, right and aggregate.
    case ManagedKind::Dataset:
      return {ErrorCode::Ok, 6, 0};
    default:
      return {ErrorCode::Ok, 2, 0};
  }
}

namespace {

using K = CollectorNodeKind;

// Takes a record apart a step at a time. Returns 2 if the lock is held elsewhere, 0 after clearing
// one link or while history remains, and 1 once the history is done. Each call removes the first
// link still present, so repeated calls make progress until the history is reached.
int break_information(InformationRecord& rec, uint64_t budget) {
  auto g = rec.lock.try_lock();
  if (!g) return 2;
  InformationState& st = rec.state;
  auto present = [](const std::optional<Slot>& s) { return s.has_value(); };
  if (st.first_dependency) {
    // Moving the reference out leaves the field null, so the next call passes on to the next link.
    Rc<InformationRecord> gone = std::move(st.first_dependency);
    return 0;
  }
  if (st.second_dependency) {
    Rc<InformationRecord> gone = std::move(st.second_dependency);
    return 0;
  }
  if (present(st.first_operand)) {
    st.first_operand.reset();
    return 0;
  }
  if (present(st.second_operand)) {
    st.second_operand.reset();
    return 0;
  }
  if (!st.current.is_empty()) {
    st.current = Slot::empty();
    return 0;
  }
  // Reached once the single links are gone. The history may be long, so it is shortened within the
  // budget, and the caller comes back while the answer is 0.
  return shorten(st.history, budget, [](auto& e) { drop_slot(e.second); }) ? 1 : 0;
}

// Uses the same answers as break_information: 2 for busy, 0 for more to do, 1 for finished.
int break_planned_effect(PlannedEffect& p, uint64_t budget) {
  auto g = p.lock.try_lock();
  if (!g) return 2;
  return shorten(p.state.executions, budget, [](auto& e) { drop_slot(e.second); }) ? 1 : 0;
}

// A task's result copied into this machine is dropped, after the unlock; a result that is
// still its machine's is left to the scheduler.
int break_task(TaskState& st) {
  // Declared outside the locked block so that the old result is destroyed after the unlock.
  // Dropping it may run other destructors, and those should not run under the task's lock.
  Slot taken;
  {
    auto g = st.lock.try_lock();
    if (!g) return 2;
    if (st.taken) taken = std::exchange(st.result, Slot());
  }
  // One pass is enough, so the answer is finished even when there was no taken result to drop.
  return 1;
}

}  // namespace

// Reports the outgoing edges of one node to the collector: typed references through intern_link,
// slots through trace_slot or trace_slots. The first error ends the trace and is passed on.
// Records with a lock are tried without waiting, and a held lock gives kCollectorBusy.
CollectorOutcome trace_payload_node(CollectorArrays& g, const ManagedRef& ref,
                                    const CollectorBudget& budget) {
  const RcAny& o = ref.object;
  switch (ref.kind) {
    case K::JointState: {
      JointState& j = payload<JointState>(o);
      if (ErrorCode c = trace_slots(g, j.components, budget); c != ErrorCode::Ok) return collector_done(c);
      for (const JointRow& row : j.rows) {
        if (ErrorCode c = trace_slots(g, row.values, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Kernel: {
      Kernel& k = payload<Kernel>(o);
      for (const auto& support : k.inputs) {
        if (ErrorCode c = trace_slots(g, support, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      return collector_done(trace_slots(g, k.outputs, budget));
    }
    case K::Network: {
      Network& n = payload<Network>(o);
      // The joint state and the kernels are typed references and not slots, so each is interned
      // under its own kind.
      if (ErrorCode c = intern_link(g, K::JointState, n.joint, budget); c != ErrorCode::Ok) {
        return collector_done(c);
      }
      for (const NetworkNode& node : n.nodes) {
        if (ErrorCode c = intern_link(g, K::Kernel, node.kernel, budget); c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Possibility:
      return collector_done(trace_slots(g, payload<Possibility>(o).alternatives, budget));
    case K::Paths: {
      for (const PathEntry& entry : payload<PathSet>(o).entries) {
        if (ErrorCode c = trace_slot(g, entry.value, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Generator:
    case K::Future: {
      // One generic lambda serves both types because each has a lock and a state that
      // suspended_slots accepts. The lock is held until the slots have been traced.
      auto trace = [&](auto& rec) -> CollectorOutcome {
        auto lock = rec.lock.try_lock();
        if (!lock) return kCollectorBusy;
        return collector_done(trace_slots(g, suspended_slots(rec.state), budget));
      };
      return ref.kind == K::Generator ? trace(payload<GeneratorObject>(o))
                                      : trace(payload<FutureRecord>(o));
    }
    case K::TrainingResult: {
      TrainingResult& t = payload<TrainingResult>(o);
      if (ErrorCode c = intern_link(g, K::Array, t.steps, budget); c != ErrorCode::Ok) {
        return collector_done(c);
      }
      return collector_done(trace_slot(g, t.data, budget));
    }
    case K::Posterior:
      return collector_done(intern_link(g, K::Array, payload<Posterior>(o).steps, budget));
    case K::Dataset: {
      DatasetPlan& d = payload<DatasetPlan>(o);
      for (const Slot* s : {&d.input, &d.columns, &d.key, &d.limit, &d.right, &d.aggregate}) {
        if (ErrorCode c = trace_slot(g, *s, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::InformationRecord: {
      InformationRecord& r = payload<InformationRecord>(o);
      // Held to the end of the case, so dependencies, operands, current value and history are seen
      // as one consistent state.
      auto lock = r.lock.try_lock();
      if (!lock) return kCollectorBusy;
      InformationState& st = r.state;
      for (const auto* link : {&st.first_dependency, &st.second_dependency}) {
        if (ErrorCode c = intern_link(g, K::InformationRecord, *link, budget);
            c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      for (const auto* s : {&st.first_operand, &st.second_operand}) {
        // An absent operand has no slot to trace, and dereferencing the empty optional would be
        // undefined.
        if (!s->has_value()) continue;
        if (ErrorCode c = trace_slot(g, **s, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      if (ErrorCode c = trace_slot(g, st.current, budget); c != ErrorCode::Ok) return collector_done(c);
      for (const auto& entry : st.history) {
        if (ErrorCode c = trace_slot(g, entry.second, budget); c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::ClaimRecord:
      return collector_done(trace_slot(g, payload<ClaimRecord>(o).claimed, budget));
    case K::PlannedEffect: {
      PlannedEffect& p = payload<PlannedEffect>(o);
      auto lock = p.lock.try_lock();
      if (!lock) return kCollectorBusy;
      if (ErrorCode c = trace_slot(g, p.state.payload, budget); c != ErrorCode::Ok) {
        return collector_done(c);
      }
      for (const auto& entry : p.state.executions) {
        if (ErrorCode c = trace_slot(g, entry.second, budget); c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::StateDist: {
      StateDist& s = payload<StateDist>(o);
      for (const Rc<StateDist>* child : {&s.left.node, &s.right.node, &s.child}) {
        if (ErrorCode c = intern_link(g, K::StateDist, *child, budget); c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Derivation: {
      Derivation& d = payload<Derivation>(o);
      for (const Rc<Derivation>& input : d.inputs) {
        if (ErrorCode c = intern_link(g, K::Derivation, input, budget); c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      // The tape links are edges in addition to the inputs, and count_managed_children allows for
      // them with its extra two.
      for (const Rc<Derivation>* link : {&d.tape_lhs_node, &d.tape_rhs_node}) {
        if (ErrorCode c = intern_link(g, K::Derivation, *link, budget); c != ErrorCode::Ok) {
          return collector_done(c);
        }
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Task: {
      // The result a join copied into this machine is the task's own reference, so the copy
      // dies with the task. Before that the result belongs to the task's machine and is held
      // by its registration there, so nothing of it is traced here.
      TaskState& st = *payload<TaskHandle>(o).state;
      // The lock covers both the test of taken and the tracing, so the result cannot be exchanged
      // in between by code that respects the lock.
      auto lock = st.lock.try_lock();
      if (!lock) return kCollectorBusy;
      if (!st.taken) return collector_done(ErrorCode::Ok);
      return collector_done(trace_slot(g, st.result, budget));
    }
    default:
      return collector_done(ErrorCode::Ok);
  }
}

// Clears references of one node to break a cycle, with 0, 1 and 2 as in the helpers above.
// Generators and futures have their slot list emptied within the budget; the other kinds handled
// here go to their own helper.
int break_payload_cycle(CollectorNode& node, uint64_t budget) {
  const RcAny& o = node.object;
  switch (static_cast<K>(node.kind)) {
    case K::Generator: {
      GeneratorObject& gen = payload<GeneratorObject>(o);
      return break_slot_list(gen, gen.state.saved_registers, budget);
    }
    case K::Future: {
      FutureRecord& f = payload<FutureRecord>(o);
      return break_slot_list(f, f.state.slots, budget);
    }
    case K::PlannedEffect:
      return break_planned_effect(payload<PlannedEffect>(o), budget);
    case K::InformationRecord:
      return break_information(payload<InformationRecord>(o), budget);
    case K::Task:
      return break_task(*payload<TaskHandle>(node.object).state);
    default:
      // Immutable objects are cleared only by being freed.
      return 1;
  }
}

// ---- Taking a uniquely held payload back -----------------------------------------------

namespace {

// Moves the payload out of an object whose sole strong reference is the one given. If another
// exists, the call fails with Task and object keeps its reference.
template <class T>
Expected<T, ErrorCode> take_unique(Rc<T>& object) {
  RcHeader* h = object.header();
  if (!rc_try_take_unique(h)) return unexpected(ErrorCode::Task);
  // The payload has to be moved out before destroy runs, which then finds the moved-from remains.
  Expected<T, ErrorCode> taken(std::move(*rc_payload<T>(h)));
  (void)object.release();
  // The Rc was made to let go just above, so its destructor does not count down a second time and
  // the teardown is done by hand. The weak release is last because the header must not be used
  // after it.
  h->destroy(h);
  rc_weak_release(h);
  return taken;
}

// Takes a payload back from the heap's bookkeeping as well as from its owner. It searches the
// cells for the one that tracks this object, checks that nobody else holds it, removes the pin,
// takes the payload and then returns the memory charge.
template <class T>
Expected<T, ErrorCode> reclaim_unique(Heap& heap, Rc<T>& object) {
  if (!object) return unexpected(ErrorCode::Task);
  RcHeader* target = object.header();
  for (uint64_t i = 0; i < heap_cell_count(heap); ++i) {
    Rc<CollectorCell> cell = heap_cell_at(heap, i);
    if (!cell) continue;
    bool links;
    {
      // The lock covers just the comparison of headers, so it is free again before the pin is
      // released or the payload taken.
      auto lock = cell->container_lock.lock("collector cell lock poisoned");
      links = cell->container.header() == target;
    }
    if (!links) continue;
    // A pinned cell holds a strong reference of its own, so the expected count is 2 with the pin
    // and 1 without. Any other count means another holder, and the payload stays where it is.
    const uint64_t expected = cell->pinned.load(std::memory_order_acquire) ? 2 : 1;
    if (object.strong_count() != expected) return unexpected(ErrorCode::Task);
    // Must come before take_unique, which needs the caller's reference to be the last one.
    if (!release_pin(*cell)) return unexpected(ErrorCode::UnsupportedOperation);
    // The count above was only a snapshot; take_unique tests again, and refuses if another
    // reference has appeared since.
    auto taken = take_unique(object);
    if (!taken) return taken;
    HeapCharge charge;
    {
      auto lock = cell->object_charge_lock.lock("collector cell lock poisoned");
      // The charge is moved out under the lock and given back to the heap after the unlock, once
      // the object has been taken.
      charge = std::move(cell->object_charge);
    }
    heap_release(charge);
    return taken;
  }
  // No cell tracks the object, so there is no pin to remove and no charge to return.
  return take_unique(object);
}

}  // namespace

// On success the caller owns the Possibility by value and object no longer refers to it. An empty
// object gives Task.
Expected<Possibility, ErrorCode> reclaim_unique_possibility(Heap& heap, Rc<Possibility>& object) {
  return reclaim_unique(heap, object);
}

// Follows the same path for a joint state, whose components and rows are moved out with it.
Expected<JointState, ErrorCode> reclaim_unique_joint(Heap& heap, Rc<JointState>& object) {
  return reclaim_unique(heap, object);
}

}  // namespace tuvo::vm

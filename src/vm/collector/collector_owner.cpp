// The collector owner's lifetime: root registrations and their removal, the per-thread
// collector registry, the release of a dropped machine's objects and the owner's teardown;
// and the checks that walk a value's reachable objects through the owner's graph.
#include "vm/collector/collector.hpp"

#include "vm/values/value_object.hpp"

namespace tuvo::vm {

namespace {

constexpr std::string_view kOwnerPoisoned = "collector owner lock poisoned";

// ---- The per-thread collector registry ---------------------------------------------------
//
// Two stacks of owners linked through `registry_next`: the registry itself and a fallback
// used once the registry has been torn down at thread exit. Each stack's top is an adopted
// strong reference kept in a trivially destructible thread-local, so it stays usable while
// other thread-locals are destroyed; a guard object's destructor tears each stack down.

enum : uint8_t { kStackUnused = 0, kStackLive = 1, kStackTornDown = 2 };

struct OwnerStack {
  RcHeader* top = nullptr;  // one strong reference to the top owner
  uint8_t state = kStackUnused;
};

thread_local OwnerStack t_registry;
thread_local OwnerStack t_fallback;
thread_local bool t_flushing = false;

void stack_push(OwnerStack& stack, Rc<CollectorOwner> owner) {
  Rc<CollectorOwner> below = Rc<CollectorOwner>::adopt(stack.top);
  {
    auto g = owner->registry_lock.lock(kOwnerPoisoned);
    Rc<CollectorOwner> earlier = std::move(owner->registry_next);
    owner->registry_next = std::move(below);
  }
  stack.top = owner.release();
}

Rc<CollectorOwner> stack_pop(OwnerStack& stack) {
  Rc<CollectorOwner> top = Rc<CollectorOwner>::adopt(stack.top);
  stack.top = nullptr;
  if (!top) return top;
  auto g = top->registry_lock.lock(kOwnerPoisoned);
  stack.top = top->registry_next.release();
  return top;
}

// Pops every owner, collects each once and drops it.
void drain(OwnerStack& stack) {
  while (Rc<CollectorOwner> owner = stack_pop(stack)) {
    owner->queued.store(false, std::memory_order_release);
    (void)collector_run(*owner, CollectorBudget::unlimited(), CollectorAction{});
  }
}

struct FallbackGuard {
  FallbackGuard() { t_fallback.state = kStackLive; }
  ~FallbackGuard() {
    t_fallback.state = kStackTornDown;
    // Owners that arrive here after the registry is gone are only dropped.
    while (Rc<CollectorOwner> owner = stack_pop(t_fallback)) {
      owner->queued.store(false, std::memory_order_release);
    }
  }
};

struct RegistryGuard {
  RegistryGuard() {
    // Built first, the fallback's guard is destroyed after this one.
    static thread_local FallbackGuard fallback;
    (void)fallback;
    t_registry.state = kStackLive;
  }
  ~RegistryGuard() {
    t_registry.state = kStackTornDown;
    t_flushing = true;
    drain(t_registry);
    drain(t_fallback);
  }
};

void ensure_registry() {
  if (t_registry.state != kStackUnused) return;
  // The teardown at thread exit frees objects, which uses the thread's queue of deferred
  // destructions; dropping one object first makes sure that queue exists before the guard,
  // so it is destroyed after it.
  (void)make_rc<uint64_t>(0);
  static thread_local RegistryGuard guard;
  (void)guard;
}

// Puts an owner back after a collection that failed or did not complete.
void requeue(Rc<CollectorOwner> owner) {
  if (!owner) return;
  bool was = owner->queued.exchange(true, std::memory_order_acq_rel);
  if (!was) registry_push(std::move(owner));
}

}  // namespace

void registry_push(Rc<CollectorOwner> owner) {
  if (!owner) return;
  ensure_registry();
  if (t_registry.state == kStackLive) {
    stack_push(t_registry, std::move(owner));
  } else if (t_fallback.state == kStackLive) {
    stack_push(t_fallback, std::move(owner));
  }
}

ErrorCode registry_flush() {
  const bool was_flushing = t_flushing;
  t_flushing = true;
  ErrorCode result = ErrorCode::Ok;
  while (Rc<CollectorOwner> owner = stack_pop(t_registry)) {
    owner->queued.store(false, std::memory_order_release);
    CollectorOutcome out = collector_run(*owner, CollectorBudget::unlimited(), CollectorAction{});
    if (out.error != ErrorCode::Ok || !out.completed) {
      requeue(std::move(owner));
      result = out.error != ErrorCode::Ok ? out.error : ErrorCode::UnsupportedOperation;
      break;
    }
  }
  t_flushing = was_flushing;
  return result;
}

// unregister_object: the last holder of a registration lets its record go.
RegistrationHandle::~RegistrationHandle() {
  if (Rc<CollectorOwner> owner = this->owner.upgrade()) {
    if (id != 0) {
      if (auto g = owner->registrations_lock.try_lock()) {
        if (owner->registrations.cell) collector_write_barrier(*owner->registrations.cell);
        for (RegistrationRecord& rec : owner->registrations) {
          if (rec.id == id) {
            rec.id = 0;
            break;
          }
        }
      }
      // A record left in place (its lock was held) is dropped by the next collection, since
      // its handle is gone.
      owner->heap->mutations.fetch_add(1, std::memory_order_acq_rel);
      if (owner->detached.load(std::memory_order_acquire)) {
        if (!owner->queued.exchange(true, std::memory_order_acq_rel)) registry_push(owner);
        if (!t_flushing) (void)registry_flush();
      }
    }
  }
}

// drop_collector_owner: the last reference to the owner goes.
CollectorOwner::~CollectorOwner() {
  if (!heap) return;
  if (arena_lock.poisoned() || registrations_lock.poisoned() || pending_lock.poisoned()) {
    fatal(kOwnerPoisoned);
  }
  // Live cells count as something left too: a cycle among them would otherwise never be
  // freed, since nothing collects this heap once the owner is gone.
  const bool left = !class_arena.empty() || retained_cells.has_value() || !registrations.empty() ||
                    !pending_arrays.nodes.empty() ||
                    pending_arrays.incremental_state != kCollectorIdle || heap_cell_count(*heap) > 0;
  if (left) (void)collector_run(*this, CollectorBudget::unlimited(), CollectorAction{});
  heap_sweep(*heap);
  {
    auto g = heap->owner_lock.lock("heap owner lock poisoned");
    if (heap->owner.header() == rc_header_of(this)) heap->owner.reset();
  }
  // Without an owner nothing collects this heap again: what survived the last collection is
  // held from outside, and its cells must hold it only weakly so that counting frees it.
  for (uint64_t i = 0; i < heap_cell_count(*heap); ++i) {
    Rc<CollectorCell> cell = heap_cell_at(*heap, i);
    if (cell && cell->pinned.load(std::memory_order_acquire)) (void)release_pin(*cell);
  }
}

namespace {

// Gives up the pins of objects that nothing but their pin holds any more (a strong count of
// 1, the pin's own): garbage outside every cycle, which counting then frees without a trace,
// taking with it what it alone held. Passes alternate between the order the cells were made
// and the reverse, so a parent made before its children (rows of a matrix) and one made
// after them (an array built from its elements) both go with their children within two
// passes; a few passes at most, the collection finds the rest.
void release_lone_pins(Heap& heap) {
  std::vector<Rc<CollectorCell>> cells;
  for (int pass = 0; pass < 4; ++pass) {
    heap_cells_snapshot(heap, cells);
    bool released = false;
    const size_t n = cells.size();
    for (size_t k = 0; k < n; ++k) {
      Rc<CollectorCell> cell = std::move(cells[pass % 2 == 0 ? k : n - 1 - k]);
      if (!cell) continue;
      bool lone;
      {
        auto g = cell->pin_lock.try_lock();
        lone = g && cell->pinned.load(std::memory_order_acquire) && cell->pinned_ref.present() &&
               cell->pinned_ref.object.strong_count() == 1;
      }
      if (lone && release_pin(*cell)) released = true;
    }
    cells.clear();
    if (!released) break;
  }
}

// Takes the copies out of the registrations whose handles are gone (a value a host call
// returned was checked and registered, then its handle dropped at once): such a copy is the
// only thing besides the pins that still holds the value, and the next collection would drop
// it anyway. Letting it go first lets counting free that value and all it alone held, rather
// than the collection tracing every object of it. The records stay (emptied, id 0) for the
// collection to remove; the copies are dropped after the lock is let go, since dropping them
// may free objects whose own handles then look for the lock.
void drop_unheld_registrations(CollectorOwner& owner) {
  std::vector<Slot> dropped;
  {
    auto g = owner.registrations_lock.try_lock();
    if (!g) return;
    bool changed = false;
    for (RegistrationRecord& rec : owner.registrations) {
      const bool held = rec.id != 0 && !rec.handle.empty() && rec.handle.alive();
      if (held || rec.slot.is_empty()) continue;
      rec.id = 0;
      dropped.push_back(std::move(rec.slot));
      rec.slot = Slot::empty();
      changed = true;
    }
    if (changed && owner.registrations.cell) collector_write_barrier(*owner.registrations.cell);
  }
  if (!dropped.empty()) owner.heap->mutations.fetch_add(1, std::memory_order_acq_rel);
  dropped.clear();
}

}  // namespace

void vm_release_collector(Vm& vm) {
  const CollectorMachine m = collector_machine(vm);
  if (!*m.owner) return;
  Rc<CollectorOwner> owner = *m.owner;
  // The machine's own references go first, while the owner is still attached: counting then
  // frees everything they alone held that is not part of a cycle, so the collection that
  // follows traces only what is left (cycles and what is held from outside), not every
  // object the machine made.
  Heap& heap = *owner->heap;
  uint64_t cells_before;
  {
    auto g = heap.lock.lock("heap lock poisoned");
    cells_before = heap.live_cells;
  }
  m.release.run();
  drop_unheld_registrations(*owner);
  release_lone_pins(heap);
  bool freed;
  {
    auto g = heap.lock.lock("heap lock poisoned");
    freed = heap.live_cells < cells_before;
  }
  // The strings the freed objects held are dead now, as after a collection that released them.
  if (freed) heap_sweep(heap);
  // The machine's arena, its reservation and its retained cells already live in the owner.
  owner->detached.store(true, std::memory_order_release);
  (void)collector_run(*owner, CollectorBudget::unlimited(), CollectorAction{});
  (void)registry_flush();
}

// ---- Reachability checks -------------------------------------------------------------------

namespace {

// Traces everything the value reaches into the owner's mark arrays (held by the caller) and
// attaches each node's cell from the heap's list; `flag_cells` marks the nodes so found.
ErrorCode walk_reachable(CollectorArrays& g, Heap& heap, const Slot& value,
                         const CollectorBudget& budget, bool flag_cells) {
  if (ErrorCode e = trace_slot(g, value, budget); e != ErrorCode::Ok) return e;
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    ManagedRef ref{static_cast<CollectorNodeKind>(g.nodes[n].kind), g.nodes[n].object};
    CollectorOutcome t = trace_node(g, ref, budget);
    if (t.error != ErrorCode::Ok) return t.error;
    if (!t.completed) return ErrorCode::UnsupportedOperation;
  }
  if (g.index.capacity() == 0) return ErrorCode::Ok;  // no index (a written one or not)
  // Every node but a class instance or an arena entry is looked for in the heap's cell list.
  // The list is in order of creation, and what a value reaches is mostly younger than the
  // rest of the heap (a host call's result was made by the call), so the list is walked from
  // its end and the walk stops once each such node has its cell: the cost follows the value
  // and the objects made after it, not every object the machine has made. A node takes the
  // first cell found for it, which is the one a walk from the front would attach last.
  uint64_t missing = 0;
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    const auto kind = static_cast<CollectorNodeKind>(g.nodes[n].kind);
    if (kind == CollectorNodeKind::ClassInstance || kind == CollectorNodeKind::ArenaEntry) continue;
    if (!g.nodes[n].cell) ++missing;
  }
  // The graph's storage changes once per attached cell; one barrier after the walk tells a
  // concurrent pass the same (it only asks whether anything changed).
  bool attached = false;
  auto barrier = [&] {
    if (attached && g.nodes.cell) collector_write_barrier(*g.nodes.cell);
  };
  for (uint64_t i = heap_cell_count(heap); i > 0 && missing > 0; --i) {
    if (ErrorCode e = budget.charge(1); e != ErrorCode::Ok) {
      barrier();
      return e;
    }
    Rc<CollectorCell> cell = heap_cell_at(heap, i - 1);
    if (!cell) continue;
    const void* address;
    {
      auto lock = cell->container_lock.lock("collector cell lock poisoned");
      if (cell->container_kind == ManagedKind::None || !cell->container.alive()) continue;
      address = cell->container.address();
    }
    uint64_t n = collector_find_node(g, reinterpret_cast<uint64_t>(address));
    if (n == kNoNode || g.nodes[n].cell) continue;
    const auto kind = static_cast<CollectorNodeKind>(g.nodes[n].kind);
    if (kind != CollectorNodeKind::ClassInstance && kind != CollectorNodeKind::ArenaEntry) --missing;
    g.nodes[n].cell = std::move(cell);
    if (flag_cells) g.nodes[n].arena = true;
    attached = true;
  }
  barrier();
  return ErrorCode::Ok;
}

uint8_t at_least_two(std::atomic<uint8_t>& phase) {
  uint8_t p = phase.load(std::memory_order_acquire);
  while (p < 2 && !phase.compare_exchange_weak(p, 2, std::memory_order_acq_rel)) {
  }
  return p;
}

}  // namespace

ErrorCode trace_reachable(Vm& vm, const Slot& value) {
  const CollectorMachine m = collector_machine(vm);
  Rc<Heap> heap = *m.heap;
  Rc<CollectorOwner> owner = *m.owner;
  if (!owner) return ErrorCode::Ok;
  auto lock = owner->mark_lock.try_lock();
  if (!lock) return ErrorCode::UnsupportedOperation;
  CollectorArrays& g = owner->mark_arrays;
  ErrorCode e = walk_reachable(g, *heap, value, CollectorBudget::instructions(m.budget), false);
  if (e == ErrorCode::Ok) {
    for (CollectorNode& node : g.nodes) {
      if (node.kind == static_cast<uint64_t>(CollectorNodeKind::ArenaEntry)) {
        at_least_two(rc_payload<ArenaEntry>(node.object.header())->phase);
      } else if (node.cell) {
        at_least_two(node.cell->phase);
      }
    }
  }
  clear_collector_arrays(g);
  return e;
}

namespace {

// The counts a host call handed over for the value it built (see expect_counted_walk). The
// weak references keep the two blocks' addresses from being reused while they wait.
struct ExpectedWalk {
  WeakAny value;
  WeakAny derivation;
  CountedWalk counts;
  bool checked = false;  // the value has passed the check already (expect_checked_value)
};
thread_local ExpectedWalk t_expected_walk;

// Takes the handed-over counts when they are the value's.
bool take_counted_walk(const Slot& value, CountedWalk* counts, bool* checked) {
  ExpectedWalk& x = t_expected_walk;
  *checked = false;
  if (x.value.empty() && x.derivation.empty()) return false;
  const bool value_same = x.value.empty() ? value.value.shared_header() == nullptr
                                          : x.value.alive() &&
                                                value.value.shared_header() == x.value.header();
  const bool derivation_same = x.derivation.empty()
                                   ? !value.derivation
                                   : x.derivation.alive() &&
                                         value.derivation.header() == x.derivation.header();
  const bool same = value_same && derivation_same && !value.information && !value.claim &&
                    !value.planned_effect;
  *counts = x.counts;
  *checked = same && x.checked;
  const bool counted = same && !x.value.empty() && !x.checked;
  x = ExpectedWalk{};
  return counted;
}

// collect_live_roots' walk of a value whose objects were counted as they were made: the walk
// would intern them into the empty graph, trace each once, attach each its cell from the
// heap's list and check it, and every step would succeed. When the graph storage has room for
// them without growing (so nothing is allocated or charged to the heap), the index is in use
// and the budget holds every unit, the same units are charged at once: the tracing, one per
// listed cell, one per object. Otherwise (false) the walk runs and fails where it would.
bool charge_counted_walk(CollectorArrays& g, Heap& heap, const CollectorBudget& budget,
                         const InstructionBudget& ib, const CountedWalk& c) {
  if (c.nodes == 0 || g.deferring || !g.nodes.empty() || !g.edges.empty() ||
      g.pending_step != kCollectorIdle || !g.pending_slot.is_empty() || g.nodes.cell ||
      g.edges.cell || g.index.cell || g.worklist.cell) {
    return false;
  }
  if (g.nodes.capacity() < c.nodes || g.edges.capacity() < c.edges) return false;
  // Interning never grows an index that stays more than twice the nodes before each one.
  if (g.index.capacity() == 0 || 2 * (c.nodes - 1) >= g.index.capacity()) return false;
  if (ib.cancel && ib.cancel->load(std::memory_order_acquire)) return false;
  const uint64_t cells = heap_cell_count(heap);
  uint64_t total;
  if (!checked_add(c.units, cells, &total) || !checked_add(total, c.nodes, &total)) return false;
  if (ib.instruction_count) {
    const uint64_t count = *ib.instruction_count;
    const uint64_t left = ib.instruction_limit > count ? ib.instruction_limit - count : 0;
    if (left < total) return false;
  }
  ready_collector_index(g);
  return budget.charge(total) == ErrorCode::Ok;
}

// Room in the worklist for `nodes` more: twice its capacity, else exactly enough.
ErrorCode worklist_room(CollectorArrays& g, uint64_t nodes) {
  uint64_t room;
  if (!checked_add(g.worklist.size(), nodes, &room)) return ErrorCode::Oom;
  if (room <= g.worklist.capacity()) return ErrorCode::Ok;
  const uint64_t doubled = 2 * g.worklist.capacity();
  ErrorCode e = g.worklist.grow(doubled > room ? doubled : room);
  if (e == ErrorCode::Oom && doubled > room) e = g.worklist.grow(room);
  return e;
}

}  // namespace

void expect_counted_walk(const Slot& value, const CountedWalk& counts) {
  ExpectedWalk x;
  if (RcHeader* h = value.value.shared_header()) x.value = WeakAny::share(h);
  if (value.derivation) x.derivation = WeakAny::share(value.derivation.header());
  x.counts = counts;
  t_expected_walk = std::move(x);
}

void expect_checked_value(const Slot& value) {
  ExpectedWalk x;
  if (RcHeader* h = value.value.shared_header()) x.value = WeakAny::share(h);
  if (value.derivation) x.derivation = WeakAny::share(value.derivation.header());
  x.checked = true;
  t_expected_walk = std::move(x);
}

namespace {

ErrorCode check_machine_roots(const CollectorMachine& m, const Slot& value, bool force) {
  using K = CollectorNodeKind;
  CountedWalk counts;
  bool checked = false;
  const bool counted = take_counted_walk(value, &counts, &checked);
  if (!force && m.constructing) return ErrorCode::UnsupportedOperation;
  if (checked) return ErrorCode::Ok;  // checked and paid for just before, nothing run since
  Rc<Heap> heap = *m.heap;
  Rc<CollectorOwner> owner = *m.owner;
  if (!owner) return ErrorCode::InvalidState;
  ErrorCode e;
  {
    auto lock = owner->mark_lock.try_lock();
    if (!lock) return ErrorCode::UnsupportedOperation;
    CollectorArrays& g = owner->mark_arrays;
    const InstructionBudget& ib = m.budget;
    const CollectorBudget budget = CollectorBudget::instructions(ib);
    if (counted && charge_counted_walk(g, *heap, budget, ib, counts)) {
      // As the walk ends: room in the worklist for every node, then the graph cleared.
      e = worklist_room(g, counts.nodes);
      clear_collector_arrays(g);
      return e;
    }
    e = walk_reachable(g, *heap, value, budget, true);
    for (uint64_t n = 0; e == ErrorCode::Ok && n < g.nodes.size(); ++n) {
      if ((e = budget.charge(1)) != ErrorCode::Ok) break;
      const CollectorNode& node = g.nodes[n];
      const K kind = static_cast<K>(node.kind);
      const bool through_cell = node.arena;
      switch (kind) {
        case K::ClassInstance:
          if (rc_payload<ClassHandle>(node.object.header())->vm_identity != *m.identity) {
            e = ErrorCode::Task;
          }
          break;
        case K::ArenaEntry:
          if (rc_payload<ArenaEntry>(node.object.header())->complete.load() == 0) {
            e = ErrorCode::UnsupportedOperation;
          }
          break;
        case K::Array:
        case K::Map:
        case K::Set:
        case K::Generator:
        case K::Future:
        case K::InformationRecord:
        case K::PlannedEffect:
        case K::Task:
          if (!through_cell) e = ErrorCode::Task;
          break;
        default:
          break;
      }
      if (e == ErrorCode::Ok && kind != K::ClassInstance && kind != K::ArenaEntry && !node.cell) {
        e = ErrorCode::Task;
      }
    }
    if (e == ErrorCode::Ok) e = worklist_room(g, g.nodes.size());
    clear_collector_arrays(g);
  }
  return e;
}

}  // namespace

ErrorCode check_live_roots(Vm& vm, const Slot& value, bool force) {
  return check_machine_roots(collector_machine(vm), value, force);
}

RootedSlot collect_live_roots(Vm& vm, const Slot& value, bool force) {
  const CollectorMachine m = collector_machine(vm);
  if (ErrorCode e = check_machine_roots(m, value, force); e != ErrorCode::Ok) {
    return RootedSlot::failure(e);
  }
  return scan_slot_roots(*m.owner, clone_slot(value));
}

RootedSlot scan_task_roots(const Rc<CollectorOwner>& owner, Slot slot) {
  using K = CollectorNodeKind;
  if (!owner) return RootedSlot::failure(ErrorCode::InvalidState);
  if (!reaches_traced_object(slot)) return scan_slot_roots(owner, std::move(slot));
  ErrorCode e;
  {
    auto lock = owner->mark_lock.try_lock();
    if (!lock) return RootedSlot::failure(ErrorCode::UnsupportedOperation);
    CollectorArrays& g = owner->mark_arrays;
    clear_collector_arrays(g);
    // Only what the value itself reaches is checked: an unrelated object of the heap that
    // refers elsewhere must not stop every task from publishing its result.
    e = walk_reachable(g, *owner->heap, slot, CollectorBudget::unlimited(), false);
    if (e == ErrorCode::Ok) {
      uint64_t room;
      if (!checked_add(g.worklist.size(), g.nodes.size(), &room)) {
        e = ErrorCode::Oom;
      } else if (room > g.worklist.capacity()) {
        e = g.worklist.grow(room);
      }
    }
    for (uint64_t n = 0; e == ErrorCode::Ok && n < g.nodes.size(); ++n) {
      const CollectorNode& node = g.nodes[n];
      const auto kind = static_cast<K>(node.kind);
      if (kind == K::ArenaEntry) {
        const ArenaEntry& entry = *rc_payload<ArenaEntry>(node.object.header());
        if (entry.charge.heap.get() != owner->heap.get()) {
          e = ErrorCode::Task;
        } else if (entry.complete.load(std::memory_order_acquire) == 0) {
          e = ErrorCode::UnsupportedOperation;
        }
      } else if (kind != K::ClassInstance && !node.cell) {
        e = ErrorCode::Task;
      }
    }
    clear_collector_arrays(g);
  }
  if (e != ErrorCode::Ok) return RootedSlot::failure(e);
  return scan_slot_roots(owner, std::move(slot));
}

}  // namespace tuvo::vm

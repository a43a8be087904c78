// The collector's object graph and the full collection: interning, tracing by kind, marking,
// breaking cycles and releasing the graph parents first.
#include "vm/collector/collector.hpp"

#include <array>
#include <optional>

#include "vm/collector/collector_kinds.hpp"

#include "vm/values/adt_object.hpp"
#include "vm/values/container_husk.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
using K = CollectorNodeKind;

ErrorCode charge_instructions(void* data, uint64_t n) {
  return charge_instruction_budget(*static_cast<const InstructionBudget*>(data), n);
}

K kind_of(const CollectorNode& node) noexcept { return static_cast<K>(node.kind); }

Rc<Heap> arrays_heap(const CollectorArrays& g) { return g.index.charge.heap; }

// Pushes onto one of the graph's vectors (growth by doubling, retried at length + 1; the
// vector's own write barrier runs inside the push).
ErrorCode push_word(AccountedVec<uint64_t>& v, uint64_t word) { return v.push(uint64_t{word}); }

uint64_t pop_word(AccountedVec<uint64_t>& v) noexcept {
  uint64_t w = v.back();
  v.truncate(v.size() - 1);
  return w;
}

// Reserving collector capacity allocates the node index zeroed and unwritten (so the
// reservations made while a program builds containers never touch the index's pages); the
// graph's first use of the index only gives it its full length, every slot free. An index
// in the unready state has no slots in use, so a look-up that finds it so finds nothing.
void ready_index(CollectorArrays& g) noexcept { g.index.fill_to_capacity(); }

// Probes for `key`: the slot holding it, or the first unoccupied one.
uint64_t probe(const CollectorIndex& index, uint64_t key) noexcept {
  const uint64_t mask = index.size() - 1;
  uint64_t slot = collector_probe_start(key, index.size());
  while (index[slot].occupied != 0 && index[slot].key != key) slot = (slot + 1) & mask;
  return slot;
}

// Rebuilds the index at the next capacity (16 from below 9, else twice), re-inserting every
// node in node order.
ErrorCode grow_index(CollectorArrays& g, const CollectorBudget& budget) {
  const uint64_t old = g.index.size();
  uint64_t cap;
  if (old < 9) {
    cap = 16;
  } else if (old > (kAllOnes >> 1)) {
    return ErrorCode::Oom;
  } else {
    cap = old * 2;
  }
  if (ErrorCode e = budget.charge(cap); e != ErrorCode::Ok) return e;
  auto fresh = CollectorIndex::make(arrays_heap(g), cap);
  if (!fresh) return fresh.error();
  fresh->fill_to_capacity();  // cap slots, every one free
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    const CollectorNode& node = g.nodes[n];
    uint64_t key = node.kind == 0 ? 0 : reinterpret_cast<uint64_t>(rc_payload<std::byte>(
                                            node.object.header()));
    uint64_t slot = probe(*fresh, key);
    (*fresh)[slot] = IndexSlot{key, 1, n};
  }
  fresh->cell = std::move(g.index.cell);
  g.index = std::move(*fresh);
  return ErrorCode::Ok;
}

// Records an insertion for the incremental pass to finish in a later step.
ErrorCode defer_insertion(CollectorArrays& g, ManagedRef ref, Rc<CollectorCell> cell,
                          uint8_t weight, uint8_t from_slot) {
  ready_index(g);
  if (g.index.empty()) return ErrorCode::Oom;
  const uint64_t key = collector_key(ref);
  g.pending_ref = std::move(ref);
  g.pending_cell = std::move(cell);
  g.pending_step = 0;
  g.pending_probe = collector_probe_start(key, g.index.size());
  // The next step probes from here; the slot is fetched meanwhile.
  __builtin_prefetch(&g.index[g.pending_probe], 1);
  g.pending_flags[0] = weight;
  g.pending_flags[1] = 0;
  g.pending_flags[2] = from_slot;
  g.pending_flags[3] = 1;
  return ErrorCode::Ok;
}







// The write barrier of a container the collector itself shortens, with the container's lock
// held: as collector_write_barrier, without its lock on the cell's charge. That lock guards
// the charge's reservation counts, which are not read here; the charge's heap is set when the
// cell is made and stays until the cell dies, and the clearing holds the cell.
// `times` barriers in a row leave what one does, with the count raised by `times`.
void clearing_barrier(CollectorCell& cell, uint64_t times = 1) noexcept {
  const uint8_t phase = cell.phase.load(std::memory_order_acquire);
  if (cell.in_collection.load(std::memory_order_acquire) != 0 || phase == 1 || phase == 2) {
    if (Heap* heap = cell.charge.heap.get()) {
      heap->mutations.fetch_add(times, std::memory_order_acq_rel);
    }
  }
  if (phase == 1) cell.dirty.store(1, std::memory_order_release);
}

// break_cycle of a container whose lock the caller holds.
template <class Shared>
int break_container_locked(Shared& obj, uint64_t budget) {
  if (storage_released(obj)) {
    // The elements hold nothing: shortening is a count (and a map's keys).
    const uint64_t len = released_shorten(obj, budget);
    const uint64_t keep = budget >= len ? 0 : len - budget;
    if (len != 0 && budget != 0 && obj.object.cell) clearing_barrier(*obj.object.cell);
    return keep == 0 ? 1 : 0;
  }
  auto drop = [](auto& e) {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Slot>) {
      drop_slot(e);
    } else if constexpr (std::is_same_v<std::decay_t<decltype(e)>, MapEntry>) {
      drop_slot(e.value);
    }
  };
  bool changed;
  bool empty;
  if constexpr (requires { obj.object.entries; }) {
    changed = !obj.object.entries.empty() && budget != 0;
    empty = shorten(obj.object.entries, budget, drop);
  } else if constexpr (std::is_same_v<Shared, SharedArray>) {
    changed = !obj.object.empty() && budget != 0;
    empty = obj.object.is_packed() ? shorten(obj.object.packed_values(), budget, drop)
                                   : shorten(obj.object.slots(), budget, drop);
  } else {
    changed = !obj.object.values.empty() && budget != 0;
    empty = shorten(obj.object.values, budget, drop);
  }
  if (changed && obj.object.cell) clearing_barrier(*obj.object.cell);
  return empty ? 1 : 0;
}

template <class Shared>
int break_container(Shared& obj, uint64_t budget) {
  auto g = obj.lock.try_lock();
  if (!g) return 2;
  return break_container_locked(obj, budget);
}




}  // namespace

// Interns a reference with weight 1 and appends its edge.
ErrorCode intern_edge(CollectorArrays& g, ManagedRef ref, const CollectorBudget& budget) {
  auto n = intern_node(g, std::move(ref), 1, nullptr, budget);
  if (!n) return n.error();
  if (*n == kNoNode) return ErrorCode::Ok;
  return push_word(g.edges, *n);
}

// The elements of a packed array hold no references and no links: tracing one is its unit
// of work and nothing more, as for a slot of a number.
ErrorCode trace_packed(CollectorArrays& g, uint64_t count, const CollectorBudget& budget) {
  if (g.deferring) return ErrorCode::Ok;
  return budget.charge_each(count);
}

CollectorBudget CollectorBudget::instructions(const InstructionBudget& budget) {
  CollectorBudget b{const_cast<InstructionBudget*>(&budget), &charge_instructions};
  b.machine = &budget;
  return b;
}

uint64_t collector_probe_start(uint64_t key, uint64_t capacity) noexcept {
  const uint64_t rotated = (key >> 4) | (key << 60);
  return (rotated * 0x9E3779B9ULL) & (capacity - 1);
}

uint64_t collector_key(const ManagedRef& ref) noexcept {
  if (ref.kind == static_cast<K>(0) || !ref.object) return 0;
  return reinterpret_cast<uint64_t>(rc_payload<std::byte>(ref.object.header()));
}

uint64_t collector_find_node(const CollectorArrays& g, uint64_t key) noexcept {
  if (g.index.empty()) return kNoNode;
  const uint64_t slot = probe(g.index, key);
  return g.index[slot].occupied != 0 ? g.index[slot].node : kNoNode;
}

Expected<uint64_t, ErrorCode> intern_node(CollectorArrays& g, ManagedRef ref, uint64_t weight,
                                          Rc<CollectorCell> cell, const CollectorBudget& budget) {
  if (g.deferring) {
    ErrorCode e = defer_insertion(g, std::move(ref), std::move(cell),
                                  static_cast<uint8_t>(weight), 0);
    if (e != ErrorCode::Ok) return unexpected(e);
    return kNoNode;
  }
  if (ErrorCode e = budget.charge(1); e != ErrorCode::Ok) return unexpected(e);
  const uint64_t key = collector_key(ref);
  ready_index(g);
  if (!g.index.empty()) {
    const uint64_t slot = probe(g.index, key);
    if (g.index[slot].occupied != 0) {
      CollectorNode& node = g.nodes[g.index[slot].node];
      if (!node.cell && cell) {
        node.cell = std::move(cell);
        if (g.nodes.cell) collector_write_barrier(*g.nodes.cell);
      }
      node.internal += weight;
      return g.index[slot].node;
    }
  }
  if (g.index.empty() || 2 * g.nodes.size() >= g.index.size()) {
    if (ErrorCode e = grow_index(g, budget); e != ErrorCode::Ok) return unexpected(e);
  }
  const uint64_t n = g.nodes.size();
  CollectorNode node;
  node.kind = static_cast<uint32_t>(ref.kind);
  node.object = std::move(ref.object);
  node.cell = std::move(cell);
  node.internal = weight;
  node.edges_begin = node.edges_end = g.edges.size();
  if (ErrorCode e = g.nodes.push(std::move(node)); e != ErrorCode::Ok) return unexpected(e);
  const uint64_t slot = probe(g.index, key);
  g.index[slot] = IndexSlot{key, 1, n};
  if (g.index.cell) collector_write_barrier(*g.index.cell);
  return n;
}

ErrorCode trace_slot(CollectorArrays& g, const Slot& slot, const CollectorBudget& budget) {
  if (g.deferring) {
    if (!slot.has_links()) {
      ManagedRef r = slot_managed_ref(slot, 4);
      if (!r.present()) return ErrorCode::Ok;
      return defer_insertion(g, std::move(r), nullptr, 1, 1);
    }
    g.pending_slot = clone_slot(slot);
    g.pending_flags[1] = 0;  // progress through the slot's selectors
    return ErrorCode::Ok;
  }
  if (ErrorCode e = budget.charge(1); e != ErrorCode::Ok) return e;
  if (!slot.has_links()) {
    // Most slots carry no links: only the value itself can be an edge.
    if (slot.is_empty()) return ErrorCode::Ok;
    const CollectorNodeKind k = collector_kind_of(slot.value.variant());
    if (k == CollectorNodeKind::None) return ErrorCode::Ok;
    RcHeader* h = slot.value.shared_header();
    if (!h) return ErrorCode::Ok;
    return intern_edge(g, ManagedRef{k, RcAny::share(h)}, budget);
  }
  for (uint32_t selector = 0; selector <= 4; ++selector) {
    ManagedRef r = slot_managed_ref(slot, selector);
    if (!r.present()) continue;
    if (ErrorCode e = intern_edge(g, std::move(r), budget); e != ErrorCode::Ok) return e;
  }
  return ErrorCode::Ok;
}

CollectorOutcome trace_node(CollectorArrays& g, const ManagedRef& ref,
                            const CollectorBudget& budget) {
  const RcAny& o = ref.object;
  switch (ref.kind) {
    case K::ClassInstance: {
      Rc<ArenaEntry> entry = payload<ClassHandle>(o).entry.upgrade();
      if (!entry) return collector_done(ErrorCode::Ok);
      auto n = intern_node(g, ManagedRef{K::ArenaEntry, RcAny(std::move(entry))}, 0, nullptr,
                           budget);
      if (!n) return collector_done(n.error());
      return collector_done(*n == kNoNode ? ErrorCode::Ok : push_word(g.edges, *n));
    }
    case K::ArenaEntry: {
      ArenaEntry& e = payload<ArenaEntry>(o);
      auto lock = e.lock.try_lock();
      if (!lock) return kCollectorBusy;
      for (const Slot& s : e.fields) {
        if (s.is_empty()) continue;
        if (ErrorCode c = trace_slot(g, s, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Array:
    case K::Set: {
      if (ref.kind == K::Array) {
        SharedArray& a = payload<SharedArray>(o);
        auto lock = a.lock.try_lock();
        if (!lock) return kCollectorBusy;
        if (storage_released(a)) return collector_done(trace_packed(g, released_length(a), budget));
        if (a.object.is_packed()) return collector_done(trace_packed(g, a.object.size(), budget));
        return collector_done(trace_slots(g, a.object.slots(), budget));
      }
      SharedSet& set = payload<SharedSet>(o);
      auto lock = set.lock.try_lock();
      if (!lock) return kCollectorBusy;
      if (storage_released(set)) {
        return collector_done(trace_packed(g, released_length(set), budget));
      }
      return collector_done(trace_slots(g, set.object.values, budget));
    }
    case K::Map: {
      SharedMap& m = payload<SharedMap>(o);
      auto lock = m.lock.try_lock();
      if (!lock) return kCollectorBusy;
      if (storage_released(m)) return collector_done(trace_packed(g, released_length(m), budget));
      for (const MapEntry& entry : m.object.entries) {
        if (ErrorCode c = trace_slot(g, entry.value, budget); c != ErrorCode::Ok) return collector_done(c);
      }
      return collector_done(ErrorCode::Ok);
    }
    case K::Adt:
      return collector_done(trace_slots(g, payload<AdtObject>(o).fields, budget));
    case K::ValueObject:
      return collector_done(trace_slots(g, payload<ValueObject>(o).fields, budget));
    default:
      return trace_payload_node(g, ref, budget);
  }
}

ErrorCode seed_from_arrays(CollectorArrays& t, const CollectorArrays& s,
                           const CollectorBudget& budget) {
  auto seed = [&](ManagedRef r, Rc<CollectorCell> cell) -> ErrorCode {
    if (!r.present() || !r.object) return ErrorCode::Ok;
    auto n = intern_node(t, std::move(r), 0, std::move(cell), budget);
    return n ? ErrorCode::Ok : n.error();
  };
  for (const CollectorNode& node : s.nodes) {
    if (node.kind == 0) continue;
    if (ErrorCode e = seed(ManagedRef{kind_of(node), node.object}, node.cell); e != ErrorCode::Ok) {
      return e;
    }
  }
  if (s.current_ref.present()) {
    if (ErrorCode e = seed(s.current_ref, nullptr); e != ErrorCode::Ok) return e;
  }
  if (s.pending_step == 0 && s.pending_ref.present()) {
    if (ErrorCode e = seed(s.pending_ref, s.pending_cell); e != ErrorCode::Ok) return e;
  }
  if (!s.pending_slot.is_empty()) {
    for (uint32_t selector : {0u, 1u, 2u, 3u, 4u}) {
      if (ErrorCode e = seed(slot_managed_ref(s.pending_slot, selector), nullptr);
          e != ErrorCode::Ok) {
        return e;
      }
    }
  }
  return ErrorCode::Ok;
}

void ready_collector_index(CollectorArrays& g) noexcept { ready_index(g); }

namespace {

// Frees the index slots of the nodes, newest first, when they are few against the index (the
// check of one value in a heap of many objects, whose index is sized for them all), so the
// clearing costs the nodes rather than the index. With linear probing and nothing taken out
// since they went in, removing the newest key first never cuts the probe run of an older one
// (a rebuild re-inserts in node order); a pass of the incremental collector clears slots of
// its own, so its graph takes the full clearing. Gives whether a slot was in use, or nothing (with
// nothing changed) when that does not hold.
std::optional<bool> clear_node_slots(CollectorArrays& g) noexcept {
  const uint64_t n = g.nodes.size();
  if (g.index.size() == 0 || g.pending_step != kCollectorIdle ||
      g.incremental_state != kCollectorIdle || n > g.index.size() / 8) {
    return std::nullopt;
  }
  for (const CollectorNode& node : g.nodes) {
    if (node.kind == 0 || !node.object) return std::nullopt;
  }
  for (uint64_t i = n; i > 0; --i) {
    const CollectorNode& node = g.nodes[i - 1];
    const uint64_t key = reinterpret_cast<uint64_t>(rc_payload<std::byte>(node.object.header()));
    const uint64_t slot = probe(g.index, key);
    if (g.index[slot].occupied != 0) g.index[slot] = IndexSlot{};
  }
  return n != 0;
}

}  // namespace

namespace {

// Walks over every node touch each node's object or cell, which a large graph has far apart:
// the one a few nodes ahead is fetched meanwhile.
constexpr uint64_t kNodesAhead = 8;
inline void fetch_cell_flags(const CollectorArrays& g, uint64_t n) noexcept {
  if (n < g.nodes.size()) {
    if (const CollectorCell* c = g.nodes[n].cell.get()) __builtin_prefetch(&c->in_collection, 1);
  }
}
inline void fetch_object(const CollectorArrays& g, uint64_t n) noexcept {
  if (n < g.nodes.size()) {
    if (const RcHeader* h = g.nodes[n].object.header()) __builtin_prefetch(h);
  }
}
// The pass does one node per step with little else between: its walks fetch further ahead.
constexpr uint64_t kPassNodesAhead = 16;
// Both, for a walk that looks at the object and at its cell.
inline void fetch_node(const CollectorArrays& g, uint64_t n) noexcept {
  fetch_cell_flags(g, n);
  fetch_object(g, n);
}
// The node that will be popped `ahead` pops after the next one, for a walk that pops the
// worklist; its cell (count and flags) and its object.
inline void fetch_popped(const CollectorArrays& g, uint64_t ahead) noexcept {
  const uint64_t len = g.worklist.size();
  if (ahead >= len) return;
  const uint64_t n = g.worklist[len - 1 - ahead];
  if (n >= g.nodes.size()) return;
  const CollectorNode& node = g.nodes[n];
  if (const CollectorCell* c = node.cell.get()) {
    __builtin_prefetch(rc_header_of(c), 1);
    __builtin_prefetch(&c->in_collection, 1);
  }
  if (const RcHeader* h = node.object.header()) __builtin_prefetch(h, 1);
}

}  // namespace

void clear_collector_arrays(CollectorArrays& g) {
  // Only cells a collection flagged need the store: a walk that flags none (the checks of
  // what a value reaches) leaves every cell as it was without taking each cell's line. The
  // graph is read to the end by now: clearing a flag only has to follow those reads.
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    fetch_cell_flags(g, n + kNodesAhead);
    CollectorNode& node = g.nodes[n];
    if (node.cell && node.cell->in_collection.load(std::memory_order_acquire) != 0) {
      node.cell->in_collection.store(0, std::memory_order_release);
    }
  }
  g.pending_ref = ManagedRef();
  g.pending_cell.reset();
  g.pending_step = kCollectorIdle;
  g.current_ref = ManagedRef();
  if (!g.pending_slot.is_empty()) g.pending_slot = Slot::empty();
  auto clear_vec = [](auto& v) {
    if (v.empty()) return;
    v.clear();
    if (v.cell) collector_write_barrier(*v.cell);
  };
  const std::optional<bool> few = clear_node_slots(g);
  clear_vec(g.nodes);
  clear_vec(g.edges);
  const bool occupied = few ? *few : g.index.clear_slots();
  if (occupied && g.index.cell) collector_write_barrier(*g.index.cell);
  clear_vec(g.worklist);
  g.incremental_state = kCollectorIdle;
  g.pass = IncrementalPass{};
}

int break_cycle(CollectorNode& node, uint64_t budget) {
  const RcAny& o = node.object;
  switch (kind_of(node)) {
    case K::ArenaEntry: {
      ArenaEntry& e = payload<ArenaEntry>(o);
      return break_slot_list(e, e.fields, budget);
    }
    case K::Array:
      return break_container(payload<SharedArray>(o), budget);
    case K::Map:
      return break_container(payload<SharedMap>(o), budget);
    case K::Set:
      return break_container(payload<SharedSet>(o), budget);
    default:
      return break_payload_cycle(node, budget);
  }
}

void prune_cell_list(AccountedVec<Rc<CollectorCell>>& cells) {
  uint64_t kept = 0;
  const uint64_t len = cells.size();
  for (uint64_t i = 0; i < len; ++i) {
    bool live;
    {
      CollectorCell& c = *cells[i];
      auto g = c.container_lock.lock("collector cell lock poisoned");
      live = c.container_kind != ManagedKind::None && !c.container.empty() &&
             c.container.alive();
    }
    if (!live) continue;
    if (kept != i) cells[kept] = std::move(cells[i]);
    ++kept;
  }
  if (kept == len) return;
  cells.truncate(kept);
  if (cells.cell) collector_write_barrier(*cells.cell);
}

// ---- Full collection ---------------------------------------------------------------------

namespace {

bool mutated(const Heap& heap, uint64_t m0) {
  return heap.mutations.load(std::memory_order_seq_cst) != m0;
}

bool record_in_use(const RegistrationRecord& r) {
  return r.id != 0 && !r.handle.empty() && r.handle.alive();
}

// Marks the node and pushes it when it is not marked yet.
void mark(CollectorArrays& g, uint64_t n) {
  if (g.nodes[n].marked) return;
  g.nodes[n].marked = true;
  (void)push_word(g.worklist, n);  // room was made before marking
}

uint8_t cell_phase(const CollectorNode& node) {
  return node.cell ? node.cell->phase.load(std::memory_order_acquire) : 0;
}
bool cell_is_young(const CollectorNode& node) {
  if (!node.cell) return false;
  uint8_t p = cell_phase(node);
  return p != 1 && p != 2;
}

// Promotion and the remembered flags of the survivors.
void promote_survivors(CollectorArrays& g) {
  bool untracked = false;
  for (const CollectorNode& node : g.nodes) {
    if (!node.cell && node.kind != 1 && node.kind != 2) untracked = true;
  }
  for (CollectorNode& node : g.nodes) {
    if (!node.marked) continue;
    if (node.kind >= 3 && cell_is_young(node)) {
      uint8_t zero = 0;
      node.cell->phase.compare_exchange_strong(zero, 1, std::memory_order_acq_rel);
    } else if (kind_of(node) == K::ArenaEntry) {
      uint8_t zero = 0;
      payload<ArenaEntry>(node.object).phase.compare_exchange_strong(zero, 1,
                                                                     std::memory_order_acq_rel);
    }
  }
  auto refers_to_young = [&](const CollectorNode& node, bool entries_too) {
    for (uint64_t e = node.edges_begin; e < node.edges_end; ++e) {
      const CollectorNode& t = g.nodes[g.edges[e]];
      if (cell_is_young(t)) return true;
      if (entries_too && kind_of(t) == K::ArenaEntry && t.kind != 0 &&
          payload<ArenaEntry>(t.object).phase.load(std::memory_order_acquire) == 0) {
        return true;
      }
    }
    return false;
  };
  for (CollectorNode& node : g.nodes) {
    if (!node.marked) continue;
    if (kind_of(node) == K::ArenaEntry) {
      ArenaEntry& entry = payload<ArenaEntry>(node.object);
      if (entry.phase.load(std::memory_order_acquire) == 1) {
        entry.dirty.store(untracked || refers_to_young(node, true) ? 1 : 0,
                          std::memory_order_release);
      }
    }
    if (node.cell && cell_phase(node) == 1) {
      node.cell->dirty.store(untracked || refers_to_young(node, false) ? 1 : 0,
                             std::memory_order_release);
    }
  }
}

// Drops the graph's references parents first: a node goes once no remaining node refers to it.
void release_parents_first(CollectorArrays& g) {
  g.worklist.clear();
  for (CollectorNode& node : g.nodes) node.internal = 0;
  for (const CollectorNode& node : g.nodes) {
    for (uint64_t e = node.edges_begin; e < node.edges_end; ++e) g.nodes[g.edges[e]].internal += 1;
  }
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    if (g.nodes[n].internal == 0) (void)push_word(g.worklist, n);
  }
  while (!g.worklist.empty()) {
    fetch_popped(g, kNodesAhead);
    const uint64_t n = pop_word(g.worklist);
    {
      RcAny gone = std::move(g.nodes[n].object);
      g.nodes[n].kind = 0;
    }
    const CollectorNode& node = g.nodes[n];
    for (uint64_t e = node.edges_begin; e < node.edges_end; ++e) {
      CollectorNode& t = g.nodes[g.edges[e]];
      if (t.internal > 0 && --t.internal == 0) (void)push_word(g.worklist, g.edges[e]);
    }
  }
}

}  // namespace

CollectorOutcome collector_mark(std::vector<Rc<ArenaEntry>>& arena,
                                AccountedVec<RegistrationRecord>& registrations,
                                const CollectorBudget& budget, CollectorArrays& g,
                                const CollectorAction& action, const Rc<Heap>& heap_ref) {
  Heap& heap = *heap_ref;
  auto abandon = [&] {
    clear_collector_arrays(g);
    return CollectorOutcome{false, ErrorCode::Ok};
  };
  auto fail = [&](ErrorCode e) {
    clear_collector_arrays(g);
    return CollectorOutcome{false, e};
  };
  const uint64_t m0 = heap.mutations.load(std::memory_order_seq_cst);

  // The arena's entries and their instances.
  for (const Rc<ArenaEntry>& entry : arena) {
    auto n = intern_node(g, ManagedRef{K::ArenaEntry, RcAny(entry)}, 0, nullptr, budget);
    if (!n) return fail(n.error());
    g.nodes[*n].arena = true;
    if (Rc<ClassHandle> instance = entry->instance.upgrade()) {
      auto i = intern_node(g, ManagedRef{K::ClassInstance, RcAny(std::move(instance))}, 0,
                           nullptr, budget);
      if (!i) return fail(i.error());
    }
  }
  // Every object with a live cell, from the last cell down. Each cell's object is looked up
  // a few cells ahead of its turn and its first index slot fetched meanwhile: almost every one
  // is new to the graph, and the probes land all over the index. What a cell's turn does, and
  // in which order, is as if it were looked up then; one whose lock was held is tried again.
  std::vector<Rc<CollectorCell>> cells;
  heap_cells_snapshot(heap, cells);
  struct Ahead {
    ManagedRef ref;
    bool busy = false;
  };
  constexpr uint64_t kAhead = 8;
  std::array<Ahead, 2 * kAhead> ahead;  // a cell's entry is filled kAhead turns before it
  ready_index(g);
  auto look = [&](uint64_t j) {
    Ahead& a = ahead[j % (2 * kAhead)];
    a.ref = ManagedRef();
    a.busy = false;
    CollectorCell* c = cells[j].get();
    if (!c) return;
    {
      auto lock = c->container_lock.try_lock();
      if (!lock) {
        a.busy = true;
        return;
      }
      if (c->container_kind == ManagedKind::None) return;
      a.ref = upgrade_managed_weak(c->container_kind, c->container);
    }
    if (a.ref.present() && !g.index.empty()) {
      __builtin_prefetch(&g.index[collector_probe_start(collector_key(a.ref), g.index.size())], 1);
    }
  };
  const uint64_t cell_count = cells.size();
  for (uint64_t j = cell_count; j-- > 0 && cell_count - j <= kAhead;) look(j);
  for (uint64_t i = cell_count; i-- > 0;) {
    if (i >= kAhead) look(i - kAhead);
    if (ErrorCode e = budget.charge(1); e != ErrorCode::Ok) return fail(e);
    Rc<CollectorCell> cell = std::move(cells[i]);
    if (!cell) continue;
    Ahead& a = ahead[i % (2 * kAhead)];
    ManagedRef r = std::move(a.ref);
    if (a.busy) {
      auto lock = cell->container_lock.try_lock();
      if (!lock) return abandon();
      if (cell->container_kind == ManagedKind::None) continue;
      r = upgrade_managed_weak(cell->container_kind, cell->container);
    }
    if (!r.present()) continue;
    auto n = intern_node(g, std::move(r), 0, std::move(cell), budget);
    if (!n) return fail(n.error());
  }
  // Registered roots: live ones first (their edges are marking sources), then dead ones.
  for (const RegistrationRecord& rec : registrations) {
    if (!record_in_use(rec)) continue;
    if (ErrorCode e = trace_slot(g, rec.slot, budget); e != ErrorCode::Ok) return fail(e);
  }
  const uint64_t e0 = g.edges.size();
  for (const RegistrationRecord& rec : registrations) {
    if (record_in_use(rec)) continue;
    if (ErrorCode e = trace_slot(g, rec.slot, budget); e != ErrorCode::Ok) return fail(e);
  }
  // Trace every node, including those found while tracing. Every flag is set before any
  // node is read: one full fence after the stores orders them all before the reads, as a
  // sequentially consistent store of each would.
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    fetch_cell_flags(g, n + kNodesAhead);
    if (g.nodes[n].cell) g.nodes[n].cell->in_collection.store(1, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The trace gets a reference of its own (the nodes may move while it adds some). The node
  // keeps its own: a trace that grows the index rehashes every node by its object's address,
  // the traced node's too.
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    fetch_object(g, n + kNodesAhead);
    const uint64_t b = g.edges.size();
    const ManagedRef ref{kind_of(g.nodes[n]), g.nodes[n].object};
    CollectorOutcome t = trace_node(g, ref, budget);
    if (t.error != ErrorCode::Ok) return fail(t.error);
    if (!t.completed) return abandon();
    g.nodes[n].edges_begin = b;
    g.nodes[n].edges_end = g.edges.size();
  }
  uint64_t room;
  if (!checked_add(g.worklist.size(), g.nodes.size(), &room)) return fail(ErrorCode::Oom);
  if (room > g.worklist.capacity()) {
    uint64_t doubled = g.worklist.capacity() > (kAllOnes >> 1) ? kAllOnes
                                                                : 2 * g.worklist.capacity();
    ErrorCode e = g.worklist.grow(doubled > room ? doubled : room);
    if (e == ErrorCode::Oom && doubled > room) e = g.worklist.grow(room);
    if (e != ErrorCode::Ok) return fail(e);
  }
  if (mutated(heap, m0)) return abandon();
  action.run();
  if (mutated(heap, m0)) return abandon();

  // Mark from the live registrations and from every object held from outside the graph.
  for (uint64_t i = 0; i < e0; ++i) mark(g, g.edges[i]);
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    fetch_object(g, n + kNodesAhead);
    fetch_cell_flags(g, n + kNodesAhead);
    const CollectorNode& node = g.nodes[n];
    const uint64_t strong = node.kind == 0 ? 0 : node.object.strong_count();
    uint64_t expected = node.internal + (node.arena ? 1 : 0) + 1;
    if (node.cell && node.cell->pinned.load(std::memory_order_acquire)) expected += 1;
    // A node already marked needs no second visit: its edges are followed once either way.
    if (strong > expected) mark(g, n);
  }
  while (!g.worklist.empty()) {
    const uint64_t n = pop_word(g.worklist);
    for (uint64_t e = g.nodes[n].edges_begin; e < g.nodes[n].edges_end; ++e) {
      if (ErrorCode c = budget.charge(1); c != ErrorCode::Ok) return fail(c);
      mark(g, g.edges[e]);
    }
  }
  if (ErrorCode c = budget.charge(g.edges.size() + g.nodes.size()); c != ErrorCode::Ok) {
    return fail(c);
  }
  if (mutated(heap, m0)) return abandon();

  promote_survivors(g);

  // Break the cycles through every unreachable object and give up its pin.
  for (uint64_t n = 0; n < g.nodes.size(); ++n) {
    fetch_node(g, n + kNodesAhead);
    CollectorNode& node = g.nodes[n];
    if (node.marked) continue;
    int r;
    while ((r = break_cycle(node, kAllOnes)) == 0) {
    }
    if (r == 2) return abandon();
    if (node.cell && !release_pin(*node.cell)) return abandon();
  }

  // Keep the arena entries that are reachable, in order.
  {
    size_t kept = 0;
    for (size_t i = 0; i < arena.size(); ++i) {
      uint64_t n = collector_find_node(g, reinterpret_cast<uint64_t>(arena[i].get()));
      if (n == kNoNode || !g.nodes[n].marked) continue;
      if (kept != i) arena[kept] = std::move(arena[i]);
      ++kept;
    }
    arena.resize(kept);
  }
  // Remove free and dead registrations, in order.
  {
    uint64_t kept = 0;
    const uint64_t len = registrations.size();
    for (uint64_t i = 0; i < len; ++i) {
      if (!record_in_use(registrations[i])) continue;
      if (kept != i) registrations[kept] = std::move(registrations[i]);
      ++kept;
    }
    if (kept != len) {
      registrations.truncate(kept);
      if (registrations.cell) collector_write_barrier(*registrations.cell);
    }
  }

  bool any = false, released = false;
  for (const CollectorNode& node : g.nodes) {
    any |= node.marked;
    released |= !node.marked;
  }
  release_parents_first(g);
  clear_collector_arrays(g);
  if (!any) g = new_collector_arrays(heap_ref);

  {
    auto lock = heap.lock.lock("heap lock poisoned");
    compact_cell_list_locked(heap);
    // The strings the released objects held are dead now; their bytes (and memory, which the
    // string table's weak entries keep) leave with a sweep, so the low mark and the level
    // after collection that the trigger compares against count live bytes only.
    if (released) heap_sweep_dead_strings_locked(heap);
    heap.cells_created = 0;
    heap.collect_retry = false;
    heap.low_mark = heap.used;
    heap.pass_low_mark = 0;
    heap.used_after_collection = heap.used;
    heap_publish_locked(heap);
  }
  return {true, ErrorCode::Ok};
}

namespace {

// Clears the pending arrays and then runs the caller's action.
struct RunAction {
  CollectorArrays* pending;
  const CollectorAction* caller;
  static void run(void* p) {
    auto* self = static_cast<RunAction*>(p);
    clear_collector_arrays(*self->pending);
    self->caller->run();
  }
};

uint8_t state_of(const CollectorArrays& pending) {
  return pending.incremental_state == kCollectorIdle ? 0 : static_cast<uint8_t>(pending.mode + 1);
}

}  // namespace

namespace {

// The full collection once the caller holds the arena, pending and registration locks.
CollectorOutcome run_locked(CollectorOwner& owner, const CollectorBudget& budget,
                            const CollectorAction& action) {
  OwnerScope scope(owner);
  CollectorArrays& pending = owner.pending_arrays;
  Heap& heap = *owner.heap;

  const bool work = !owner.class_arena.empty() || heap_cell_count(heap) > 0 ||
                    !owner.registrations.empty() || !pending.nodes.empty() ||
                    pending.pending_step != kCollectorIdle || !pending.pending_slot.is_empty();
  if (!work) {
    owner.collector_state.store(0, std::memory_order_release);
    owner.arena_reservation.reset();
    if (auto mark_lock = owner.mark_lock.try_lock()) {
      CollectorArrays old = std::move(owner.mark_arrays);
      owner.mark_arrays = new_collector_arrays(owner.heap);
    }
    action.run();
    return {true, ErrorCode::Ok};
  }

  auto mark_lock = owner.mark_lock.try_lock();
  if (!mark_lock) return {};
  CollectorArrays& marks = owner.mark_arrays;
  clear_collector_arrays(marks);
  CollectorOutcome out;
  if (ErrorCode e = seed_from_arrays(marks, pending, budget); e != ErrorCode::Ok) {
    clear_collector_arrays(marks);
    out = {false, e};
  } else {
    RunAction wrapped{&pending, &action};
    out = collector_mark(owner.class_arena, owner.registrations, budget, marks,
                         CollectorAction{&wrapped, &RunAction::run}, owner.heap);
  }
  owner.collector_state.store(state_of(pending), std::memory_order_release);
  if (out.completed) {
    if (owner.retained_cells) {
      prune_cell_list(*owner.retained_cells);
      if (owner.retained_cells->empty()) owner.retained_cells.reset();
    }
    if (owner.class_arena.empty()) {
      std::vector<Rc<ArenaEntry>>().swap(owner.class_arena);
      owner.arena_reservation.reset();
    }
    if (owner.reserved_nodes_total.load(std::memory_order_acquire) == 0 &&
        owner.reserved_edges_total.load(std::memory_order_acquire) == 0) {
      CollectorArrays old_pending = std::move(owner.pending_arrays);
      CollectorArrays old_marks = std::move(owner.mark_arrays);
      owner.pending_arrays = new_collector_arrays(owner.heap);
      owner.mark_arrays = new_collector_arrays(owner.heap);
    } else {
      // What the collection released no longer needs graph storage.
      trim_collector_arrays(owner, owner.pending_arrays);
      trim_collector_arrays(owner, owner.mark_arrays);
    }
  }
  return out;
}

}  // namespace

CollectorOutcome collector_run(CollectorOwner& owner, const CollectorBudget& budget,
                               const CollectorAction& action) {
  auto arena_lock = owner.arena_lock.try_lock();
  if (!arena_lock) return {};
  auto pending_lock = owner.pending_lock.try_lock();
  if (!pending_lock) return {};
  auto registrations_lock = owner.registrations_lock.try_lock();
  if (!registrations_lock) return {};
  return run_locked(owner, budget, action);
}

CollectorOutcome collect_garbage_outcome(const CollectorMachine& m) {
  if (m.constructing || !*m.owner) return {};
  Rc<CollectorOwner> owner = *m.owner;
  constexpr std::string_view kPoisoned = "called `Result::unwrap()` on an `Err` value";
  // Waits for the locks nobody holds long; only the graph itself is tried, and a collection
  // that another thread runs already is left to finish.
  auto arena_lock = owner->arena_lock.lock(kPoisoned);
  auto registrations_lock = owner->registrations_lock.lock(kPoisoned);
  auto pending_lock = owner->pending_lock.lock(kPoisoned);
  CollectorOutcome out =
      run_locked(*owner, CollectorBudget::instructions(m.budget), CollectorAction{});
  if (out.completed) *m.instance_count = 0;
  return out;
}

CollectorOutcome collect_garbage_outcome(Vm& vm) {
  return collect_garbage_outcome(collector_machine(vm));
}

ErrorCode collect_garbage(Vm& vm) { return collect_garbage_outcome(vm).error; }


// ---- The incremental pass ----------------------------------------------------------------

namespace {

enum class Unit { Go, Pause, Stop };  // after one step: go on, pause (retry next call), stop

struct Pass {
  CollectorOwner& owner;
  CollectorArrays& g;
  Heap& heap;
  const CollectorBudget& budget;
  ErrorCode error = ErrorCode::Ok;
  bool completed = false;
  // Steps this call may still take, counting the one running; a step that does the work of
  // several in one go (under one lock) records the further ones it took in `extra`.
  uint64_t steps_left = 1;
  uint64_t extra = 0;
};

bool forced(const CollectorArrays& g) { return g.mode != 0; }

// An object a minor pass treats as a root: old or shared, or without a cell.
bool old_object(const CollectorNode& node) {
  if (kind_of(node) == K::ArenaEntry) {
    return payload<ArenaEntry>(node.object).phase.load(std::memory_order_acquire) != 0;
  }
  return !cell_is_young(node);
}

// An old object whose container was not changed since the last pass.
bool old_and_clean(const CollectorNode& node) {
  if (kind_of(node) == K::ArenaEntry) {
    const ArenaEntry& e = payload<ArenaEntry>(node.object);
    return e.phase.load(std::memory_order_acquire) == 1 &&
           e.dirty.load(std::memory_order_acquire) == 0;
  }
  return node.cell && cell_phase(node) == 1 &&
         node.cell->dirty.load(std::memory_order_acquire) == 0;
}

bool externally_held(const CollectorNode& node) {
  const uint64_t strong = node.kind == 0 ? 0 : node.object.strong_count();
  uint64_t expected = node.internal + (node.arena ? 1 : 0) + 1;
  if (node.cell && node.cell->pinned.load(std::memory_order_acquire)) expected += 1;
  return strong > expected;
}

ErrorCode make_worklist_room(CollectorArrays& g) {
  uint64_t room;
  if (!checked_add(g.worklist.size(), g.nodes.size(), &room)) return ErrorCode::Oom;
  if (room <= g.worklist.capacity()) return ErrorCode::Ok;
  const uint64_t doubled = g.worklist.capacity() > (kAllOnes >> 1) ? kAllOnes
                                                                    : 2 * g.worklist.capacity();
  ErrorCode e = g.worklist.grow(doubled > room ? doubled : room);
  if (e == ErrorCode::Oom && doubled > room) e = g.worklist.grow(room);
  return e;
}

// Goes to sub-phase `step` with its cursor at 0.
Unit next_phase(CollectorArrays& g, uint8_t step) {
  g.pass.step = step;
  g.pass.cursor = 0;
  g.pass.edge = 0;
  return Unit::Go;
}

// Gives up the pass's graph from sub-phase 19 on; the next call after it starts afresh.
void set_restart(CollectorArrays& g) {
  g.pass.restart = true;
  g.incremental_state = 0;
  next_phase(g, 19);
}

struct StepOutcome {
  ErrorCode code = ErrorCode::Ok;
  bool done = false;
  bool busy = false;
  uint64_t steps = 1;  // the steps it took (more than one only for elements without edges)
};

// Steps over elements that hold no references (a packed array's, or those of a container
// that gave up its storage), at most `max` of them: each is its unit of work and nothing
// more, so a run of them is charged at once, and the step that finds the end is taken too
// when it fits. `i` is the node's place in the object.
StepOutcome trace_inert_run(CollectorArrays& g, uint64_t& i, uint64_t len, uint64_t max,
                            const CollectorBudget& budget) {
  if (i >= len) return {ErrorCode::Ok, true, false, 1};
  const uint64_t run = len - i < max ? len - i : max;
  i += run;
  if (ErrorCode e = trace_packed(g, run, budget); e != ErrorCode::Ok) {
    return {e, false, false, run};
  }
  if (run < max) return {ErrorCode::Ok, true, false, run + 1};
  return {ErrorCode::Ok, false, false, run};
}

// Traces one more element of an array, set or map (other objects in one go).
StepOutcome trace_node_step(CollectorArrays& g, uint64_t n, const CollectorBudget& budget,
                            uint64_t max_steps) {
  const K kind = kind_of(g.nodes[n]);
  // The node's own reference keeps the object alive for the whole step: the containers are
  // reached through its header, as tracing may grow (and move) the node list meanwhile.
  RcHeader* const h = g.nodes[n].object.header();
  auto element = [&](auto& shared, auto& list, auto slot_of_entry) -> StepOutcome {
    auto lock = shared.lock.try_lock();
    if (!lock) return {ErrorCode::Ok, false, true};
    uint64_t& i = g.nodes[n].incremental_words[0];
    if (storage_released(shared)) {
      return trace_inert_run(g, i, released_length(shared), max_steps, budget);
    }
    if (i >= list.size()) return {ErrorCode::Ok, true, false};
    const Slot& s = slot_of_entry(list[i]);
    ++i;
    if (ErrorCode e = trace_slot(g, s, budget); e != ErrorCode::Ok) return {e, false, false};
    return {ErrorCode::Ok, false, false};
  };
  auto same = [](const Slot& s) -> const Slot& { return s; };
  switch (kind) {
    case K::Array: {
      SharedArray& a = *rc_payload<SharedArray>(h);
      auto lock = a.lock.try_lock();
      if (!lock) return {ErrorCode::Ok, false, true};
      uint64_t& i = g.nodes[n].incremental_words[0];
      if (storage_released(a)) return trace_inert_run(g, i, released_length(a), max_steps, budget);
      if (a.object.is_packed()) return trace_inert_run(g, i, a.object.size(), max_steps, budget);
      if (i >= a.object.size()) return {ErrorCode::Ok, true, false};
      const uint64_t at = i++;
      if (ErrorCode e = trace_slot(g, a.object.slots()[at], budget); e != ErrorCode::Ok) {
        return {e, false, false};
      }
      return {ErrorCode::Ok, false, false};
    }
    case K::Set: {
      SharedSet& a = *rc_payload<SharedSet>(h);
      return element(a, a.object.values, same);
    }
    case K::Map: {
      SharedMap& m = *rc_payload<SharedMap>(h);
      return element(m, m.object.entries,
                     [](const MapEntry& e) -> const Slot& { return e.value; });
    }
    default: {
      CollectorOutcome t = trace_node(g, ManagedRef{kind, RcAny::share(h)}, budget);
      return {t.error, t.completed, !t.completed && t.error == ErrorCode::Ok};
    }
  }
}

// Destroys one element of the reference being dropped when it is the last one; true when
// nothing is left to drop.
bool drop_step(CollectorArrays& g) {
  ManagedRef& r = g.current_ref;
  if (!r.present()) return true;
  if (r.object.strong_count() == 1) {
    // A container that gave up its storage drops a count (and a map's last key).
    auto one_released = [](auto& shared) { return released_shorten(shared, 1) != 0; };
    auto one = [&](auto& shared, auto& list) {
      auto lock = shared.lock.try_lock();
      if (!lock) return false;
      if (storage_released(shared)) return one_released(shared);
      if (list.empty()) return false;
      list.truncate(list.size() - 1);
      return true;
    };
    bool more = false;
    if (r.kind == K::Array) {
      SharedArray& a = payload<SharedArray>(r.object);
      auto lock = a.lock.try_lock();
      if (lock && storage_released(a)) {
        more = one_released(a);
      } else {
        more = lock && !a.object.empty();
        if (more) a.object.truncate(a.object.size() - 1);
      }
    } else if (r.kind == K::Set) {
      SharedSet& a = payload<SharedSet>(r.object);
      more = one(a, a.object.values);
    } else if (r.kind == K::Map) {
      SharedMap& m = payload<SharedMap>(r.object);
      more = one(m, m.object.entries);
    }
    if (more) return false;
  }
  r = ManagedRef();
  return true;
}

// Up to `max` steps of clearing the node's object one element each, as break_cycle (node, 1)
// once per step: a container that gave up its storage has its elements (a count, or a map's
// keys) taken off under one hold of its lock, and one barrier counts them all; anything else
// takes its one step. `steps` gets the steps taken; the result is the last one's.
int break_cycle_steps(CollectorNode& node, uint64_t max, uint64_t* steps) {
  *steps = 1;
  auto run = [&](auto& shared) -> int {
    auto lock = shared.lock.try_lock();
    if (!lock) return 2;
    if (!storage_released(shared)) return break_container_locked(shared, 1);
    uint64_t changed = 0;
    int r = 0;
    uint64_t s = 0;
    while (s < max) {
      ++s;
      const uint64_t len = released_shorten(shared, 1);
      if (len != 0) ++changed;
      if (len <= 1) {
        r = 1;
        break;
      }
    }
    if (changed != 0 && shared.object.cell) clearing_barrier(*shared.object.cell, changed);
    *steps = s;
    return r;
  };
  switch (kind_of(node)) {
    case K::Array: return run(payload<SharedArray>(node.object));
    case K::Map: return run(payload<SharedMap>(node.object));
    case K::Set: return run(payload<SharedSet>(node.object));
    default: return break_cycle(node, 1);
  }
}

// Runs `one` (a step of the current sub-phase) as a step of the call, then again for as
// long as it goes on in the same sub-phase and the call has steps left: for sub-phases whose
// steps only walk the graph, a loop in place of one dispatch per step. Nothing runs between
// steps of a call, so they end where one at a time would.
template <class F>
Unit run_steps(Pass& p, F&& one) {
  const uint8_t step = p.g.pass.step;
  uint64_t taken = 0;
  Unit u;
  do {
    ++taken;
    u = one();
  } while (u == Unit::Go && taken < p.steps_left && p.g.pass.step == step);
  p.extra = taken - 1;
  return u;
}

// One step of the pass.
Unit pass_step(Pass& p) {
  CollectorArrays& g = p.g;
  IncrementalPass& st = g.pass;
  auto fail = [&](ErrorCode e) {
    p.error = e;
    return Unit::Stop;
  };
  switch (st.step) {
    case 0: {  // arena entries and their instances
      if (st.cursor >= st.arena_count || st.cursor >= p.owner.class_arena.size()) {
        return next_phase(g, 1);
      }
      const Rc<ArenaEntry>& entry = p.owner.class_arena[st.cursor];
      auto n = intern_node(g, ManagedRef{K::ArenaEntry, RcAny(entry)}, 0, nullptr, p.budget);
      if (!n) return fail(n.error());
      g.nodes[*n].arena = true;
      if (Rc<ClassHandle> instance = entry->instance.upgrade()) {
        auto i = intern_node(g, ManagedRef{K::ClassInstance, RcAny(std::move(instance))}, 0,
                             nullptr, p.budget);
        if (!i) return fail(i.error());
      }
      ++st.cursor;
      return Unit::Go;
    }
    case 1: {  // every object with a live cell
      if (st.cursor >= st.cell_count) return next_phase(g, 2);
      // One cell per step, as many steps as the call has left (a few dozen at most): the
      // cells are upgraded under one hold of the heap's lock, then each one's object is found
      // under its own lock, one at a time, and its index slot fetched while the next is found;
      // then they are interned in order. Nothing runs between these steps, so they end as the
      // same steps one by one would; a held lock pauses at its cell, after the ones before it.
      constexpr uint64_t kBatch = 32;
      uint64_t m = st.cell_count - st.cursor;
      if (m > p.steps_left) m = p.steps_left;
      if (m > kBatch) m = kBatch;
      std::array<Rc<CollectorCell>, kBatch> cells;
      {
        auto lock = p.heap.lock.lock("heap lock poisoned");
        const uint64_t size = p.heap.cells.size();
        for (uint64_t j = 0; j < m; ++j) {
          const uint64_t i = st.cursor + j;
          if (i + kPassNodesAhead < size) {
            if (RcHeader* h = p.heap.cells[i + kPassNodesAhead].header()) __builtin_prefetch(h, 1);
          }
          if (i < size) cells[j] = p.heap.cells[i].upgrade();
        }
        heap_publish_locked(p.heap);
      }
      std::array<ManagedRef, kBatch> found;
      uint64_t ready = 0;
      bool paused = false;
      const uint64_t slots = g.index.size();
      for (; ready < m; ++ready) {
        CollectorCell* cell = cells[ready].get();
        if (!cell) continue;
        auto lock = cell->container_lock.try_lock();
        if (!lock) {
          paused = true;
          break;
        }
        if (cell->container_kind != ManagedKind::None) {
          found[ready] = upgrade_managed_weak(cell->container_kind, cell->container);
        }
        if (slots != 0 && found[ready].present()) {
          __builtin_prefetch(&g.index[collector_probe_start(collector_key(found[ready]), slots)]);
        }
      }
      for (uint64_t j = 0; j < ready; ++j) {
        if (found[j].present()) {
          auto n = intern_node(g, std::move(found[j]), 0, std::move(cells[j]), p.budget);
          if (!n) return fail(n.error());
        }
        ++st.cursor;
      }
      if (paused) return Unit::Pause;
      p.extra = m - 1;
      return Unit::Go;
    }
    case 2:    // live registrations
    case 3: {  // dead ones
      const bool live_ones = st.step == 2;
      AccountedVec<RegistrationRecord>& regs = p.owner.registrations;
      if (st.cursor >= st.registration_count || st.cursor >= regs.size()) {
        if (live_ones) {
          st.sources = g.edges.size();
          if (ErrorCode e = make_worklist_room(g); e != ErrorCode::Ok) return fail(e);
        }
        return next_phase(g, live_ones ? 3 : 4);
      }
      const RegistrationRecord& rec = regs[st.cursor++];
      if (record_in_use(rec) == live_ones) {
        if (ErrorCode e = trace_slot(g, rec.slot, p.budget); e != ErrorCode::Ok) return fail(e);
      }
      return Unit::Go;
    }
    case 4: {  // trace every node
      if (st.cursor >= g.nodes.size()) {
        if (ErrorCode e = make_worklist_room(g); e != ErrorCode::Ok) return fail(e);
        return next_phase(g, 5);
      }
      const uint64_t n = st.cursor;
      if (!g.nodes[n].trace_started) {
        fetch_node(g, n + kPassNodesAhead);
        CollectorNode& node = g.nodes[n];
        node.trace_started = true;
        node.edges_begin = node.edges_end = g.edges.size();
        node.incremental_words[0] = 0;
        // A writer changes a container, and reads this flag, under the container's lock,
        // which the trace takes after this store: the lock orders the two, so the store
        // needs no fence of its own.
        if (node.cell) node.cell->in_collection.store(1, std::memory_order_release);
        if (!forced(g) && old_and_clean(node)) {
          ++st.cursor;
          return Unit::Go;
        }
      }
      StepOutcome t = trace_node_step(g, n, p.budget, p.steps_left);
      if (t.code != ErrorCode::Ok) return fail(t.code);
      if (t.busy) return Unit::Pause;
      g.nodes[n].edges_end = g.edges.size();
      if (t.done) ++st.cursor;
      p.extra = t.steps - 1;
      return Unit::Go;
    }
    case 5:  // marking sources: live registrations, then objects held from outside
      return run_steps(p, [&]() -> Unit {
        if (st.cursor < st.sources) {
          mark(g, g.edges[st.cursor++]);
          return Unit::Go;
        }
        const uint64_t n = st.cursor - st.sources;
        if (n >= g.nodes.size()) return next_phase(g, 6);
        fetch_node(g, n + kPassNodesAhead);
        const CollectorNode& node = g.nodes[n];
        const bool root = !forced(g) && (kind_of(node) == K::ArenaEntry ||
                                         (node.cell && !cell_is_young(node)));
        if (root || externally_held(node)) mark(g, n);
        ++st.cursor;
        return Unit::Go;
      });
    case 6:  // follow the edges of marked nodes
      return run_steps(p, [&]() -> Unit {
        if (g.incremental_state == 1) {
          const CollectorNode& node = g.nodes[st.current_node];
          if (st.edge < node.edges_end) {
            mark(g, g.edges[st.edge++]);
            return Unit::Go;
          }
          g.incremental_state = 0;
        }
        if (g.worklist.empty()) return next_phase(g, 7);
        st.current_node = pop_word(g.worklist);
        st.edge = g.nodes[st.current_node].edges_begin;
        g.incremental_state = 1;
        return Unit::Go;
      });
    case 7:
    case 8:  // promotion of survivors; then whether some node is untracked
      return run_steps(p, [&]() -> Unit {
        if (st.cursor >= g.nodes.size()) return next_phase(g, st.step + 1);
        if (st.step == 7) fetch_cell_flags(g, st.cursor + kPassNodesAhead);
        CollectorNode& node = g.nodes[st.cursor++];
        if (st.step == 8) {
          if (!node.cell && node.kind != 1 && node.kind != 2) st.untracked = true;
          return Unit::Go;
        }
        if (!node.marked) return Unit::Go;
        uint8_t zero = 0;
        if (node.kind >= 3 && cell_is_young(node)) {
          node.cell->phase.compare_exchange_strong(zero, 1, std::memory_order_acq_rel);
        } else if (kind_of(node) == K::ArenaEntry) {
          payload<ArenaEntry>(node.object).phase.compare_exchange_strong(zero, 1,
                                                                         std::memory_order_acq_rel);
        }
        return Unit::Go;
      });
    case 9:  // the remembered flags, one edge per step
      return run_steps(p, [&]() -> Unit {
        if (st.cursor >= g.nodes.size()) {
          if (p.heap.mutations.load(std::memory_order_seq_cst) != st.mutations_seen) {
            set_restart(g);
            return Unit::Go;
          }
          if (ErrorCode e = p.budget.charge(g.nodes.size() + g.edges.size()); e != ErrorCode::Ok) {
            return fail(e);
          }
          return next_phase(g, 10);
        }
        CollectorNode& node = g.nodes[st.cursor];
        // Only a survivor's flags are read: a dead node's cell is not touched.
        if (!node.marked) {
          ++st.cursor;
          return Unit::Go;
        }
        if (st.edge == 0) fetch_cell_flags(g, st.cursor + kPassNodesAhead);
        const bool entry = kind_of(node) == K::ArenaEntry &&
                           payload<ArenaEntry>(node.object).phase.load() == 1;
        const bool cell = node.cell && cell_phase(node) == 1;
        if (!entry && !cell) {
          ++st.cursor;
          return Unit::Go;
        }
        if (st.edge < node.edges_begin) st.edge = node.edges_begin;
        if (st.edge < node.edges_end) {
          const CollectorNode& t = g.nodes[g.edges[st.edge++]];
          if (cell_is_young(t) || (entry && kind_of(t) == K::ArenaEntry && t.kind != 0 &&
                                   payload<ArenaEntry>(t.object).phase.load() == 0)) {
            st.young_seen = true;
          }
          return Unit::Go;
        }
        const uint8_t dirty = st.untracked || st.young_seen ? 1 : 0;
        if (entry) payload<ArenaEntry>(node.object).dirty.store(dirty, std::memory_order_release);
        if (cell) node.cell->dirty.store(dirty, std::memory_order_release);
        st.young_seen = false;
        st.edge = 0;
        ++st.cursor;
        return Unit::Go;
      });
    case 10: {  // clear the unreachable objects, one element per step
      if (st.cursor >= g.nodes.size()) return next_phase(g, 11);
      fetch_node(g, st.cursor + kPassNodesAhead);
      CollectorNode& node = g.nodes[st.cursor];
      if (node.marked || (!forced(g) && old_object(node))) {
        ++st.cursor;
        return Unit::Go;
      }
      uint64_t steps = 1;
      const int r = break_cycle_steps(node, p.steps_left, &steps);
      p.extra = steps - 1;
      st.mutations_seen = p.heap.mutations.load(std::memory_order_seq_cst);
      if (r == 2) return Unit::Pause;
      st.released = true;
      if (r == 1) {
        switch (kind_of(node)) {
          case K::ArenaEntry: case K::Array: case K::Map: case K::Set: case K::Generator:
          case K::Future: case K::InformationRecord: case K::PlannedEffect: case K::Task:
            node.edges_end = node.edges_begin;
            break;
          default:
            break;
        }
        ++st.cursor;
      }
      return Unit::Go;
    }
    case 11: {  // free and dead registrations leave the list
      AccountedVec<RegistrationRecord>& regs = p.owner.registrations;
      if (st.cursor >= regs.size()) return next_phase(g, forced(g) ? 12 : 14);
      if (record_in_use(regs[st.cursor])) {
        ++st.cursor;
        return Unit::Go;
      }
      if (st.cursor + 1 != regs.size()) regs[st.cursor] = std::move(regs[regs.size() - 1]);
      regs.truncate(regs.size() - 1);
      if (regs.cell) collector_write_barrier(*regs.cell);
      return Unit::Go;
    }
    case 12: {  // the arena keeps its reachable entries (and the ones made since), in order
      std::vector<Rc<ArenaEntry>>& arena = p.owner.class_arena;
      if (st.cursor >= arena.size()) {
        st.current_node = st.edge;  // the entries kept
        return next_phase(g, 13);
      }
      const uint64_t n =
          collector_find_node(g, reinterpret_cast<uint64_t>(arena[st.cursor].get()));
      const bool keep = st.cursor >= st.arena_count || (n != kNoNode && g.nodes[n].marked);
      if (keep) {
        if (st.edge != st.cursor) arena[st.edge] = std::move(arena[st.cursor]);
        ++st.edge;
      }
      ++st.cursor;
      return Unit::Go;
    }
    case 13: {  // then the entries left behind go, one per step
      std::vector<Rc<ArenaEntry>>& arena = p.owner.class_arena;
      if (arena.size() <= st.current_node) return next_phase(g, 14);
      arena.pop_back();
      return Unit::Go;
    }
    case 14:
    case 16:  // counts of the references inside the graph; then the first nodes to drop
      return run_steps(p, [&]() -> Unit {
        if (st.cursor >= g.nodes.size()) return next_phase(g, st.step + 1);
        CollectorNode& node = g.nodes[st.cursor++];
        if (st.step == 14) {
          node.internal = 0;
        } else if (node.internal == 0) {
          (void)push_word(g.worklist, st.cursor - 1);
        }
        return Unit::Go;
      });
    case 15:
      return run_steps(p, [&]() -> Unit {
        if (st.cursor >= g.nodes.size()) return next_phase(g, 16);
        const CollectorNode& node = g.nodes[st.cursor];
        if (st.edge < node.edges_begin) st.edge = node.edges_begin;
        if (st.edge < node.edges_end) {
          g.nodes[g.edges[st.edge++]].internal += 1;
          return Unit::Go;
        }
        st.edge = 0;
        ++st.cursor;
        return Unit::Go;
      });
    case 17: {  // release parents first
      if (g.current_ref.present()) {
        (void)drop_step(g);
        return Unit::Go;
      }
      if (g.worklist.empty()) return next_phase(g, 19);
      fetch_popped(g, kPassNodesAhead);
      const uint64_t n = pop_word(g.worklist);
      CollectorNode& node = g.nodes[n];
      if (node.cell) node.cell->in_collection.store(0, std::memory_order_release);
      if (!node.marked && node.cell && !release_pin(*node.cell)) {
        (void)push_word(g.worklist, n);
        return Unit::Pause;
      }
      g.current_ref = ManagedRef{kind_of(node), std::move(node.object)};
      node.kind = 0;
      st.current_node = n;
      st.edge = node.edges_begin;
      st.step = 18;
      return Unit::Go;
    }
    case 18: {
      const CollectorNode& node = g.nodes[st.current_node];
      if (st.edge >= node.edges_end) {
        st.step = 17;
        return Unit::Go;
      }
      const uint64_t t = g.edges[st.edge++];
      CollectorNode& target = g.nodes[t];
      if (target.internal > 0 && --target.internal == 0) (void)push_word(g.worklist, t);
      return Unit::Go;
    }
    case 19:  // finish the drop in hand; a restart starts here
      if (!drop_step(g)) return Unit::Go;
      return next_phase(g, 20);
    case 20: {  // drop the graph, one node, edge or index slot per step
      if (g.nodes.empty()) return next_phase(g, 21);
      if (g.nodes.size() > kPassNodesAhead) {
        if (const CollectorCell* c = g.nodes[g.nodes.size() - 1 - kPassNodesAhead].cell.get()) {
          __builtin_prefetch(rc_header_of(c), 1);
          __builtin_prefetch(&c->in_collection, 1);
        }
      }
      CollectorNode& last = g.nodes[g.nodes.size() - 1];
      if (last.cell) last.cell->in_collection.store(0, std::memory_order_release);
      g.nodes.truncate(g.nodes.size() - 1);
      return Unit::Go;
    }
    case 21:
      return run_steps(p, [&]() -> Unit {
        if (g.edges.empty()) return next_phase(g, 22);
        g.edges.truncate(g.edges.size() - 1);
        return Unit::Go;
      });
    case 22:
      ready_index(g);
      return run_steps(p, [&]() -> Unit {
        if (st.cursor >= g.index.size()) return next_phase(g, 23);
        if (g.index[st.cursor].occupied != 0) g.index[st.cursor] = IndexSlot{};
        ++st.cursor;
        return Unit::Go;
      });
    case 23:
      if (!g.worklist.empty()) {
        (void)pop_word(g.worklist);
        return Unit::Go;
      }
      if (st.restart) {
        clear_collector_arrays(g);
        p.owner.collector_state.store(0, std::memory_order_release);
        return Unit::Stop;
      }
      return next_phase(g, 24);
    case 24: {  // the heap's list of cells loses its dead entries
      // One entry per step, as many steps as the call has left under one hold of the heap's
      // lock: nothing runs between them, so they end as the same steps one by one would.
      // The cells upgraded on the way go after the lock, as their death takes it.
      std::array<Rc<CollectorCell>, kCollectorStepsPerCall> held;
      uint64_t taken = 0;
      bool end = false;
      {
        auto lock = p.heap.lock.lock("heap lock poisoned");
        std::vector<Weak<CollectorCell>>& cells = p.heap.cells;
        while (taken < p.steps_left) {
          if (st.cursor >= cells.size()) {
            end = true;
            break;
          }
          if (st.cursor + kPassNodesAhead < cells.size()) {
            if (RcHeader* h = cells[st.cursor + kPassNodesAhead].header()) __builtin_prefetch(h, 1);
          }
          Weak<CollectorCell>& w = cells[st.cursor];
          Rc<CollectorCell> cell = w.upgrade();
          bool gone = !cell;
          if (cell) {
            auto c = cell->container_lock.try_lock();
            gone = c && (cell->container_kind == ManagedKind::None || !cell->container.alive());
          }
          if (gone) {
            if (st.cursor + 1 != cells.size()) w = std::move(cells.back());
            cells.pop_back();
          } else {
            ++st.cursor;
          }
          if (cell) held[taken] = std::move(cell);
          ++taken;
        }
        heap_publish_locked(p.heap);
      }
      for (uint64_t k = 0; k < taken; ++k) held[k].reset();
      if (end) {
        // The step that finds the end is the last of this batch.
        p.extra = taken;
        return next_phase(g, 25);
      }
      p.extra = taken - 1;
      return Unit::Go;
    }
    case 25: {  // the machine's retained cells lose those whose container is gone
      auto& retained = p.owner.retained_cells;
      if (!retained || st.cursor >= retained->size()) return next_phase(g, 26);
      CollectorCell& c = *(*retained)[st.cursor];
      bool live;
      {
        auto lock = c.container_lock.try_lock();
        if (!lock) return Unit::Pause;
        live = c.container_kind != ManagedKind::None && !c.container.empty() &&
               c.container.alive();
      }
      if (live) {
        ++st.cursor;
        return Unit::Go;
      }
      if (st.cursor + 1 != retained->size()) {
        (*retained)[st.cursor] = std::move((*retained)[retained->size() - 1]);
      }
      retained->truncate(retained->size() - 1);
      if (retained->cell) collector_write_barrier(*retained->cell);
      return Unit::Go;
    }
    default: {  // 26: the pass is complete
      const bool force = forced(g);
      const bool released = st.released;
      clear_collector_arrays(g);
      p.owner.collector_state.store(0, std::memory_order_release);
      if (p.owner.retained_cells && p.owner.retained_cells->empty()) p.owner.retained_cells.reset();
      auto lock = p.heap.lock.lock("heap lock poisoned");
      if (p.heap.cells.empty() && p.heap.cells_capacity != 0) compact_cell_list_locked(p.heap);
      if (released) heap_sweep_dead_strings_locked(p.heap);
      p.heap.cells_created = 0;
      p.heap.collect_retry = false;
      p.heap.low_mark = p.heap.used;
      p.heap.pass_low_mark = 0;
      if (force) p.heap.used_after_collection = p.heap.used;
      heap_publish_locked(p.heap);
      p.completed = true;
      return Unit::Stop;
    }
  }
}

}  // namespace

CyclesOutcome collect_cycles(const CollectorMachine& m, bool force) {
  CyclesOutcome out;
  if (m.constructing || !*m.owner) return out;
  Rc<CollectorOwner> owner_ref = *m.owner;
  CollectorOwner& owner = *owner_ref;
  Heap& heap = **m.heap;
  if (owner.arena_lock.poisoned() || owner.registrations_lock.poisoned() ||
      owner.pending_lock.poisoned()) {
    return out;
  }
  heap.collecting.store(true, std::memory_order_release);
  {
    // The objects the pass drops give their reservations back to this owner without a
    // look-up each.
    OwnerScope scope(owner);
    auto arena_lock = owner.arena_lock.lock();
    auto registrations_lock = owner.registrations_lock.lock();
    auto pending_lock = owner.pending_lock.lock();
    CollectorArrays& g = owner.pending_arrays;
    IncrementalPass& st = g.pass;
    if (g.incremental_state == kCollectorIdle) {
      clear_collector_arrays(g);
      if (g.spare_index) {
        g.index = std::move(*g.spare_index);
        g.spare_index.reset();
        g.switch_to_spare = false;
      }
      st.mutations_seen = heap.mutations.load(std::memory_order_seq_cst);
      st.cell_count = heap_cell_count(heap);
      st.registration_count = owner.registrations.size();
      st.arena_count = owner.class_arena.size();
      g.incremental_state = 0;
      g.mode = force ? 1 : 0;
      owner.collector_state.store(force ? 2 : 1, std::memory_order_release);
    } else if (!st.restart &&
               heap.mutations.load(std::memory_order_seq_cst) != st.mutations_seen) {
      if (st.step <= 1) {
        st.mutations_seen = heap.mutations.load(std::memory_order_seq_cst);
        st.registration_count = owner.registrations.size();
      } else {
        set_restart(g);
      }
    }
    Pass p{owner, g, heap, CollectorBudget::instructions(m.budget)};
    const uint64_t arena_before = st.arena_count;
    for (uint64_t i = 0; i < kCollectorStepsPerCall; ++i) {
      p.steps_left = kCollectorStepsPerCall - i;
      p.extra = 0;
      const Unit u = pass_step(p);
      i += p.extra;
      // From the clearing on, the pass's own changes (and the registrations its drops let
      // go) are not the program's: they are absorbed step by step.
      if (u != Unit::Stop && st.step >= 10 && !st.restart) {
        st.mutations_seen = heap.mutations.load(std::memory_order_seq_cst);
      }
      if (u != Unit::Go) break;
    }
    if (p.error != ErrorCode::Ok) {
      if (g.incremental_state != kCollectorIdle && !g.pass.restart) set_restart(g);
      out.error = true;
      out.code = p.error;
    }
    if (p.completed) {
      out.completed = true;
      const uint64_t len = owner.class_arena.size();
      *m.instance_count = len > arena_before ? len - arena_before : 0;
      if (owner.class_arena.empty()) {
        std::vector<Rc<ArenaEntry>>().swap(owner.class_arena);
        owner.arena_reservation.reset();
      }
      trim_collector_arrays(owner, g);
      if (auto mark_lock = owner.mark_lock.try_lock()) {
        trim_collector_arrays(owner, owner.mark_arrays);
      }
    }
  }
  heap.collecting.store(false, std::memory_order_release);
  return out;
}

CyclesOutcome collect_cycles(Vm& vm, bool force) {
  return collect_cycles(collector_machine(vm), force);
}

}  // namespace tuvo::vm

// Collector cells, reservations, the write barrier and the registration of managed objects.
#include "vm/values/collector_records.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/huge_pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif


namespace tuvo::vm {

namespace {

constexpr std::string_view kHeapPoisoned = "heap lock poisoned";
constexpr std::string_view kCellPoisoned = "collector cell lock poisoned";

// The owner of this thread's innermost OwnerScope, and its heap.
thread_local Heap* t_scope_heap = nullptr;
thread_local CollectorOwner* t_scope_owner = nullptr;

// The heap's owner: the scope's when the scope is that heap's, else looked up (and held).
struct OwnerOf {
  Rc<CollectorOwner> held;
  CollectorOwner* owner = nullptr;
  explicit OwnerOf(Heap& heap) {
    if (&heap == t_scope_heap) {
      owner = t_scope_owner;
    } else {
      held = heap_owner(heap);
      owner = held.get();
    }
  }
};

}  // namespace

CollectorNodeKind collector_node_kind_of(ManagedKind kind) noexcept {
  static constexpr CollectorNodeKind kTable[21] = {
      CollectorNodeKind::Array,          CollectorNodeKind::Map,
      CollectorNodeKind::Set,            CollectorNodeKind::InformationRecord,
      CollectorNodeKind::Generator,      CollectorNodeKind::Future,
      CollectorNodeKind::PlannedEffect,  CollectorNodeKind::JointState,
      CollectorNodeKind::Kernel,         CollectorNodeKind::Network,
      CollectorNodeKind::Possibility,    CollectorNodeKind::Paths,
      CollectorNodeKind::Adt,            CollectorNodeKind::ValueObject,
      CollectorNodeKind::TrainingResult, CollectorNodeKind::Posterior,
      CollectorNodeKind::Dataset,        CollectorNodeKind::ClaimRecord,
      CollectorNodeKind::StateDist,      CollectorNodeKind::Derivation,
      CollectorNodeKind::Task,
  };
  auto i = static_cast<uint64_t>(kind);
  return i < 21 ? kTable[i] : CollectorNodeKind::None;
}

ManagedRef upgrade_managed_weak(ManagedKind kind, const WeakAny& weak) {
  CollectorNodeKind k = collector_node_kind_of(kind);
  if (k == CollectorNodeKind::None || weak.empty()) return {};
  RcAny strong = weak.upgrade();
  if (!strong) return {};
  return ManagedRef{k, std::move(strong)};
}

// ---- Cells ---------------------------------------------------------------------------------

CollectorCell::~CollectorCell() {
  if (charge.heap) {
    Heap& heap = *charge.heap;
    std::vector<Weak<CollectorCell>> dropped;
    {
      auto guard = heap.lock.lock(kHeapPoisoned);
      if (heap.live_cells > 0) heap.live_cells -= 1;
      if (heap.live_cells == 0) {
        if (heap.cells.empty() || !heap.collecting.load(std::memory_order_acquire)) {
          dropped.swap(heap.cells);
          heap.used -= 8 * heap.cells_capacity;
          heap.cells_capacity = 0;
        }
        heap.low_mark = 0;
      }
      // The cell's own bytes leave under the same lock; its reservation goes below.
      heap.used -= charge.bytes;
      charge.bytes = 0;
      heap_publish_locked(heap);
    }
    // The weak entries go after the lock: freeing a dead cell's block needs no heap.
  }
  container.reset();
  container_kind = ManagedKind::None;
  // The cell's charge (its bytes already given back above, its reservation here), the
  // object's charge and the pin go with the members, in that order.
  if (charge.heap && charge.bytes == 0) {
    if (charge.reserved_nodes != 0 || charge.reserved_edges != 0) {
      collector_release(charge, charge.reserved_nodes, charge.reserved_edges);
      charge.reserved_nodes = 0;
      charge.reserved_edges = 0;
    }
    charge.heap.reset();
  }
  heap_release(charge);
  heap_release(object_charge);
  pinned_ref = ManagedRef();
}

void compact_cell_list_locked(Heap& heap) {
  // In place, order kept: a second list as long as the first would be fresh memory as large
  // as the list at the very moment (after a collection of a large heap) memory peaks.
  std::vector<Weak<CollectorCell>>& cells = heap.cells;
  size_t kept = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].alive()) continue;
    if (kept != i) cells[kept] = std::move(cells[i]);
    ++kept;
  }
  if (kept == 0) {
    cells.clear();
    cells.shrink_to_fit();
    heap.used -= 8 * heap.cells_capacity;
    heap.cells_capacity = 0;
    return;
  }
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(kept), cells.end());
}

namespace {

// A reservation in progress: the totals include it and both arrays' locks are held unless
// `covered` (the arrays already had room, so the locks were given back at once).
struct HeldReservation {
  ErrorCode code = ErrorCode::Ok;
  bool covered = false;
  uint64_t total_n = 0;
  uint64_t total_e = 0;
};

HeldReservation begin_reserve(CollectorOwner& owner, uint64_t n, uint64_t e);
ErrorCode finish_reserve(CollectorOwner& owner, uint64_t n, uint64_t e,
                         const HeldReservation& held);
bool reserve_if_covered(CollectorOwner& owner, uint64_t n, uint64_t e);
void take_back(CollectorOwner& owner, uint64_t n, uint64_t e);

// The cell's charge, its reservation and its entry in the cell list, in that order, as
// heap_charge, reserve_for_owner and a locked append would make them; when the owner's arrays
// already have room for the reservation all three happen under one hold of the heap lock.
// `first_edges` (a container's): when the arrays have room for the cell's node and these edges
// together, both are reserved in one step and `*held` names the edges; otherwise the cell's
// reservation is made alone, exactly as without them.
//
// `values` (a container's vector charge) is made under the same hold: before the cell's
// charge, or after the cell is listed, in which case a refusal is reported through
// `*values_refused` with the cell made (the caller drops it, as it would drop a cell whose
// container could not be charged).
Expected<Rc<CollectorCell>, ErrorCode> new_cell_of(const Rc<Heap>& heap, CollectorOwner* owner,
                                                   uint64_t edges, std::size_t room_bytes,
                                                   uint64_t first_edges = 0,
                                                   uint64_t* held = nullptr,
                                                   const ContainerValuesCharge* values = nullptr,
                                                   bool* values_refused = nullptr) {
  Heap& h = *heap;
  HeapCharge charge;  // before the lock: on failure it goes back after the lock is given up
  std::optional<PoisonLock::Guard> guard;
  guard.emplace(h.lock.lock(kHeapPoisoned));
  if (values && values->before_cell && values->bytes != 0) {
    if (heap_grow_used_locked(h, values->bytes) != ErrorCode::Ok) {
      heap_publish_locked(h);
      return unexpected(ErrorCode::Oom);
    }
    values->charge->heap = heap;
    values->charge->bytes = values->bytes;
  } else if (values && values->before_cell) {
    values->charge->heap = heap;
  }
  if (heap_grow_used_locked(h, CollectorCell::kRecordBytes) != ErrorCode::Ok) {
    heap_publish_locked(h);
    return unexpected(ErrorCode::Oom);
  }
  charge.heap = heap;
  charge.bytes = CollectorCell::kRecordBytes;
  uint64_t together = 0;
  if (owner && first_edges != 0 && checked_add(edges, first_edges, &together) &&
      reserve_if_covered(*owner, 1, together)) {
    // Nothing was charged: the cell's reservation and the container's first one are made.
    *held = first_edges;
  } else if (owner) {
    // Taking the arrays' locks without waiting keeps the order "arrays, then heap" safe.
    HeldReservation held = begin_reserve(*owner, 1, edges);
    if (held.code != ErrorCode::Ok) {
      heap_publish_locked(h);
      guard.reset();
      return unexpected(held.code);
    }
    if (!held.covered) {
      // Growing the arrays charges the heap: give the heap lock up meanwhile.
      heap_publish_locked(h);
      guard.reset();
      if (ErrorCode e = finish_reserve(*owner, 1, edges, held); e != ErrorCode::Ok) {
        return unexpected(e);
      }
      guard.emplace(h.lock.lock(kHeapPoisoned));
    }
  }
  charge.reserved_nodes = 1;
  charge.reserved_edges = edges;

  if (h.cells.size() >= h.cells_capacity) {
    // A list whose every entry is a live cell has nothing to compact.
    if (h.live_cells < h.cells.size()) compact_cell_list_locked(h);
    if (h.cells.size() >= h.cells_capacity) {
      uint64_t len = h.cells.size();
      uint64_t cap = len * 2 > 16 ? len * 2 : 16;
      uint64_t delta = 8 * (cap - h.cells_capacity);
      if (heap_grow_used_locked(h, delta) != ErrorCode::Ok) {
        heap_publish_locked(h);
        guard.reset();
        if (held && *held != 0) take_back(*owner, 0, std::exchange(*held, 0));
        return unexpected(ErrorCode::Oom);  // the charge goes back on return
      }
      h.cells.reserve(cap);
      h.cells_capacity = cap;
    }
  }
  Rc<CollectorCell> cell = room_bytes != 0
                              ? make_rc_with_room<CollectorCell>(room_bytes, std::move(charge))
                              : make_rc<CollectorCell>(std::move(charge));
  h.live_cells += 1;
  h.cells.push_back(cell.downgrade());
  h.cells_created = saturating_add(h.cells_created, 1);
  if (values && !values->before_cell) {
    if (values->bytes == 0 || heap_grow_used_locked(h, values->bytes) == ErrorCode::Ok) {
      values->charge->heap = heap;
      values->charge->bytes = values->bytes;
    } else {
      *values_refused = true;
    }
  }
  heap_publish_locked(h);
  guard.reset();
  return cell;
}

}  // namespace

Expected<Rc<CollectorCell>, ErrorCode> new_collector_cell(const Rc<Heap>& heap, uint64_t edges) {
  OwnerOf of(*heap);
  return new_cell_of(heap, of.owner, edges, 0);
}

Expected<ContainerCell, ErrorCode> new_container_cell(const Rc<Heap>& heap,
                                                      std::size_t record_bytes,
                                                      uint64_t first_edges,
                                                      const ContainerValuesCharge* values) {
  ContainerCell c;
  {
    OwnerOf of(*heap);
    c.owner = of.owner;
    c.owner_ref = std::move(of.held);
  }
  uint64_t held = 0;
  bool refused = false;
  auto cell =
      new_cell_of(heap, c.owner, 0, record_bytes, first_edges, &held, values, &refused);
  if (!cell) return unexpected(cell.error());
  c.cell = std::move(*cell);
  c.held_edges = held;
  // The held edges go back first, then the cell (the order of the container's own failure).
  if (refused) return unexpected(ErrorCode::Oom);
  return c;
}

void ContainerCell::give_back_held() noexcept {
  if (held_edges != 0 && owner) take_back(*owner, 0, std::exchange(held_edges, 0));
}

ErrorCode reserve_container_edges(ContainerCell& c, HeapCharge& values, uint64_t edges) {
  if (c.held_edges != 0) {
    if (c.held_edges == edges && edges != 0 && values.heap && values.reserved_nodes == 0 &&
        values.reserved_edges == 0) {
      // Reserved with the cell (new_container_cell): the vector now carries them.
      c.held_edges = 0;
      values.reserved_edges = edges;
      return ErrorCode::Ok;
    }
    // Any other request is made as if nothing had been held.
    c.give_back_held();
  }
  if (values.reserved_nodes != 0 || values.reserved_edges != 0) {
    // A vector that already carries a reservation takes the general path.
    uint64_t saved = values.reserved_edges;
    if (saved < edges) {
      if (ErrorCode e = collector_reserve(values, 0, edges - saved); e != ErrorCode::Ok) return e;
    }
    collector_release(values, values.reserved_nodes, saved > edges ? saved - edges : 0);
  } else if (edges != 0 && values.heap) {
    if (ErrorCode e = reserve_for_owner(c.owner, 0, edges); e != ErrorCode::Ok) return e;
  }
  values.reserved_nodes = 0;
  values.reserved_edges = edges;
  return ErrorCode::Ok;
}

void cell_set_container(CollectorCell& cell, ManagedKind kind, WeakAny object) {
  // The charge's heap is set when the cell is made and cleared only when it dies, and the
  // caller holds the cell: it needs neither the charge lock nor a count of its own.
  Heap* heap = cell.charge.heap.get();
  bool owner_alive = false;
  if (heap && heap == t_scope_heap) {
    owner_alive = true;  // the scope's machine holds the owner its heap names
  } else if (heap) {
    auto g = heap->owner_lock.lock("heap owner lock poisoned");
    owner_alive = heap->owner.alive();
  }
  ManagedRef r;
  if (owner_alive) r = upgrade_managed_weak(kind, object);
  ManagedRef old_pin;
  {
    auto g = cell.pin_lock.lock(kCellPoisoned);
    old_pin = std::move(cell.pinned_ref);
    cell.pinned.store(r.present(), std::memory_order_release);
    cell.pinned_ref = std::move(r);
  }
  WeakAny old_container;
  {
    auto g = cell.container_lock.lock(kCellPoisoned);
    old_container = std::move(cell.container);
    cell.container_kind = kind;
    cell.container = std::move(object);
  }
}

bool release_pin(CollectorCell& cell) {
  ManagedRef taken;
  {
    auto g = cell.pin_lock.try_lock();
    if (!g) return false;
    taken = std::move(cell.pinned_ref);
    cell.pinned.store(false, std::memory_order_release);
  }
  return true;
}

void collector_write_barrier_of(const Rc<CollectorCell>& cell) noexcept {
  collector_write_barrier(*cell);
}

void collector_write_barrier(CollectorCell& cell) noexcept {
  uint8_t phase = cell.phase.load(std::memory_order_acquire);
  if (cell.in_collection.load(std::memory_order_acquire) != 0 || phase == 1 || phase == 2) {
    auto g = cell.charge_lock.lock(kCellPoisoned);
    if (cell.charge.heap) cell.charge.heap->mutations.fetch_add(1, std::memory_order_acq_rel);
  }
  if (phase == 1) cell.dirty.store(1, std::memory_order_release);
}

// ---- Reservations --------------------------------------------------------------------------

namespace {

// Lowers a total, stopping at 0: a charge that reserved before its heap had an owner
// recorded nothing there and must not take anything back.
void sub_saturating(std::atomic<uint64_t>& total, uint64_t n) {
  if (n == 0) return;  // most reservations and releases name edges only, or nodes only
  uint64_t cur = total.load(std::memory_order_relaxed);
  while (!total.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel)) {
  }
}

void take_back(CollectorOwner& owner, uint64_t n, uint64_t e) {
  sub_saturating(owner.reserved_nodes_total, n);
  sub_saturating(owner.reserved_edges_total, e);
}

bool add_checked(std::atomic<uint64_t>& total, uint64_t n, uint64_t* now) {
  if (n == 0) {
    *now = total.load(std::memory_order_acquire);
    return true;
  }
  uint64_t cur = total.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next;
    if (__builtin_add_overflow(cur, n, &next)) return false;
    if (total.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      *now = next;
      return true;
    }
  }
}

// The index slots for n nodes: the power of two at or above 2n (at least 16); 0 when that
// does not fit in 64 bits.
uint64_t index_slots_for(uint64_t nodes) {
  if (nodes >= (uint64_t{1} << 63)) return 0;
  const uint64_t want = nodes <= 8 ? 16 : 2 * nodes;
  if (want > (uint64_t{1} << 63)) return 0;
  return std::bit_ceil(want);
}

// Graph storage is given back when it holds at least four times what the reservations need
// and at least 64 KiB more.
constexpr uint64_t kSlackFactor = 4;
constexpr uint64_t kSlackBytes = 64 * 1024;

template <class V>
bool worth_trimming(const V& v, uint64_t need) {
  const uint64_t cap = v.capacity();
  return cap / kSlackFactor > need && (cap - need) * V::kElementBytes >= kSlackBytes;
}

// Storage of a graph vector up to this size stays when the vector is trimmed (its charge still
// follows its capacity): the next collection grows it back without fresh memory. A large
// buffer freed and had again at every collection also leaves the main heap with a hole that
// the containers made meanwhile split, so that the next one comes from fresh memory: keeping
// the edges of 10^6 dropped arrays of 100 numbers lowers that program's peak by 16 MiB.
constexpr uint64_t kKeptVectorBytes = uint64_t{128} << 20;

template <class T>
void trim_to(AccountedVec<T>& v, uint64_t need) {
  if (!worth_trimming(v, need)) return;
  if (v.storage_capacity() * sizeof(T) <= kKeptVectorBytes) {
    v.shrink_keeping_storage(need);
  } else {
    v.shrink_to(need);
  }
}

// Released reservation units (nodes and edges) between two checks for slack.
constexpr uint64_t kTrimCheckUnits = 4096;

// Grows to max(2 × capacity, target), retried once at exactly the target on 16.
template <class T>
ErrorCode grow_to(AccountedVec<T>& v, uint64_t target) {
  if (v.capacity() >= target) return ErrorCode::Ok;
  uint64_t doubled = v.capacity() > (~uint64_t{0} >> 1) ? ~uint64_t{0} : 2 * v.capacity();
  uint64_t first = doubled > target ? doubled : target;
  ErrorCode e = v.grow(first);
  if (e == ErrorCode::Oom && first != target) e = v.grow(target);
  return e;
}

}  // namespace

ErrorCode ensure_collector_capacity(CollectorArrays& arrays, uint64_t nodes, uint64_t edges) {
  if (nodes <= arrays.covered_nodes && edges <= arrays.covered_edges) return ErrorCode::Ok;
  auto at_least = [](uint64_t a, uint64_t b) { return a > b ? a : b; };
  if (ErrorCode e = grow_to(arrays.nodes, at_least(arrays.nodes.size(), nodes));
      e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = grow_to(arrays.edges, at_least(arrays.edges.size(), edges));
      e != ErrorCode::Ok) {
    return e;
  }
  if (ErrorCode e = grow_to(arrays.worklist, at_least(arrays.worklist.size(), nodes));
      e != ErrorCode::Ok) {
    return e;
  }
  const uint64_t s = index_slots_for(nodes);
  if (s == 0) return ErrorCode::Oom;
  // What the capacities now hold: the index has room for n nodes while index_slots_for(n)
  // is at most its size, that is while 2n is at most its largest power of two.
  auto covered = [&] {
    uint64_t slots = arrays.index.capacity();
    if (arrays.spare_index && arrays.spare_index->capacity() > slots) {
      slots = arrays.spare_index->capacity();
    }
    const uint64_t by_index = slots >= 16 ? std::bit_floor(slots) / 2 : 0;
    const uint64_t n = arrays.nodes.capacity() < arrays.worklist.capacity()
                           ? arrays.nodes.capacity()
                           : arrays.worklist.capacity();
    arrays.covered_nodes = n < by_index ? n : by_index;
    arrays.covered_edges = arrays.edges.capacity();
    return ErrorCode::Ok;
  };
  if (arrays.index.capacity() >= s) return covered();
  if (arrays.spare_index && arrays.spare_index->capacity() >= s) return covered();
  // s slots, written (every one free) when the graph first uses them (see ready_index in
  // collector.cpp): reservations run for every container made, collections far less often.
  auto fresh = CollectorIndex::make(arrays.index.charge.heap, s);
  if (!fresh) return fresh.error();
  if (arrays.incremental_state == kCollectorIdle) {
    arrays.index = std::move(*fresh);
  } else {
    arrays.spare_index = std::move(*fresh);
    arrays.switch_to_spare = true;
  }
  return covered();
}

// ---- The node index's storage --------------------------------------------------------------

static_assert(sizeof(IndexSlot) == 16);

CollectorIndex& CollectorIndex::operator=(CollectorIndex&& o) noexcept {
  if (this != &o) {
    CollectorIndex old(std::move(*this));
    charge = std::move(o.charge);
    cell = std::move(o.cell);
    buf_ = std::exchange(o.buf_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

namespace {

#if defined(__linux__)
constexpr uint64_t kMappedIndexBytes = uint64_t{1} << 20;
inline bool mapped_index(uint64_t n) noexcept { return n * sizeof(IndexSlot) >= kMappedIndexBytes; }

// Mapped storage given back, kept for the next index of the same size: a collection that
// trims its index makes one of the same size again at the next, and on a virtual machine the
// first touch of each fresh page costs far more than clearing it. At most two are kept (a
// machine's two arrays), each of at most kKeptIndexBytes; they are cleared when taken.
constexpr uint64_t kKeptIndexBytes = uint64_t{8} << 20;
struct KeptIndexes {
  std::mutex lock;
  IndexSlot* slots[2] = {nullptr, nullptr};
  uint64_t counts[2] = {0, 0};
};
KeptIndexes& kept_indexes() {
  static KeptIndexes* k = new KeptIndexes;  // never destroyed: indexes may go during exit
  return *k;
}

IndexSlot* take_kept_index(uint64_t n) noexcept {
  if (n * sizeof(IndexSlot) > kKeptIndexBytes) return nullptr;
  KeptIndexes& k = kept_indexes();
  IndexSlot* p = nullptr;
  {
    std::lock_guard<std::mutex> guard(k.lock);
    for (int i = 0; i < 2 && p == nullptr; ++i) {
      if (k.slots[i] != nullptr && k.counts[i] == n) p = std::exchange(k.slots[i], nullptr);
    }
  }
  if (p != nullptr) {
    std::memset(static_cast<void*>(p), 0, static_cast<size_t>(n) * sizeof(IndexSlot));
  }
  return p;
}

bool keep_index(IndexSlot* p, uint64_t n) noexcept {
  if (n * sizeof(IndexSlot) > kKeptIndexBytes) return false;
  KeptIndexes& k = kept_indexes();
  std::lock_guard<std::mutex> guard(k.lock);
  for (int i = 0; i < 2; ++i) {
    if (k.slots[i] == nullptr) {
      k.slots[i] = p;
      k.counts[i] = n;
      return true;
    }
  }
  return false;
}

#endif

// The index's storage of n slots, all zero. A large one is mapped on its own: the allocator's
// main heap is kept for blocks up to hundreds of megabytes (platform/huge_pages.cpp), and a
// zeroed block from there is written all over by calloc, which faults in every page of an
// index that no collection has used yet. Fresh mapped pages are zero without a write and
// cost nothing until an insertion reaches them (a kept one is cleared instead, above). Which
// kind of storage an index has follows from its capacity alone.
IndexSlot* zeroed_slots(uint64_t n) noexcept {
#if defined(__linux__)
  if (mapped_index(n)) {
    if (IndexSlot* kept = take_kept_index(n)) return kept;
    const size_t bytes = static_cast<size_t>(n) * sizeof(IndexSlot);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Probes land all over the index: on huge pages one fault brings in 2 MiB of it and the
    // whole index needs a few translations instead of one per 4 KiB.
    (void)platform::advise_huge_pages(p, bytes);
    return static_cast<IndexSlot*>(p);
  }
#endif
  return static_cast<IndexSlot*>(std::calloc(static_cast<size_t>(n), sizeof(IndexSlot)));
}

void free_slots(IndexSlot* p, uint64_t n) noexcept {
  if (p == nullptr) return;
#if defined(__linux__)
  if (mapped_index(n)) {
    if (!keep_index(p, n)) (void)munmap(p, static_cast<size_t>(n) * sizeof(IndexSlot));
    return;
  }
#endif
  std::free(p);
}

}  // namespace

CollectorIndex::~CollectorIndex() {
  free_slots(buf_, cap_);
  buf_ = nullptr;
  cap_ = len_ = 0;
  heap_release(charge);
}

bool CollectorIndex::clear_slots() noexcept {
  bool occupied = false;
  for (uint64_t i = 0; i < len_; ++i) {
    // Read first: a free slot is left unwritten, so its page stays as it is.
    if (buf_[i].occupied != 0) {
      buf_[i] = IndexSlot{};
      occupied = true;
    }
  }
  return occupied;
}

void CollectorIndex::shrink_to(uint64_t c) noexcept {
  if (c < len_) c = len_;
  if (c >= cap_) return;
  IndexSlot* nb = nullptr;
  if (c > 0) {
    nb = zeroed_slots(c);
    if (!nb) return;  // zeroed: the slots kept are free, so nothing is copied
  }
  free_slots(buf_, cap_);
  buf_ = nb;
  cap_ = c;
  if (charge.heap) (void)heap_recharge(charge, kElementBytes * c);  // never fails
}

Expected<CollectorIndex, ErrorCode> CollectorIndex::make(const Rc<Heap>& heap, uint64_t n) {
  uint64_t bytes;
  if (!checked_mul(kElementBytes, n, &bytes)) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  CollectorIndex v;
  v.charge = std::move(*charge);
  if (n > 0) {
    // On failure the index's destructor gives the charge back.
    if (n > static_cast<uint64_t>(INT64_MAX) / kElementBytes) return unexpected(ErrorCode::Oom);
    v.buf_ = zeroed_slots(n);
    if (!v.buf_) return unexpected(ErrorCode::Oom);
    v.cap_ = n;
  }
  return v;
}

CollectorArrays new_collector_arrays(const Rc<Heap>& heap) {
  CollectorArrays a;
  auto nodes = new_accounted_vec<CollectorNode>(heap, 0, 0);
  if (!nodes) fatal("empty collector nodes");
  auto edges = new_accounted_vec<uint64_t>(heap, 0, 0);
  if (!edges) fatal("empty collector edges");
  auto index = CollectorIndex::make(heap, 0);
  if (!index) fatal("empty collector index");
  auto worklist = new_accounted_vec<uint64_t>(heap, 0, 0);
  if (!worklist) fatal("empty collector worklist");
  a.nodes = std::move(*nodes);
  a.edges = std::move(*edges);
  a.index = std::move(*index);
  a.worklist = std::move(*worklist);
  return a;
}

OwnerScope::OwnerScope(CollectorOwner& owner) noexcept
    : prev_heap_(t_scope_heap), prev_owner_(t_scope_owner) {
  // Only an owner that its heap still names: a dying owner's heap names none, and releases
  // made while it collects for the last time must find none, as a look-up would.
  if (owner.heap && heap_owner(*owner.heap).get() == &owner) {
    t_scope_heap = owner.heap.get();
    t_scope_owner = &owner;
  }
}

OwnerScope::~OwnerScope() {
  t_scope_heap = prev_heap_;
  t_scope_owner = prev_owner_;
}

ErrorCode collector_reserve(HeapCharge& charge, uint64_t n, uint64_t e) {
  if (!charge.heap) return ErrorCode::Ok;
  OwnerOf of(*charge.heap);
  return reserve_for_owner(of.owner, n, e);
}

namespace {

bool arrays_cover(const CollectorArrays& a, uint64_t nodes, uint64_t edges) noexcept {
  return nodes <= a.covered_nodes && edges <= a.covered_edges;
}

// A lock taken with try_lock_raw, given back like a guard's (poisoned when left by an
// exception).
class AdoptedLock {
 public:
  explicit AdoptedLock(PoisonLock& l) noexcept : lock_(l), uncaught_(uncaught_exception_count()) {}
  ~AdoptedLock() {
    if (uncaught_exception_count() > uncaught_) lock_.poison();
    lock_.unlock_raw();
  }
  AdoptedLock(const AdoptedLock&) = delete;
  AdoptedLock& operator=(const AdoptedLock&) = delete;

 private:
  PoisonLock& lock_;
  int uncaught_;
};

HeldReservation begin_reserve(CollectorOwner& owner, uint64_t n, uint64_t e) {
  HeldReservation h;
  if (!add_checked(owner.reserved_nodes_total, n, &h.total_n)) {
    h.code = ErrorCode::Oom;
    return h;
  }
  if (!add_checked(owner.reserved_edges_total, e, &h.total_e)) {
    owner.reserved_nodes_total.fetch_sub(n, std::memory_order_acq_rel);
    h.code = ErrorCode::Oom;
    return h;
  }
  if (!owner.pending_lock.try_lock_raw()) {
    take_back(owner, n, e);
    h.code = ErrorCode::UnsupportedOperation;
    return h;
  }
  if (!owner.mark_lock.try_lock_raw()) {
    owner.pending_lock.unlock_raw();
    take_back(owner, n, e);
    h.code = ErrorCode::UnsupportedOperation;
    return h;
  }
  if (arrays_cover(owner.pending_arrays, h.total_n, h.total_e) &&
      arrays_cover(owner.mark_arrays, h.total_n, h.total_e)) {
    owner.mark_lock.unlock_raw();
    owner.pending_lock.unlock_raw();
    h.covered = true;
  }
  return h;
}

// The reservation when the arrays already have room for it (nothing to grow, nothing to
// charge); otherwise nothing changes and false.
bool reserve_if_covered(CollectorOwner& owner, uint64_t n, uint64_t e) {
  HeldReservation h = begin_reserve(owner, n, e);
  if (h.code != ErrorCode::Ok) return false;  // taken back already
  if (h.covered) return true;
  owner.mark_lock.unlock_raw();
  owner.pending_lock.unlock_raw();
  take_back(owner, n, e);
  return false;
}

// Grows both arrays to the held totals, gives their locks back, and takes the reservation
// back when they cannot grow.
ErrorCode finish_reserve(CollectorOwner& owner, uint64_t n, uint64_t e,
                         const HeldReservation& held) {
  ErrorCode r;
  {
    AdoptedLock pending(owner.pending_lock);
    AdoptedLock mark(owner.mark_lock);
    r = ensure_collector_capacity(owner.pending_arrays, held.total_n, held.total_e);
    if (r == ErrorCode::Ok) {
      r = ensure_collector_capacity(owner.mark_arrays, held.total_n, held.total_e);
    }
  }
  if (r != ErrorCode::Ok) take_back(owner, n, e);
  return r;
}

}  // namespace

ErrorCode reserve_for_owner(CollectorOwner* owner, uint64_t n, uint64_t e) {
  if (!owner) return ErrorCode::Ok;
  HeldReservation held = begin_reserve(*owner, n, e);
  if (held.code != ErrorCode::Ok || held.covered) return held.code;
  return finish_reserve(*owner, n, e, held);
}

void trim_collector_arrays(CollectorOwner& owner, CollectorArrays& arrays) noexcept {
  if (arrays.incremental_state != kCollectorIdle || !arrays.nodes.empty() ||
      !arrays.edges.empty() || !arrays.worklist.empty()) {
    return;
  }
  const uint64_t n = owner.reserved_nodes_total.load(std::memory_order_acquire);
  const uint64_t e = owner.reserved_edges_total.load(std::memory_order_acquire);
  arrays.covered_nodes = 0;
  arrays.covered_edges = 0;
  if (arrays.spare_index) {
    arrays.index = std::move(*arrays.spare_index);
    arrays.spare_index.reset();
    arrays.switch_to_spare = false;
  }
  trim_to(arrays.nodes, n);
  trim_to(arrays.edges, e);
  trim_to(arrays.worklist, n);
  // The index is all slots (every one free while idle) and stays a power of two.
  const uint64_t slots = index_slots_for(n);
  if (slots != 0 && worth_trimming(arrays.index, slots)) {
    arrays.index.truncate(slots);
    arrays.index.shrink_to(slots);
  }
}

void trim_collector_storage(CollectorOwner& owner) noexcept {
  if (auto pending = owner.pending_lock.try_lock()) {
    if (auto mark = owner.mark_lock.try_lock()) {
      trim_collector_arrays(owner, owner.pending_arrays);
      trim_collector_arrays(owner, owner.mark_arrays);
    }
  }
}

void collector_release(HeapCharge& charge, uint64_t n, uint64_t e) noexcept {
  if (!charge.heap) return;
  OwnerOf of(*charge.heap);
  CollectorOwner* owner = of.owner;
  if (!owner) return;
  take_back(*owner, n, e);
  const uint64_t units = saturating_add(n, e);
  if (units != 0 &&
      saturating_add(owner->released_since_trim.fetch_add(units, std::memory_order_relaxed),
                     units) >= kTrimCheckUnits) {
    owner->released_since_trim.store(0, std::memory_order_relaxed);
    trim_collector_storage(*owner);
  }
  if (owner->reserved_nodes_total.load(std::memory_order_acquire) == 0 &&
      owner->reserved_edges_total.load(std::memory_order_acquire) == 0) {
    auto refresh = [&](PoisonLock& lock, CollectorArrays& arrays) {
      CollectorArrays old;
      {
        auto g = lock.try_lock();
        if (!g) return;
        if (arrays.incremental_state != kCollectorIdle || !arrays.nodes.empty()) return;
        old = std::move(arrays);
        arrays = new_collector_arrays(owner->heap);
      }
    };
    refresh(owner->pending_lock, owner->pending_arrays);
    refresh(owner->mark_lock, owner->mark_arrays);
  }
}

Rc<CollectorOwner> new_collector_owner(const Rc<Heap>& heap) {
  auto charge = heap_charge(heap, kCollectorOwnerBytes);
  if (!charge) fatal("default heap admits collector owner");
  auto registrations = new_accounted_vec<RegistrationRecord>(heap, 0, 0);
  if (!registrations) fatal("default heap admits collector owner");
  Rc<CollectorOwner> owner = make_rc<CollectorOwner>();
  owner->heap = heap;
  owner->charge = std::move(*charge);
  owner->pending_arrays = new_collector_arrays(heap);
  owner->mark_arrays = new_collector_arrays(heap);
  owner->registrations = std::move(*registrations);
  heap_set_owner(*heap, owner.downgrade());
  return owner;
}

// ---- Registration --------------------------------------------------------------------------

ErrorCode charge_instruction_budget(const InstructionBudget& budget, uint64_t n) {
  if (budget.cancel && budget.cancel->load(std::memory_order_acquire)) {
    return ErrorCode::Cancelled;
  }
  if (!budget.instruction_count) return ErrorCode::Ok;
  uint64_t count = *budget.instruction_count;
  uint64_t left = budget.instruction_limit > count ? budget.instruction_limit - count : 0;
  if (left < n) return ErrorCode::Limit;
  *budget.instruction_count = count + n;
  return ErrorCode::Ok;
}


ErrorCode register_managed(ManagedContext& ctx, ManagedKind kind, WeakAny object,
                           HeapCharge charge) {
  const auto k = static_cast<uint64_t>(kind);
  if (k < 3 || k > 20) fatal("register_managed: kind out of range");
  if (!charge) {
    ManagedEstimate est = estimate_managed_bytes(kind, object);
    if (est.code != ErrorCode::Ok) return est.code;
    if (est.value > 0) {
      auto c = heap_charge(ctx.heap, est.value);
      if (!c) return c.error();
      charge = std::move(*c);
    }
  }
  ManagedChildren children = count_managed_children(kind, object);
  if (children.code != ErrorCode::Ok) return children.code;
  // Joint states and kernels pay their rows or inputs from the instruction budget; even with
  // none to pay for, a cancelled machine refuses them.
  if (kind == ManagedKind::JointState || kind == ManagedKind::Kernel) {
    if (ErrorCode e = charge_instruction_budget(ctx.budget, children.budget_units);
        e != ErrorCode::Ok) {
      return e;
    }
  }
  uint64_t edges;
  if (!checked_mul(children.refs, kEdgesPerElement, &edges)) return ErrorCode::Oom;
  auto cell = new_collector_cell(ctx.heap, edges);
  if (!cell) return cell.error();
  {
    auto g = (*cell)->object_charge_lock.lock(kCellPoisoned);
    (*cell)->object_charge = std::move(charge);
  }
  cell_set_container(**cell, kind, std::move(object));
  if (!ctx.retained_cells) fatal("register_managed without retained cells");
  return ctx.retained_cells->push(std::move(*cell));
}

}  // namespace tuvo::vm

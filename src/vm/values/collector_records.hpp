// The records the cycle collector works on, kept up to date while the program runs.
//
// Every array, map and set, and every other object that can take part in a reference cycle,
// has a `CollectorCell`: a shared record that names the object weakly (a `ManagedKind` tag and
// a weak reference), carries the cell's own 152-byte charge together with the collector
// capacity reserved for the object, and holds the object's own charge when it was registered
// with one. While the machine's `CollectorOwner` lives, the cell also pins its object with a
// strong reference, which the collector gives up when it finds the object unreachable.
//
// Collector capacity is reserved ahead of time: each accounted buffer that a tracked object
// owns reserves 5 edges per element of capacity (and each cell one node), and the owner's two
// `CollectorArrays` are grown to the reserved totals at that moment, so a collection never
// grows its graph storage while it runs. The reservations go back with the charges that carry
// them; when the totals reach zero an idle owner drops its graph storage, and storage far
// above the totals is given back after a completed collection or a large enough release.
//
// The write barrier runs on every store into a tracked container: while a collection watches
// the cell it counts the change in the heap's `mutations` (so the collection can tell it must
// abandon its graph) and marks the cell dirty for the incremental pass.
//
// Collector paths never wait for a lock: they try it and report 22 (or abandon) when it is
// held. Statuses are `ErrorCode::Ok` for success, else the code.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct ArenaEntry;

// What a collector cell or a registration refers to.
enum class ManagedKind : uint64_t {
  Array = 0,
  Map = 1,
  Set = 2,
  InformationRecord = 3,
  Generator = 4,
  Future = 5,
  PlannedEffect = 6,
  JointState = 7,
  Kernel = 8,
  Network = 9,
  Possibility = 10,
  Paths = 11,
  Adt = 12,
  ValueObject = 13,
  TrainingResult = 14,
  Posterior = 15,
  Dataset = 16,
  ClaimRecord = 17,
  StateDist = 18,
  Derivation = 19,
  Task = 20,
  None = ~uint64_t{0},
};

// The collector's node kind for a managed kind (the upgrade table).
CollectorNodeKind collector_node_kind_of(ManagedKind kind) noexcept;
// A strong collector reference to the weakly named object, or none when it is gone.
ManagedRef upgrade_managed_weak(ManagedKind kind, const WeakAny& weak);

struct CollectorCell {
  static constexpr uint64_t kRecordBytes = 152;

  PoisonLock container_lock;
  ManagedKind container_kind = ManagedKind::None;
  WeakAny container;

  PoisonLock charge_lock;  // the write barrier takes it
  HeapCharge charge;       // 152 bytes, with the reservation made at creation

  PoisonLock object_charge_lock;
  HeapCharge object_charge;  // empty (no heap) when the object was registered without one

  PoisonLock pin_lock;
  ManagedRef pinned_ref;

  std::atomic<uint8_t> phase{0};
  std::atomic<uint8_t> dirty{0};
  std::atomic<uint8_t> in_collection{0};
  std::atomic<bool> pinned{false};

  explicit CollectorCell(HeapCharge c) : charge(std::move(c)) {}
  // drop_collector_cell: updates the heap's live-cell count, then releases what it holds.
  ~CollectorCell();
};

// One object of the collector's graph (accounted as 80 bytes; laid out in 56, since a
// collection over every object of a large heap writes one node per object).
struct CollectorNode {
  static constexpr uint64_t kAccountedBytes = 80;
  RcAny object;
  Rc<CollectorCell> cell;
  uint64_t internal = 0;
  uint64_t edges_begin = 0;
  uint64_t edges_end = 0;
  uint64_t incremental_words[1] = {0};  // the incremental pass's place in the object
  uint32_t kind = 0;  // CollectorNodeKind; 0 once the node's reference is released
  bool arena = false;
  bool marked = false;
  bool trace_started = false;
};

// One slot of the node index (open addressing keyed by the object's data address; accounted
// as 24 bytes, laid out in 16). A free slot is all zero bytes.
struct IndexSlot {
  static constexpr uint64_t kAccountedBytes = 24;
  uint64_t key = 0;
  uint64_t occupied : 1 = 0;
  uint64_t node : 63 = 0;
};

// The node index's storage: `capacity` slots charged 24 bytes each. The buffer comes from the
// system already zeroed, so its free slots are never written before use: pages that no
// insertion reaches stay untouched (and cost no memory), and making the index ready is only
// giving it its full length. Every slot given back free is written back to all zero bytes.
class CollectorIndex {
 public:
  static constexpr uint64_t kElementBytes = IndexSlot::kAccountedBytes;

  HeapCharge charge;
  Rc<CollectorCell> cell;  // never set: the index owes no write barrier of its own

  CollectorIndex() noexcept = default;
  CollectorIndex(CollectorIndex&& o) noexcept
      : charge(std::move(o.charge)),
        cell(std::move(o.cell)),
        buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        len_(std::exchange(o.len_, 0)) {}
  CollectorIndex& operator=(CollectorIndex&& o) noexcept;
  CollectorIndex(const CollectorIndex&) = delete;
  CollectorIndex& operator=(const CollectorIndex&) = delete;
  ~CollectorIndex();

  uint64_t size() const noexcept { return len_; }
  uint64_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return len_ == 0; }
  IndexSlot& operator[](uint64_t i) noexcept { return buf_[i]; }
  const IndexSlot& operator[](uint64_t i) const noexcept { return buf_[i]; }
  IndexSlot* begin() noexcept { return buf_; }
  IndexSlot* end() noexcept { return buf_ + len_; }
  const IndexSlot* begin() const noexcept { return buf_; }
  const IndexSlot* end() const noexcept { return buf_ + len_; }

  // Every slot in use (each free), without writing any.
  void fill_to_capacity() noexcept { len_ = cap_; }
  // Frees every occupied slot; true when one was.
  bool clear_slots() noexcept;
  // Keeps the first n slots (free ones only may be cut).
  void truncate(uint64_t n) noexcept {
    if (n < len_) len_ = n;
  }
  // Gives capacity back down to max(c, length), with the charge, for an index whose slots
  // are all free; nothing changes when the smaller buffer cannot be had.
  void shrink_to(uint64_t c) noexcept;

  // A zeroed buffer of n slots charged 24 bytes each, or 16.
  static Expected<CollectorIndex, ErrorCode> make(const Rc<Heap>& heap, uint64_t n);

 private:
  IndexSlot* buf_ = nullptr;
  uint64_t cap_ = 0;
  uint64_t len_ = 0;
};

inline constexpr uint64_t kCollectorIdle = 2;

// Where a running incremental pass stands between two calls.
struct IncrementalPass {
  uint8_t step = 0;        // the sub-phase to run next (0 to 26)
  bool restart = false;    // the pass gives up its graph and goes idle without completing
  bool untracked = false;  // some node has no cell and is no class instance or arena entry
  bool young_seen = false;  // the node being checked refers to a young object
  bool released = false;    // some object was cleared
  uint64_t cursor = 0;      // the element of the sub-phase
  uint64_t edge = 0;        // the edge being followed within the current node, or a count
  uint64_t current_node = 0;
  uint64_t mutations_seen = 0;
  uint64_t arena_count = 0;
  uint64_t cell_count = 0;
  uint64_t registration_count = 0;
  uint64_t sources = 0;  // edges that came from live registrations
};

// The graph storage of one collection (accounted as 952 bytes with the owner).
struct CollectorArrays {
  uint64_t pending_step = kCollectorIdle;  // 2 = nothing pending, 0 = a deferred insertion
  ManagedRef pending_ref;
  Rc<CollectorCell> pending_cell;
  uint64_t pending_probe = 0;
  uint8_t pending_flags[4] = {0, 0, 0, 0};
  ManagedRef current_ref;
  AccountedVec<CollectorNode> nodes;
  AccountedVec<uint64_t> edges;
  CollectorIndex index;
  Slot pending_slot = Slot::empty();
  bool deferring = false;
  uint64_t incremental_state = kCollectorIdle;
  uint8_t mode = 0;
  AccountedVec<uint64_t> worklist;
  std::optional<CollectorIndex> spare_index;
  bool switch_to_spare = false;  // the incremental pass is to move to `spare_index`
  IncrementalPass pass;          // `current_ref` holds the reference being dropped
  // Totals the capacities had room for when `ensure_collector_capacity` last succeeded:
  // capacities only grow between two trims (which set these back to 0), so a request within
  // them has nothing to do.
  uint64_t covered_nodes = 0;
  uint64_t covered_edges = 0;
};

// A shared record holding a lock and a charge (registration records, the class arena).
struct SharedCharge {
  PoisonLock lock;
  HeapCharge charge;
  explicit SharedCharge(HeapCharge c) : charge(std::move(c)) {}
};

struct RegistrationHandle;

// One root registration of an owner (accounted as 128 bytes).
struct RegistrationRecord {
  static constexpr uint64_t kAccountedBytes = 128;
  uint64_t id = 0;  // 0 marks a free record
  Rc<SharedCharge> charge_record;
  Weak<RegistrationHandle> handle;
  Slot slot;
};

struct RegistrationHandle {
  Weak<CollectorOwner> owner;
  uint64_t id = 0;
  Rc<SharedCharge> charge_record;
  // unregister_object (collector_owner.cpp): marks the record free and, for a detached owner,
  // queues and runs its collection on this thread.
  ~RegistrationHandle();
};

inline constexpr uint64_t kCollectorOwnerBytes = 2224;

struct CollectorOwner {
  Rc<Heap> heap;
  HeapCharge charge;  // the owner's own 2224 bytes

  PoisonLock arena_lock;  // guards the three fields below
  std::vector<Rc<ArenaEntry>> class_arena;
  std::optional<AccountedVec<Rc<CollectorCell>>> retained_cells;
  Rc<SharedCharge> arena_reservation;

  PoisonLock pending_lock;
  CollectorArrays pending_arrays;
  PoisonLock mark_lock;
  CollectorArrays mark_arrays;

  PoisonLock registrations_lock;
  AccountedVec<RegistrationRecord> registrations;
  uint64_t next_registration_id = 1;

  std::atomic<uint64_t> reserved_nodes_total{0};
  std::atomic<uint64_t> reserved_edges_total{0};
  // Reservation units given back since the graph storage was last checked for slack.
  std::atomic<uint64_t> released_since_trim{0};

  PoisonLock registry_lock;
  Rc<CollectorOwner> registry_next;

  std::atomic<bool> detached{false};
  std::atomic<uint8_t> collector_state{0};
  std::atomic<bool> queued{false};

  CollectorOwner() = default;
  CollectorOwner(const CollectorOwner&) = delete;
  CollectorOwner& operator=(const CollectorOwner&) = delete;
  // drop_collector_owner (collector_owner.cpp): collects once more when anything is left,
  // sweeps the heap and gives up the pins of whatever survived, which is held from outside.
  ~CollectorOwner();
};

// Four empty vectors charged 0 bytes; the process stops when the heap refuses them.
CollectorArrays new_collector_arrays(const Rc<Heap>& heap);
// Grows the arrays to hold N nodes and E edges (and the index to at least 2N slots).
[[nodiscard]] ErrorCode ensure_collector_capacity(CollectorArrays& arrays, uint64_t nodes,
                                                  uint64_t edges);
// Gives back graph storage far above what the owner's reservations need (at least four
// times, and 64 KiB more), so the graph shrinks with the live objects: idle, empty arrays
// only; the caller holds their lock. Charges follow the capacities exactly.
void trim_collector_arrays(CollectorOwner& owner, CollectorArrays& arrays) noexcept;
// The same for both of the owner's arrays, when both their locks can be had at once.
void trim_collector_storage(CollectorOwner& owner) noexcept;
// Builds a machine's owner on its heap (2224 bytes; the process stops with "default heap
// admits collector owner" when refused) and records it weakly in the heap.
Rc<CollectorOwner> new_collector_owner(const Rc<Heap>& heap);

// A new cell charged 152 bytes, reserving 1 node and `edges` edges, listed weakly in the heap.
Expected<Rc<CollectorCell>, ErrorCode> new_collector_cell(const Rc<Heap>& heap, uint64_t edges);
// Reserves collector capacity with the heap's owner already at hand (null: the heap has none,
// and nothing is recorded), as `collector_reserve` does after looking the owner up.
[[nodiscard]] ErrorCode reserve_for_owner(CollectorOwner* owner, uint64_t nodes, uint64_t edges);
// The cell of a new array, map or set, with the heap's owner it was made under, so that the
// container's first edge reservation needs no second look-up.
//
// `held_edges`: edges already counted in the owner's totals for the container's first edge
// reservation, taken together with the cell's node when the owner's arrays had room for both
// (so that neither reservation could charge anything); reserve_container_edges hands them to
// the vector, and a cell dropped before that takes them back.
struct ContainerCell {
  Rc<CollectorCell> cell;
  // The heap's owner, or null when it has none: held by `owner_ref`, or, when the cell was made
  // inside this thread's OwnerScope of that heap, by the scope's machine.
  CollectorOwner* owner = nullptr;
  Rc<CollectorOwner> owner_ref;
  uint64_t held_edges = 0;

  ContainerCell() noexcept = default;
  ContainerCell(ContainerCell&& o) noexcept
      : cell(std::move(o.cell)),
        owner(std::exchange(o.owner, nullptr)),
        owner_ref(std::move(o.owner_ref)),
        held_edges(std::exchange(o.held_edges, 0)) {}
  ContainerCell& operator=(ContainerCell&&) = delete;
  ContainerCell(const ContainerCell&) = delete;
  ContainerCell& operator=(const ContainerCell&) = delete;
  ~ContainerCell() { give_back_held(); }
  // Takes the held edges out of the owner's totals again (before the cell goes).
  void give_back_held() noexcept;
};
// The charge of a container's vector, made under the same hold of the heap lock as the cell's
// own: `charge` (empty on entry) is given `bytes`, either before the cell's charge (an array,
// whose vector is charged first) or after the cell has its entry in the heap's cell list (a
// map or a set). Each is charged exactly as a charge of its own at that point would be (the
// sweep on shortage, `peak`, `allocations`), so only the number of lock holds changes.
struct ContainerValuesCharge {
  HeapCharge* charge = nullptr;
  uint64_t bytes = 0;
  bool before_cell = false;
};
// new_collector_cell(heap, 0), with room in the cell's block for the container's record of
// up to `record_bytes` (see make_rc_with_room), so the two take one allocation. `first_edges`
// names the edges the container's vector will reserve next, which are held at once when the
// owner's arrays have room for them and the cell's node (see ContainerCell). With `values`,
// the vector's charge is made too; when it is refused the result is 16 and whatever the
// cell's creation did is undone as a cell dropped at once would undo it.
Expected<ContainerCell, ErrorCode> new_container_cell(const Rc<Heap>& heap,
                                                      std::size_t record_bytes,
                                                      uint64_t first_edges = 0,
                                                      const ContainerValuesCharge* values = nullptr);
// Makes `values` (the container's vector charge) record exactly `edges` reserved edges and no
// nodes, as AccountedVec::set_edge_reservation does.
[[nodiscard]] ErrorCode reserve_container_edges(ContainerCell& cell, HeapCharge& values,
                                                uint64_t edges);
// While it lives, collector reservations and releases of the owner's heap made on this thread,
// and the owner look-ups of cell creation and linking, use the owner directly instead of
// looking it up. A collection sets one (it frees many objects, each giving back its
// reservation), and so does the instruction loop for its machine's owner, which the machine
// holds for the whole run. It is only ever this thread's and only that heap's: charges of
// other heaps, and every charge made on other threads, look the owner up. Scopes nest.
class OwnerScope {
 public:
  explicit OwnerScope(CollectorOwner& owner) noexcept;
  ~OwnerScope();
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;

 private:
  Heap* prev_heap_;
  CollectorOwner* prev_owner_;
};
// Links the cell to its object (and pins the object while the heap has a live owner).
void cell_set_container(CollectorCell& cell, ManagedKind kind, WeakAny object);
// Gives up the cell's pin on its object; false when `pin_lock` is held elsewhere.
bool release_pin(CollectorCell& cell);
// Removes dead entries of the heap's cell list (heap lock held), freeing it when none is left.
void compact_cell_list_locked(Heap& heap);

// The instruction budget of a machine, charged by registrations of joint states and kernels.
struct InstructionBudget {
  uint64_t* instruction_count = nullptr;  // null: an unlimited budget
  uint64_t instruction_limit = 0;
  const std::atomic<bool>* cancel = nullptr;
};
// 19 when cancelled, 17 when fewer than n units remain, else the count grows by n.
[[nodiscard]] ErrorCode charge_instruction_budget(const InstructionBudget& budget, uint64_t n);

// What registration and the typed allocators need of a machine: its heap, its list of
// retained cells and its instruction budget.
struct ManagedContext {
  Rc<Heap> heap;
  AccountedVec<Rc<CollectorCell>>* retained_cells = nullptr;
  InstructionBudget budget;
};

// Registers a new managed object of kind 3..20: estimates and charges its bytes when no
// charge is given (kinds 3, 4, 5, 6, 20), creates its cell with 5 edges per child reference,
// links and pins it, and appends the cell to the machine's retained cells. On failure nothing
// stays registered and the given charge is released. 18 when the object is already gone.
[[nodiscard]] ErrorCode register_managed(ManagedContext& ctx, ManagedKind kind, WeakAny object,
                                         HeapCharge charge = HeapCharge());

// What registration asks of an object's kind, defined in vm/kinds/collector_kinds.cpp beside
// every payload record.
// The bytes of an object registered without a charge (information records, generators,
// futures, planned effects and tasks); 0 for other kinds. A gone object gives 18, a
// poisoned lock 22.
struct ManagedEstimate {
  ErrorCode code = ErrorCode::Ok;
  uint64_t value = 0;
};
ManagedEstimate estimate_managed_bytes(ManagedKind kind, const WeakAny& object);

// The references an object holds when registered, which size its cell's edge reservation.
struct ManagedChildren {
  ErrorCode code = ErrorCode::Ok;
  uint64_t refs = 2;
  uint64_t budget_units = 0;  // joint rows or kernel inputs, charged to the instruction budget
};
ManagedChildren count_managed_children(ManagedKind kind, const WeakAny& object);

// A weak reference to a shared payload, type-erased for registration.
template <class T>
WeakAny weak_any(const Rc<T>& obj) {
  return WeakAny::share(obj.header());
}

}  // namespace tuvo::vm

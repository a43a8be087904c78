// Heap: the byte accounting of one virtual machine.
//
// Nothing here allocates on behalf of the program; the heap only counts. Every buffer or
// record that a program's values own (strings, value vectors, map entries, collector records,
// tensor buffers) is charged before it is allocated, and the charge is carried by a
// `HeapCharge` that names the heap and its byte count and gives the bytes back when the
// buffer is dropped. A charge that would take `used` past `limit` fails with TUVO_ERR_OOM
// (16) after one sweep of dead strings, and a failed charge leaves nothing behind, so the
// program can always be stopped cleanly at its memory limit. Sizes are computed from
// capacities, never lengths, and every size computation checks for overflow.
//
// Strings are the exception to "one charge per buffer": a string is charged once, length + 1
// bytes, and the charge is handed to the heap's string table, which holds a weak reference to
// every string it paid for. A string whose last reference goes keeps its bytes in `used`
// until the next sweep (on shortage, on a limit change, every 256 growth steps, or on
// request). That keeps string creation to one charge and one table insertion. A string
// charged here also reports its own death, on a list it shares with the heap, and a sweep
// visits only the strings on that list: a run that stays at its limit does not pay a walk
// of every live string for each charge that does not fit.
//
// The heap is shared (reference counted): the machine, every live charge and every collector
// cell hold it, so objects that outlive their machine keep being charged to it. Its main lock
// guards the counters; `used` is also published, with release order, into `used_mirror`, so
// the instruction loop can check the memory limit before every instruction with one atomic
// load and no lock.
//
// Statuses: the helpers here return `ErrorCode::Ok` for success and otherwise the code
// (always 16, TUVO_ERR_OOM, for the accounting itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Heap;
struct CollectorOwner;
struct CollectorCell;

// A machine's memory limit unless its creator sets one, and so the limit of its heap while
// nothing is reserved outside the heap.
inline constexpr uint64_t kDefaultMemoryLimit = 268'435'456;  // 256 MiB
inline constexpr uint64_t kDefaultHeapLimit = kDefaultMemoryLimit;

// Bytes charged to a heap on behalf of one buffer or record, with the collector capacity
// reserved for it. Owned by exactly one buffer; moved, never copied. Dropping it gives the
// bytes and the reservation back.
class HeapCharge;
// heap_release for a charge that has a heap.
void heap_release_held(HeapCharge& charge) noexcept;

class HeapCharge {
 public:
  Rc<Heap> heap;
  uint64_t bytes = 0;
  uint64_t reserved_nodes = 0;
  uint64_t reserved_edges = 0;

  // Charges move through every container's construction several times; moving one and
  // dropping an emptied one are inline and touch no heap.
  HeapCharge() noexcept = default;
  HeapCharge(HeapCharge&& o) noexcept
      : heap(std::move(o.heap)),
        bytes(std::exchange(o.bytes, 0)),
        reserved_nodes(std::exchange(o.reserved_nodes, 0)),
        reserved_edges(std::exchange(o.reserved_edges, 0)) {}
  HeapCharge& operator=(HeapCharge&& o) noexcept {
    if (this != &o) {
      if (heap) heap_release_held(*this);
      heap = std::move(o.heap);
      bytes = std::exchange(o.bytes, 0);
      reserved_nodes = std::exchange(o.reserved_nodes, 0);
      reserved_edges = std::exchange(o.reserved_edges, 0);
    }
    return *this;
  }
  HeapCharge(const HeapCharge&) = delete;
  HeapCharge& operator=(const HeapCharge&) = delete;
  ~HeapCharge() {
    if (heap) heap_release_held(*this);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(heap); }
};

// The strings of a heap that died since its last sweep: each string the heap charged holds
// a reference to this record and, when its last reference goes, puts itself on the list
// (linked through the strings' own blocks, which the table's weak entries keep allocated),
// so a sweep visits the dead strings only and never the live ones. The record outlives the
// heap while any of its strings does.
struct StringDeaths {
  std::atomic<RcHeader*> dead{nullptr};
  // Bytes of the long strings on the list (see kLongDeadString): once they pass
  // kLongDeadSweepBytes, the next string made sweeps, so a loop that replaces one long text
  // by the next (cutting it, or adding to it) keeps a few of them, not a heap full.
  std::atomic<uint64_t> long_bytes{0};
};
inline constexpr uint64_t kLongDeadString = uint64_t{4} << 10;
inline constexpr uint64_t kLongDeadSweepBytes = uint64_t{1} << 20;

// The heap's table of the strings it charged: one weak reference to each string's block
// (so a dead string's block stays readable until the sweep that takes it off), kept in a
// plain array. Each string's block records its place in the array, so recording a string and
// removing a dead one cost no hashing, no rehash and no allocation per string. A removal
// leaves a hole, which the next string recorded fills: no other entry moves, so a sweep
// touches the dead strings' blocks only. Guarded by the heap's main lock.
class StringTable {
 public:
  StringTable() = default;
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;
  ~StringTable();

  // The strings recorded and not yet removed.
  uint64_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  void reserve(uint64_t n) { entries_.reserve(static_cast<size_t>(n)); }

  // Adopts one weak reference to the block; `place` is the block's record of its index.
  [[gnu::always_inline]] void add(RcHeader* block, uint64_t& place) {
    if (free_ != kNoHole) [[likely]] {
      place = free_;
      free_ = reinterpret_cast<uintptr_t>(entries_[free_]) >> 1;
      entries_[place] = block;
    } else {
      place = entries_.size();
      entries_.push_back(block);
    }
    ++live_;
  }
  // Takes the entry at `place` out (its weak reference stays with the caller).
  RcHeader* take(uint64_t place) noexcept {
    RcHeader* gone = entries_[place];
    entries_[place] = reinterpret_cast<RcHeader*>((free_ << 1) | 1);
    free_ = place;
    --live_;
    return gone;
  }
  // Drops the entry at `place` (its weak reference).
  void remove(uint64_t place) noexcept { rc_weak_release(take(place)); }

 private:
  // A hole holds the index of the next hole, shifted left, with the low bit set (a block's
  // address never has it).
  static constexpr uint64_t kNoHole = ~uint64_t{0} >> 1;
  std::vector<RcHeader*> entries_;
  uint64_t free_ = kNoHole;
  uint64_t live_ = 0;
};

// Blocks of short heap strings whose last reference the sweep dropped, kept by size for the
// next strings of that size (guarded by the heap's main lock). They hold no bytes of the
// heap's count: only strings in the table are charged.
struct StringBlockCache {
  static constexpr uint64_t kClasses = 12;  // blocks of 16 × (1 .. kClasses) - 8 bytes
  static constexpr uint64_t kPerClass = 512;
  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* head[kClasses] = {};
  uint32_t count[kClasses] = {};
  StringBlockCache() = default;
  StringBlockCache(const StringBlockCache&) = delete;
  StringBlockCache& operator=(const StringBlockCache&) = delete;
  ~StringBlockCache();
};

struct Heap {
  // Guards the weak reference to the machine's collector owner; held only to read or set it.
  PoisonLock owner_lock;
  Weak<CollectorOwner> owner;

  // Guards every field from `cells` to `pass_low_mark`.
  PoisonLock lock;
  std::vector<Weak<CollectorCell>> cells;  // in order of creation
  uint64_t cells_capacity = 0;             // the capacity paid for, 8 bytes per slot
  StringTable strings;
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t peak = 0;
  uint64_t allocations = 0;  // growth steps, saturating
  uint64_t cells_created = 0;
  uint64_t live_cells = 0;
  uint64_t low_mark = 0;
  uint64_t used_after_collection = 0;
  bool collect_retry = false;
  // After an incremental pass that the program's changes made restart: the use the trigger
  // measures growth from before it starts another pass (0: no such wait). It holds back only
  // the incremental passes; a completed collection ends it.
  uint64_t pass_low_mark = 0;
  // Strings recorded since the last sweep: the periodic sweep in new_string waits until they
  // are at least half the table, so a table of many live strings is not walked again and
  // again (which would make building n strings cost n^2 / 256).
  uint64_t strings_since_sweep = 0;
  uint64_t string_sweeps = 0;  // sweeps that found dead strings (read by tests)
  Rc<StringDeaths> string_deaths;
  StringBlockCache string_blocks;

  std::atomic<uint64_t> used_mirror{0};  // `used`, readable without the lock
  std::atomic<uint64_t> mutations{0};    // bumped by write barriers and new class instances
  std::atomic<bool> collecting{false};   // a full collection runs

  explicit Heap(uint64_t limit_bytes)
      : limit(limit_bytes), string_deaths(make_rc<StringDeaths>()) {}
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
};

Rc<Heap> new_heap(uint64_t limit);

// A charge of n bytes, or 16. A charge of 0 bytes always succeeds.
Expected<HeapCharge, ErrorCode> heap_charge(const Rc<Heap>& heap, uint64_t n);
// Whether a charge of n bytes would fit now (after a sweep of dead strings when it would
// not otherwise), charging nothing: for scratch memory kept outside the budget that must
// still stay within what the budget has left.
bool heap_has_room(Heap& heap, uint64_t n);
// Resizes the charge to n bytes; on failure (16) it keeps its old size. Shrinking and staying
// the same always succeed and leave `peak` and `allocations` alone.
[[nodiscard]] ErrorCode heap_recharge(HeapCharge& charge, uint64_t n);
// Gives back the charge's bytes and its collector reservations and drops its heap reference.
inline void heap_release(HeapCharge& charge) noexcept {
  if (charge.heap) heap_release_held(charge);
}
inline void drop_heap_charge(HeapCharge&& charge) noexcept {
  HeapCharge c(std::move(charge));
  heap_release(c);
}
// Replaces the limit after a sweep; 16 when the new limit is below `used` (limit unchanged).
[[nodiscard]] ErrorCode heap_set_limit(Heap& heap, uint64_t limit);
// A shared string of `bytes`, charged length + 1 bytes and recorded in the string table.
Expected<Rc<StringObject>, ErrorCode> new_string(Heap& heap, std::string_view bytes);
// The same for a caller that takes the string's block itself: its header, holding the one
// strong reference, or null when the heap refuses the string (16).
RcHeader* new_string_header(Heap& heap, std::string_view bytes);
// Removes dead strings from the table (their bytes leave `used`) and publishes `used`; only
// the strings that died since the last sweep are visited.
void heap_sweep(Heap& heap);
// Entries of the cell list, live and dead.
uint64_t heap_cell_count(Heap& heap);
// The i-th entry of the cell list, or null when i is past the end or the cell is gone.
Rc<CollectorCell> heap_cell_at(Heap& heap, uint64_t i);
// Every entry of the cell list under one lock: out[i] is heap_cell_at(heap, i) (null for a
// dead cell). For walks of the whole list, which would otherwise lock once per entry.
void heap_cells_snapshot(Heap& heap, std::vector<Rc<CollectorCell>>& out);
// Publishes `used` and returns `allocations` + base, saturating.
uint64_t heap_allocation_count(Heap& heap, uint64_t base);
// The published byte count (no lock).
inline uint64_t heap_used(const Heap& heap) noexcept {
  return heap.used_mirror.load(std::memory_order_acquire);
}
// Sets the weak owner reference (under `owner_lock`), dropping any earlier one.
void heap_set_owner(Heap& heap, Weak<CollectorOwner> owner);
// The live owner, or null.
Rc<CollectorOwner> heap_owner(Heap& heap);

// Books n bytes that a host object holds outside the heap against a machine's memory limit:
// 16 when n exceeds memory_limit - (used + reserved_bytes) (nothing changes); otherwise
// reservation_count += 1 (saturating), reserved_bytes += n, and the heap's limit becomes
// memory_limit - reserved_bytes. The machine passes its three fields.
[[nodiscard]] ErrorCode reserve_vm_bytes(Heap& heap, uint64_t memory_limit,
                                         uint64_t& reserved_bytes, uint64_t& reservation_count,
                                         uint64_t n);

// Gives the heap what a machine's memory limit leaves it: memory_limit - reserved_bytes.
// 16 when the reserved bytes alone exceed the limit (the heap's limit is unchanged);
// otherwise heap_set_limit's code.
[[nodiscard]] ErrorCode heap_apply_memory_limit(Heap& heap, uint64_t memory_limit,
                                                uint64_t reserved_bytes);

// Saturating and checked arithmetic for size computations.
inline uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}
inline bool checked_add(uint64_t a, uint64_t b, uint64_t* out) noexcept {
  return !__builtin_add_overflow(a, b, out);
}
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) noexcept {
  return !__builtin_mul_overflow(a, b, out);
}

// For the collector records (called with `heap.lock` held): grows `used` by delta as a
// charge growth does (sweep and one retry on shortage, `peak`, `allocations`); 16 when it
// does not fit.
[[nodiscard]] ErrorCode heap_grow_used_locked(Heap& heap, uint64_t delta);
void heap_sweep_dead_strings_locked(Heap& heap);
inline void heap_publish_locked(Heap& heap) noexcept {
  heap.used_mirror.store(heap.used, std::memory_order_release);
}

}  // namespace tuvo::vm

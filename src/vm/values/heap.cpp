// Heap byte accounting: charges, the string table and the limit.
#include "vm/values/heap.hpp"

#include <cstring>
#include <new>

#include "platform/huge_pages.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/heap_strings.hpp"

namespace tuvo::vm {

namespace {

constexpr std::string_view kHeapPoisoned = "heap lock poisoned";

uint64_t room_locked(const Heap& heap) {
  return heap.used > heap.limit ? 0 : heap.limit - heap.used;
}

// A heap string's block: the string record, its bytes and their NUL, then (8-aligned) the
// link through which its death reaches the table.
struct StringLink {
  RcHeader* deaths;     // a reference to the heap's StringDeaths, or null while unlisted
  RcHeader* next_dead;  // the string that died before this one
  uint64_t place;       // its index in the heap's string table (under the heap's lock)
};

uint64_t link_offset(uint64_t length) {
  const uint64_t end = kRcPayloadOffset + sizeof(StringObject) + length + 1;
  return (end + alignof(StringLink) - 1) & ~uint64_t{alignof(StringLink) - 1};
}

StringLink* link_of(RcHeader* h) {
  const uint64_t at = link_offset(rc_payload<StringObject>(h)->length);
  return reinterpret_cast<StringLink*>(reinterpret_cast<std::byte*>(h) + at);
}

// The last reference went: the string joins its heap's list of dead strings. Its block stays
// allocated until the table's entry (a weak reference) is removed, which only the sweep that
// takes it off the list does; without its heap (the table is gone) nobody reads the list.
void heap_string_destroy(RcHeader* h) noexcept {
  StringLink* link = link_of(h);
  RcHeader* deaths = link->deaths;
  if (!deaths) return;
  StringDeaths& list = *rc_payload<StringDeaths>(deaths);
  const uint64_t length = rc_payload<StringObject>(h)->length;
  if (length >= kLongDeadString) list.long_bytes.fetch_add(length + 1, std::memory_order_relaxed);
  std::atomic<RcHeader*>& head = list.dead;
  RcHeader* old = head.load(std::memory_order_relaxed);
  do {
    link->next_dead = old;
  } while (!head.compare_exchange_weak(old, h, std::memory_order_release,
                                       std::memory_order_relaxed));
  rc_release(deaths);
}

void heap_string_free(RcHeader* h) noexcept {
  rc_block_free(static_cast<void*>(h));
}

// The bytes of a heap string's block of `length` bytes, rounded up to 8 short of a multiple
// of 16 (what the allocator gives for the request anyway, its own word making up the rest),
// so that every block of one size class fits every string of it.
uint64_t string_block_bytes(uint64_t length) {
  return ((link_offset(length) + sizeof(StringLink) + 8 + 15) & ~uint64_t{15}) - 8;
}
// The block cache's class of a block of `bytes` (StringBlockCache::kClasses for none).
uint64_t string_block_class(uint64_t bytes) {
  const uint64_t c = (bytes + 8) / 16 - 1;
  return c < StringBlockCache::kClasses ? c : StringBlockCache::kClasses;
}

// Copies a text and its NUL; short texts without a call (two overlapping moves).
[[gnu::always_inline]] inline void copy_text(char* out, std::string_view bytes) {
  const size_t n = bytes.size();
  const char* in = bytes.data();
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
  } else {
    std::memcpy(out, in, n);
  }
  out[n] = '\0';
}

// A string of `bytes` built in the block at `mem`, with both counts 1, not yet listed.
[[gnu::always_inline]] inline RcHeader* build_string_block(void* mem, std::string_view bytes) {
  auto* h = static_cast<RcHeader*>(mem);
  ::new (static_cast<void*>(h)) RcHeader{{1}, {1}, &heap_string_destroy, &heap_string_free};
  auto* s = ::new (static_cast<void*>(rc_payload<std::byte>(h))) StringObject{bytes.size()};
  copy_text(const_cast<char*>(s->data()), bytes);
  ::new (static_cast<void*>(link_of(h))) StringLink{nullptr, nullptr, 0};
  return h;
}

// A shared string, not yet in the table: its death is reported once it is recorded there.
Rc<StringObject> heap_string_from(std::string_view bytes) {
  void* mem = rc_block_alloc(static_cast<size_t>(string_block_bytes(bytes.size())));
  return Rc<StringObject>::adopt(build_string_block(mem, bytes));
}

// A dead string's block that the table held the last reference to: kept for a later string
// of its size when it is one of heap_string_from's blocks and its class has room, else freed.
// Called with the heap's lock held.
void retire_string_block(Heap& heap, RcHeader* h) noexcept {
  StringBlockCache& cache = heap.string_blocks;
  if (h->deallocate == &heap_string_free &&
      h->weak.load(std::memory_order_acquire) == 1) {
    const uint64_t c =
        string_block_class(string_block_bytes(rc_payload<StringObject>(h)->length));
    if (c < StringBlockCache::kClasses && cache.count[c] < StringBlockCache::kPerClass) {
      auto* b = reinterpret_cast<StringBlockCache::FreeBlock*>(h);
      b->next = cache.head[c];
      cache.head[c] = b;
      cache.count[c] += 1;
      return;
    }
  }
  rc_weak_release(h);
}

// Strings made together share one allocation: a count of the strings still in it, then each
// string's block (16-aligned, as every shared block is) followed by a pointer back to the
// count. Longer texts get blocks of their own, so a long text that went is not kept by a
// short one that stayed.
struct StringSlab {
  std::atomic<uint64_t> parts;
};
constexpr uint64_t kSlabPrefixBytes = 16;
constexpr uint64_t kSlabLongestText = 256;
static_assert(sizeof(StringSlab) <= kSlabPrefixBytes);

uint64_t slab_back_offset(uint64_t length) { return link_offset(length) + sizeof(StringLink); }

uint64_t slab_block_bytes(uint64_t length) {
  return (slab_back_offset(length) + sizeof(StringSlab*) + 15) & ~uint64_t{15};
}

void heap_string_free_in_slab(RcHeader* h) noexcept {
  StringSlab* slab;
  std::memcpy(&slab,
              reinterpret_cast<std::byte*>(h) +
                  slab_back_offset(rc_payload<StringObject>(h)->length),
              sizeof slab);
  if (slab->parts.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~StringSlab();
    rc_block_free(static_cast<void*>(slab));
  }
}

// A shared string built in the slab at `at`, not yet listed.
Rc<StringObject> slab_string_at(std::byte* at, StringSlab* slab, std::string_view bytes) {
  auto* h = reinterpret_cast<RcHeader*>(at);
  ::new (static_cast<void*>(h)) RcHeader{{1}, {1}, &heap_string_destroy, &heap_string_free_in_slab};
  auto* s = ::new (static_cast<void*>(rc_payload<std::byte>(h))) StringObject{bytes.size()};
  char* out = const_cast<char*>(s->data());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  ::new (static_cast<void*>(link_of(h))) StringLink{nullptr, nullptr, 0};
  std::memcpy(at + slab_back_offset(bytes.size()), &slab, sizeof slab);
  return Rc<StringObject>::adopt(h);
}

}  // namespace

StringTable::~StringTable() {
  for (RcHeader* h : entries_) {
    if ((reinterpret_cast<uintptr_t>(h) & 1) == 0) rc_weak_release(h);
  }
}

StringBlockCache::~StringBlockCache() {
  for (uint64_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = head[c]) {
      head[c] = b->next;
      rc_block_free(static_cast<void*>(b));
    }
  }
}

Heap::~Heap() = default;

Rc<Heap> new_heap(uint64_t limit) { return make_rc<Heap>(limit); }

// Records a new peak; a heap that has grown large has its allocator's fresh memory put on
// huge pages (platform/huge_pages.hpp), which changes nothing that is charged.
static inline void raise_peak_locked(Heap& heap) noexcept {
  if (heap.used > heap.peak) {
    heap.peak = heap.used;
    if (heap.peak >= platform::huge_page_mark()) [[unlikely]] platform::note_heap_peak(heap.peak);
  }
}

void heap_sweep_dead_strings_locked(Heap& heap) {
  heap.string_deaths->long_bytes.store(0, std::memory_order_relaxed);
  RcHeader* h = heap.string_deaths->dead.exchange(nullptr, std::memory_order_acquire);
  if (!h) return;
  heap.string_sweeps += 1;
  heap.strings_since_sweep = 0;
  while (h) {
    // Read before the entry goes: removing it may free the block.
    StringLink* link = link_of(h);
    RcHeader* next = link->next_dead;
    // Each dead string is a block of its own: the next one is fetched while this one goes.
    if (next) {
      __builtin_prefetch(next, 1);
      __builtin_prefetch(reinterpret_cast<const std::byte*>(next) + 64, 1);
    }
    heap.used -= rc_payload<StringObject>(h)->length + 1;
    retire_string_block(heap, heap.strings.take(link->place));
    h = next;
  }
}

namespace {

// The sweep a new string runs: at every 256th growth step while the strings made since the
// last sweep are at least half the table, or once long dead strings add up.
bool string_sweep_due_locked(const Heap& heap) {
  return ((heap.allocations & 0xFF) == 0 && heap.strings_since_sweep * 2 >= heap.strings.size()) ||
         heap.string_deaths->long_bytes.load(std::memory_order_relaxed) >= kLongDeadSweepBytes;
}

}  // namespace

ErrorCode heap_grow_used_locked(Heap& heap, uint64_t delta) {
  if (delta > room_locked(heap)) {
    heap_sweep_dead_strings_locked(heap);
    if (delta > room_locked(heap)) return ErrorCode::Oom;
  }
  heap.used += delta;
  raise_peak_locked(heap);
  if (delta != 0) heap.allocations = saturating_add(heap.allocations, 1);
  return ErrorCode::Ok;
}

ErrorCode heap_recharge(HeapCharge& charge, uint64_t n) {
  if (!charge.heap) {
    if (n == 0) return ErrorCode::Ok;
    fatal("heap charge without a heap");
  }
  Heap& heap = *charge.heap;
  auto guard = heap.lock.lock(kHeapPoisoned);
  const uint64_t old = charge.bytes;
  ErrorCode result = ErrorCode::Ok;
  if (n <= old) {
    heap.used -= old - n;
    charge.bytes = n;
  } else {
    const uint64_t delta = n - old;
    if (delta > room_locked(heap)) {
      heap_sweep_dead_strings_locked(heap);
    }
    if (delta > room_locked(heap)) {
      result = ErrorCode::Oom;
    } else {
      heap.used += delta;
      raise_peak_locked(heap);
      heap.allocations = saturating_add(heap.allocations, 1);
      charge.bytes = n;
    }
  }
  heap_publish_locked(heap);
  return result;
}

bool heap_has_room(Heap& heap, uint64_t n) {
  auto guard = heap.lock.lock(kHeapPoisoned);
  if (n > room_locked(heap)) heap_sweep_dead_strings_locked(heap);
  heap_publish_locked(heap);
  return n <= room_locked(heap);
}

Expected<HeapCharge, ErrorCode> heap_charge(const Rc<Heap>& heap, uint64_t n) {
  HeapCharge c;
  c.heap = heap;
  if (n == 0) return c;
  if (ErrorCode e = heap_recharge(c, n); e != ErrorCode::Ok) return unexpected(e);
  return c;
}

void heap_release_held(HeapCharge& charge) noexcept {
  {
    Heap& heap = *charge.heap;
    auto guard = heap.lock.lock(kHeapPoisoned);
    heap.used -= charge.bytes;
    heap_publish_locked(heap);
  }
  charge.bytes = 0;
  if (charge.reserved_nodes != 0 || charge.reserved_edges != 0) {
    collector_release(charge, charge.reserved_nodes, charge.reserved_edges);
    charge.reserved_nodes = 0;
    charge.reserved_edges = 0;
  }
  charge.heap.reset();
}

ErrorCode heap_set_limit(Heap& heap, uint64_t limit) {
  auto guard = heap.lock.lock(kHeapPoisoned);
  heap_sweep_dead_strings_locked(heap);
  ErrorCode result = ErrorCode::Ok;
  if (heap.used > limit) {
    result = ErrorCode::Oom;
  } else {
    heap.limit = limit;
  }
  heap_publish_locked(heap);
  return result;
}

Expected<Rc<StringObject>, ErrorCode> new_string(Heap& heap, std::string_view bytes) {
  RcHeader* h = new_string_header(heap, bytes);
  if (!h) return unexpected(ErrorCode::Oom);
  return Rc<StringObject>::adopt(h);
}

RcHeader* new_string_header(Heap& heap, std::string_view bytes) {
  const uint64_t len = bytes.size();
  if (len == ~uint64_t{0}) return nullptr;
  const uint64_t charged = len + 1;
  const uint64_t block_bytes = string_block_bytes(len);
  const uint64_t cls = string_block_class(block_bytes);
  // A long string's block is allocated before the lock is taken, so the lock covers only the
  // accounting; a short one's comes from the heap's cache of dead strings' blocks.
  void* mem = cls < StringBlockCache::kClasses ? nullptr
                                               : rc_block_alloc(static_cast<size_t>(block_bytes));
  RcHeader* block;
  {
    auto guard = heap.lock.lock(kHeapPoisoned);
    if (charged <= room_locked(heap)) [[likely]] {
      // heap_grow_used_locked's path when the string fits.
      heap.used += charged;
      raise_peak_locked(heap);
      heap.allocations = saturating_add(heap.allocations, 1);
    } else if (heap_grow_used_locked(heap, charged) != ErrorCode::Ok) {
      heap_publish_locked(heap);
      guard.unlock();
      if (mem) rc_block_free(mem);
      return nullptr;
    }
    heap.strings_since_sweep += 1;
    if (string_sweep_due_locked(heap)) heap_sweep_dead_strings_locked(heap);
    if (!mem) {
      StringBlockCache& cache = heap.string_blocks;
      if (StringBlockCache::FreeBlock* b = cache.head[cls]) {
        cache.head[cls] = b->next;
        cache.count[cls] -= 1;
        mem = b;
      } else {
        mem = rc_block_alloc(static_cast<size_t>(block_bytes));
      }
    }
    block = build_string_block(mem, bytes);
    // The table's weak reference, on a block nobody else sees yet.
    block->weak.store(2, std::memory_order_relaxed);
    StringLink* link = link_of(block);
    heap.strings.add(block, link->place);
    link->deaths = Rc<StringDeaths>(heap.string_deaths).release();
    heap_publish_locked(heap);
  }
  return block;
}

ErrorCode new_strings(Heap& heap, const std::string_view* texts, size_t n,
                      Rc<StringObject>* out, size_t* made) {
  *made = 0;
  // A length that has no charge is refused before any accounting, as new_string refuses it.
  size_t count = 0;
  uint64_t slab_bytes = kSlabPrefixBytes;
  uint64_t in_slab = 0;
  uint64_t charged = 0;  // the texts are in memory: their sizes cannot overflow
  for (; count < n; ++count) {
    const uint64_t len = texts[count].size();
    if (len == ~uint64_t{0}) break;
    charged += len + 1;
    if (len <= kSlabLongestText) {
      slab_bytes += slab_block_bytes(len);
      ++in_slab;
    }
  }
  // Every block is built before the lock is taken, so the lock covers only the accounting.
  StringSlab* slab = nullptr;
  std::byte* next = nullptr;
  if (in_slab > 1) {
    void* mem = rc_block_alloc(static_cast<size_t>(slab_bytes));
    slab = ::new (mem) StringSlab{{in_slab}};
    next = static_cast<std::byte*>(mem) + kSlabPrefixBytes;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t len = texts[i].size();
    if (slab != nullptr && len <= kSlabLongestText) {
      out[i] = slab_string_at(next, slab, texts[i]);
      next += slab_block_bytes(len);
    } else {
      out[i] = heap_string_from(texts[i]);
    }
  }
  // The accounting of `count` calls of new_string, one after the other.
  RcHeader* deaths = heap.string_deaths.header();
  size_t k = 0;
  {
    auto guard = heap.lock.lock(kHeapPoisoned);
    // When all of them fit without a sweep and none is a 256th growth step, the figures the
    // steps leave are had at once: `used` only grows, so `peak` is its last value.
    const bool at_once = charged <= room_locked(heap) && count < 256 &&
                         (heap.allocations & 0xFF) + count < 256 &&
                         heap.allocations <= ~uint64_t{0} - count &&
                         heap.string_deaths->long_bytes.load(std::memory_order_relaxed) <
                             kLongDeadSweepBytes;
    if (at_once) {
      heap.used += charged;
      raise_peak_locked(heap);
      heap.allocations += count;
      heap.strings_since_sweep += count;
    }
    for (; k < count; ++k) {
      RcHeader* block = out[k].header();
      if (!at_once) {
        if (heap_grow_used_locked(heap, texts[k].size() + 1) != ErrorCode::Ok) break;
        heap.strings_since_sweep += 1;
        if (string_sweep_due_locked(heap)) heap_sweep_dead_strings_locked(heap);
      }
      // The table's weak reference, on a block nobody else sees yet.
      block->weak.store(2, std::memory_order_relaxed);
      StringLink* link = link_of(block);
      heap.strings.add(block, link->place);
      link->deaths = deaths;
    }
    // Each listed string holds a reference to the record of deaths.
    if (k != 0) {
      const uint64_t old = deaths->strong.fetch_add(k, std::memory_order_relaxed);
      if (old > static_cast<uint64_t>(INT64_MAX)) __builtin_trap();
    }
    heap_publish_locked(heap);
  }
  *made = k;
  // The refused string and those after it were never listed: they just go.
  for (size_t i = k; i < n; ++i) out[i].reset();
  return k == n ? ErrorCode::Ok : ErrorCode::Oom;
}

void heap_sweep(Heap& heap) {
  auto guard = heap.lock.lock(kHeapPoisoned);
  heap_sweep_dead_strings_locked(heap);
  heap_publish_locked(heap);
}

uint64_t heap_cell_count(Heap& heap) {
  auto guard = heap.lock.lock(kHeapPoisoned);
  heap_publish_locked(heap);
  return heap.cells.size();
}

Rc<CollectorCell> heap_cell_at(Heap& heap, uint64_t i) {
  auto guard = heap.lock.lock(kHeapPoisoned);
  heap_publish_locked(heap);
  if (i >= heap.cells.size()) return {};
  // Callers walk the list in order, each entry's count in a block of its own: the one a few
  // entries ahead is fetched meanwhile.
  constexpr uint64_t kAhead = 8;
  if (i + kAhead < heap.cells.size()) {
    if (RcHeader* h = heap.cells[i + kAhead].header()) __builtin_prefetch(h, 1);
  }
  return heap.cells[i].upgrade();
}

void heap_cells_snapshot(Heap& heap, std::vector<Rc<CollectorCell>>& out) {
  out.clear();
  auto guard = heap.lock.lock(kHeapPoisoned);
  heap_publish_locked(heap);
  const size_t n = heap.cells.size();
  out.reserve(n);
  // Each upgrade writes a count in a block of its own: the one a few entries ahead is fetched
  // meanwhile.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      if (RcHeader* h = heap.cells[i + kAhead].header()) __builtin_prefetch(h, 1);
    }
    out.push_back(heap.cells[i].upgrade());
  }
}

uint64_t heap_allocation_count(Heap& heap, uint64_t base) {
  auto guard = heap.lock.lock(kHeapPoisoned);
  heap_publish_locked(heap);
  return saturating_add(heap.allocations, base);
}

void heap_set_owner(Heap& heap, Weak<CollectorOwner> owner) {
  Weak<CollectorOwner> old;
  {
    auto guard = heap.owner_lock.lock("heap owner lock poisoned");
    old = std::move(heap.owner);
    heap.owner = std::move(owner);
  }
}

Rc<CollectorOwner> heap_owner(Heap& heap) {
  auto guard = heap.owner_lock.lock("heap owner lock poisoned");
  return heap.owner.upgrade();
}

ErrorCode reserve_vm_bytes(Heap& heap, uint64_t memory_limit, uint64_t& reserved_bytes,
                           uint64_t& reservation_count, uint64_t n) {
  const uint64_t in_use = saturating_add(heap_used(heap), reserved_bytes);
  const uint64_t room = memory_limit > in_use ? memory_limit - in_use : 0;
  if (n > room) return ErrorCode::Oom;
  reservation_count = saturating_add(reservation_count, 1);
  reserved_bytes += n;
  (void)heap_apply_memory_limit(heap, memory_limit, reserved_bytes);
  return ErrorCode::Ok;
}

ErrorCode heap_apply_memory_limit(Heap& heap, uint64_t memory_limit, uint64_t reserved_bytes) {
  if (memory_limit < reserved_bytes) return ErrorCode::Oom;
  return heap_set_limit(heap, memory_limit - reserved_bytes);
}

}  // namespace tuvo::vm

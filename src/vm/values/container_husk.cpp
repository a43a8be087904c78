// Dead containers without their element storage (container_husk.hpp).
#include "vm/values/container_husk.hpp"

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vm/values/collector_records.hpp"

namespace tuvo::vm {

namespace {

// A map's keys, in entry order: the first few beside the count, the rest in a vector.
struct Released {
  static constexpr uint64_t kFew = 4;
  uint64_t length = 0;
  uint64_t keys = 0;
  std::array<Rc<StringObject>, kFew> few;
  std::vector<Rc<StringObject>> more;

  void add_key(Rc<StringObject> k) {
    if (keys < kFew) {
      few[keys] = std::move(k);
    } else {
      more.push_back(std::move(k));
    }
    ++keys;
  }
  // Drops keys from the end down to n, last first.
  void drop_keys_to(uint64_t n) noexcept {
    while (keys > n) {
      --keys;
      if (keys < kFew) {
        few[keys].reset();
      } else {
        more.pop_back();
      }
    }
  }
};

// One table for the process: containers give up their storage on the thread that made them
// and are collected on the thread of their machine's collector, which may differ. Never
// destroyed, so a container that dies during the process's exit still finds it.
struct ReleasedTable {
  ReleasedTable() { records.reserve(1 << 12); }
  std::mutex lock;
  std::unordered_map<const void*, Released> records;
};
ReleasedTable& released_table() {
  static ReleasedTable* table = new ReleasedTable();
  return *table;
}

// Whether dropping the slot changes no reference count: a value held inline, without links.
bool inert(const Slot& s) noexcept {
  if (s.has_links()) return false;
  if (s.is_empty()) return true;
  return s.value.shared_header() == nullptr && s.value.variant() != Variant::State;
}

// The record's end, once a container that gave up its storage dies: its keys go (last
// first, as a store drops them), then the record as usual.
template <class Shared>
void destroy_released(RcHeader* h) noexcept {
  Shared* record = rc_payload<Shared>(h);
  Released gone;
  {
    ReleasedTable& t = released_table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(record);
    if (it != t.records.end()) {
      gone = std::move(it->second);
      t.records.erase(it);
    }
  }
  gone.drop_keys_to(0);
  record->~Shared();
}

// Takes the storage of a store away, keeping its charge (with its collector reservation) and
// its cell link: the elements are destroyed (they hold nothing) and the buffer freed.
template <class T>
void release_store(AccountedVec<T>& v) noexcept {
  AccountedVec<T> old(std::move(v));
  v.charge = std::move(old.charge);
  v.cell = std::move(old.cell);
}

template <class Shared>
void record_released(const RcAny& obj, Released r) {
  {
    ReleasedTable& t = released_table();
    std::lock_guard<std::mutex> g(t.lock);
    t.records[rc_payload<Shared>(obj.header())] = std::move(r);
  }
  // Published to whichever thread ends the record by the release of this thread's reference.
  obj.header()->destroy = &destroy_released<Shared>;
}

// The container's cell is its only other holder and its elements hold nothing: give up the
// storage. Anything else (a holder besides the cell, a lock held elsewhere, an element that
// holds a reference) leaves the container as it is.
template <class Shared>
void release_if_dead(const RcAny& obj) {
  RcHeader* h = obj.header();
  if (h->destroy != &detail::rc_destroy_payload<Shared>) return;
  Shared& rec = *rc_payload<Shared>(h);
  CollectorCell* cell = rec.object.cell.get();
  if (!cell || !cell->pinned.load(std::memory_order_acquire)) return;
  auto g = rec.lock.try_lock();
  if (!g) return;
  // The cell's pin and this function's reference.
  if (obj.strong_count() != 2 || !cell->pinned.load(std::memory_order_acquire)) return;
  if (storage_released(rec)) return;
  Released r;
  if constexpr (std::is_same_v<Shared, SharedArray>) {
    ArrayObject& a = rec.object;
    if (a.is_packed()) {
      if (a.packed_values().capacity() == 0) return;
      r.length = a.size();
      release_store(a.packed_values());
    } else {
      AccountedVec<Slot>& v = a.slots();
      if (v.capacity() == 0) return;
      for (const Slot& s : v) {
        if (!inert(s)) return;
      }
      r.length = v.size();
      release_store(v);
    }
  } else if constexpr (std::is_same_v<Shared, SharedSet>) {
    AccountedVec<Slot>& v = rec.object.values;
    if (v.capacity() == 0) return;
    for (const Slot& s : v) {
      if (!inert(s)) return;
    }
    r.length = v.size();
    release_store(v);
  } else {
    MapObject& m = rec.object;
    AccountedVec<MapEntry>& v = m.entries;
    if (v.capacity() == 0) return;
    for (const MapEntry& e : v) {
      if (!inert(e.value)) return;
    }
    r.length = v.size();
    for (MapEntry& e : v) r.add_key(std::move(e.key));
    release_store(v);
    // A lookup index gives up its table too; its charge stays with the map.
    if (m.index) {
      std::vector<MapIndex::Cell>().swap(m.index->cells);
      m.index->covered = 0;
      m.index->base = nullptr;
    }
  }
  record_released<Shared>(obj, std::move(r));
}

// The containers this thread linked most recently, oldest next: each is looked at once, when
// as many containers again have been made after it (by then a short-lived one has gone).
constexpr uint32_t kRecentContainers = 64;
struct RecentContainers {
  std::array<ManagedKind, kRecentContainers> kinds{};
  std::array<WeakAny, kRecentContainers> objects;
  uint32_t next = 0;
};
thread_local RecentContainers t_recent;

}  // namespace

uint64_t released_length(const void* record) noexcept {
  ReleasedTable& t = released_table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.records.find(record);
  return it == t.records.end() ? 0 : it->second.length;
}

uint64_t released_shorten(const void* record, uint64_t count) noexcept {
  ReleasedTable& t = released_table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.records.find(record);
  if (it == t.records.end()) return 0;
  Released& r = it->second;
  const uint64_t len = r.length;
  const uint64_t keep = count >= len ? 0 : len - count;
  r.drop_keys_to(keep);
  r.length = keep;
  return len;
}

void note_linked_container(ManagedKind kind, WeakAny container) noexcept {
  RecentContainers& recent = t_recent;
  const uint32_t at = recent.next;
  recent.next = (at + 1) % kRecentContainers;
  const ManagedKind old_kind = recent.kinds[at];
  WeakAny old = std::exchange(recent.objects[at], std::move(container));
  recent.kinds[at] = kind;
  if (old.empty() || old.strong_count() != 1) return;
  RcAny obj = old.upgrade();
  if (!obj) return;
  switch (old_kind) {
    case ManagedKind::Array: release_if_dead<SharedArray>(obj); break;
    case ManagedKind::Map: release_if_dead<SharedMap>(obj); break;
    case ManagedKind::Set: release_if_dead<SharedSet>(obj); break;
    default: break;
  }
}

}  // namespace tuvo::vm

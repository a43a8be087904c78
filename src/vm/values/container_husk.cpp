// Dead containers without their element storage (container_husk.hpp).
#include "vm/values/container_husk.hpp"

#include <array>
#include <new>
#include <utility>
#include <vector>

#include "vm/values/collector_records.hpp"

namespace tuvo::vm {

namespace {

// Where a container that gave up its storage keeps its element count: in the buffer word of
// the store it emptied (AccountedVec::stored_word). An array's or a set's word is the count
// itself; a map's points to a block of its remaining keys, in entry order, and the count (no
// block for a map without entries). Every reader holds the container's lock, or is the
// record's last holder.
struct ReleasedKeys {
  uint64_t length;
  Rc<StringObject>* keys() noexcept { return reinterpret_cast<Rc<StringObject>*>(this + 1); }

  static ReleasedKeys* make(uint64_t n) {
    static_assert(sizeof(ReleasedKeys) % alignof(Rc<StringObject>) == 0);
    void* p = ::operator new(sizeof(ReleasedKeys) + n * sizeof(Rc<StringObject>));
    auto* r = ::new (p) ReleasedKeys{0};
    return r;
  }
  // Drops keys from the end down to n, last first.
  void drop_to(uint64_t n) noexcept {
    while (length > n) {
      --length;
      keys()[length].~Rc<StringObject>();
    }
  }
  static void destroy(ReleasedKeys* r) noexcept {
    if (!r) return;
    r->drop_to(0);
    r->~ReleasedKeys();
    ::operator delete(static_cast<void*>(r));
  }
};

ReleasedKeys* keys_of(const SharedMap& m) noexcept {
  return reinterpret_cast<ReleasedKeys*>(m.object.entries.stored_word());
}

// The store an array emptied: the packed one or the slots, whichever it had.
template <class F>
decltype(auto) with_store(const SharedArray& a, F&& f) {
  return a.object.is_packed() ? f(a.object.packed_values()) : f(a.object.slots());
}
template <class F>
decltype(auto) with_store(SharedArray& a, F&& f) {
  return a.object.is_packed() ? f(a.object.packed_values()) : f(a.object.slots());
}

// Whether dropping the slot changes no reference count: a value held inline, without links.
bool inert(const Slot& s) noexcept {
  if (s.has_links()) return false;
  if (s.is_empty()) return true;
  return s.value.shared_header() == nullptr && s.value.variant() != Variant::State;
}

// A map's end, once it gave up its storage: its keys go (last first, as a store drops them),
// then the record as usual.
void destroy_released_map(RcHeader* h) noexcept {
  SharedMap* record = rc_payload<SharedMap>(h);
  ReleasedKeys* keys = keys_of(*record);
  record->object.entries.store_word(0);
  ReleasedKeys::destroy(keys);
  record->~SharedMap();
}

// Takes the storage of a store away, keeping its charge (with its collector reservation) and
// its cell link: the elements are destroyed (they hold nothing) and the buffer freed. The
// store is left with neither capacity nor buffer, its word holding `word`.
template <class T>
void release_store(AccountedVec<T>& v, uintptr_t word) noexcept {
  AccountedVec<T> old(std::move(v));
  v.charge = std::move(old.charge);
  v.cell = std::move(old.cell);
  v.store_word(word);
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
  if constexpr (std::is_same_v<Shared, SharedArray>) {
    ArrayObject& a = rec.object;
    if (a.is_packed()) {
      AccountedVec<PackedScalar>& v = a.packed_values();
      if (v.capacity() == 0) return;
      release_store(v, static_cast<uintptr_t>(v.size()));
    } else {
      AccountedVec<Slot>& v = a.slots();
      if (v.capacity() == 0) return;
      for (const Slot& s : v) {
        if (!inert(s)) return;
      }
      release_store(v, static_cast<uintptr_t>(v.size()));
    }
  } else if constexpr (std::is_same_v<Shared, SharedSet>) {
    AccountedVec<Slot>& v = rec.object.values;
    if (v.capacity() == 0) return;
    for (const Slot& s : v) {
      if (!inert(s)) return;
    }
    release_store(v, static_cast<uintptr_t>(v.size()));
  } else {
    MapObject& m = rec.object;
    AccountedVec<MapEntry>& v = m.entries;
    if (v.capacity() == 0) return;
    for (const MapEntry& e : v) {
      if (!inert(e.value)) return;
    }
    ReleasedKeys* keys = nullptr;
    if (!v.empty()) {
      keys = ReleasedKeys::make(v.size());
      for (MapEntry& e : v) {
        ::new (static_cast<void*>(keys->keys() + keys->length)) Rc<StringObject>(std::move(e.key));
        ++keys->length;
      }
    }
    release_store(v, reinterpret_cast<uintptr_t>(keys));
    // A lookup index gives up its table too; its charge stays with the map.
    if (m.index) {
      std::vector<MapIndex::Cell>().swap(m.index->cells);
      m.index->covered = 0;
      m.index->base = nullptr;
    }
    // Published to whichever thread ends the record by the release of this thread's
    // reference.
    h->destroy = &destroy_released_map;
  }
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

uint64_t released_length(const SharedArray& a) noexcept {
  return with_store(a, [](const auto& v) { return static_cast<uint64_t>(v.stored_word()); });
}
uint64_t released_length(const SharedSet& s) noexcept {
  return static_cast<uint64_t>(s.object.values.stored_word());
}
uint64_t released_length(const SharedMap& m) noexcept {
  const ReleasedKeys* keys = keys_of(m);
  return keys ? keys->length : 0;
}

uint64_t released_shorten(SharedArray& a, uint64_t count) noexcept {
  return with_store(a, [count](auto& v) {
    const uint64_t len = v.stored_word();
    v.store_word(static_cast<uintptr_t>(count >= len ? 0 : len - count));
    return len;
  });
}
uint64_t released_shorten(SharedSet& s, uint64_t count) noexcept {
  AccountedVec<Slot>& v = s.object.values;
  const uint64_t len = v.stored_word();
  v.store_word(static_cast<uintptr_t>(count >= len ? 0 : len - count));
  return len;
}
uint64_t released_shorten(SharedMap& m, uint64_t count) noexcept {
  ReleasedKeys* keys = keys_of(m);
  if (!keys) return 0;
  const uint64_t len = keys->length;
  keys->drop_to(count >= len ? 0 : len - count);
  if (keys->length == 0) {
    // The block goes with its last key; the record's end then finds none.
    m.object.entries.store_word(0);
    ReleasedKeys::destroy(keys);
  }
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

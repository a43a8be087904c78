// Arrays, sets and maps: construction, their slots, and map insertion and lookup.
#include "vm/values/managed_objects.hpp"

#include <cstring>
#include <functional>
#include <optional>

#include "platform/fatal.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/container_husk.hpp"

namespace tuvo::vm {

RcHeader* container_room_beside(const Rc<CollectorCell>& cell, std::size_t bytes) noexcept {
  return rc_claim_room(cell.header(), bytes);
}

namespace {

template <class T>
Expected<ArrayObject, ErrorCode> array_object_over(AccountedVec<T> values) {
  uint64_t need;
  const bool fits = checked_mul(values.capacity(), kEdgesPerElement, &need);
  auto cell = new_container_cell(values.charge.heap, sizeof(SharedArray), fits ? need : 0);
  if (!cell) return unexpected(cell.error());
  if (!fits) return unexpected(ErrorCode::Oom);
  if (ErrorCode e = reserve_container_edges(*cell, values.charge, need); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  ArrayObject a;
  values.cell = cell->cell;
  a.adopt(std::move(values));
  a.cell = std::move(cell->cell);
  a.frozen = false;
  return a;
}

}  // namespace

Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<Slot> values) {
  return array_object_over(std::move(values));
}
Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<PackedScalar> values) {
  return array_object_over(std::move(values));
}

void ArrayObject::unpack() const {
  if (!slot_values_.adopt_converted(packed_values_, [](const PackedScalar& p) {
        return Slot(unpack_scalar(p.bits));
      })) {
    fatal("memory for an array's slots");
  }
  packed_ = false;
}

Slot ArrayObject::replace(uint64_t i, Slot s) {
  if (packed_) {
    uint64_t bits;
    if (pack_scalar(s, &bits)) {
      Slot old(unpack_scalar(packed_values_[i].bits));
      packed_values_[i].bits = bits;
      return old;
    }
    unpack();
  }
  Slot old = std::move(slot_values_[i]);
  slot_values_[i] = std::move(s);
  return old;
}

ErrorCode ArrayObject::push(Slot s) {
  if (packed_) {
    uint64_t bits;
    if (pack_scalar(s, &bits)) return packed_values_.push(PackedScalar{bits});
    unpack();
  }
  return slot_values_.push(std::move(s));
}

Expected<ArrayObject, ErrorCode> new_array_with_capacity(const Rc<Heap>& heap, uint64_t n) {
  auto v = new_value_vec(heap, n, kArrayBaseBytes);
  if (!v) return unexpected(v.error());
  return new_array_object(std::move(*v));
}

namespace {

// Links a container to its cell when its lock can be had at once; a container made a while
// ago that only its cell holds now gives up its element storage (container_husk.hpp).
// A record that this handle alone holds (no other strong or weak reference: a container just
// made) is out of every other thread's reach until the link names it, which is the last thing
// done under the lock, so its lock need only be seen free, not taken.
template <class Shared>
void link_container(const Rc<Shared>& obj, ManagedKind kind) {
  bool linked = false;
  auto link = [&] {
    if (obj->object.cell) {
      cell_set_container(*obj->object.cell, kind, weak_any(obj));
      linked = true;
    }
  };
  if (obj.strong_count() == 1 && obj.weak_count() == 0 && obj->lock.observed_free()) {
    link();
  } else if (auto g = obj->lock.try_lock()) {
    link();
  }
  if (linked) note_linked_container(kind, WeakAny::share(obj.header()));
}

}  // namespace

Slot array_slot_from_object(Rc<SharedArray> array) {
  link_container(array, ManagedKind::Array);
  return Slot(Value::shared<Variant::Array>(std::move(array)));
}

Slot set_slot_from_object(Rc<SharedSet> set) {
  link_container(set, ManagedKind::Set);
  return Slot(Value::shared<Variant::Set>(std::move(set)));
}

Slot map_slot_from_object(Rc<SharedMap> map) {
  link_container(map, ManagedKind::Map);
  return Slot(Value::shared<Variant::Map>(std::move(map)));
}

SlotResult array_value_from_slots(const Rc<Heap>& heap, std::vector<Slot> slots) {
  auto v = new_value_vec(heap, slots.size(), kArrayBaseBytes);
  if (!v) return v.error();
  auto a = new_array_object(std::move(*v));
  if (!a) return a.error();
  for (Slot& s : slots) {
    if (ErrorCode e = push_value(a->slots(), std::move(s)); e != ErrorCode::Ok) return e;
  }
  return array_slot_from_object(make_rc<SharedArray>(std::move(*a)));
}

Expected<ArrayObject, ErrorCode> array_object_from_vec(const Rc<Heap>& heap,
                                                       std::vector<Slot> slots) {
  const uint64_t cap = slots.capacity();
  uint64_t bytes;
  if (!checked_mul(cap, kSlotChargeBytes, &bytes) || !checked_add(bytes, kArrayBaseBytes, &bytes)) {
    return unexpected(ErrorCode::Oom);
  }
  auto v = new_value_vec(heap, cap, kArrayBaseBytes);
  if (!v) return unexpected(v.error());
  for (Slot& s : slots) (void)v->push(std::move(s));  // within capacity: cannot fail
  return new_array_object(std::move(*v));
}

SlotResult array_value_from_vec(const Rc<Heap>& heap, std::vector<Slot> slots) {
  auto a = array_object_from_vec(heap, std::move(slots));
  if (!a) return a.error();
  return array_slot_from_object(make_rc<SharedArray>(std::move(*a)));
}

Expected<SetObject, ErrorCode> new_set(const Rc<Heap>& heap, uint64_t n) {
  uint64_t first_edges;
  if (!checked_mul(n, kEdgesPerElement, &first_edges)) first_edges = 0;
  auto cell = new_container_cell(heap, sizeof(SharedSet), first_edges);
  if (!cell) return unexpected(cell.error());
  auto v = new_value_vec(heap, n, kSetBaseBytes);
  if (!v) return unexpected(v.error());
  uint64_t need;
  if (!checked_mul(n, kEdgesPerElement, &need)) return unexpected(ErrorCode::Oom);
  if (ErrorCode e = reserve_container_edges(*cell, v->charge, need); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  SetObject s;
  v->cell = cell->cell;
  s.values = std::move(*v);
  s.cell = std::move(cell->cell);
  return s;
}

namespace {

// Gives a map's empty entry vector room for n entries: charged 88 + 120 × n, then its buffer,
// then 5 collector edges per entry on the new cell (new_accounted_vec, then the edge
// reservation). On failure the vector's destructor gives back what it holds.
ErrorCode start_map_entries(AccountedVec<MapEntry>& v, ContainerCell& cell,
                            const Rc<Heap>& heap, uint64_t n) {
  if (ErrorCode e = start_accounted_vec(v, heap, n, kMapBaseBytes); e != ErrorCode::Ok) return e;
  uint64_t need;
  if (!checked_mul(n, kEdgesPerElement, &need)) return ErrorCode::Oom;
  return reserve_container_edges(cell, v.charge, need);
}

// The edges start_map_entries reserves for n entries (0 when they overflow: nothing is held).
uint64_t map_first_edges(uint64_t n) {
  uint64_t need;
  return checked_mul(n, kEdgesPerElement, &need) ? need : 0;
}

}  // namespace

Expected<MapObject, ErrorCode> new_map(const Rc<Heap>& heap, uint64_t n) {
  auto cell = new_container_cell(heap, sizeof(SharedMap), map_first_edges(n));
  if (!cell) return unexpected(cell.error());
  MapObject m;
  if (ErrorCode e = start_map_entries(m.entries, *cell, heap, n); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  m.entries.cell = cell->cell;
  m.cell = std::move(cell->cell);
  m.frozen = false;
  return m;
}

Expected<Rc<SharedMap>, ErrorCode> new_shared_map(const Rc<Heap>& heap, uint64_t n) {
  auto cell = new_container_cell(heap, sizeof(SharedMap), map_first_edges(n));
  if (!cell) return unexpected(cell.error());
  Rc<SharedMap> shared = make_rc<SharedMap>(FreshMapRecord{cell->cell});
  MapObject& m = shared->object;
  if (ErrorCode e = start_map_entries(m.entries, *cell, heap, n); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  m.entries.cell = cell->cell;
  m.cell = std::move(cell->cell);
  return shared;
}

const Slot* map_lookup(const AccountedVec<MapEntry>& entries, std::string_view key) noexcept {
  for (const MapEntry& e : entries) {
    if (e.key->length == key.size() &&
        (key.empty() || std::memcmp(e.key->data(), key.data(), key.size()) == 0)) {
      return &e.value;
    }
  }
  return nullptr;
}

bool map_has_key(const AccountedVec<MapEntry>& entries, std::string_view key) noexcept {
  return map_lookup(entries, key) != nullptr;
}

namespace {

bool same_key(const MapEntry& e, std::string_view key) noexcept {
  return e.key->length == key.size() &&
         (key.empty() || std::memcmp(e.key->data(), key.data(), key.size()) == 0);
}

uint32_t key_hash(std::string_view key) noexcept {
  const uint64_t h = std::hash<std::string_view>{}(key);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool has_index(const MapObject& map) noexcept { return map.index && !map.index->cells.empty(); }

bool index_current(const MapObject& map) noexcept {
  if (!map.index) return false;
  const MapIndex& ix = *map.index;
  return !ix.cells.empty() && ix.covered == map.entries.size() && ix.base == map.entries.data();
}

// Finds the entry of `key` through a current index: its position, or none.
std::optional<uint64_t> index_find(const MapObject& map, std::string_view key) noexcept {
  const MapIndex& ix = *map.index;
  const uint32_t h = key_hash(key);
  const uint64_t mask = ix.cells.size() - 1;
  for (uint64_t at = h & mask;; at = (at + 1) & mask) {
    const MapIndex::Cell& c = ix.cells[at];
    if (c.position == 0) return std::nullopt;
    if (c.hash == h && same_key(map.entries[c.position - 1], key)) return c.position - 1;
  }
}

void index_add(MapIndex& ix, uint32_t position, uint32_t hash) noexcept {
  const uint64_t mask = ix.cells.size() - 1;
  uint64_t at = hash & mask;
  while (ix.cells[at].position != 0) at = (at + 1) & mask;
  ix.cells[at] = MapIndex::Cell{position + 1, hash};
}

void drop_index(std::unique_ptr<MapIndex>& index) noexcept {
  if (!index) return;
  MapIndex& ix = *index;
  std::vector<MapIndex::Cell>().swap(ix.cells);
  ix.covered = 0;
  ix.base = nullptr;
  if (ix.charge.heap) heap_release(ix.charge);
  index.reset();
}

// Brings the index up to the map's entries, growing (and recharging) its table so it stays
// at most half full. A map at or below the small size keeps no index; a
// heap that refuses the table leaves the map without one (lookups then scan).
void keep_index(MapObject& map) noexcept {
  const uint64_t n = map.entries.size();
  if (n <= kMapIndexMinEntries || n > UINT32_MAX / 2) {
    drop_index(map.index);
    return;
  }
  if (!map.index) map.index = std::make_unique<MapIndex>();
  MapIndex& ix = *map.index;
  uint64_t want = ix.cells.empty() ? 32 : ix.cells.size();
  while (want < 2 * n) want *= 2;
  const bool rebuild = want != ix.cells.size() || ix.base != map.entries.data() || ix.covered > n;
  if (rebuild) {
    if (!ix.charge.heap) {
      auto charge = heap_charge(map.entries.charge.heap, want * kMapIndexCellBytes);
      if (!charge) {
        drop_index(map.index);
        return;
      }
      ix.charge = std::move(*charge);
    } else if (heap_recharge(ix.charge, want * kMapIndexCellBytes) != ErrorCode::Ok) {
      drop_index(map.index);
      return;
    }
    ix.cells.assign(want, MapIndex::Cell{});
    ix.covered = 0;
    ix.base = map.entries.data();
  }
  for (; ix.covered < n; ++ix.covered) {
    index_add(ix, static_cast<uint32_t>(ix.covered), key_hash(map.entries[ix.covered].key->view()));
  }
}

}  // namespace

const MapIndex& map_index_view(const MapObject& map) noexcept {
  static const MapIndex kNone;
  return map.index ? *map.index : kNone;
}

const Slot* map_lookup(const MapObject& map, std::string_view key) noexcept {
  if (!index_current(map)) return map_lookup(map.entries, key);
  std::optional<uint64_t> at = index_find(map, key);
  return at ? &map.entries[*at].value : nullptr;
}

ErrorCode map_insert(MapObject& map, std::string_view key, Slot value, bool no_overwrite) {
  if (map.frozen) return ErrorCode::UnsupportedOperation;
  if (map.cell) collector_write_barrier(*map.cell);
  MapEntry* existing = nullptr;
  if (index_current(map)) {
    if (std::optional<uint64_t> at = index_find(map, key)) existing = &map.entries[*at];
  } else {
    for (MapEntry& e : map.entries) {
      if (e.key->view() == key) {
        existing = &e;
        break;
      }
    }
  }
  if (existing) {
    if (no_overwrite) return ErrorCode::Key;
    existing->value = std::move(value);
    return ErrorCode::Ok;
  }
  // The entry comes first: an index that leaves it no room gives its bytes up.
  auto k = new_string(*map.entries.charge.heap, key);
  if (!k && k.error() == ErrorCode::Oom && has_index(map)) {
    drop_index(map.index);
    k = new_string(*map.entries.charge.heap, key);
  }
  if (!k) return k.error();
  MapEntry entry{std::move(*k), std::move(value)};
  const bool was_current = index_current(map);
  ErrorCode e;
  if (has_index(map) && map.entries.size() == map.entries.capacity()) {
    e = map.entries.push(MapEntry(entry));  // a copy: a refused push drops what it is given
    if (e == ErrorCode::Oom) {
      drop_index(map.index);
      e = map.entries.push(std::move(entry));
    }
  } else {
    e = map.entries.push(std::move(entry));
  }
  if (e != ErrorCode::Ok) return e;
  if (was_current && has_index(map)) {
    map.index->base = map.entries.data();  // positions survive the storage moving
  }
  keep_index(map);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm

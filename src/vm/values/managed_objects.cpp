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

// The array over `values` with its cell; `charge`, when given, is the vector's charge made in
// the same hold of the heap lock as the cell's.
template <class T>
Expected<ArrayObject, ErrorCode> array_object_with_cell(const Rc<Heap>& heap,
                                                        AccountedVec<T>& values,
                                                        const ContainerValuesCharge* charge) {
  uint64_t need;
  const bool fits = checked_mul(values.capacity(), kEdgesPerElement, &need);
  auto cell = new_container_cell(heap, sizeof(SharedArray), fits ? need : 0, charge);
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

template <class T>
Expected<ArrayObject, ErrorCode> array_object_over(AccountedVec<T> values) {
  // The heap is read only before the vector moves into the array.
  return array_object_with_cell(values.charge.heap, values, nullptr);
}

template <class T>
Expected<ArrayObject, ErrorCode> array_object_charging(const Rc<Heap>& heap,
                                                       AccountedVec<T> values) {
  uint64_t bytes;
  if (!checked_mul(AccountedVec<T>::kElementBytes, values.capacity(), &bytes) ||
      !checked_add(bytes, kArrayBaseBytes, &bytes)) {
    return unexpected(ErrorCode::Oom);
  }
  values.base = kArrayBaseBytes;
  const ContainerValuesCharge charge{&values.charge, bytes, true};
  return array_object_with_cell(heap, values, &charge);
}

}  // namespace

Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<Slot> values) {
  return array_object_over(std::move(values));
}
Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<PackedScalar> values) {
  return array_object_over(std::move(values));
}
Expected<ArrayObject, ErrorCode> new_array_object_charging(const Rc<Heap>& heap,
                                                           AccountedVec<Slot> values) {
  return array_object_charging(heap, std::move(values));
}
Expected<ArrayObject, ErrorCode> new_array_object_charging(const Rc<Heap>& heap,
                                                           AccountedVec<PackedScalar> values) {
  return array_object_charging(heap, std::move(values));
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
  AccountedVec<Slot> uncharged;
  if (start_uncharged_values(uncharged, n)) {
    return new_array_object_charging(heap, std::move(uncharged));
  }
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
  AccountedVec<Slot> uncharged;
  if (start_uncharged_values(uncharged, slots.size())) {
    // The slots go in before the vector is charged or has its cell: the charge and the cell
    // are then made under one hold of the heap lock, and the one barrier after them tells a
    // collection watching the new cell the same as one per slot would.
    for (Slot& s : slots) (void)uncharged.push(std::move(s));  // within capacity
    auto a = new_array_object_charging(heap, std::move(uncharged));
    if (!a) return a.error();
    if (!a->empty()) collector_write_barrier_of(a->cell);
    return array_slot_from_object(make_rc<SharedArray>(std::move(*a)));
  }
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
  AccountedVec<Slot> uncharged;
  if (start_uncharged_values(uncharged, cap)) {
    // Charged with its cell in one step; the vector had no cell while the slots went in, so
    // no barrier was owed then (nothing watches a cell not yet made).
    for (Slot& s : slots) (void)uncharged.push(std::move(s));  // within capacity
    return new_array_object_charging(heap, std::move(uncharged));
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

namespace {

// A keyed container's cell and its vector's charge: the charge is given back before the cell,
// as when the container's construction fails.
struct KeyedStart {
  ContainerCell cell;
  HeapCharge values;
};

// The cell of a map or set and then its vector's charge of base + (element bytes) × n, under
// one hold of the heap lock, with the container's first edges held when the owner's arrays have
// room (new_container_cell). A size that overflows gives 16 once the cell was made, as a
// separate charge would after it.
template <class T>
Expected<KeyedStart, ErrorCode> start_keyed(const Rc<Heap>& heap, std::size_t record_bytes,
                                            uint64_t n, uint64_t base) {
  uint64_t first_edges;
  if (!checked_mul(n, kEdgesPerElement, &first_edges)) first_edges = 0;
  uint64_t bytes;
  if (!checked_mul(AccountedVec<T>::kElementBytes, n, &bytes) || !checked_add(base, bytes, &bytes)) {
    auto cell = new_container_cell(heap, record_bytes, first_edges);
    if (!cell) return unexpected(cell.error());
    return unexpected(ErrorCode::Oom);
  }
  HeapCharge values;
  const ContainerValuesCharge charge{&values, bytes, false};
  auto cell = new_container_cell(heap, record_bytes, first_edges, &charge);
  if (!cell) return unexpected(cell.error());
  return KeyedStart{std::move(*cell), std::move(values)};
}

// The vector's storage for n elements (its charge already made), then 5 collector edges per
// element on the new cell. On failure the vector's destructor gives back what it holds.
template <class T>
ErrorCode finish_keyed(AccountedVec<T>& v, ContainerCell& cell, uint64_t n) {
  if (n > 0 && (n > AccountedVec<T>::max_elements() || !v.allocate_uncharged(n))) {
    return ErrorCode::Oom;
  }
  uint64_t need;
  if (!checked_mul(n, kEdgesPerElement, &need)) return ErrorCode::Oom;
  return reserve_container_edges(cell, v.charge, need);
}

}  // namespace

Expected<SetObject, ErrorCode> new_set(const Rc<Heap>& heap, uint64_t n) {
  auto start = start_keyed<Slot>(heap, sizeof(SharedSet), n, kSetBaseBytes);
  if (!start) return unexpected(start.error());
  SetObject s;
  s.values.charge = std::move(start->values);
  s.values.base = kSetBaseBytes;
  if (ErrorCode e = finish_keyed(s.values, start->cell, n); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  s.values.cell = start->cell.cell;
  s.cell = std::move(start->cell.cell);
  return s;
}

Expected<MapObject, ErrorCode> new_map(const Rc<Heap>& heap, uint64_t n) {
  auto start = start_keyed<MapEntry>(heap, sizeof(SharedMap), n, kMapBaseBytes);
  if (!start) return unexpected(start.error());
  MapObject m;
  m.entries.charge = std::move(start->values);
  m.entries.base = kMapBaseBytes;
  if (ErrorCode e = finish_keyed(m.entries, start->cell, n); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  m.entries.cell = start->cell.cell;
  m.cell = std::move(start->cell.cell);
  m.frozen = false;
  return m;
}

Expected<Rc<SharedMap>, ErrorCode> new_shared_map(const Rc<Heap>& heap, uint64_t n) {
  auto start = start_keyed<MapEntry>(heap, sizeof(SharedMap), n, kMapBaseBytes);
  if (!start) return unexpected(start.error());
  Rc<SharedMap> shared = make_rc<SharedMap>(FreshMapRecord{start->cell.cell});
  MapObject& m = shared->object;
  m.entries.charge = std::move(start->values);
  m.entries.base = kMapBaseBytes;
  if (ErrorCode e = finish_keyed(m.entries, start->cell, n); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  m.entries.cell = start->cell.cell;
  m.cell = std::move(start->cell.cell);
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

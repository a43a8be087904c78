// Arrays, sets and maps: construction, their slots, and map insertion and lookup.
#include "vm/managed_objects.hpp"

#include <cstring>

#include "vm/collector_records.hpp"

namespace tuvo::vm {

// Builds containers on accounted vectors: each gets a collector cell and an edge reservation sized
// from its capacity before the object is assembled, and the vector and the object share that cell.
// An object becomes a program value through its slot function, which links the cell back to the
// shared record. Any failing step returns its error and the parts built so far are dropped. Map
// keys stay unique because insertion scans the entries before it appends.
Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<Slot> values) {
  auto cell = new_collector_cell(values.charge.heap, 0);
  if (!cell) return unexpected(cell.error());
  uint64_t need;
  // The reservation follows capacity rather than length, so it also covers slots that are still
  // empty.
  if (!checked_mul(values.capacity(), kEdgesPerElement, &need)) return unexpected(ErrorCode::Oom);
  if (ErrorCode e = values.set_edge_reservation(values.charge.reserved_edges, need);
      e != ErrorCode::Ok) {
    return unexpected(e);
  }
  ArrayObject a;
  // The vector copies the cell before the object takes it by move; in the other order the vector
  // would be left with a moved-from cell.
  values.cell = *cell;
  a.values = std::move(values);
  a.cell = std::move(*cell);
  a.frozen = false;
  return a;
}

Expected<ArrayObject, ErrorCode> new_array_with_capacity(const Rc<Heap>& heap, uint64_t n) {
  auto v = new_value_vec(heap, n, kArrayBaseBytes);
  if (!v) return unexpected(v.error());
  return new_array_object(std::move(*v));
}

namespace {

// Links a container to its cell when its lock can be had at once.
template <class Shared>
void link_container(const Rc<Shared>& obj, ManagedKind kind) {
  // If the lock is held elsewhere or poisoned, the link is skipped without an error, where a
  // waiting lock would block or stop the process. The weak reference keeps the cell from owning
  // the container that owns it.
  if (auto g = obj->lock.try_lock()) {
    if (obj->object.cell) cell_set_container(*obj->object.cell, kind, weak_any(obj));
  }
}

}  // namespace

Slot array_slot_from_object(Rc<SharedArray> array) {
  // Linking must come first, because the next line moves the reference away.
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
    // Elements go in after the array has its cell, and a failed push drops the partly filled
    // array.
    if (ErrorCode e = push_value(a->values, std::move(s)); e != ErrorCode::Ok) return e;
  }
  return array_slot_from_object(make_rc<SharedArray>(std::move(*a)));
}

Expected<ArrayObject, ErrorCode> array_object_from_vec(const Rc<Heap>& heap,
                                                       std::vector<Slot> slots) {
  // The charge is based on the incoming vector's capacity: 3 slots in a vector with room for 4 are
  // charged as 4.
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
  auto cell = new_collector_cell(heap, 0);
  if (!cell) return unexpected(cell.error());
  auto v = new_value_vec(heap, n, kSetBaseBytes);
  if (!v) return unexpected(v.error());
  // With n equal to 0 the reservation is 0, yet the set still gets a cell and its base charge.
  uint64_t need;
  if (!checked_mul(n, kEdgesPerElement, &need)) return unexpected(ErrorCode::Oom);
  if (ErrorCode e = v->set_edge_reservation(v->charge.reserved_edges, need); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  SetObject s;
  v->cell = *cell;
  s.values = std::move(*v);
  s.cell = std::move(*cell);
  return s;
}

Expected<MapObject, ErrorCode> new_map(const Rc<Heap>& heap, uint64_t n) {
  auto cell = new_collector_cell(heap, 0);
  if (!cell) return unexpected(cell.error());
  auto v = new_accounted_vec<MapEntry>(heap, n, kMapBaseBytes);
  if (!v) return unexpected(v.error());
  uint64_t need;
  if (!checked_mul(n, kEdgesPerElement, &need)) return unexpected(ErrorCode::Oom);
  if (ErrorCode e = v->set_edge_reservation(v->charge.reserved_edges, need); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  MapObject m;
  v->cell = *cell;
  m.entries = std::move(*v);
  m.cell = std::move(*cell);
  m.frozen = false;
  return m;
}

// Linear scan. The result points into the entries, so it must not be kept across a push that may
// move them.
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

ErrorCode map_insert(MapObject& map, std::string_view key, Slot value, bool no_overwrite) {
  if (map.frozen) return ErrorCode::UnsupportedOperation;
  // The barrier runs before either path below changes the map, but after the frozen check, so a
  // frozen map is left untouched.
  if (map.cell) collector_write_barrier(*map.cell);
  for (MapEntry& e : map.entries) {
    if (e.key->view() == key) {
      if (no_overwrite) return ErrorCode::Key;
      e.value = std::move(value);
      return ErrorCode::Ok;
    }
  }
  // The key string is allocated only for a new key; overwriting keeps the existing key object and
  // its position.
  auto k = new_string(*map.entries.charge.heap, key);
  if (!k) return k.error();
  return map.entries.push(MapEntry{std::move(*k), std::move(value)});
}

}  // namespace tuvo::vm

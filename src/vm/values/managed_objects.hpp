// The containers of the virtual machine: arrays, sets and maps. Each is one shared record
// holding a lock and its contents; the contents keep their elements in an AccountedVec that
// is charged to the heap and linked to the container's collector cell, so every change runs
// the collector's write barrier. Copies of a container value share the record, so a change
// through one copy is seen through all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

inline constexpr uint64_t kArrayBaseBytes = 88;
inline constexpr uint64_t kSetBaseBytes = 80;
inline constexpr uint64_t kMapBaseBytes = 88;

// An element of a packed array: a number's bits as they are (so -0 and every NaN payload
// survive), or null, false or true as three reserved bit patterns (signalling NaNs that no
// arithmetic makes). A number whose bits fall among the reserved four is stored as a slot.
// Charged like a slot, so a packed array's charge, growth and reservation are a slot array's.
struct PackedScalar {
  static constexpr uint64_t kAccountedBytes = kSlotChargeBytes;
  uint64_t bits;
};
inline constexpr uint64_t kPackedReservedMask = ~uint64_t{3};
inline constexpr uint64_t kPackedNull = 0x7FF4B1A53C000000ull;
inline constexpr uint64_t kPackedFalse = kPackedNull | 1;
inline constexpr uint64_t kPackedTrue = kPackedNull | 2;

// The packed form of a slot without links holding null, a number or a boolean; false for
// every other slot.
inline bool pack_scalar(const Slot& s, uint64_t* out) noexcept {
  switch (s.value.variant()) {
    case Variant::Number: {
      uint64_t b;
      const double d = s.value.as_number();
      std::memcpy(&b, &d, sizeof b);
      if ((b & kPackedReservedMask) == kPackedNull) return false;
      *out = b;
      break;
    }
    case Variant::Null: *out = kPackedNull; break;
    case Variant::Bool: *out = s.value.as_bool() ? kPackedTrue : kPackedFalse; break;
    default: return false;
  }
  return !s.has_links();
}
inline Value unpack_scalar(uint64_t b) noexcept {
  if ((b & kPackedReservedMask) != kPackedNull) [[likely]] {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return Value::number(d);
  }
  if (b == kPackedNull) return Value::null();
  return Value::boolean(b == kPackedTrue);
}

// An array's elements live in one of two stores. An array that the machine makes from
// registers or as nulls starts packed (8 bytes an element), while every element is null, a
// number or a boolean without links; the first element of any other kind switches it, once
// and for good, to slots. Both stores are charged and reserved alike (88 base, 104 and 5
// collector edges per element of capacity), so nothing observable tells them apart. The
// instruction loop and the array host calls read and write the packed store directly; every
// other reader goes through `slots()`, which switches a packed array to slots first (under
// the array's lock, as every access is), or through `size()` and `element()`.
struct ArrayObject {
  Rc<CollectorCell> cell;
  bool frozen = false;

  ArrayObject() noexcept = default;
  ArrayObject(ArrayObject&&) noexcept = default;
  ArrayObject& operator=(ArrayObject&&) noexcept = default;

  uint64_t size() const noexcept { return packed_ ? packed_values_.size() : slot_values_.size(); }
  uint64_t capacity() const noexcept {
    return packed_ ? packed_values_.capacity() : slot_values_.capacity();
  }
  bool empty() const noexcept { return size() == 0; }
  const HeapCharge& charge() const noexcept {
    return packed_ ? packed_values_.charge : slot_values_.charge;
  }
  bool is_packed() const noexcept { return packed_; }

  // The slot store, a packed array switched to it first (a process without the memory for
  // that stops).
  AccountedVec<Slot>& slots() {
    if (packed_) [[unlikely]] unpack();
    return slot_values_;
  }
  const AccountedVec<Slot>& slots() const {
    if (packed_) [[unlikely]] unpack();
    return slot_values_;
  }
  // The packed store; valid while `is_packed()`.
  AccountedVec<PackedScalar>& packed_values() noexcept { return packed_values_; }
  const AccountedVec<PackedScalar>& packed_values() const noexcept { return packed_values_; }

  // A copy of element i (i below the size).
  Slot element(uint64_t i) const noexcept {
    if (packed_) return Slot(unpack_scalar(packed_values_[i].bits));
    return slot_values_[i];
  }
  // Replaces element i (i below the size), handing back the old one.
  Slot replace(uint64_t i, Slot s);
  // Appends an element (AccountedVec::push: the write barrier, the growth rule; on failure
  // the element is dropped).
  [[nodiscard]] ErrorCode push(Slot s);
  // Removes elements from the end.
  void truncate(uint64_t n) noexcept {
    if (packed_) {
      packed_values_.truncate(n);
    } else {
      slot_values_.truncate(n);
    }
  }

  // Builds the object over a store (the cell is linked by the caller).
  void adopt(AccountedVec<Slot> values) noexcept {
    slot_values_ = std::move(values);
    packed_values_ = AccountedVec<PackedScalar>();
    packed_ = false;
  }
  void adopt(AccountedVec<PackedScalar> values) noexcept {
    packed_values_ = std::move(values);
    slot_values_ = AccountedVec<Slot>();
    packed_ = true;
  }

 private:
  void unpack() const;

  mutable AccountedVec<PackedScalar> packed_values_;  // base 88, cell set, while packed
  mutable AccountedVec<Slot> slot_values_;            // base 88, cell set, otherwise
  mutable bool packed_ = false;
};
// A container's record is built in the room its cell's block keeps for it (one allocation for
// the two) when the contents come with a fresh cell.
RcHeader* container_room_beside(const Rc<CollectorCell>& cell, std::size_t bytes) noexcept;

struct SharedArray {
  PoisonLock lock;
  ArrayObject object;
  explicit SharedArray(ArrayObject&& o) : object(std::move(o)) {}
  static RcHeader* rc_room_beside(const ArrayObject& o) noexcept {
    return container_room_beside(o.cell, sizeof(SharedArray));
  }
};

struct SetObject {
  AccountedVec<Slot> values;  // base 80, cell set; distinct under value_key_eq
  Rc<CollectorCell> cell;

  // The names of an array's, for code written over both.
  uint64_t size() const noexcept { return values.size(); }
  AccountedVec<Slot>& slots() noexcept { return values; }
  const AccountedVec<Slot>& slots() const noexcept { return values; }
};
struct SharedSet {
  PoisonLock lock;
  SetObject object;
  explicit SharedSet(SetObject&& o) : object(std::move(o)) {}
  static RcHeader* rc_room_beside(const SetObject& o) noexcept {
    return container_room_beside(o.cell, sizeof(SharedSet));
  }
};

struct MapEntry {
  static constexpr uint64_t kAccountedBytes = 120;
  Rc<StringObject> key;
  Slot value;
};
// A hash index beside a map's entries, kept by `map_insert` once the map has more than
// `kMapIndexMinEntries` entries, so lookups need not scan (a smaller map has none, not even
// an empty one). The entries stay the map's order
// and its truth: a probe compares the key at the position it finds, and an index that does
// not cover exactly the current entries is not used. Its table is charged to the heap
// (`kMapIndexCellBytes` per cell, at most half of the cells in use).
inline constexpr uint64_t kMapIndexMinEntries = 8;
inline constexpr uint64_t kMapIndexCellBytes = 8;
struct MapIndex {
  struct Cell {
    uint32_t position = 0;  // the entry's position + 1; 0: empty
    uint32_t hash = 0;
  };
  std::vector<Cell> cells;         // empty, or a power of two in size
  uint64_t covered = 0;            // the entries [0, covered) are in `cells`
  const MapEntry* base = nullptr;  // the entries' storage when they were indexed
  HeapCharge charge;
};
struct MapObject {
  AccountedVec<MapEntry> entries;  // base 88, cell set; insertion order, distinct keys
  Rc<CollectorCell> cell;
  bool frozen = false;
  std::unique_ptr<MapIndex> index;  // null while the map has no index
};
// Names the new cell beside which an empty map record is built before its entries are
// charged (new_shared_map), so the contents need not be moved into the record afterwards.
struct FreshMapRecord {
  const Rc<CollectorCell>& cell;
};
struct SharedMap {
  PoisonLock lock;
  MapObject object;
  explicit SharedMap(MapObject&& o) : object(std::move(o)) {}
  explicit SharedMap(FreshMapRecord) noexcept {}
  static RcHeader* rc_room_beside(const MapObject& o) noexcept {
    return container_room_beside(o.cell, sizeof(SharedMap));
  }
  static RcHeader* rc_room_beside(const FreshMapRecord& f) noexcept {
    return container_room_beside(f.cell, sizeof(SharedMap));
  }
};

// The map's index, or an empty one when it has none (for inspection).
const MapIndex& map_index_view(const MapObject& map) noexcept;

// Links a value vector to a new collector cell and reserves 5 edges per element of capacity.
// On failure the vector is dropped.
Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<Slot> values);
Expected<ArrayObject, ErrorCode> new_array_object(AccountedVec<PackedScalar> values);
// new_array_object over a vector whose storage (and elements) came without a charge (see
// start_uncharged_values): its charge of 88 + 104 × capacity is made together with the cell's,
// under one hold of the heap lock and before the cell's, as new_value_vec's would be made.
Expected<ArrayObject, ErrorCode> new_array_object_charging(const Rc<Heap>& heap,
                                                           AccountedVec<Slot> values);
Expected<ArrayObject, ErrorCode> new_array_object_charging(const Rc<Heap>& heap,
                                                           AccountedVec<PackedScalar> values);
// Gives an empty vector storage for n elements without charging it, for
// new_array_object_charging; false for more than kMostUnchargedElements (storage had before
// its charge stays small, whatever the budget) or when the storage cannot be had now. The
// caller then takes the charged path (new_value_vec), whose failures are the ones that count.
inline constexpr uint64_t kMostUnchargedElements = 256;
template <class T>
[[nodiscard]] bool start_uncharged_values(AccountedVec<T>& v, uint64_t n) noexcept {
  return n <= kMostUnchargedElements && v.allocate_uncharged(n);
}
Expected<ArrayObject, ErrorCode> new_array_with_capacity(const Rc<Heap>& heap, uint64_t n);
// Moves the slots into a new array (charged 88 + 104 × their count) and makes its value.
SlotResult array_value_from_slots(const Rc<Heap>& heap, std::vector<Slot> slots);
// Adopts the vector's storage, charged by its capacity.
Expected<ArrayObject, ErrorCode> array_object_from_vec(const Rc<Heap>& heap,
                                                       std::vector<Slot> slots);
SlotResult array_value_from_vec(const Rc<Heap>& heap, std::vector<Slot> slots);
// The array value over a shared array (links the array to its cell under ManagedKind 0).
Slot array_slot_from_object(Rc<SharedArray> array);

Expected<SetObject, ErrorCode> new_set(const Rc<Heap>& heap, uint64_t n);
Slot set_slot_from_object(Rc<SharedSet> set);

Expected<MapObject, ErrorCode> new_map(const Rc<Heap>& heap, uint64_t n);
// new_map's map already in its shared record, not yet linked to its cell as a container
// (map_slot_from_object does that): the same charges, reservations and failures, in the same
// order, without moving the contents into the record.
Expected<Rc<SharedMap>, ErrorCode> new_shared_map(const Rc<Heap>& heap, uint64_t n);
Slot map_slot_from_object(Rc<SharedMap> map);
// Inserts or replaces the entry of `key` (with the map's lock held). A frozen map gives 22;
// an existing key with no_overwrite gives 26; the key is copied into a new heap string.
// On failure the value is released.
[[nodiscard]] ErrorCode map_insert(MapObject& map, std::string_view key, Slot value,
                                   bool no_overwrite);
// The value slot of the first entry whose key equals `key` (length, then bytes), or null.
const Slot* map_lookup(const AccountedVec<MapEntry>& entries, std::string_view key) noexcept;
// The same through the map's index when it covers the entries.
const Slot* map_lookup(const MapObject& map, std::string_view key) noexcept;
bool map_has_key(const AccountedVec<MapEntry>& entries, std::string_view key) noexcept;

}  // namespace tuvo::vm

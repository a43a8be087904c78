// Dead containers that wait for the collector, without their element storage.
//
// While a machine's collector owner lives, every array, map and set is also held by its own
// collector cell, so a container the program has dropped stays alive, and charged, until a
// collection finds it unreachable and clears it. Until then the only things that look at it
// are the collector's own steps, and for a container whose elements hold no references those
// steps need only how many elements there are (one unit of work each, no edges) and, for a
// map, its keys (which are strings the heap accounts for until they die). Such a container
// gives up its element storage as soon as it is found held by its cell alone: the storage
// goes back to the allocator for the next container, while its charge, its collector
// reservation, its cell and the figures a program can observe stay exactly as they were.
//
// A container in that state has a store with capacity 0 whose charge still pays for more than
// its base bytes (a store never has that otherwise); its element count, and a map's keys,
// are kept in that store's buffer word until the record dies.
#pragma once

#include <cstdint>

#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::vm {

// True when the store has given up its storage (see above).
template <class T>
inline bool storage_released(const AccountedVec<T>& v) noexcept {
  return v.capacity() == 0 && v.charge.bytes != v.base;
}
inline bool storage_released(const SharedArray& a) noexcept {
  return a.object.is_packed() ? storage_released(a.object.packed_values())
                              : storage_released(a.object.slots());
}
inline bool storage_released(const SharedSet& s) noexcept {
  return storage_released(s.object.values);
}
inline bool storage_released(const SharedMap& m) noexcept {
  return storage_released(m.object.entries);
}

// The element count of a container that has given up its storage (its lock held).
uint64_t released_length(const SharedArray& a) noexcept;
uint64_t released_length(const SharedSet& s) noexcept;
uint64_t released_length(const SharedMap& m) noexcept;
// Removes up to `count` elements from the end (a map's keys go last first, as a store's
// truncation drops them) and gives the element count from before; the lock of the
// container is held.
uint64_t released_shorten(SharedArray& a, uint64_t count) noexcept;
uint64_t released_shorten(SharedSet& s, uint64_t count) noexcept;
uint64_t released_shorten(SharedMap& m, uint64_t count) noexcept;

// Looks at the container made some containers ago on this thread and, when its cell alone
// holds it now and its elements hold no references, takes its element storage away. Called
// when a container is linked to its cell; `container` is the new one.
void note_linked_container(ManagedKind kind, WeakAny container) noexcept;

}  // namespace tuvo::vm

// Tables keyed by the identity (address) of a shared object.
//
// A capture remembers, per source object, the copy it made; the futures engine remembers who
// waits for which future. Both key by address. The hash of every table is keyed with its own
// random key, so no program can arrange its objects to make a table degenerate, and nothing
// may depend on the iteration order.
//
// `IdentityTable` also charges its entries to a heap (the heap of the machine the copies
// belong to): the charge grows with the table's capacity, doubling like a heap vector, and a
// refused growth fails the insertion with 16.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_ref.hpp"

namespace tuvo::vm {

// A fresh random 64-bit key.
uint64_t random_hash_key();

// Hashes an address under a key (a keyed mix of the address bits).
struct KeyedAddressHash {
  uint64_t key = random_hash_key();
  size_t operator()(const void* p) const noexcept {
    uint64_t z = reinterpret_cast<uintptr_t>(p) ^ key;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<size_t>(z ^ (z >> 31));
  }
};

template <class V>
using AddressMap = std::unordered_map<const void*, V, KeyedAddressHash>;

// Source identity to a shared reference to its copy, charged to the copies' heap. The entries
// live in one open-addressed array (linear probing, at most half full) rather than a node per
// entry: a capture of a large value records one entry per container it copies.
class IdentityTable {
 public:
  // Bytes charged per entry of capacity: the key, the reference and the table's own node.
  static constexpr uint64_t kEntryBytes = 48;

  IdentityTable() = default;
  IdentityTable(IdentityTable&&) noexcept = default;
  IdentityTable& operator=(IdentityTable&&) noexcept = default;
  IdentityTable(const IdentityTable&) = delete;
  IdentityTable& operator=(const IdentityTable&) = delete;

  // The copy recorded for `source`, or null.
  template <class T>
  Rc<T> find(const void* source) const {
    const Entry* s = lookup(source);
    return s ? s->copy.template cast<T>() : Rc<T>();
  }
  bool contains(const void* source) const { return lookup(source) != nullptr; }
  // Records the copy of `source` (replacing none), charging `heap`; 16 when refused.
  [[nodiscard]] ErrorCode insert(const Rc<Heap>& heap, const void* source, RcAny copy);
  uint64_t size() const { return size_; }
  void clear();

 private:
  struct Entry {
    const void* source = nullptr;
    RcAny copy;
    bool used = false;
  };
  const Entry* lookup(const void* source) const noexcept {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash_(source) & mask;; at = (at + 1) & mask) {
      const Entry& s = slots_[at];
      if (!s.used) return nullptr;
      if (s.source == source) return &s;
    }
  }
  // Places an entry known to be absent in a table with a free slot.
  void place(const void* source, RcAny copy) noexcept;

  std::vector<Entry> slots_;  // empty, or a power of two in size
  uint64_t size_ = 0;
  KeyedAddressHash hash_;
  HeapCharge charge_;
  uint64_t capacity_ = 0;  // entries paid for
};

}  // namespace tuvo::vm

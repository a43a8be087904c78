// Keyed address tables and their heap charge.
#include "vm/values/identity_table.hpp"

#include <random>

#include "platform/crypto.hpp"

namespace tuvo::vm {

// Keys come from a per-thread generator seeded once from the entropy source, so making a
// context (twelve tables) costs no system call. The seed is read with getrandom: the C++
// runtime's random device first probes the processor's features, which costs more than the
// rest of a short run's machine set-up under a hypervisor.
uint64_t random_hash_key() {
  static thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (platform::secure_random_bytes(&seed, sizeof seed)) return seed;
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void IdentityTable::place(const void* source, RcAny copy) noexcept {
  const size_t mask = slots_.size() - 1;
  size_t at = hash_(source) & mask;
  while (slots_[at].used) at = (at + 1) & mask;
  slots_[at].source = source;
  slots_[at].copy = std::move(copy);
  slots_[at].used = true;
}

ErrorCode IdentityTable::insert(const Rc<Heap>& heap, const void* source, RcAny copy) {
  if (size_ >= capacity_) {
    uint64_t want = capacity_ == 0 ? 8 : capacity_ * 2;
    uint64_t bytes;
    if (!checked_mul(want, kEntryBytes, &bytes)) return ErrorCode::Oom;
    if (!charge_) {
      auto c = heap_charge(heap, bytes);
      if (!c) return c.error();
      charge_ = std::move(*c);
    } else if (ErrorCode e = heap_recharge(charge_, bytes); e != ErrorCode::Ok) {
      return e;
    }
    capacity_ = want;
  }
  if (lookup(source) != nullptr) return ErrorCode::Ok;  // recorded already: kept as it is
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<Entry> old = std::move(slots_);
    slots_ = std::vector<Entry>(old.empty() ? 16 : old.size() * 2);
    for (Entry& s : old) {
      if (s.used) place(s.source, std::move(s.copy));
    }
  }
  place(source, std::move(copy));
  size_ += 1;
  return ErrorCode::Ok;
}

void IdentityTable::clear() {
  std::vector<Entry>().swap(slots_);
  size_ = 0;
  heap_release(charge_);
  capacity_ = 0;
}

}  // namespace tuvo::vm

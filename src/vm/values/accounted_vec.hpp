// AccountedVec: a growable vector whose capacity is charged to a Heap.
//
// The vector carries the `HeapCharge` of `base` + (element bytes) × capacity, where `base`
// pays for the record that owns the vector (88 for an array, 80 for a set, 0 for a bare
// buffer) and the element bytes are the fixed accounting size of the element type (104 for
// a Slot, 8 for a word). When the vector belongs to a container the collector tracks, it also
// links the container's collector cell and reserves 5 collector edges per element of
// capacity on its charge, so a collection never has to grow its own arrays while it runs.
//
// A full vector doubles (or grows to length + 1 when that is larger); when the doubled size
// does not fit in the budget it retries once with exactly length + 1. That exact retry is had
// once: a vector that took it and fills up again while the doubled size still does not fit
// fails at once, rather than growing (and copying itself) one element at a time up to the
// limit, which would make reaching the limit cost the square of the length. A doubling that
// fits again gives the vector its retry back. A failed growth leaves
// the vector, its charge and its reservation as they were; a failed push drops the element it
// was given. The owning container's lock guards the vector; nothing here locks.
//
// A vector may keep storage beyond its capacity (`shrink_keeping_storage`): the charge follows
// the capacity alone, and a later growth up to the kept size takes the storage back without
// reallocating. A vector with neither capacity nor kept storage has no buffer, and its buffer
// word is free for its owner to keep one word in (`stored_word`).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::vm {

struct CollectorCell;

// Collector capacity reservations on a charge and the write barrier of a tracked container
// (collector_records.cpp). The caller keeps the charge's reserved counts in step.
[[nodiscard]] ErrorCode collector_reserve(HeapCharge& charge, uint64_t nodes, uint64_t edges);
void collector_release(HeapCharge& charge, uint64_t nodes, uint64_t edges) noexcept;
void collector_write_barrier(CollectorCell& cell) noexcept;
// The same through a reference, for headers where the cell's type is incomplete.
void collector_write_barrier_of(const Rc<CollectorCell>& cell) noexcept;

// The accounting size of an element: `T::kAccountedBytes` when the type names one, else its
// size in memory.
template <class T>
constexpr uint64_t accounted_element_bytes() {
  if constexpr (requires { T::kAccountedBytes; }) {
    return T::kAccountedBytes;
  } else {
    return sizeof(T);
  }
}

inline constexpr uint64_t kEdgesPerElement = 5;

template <class T>
class AccountedVec {
 public:
  static constexpr uint64_t kElementBytes = accounted_element_bytes<T>();

  HeapCharge charge;
  uint64_t base = 0;
  Rc<CollectorCell> cell;

  AccountedVec() noexcept = default;
  AccountedVec(AccountedVec&& o) noexcept
      : charge(std::move(o.charge)),
        base(o.base),
        cell(std::move(o.cell)),
        buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        len_(std::exchange(o.len_, 0)),
        grew_exactly_(std::exchange(o.grew_exactly_, false)),
        kept_(std::exchange(o.kept_, 0)) {}
  AccountedVec& operator=(AccountedVec&& o) noexcept {
    if (this != &o) {
      AccountedVec old(std::move(*this));
      charge = std::move(o.charge);
      base = o.base;
      cell = std::move(o.cell);
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      len_ = std::exchange(o.len_, 0);
      grew_exactly_ = std::exchange(o.grew_exactly_, false);
      kept_ = std::exchange(o.kept_, 0);
    }
    return *this;
  }
  AccountedVec(const AccountedVec&) = delete;
  AccountedVec& operator=(const AccountedVec&) = delete;
  // Drops the elements, frees the buffer, releases the charge (with its reservation) and the
  // cell link.
  ~AccountedVec() {
    clear();
    free_storage();
    heap_release(charge);
    cell.reset();
  }

  uint64_t size() const noexcept { return len_; }
  uint64_t length() const noexcept { return len_; }
  uint64_t capacity() const noexcept { return cap_; }
  // Elements the buffer has room for: the capacity and the storage kept beyond it.
  uint64_t storage_capacity() const noexcept { return cap_ + kept_; }
  bool empty() const noexcept { return len_ == 0; }
  T* data() noexcept { return buf_; }
  const T* data() const noexcept { return buf_; }
  T& operator[](uint64_t i) noexcept { return buf_[i]; }
  const T& operator[](uint64_t i) const noexcept { return buf_[i]; }
  T* begin() noexcept { return buf_; }
  T* end() noexcept { return buf_ + len_; }
  const T* begin() const noexcept { return buf_; }
  const T* end() const noexcept { return buf_ + len_; }
  T& back() noexcept { return buf_[len_ - 1]; }

  // Makes room for capacity c (heap_vec_grow). Never shrinks.
  [[nodiscard]] ErrorCode grow(uint64_t c) {
    if (c <= cap_) return ErrorCode::Ok;
    const uint64_t saved = charge.reserved_edges;
    if (cell) {
      uint64_t need;
      if (!checked_mul(c, kEdgesPerElement, &need)) return ErrorCode::Oom;
      ErrorCode e = set_edge_reservation(saved, need);
      if (e != ErrorCode::Ok) return e;
    }
    uint64_t elem_bytes, bytes;
    if (!checked_mul(kElementBytes, c, &elem_bytes) || !checked_add(base, elem_bytes, &bytes) ||
        c > max_elements()) {
      restore_edges(saved);
      return ErrorCode::Oom;
    }
    const uint64_t old_bytes = charge.bytes;
    if (ErrorCode e = heap_recharge(charge, bytes); e != ErrorCode::Ok) {
      restore_edges(saved);
      return e;
    }
    if (c <= cap_ + kept_) {
      // The kept storage has room: only the accounting changes.
      kept_ = static_cast<uint32_t>(cap_ + kept_ - c);
      cap_ = c;
      return ErrorCode::Ok;
    }
    T* nb = allocate_buffer(c);
    if (!nb) {
      ErrorCode back = heap_recharge(charge, old_bytes);
      restore_edges(saved);
      return back != ErrorCode::Ok ? back : ErrorCode::Oom;
    }
    for (uint64_t i = 0; i < len_; ++i) {
      ::new (static_cast<void*>(nb + i)) T(std::move(buf_[i]));
      buf_[i].~T();
    }
    free_storage();
    buf_ = nb;
    cap_ = c;
    return ErrorCode::Ok;
  }

  // Appends one element (heap_vec_push / push_value); on failure the element is dropped.
  [[nodiscard]] ErrorCode push(T&& e) {
    if (len_ == cap_) {
      ErrorCode r = grow_for_one();
      if (r != ErrorCode::Ok) {
        [[maybe_unused]] T dropped(std::move(e));
        return r;
      }
    }
    ::new (static_cast<void*>(buf_ + len_)) T(std::move(e));
    ++len_;
    if (cell) collector_write_barrier_of(cell);
    return ErrorCode::Ok;
  }
  [[nodiscard]] ErrorCode push(const T& e) { return push(T(e)); }

  // Room for one more element: max(2 × capacity, length + 1), else exactly length + 1 when
  // this vector has not already taken that retry since it last doubled.
  [[nodiscard]] ErrorCode grow_for_one() {
    if (len_ < cap_) return ErrorCode::Ok;
    uint64_t doubled = cap_ > (~uint64_t{0} >> 1) ? ~uint64_t{0} : cap_ * 2;
    uint64_t one_more = len_ + 1;
    uint64_t target = doubled > one_more ? doubled : one_more;
    ErrorCode r = grow(target);
    if (r == ErrorCode::Ok) {
      grew_exactly_ = false;
    } else if (r == ErrorCode::Oom && target != one_more && !grew_exactly_) {
      r = grow(one_more);
      grew_exactly_ = r == ErrorCode::Ok;
    }
    return r;
  }

  // Gives capacity back down to max(c, length), for a vector without a cell (whose charge
  // carries no edge reservation). The smaller buffer is had first, so when the memory cannot
  // be had nothing changes; the charge then shrinks with the capacity.
  void shrink_to(uint64_t c) noexcept {
    if (c < len_) c = len_;
    if (c >= cap_ || cell) return;
    T* nb = nullptr;
    if (c > 0) {
      nb = allocate_buffer(c);
      if (!nb) return;
    }
    for (uint64_t i = 0; i < len_; ++i) {
      ::new (static_cast<void*>(nb + i)) T(std::move(buf_[i]));
      buf_[i].~T();
    }
    free_storage();
    buf_ = nb;
    cap_ = c;
    if (charge.heap) (void)heap_recharge(charge, base + kElementBytes * c);  // never fails
  }

  // As shrink_to, but the buffer stays: the capacity and the charge go down to max(c, length)
  // and the rest of the storage is kept for a later growth (see above). Storage whose kept
  // part would not fit in 2^32 - 1 elements is given back as by shrink_to.
  void shrink_keeping_storage(uint64_t c) noexcept {
    if (c < len_) c = len_;
    if (c >= cap_ || cell) return;
    if (cap_ + kept_ - c > UINT32_MAX) {
      shrink_to(c);
      return;
    }
    kept_ = static_cast<uint32_t>(cap_ + kept_ - c);
    cap_ = c;
    if (charge.heap) (void)heap_recharge(charge, base + kElementBytes * c);  // never fails
  }

  // The word a vector without storage keeps for its owner (0 until one is stored), and
  // storing it; either only while `storage_capacity()` is 0, which the word does not change.
  uintptr_t stored_word() const noexcept {
    return storage_capacity() == 0 ? reinterpret_cast<uintptr_t>(buf_) : 0;
  }
  void store_word(uintptr_t w) noexcept {
    if (storage_capacity() == 0) buf_ = reinterpret_cast<T*>(w);
  }

  // Appends value-initialised elements up to the capacity, for a vector without a cell
  // (so no write barrier is owed): what pushing T{} until it is full does, in one pass.
  void fill_to_capacity() noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    if (cell) {
      while (len_ < cap_) (void)push(T{});
      return;
    }
    for (uint64_t i = len_; i < cap_; ++i) ::new (static_cast<void*>(buf_ + i)) T{};
    len_ = cap_;
  }

  // Removes elements from the end (dropping them); capacity and charge stay.
  void truncate(uint64_t n) noexcept {
    while (len_ > n) {
      --len_;
      buf_[len_].~T();
    }
  }
  void clear() noexcept { truncate(0); }
  // Removes element i, moving the later ones down (order kept).
  void erase(uint64_t i) noexcept {
    for (uint64_t k = i; k + 1 < len_; ++k) buf_[k] = std::move(buf_[k + 1]);
    truncate(len_ - 1);
  }

  // Allocates an empty vector's buffer of exactly n elements without touching the charge,
  // for constructors whose charge already covers n; false when the memory cannot be had.
  [[nodiscard]] bool allocate_uncharged(uint64_t n) noexcept {
    if (storage_capacity() != 0 || n == 0) return storage_capacity() == 0;
    T* nb = allocate_buffer(n);
    if (!nb) return false;
    buf_ = nb;
    cap_ = n;
    return true;
  }

  // Takes over another vector's elements, each made into a T by `make`, with its buffer
  // replaced by one of T of the same capacity, and its charge, base bytes (so its reservation)
  // and cell: the accounting does not change, only the storage. This vector must be empty and
  // without a buffer; false (nothing changed) when the memory cannot be had.
  template <class U, class F>
  [[nodiscard]] bool adopt_converted(AccountedVec<U>& from, F&& make) noexcept {
    T* nb = nullptr;
    if (from.cap_ > 0) {
      nb = allocate_buffer(from.cap_);
      if (!nb) return false;
    }
    const uint64_t len = from.len_;
    const uint64_t cap = from.cap_;
    for (uint64_t i = 0; i < len; ++i) ::new (static_cast<void*>(nb + i)) T(make(from.buf_[i]));
    from.clear();
    from.free_storage();
    charge = std::move(from.charge);
    base = from.base;
    cell = std::move(from.cell);
    buf_ = nb;
    cap_ = cap;
    len_ = len;
    grew_exactly_ = std::exchange(from.grew_exactly_, false);
    kept_ = 0;
    return true;
  }

  static constexpr uint64_t max_elements() noexcept {
    return static_cast<uint64_t>(INT64_MAX) / (sizeof(T) > kElementBytes ? sizeof(T)
                                                                         : kElementBytes);
  }

  // Reserves or releases edges so the charge records `need` (its nodes go back to 0).
  [[nodiscard]] ErrorCode set_edge_reservation(uint64_t saved, uint64_t need) {
    if (saved < need) {
      ErrorCode e = collector_reserve(charge, 0, need - saved);
      if (e != ErrorCode::Ok) return e;
    }
    collector_release(charge, charge.reserved_nodes, saved > need ? saved - need : 0);
    charge.reserved_nodes = 0;
    charge.reserved_edges = need;
    return ErrorCode::Ok;
  }

 private:
  void restore_edges(uint64_t saved) {
    if (!cell || charge.reserved_edges == saved) return;
    uint64_t now = charge.reserved_edges;
    if (now > saved) {
      collector_release(charge, 0, now - saved);
    } else {
      // Taking back a release: the reservation may be refused; then the charge keeps less.
      if (collector_reserve(charge, 0, saved - now) != ErrorCode::Ok) return;
    }
    charge.reserved_edges = saved;
  }
  // Plain operator new already aligns to 16 bytes; the aligned forms are for larger needs.
  static T* allocate_buffer(uint64_t n) noexcept {
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(bytes, std::nothrow));
    } else {
      return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T)), std::nothrow));
    }
  }
  // Frees the buffer, when there is one (a vector without storage may hold a word there).
  void free_storage() noexcept {
    if (cap_ + kept_ != 0) free_buffer(buf_);
    buf_ = nullptr;
    cap_ = 0;
    kept_ = 0;
  }
  static void free_buffer(T* p) noexcept {
    if (!p) return;
    if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(static_cast<void*>(p));
    } else {
      ::operator delete(static_cast<void*>(p), std::align_val_t(alignof(T)));
    }
  }

  template <class U>
  friend class AccountedVec;

  T* buf_ = nullptr;
  uint64_t cap_ = 0;
  uint64_t len_ = 0;
  bool grew_exactly_ = false;  // the last growth was the exact retry
  uint32_t kept_ = 0;          // elements of storage kept beyond the capacity
};

// Gives an empty vector without a charge room for n elements, charged base + (element
// bytes) × n, in place (a vector inside a record being built). 16 when the size overflows,
// the charge does not fit or the memory cannot be had; on failure the vector's destructor
// gives back what it holds.
template <class T>
ErrorCode start_accounted_vec(AccountedVec<T>& v, const Rc<Heap>& heap, uint64_t n,
                              uint64_t base) {
  uint64_t elem_bytes, bytes;
  if (!checked_mul(AccountedVec<T>::kElementBytes, n, &elem_bytes) ||
      !checked_add(base, elem_bytes, &bytes)) {
    return ErrorCode::Oom;
  }
  auto charge = heap_charge(heap, bytes);
  if (!charge) return charge.error();
  v.charge = std::move(*charge);
  v.base = base;
  if (n > 0 && (n > AccountedVec<T>::max_elements() || !v.allocate_uncharged(n))) {
    return ErrorCode::Oom;
  }
  return ErrorCode::Ok;
}

// A vector with room for n elements, charged base + (element bytes) × n, with no cell.
// 16 when the size overflows, the charge does not fit or the memory cannot be had.
template <class T>
Expected<AccountedVec<T>, ErrorCode> new_accounted_vec(const Rc<Heap>& heap, uint64_t n,
                                                       uint64_t base) {
  AccountedVec<T> v;
  if (ErrorCode e = start_accounted_vec(v, heap, n, base); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  return v;
}

// An 8-byte buffer of capacity n (collector edges, worklists, numeric buffers); n above
// 2^61 - 1 gives 16.
inline Expected<AccountedVec<uint64_t>, ErrorCode> heap_register_buffer(const Rc<Heap>& heap,
                                                                        uint64_t n) {
  if (n > (uint64_t{1} << 61) - 1) return unexpected(ErrorCode::Oom);
  return new_accounted_vec<uint64_t>(heap, n, 0);
}

// A vector of slots with room for n and the given base bytes.
inline Expected<AccountedVec<Slot>, ErrorCode> new_value_vec(const Rc<Heap>& heap, uint64_t n,
                                                             uint64_t base) {
  return new_accounted_vec<Slot>(heap, n, base);
}

template <class T>
[[nodiscard]] inline ErrorCode heap_vec_grow(AccountedVec<T>& v, uint64_t capacity) {
  return v.grow(capacity);
}
template <class T>
[[nodiscard]] inline ErrorCode heap_vec_push(AccountedVec<T>& v, T element) {
  return v.push(std::move(element));
}
[[nodiscard]] inline ErrorCode push_value(AccountedVec<Slot>& v, Slot slot) {
  return v.push(std::move(slot));
}

}  // namespace tuvo::vm

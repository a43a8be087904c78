// Intrusive reference counts for every shared payload of the virtual machine.
//
// Each shared object lives in one block: a 32-byte header followed by the payload. The header
// holds the atomic strong count (readable by the cycle collector, which compares it with the
// references it finds inside its graph), a weak count, and two functions that end the payload's
// life and free the block. Handles (`Rc<T>`, `Weak<T>`) are one pointer to the header, so a
// `Value` can hold any payload as a raw header pointer and release it without knowing its type.
//
// Counting follows the usual scheme: the strong references together hold one weak reference;
// when the strong count reaches zero the payload is destroyed, and when the weak count reaches
// zero the block is freed. A strong count that was already above the largest signed 64-bit
// value when it is raised stops the process at once: that can only mean a corrupted count.
//
// A pair block holds two such objects that are made one after the other and usually die
// together (a container's collector cell and the container's record): the first is built with
// room beside it, and `make_rc` builds a payload type that names a room (`rc_room_beside`) in
// it instead of allocating. Each object keeps its own counts; the block is freed once both
// weak counts have reached zero. A room never claimed costs only its bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace tuvo::vm {

struct RcHeader {
  std::atomic<uint64_t> strong;
  std::atomic<uint64_t> weak;  // weak handles, plus one held jointly by the strong handles
  void (*destroy)(RcHeader*) noexcept;     // ends the payload's life
  void (*deallocate)(RcHeader*) noexcept;  // frees the block
};

inline constexpr std::size_t kRcPayloadOffset = 32;
static_assert(sizeof(RcHeader) <= kRcPayloadOffset);

template <class T>
inline T* rc_payload(RcHeader* h) noexcept {
  return std::launder(reinterpret_cast<T*>(reinterpret_cast<std::byte*>(h) + kRcPayloadOffset));
}
inline RcHeader* rc_header_of(const void* payload) noexcept {
  return reinterpret_cast<RcHeader*>(
      const_cast<std::byte*>(static_cast<const std::byte*>(payload)) - kRcPayloadOffset);
}

inline void rc_retain(RcHeader* h) noexcept {
  uint64_t old = h->strong.fetch_add(1, std::memory_order_relaxed);
  if (old > static_cast<uint64_t>(INT64_MAX)) __builtin_trap();
}
inline void rc_weak_retain(RcHeader* h) noexcept {
  uint64_t old = h->weak.fetch_add(1, std::memory_order_relaxed);
  if (old > static_cast<uint64_t>(INT64_MAX)) __builtin_trap();
}
void rc_destroy_slow(RcHeader* h) noexcept;
void rc_deallocate_slow(RcHeader* h) noexcept;

// The last release's acquire fence (in the slow paths) orders the payload's end after every
// other holder's use. ThreadSanitizer does not model a fence, so its build acquires in the
// decrement itself, which orders the same.
#if defined(TUVO_TSAN)
inline constexpr std::memory_order kRcReleaseOrder = std::memory_order_acq_rel;
#else
inline constexpr std::memory_order kRcReleaseOrder = std::memory_order_release;
#endif

inline void rc_weak_release(RcHeader* h) noexcept {
  if (h->weak.fetch_sub(1, kRcReleaseOrder) == 1) rc_deallocate_slow(h);
}
inline void rc_release(RcHeader* h) noexcept {
  if (h->strong.fetch_sub(1, kRcReleaseOrder) == 1) rc_destroy_slow(h);
}
// Raises the strong count unless it is already zero (the object is gone).
bool rc_try_upgrade(RcHeader* h) noexcept;
// Takes the payload out of an object whose strong count is exactly 1: the count goes to 0
// atomically, so no other holder can revive it; false when there are other holders.
bool rc_try_take_unique(RcHeader* h) noexcept;

template <class T>
class Weak;

// A strong reference. Copying raises the count, destruction lowers it. `T` may be incomplete
// wherever the handle is only copied or dropped; it must be complete where `make_rc` builds it.
template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  Rc(const Rc& o) noexcept : h_(o.h_) {
    if (h_) rc_retain(h_);
  }
  Rc(Rc&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  template <class U>
    requires(std::is_void_v<T> && !std::is_void_v<U>)
  Rc(Rc<U> o) noexcept : h_(o.release()) {}
  ~Rc() {
    if (h_) rc_release(h_);
  }
  Rc& operator=(const Rc& o) noexcept {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }
  Rc& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  // Takes over one strong reference already counted in `h`.
  static Rc adopt(RcHeader* h) noexcept {
    Rc r;
    r.h_ = h;
    return r;
  }
  // A new strong reference to the object whose header is `h` (h may be null).
  static Rc share(RcHeader* h) noexcept {
    if (h) rc_retain(h);
    return adopt(h);
  }

  T* get() const noexcept { return h_ ? rc_payload<T>(h_) : nullptr; }
  std::add_lvalue_reference_t<T> operator*() const noexcept { return *get(); }
  T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return h_ != nullptr; }

  RcHeader* header() const noexcept { return h_; }
  // Gives up ownership of the reference without lowering the count.
  RcHeader* release() noexcept { return std::exchange(h_, nullptr); }
  void reset() noexcept {
    if (RcHeader* h = std::exchange(h_, nullptr)) rc_release(h);
  }
  void swap(Rc& o) noexcept { std::swap(h_, o.h_); }

  uint64_t strong_count() const noexcept {
    return h_ ? h_->strong.load(std::memory_order_acquire) : 0;
  }
  // Weak handles only (the one the strong handles share is not counted).
  uint64_t weak_count() const noexcept {
    if (!h_) return 0;
    uint64_t w = h_->weak.load(std::memory_order_acquire);
    return w > 0 ? w - 1 : 0;
  }
  Weak<T> downgrade() const noexcept;

  template <class U>
  Rc<U> cast() const& noexcept {
    return Rc<U>::share(h_);
  }
  template <class U>
  Rc<U> cast() && noexcept {
    return Rc<U>::adopt(release());
  }

  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.h_ == b.h_; }
  friend bool operator==(const Rc& a, std::nullptr_t) noexcept { return a.h_ == nullptr; }

 private:
  RcHeader* h_ = nullptr;
};

using RcAny = Rc<void>;

// A weak reference: keeps the block, not the payload, alive.
template <class T>
class Weak {
 public:
  Weak() noexcept = default;
  Weak(const Weak& o) noexcept : h_(o.h_) {
    if (h_) rc_weak_retain(h_);
  }
  Weak(Weak&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  template <class U>
    requires(std::is_void_v<T> && !std::is_void_v<U>)
  Weak(Weak<U> o) noexcept : h_(o.release()) {}
  ~Weak() {
    if (h_) rc_weak_release(h_);
  }
  Weak& operator=(const Weak& o) noexcept {
    Weak(o).swap(*this);
    return *this;
  }
  Weak& operator=(Weak&& o) noexcept {
    Weak(std::move(o)).swap(*this);
    return *this;
  }
  static Weak adopt(RcHeader* h) noexcept {
    Weak w;
    w.h_ = h;
    return w;
  }
  static Weak share(RcHeader* h) noexcept {
    if (h) rc_weak_retain(h);
    return adopt(h);
  }

  Rc<T> upgrade() const noexcept {
    if (h_ && rc_try_upgrade(h_)) return Rc<T>::adopt(h_);
    return Rc<T>();
  }
  // True while the object has strong holders.
  bool alive() const noexcept { return h_ && h_->strong.load(std::memory_order_acquire) > 0; }
  bool empty() const noexcept { return h_ == nullptr; }
  RcHeader* header() const noexcept { return h_; }
  // The payload's address (valid to compare, not to use, once the object is gone).
  const void* address() const noexcept {
    return h_ ? static_cast<const void*>(rc_payload<std::byte>(h_)) : nullptr;
  }
  RcHeader* release() noexcept { return std::exchange(h_, nullptr); }
  void reset() noexcept {
    if (RcHeader* h = std::exchange(h_, nullptr)) rc_weak_release(h);
  }
  void swap(Weak& o) noexcept { std::swap(h_, o.h_); }
  uint64_t strong_count() const noexcept {
    return h_ ? h_->strong.load(std::memory_order_acquire) : 0;
  }
  template <class U>
  Weak<U> cast() const& noexcept {
    return Weak<U>::share(h_);
  }

 private:
  RcHeader* h_ = nullptr;
};

using WeakAny = Weak<void>;

template <class T>
Weak<T> Rc<T>::downgrade() const noexcept {
  return Weak<T>::share(h_);
}

// Blocks of shared objects are aligned to 16 bytes, which plain operator new already gives
// (the aligned forms take a slower path through the allocator for the same result).
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);
inline void* rc_block_alloc(std::size_t bytes) { return ::operator new(bytes); }
inline void rc_block_free(void* p) noexcept { ::operator delete(p); }

namespace detail {
template <class T>
inline constexpr std::size_t kRcAlign = alignof(T) > 16 ? alignof(T) : 16;
template <class T>
void rc_destroy_payload(RcHeader* h) noexcept {
  rc_payload<T>(h)->~T();
}
template <class T>
void rc_free_block(RcHeader* h) noexcept {
  rc_block_free(static_cast<void*>(h));
}
}  // namespace detail

// The start of a pair block: how many of its two objects still need the block, whether the
// room is still free, and where the room's header lies. The room's header is preceded by a
// pointer back to this record.
struct RcPairPrefix {
  std::atomic<uint32_t> parts;
  std::atomic<uint32_t> room_free;
  uint32_t room_offset;  // from the prefix to the room's header
  uint32_t room_bytes;   // the payload bytes the room holds
};
inline constexpr std::size_t kRcPairPrefixBytes = 16;
static_assert(sizeof(RcPairPrefix) <= kRcPairPrefixBytes);

inline void rc_pair_part_done(RcPairPrefix* p) noexcept {
  if (p->parts.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p->~RcPairPrefix();
    rc_block_free(static_cast<void*>(p));
  }
}
inline void rc_pair_free_first(RcHeader* h) noexcept {
  rc_pair_part_done(reinterpret_cast<RcPairPrefix*>(reinterpret_cast<std::byte*>(h) -
                                                    kRcPairPrefixBytes));
}
inline void rc_pair_free_room(RcHeader* h) noexcept {
  RcPairPrefix* p;
  std::memcpy(&p, reinterpret_cast<std::byte*>(h) - 16, sizeof p);
  rc_pair_part_done(p);
}

// Claims the room beside the object whose header is `first` for a payload of `bytes`: the
// room's header (uninitialised), or null when `first` has no room, a smaller one, or one
// already claimed.
inline RcHeader* rc_claim_room(RcHeader* first, std::size_t bytes) noexcept {
  if (!first || first->deallocate != &rc_pair_free_first) return nullptr;
  auto* p = reinterpret_cast<RcPairPrefix*>(reinterpret_cast<std::byte*>(first) -
                                            kRcPairPrefixBytes);
  if (bytes > p->room_bytes) return nullptr;
  uint32_t free = 1;
  if (!p->room_free.compare_exchange_strong(free, 0, std::memory_order_acq_rel)) return nullptr;
  p->parts.fetch_add(1, std::memory_order_relaxed);
  std::byte* room = reinterpret_cast<std::byte*>(p) + p->room_offset;
  std::memcpy(room - 16, &p, sizeof p);
  return reinterpret_cast<RcHeader*>(room);
}

// Builds a shared object with both counts 1, with room beside it for a later payload of up to
// `room_bytes` (see rc_claim_room).
template <class T, class... A>
Rc<T> make_rc_with_room(std::size_t room_bytes, A&&... args) {
  static_assert(alignof(T) <= 16, "shared payloads are aligned to at most 16 bytes");
  constexpr std::size_t first_end =
      (kRcPairPrefixBytes + kRcPayloadOffset + sizeof(T) + 15) / 16 * 16;
  const std::size_t room_offset = first_end + 16;
  void* mem = rc_block_alloc(room_offset + kRcPayloadOffset + room_bytes);
  ::new (mem) RcPairPrefix{{1}, {1}, static_cast<uint32_t>(room_offset),
                           static_cast<uint32_t>(room_bytes)};
  auto* h = reinterpret_cast<RcHeader*>(static_cast<std::byte*>(mem) + kRcPairPrefixBytes);
  ::new (static_cast<void*>(h)) RcHeader{{1}, {1}, &detail::rc_destroy_payload<T>,
                                          &rc_pair_free_first};
  ::new (static_cast<void*>(rc_payload<std::byte>(h))) T(std::forward<A>(args)...);
  return Rc<T>::adopt(h);
}

// Builds a shared object with both counts 1. Running out of process memory stops the process
// (operator new's standard report), as for every fixed-size record. A payload type with a
// static `rc_room_beside(const A&...)` is built in the room it names when there is one.
template <class T, class... A>
Rc<T> make_rc(A&&... args) {
  static_assert(alignof(T) <= 16, "shared payloads are aligned to at most 16 bytes");
  if constexpr (requires(const A&... a) { T::rc_room_beside(a...); }) {
    if (RcHeader* h = T::rc_room_beside(std::as_const(args)...)) {
      ::new (static_cast<void*>(h)) RcHeader{{1}, {1}, &detail::rc_destroy_payload<T>,
                                              &rc_pair_free_room};
      ::new (static_cast<void*>(rc_payload<std::byte>(h))) T(std::forward<A>(args)...);
      return Rc<T>::adopt(h);
    }
  }
  void* mem = rc_block_alloc(kRcPayloadOffset + sizeof(T));
  auto* h = static_cast<RcHeader*>(mem);
  ::new (static_cast<void*>(h)) RcHeader{{1}, {1}, &detail::rc_destroy_payload<T>,
                                          &detail::rc_free_block<T>};
  ::new (static_cast<void*>(rc_payload<std::byte>(h))) T(std::forward<A>(args)...);
  return Rc<T>::adopt(h);
}

}  // namespace tuvo::vm

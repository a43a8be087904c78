// BudgetBuffer growth and accounting.
#include "vm/values/budget_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/fatal.hpp"

namespace tuvo::vm::builtins {

namespace {

// Storage of kLargeStorage bytes or more is mapped on its own, in whole 2 MiB steps and
// marked for huge pages: a large text result (tens of megabytes) is otherwise written into
// thousands of freshly faulted 4 KiB pages, and each first touch costs far more than the
// bytes written there. The mapping may exceed the capacity; only the capacity is charged.
// Which kind of storage a buffer has follows from its capacity alone.
#if defined(__linux__)
constexpr uint64_t kLargeStorage = uint64_t{4} << 20;
constexpr uint64_t kHugeStep = uint64_t{2} << 20;

inline bool is_large(uint64_t capacity) noexcept { return capacity >= kLargeStorage; }
inline size_t mapped_bytes(uint64_t capacity) noexcept {
  return static_cast<size_t>((capacity + kHugeStep - 1) & ~(kHugeStep - 1));
}

void* map_large(uint64_t capacity) noexcept {
  void* p = mmap(nullptr, mapped_bytes(capacity), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)madvise(p, mapped_bytes(capacity), MADV_HUGEPAGE);
  return p;
}
#else
inline bool is_large(uint64_t) noexcept { return false; }
#endif

// Storage of exactly `capacity` bytes (capacity > 0), or null.
uint8_t* storage_alloc(uint64_t capacity) noexcept {
#if defined(__linux__)
  if (is_large(capacity)) return static_cast<uint8_t*>(map_large(capacity));
#endif
  return static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
}

void storage_free(uint8_t* data, uint64_t capacity) noexcept {
  if (data == nullptr) return;
#if defined(__linux__)
  if (is_large(capacity)) {
    (void)munmap(data, mapped_bytes(capacity));
    return;
  }
#endif
  std::free(data);
}

// Moves the storage to one of new_capacity bytes (both capacities above 0), keeping the first
// `length` bytes; null (the old storage untouched) when that fails.
uint8_t* storage_resize(uint8_t* data, uint64_t capacity, uint64_t length,
                        uint64_t new_capacity) noexcept {
#if defined(__linux__)
  const bool was_large = is_large(capacity);
  const bool now_large = is_large(new_capacity);
  if (was_large && now_large) {
    if (mapped_bytes(capacity) == mapped_bytes(new_capacity)) return data;
    if (new_capacity < capacity) {
      (void)munmap(data + mapped_bytes(new_capacity),
                   mapped_bytes(capacity) - mapped_bytes(new_capacity));
      return data;
    }
    // The pages move with their contents, nothing is copied.
    void* p = mremap(data, mapped_bytes(capacity), mapped_bytes(new_capacity), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return nullptr;
    (void)madvise(p, mapped_bytes(new_capacity), MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
  }
  if (was_large || now_large) {
    uint8_t* fresh = storage_alloc(new_capacity);
    if (fresh == nullptr) return nullptr;
    if (length > 0) std::memcpy(fresh, data, static_cast<size_t>(length));
    storage_free(data, capacity);
    return fresh;
  }
#else
  (void)capacity;
  (void)length;
#endif
  return static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(new_capacity)));
}

}  // namespace

BudgetBuffer::BudgetBuffer(BudgetBuffer&& o) noexcept
    : capacity(std::exchange(o.capacity, 0)),
      data(std::exchange(o.data, nullptr)),
      length(std::exchange(o.length, 0)),
      charge(std::move(o.charge)),
      extra(std::exchange(o.extra, 0)),
      collector(std::move(o.collector)) {}

BudgetBuffer& BudgetBuffer::operator=(BudgetBuffer&& o) noexcept {
  if (this != &o) {
    budget_buffer_release(*this);
    capacity = std::exchange(o.capacity, 0);
    data = std::exchange(o.data, nullptr);
    length = std::exchange(o.length, 0);
    charge = std::move(o.charge);
    extra = std::exchange(o.extra, 0);
    collector = std::move(o.collector);
  }
  return *this;
}

BudgetBuffer::~BudgetBuffer() { budget_buffer_release(*this); }

Expected<BudgetBuffer, ErrorCode> budget_buffer_with_capacity(const Rc<Heap>& heap, uint64_t n) {
  if (!heap) fatal("budget buffer without a heap");
  if (n > kMaxBufferCapacity) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(heap, n);
  if (!charge) return unexpected(charge.error());
  BudgetBuffer buffer;
  buffer.charge = std::move(*charge);
  if (n > 0) {
    buffer.data = storage_alloc(n);
    // On failure the buffer's destructor returns the charge.
    if (buffer.data == nullptr) return unexpected(ErrorCode::Oom);
    buffer.capacity = n;
  }
  return buffer;
}

namespace {

// With a collector link the charge holds exactly 5 edges per byte of capacity and no nodes.
// Growing reserves the missing edges before the bytes are charged, so a refusal can be undone
// by releasing them; the surplus (and any nodes) is given back only once everything succeeded.
ErrorCode reserve_edges_for(BudgetBuffer& buffer, uint64_t new_capacity, uint64_t* added) {
  *added = 0;
  if (!buffer.collector) return ErrorCode::Ok;
  uint64_t need = 0;
  if (!checked_mul(kEdgesPerElement, new_capacity, &need)) return ErrorCode::Oom;
  if (need > buffer.charge.reserved_edges) {
    const uint64_t more = need - buffer.charge.reserved_edges;
    if (ErrorCode rc = collector_reserve(buffer.charge, 0, more); rc != ErrorCode::Ok) return rc;
    buffer.charge.reserved_edges += more;
    *added = more;
  }
  return ErrorCode::Ok;
}

void undo_edges(BudgetBuffer& buffer, uint64_t added) noexcept {
  if (added == 0) return;
  collector_release(buffer.charge, 0, added);
  buffer.charge.reserved_edges -= added;
}

void trim_reservation(BudgetBuffer& buffer) noexcept {
  if (!buffer.collector) return;
  const uint64_t need = kEdgesPerElement * buffer.capacity;
  const uint64_t surplus =
      buffer.charge.reserved_edges > need ? buffer.charge.reserved_edges - need : 0;
  if (surplus == 0 && buffer.charge.reserved_nodes == 0) return;
  collector_release(buffer.charge, buffer.charge.reserved_nodes, surplus);
  buffer.charge.reserved_nodes = 0;
  buffer.charge.reserved_edges = need;
}

}  // namespace

ErrorCode budget_buffer_grow(BudgetBuffer& buffer, uint64_t new_capacity) {
  if (!buffer.charge) fatal("budget buffer without a heap");
  uint64_t charged = 0;
  if (new_capacity > kMaxBufferCapacity || !checked_add(buffer.extra, new_capacity, &charged))
    return ErrorCode::Oom;
  // The content must fit; nothing has been touched yet.
  if (new_capacity < buffer.length) return ErrorCode::Oom;
  if (new_capacity == buffer.capacity) return ErrorCode::Ok;

  if (new_capacity < buffer.capacity) {
    // Shrinking: reallocate first, then lower the charge (which cannot fail).
    if (new_capacity == 0) {
      storage_free(buffer.data, buffer.capacity);
      buffer.data = nullptr;
    } else {
      uint8_t* p = storage_resize(buffer.data, buffer.capacity, buffer.length, new_capacity);
      if (p == nullptr) return ErrorCode::Oom;
      buffer.data = p;
    }
    buffer.capacity = new_capacity;
    if (heap_recharge(buffer.charge, charged) != ErrorCode::Ok)
      fatal("shrinking a heap charge failed");
    trim_reservation(buffer);
    return ErrorCode::Ok;
  }

  // Growing: reserve and charge first, so storage never exceeds what was paid for.
  uint64_t added_edges = 0;
  if (ErrorCode rc = reserve_edges_for(buffer, new_capacity, &added_edges); rc != ErrorCode::Ok)
    return rc;
  const uint64_t old_charged = buffer.charge.bytes;
  if (ErrorCode rc = heap_recharge(buffer.charge, charged); rc != ErrorCode::Ok) {
    undo_edges(buffer, added_edges);
    return rc;
  }
  uint8_t* p = buffer.capacity == 0
                   ? storage_alloc(new_capacity)
                   : storage_resize(buffer.data, buffer.capacity, buffer.length, new_capacity);
  if (p == nullptr) {
    if (heap_recharge(buffer.charge, old_charged) != ErrorCode::Ok)
      fatal("restoring a heap charge failed");
    undo_edges(buffer, added_edges);
    return ErrorCode::Oom;
  }
  buffer.data = p;
  buffer.capacity = new_capacity;
  trim_reservation(buffer);
  return ErrorCode::Ok;
}

namespace {

// The growth rule: double, or exactly `needed` when doubling is refused.
ErrorCode grow_to_fit(BudgetBuffer& buffer, uint64_t needed) {
  if (needed <= buffer.capacity) return ErrorCode::Ok;
  const uint64_t doubled =
      buffer.capacity > UINT64_MAX / 2 ? UINT64_MAX : buffer.capacity * 2;
  const uint64_t target = doubled > needed ? doubled : needed;
  ErrorCode rc = budget_buffer_grow(buffer, target);
  if (rc == ErrorCode::Oom && doubled > needed) rc = budget_buffer_grow(buffer, needed);
  return rc;
}

}  // namespace

ErrorCode budget_buffer_reserve(BudgetBuffer& buffer, uint64_t k) {
  uint64_t needed = 0;
  if (!checked_add(buffer.length, k, &needed)) return ErrorCode::Oom;
  return grow_to_fit(buffer, needed);
}

ErrorCode budget_buffer_append_slow(BudgetBuffer& buffer, const void* bytes, size_t size) {
  if (size == 0) return ErrorCode::Ok;
  uint64_t needed = 0;
  if (!checked_add(buffer.length, size, &needed)) return ErrorCode::Oom;
  if (ErrorCode rc = grow_to_fit(buffer, needed); rc != ErrorCode::Ok) return rc;
  std::memcpy(buffer.data + buffer.length, bytes, size);
  buffer.length = needed;
  if (buffer.collector) collector_write_barrier_of(buffer.collector);
  return ErrorCode::Ok;
}

void budget_buffer_release(BudgetBuffer& buffer) noexcept {
  storage_free(buffer.data, buffer.capacity);
  buffer.data = nullptr;
  buffer.capacity = 0;
  buffer.length = 0;
  buffer.extra = 0;
  if (buffer.charge) heap_release(buffer.charge);
  buffer.collector.reset();
}

}  // namespace tuvo::vm::builtins

// BudgetBuffer: the growable byte string in which host calls build their text and byte
// output. Its whole capacity (plus `extra`) is charged to the machine's heap for as long
// as it lives, so a large intermediate result counts against the memory limit while it is
// built. Growth doubles, falling back to the exact size when doubling does not fit the
// remaining budget; every failure (16) leaves content, capacity and charge as they were.
// Bytes need not be UTF-8 while the buffer is filled. The buffers made here carry no
// collector link and no extra bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::vm::builtins {

// The largest storage a buffer may ask for.
inline constexpr uint64_t kMaxBufferCapacity = (uint64_t{1} << 63) - 1;

struct BudgetBuffer {
  uint64_t capacity = 0;    // bytes of storage allocated
  uint8_t* data = nullptr;  // no storage while capacity is 0
  uint64_t length = 0;      // bytes in use, at most capacity
  HeapCharge charge;        // charge.bytes == extra + capacity at all times
  uint64_t extra = 0;       // bytes charged on top of the capacity
  // Present only when the buffer is the storage of a container the collector tracks: the
  // charge then also reserves 5 collector edges per byte of capacity, and every append
  // signals the cell's write barrier.
  Rc<CollectorCell> collector;

  BudgetBuffer() noexcept = default;
  BudgetBuffer(BudgetBuffer&& o) noexcept;
  BudgetBuffer& operator=(BudgetBuffer&& o) noexcept;
  BudgetBuffer(const BudgetBuffer&) = delete;
  BudgetBuffer& operator=(const BudgetBuffer&) = delete;
  ~BudgetBuffer();

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data), static_cast<size_t>(length)};
  }
};

// A buffer on `heap` with n bytes of storage (n may be 0), charged n bytes; 16 when the
// charge is refused, n is above kMaxBufferCapacity or the storage cannot be allocated.
Expected<BudgetBuffer, ErrorCode> budget_buffer_with_capacity(const Rc<Heap>& heap, uint64_t n);

// Re-charges and reallocates to exactly `new_capacity`, keeping the content; 16 (nothing
// changed) when the charge is refused, the allocation fails or the content would not fit.
[[nodiscard]] ErrorCode budget_buffer_grow(BudgetBuffer& buffer, uint64_t new_capacity);
// Ensures room for k more bytes by the growth rule; 16 when length + k overflows.
[[nodiscard]] ErrorCode budget_buffer_reserve(BudgetBuffer& buffer, uint64_t k);
[[nodiscard]] ErrorCode budget_buffer_append_slow(BudgetBuffer& buffer, const void* bytes,
                                                  size_t size);

// Appends bytes, growing by the growth rule when they do not fit.
[[nodiscard]] inline ErrorCode budget_buffer_append(BudgetBuffer& buffer, const void* bytes,
                                                    size_t size) {
  if (size <= buffer.capacity - buffer.length) {
    if (size == 0) return ErrorCode::Ok;
    __builtin_memcpy(buffer.data + buffer.length, bytes, size);
    buffer.length += size;
    if (buffer.collector) collector_write_barrier_of(buffer.collector);
    return ErrorCode::Ok;
  }
  return budget_buffer_append_slow(buffer, bytes, size);
}
[[nodiscard]] inline ErrorCode budget_buffer_append(BudgetBuffer& buffer, std::string_view bytes) {
  return budget_buffer_append(buffer, bytes.data(), bytes.size());
}
[[nodiscard]] inline ErrorCode budget_buffer_push_byte(BudgetBuffer& buffer, uint8_t byte) {
  if (buffer.length < buffer.capacity) {
    buffer.data[buffer.length++] = byte;
    if (buffer.collector) collector_write_barrier_of(buffer.collector);
    return ErrorCode::Ok;
  }
  return budget_buffer_append_slow(buffer, &byte, 1);
}

// Frees the storage, returns the charge (with its collector reservation) and drops the
// collector link; the buffer is left empty with no heap.
void budget_buffer_release(BudgetBuffer& buffer) noexcept;

}  // namespace tuvo::vm::builtins

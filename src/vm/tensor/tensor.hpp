// The record behind `tensor` values (and the matrices of the quantum kinds): shape, strides
// and offset over a shared byte buffer of one of five element types. Immutable once built;
// views share the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor_blocks.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

enum class DType : uint8_t { F64 = 0, F32 = 1, F16 = 2, BF16 = 3, Complex = 4 };
enum class Device : uint8_t { Cpu = 0, Metal = 1 };

// Asks the system to back a large, freshly allocated block with huge pages (fewer page faults
// on its first touch); small blocks and systems without the advice are left as they are.
void advise_large_block(void* data, uint64_t n) noexcept;

// The element bytes of a buffer: one block from `tensor_block_take`, zero-filled (without a
// pass over fresh memory) or, for a kernel that writes every element before anything reads
// one, left as it is.
class TensorBytes {
 public:
  TensorBytes() noexcept = default;
  TensorBytes(TensorBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  TensorBytes& operator=(TensorBytes&& o) noexcept {
    TensorBytes old(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  TensorBytes(const TensorBytes&) = delete;
  TensorBytes& operator=(const TensorBytes&) = delete;
  ~TensorBytes() { tensor_block_give_back(data_, size_); }

  // Replaces the contents with n zero bytes; false (contents kept) when memory is short.
  [[nodiscard]] bool allocate_zeroed(uint64_t n) noexcept { return allocate(n, true); }
  // Replaces the contents with n bytes of unspecified value, every one of which the caller
  // writes before any is read; false (contents kept) when memory is short.
  [[nodiscard]] bool allocate_uninitialised(uint64_t n) noexcept { return allocate(n, false); }
  // Keeps the first bytes and zero-fills the rest (for records built by hand).
  void resize(uint64_t n) {
    TensorBytes grown;
    if (!grown.allocate_zeroed(n)) fatal("out of memory for tensor bytes");
    if (size_ > 0 && n > 0) std::memcpy(grown.data_, data_, static_cast<size_t>(n < size_ ? n : size_));
    *this = std::move(grown);
  }
  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  uint64_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  bool allocate(uint64_t n, bool zeroed) noexcept {
    uint8_t* p = nullptr;
    if (n > 0) {
      p = tensor_block_take(n, zeroed);
      if (!p) return false;
    }
    tensor_block_give_back(data_, size_);
    data_ = p;
    size_ = n;
    return true;
  }

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

struct TensorBuffer {
  TensorBytes bytes;  // the elements, zero-filled at creation
  HeapCharge charge;           // the byte length
  Rc<CollectorCell> cell;      // when present, every write first runs its write barrier
};

struct Tensor {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> strides;
  uint64_t rank = 0;
  uint64_t offset = 0;
  Rc<TensorBuffer> buffer;
  HeapCharge header_charge;  // rank × 16 + 128 bytes
  DType dtype = DType::F64;
  bool is_complex = false;
  Device device = Device::Cpu;
  bool is_state = false;
  RcAny device_buffer;
  RcAny device_charge;
};

// The element at a linear index as f64 (f16 and bf16 widened; a complex element gives its
// real part), and the imaginary part of a complex element (0 for the other types). An index
// outside the buffer stops the process (tensor/tensor_elements.hpp has the buffer forms).
double tensor_get_f64(const Tensor& t, uint64_t index) noexcept;
double tensor_get_imag(const Tensor& t, uint64_t index) noexcept;

}  // namespace tuvo::vm

// The record behind `tensor` values (and the matrices of the quantum kinds): shape, strides
// and offset over a shared byte buffer of one of five element types. Immutable once built;
// views share the buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/heap.hpp"
#include "vm/value.hpp"

namespace tuvo::vm {

enum class DType : uint8_t { F64 = 0, F32 = 1, F16 = 2, BF16 = 3, Complex = 4 };
enum class Device : uint8_t { Cpu = 0, Metal = 1 };

struct TensorBuffer {
  std::vector<uint8_t> bytes;  // the elements, zero-filled at creation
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
// real part), and the imaginary part of a complex element (0 for the other types).
double tensor_get_f64(const Tensor& t, uint64_t index) noexcept;
double tensor_get_imag(const Tensor& t, uint64_t index) noexcept;

}  // namespace tuvo::vm

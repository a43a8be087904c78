// Elements of tensors: the five element types, the conversions between f64 and the 16-bit
// types, and the one-element reads and writes that every kernel goes through.
//
// Reads widen exactly to f64. Writes round from f64 to the element type (nearest, ties to
// even, over the whole range, including the subnormals of f16), and require that the caller
// holds the only reference to the buffer: tensors are immutable once handed out, so the only
// buffers ever written are those a kernel has just made. Every access is checked against
// the buffer's byte length; an index outside it is a broken invariant and stops the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vm/values/managed_ref.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

inline constexpr uint64_t kMaxTensorRank = 32;

// Bytes per element: 8, 4, 2, 2 and 16.
constexpr uint64_t dtype_bytes(DType t) noexcept {
  switch (t) {
    case DType::F64: return 8;
    case DType::F32: return 4;
    case DType::F16:
    case DType::BF16: return 2;
    case DType::Complex: return 16;
  }
  return 8;
}

// "f64", "f32", "f16", "bf16", "complex".
std::string_view dtype_name(DType t) noexcept;
// The exact, case-sensitive name of an element type; none for anything else.
std::optional<DType> parse_dtype_name(std::string_view name) noexcept;
// The type of a mixed operation: the operand of higher promotion rank (f64 3, f32 2, f16 and
// bf16 1, complex 0), the first on a tie.
DType promote_dtype(DType a, DType b) noexcept;

// Conversions of one number. The narrowing ones round to nearest, ties to even; NaN becomes
// the positive quiet NaN of the type.
uint16_t f64_to_f16(double v) noexcept;
double f16_to_f64(uint16_t h) noexcept;
uint16_t f64_to_bf16(double v) noexcept;
double bf16_to_f64(uint16_t b) noexcept;

// The element at `index` (in elements) widened to f64; the real part of a complex element.
double tensor_get_f64(const TensorBuffer& buffer, DType type, uint64_t index) noexcept;
// The imaginary part of a complex element; 0 for the other element types.
double tensor_get_imag(const TensorBuffer& buffer, DType type, uint64_t index) noexcept;
// Writes the element (the real part of a complex one), rounding to the element type.
void tensor_set_real(const Rc<TensorBuffer>& buffer, DType type, uint64_t index,
                     double value) noexcept;
// Writes the imaginary part of a complex element; nothing for the other types.
void tensor_set_imag(const Rc<TensorBuffer>& buffer, DType type, uint64_t index,
                     double value) noexcept;
// The buffer as byte length / 8 f64 values, for the state operations and the backward pass.
std::span<double> state_f64_mut(const Rc<TensorBuffer>& buffer) noexcept;

// Stops the process unless `index` is a whole element of a buffer of that type; kernels may
// call it once with the largest index they will reach.
void check_element_index(const TensorBuffer& buffer, DType type, uint64_t index) noexcept;

}  // namespace tuvo::vm

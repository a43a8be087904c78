// Element reads of tensors by element type.
#include "vm/tensor/tensor.hpp"

#include <cstring>

namespace tuvo::vm {

namespace {

// Reads one stored element as a double, whichever of the five types the tensor has. The two
// getters turn an element index into a byte offset for read_at, which copies the bytes out, and
// the 16-bit types are then widened here or by way of an f32.
double half_to_double(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t frac = h & 0x3FF;
  double v;
  if (exp == 0) {
    v = frac * 0x1p-24;
  } else if (exp == 31) {
    v = frac ? __builtin_nan("") : __builtin_inf();
  } else {
    // The exponent is biased by 15: 0x3E00 has exp 15 and frac 512, so it gives 1.5 × 2^0 = 1.5.
    v = (1.0 + frac * 0x1p-10) * __builtin_ldexp(1.0, static_cast<int>(exp) - 15);
  }
  return sign ? -v : v;
}

template <class T>
T read_at(const Tensor& t, uint64_t byte_offset) {
  T v{};
  if (t.buffer && byte_offset + sizeof(T) <= t.buffer->bytes.size()) {
    std::memcpy(&v, t.buffer->bytes.data() + byte_offset, sizeof(T));
  }
  return v;
}

}  // namespace

double tensor_get_f64(const Tensor& t, uint64_t index) noexcept {
  switch (t.dtype) {
    case DType::F64: return read_at<double>(t, index * 8);
    case DType::F32: return read_at<float>(t, index * 4);
    case DType::F16: return half_to_double(read_at<uint16_t>(t, index * 2));
    case DType::BF16: {
      // A bf16 is the upper half of an f32: 0x3F80 becomes 0x3F800000, which is 1.0.
      uint32_t bits = static_cast<uint32_t>(read_at<uint16_t>(t, index * 2)) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case DType::Complex: return read_at<double>(t, index * 16);
  }
  return 0;
}

double tensor_get_imag(const Tensor& t, uint64_t index) noexcept {
  return t.dtype == DType::Complex ? read_at<double>(t, index * 16 + 8) : 0.0;
}

}  // namespace tuvo::vm

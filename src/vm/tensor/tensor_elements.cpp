// Element conversions, reads and writes of tensor buffers.
#include "vm/tensor/tensor_elements.hpp"

#include <cmath>
#include <cstring>

#include "platform/fatal.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"

namespace tuvo::vm {

namespace {

uint64_t bits_of(double v) noexcept {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
double double_of(uint64_t b) noexcept {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// The byte position of element `index`, after checking that the element lies in the buffer.
uint64_t element_at(const TensorBuffer& buffer, DType type, uint64_t index) noexcept {
  const uint64_t width = dtype_bytes(type);
  uint64_t start, end;
  if (!checked_mul(index, width, &start) || !checked_add(start, width, &end) ||
      end > buffer.bytes.size()) {
    fatal("tensor element index outside the buffer");
  }
  return start;
}

template <class T>
T load(const TensorBuffer& buffer, uint64_t at) noexcept {
  T v;
  std::memcpy(&v, buffer.bytes.data() + at, sizeof(T));
  return v;
}

template <class T>
void store(TensorBuffer& buffer, uint64_t at, T v) noexcept {
  std::memcpy(buffer.bytes.data() + at, &v, sizeof(T));
}

// The buffer a write goes to: only its one holder may change it, and the collector hears of
// the change first.
TensorBuffer& writable(const Rc<TensorBuffer>& buffer, const char* message) noexcept {
  if (!buffer || buffer.strong_count() != 1 || buffer.weak_count() != 0) fatal(message);
  if (buffer->cell) collector_write_barrier(*buffer->cell);
  return *buffer;
}

}  // namespace

std::string_view dtype_name(DType t) noexcept {
  switch (t) {
    case DType::F64: return "f64";
    case DType::F32: return "f32";
    case DType::F16: return "f16";
    case DType::BF16: return "bf16";
    case DType::Complex: return "complex";
  }
  return "f64";
}

std::optional<DType> parse_dtype_name(std::string_view name) noexcept {
  if (name == "f64") return DType::F64;
  if (name == "f32") return DType::F32;
  if (name == "f16") return DType::F16;
  if (name == "bf16") return DType::BF16;
  if (name == "complex") return DType::Complex;
  return std::nullopt;
}

DType promote_dtype(DType a, DType b) noexcept {
  auto rank = [](DType t) {
    switch (t) {
      case DType::F64: return 3;
      case DType::F32: return 2;
      case DType::F16:
      case DType::BF16: return 1;
      case DType::Complex: return 0;
    }
    return 0;
  };
  if (a == b) return a;
  return rank(a) < rank(b) ? b : a;
}

uint16_t f64_to_f16(double v) noexcept {
  if (std::isnan(v)) return 0x7e00;
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  if (std::isinf(a)) return sign | 0x7c00;
  if (a == 0) return sign;
  if (a >= 65520.0) return sign | 0x7c00;
  // The step of the binade of `a` (2^(e-10)), or the subnormal step 2^-24 below 2^-14.
  int e;
  std::frexp(a, &e);  // a = f × 2^e with f in [0.5, 1): the leading bit is 2^(e-1)
  const int step_exp = a >= 0x1p-14 ? (e - 1) - 10 : -24;
  // a / step is exact (a power-of-two scaling that stays in range); nearbyint rounds it to
  // nearest, ties to even.
  const double units = std::nearbyint(std::ldexp(a, -step_exp));
  const double r = std::ldexp(units, step_exp);
  if (r >= 65536.0) return sign | 0x7c00;
  if (r < 0x1p-14) return sign | static_cast<uint16_t>(units);  // subnormal (or 0)
  std::frexp(r, &e);
  const int exponent = e - 1;  // rounding may have moved r into the next binade
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(r, 10 - exponent));  // 1024..2047
  return sign | static_cast<uint16_t>((exponent + 15) << 10) |
         static_cast<uint16_t>(mantissa - 1024);
}

double f16_to_f64(uint16_t h) noexcept {
  const bool negative = (h & 0x8000) != 0;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t frac = h & 0x3FF;
  double v;
  if (exp == 31) {
    v = frac == 0 ? HUGE_VAL : std::nan("");
  } else if (exp == 0) {
    v = std::ldexp(static_cast<double>(frac), -24);
  } else {
    v = std::ldexp(static_cast<double>(frac + 1024), static_cast<int>(exp) - 25);
  }
  return negative ? -v : v;
}

uint16_t f64_to_bf16(double v) noexcept {
  if (std::isnan(v)) return 0x7fc0;
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  if (std::isinf(v)) return sign | 0x7f80;
  if (v == 0) return sign;
  uint64_t bits = bits_of(v);
  const uint64_t biased = (bits >> 52) & 0x7FF;
  if (biased > 1150) return sign | 0x7f80;
  // Round to 8 significant bits: 45 of the 52 fraction bits go, ties to even. A carry runs
  // into the exponent field, which is the next binade.
  constexpr uint64_t kDropped = (uint64_t{1} << 45) - 1;
  constexpr uint64_t kHalf = uint64_t{1} << 44;
  const uint64_t low = bits & kDropped;
  uint64_t kept = bits >> 45;
  if (low > kHalf || (low == kHalf && (kept & 1) != 0)) ++kept;
  bits = kept << 45;
  const float f = static_cast<float>(double_of(bits));
  uint32_t fb;
  std::memcpy(&fb, &f, 4);
  return static_cast<uint16_t>(fb >> 16);
}

double bf16_to_f64(uint16_t b) noexcept {
  const uint32_t fb = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &fb, 4);
  return f;
}

void check_element_index(const TensorBuffer& buffer, DType type, uint64_t index) noexcept {
  (void)element_at(buffer, type, index);
}

double tensor_get_f64(const TensorBuffer& buffer, DType type, uint64_t index) noexcept {
  const uint64_t at = element_at(buffer, type, index);
  switch (type) {
    case DType::F64:
    case DType::Complex: return load<double>(buffer, at);
    case DType::F32: return load<float>(buffer, at);
    case DType::F16: return f16_to_f64(load<uint16_t>(buffer, at));
    case DType::BF16: return bf16_to_f64(load<uint16_t>(buffer, at));
  }
  return 0;
}

double tensor_get_imag(const TensorBuffer& buffer, DType type, uint64_t index) noexcept {
  if (type != DType::Complex) return 0;
  return load<double>(buffer, element_at(buffer, type, index) + 8);
}

void tensor_set_real(const Rc<TensorBuffer>& buffer, DType type, uint64_t index,
                     double value) noexcept {
  TensorBuffer& b = writable(buffer, "tensor_set_real on a shared buffer");
  const uint64_t at = element_at(b, type, index);
  switch (type) {
    case DType::F64:
    case DType::Complex: store<double>(b, at, value); return;
    case DType::F32: store<float>(b, at, static_cast<float>(value)); return;
    case DType::F16: store<uint16_t>(b, at, f64_to_f16(value)); return;
    case DType::BF16: store<uint16_t>(b, at, f64_to_bf16(value)); return;
  }
}

void tensor_set_imag(const Rc<TensorBuffer>& buffer, DType type, uint64_t index,
                     double value) noexcept {
  TensorBuffer& b = writable(buffer, "tensor_set_imag on a shared buffer");
  if (type != DType::Complex) return;
  store<double>(b, element_at(b, type, index) + 8, value);
}

std::span<double> state_f64_mut(const Rc<TensorBuffer>& buffer) noexcept {
  TensorBuffer& b = writable(buffer, "state_f64_mut on a shared buffer");
  const uint64_t n = b.bytes.size() / 8;
  if (n == 0) return {};
  return {reinterpret_cast<double*>(b.bytes.data()), static_cast<size_t>(n)};
}

// The forms that take a tensor read its buffer by its element type.
double tensor_get_f64(const Tensor& t, uint64_t index) noexcept {
  if (!t.buffer) fatal("tensor without a buffer");
  return tensor_get_f64(*t.buffer, t.dtype, index);
}

double tensor_get_imag(const Tensor& t, uint64_t index) noexcept {
  if (!t.buffer) fatal("tensor without a buffer");
  return tensor_get_imag(*t.buffer, t.dtype, index);
}

}  // namespace tuvo::vm

// The run conversions give the one-element conversions' bits for every input.
#include "vm/tensor/half_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vm/tensor/tensor_elements.hpp"

namespace tuvo::vm::half_convert_test {
namespace {

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
// Every variant (those this processor lacks run as the best it has).
constexpr HalfLanes kVariants[] = {HalfLanes::None, HalfLanes::Avx2, HalfLanes::Avx512};

double of_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// Every 16-bit pattern (NaN payloads, subnormals, both zeros and infinities among them), in a
// run whose length leaves a tail after the lanes.
TEST(HalfConvert, WideningMatchesTheElementRuleForEveryPattern) {
  std::vector<uint16_t> all(65536 + 3);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<double> got(all.size());
  for (HalfLanes lanes : kVariants) {
    f16_to_f64_run_on(lanes, all.data(), got.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(bits(got[i]), bits(f16_to_f64(all[i])))
          << "f16 " << std::hex << all[i] << " variant " << int(lanes);
    }
    bf16_to_f64_run_on(lanes, all.data(), got.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(bits(got[i]), bits(bf16_to_f64(all[i])))
          << "bf16 " << std::hex << all[i] << " variant " << int(lanes);
    }
  }
}

// Narrowing: each 16-bit value, the points halfway to its neighbours (ties to even), just
// either side of them, the overflow thresholds, values in and below f16's and f32's
// subnormal ranges, NaNs with payloads and signs, infinities, and random bit patterns.
TEST(HalfConvert, NarrowingMatchesTheElementRuleOnEdgesAndTies) {
  std::vector<double> v;
  for (uint32_t h = 0; h < 65536; ++h) {
    for (bool brain : {false, true}) {
      const double x = brain ? bf16_to_f64(static_cast<uint16_t>(h)) : f16_to_f64(static_cast<uint16_t>(h));
      if (!std::isfinite(x)) continue;
      const double next = brain ? bf16_to_f64(static_cast<uint16_t>(h + 1)) : f16_to_f64(static_cast<uint16_t>(h + 1));
      v.push_back(x);
      if (std::isfinite(next) && std::signbit(next) == std::signbit(x)) {
        const double mid = x + (next - x) / 2;
        v.push_back(mid);
        v.push_back(std::nextafter(mid, 0.0));
        v.push_back(std::nextafter(mid, 2 * mid));
        v.push_back(static_cast<double>(std::nextafter(static_cast<float>(mid), 0.0f)));
      }
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {65504.0, 65519.0, 65519.99999999999, 65520.0, 65536.0, 1e300, inf,
                   0x1p-24, 0x1p-25, std::nextafter(0x1p-25, 1.0), 0x1p-26, 0x1p-126, 0x1p-130,
                   0x1p-149, 0x1p-150, 0x1.8p-150, 0x1p-1074, 0x1p-1022, 5e-324,
                   3.3895313892515355e38, 3.4028234663852886e38, 3.40282357e38, 0x1.ffp127,
                   0x1.fffp127, 0x1p128, 0.1, 1.0 / 3.0, 0.0}) {
    v.push_back(x);
    v.push_back(-x);
  }
  for (uint64_t b : {0x7ff8000000000000ull, 0xfff8000000000001ull, 0x7ff0000000000001ull,
                     0xfff4000000000000ull, 0x7fffffffffffffffull}) {
    v.push_back(of_bits(b));
  }
  std::mt19937_64 rng(46);
  for (int i = 0; i < 200000; ++i) v.push_back(of_bits(rng()));
  std::uniform_real_distribution<double> exponent(-160, 140);
  for (int i = 0; i < 200000; ++i) v.push_back(std::exp2(exponent(rng)) * (rng() & 1 ? 1 : -1));
  v.push_back(1.5);  // a tail after the lanes
  std::vector<uint16_t> got(v.size());
  for (HalfLanes lanes : kVariants) {
    f64_to_f16_run_on(lanes, v.data(), got.data(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(got[i], f64_to_f16(v[i])) << "f16 of " << std::hexfloat << v[i] << " variant " << int(lanes);
    }
    f64_to_bf16_run_on(lanes, v.data(), got.data(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(got[i], f64_to_bf16(v[i])) << "bf16 of " << std::hexfloat << v[i] << " variant " << int(lanes);
    }
  }
}

}  // namespace
}  // namespace tuvo::vm::half_convert_test

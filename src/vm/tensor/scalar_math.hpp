// The scalar mathematics every tensor kernel and backward rule uses: the C library's exp,
// ln, sin and cos, one call per element. Routing them through one place keeps an element's
// result independent of where it sits in memory (no vector variants), so a backward rule
// recomputes exactly the forward values.
#pragma once

#include <cmath>

namespace tuvo::vm {

inline double scalar_exp(double x) noexcept { return std::exp(x); }
inline double scalar_log(double x) noexcept { return std::log(x); }
inline double scalar_sin(double x) noexcept { return std::sin(x); }
inline double scalar_cos(double x) noexcept { return std::cos(x); }

}  // namespace tuvo::vm

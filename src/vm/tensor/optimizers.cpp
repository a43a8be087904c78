// The optimisers and their update rules. Every read goes through `tensor_get_f64` /
// `tensor_get_imag` and every write through `tensor_set_real` / `tensor_set_imag`; all
// arithmetic is in f64.
#include "vm/tensor/optimizers.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "vm/values/managed_objects.hpp"
#include "vm/prob/shared_texts.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// What booking an optimizer record costs the machine.
constexpr uint64_t kOptimizerBytes = 56;

// The two names, shared by every optimizer value of the process.
const Rc<StringObject>& name_text(bool adam) {
  // Both strings are built on the first call, under the language's once-only initialisation of
  // local statics; later calls hand back the same objects.
  static const Rc<StringObject> sgd = arc_str_from("sgd");
  static const Rc<StringObject> adam_name = arc_str_from("adam");
  return adam ? adam_name : sgd;
}

// Finite and strictly above zero.
bool positive_finite(double x) { return std::isfinite(x) && x > 0; }
// In [0, 1); -0 counts as zero, a negative subnormal does not.
bool unit_interval(double x) { return x == 0 || (x > 0 && x < 1); }

ErrorCode build_optimizer(Vm& vm, const Slot* args, uint64_t argc, bool adam, Slot& out) {
  const uint64_t max = adam ? 4 : 2;
  if (argc > max) return ErrorCode::Type;
  // A separate pass over the kinds, so adam(-1, "x") fails with Type and not with
  // InvalidParameters for the -1.
  for (uint64_t i = 0; i < argc; ++i) {
    if (!args[i].value.is_number()) return ErrorCode::Type;
  }
  // Only trailing arguments can be left out: adam(0.01) reads index 0 and takes the fallbacks for
  // beta1, beta2 and epsilon.
  auto arg = [&](uint64_t i, double fallback) {
    return i < argc ? args[i].value.as_number() : fallback;
  };
  Optimizer o;
  if (adam) {
    o.learning_rate = arg(0, 0.001);
    o.beta1 = arg(1, 0.9);
    o.beta2 = arg(2, 0.999);
    o.epsilon = arg(3, 1e-8);
    // These ranges keep the divisions in apply_optimizer defined: a beta below 1 keeps 1 - beta^t
    // above zero once t is at least 1, and a positive epsilon keeps the denominator above zero
    // when v is 0. NaN fails both helpers.
    if (!positive_finite(o.learning_rate) || !unit_interval(o.beta1) ||
        !unit_interval(o.beta2) || !positive_finite(o.epsilon)) {
      return ErrorCode::InvalidParameters;
    }
  } else {
    o.learning_rate = arg(0, 0.01);
    o.momentum = arg(1, 0.9);
    if (!positive_finite(o.learning_rate) || !unit_interval(o.momentum)) {
      return ErrorCode::InvalidParameters;
    }
  }
  // Booked only after every argument has passed, so a rejected call costs the machine nothing.
  if (ErrorCode e = reserve_vm_bytes(*vm.heap, vm.memory_limit, vm.reserved_bytes,
                                     vm.reserved_allocations, kOptimizerBytes);
      e != ErrorCode::Ok) {
    return e;
  }
  o.name = name_text(adam);
  out = Slot(Value::shared<Variant::Optimizer>(make_rc<Optimizer>(std::move(o))));
  return ErrorCode::Ok;
}

// A number as a whole update count: fraction dropped, negative or NaN 0, saturating.
uint64_t whole_count(double x) {
  // Written as a negation because NaN fails every ordering comparison and so also ends up as 0.
  if (!(x > 0)) return 0;
  // The bound is 2^64, the first double that no longer fits; the cast below would be undefined
  // from there on, and infinity is caught here too.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

ErrorCode host_sgd(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return build_optimizer(vm, args, argc, false, out);
}

ErrorCode host_adam(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return build_optimizer(vm, args, argc, true, out);
}

// An optimizer with a null name counts as SGD.
bool optimizer_is_adam(const Optimizer& o) noexcept {
  return o.name && o.name->view() == "adam";
}

// Only meaningful for SGD. Adam leaves momentum at its default 0, so the state functions ask
// optimizer_is_adam first.
bool optimizer_has_velocity(const Optimizer& o) noexcept { return o.momentum != 0; }

uint64_t real_parameter_count(const Tensor& t) noexcept {
  const uint64_t n = tensor_element_count(t);
  return t.dtype == DType::Complex ? n * 2 : n;
}

// The low bit of k picks the part and the remaining bits the element: in a complex tensor k = 4 is
// the real part of element 2 and k = 5 its imaginary part.
double real_parameter(const Tensor& t, uint64_t k) noexcept {
  if (t.dtype != DType::Complex) return tensor_get_f64(t, k);
  return (k & 1) ? tensor_get_imag(t, k >> 1) : tensor_get_f64(t, k >> 1);
}

void set_real_parameter(Tensor& t, uint64_t k, double value) noexcept {
  if (t.dtype != DType::Complex) {
    tensor_set_real(t.buffer, t.dtype, k, value);
  } else if (k & 1) {
    tensor_set_imag(t.buffer, t.dtype, k >> 1, value);
  } else {
    tensor_set_real(t.buffer, t.dtype, k >> 1, value);
  }
}

// Which tensors exist follows from the optimizer: m and v for Adam, velocity for SGD with
// momentum, none for plain SGD. They gather in a local state that is moved out at the end, so a
// refused tensor leaves the caller's state as it was.
ErrorCode fresh_optimizer_state(const Rc<Heap>& heap, const Optimizer& o, const Tensor& like,
                                DType type, OptimizerState& state) {
  OptimizerState s;
  auto zeros = [&](std::optional<Tensor>& slot) -> ErrorCode {
    auto t = tensor_new(heap, like.rank, like.shape, type);
    if (!t) return t.error();
    slot = std::move(*t);
    return ErrorCode::Ok;
  };
  if (optimizer_is_adam(o)) {
    if (ErrorCode e = zeros(s.m); e != ErrorCode::Ok) return e;
    if (ErrorCode e = zeros(s.v); e != ErrorCode::Ok) return e;
  } else if (optimizer_has_velocity(o)) {
    if (ErrorCode e = zeros(s.velocity); e != ErrorCode::Ok) return e;
  }
  state = std::move(s);
  return ErrorCode::Ok;
}

// The optimizer, not the map, decides which entries are required. Others are ignored, so SGD
// without momentum accepts any map, even an empty one.
ErrorCode read_optimizer_state(const Rc<Heap>& heap, const Optimizer& o, const Slot& state_map,
                               const Tensor& like, OptimizerState& state) {
  if (!state_map.value.is(Variant::Map)) return ErrorCode::Type;
  SharedMap& map = *state_map.value.get<Variant::Map>();
  // The entries are copied out under the lock; the tensors are copied after it.
  Slot m, v, t, velocity;
  {
    auto guard = map.lock.lock("map lock poisoned");
    const auto& entries = map.object.entries;
    for (auto [key, slot] : {std::pair{"m", &m}, {"v", &v}, {"t", &t}, {"velocity", &velocity}}) {
      if (const Slot* s = map_lookup(entries, key)) *slot = *s;
    }
  }
  OptimizerState s;
  auto copy = [&](const Slot& from, std::optional<Tensor>& to) -> ErrorCode {
    if (!from.value.is(Variant::Tensor)) return ErrorCode::Type;
    const Tensor& src = *from.value.get<Variant::Tensor>();
    // Counts are compared, not shapes, so a 2×3 state passes for a parameter tensor of 3×2. The
    // complex flag must match as well, since a complex element holds two real parameters.
    if (tensor_element_count(src) != tensor_element_count(like) ||
        src.is_complex != like.is_complex) {
      return ErrorCode::Type;
    }
    auto c = tensor_copy_contiguous(heap, src);
    if (!c) return c.error();
    to = std::move(*c);
    return ErrorCode::Ok;
  };
  if (optimizer_is_adam(o)) {
    if (ErrorCode e = copy(m, s.m); e != ErrorCode::Ok) return e;
    if (ErrorCode e = copy(v, s.v); e != ErrorCode::Ok) return e;
    if (!t.value.is_number()) return ErrorCode::Type;
    s.t = whole_count(t.value.as_number());
  } else if (optimizer_has_velocity(o)) {
    if (ErrorCode e = copy(velocity, s.velocity); e != ErrorCode::Ok) return e;
  }
  state = std::move(s);
  return ErrorCode::Ok;
}

// The state must come from fresh_optimizer_state or read_optimizer_state with the same optimizer,
// because the Adam branch dereferences m and v without testing them.
void apply_optimizer(const Optimizer& o, OptimizerState& state, const Tensor& g, const Tensor& p,
                     Tensor& next) noexcept {
  const uint64_t n = real_parameter_count(p);
  const double lr = o.learning_rate;
  if (optimizer_is_adam(o)) {
    Tensor& m = *state.m;
    Tensor& v = *state.v;
    // Counted before use, so the first update sees t = 1. At the maximum it stays put: wrapping to
    // 0 would make c1 and c2 zero and the divisions below meaningless.
    if (state.t != std::numeric_limits<uint64_t>::max()) ++state.t;
    const double t = static_cast<double>(state.t);
    // Corrects for m and v starting at zero. On the first update with beta1 = 0.9 and g = 2, m is
    // 0.2 and c1 is 0.1, so m_hat is 2 again.
    const double c1 = 1 - std::pow(o.beta1, t);
    const double c2 = 1 - std::pow(o.beta2, t);
    for (uint64_t i = 0; i < n; ++i) {
      const double gi = real_parameter(g, i);
      set_real_parameter(m, i, real_parameter(m, i) * o.beta1 + gi * (1 - o.beta1));
      set_real_parameter(v, i, real_parameter(v, i) * o.beta2 + gi * (gi * (1 - o.beta2)));
      // m and v are read back from the tensors, so the step uses the values as rounded to the
      // element type, the same ones the next update will start from.
      const double m_hat = real_parameter(m, i) / c1;
      const double v_hat = real_parameter(v, i) / c2;
      set_real_parameter(next, i,
                         real_parameter(p, i) - (m_hat * lr) / (std::sqrt(v_hat) + o.epsilon));
    }
  } else if (state.velocity) {
    Tensor& vel = *state.velocity;
    for (uint64_t i = 0; i < n; ++i) {
      // The learning rate is already inside the velocity, which is then added to p. With momentum
      // 0.9, lr 0.1, velocity -0.2, g = 1 and p = 1, the velocity becomes -0.28 and the new
      // parameter 0.72.
      set_real_parameter(vel, i, real_parameter(vel, i) * o.momentum - real_parameter(g, i) * lr);
      set_real_parameter(next, i, real_parameter(vel, i) + real_parameter(p, i));
    }
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      set_real_parameter(next, i, real_parameter(p, i) - real_parameter(g, i) * lr);
    }
  }
}

namespace {

// Fills a new map with the state's entries in the order m, v, t, velocity; `insert` adds one
// entry under its key.
template <class Insert>
ErrorCode fill_state_map(const Rc<Heap>& heap, const OptimizerState& state, Slot& out,
                         Insert insert) {
  // Three entries is the largest state, Adam's m, v and t; an SGD state has at most velocity.
  auto map = new_map(heap, 3);
  if (!map) return map.error();
  // An absent tensor is a success that adds no entry. A present one is copied, because
  // apply_optimizer later updates the state tensors in place and the recorded map must not change
  // with them.
  auto put = [&](std::string_view key, const std::optional<Tensor>& t) -> ErrorCode {
    if (!t) return ErrorCode::Ok;
    auto copy = tensor_copy_contiguous(heap, *t);
    if (!copy) return copy.error();
    return insert(*map, key, tensor_slot(std::move(*copy)));
  };
  if (ErrorCode e = put("m", state.m); e != ErrorCode::Ok) return e;
  if (ErrorCode e = put("v", state.v); e != ErrorCode::Ok) return e;
  // The count belongs to Adam, so the presence of m decides whether it is written. As a double it
  // is exact up to 2^53; a saturated count rounds to 2^64, which whole_count turns back into the
  // maximum.
  if (state.m) {
    if (ErrorCode e = insert(*map, "t", Slot(Value::number(static_cast<double>(state.t))));
        e != ErrorCode::Ok) {
      return e;
    }
  }
  if (ErrorCode e = put("velocity", state.velocity); e != ErrorCode::Ok) return e;
  // Set last, so a failed copy or insert leaves out untouched.
  out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode optimizer_state_map(const Rc<Heap>& heap, const OptimizerState& state, Slot& out) {
  return fill_state_map(heap, state, out, [](MapObject& map, std::string_view key, Slot value) {
    return map_insert(map, key, std::move(value), false);
  });
}

ErrorCode optimizer_state_map(Vm& vm, const OptimizerState& state, Slot& out) {
  return fill_state_map(vm.heap, state, out,
                        [&](MapObject& map, std::string_view key, Slot value) -> ErrorCode {
                          auto k = shared_text(vm, key);
                          if (!k) return k.error();
                          // The map starts new and fill_state_map passes each key at most once, so
                          // the key cannot already be present.
                          return append_new_entry(map, std::move(*k), std::move(value));
                        });
}

}  // namespace tuvo::vm

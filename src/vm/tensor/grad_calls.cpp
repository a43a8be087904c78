// grad and vjp: one run of the function under the tape, a seed, the backward pass and the
// leaf's gradient handed out as a fresh tensor.
#include "vm/tensor/grad_calls.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/tensor/backward.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/work_vec.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Restores the recording flag however the call ends.
class RecordingScope {
 public:
  // Saves the earlier value instead of assuming false, so a nested use leaves an outer recording
  // switched on.
  explicit RecordingScope(Vm& vm) : vm_(vm), saved_(vm.recording) { vm.recording = true; }
  ~RecordingScope() { vm_.recording = saved_; }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;

 private:
  Vm& vm_;
  bool saved_;
};

bool same_shape(const Tensor& a, const Tensor& b) {
  return a.rank == b.rank && a.shape == b.shape;
}

}  // namespace

// Makes a fresh leaf for the input, runs the one-argument function with recording on, and hands
// back both the leaf and the result. The leaf is assigned only on success, so callers must check
// the status before using it.
ErrorCode record_under_tape(Vm& vm, const Slot& function, const Slot& input,
                            uint32_t return_register, Rc<Derivation>& leaf, Slot& result) {
  if (!function.value.is(Variant::Function) || !input.value.is(Variant::Tensor))
    return ErrorCode::Type;
  const Rc<Tensor> x = input.value.share<Variant::Tensor>();
  // Complex input is accepted only when it is a state tensor.
  if (x->is_complex && !x->is_state) return ErrorCode::Type;
  const uint32_t index = function.value.as_function();
  const auto& functions = vm.program().functions;
  if (index >= functions.size() || functions[index].arity != 1) return ErrorCode::Type;

  auto node = new_derivation(vm, kDerivationOperation, "input", {}, "", 0, kExact, "autodiff",
                             kOutcomeSuccess, "none");
  if (!node) return node.error();
  // Keeps the input reachable from the leaf; collect_gradients takes shape and element kind from
  // it when the gradient cell is empty.
  node->tape_lhs = x;
  auto made = alloc_derivation(vm, std::move(*node));
  if (!made) return made.error();

  std::array<Slot, 1> args = {clone_slot(input)};
  // Only the copy is relinked to the new leaf. The function's operations therefore trace back to
  // this leaf, while the caller's slot keeps its own derivation.
  args[0].derivation = *made;
  ErrorCode status;
  {
    RecordingScope scope(vm);
    status = call_function_passing_failure(vm, index, std::span<const Slot>(args), return_register, result);
  }
  if (status != ErrorCode::Ok) return status;
  leaf = std::move(*made);
  return ErrorCode::Ok;
}

// Turns the leaf's accumulated gradient into a separate tensor with a derivation of its own, so
// the caller never receives the cell's tensor itself. Call it after the backward pass, when the
// sums are complete.
ErrorCode collect_gradients(Vm& vm, const Rc<Derivation>& leaf, std::string_view name,
                            Slot& out) {
  Rc<Tensor> cell;
  {
    // The lock covers just the copying of the reference, which then keeps the tensor alive through
    // the checks and copies below.
    auto guard = leaf->gradient->lock.lock("gradient cell lock poisoned");
    cell = leaf->gradient->gradient;
  }
  // A placeholder error state; each branch below either replaces it or returns.
  Expected<Tensor, ErrorCode> fresh = unexpected(ErrorCode::Ok);
  // Nothing was added to the leaf's cell, so the result is a new tensor shaped like the input
  // rather than an error.
  if (!cell) {
    const Tensor& x = *leaf->tape_lhs;
    fresh = tensor_new(vm.heap, x.rank, x.shape, x.is_complex ? DType::Complex : DType::F64);
    if (!fresh) return fresh.error();
  } else if (const double* from = dense_f64(*cell)) {
    // A real cell (always row-major): checked and copied straight from its elements.
    const uint64_t n = tensor_element_count(*cell);
    // The whole gradient is scanned before allocating, so a single infinity or NaN fails the call
    // without producing a result.
    for (uint64_t i = 0; i < n; ++i)
      if (!std::isfinite(from[i])) return ErrorCode::InvalidParameters;
    fresh = tensor_new(vm.heap, cell->rank, cell->shape, DType::F64);
    if (!fresh) return fresh.error();
    std::memcpy(fresh_bytes(fresh->buffer), from, n * sizeof(double));
    // tensor_new is not told the device or the state flag, so both are carried over by hand.
    fresh->device = cell->device;
    fresh->is_state = cell->is_state;
  } else {
    auto finite = tensor_all_finite(vm.heap, *cell);
    if (!finite) return finite.error();
    if (!*finite) return ErrorCode::InvalidParameters;
    // The cell's tensor is row-major from offset 0: a byte copy is exact.
    fresh = tensor_copy_contiguous(vm.heap, *cell);
    if (!fresh) return fresh.error();
  }
  // Naming the leaf as the input links the returned gradient's derivation to the value it was
  // taken for.
  const std::array<Rc<Derivation>, 1> inputs = {leaf};
  auto node = new_derivation(vm, kDerivationOperation, name, inputs, "", 0, kExact, "autodiff",
                             kOutcomeSuccess, "none");
  if (!node) return node.error();
  auto made = alloc_derivation(vm, std::move(*node));
  if (!made) return made.error();
  out = tensor_slot(std::move(*fresh));
  out.derivation = std::move(*made);
  return ErrorCode::Ok;
}

// Runs the function, seeds its scalar result with 1, the derivative of the result with respect to
// itself, and walks back to the leaf.
ErrorCode grad_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  Rc<Derivation> leaf;
  Slot result;
  if (ErrorCode e = record_under_tape(vm, args[0], args[1], dest, leaf, result); e != ErrorCode::Ok)
    return e;
  if (!result.value.is(Variant::Number)) return ErrorCode::Type;
  // A result without a derivation has no tape to walk, so the backward pass is skipped and the
  // leaf's cell is collected as it stands.
  if (result.derivation) {
    auto seed = tensor_new(vm.heap, 0, {}, DType::F64);
    if (!seed) return seed.error();
    tensor_set_real(seed->buffer, DType::F64, 0, 1.0);
    if (ErrorCode e = backward(vm, result.derivation, std::move(*seed)); e != ErrorCode::Ok)
      return e;
  }
  return collect_gradients(vm, leaf, "grad", out);
}

// Works like grad_call but for tensor results, with the third argument as the seed. The
// cotangent's type is checked before the function runs; its shape can be compared only afterwards,
// once the result exists.
ErrorCode vjp_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc != 3) return ErrorCode::Type;
  if (!args[2].value.is(Variant::Tensor)) return ErrorCode::Type;
  const Rc<Tensor> cotangent = args[2].value.share<Variant::Tensor>();
  if (cotangent->is_complex) return ErrorCode::Type;
  Rc<Derivation> leaf;
  Slot result;
  if (ErrorCode e = record_under_tape(vm, args[0], args[1], dest, leaf, result); e != ErrorCode::Ok)
    return e;
  if (!result.value.is(Variant::Tensor)) return ErrorCode::Type;
  if (!same_shape(*result.value.share<Variant::Tensor>(), *cotangent)) return ErrorCode::Type;
  if (result.derivation) {
    const Tensor& c = *cotangent;
    auto seed = tensor_new(vm.heap, c.rank, c.shape, DType::F64);
    if (!seed) return seed.error();
    // The contiguous copy removes strides and offset, so index i means the same element in flat
    // and seed. Going through tensor_get_f64 makes the seed F64 whatever real element type the
    // cotangent has.
    auto flat = tensor_copy_contiguous(vm.heap, c);
    if (!flat) return flat.error();
    const uint64_t n = tensor_element_count(c);
    for (uint64_t i = 0; i < n; ++i)
      tensor_set_real(seed->buffer, DType::F64, i, tensor_get_f64(*flat, i));
    if (ErrorCode e = backward(vm, result.derivation, std::move(*seed)); e != ErrorCode::Ok)
      return e;
  }
  return collect_gradients(vm, leaf, "vjp", out);
}

}  // namespace tuvo::vm

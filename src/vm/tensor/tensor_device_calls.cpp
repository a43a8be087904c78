// Device host calls of tensors and the product on the Metal device.
#include <utility>

#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/tensor/matmul_shape.hpp"
#include "vm/tensor/metal_device.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_host_calls.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Answers the scripts' questions about where a tensor lives, copies tensors between cpu and Metal,
// and starts a matrix product on the device. Each host call checks its argument kinds before
// reading them, since `tensor_of` relies on that check, and reports failures as error codes. Both
// moves to the cpu go through `cpu_copy`, while the product narrows its operands with `pack_f32`
// first.
const Tensor& tensor_of(const Slot& s) { return *s.value.get<Variant::Tensor>(); }

// A cpu copy of the tensor with empty device links.
ErrorCode cpu_copy(Vm& vm, const Tensor& source, Slot& out) {
  auto t = tensor_copy_contiguous(vm.heap, source);
  if (!t) return t.error();
  // The contiguous copy keeps the source's device but has no device links. Left marked Metal, it
  // would be a device tensor without a device buffer, which `check_device_storage` refuses.
  t->device = Device::Cpu;
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

// The operand packed into a float32 work vector, charged 4 bytes per element while it lives.
struct PackedOperand {
  std::vector<float> values;
  HeapCharge charge;
};

// The bytes are charged before the vector is allocated, so a refused charge allocates nothing;
// 1000 elements charge 4000 bytes. An overflowing byte count is reported as out of memory.
Expected<PackedOperand, ErrorCode> pack_f32(const Rc<Heap>& heap, const Tensor& t) {
  const uint64_t n = tensor_element_count(t);
  uint64_t bytes;
  if (!checked_mul(n, 4, &bytes)) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  auto walk = ElementWalk::over(heap, t);
  if (!walk) return unexpected(walk.error());
  PackedOperand packed;
  packed.charge = std::move(*charge);
  packed.values.reserve(static_cast<size_t>(n));
  // Walking by shape instead of buffer order packs views correctly: a 2×3 tensor transposed to 3×2
  // has strides 1 and 3, so elements 0, 3, 1, 4, 2, 5 are read.
  for (uint64_t p = 0; p < n; ++p, walk->advance()) {
    packed.values.push_back(static_cast<float>(tensor_get_f64(*t.buffer, t.dtype, walk->index())));
  }
  return packed;
}

}  // namespace

ErrorCode host_tensor_device(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  auto name = new_string(*vm.heap, tensor_of(args[0]).device == Device::Metal ? "metal" : "cpu");
  if (!name) return name.error();
  out = Slot(Value::string(std::move(*name)));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_to_device(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor) || !args[1].value.is_string() ||
      !args[2].value.is(Variant::SharedCapability)) {
    return ErrorCode::Type;
  }
  const std::string_view name = args[1].value.string_view();
  const Tensor& source = tensor_of(args[0]);
  // The cpu path returns before the capability check, though the third argument must still be a
  // capability value. Names match exactly, so "Metal" is refused.
  if (name == "cpu") return cpu_copy(vm, source, out);
  if (name != "metal") return ErrorCode::InvalidParameters;
  if (ErrorCode e = check_gpu_capability(*args[2].value.get<Variant::SharedCapability>());
      e != ErrorCode::Ok) {
    return e;
  }
  auto moved = metal_upload(vm.heap, source);
  if (!moved) return moved.error();
  out = tensor_slot(std::move(*moved));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_to_cpu(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  const Tensor& source = tensor_of(args[0]);
  // A device buffer where no Metal device is available is a broken invariant, so the process stops
  // instead of returning an error.
  if (source.device_buffer && !metal_device_available()) {
    fatal("Metal buffer on unsupported platform");
  }
  return cpu_copy(vm, source, out);
}

ErrorCode host_gpu_matmul(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor) || !args[1].value.is(Variant::Tensor) ||
      !args[2].value.is_string() || args[2].value.string_view() != "float32") {
    return ErrorCode::Type;
  }
  const Tensor& a = tensor_of(args[0]);
  const Tensor& b = tensor_of(args[1]);
  if (a.is_complex || b.is_complex) return ErrorCode::Type;
  auto shape = matmul_shape(vm.heap, a, b);
  if (!shape) return shape.error();
  bool empty_batch = false;
  for (uint64_t e : shape->batch.extents) empty_batch = empty_batch || e == 0;
  // One zero batch extent, as in batch 2×0, leaves no products to compute, so an f64 tensor of the
  // result shape is returned without packing or using the device.
  if (empty_batch) {
    auto t = tensor_new(vm.heap, shape->result.extents.size(), shape->result.extents,
                        DType::F64);
    if (!t) return t.error();
    out = tensor_slot(std::move(*t));
    return ErrorCode::Ok;
  }
  auto packed_a = pack_f32(vm.heap, a);
  if (!packed_a) return packed_a.error();
  // Both packed operands stay charged until the call returns: 2×3 times 3×4 holds 24 + 48 = 72
  // bytes.
  auto packed_b = pack_f32(vm.heap, b);
  if (!packed_b) return packed_b.error();
  uint64_t nc;
  if (!checked_element_count(shape->result.extents, &nc)) return ErrorCode::Oom;
  return metal_matmul(vm.heap, packed_a->values.size(), packed_b->values.size(), nc);
}

ErrorCode attach_gpu_matmul_derivation(Vm& vm, uint32_t dest, const Slot& left,
                                       const Slot& right, uint32_t line) {
  // The array holds its own references, in left, right order, so both derivations stay alive
  // throughout the attach call.
  const Rc<Derivation> inputs[2] = {left.derivation, right.derivation};
  return attach_derivation(vm, dest, kDerivationApproximation, "gpu_matmul", inputs, line,
                           kApproximate, "backend=metal precision=float32");
}

}  // namespace tuvo::vm

// Construction, shape and element-type host calls of tensors.
#include "vm/tensor/tensor_host_calls.hpp"

#include <cmath>
#include <utility>

#include "vm/values/managed_objects.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_args.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// A zero tensor of the shape an array argument names.
Expected<Tensor, ErrorCode> zeros_of_shape(Vm& vm, const Value& shape_value, DType type) {
  // A malformed shape argument leaves here with its own error before tensor storage is requested.
  // The rank is not passed separately by callers: it is the number of extents the array gave.
  auto shape = shape_from_array(vm.heap, shape_value);
  if (!shape) return unexpected(shape.error());
  return tensor_new(vm.heap, shape->extents.size(), shape->extents, type);
}

// The optional element-type argument at index 1, then a zero tensor of the shape at index 0.
ErrorCode typed_zeros(Vm& vm, const Slot* args, uint64_t argc, bool ones, Slot& out) {
  // The element type is settled before the shape is looked at, so when both arguments are bad the
  // caller gets the element type's error and nothing has been allocated.
  auto type = dtype_argument(args, argc, 1);
  if (!type) return type.error();
  auto t = zeros_of_shape(vm, args[0].value, *type);
  if (!t) return t.error();
  if (ones) {
    // The tensor arrives zeroed, so writing just the real parts is enough: a complex tensor of
    // ones holds 1 + 0i in each position. An empty tensor makes no pass through the loop.
    const uint64_t n = tensor_element_count(*t);
    for (uint64_t i = 0; i < n; ++i) tensor_set_real(t->buffer, t->dtype, i, 1.0);
  }
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

// Precondition: the slot holds a tensor. The result of get is dereferenced untested, so each host
// call here checks is(Variant::Tensor) first and returns ErrorCode::Type otherwise. The reference
// is good only while the slot keeps that tensor.
const Tensor& tensor_of(const Slot& s) { return *s.value.get<Variant::Tensor>(); }

// The result of reshape or transpose after the device-storage check, with its tape node when
// the operand carries a derivation link. Nothing is handed out on failure.
ErrorCode hand_out_shape_result(Vm& vm, Tensor t, TapeOp op, const Slot& operand, Slot& out) {
  // The check reads the tensor itself, so the caller must have set its device before handing it
  // over; reshape does this just before the call.
  if (ErrorCode e = check_device_storage(vm.heap, t); e != ErrorCode::Ok) return e;
  Slot result = tensor_slot(std::move(t));
  // The tape node is attached to the local result and not to out, so a failed recording drops the
  // new tensor and leaves out as it was. The null second operand and the axis of -1 say that the
  // operation has neither.
  if (operand.derivation) {
    if (ErrorCode e = record_tape_node(vm, op, operand, nullptr, -1, result.derivation);
        e != ErrorCode::Ok) {
      return e;
    }
  }
  out = std::move(result);
  return ErrorCode::Ok;
}

}  // namespace

// Here the optional second argument is a boolean and not an element type: true gives a complex
// tensor, false or a missing argument gives f64. Another kind of value is refused with
// ErrorCode::Type instead of being converted.
ErrorCode host_tensor_alloc(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  bool complex = false;
  if (argc == 2) {
    if (!args[1].value.is_bool()) return ErrorCode::Type;
    complex = args[1].value.as_bool();
  }
  auto t = zeros_of_shape(vm, args[0].value, complex ? DType::Complex : DType::F64);
  if (!t) return t.error();
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_zeros(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return typed_zeros(vm, args, argc, false, out);
}

ErrorCode host_tensor_ones(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return typed_zeros(vm, args, argc, true, out);
}

// Builds an n by n zero tensor and then writes the diagonal. An argument that is not a number is
// ErrorCode::Type, while a number that cannot be an extent is ErrorCode::InvalidParameters.
ErrorCode host_tensor_eye(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  auto type = dtype_argument(args, argc, 1);
  if (!type) return type.error();
  if (!args[0].value.is_number()) return ErrorCode::Type;
  const double d = args[0].value.as_number();
  // These tests must come before the cast below, because converting a NaN, a negative whole number
  // or a value of 2^64 or more to uint64_t is undefined. Fractions such as 2.5 are refused, not
  // rounded. Zero passes and gives a 0 by 0 tensor.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 0x1p64) {
    return ErrorCode::InvalidParameters;
  }
  const uint64_t n = static_cast<uint64_t>(d);
  const uint64_t shape[2] = {n, n};
  auto t = tensor_new(vm.heap, 2, shape, *type);
  if (!t) return t.error();
  // In row-major order the diagonal element of row i sits at i * n + i, which is i * (n + 1). For
  // n = 3 the positions written are 0, 4 and 8.
  for (uint64_t i = 0; i < n; ++i) tensor_set_real(t->buffer, t->dtype, i * (n + 1), 1.0);
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

// Works in two passes over the nested array: the first derives the shape, the second copies the
// numbers into a tensor of that shape. The tensor stays local until both have succeeded.
ErrorCode host_tensor(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  auto type = dtype_argument(args, argc, 1);
  if (!type) return type.error();
  auto shape = nested_array_shape(vm.heap, args[0].value, 0);
  if (!shape) return shape.error();
  auto t = tensor_new(vm.heap, shape->extents.size(), shape->extents, *type);
  if (!t) return t.error();
  uint64_t position = 0;
  if (ErrorCode e = tensor_fill_from_nested(args[0].value, *t, &position); e != ErrorCode::Ok) {
    return e;
  }
  // The fill advances position as it writes, so this compares what was written with what the shape
  // calls for. A 2 by 3 tensor must end at 6; stopping short is an error, as the rest would
  // otherwise pass for real zeros.
  if (position != tensor_element_count(*t)) return ErrorCode::InvalidParameters;
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

// The shape is taken from the first argument alone, and the fill then walks both arrays together
// to pair real with imaginary parts. The element type is fixed, so there is no type argument to
// read.
ErrorCode host_tensor_complex(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  auto shape = nested_array_shape(vm.heap, args[0].value, 0);
  if (!shape) return shape.error();
  auto t = tensor_new(vm.heap, shape->extents.size(), shape->extents, DType::Complex);
  if (!t) return t.error();
  uint64_t position = 0;
  if (ErrorCode e = tensor_fill_complex_from_nested(args[0].value, args[1].value, *t, &position);
      e != ErrorCode::Ok) {
    return e;
  }
  if (position != tensor_element_count(*t)) return ErrorCode::InvalidParameters;
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_dtype(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  auto name = new_string(*vm.heap, dtype_name(tensor_of(args[0]).dtype));
  if (!name) return name.error();
  out = Slot(Value::string(std::move(*name)));
  return ErrorCode::Ok;
}

// Builds the array with room for one number per extent, fills it while it is still a local, and
// wraps it in a shared object only when that has worked. A tensor of rank 0 gives an empty array.
ErrorCode host_tensor_shape(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  const Tensor& t = tensor_of(args[0]);
  auto array = new_array_with_capacity(vm.heap, t.shape.size());
  if (!array) return array.error();
  if (ErrorCode e = push_shape_numbers(*array, t.shape); e != ErrorCode::Ok) return e;
  out = array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_ndim(Vm&, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  out = Slot(Value::number(static_cast<double>(tensor_of(args[0]).rank)));
  return ErrorCode::Ok;
}

// Converts between real element types by copying. The result gets no tape node, even when the
// operand carries a derivation link.
ErrorCode host_tensor_cast(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor) || !args[1].value.is_string()) return ErrorCode::Type;
  std::optional<DType> type = parse_dtype_name(args[1].value.string_view());
  if (!type) return ErrorCode::InvalidParameters;
  const Tensor& source = tensor_of(args[0]);
  // Complex is refused on either side, even for complex to complex, so this test has to stay ahead
  // of the same-type shortcut. The copy below then has no imaginary part to drop or make up.
  if (source.dtype == DType::Complex || *type == DType::Complex) return ErrorCode::Type;
  if (*type == source.dtype) {
    auto view = tensor_share(vm.heap, source);
    if (!view) return view.error();
    out = tensor_slot(std::move(*view));
    return ErrorCode::Ok;
  }
  // Neither type is complex, so the copy writes every element.
  auto t = tensor_new_unfilled(vm.heap, source.rank, source.shape, *type);
  if (!t) return t.error();
  if (ErrorCode e = copy_elements_in_order(vm.heap, source, *t); e != ErrorCode::Ok) return e;
  // The device is set before the storage check because the check gets the tensor and no other word
  // of where it belongs.
  t->device = source.device;
  if (ErrorCode e = check_device_storage(vm.heap, *t); e != ErrorCode::Ok) return e;
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_reshape(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  const Tensor& source = tensor_of(args[0]);
  auto shape = shape_from_array(vm.heap, args[1].value);
  if (!shape) return shape.error();
  uint64_t count;
  // The product of the extents is formed with an overflow check, so a huge shape cannot wrap round
  // to a matching count. A 2 by 6 tensor may become 3 by 4, as both hold 12 elements, but not 5 by
  // 2. An empty tensor may take another shape that has a zero extent.
  if (!checked_element_count(shape->extents, &count) || count != tensor_element_count(source)) {
    return ErrorCode::InvalidParameters;
  }
  // Same type and count: the copy writes every element.
  auto t = tensor_new_unfilled(vm.heap, shape->extents.size(), shape->extents, source.dtype);
  if (!t) return t.error();
  if (ErrorCode e = copy_elements_in_order(vm.heap, source, *t); e != ErrorCode::Ok) return e;
  // The allocation is told only shape and element type, so the other properties of the source are
  // carried over by hand. The device has to be in place before hand_out_shape_result runs its
  // storage check.
  t->device = source.device;
  t->is_state = source.is_state;
  return hand_out_shape_result(vm, std::move(*t), TapeOp::Reshape, args[0], out);
}

ErrorCode host_tensor_transpose(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  const Tensor& source = tensor_of(args[0]);
  // Fewer than two dimensions leave no pair of axes to exchange, so scalars and vectors are
  // refused instead of being returned unchanged.
  if (source.rank < 2) return ErrorCode::InvalidParameters;
  auto t = tensor_transposed(vm.heap, source);
  if (!t) return t.error();
  return hand_out_shape_result(vm, std::move(*t), TapeOp::Transpose, args[0], out);
}

}  // namespace tuvo::vm

// Shapes, element type names and nested arrays as tensor host calls read them.
#include "vm/tensor/tensor_args.hpp"

#include <cmath>

#include "vm/values/managed_objects.hpp"

namespace tuvo::vm {

namespace {

// Converts script values into the shapes, element types and elements that tensors are built from.
// A nested array is read in two passes: nested_array_shape measures it, and once a tensor of that
// shape exists a fill function walks the array again and writes the numbers. No lock is held
// between the passes, or even between two elements, so the fill functions check lengths and
// positions anew instead of relying on the measured shape. Shapes are gathered in a fixed stack
// record first and copied into a heap-charged list only when complete.
constexpr const char* kArrayPoisoned = "array lock poisoned";

// A whole, finite, non-negative number below 2^64.
bool extent_of(double d, uint64_t* out) {
  // The upper bound is tested before the cast because converting a double of 2^64 or more to
  // uint64_t is undefined. -0 passes each test and becomes 0.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 0x1p64) return false;
  *out = static_cast<uint64_t>(d);
  return true;
}

// The lock is released on return, so the length is only a snapshot; callers go on to use
// array_element, which reports an index that no longer exists.
uint64_t array_length(const Value& array) {
  SharedArray& a = *array.get<Variant::Array>();
  auto guard = a.lock.lock(kArrayPoisoned);
  return a.object.size();
}

// Element i of an array, copied under its lock; false when the array has become shorter.
bool array_element(const Value& array, uint64_t i, Value* out) {
  SharedArray& a = *array.get<Variant::Array>();
  auto guard = a.lock.lock(kArrayPoisoned);
  if (i >= a.object.size()) return false;
  *out = a.object.slots()[i].value;
  return true;
}

// Extents of a nested array, kept on the stack while it is measured: at most 32 of them.
struct Extents {
  uint64_t e[kMaxTensorRank];
  uint64_t n = 0;
  // Only the first n entries are compared, since the rest of `e` is never initialised.
  bool operator==(const Extents& o) const {
    if (n != o.n) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (e[i] != o.e[i]) return false;
    }
    return true;
  }
};

// The shape of `value`, met at nesting depth `depth`. Each array is locked only while one of
// its elements is copied, so an array that contains itself ends at the depth limit.
ErrorCode measure(const Value& value, uint64_t depth, Extents* out) {
  if (value.is_number()) {
    out->n = 0;
    return ErrorCode::Ok;
  }
  if (!value.is(Variant::Array)) return ErrorCode::Type;
  // Starting from depth 0, arrays at depths 0 to 31 are accepted and one at depth 32 is refused.
  // This also bounds the writes below: an array at depth d yields at most 32 - d extents, so e[k +
  // 1] stays inside the record.
  if (depth >= kMaxTensorRank) return ErrorCode::InvalidParameters;
  const uint64_t length = array_length(value);
  Extents inner;
  for (uint64_t i = 0; i < length; ++i) {
    Value element;
    if (!array_element(value, i, &element)) return ErrorCode::InvalidParameters;
    Extents here;
    if (ErrorCode e = measure(element, depth + 1, &here); e != ErrorCode::Ok) return e;
    // The first element sets the shape its siblings must match: in [[1, 2], [3]] the inner shapes
    // are {2} and {1}, so the array is refused as ragged.
    if (i == 0) {
      inner = here;
    } else if (!(here == inner)) {
      return ErrorCode::InvalidParameters;
    }
  }
  if (length == 0) inner.n = 0;
  // The array's own length goes in front of its elements' shape: [[1, 2, 3], [4, 5, 6]] gives {2,
  // 3}, an empty array {0} and [[], []] {2, 0}.
  out->e[0] = length;
  for (uint64_t k = 0; k < inner.n; ++k) out->e[k + 1] = inner.e[k];
  out->n = inner.n + 1;
  return ErrorCode::Ok;
}

}  // namespace

Expected<ShapeVec, ErrorCode> shape_from_array(const Rc<Heap>& heap, const Value& value) {
  if (!value.is(Variant::Array)) return unexpected(ErrorCode::Type);
  Extents extents;
  {
    SharedArray& a = *value.get<Variant::Array>();
    auto guard = a.lock.lock(kArrayPoisoned);
    const AccountedVec<Slot>& items = a.object.slots();
    // This check must come before the loop, which writes into the fixed 32 entries of `extents`.
    if (items.size() > kMaxTensorRank) return unexpected(ErrorCode::InvalidParameters);
    for (uint64_t i = 0; i < items.size(); ++i) {
      const Value& v = items[i].value;
      if (!v.is_number()) return unexpected(ErrorCode::Type);
      if (!extent_of(v.as_number(), &extents.e[i])) {
        return unexpected(ErrorCode::InvalidParameters);
      }
    }
    extents.n = items.size();
  }
  // The list is allocated only after the block above has released the array's lock.
  auto shape = new_shape_vec(heap, extents.n);
  if (!shape) return shape;
  shape->extents.assign(extents.e, extents.e + extents.n);
  return shape;
}

Expected<DType, ErrorCode> dtype_argument(const Slot* args, uint64_t argc, uint64_t index) {
  // Only an absent argument selects f64; one that is present but not a string is an error.
  if (index >= argc) return DType::F64;
  const Value& v = args[index].value;
  if (!v.is_string()) return unexpected(ErrorCode::InvalidParameters);
  std::optional<DType> t = parse_dtype_name(v.string_view());
  if (!t) return unexpected(ErrorCode::InvalidParameters);
  return *t;
}

Expected<ShapeVec, ErrorCode> nested_array_shape(const Rc<Heap>& heap, const Value& value,
                                                 uint64_t depth) {
  Extents extents;
  if (ErrorCode e = measure(value, depth, &extents); e != ErrorCode::Ok) return unexpected(e);
  auto shape = new_shape_vec(heap, extents.n);
  if (!shape) return shape;
  shape->extents.assign(extents.e, extents.e + extents.n);
  return shape;
}

ErrorCode tensor_fill_from_nested(const Value& value, Tensor& tensor, uint64_t* position) {
  if (value.is_number()) {
    // The array may have grown since it was measured, so the position is checked before each write
    // to keep it within the tensor.
    if (*position >= tensor_element_count(tensor)) return ErrorCode::InvalidParameters;
    tensor_set_real(tensor.buffer, tensor.dtype, (*position)++, value.as_number());
    return ErrorCode::Ok;
  }
  if (!value.is(Variant::Array)) return ErrorCode::InvalidParameters;
  const uint64_t length = array_length(value);
  for (uint64_t i = 0; i < length; ++i) {
    Value element;
    if (!array_element(value, i, &element)) return ErrorCode::InvalidParameters;
    if (ErrorCode e = tensor_fill_from_nested(element, tensor, position); e != ErrorCode::Ok) {
      return e;
    }
  }
  return ErrorCode::Ok;
}

ErrorCode tensor_fill_complex_from_nested(const Value& re, const Value& im, Tensor& tensor,
                                          uint64_t* position) {
  // One position serves both parts: real [1, 2] with imaginary [3, 4] writes 1+3i at the first
  // position and 2+4i at the next.
  if (re.is_number() && im.is_number()) {
    if (*position >= tensor_element_count(tensor)) return ErrorCode::InvalidParameters;
    tensor_set_real(tensor.buffer, tensor.dtype, *position, re.as_number());
    tensor_set_imag(tensor.buffer, tensor.dtype, *position, im.as_number());
    ++*position;
    return ErrorCode::Ok;
  }
  if (!re.is(Variant::Array) || !im.is(Variant::Array)) return ErrorCode::Type;
  const uint64_t length = array_length(re);
  // The two arrays are locked one after the other, never together, so `re` and `im` may be the
  // same array.
  if (array_length(im) != length) return ErrorCode::InvalidParameters;
  for (uint64_t i = 0; i < length; ++i) {
    Value re_i, im_i;
    if (!array_element(re, i, &re_i) || !array_element(im, i, &im_i)) {
      return ErrorCode::InvalidParameters;
    }
    if (ErrorCode e = tensor_fill_complex_from_nested(re_i, im_i, tensor, position);
        e != ErrorCode::Ok) {
      return e;
    }
  }
  return ErrorCode::Ok;
}

ErrorCode push_shape_numbers(ArrayObject& array, std::span<const uint64_t> extents) {
  for (uint64_t e : extents) {
    // A double holds whole numbers exactly up to 2^53; a larger extent may be rounded. On failure
    // the extents already appended stay in the array.
    if (ErrorCode r = push_value(array.slots(), Slot(Value::number(static_cast<double>(e))));
        r != ErrorCode::Ok) {
      return r;
    }
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm

// index_get and index_set over arrays, maps and tensors.
#include "vm/builtins/indexing.hpp"

#include <cmath>
#include <vector>

#include "vm/values/managed_objects.hpp"
#include "vm/builtins/maps.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Reads and writes single elements by an index value. index_get and index_set check the argument
// count, then choose a path by the kind of their first argument: arrays are handled here, maps go
// to the map functions, and tensors go to index_tensor, for reading only. Array access holds the
// array's lock just long enough to test the bound and copy or replace one element. Index lists are
// copied out of their arrays first, so no lock is held while a tensor position is worked out.
inline constexpr uint64_t kMaxIndexItems = 32;

// An array index: a whole number at least 0; 17 for anything else. The caller compares it
// with the length (an index beyond every length saturates).
ErrorCode array_index(const Slot& s, uint64_t* out) {
  if (!s.value.is_number()) return ErrorCode::Limit;
  const double x = s.value.as_number();
  // Written as !(x >= 0) so that NaN fails too. Infinity equals its own floor, passes, and
  // saturates in the next step, where a plain cast of 2^64 or more would be undefined.
  if (!(x >= 0) || x != std::floor(x)) return ErrorCode::Limit;
  *out = x >= 18446744073709551616.0 ? ~uint64_t{0} : static_cast<uint64_t>(x);
  return ErrorCode::Ok;
}

ErrorCode array_get(const Slot& array_value, const Slot& index_slot, Slot& out) {
  uint64_t index;
  if (ErrorCode e = array_index(index_slot, &index); e != ErrorCode::Ok) return e;
  SharedArray& array = *array_value.value.get<Variant::Array>();
  Slot element;
  {
    auto guard = array.lock.lock("array lock poisoned");
    if (index >= array.object.size()) return ErrorCode::Limit;
    element = array.object.element(index);
  }
  // Assigned after the lock is released, so whatever `out` held before is not dropped under it.
  out = std::move(element);
  return ErrorCode::Ok;
}

ErrorCode array_set(Vm& vm, const Slot& array_value, const Slot& index_slot, const Slot& value,
                    Slot& out) {
  uint64_t index;
  if (ErrorCode e = array_index(index_slot, &index); e != ErrorCode::Ok) return e;
  SharedArray& array = *array_value.value.get<Variant::Array>();
  {
    // Tested before the store check, so an index past the end gives Limit whatever the value is.
    auto guard = array.lock.lock("array lock poisoned");
    if (index >= array.object.size()) return ErrorCode::Limit;
  }
  if (ErrorCode e = check_container_store(vm, array_value.value, value);
      e != ErrorCode::Ok) {
    return e;
  }
  {
    // The lock was let go for the store check: test the bound and the frozen flag again.
    auto guard = array.lock.lock("array lock poisoned");
    ArrayObject& object = array.object;
    if (index >= object.size()) return ErrorCode::Limit;
    if (object.frozen) return ErrorCode::UnsupportedOperation;
    // The collector has to hear of the write before the element changes; an array without a cell
    // needs no barrier.
    if (object.cell) collector_write_barrier_of(object.cell);
    (void)object.replace(index, clone_slot(value));  // the old element goes under the lock
  }
  out = clone_slot(value);
  return ErrorCode::Ok;
}

// A finite whole number read from an index item; 4 otherwise.
ErrorCode whole_item(const Slot& s, double* out) {
  if (!s.value.is_number()) return ErrorCode::Type;
  const double x = s.value.as_number();
  if (!std::isfinite(x) || x != std::floor(x)) return ErrorCode::Type;
  *out = x;
  return ErrorCode::Ok;
}

// Copies the elements of an array under its lock, unless it holds more than `max` (false).
bool array_items(const Slot& array_value, uint64_t max, std::vector<Slot>* out) {
  SharedArray& array = *array_value.value.get<Variant::Array>();
  auto guard = array.lock.lock("array lock poisoned");
  const ArrayObject& values = array.object;
  // Tested before anything is copied, so an oversized array costs no copying and leaves `out` as
  // it was.
  if (values.size() > max) return false;
  out->clear();
  out->reserve(values.size());
  for (uint64_t i = 0; i < values.size(); ++i) out->push_back(values.element(i));
  return true;
}

}  // namespace

// Folds each item into one offset and keeps a size and stride for every dimension that remains.
// With shape [3, 4], strides [4, 1] and offset 0, the index [-1, [1, 3]] adds 2 * 4 and then 1 *
// 1, giving offset 9, sizes [2] and strides [1].
ErrorCode index_tensor(Vm& vm, const Tensor& tensor, const Slot& index, Slot& out) {
  const uint64_t rank = tensor.rank;
  std::vector<Slot> items;
  if (index.value.is_number()) {
    // A rank-0 tensor has no dimension for a number to address; an empty index array does read its
    // one element.
    if (rank == 0) return ErrorCode::InvalidParameters;
    items.push_back(clone_slot(index));
  } else if (index.value.is(Variant::Array)) {
    // Capping the items at the rank keeps shape[dim] and strides[dim] in range in the loop below.
    if (!array_items(index, rank < kMaxIndexItems ? rank : kMaxIndexItems, &items)) {
      return ErrorCode::InvalidParameters;
    }
  } else {
    return ErrorCode::Type;
  }

  std::vector<uint64_t> sizes;
  std::vector<uint64_t> strides;
  sizes.reserve(rank);
  strides.reserve(rank);
  uint64_t offset = tensor.offset;
  bool sliced = false;
  for (uint64_t dim = 0; dim < items.size(); ++dim) {
    const Slot& item = items[dim];
    const double d = static_cast<double>(tensor.shape[dim]);
    const uint64_t stride = tensor.strides[dim];
    if (item.value.is_number()) {
      double i;
      if (ErrorCode e = whole_item(item, &i); e != ErrorCode::Ok) return e;
      // For a size of 3 the accepted range is -3 to 2; a dimension of size 0 accepts nothing.
      if (i < -d || i >= d) return ErrorCode::Key;
      if (i < 0) i += d;
      offset += static_cast<uint64_t>(i) * stride;
    } else if (item.value.is(Variant::Array)) {
      std::vector<Slot> bounds;
      if (!array_items(item, 2, &bounds) || bounds.size() != 2) return ErrorCode::Type;
      double start, end;
      if (ErrorCode e = whole_item(bounds[0], &start); e != ErrorCode::Ok) return e;
      if (ErrorCode e = whole_item(bounds[1], &end); e != ErrorCode::Ok) return e;
      // Bounds are clamped, not refused: with size 5, [-2, 9] becomes 3 to 5, length 2, and [-9,
      // 2] becomes 0 to 2.
      if (start < 0) start += d;
      if (end < 0) end += d;
      start = std::fmin(std::fmax(start, 0.0), d);
      end = std::fmin(std::fmax(end, 0.0), d);
      const uint64_t first = static_cast<uint64_t>(start);
      // Compared before subtracting, so a reversed slice gives length 0 and no negative number
      // reaches the unsigned cast.
      const uint64_t length = end > start ? static_cast<uint64_t>(end - start) : 0;
      sizes.push_back(length);
      strides.push_back(stride);
      offset += first * stride;
      sliced = true;
    } else {
      return ErrorCode::Type;
    }
  }
  // Dimensions the index did not reach are kept whole, so one number on a matrix yields a row.
  for (uint64_t dim = items.size(); dim < rank; ++dim) {
    sizes.push_back(tensor.shape[dim]);
    strides.push_back(tensor.strides[dim]);
  }

  // A slice of length 1 still keeps its dimension, so it takes the view path even when every
  // dimension is addressed.
  if (items.size() == rank && !sliced) {
    if (!tensor.is_complex) {
      out = Slot(Value::number(tensor_get_f64(tensor, offset)));
      return ErrorCode::Ok;
    }
    // A complex element is handed out as a rank-0 complex tensor.
    auto scalar = tensor_new(vm.heap, 0, {}, DType::Complex);
    if (!scalar) return scalar.error();
    tensor_set_real(scalar->buffer, DType::Complex, 0, tensor_get_f64(tensor, offset));
    tensor_set_imag(scalar->buffer, DType::Complex, 0, tensor_get_imag(tensor, offset));
    out = tensor_slot(std::move(*scalar));
    return ErrorCode::Ok;
  }
  auto view = tensor_view(vm.heap, tensor, std::move(sizes), std::move(strides), offset);
  if (!view) return view.error();
  out = tensor_slot(std::move(*view));
  return ErrorCode::Ok;
}

ErrorCode index_get(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  const Value& target = args[0].value;
  switch (target.variant()) {
    case Variant::Map:
      if (!args[1].value.is_string()) return ErrorCode::Type;
      return map_lookup_into(*target.get<Variant::Map>(), args[1], out);
    case Variant::Array:
      return array_get(args[0], args[1], out);
    case Variant::Tensor:
      return index_tensor(vm, *target.get<Variant::Tensor>(), args[1], out);
    default:
      return ErrorCode::Type;
  }
}

ErrorCode index_set(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3) return ErrorCode::Type;
  const Value& target = args[0].value;
  if (target.is(Variant::Array)) return array_set(vm, args[0], args[1], args[2], out);
  // A map with a key that is not a string, and a tensor target, both fall through to Type.
  if (target.is(Variant::Map) && args[1].value.is_string()) {
    return map_store(vm, args[0], args[1], args[2], out);
  }
  return ErrorCode::Type;
}

}  // namespace tuvo::vm

// Reading the arguments of the tensor host calls: shapes given as arrays of numbers, element
// type names, and nested arrays of numbers with their shape and elements.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct ArrayObject;

// The extents an array of numbers names (also the declared type "Shape"). 4 when the value is
// not an array or an element is not a number; 39 for more than 32 elements or an element that
// is negative, fractional, not finite or not below 2^64 (-0 counts as 0); 16 when the list is
// refused. The array is read under its lock.
Expected<ShapeVec, ErrorCode> shape_from_array(const Rc<Heap>& heap, const Value& value);

// The optional element-type argument at `index`: f64 when absent, else a string naming one of
// the five types; anything else is 39.
Expected<DType, ErrorCode> dtype_argument(const Slot* args, uint64_t argc, uint64_t index);

// The shape of a number (rank 0) or of a rectangular nested array of numbers. 39 for ragged
// arrays and for an array met at nesting depth 32 (the outermost array is at `depth`); 4 for a
// leaf that is neither number nor array; 16 when the list is refused.
Expected<ShapeVec, ErrorCode> nested_array_shape(const Rc<Heap>& heap, const Value& value,
                                                 uint64_t depth);

// Writes the numbers of a nested array into the freshly made tensor with `tensor_set_real`,
// at flat positions from `*position` on, depth first. 39 when the array no longer has the
// tensor's shape (it was changed meanwhile).
[[nodiscard]] ErrorCode tensor_fill_from_nested(const Value& value, Tensor& tensor,
                                                uint64_t* position);

// Walks nested real and imaginary parts in parallel, writing the next complex element for
// each pair of numbers. Two arrays must have equal lengths (else 39); an array paired with a
// non-array, or a leaf that is not a number, is 4.
[[nodiscard]] ErrorCode tensor_fill_complex_from_nested(const Value& re, const Value& im,
                                                        Tensor& tensor, uint64_t* position);

// Appends each extent to the array as a number; 16 when it cannot grow.
[[nodiscard]] ErrorCode push_shape_numbers(ArrayObject& array, std::span<const uint64_t> extents);

}  // namespace tuvo::vm

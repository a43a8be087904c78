// index_get and index_set: one pair of host calls that read and write elements of arrays and
// entries of maps, and that read elements, rows and slices of tensors.
//
// Array indices are whole, non-negative numbers; anything else, and an index past the end,
// gives 17 (TUVO_ERR_LIMIT). Map keys are strings (26 for a missing key). A tensor is
// indexed by one number (dimension 0) or by an array whose items address dimensions 0, 1, 2
// ... in order, each item a coordinate (negative counts from the end) or a [start, end]
// slice; a fully addressed real tensor gives a number, anything else a view that shares the
// tensor's buffer.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Tensor;

// index_get (11): (array, number), (map, string) or (tensor, number or index array).
ErrorCode index_get(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// index_set (12): (array, number, value) or (map, string, value); changes the container in
// place and gives back a copy of the value.
ErrorCode index_set(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Tensor indexing on its own: `index` is a number or an index array.
ErrorCode index_tensor(Vm& vm, const Tensor& tensor, const Slot& index, Slot& out);

}  // namespace tuvo::vm

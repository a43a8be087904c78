// Tensor records as register values.
#pragma once

#include <utility>

#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// A fresh tensor value over the record, with all four side-data links empty.
inline Slot tensor_slot(Tensor t) {
  return Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(t))));
}

}  // namespace tuvo::vm

// Value semantics of the chunk records.
#include "bytecode/chunk.hpp"

#include <bit>

namespace tuvo::bytecode {

bool Constant::operator==(const Constant& other) const {
  if (value.index() != other.value.index()) return false;
  if (is_number()) {
    return std::bit_cast<uint64_t>(as_number()) == std::bit_cast<uint64_t>(other.as_number());
  }
  return value == other.value;
}

}  // namespace tuvo::bytecode

// What the core's value functions ask of a payload record: whether a possibility carries
// weights, which makes it a distribution to `type_of` and to the kind index. Defined here,
// beside the record, so that value.cpp sees no payload.
#include "vm/prob/possibility.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

bool possibility_has_weights(const Value& v) noexcept {
  return v.is(Variant::Possibility) && v.get<Variant::Possibility>()->weights.has_value();
}

}  // namespace tuvo::vm

// What the core asks of a payload record: whether a possibility carries weights, which
// makes it a distribution to `type_of` and to the kind index, and how many alternatives an
// uncertain value holds, for the error record. Defined here, beside the records, so that
// value.cpp and vm_error.cpp see no payload.
#include "vm/exec/vm_error.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

bool possibility_has_weights(const Value& v) noexcept {
  return v.is(Variant::Possibility) && v.get<Variant::Possibility>()->weights.has_value();
}

uint64_t alternative_count(const Value& v) noexcept {
  if (v.is(Variant::Possibility)) return v.get<Variant::Possibility>()->alternatives.size();
  if (v.is(Variant::Paths)) return v.get<Variant::Paths>()->entries.size();
  if (v.is(Variant::JointState)) return v.get<Variant::JointState>()->rows.size();
  return 0;
}

}  // namespace tuvo::vm

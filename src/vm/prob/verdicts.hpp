// The verdict of VALIDATE (a value checked against a schema map) and the expectation record
// of EXPECT, both as maps.
#pragma once

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// {"status", "reason", "schema_version": 1}: 36 for a schema that is not a map, a missing or
// unknown "type", or a required key that is not a text. A value failing the schema is a
// verdict, not an error.
SlotResult validate_value(Vm& vm, const Slot& value, const Slot& schema);

// The exact expectation record of a state graph whose P(1) is `p1`.
SlotResult expectation_record(Vm& vm, const Slot& dist, double p1);

}  // namespace tuvo::vm

// The JSON value tree under the names the machine and the runtime use; the facility itself
// is src/platform/json.hpp.
#pragma once

#include "platform/json.hpp"

namespace tuvo::vm {

using platform::JsonArray;
using platform::JsonError;
using platform::JsonObject;
using platform::JsonValue;
using platform::kJsonMaxOpenContainers;
using platform::read_json;
using platform::write_json;

}  // namespace tuvo::vm

// Capabilities: the one test that inference, training, foreign functions and the network
// make before they run. A capability is not a flag of the machine: it is a shared cell the
// program made (host call `shared_information`) whose value is the capability's name, on
// which a live capability record with the read/use right exists.
#pragma once

#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/values/managed_ref.hpp"

namespace tuvo::vm {

struct SharedCell;
struct Vm;

// The capability names.
inline constexpr std::string_view kCapabilityInfer = "infer";
inline constexpr std::string_view kCapabilityTrain = "train";
inline constexpr std::string_view kCapabilityFfi = "ffi";
inline constexpr std::string_view kCapabilityNet = "net";

// True when one of the cells holds exactly `name` as its current value and carries a record
// of its own that is not revoked and has the read/use right. Changes nothing.
bool has_capability(const std::vector<Rc<SharedCell>>& cells, std::string_view name);

// Ok when the machine holds the capability; otherwise the code its callers return: 46
// (TUVO_ERR_EXTERNAL) for "ffi", 32 (TUVO_ERR_CAPABILITY) for the others.
ErrorCode require_capability(const Vm& vm, std::string_view name);

}  // namespace tuvo::vm

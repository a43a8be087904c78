// Reads of a machine's live registry (the cells a program registered with `live_register`):
// whether a registration admits observations, its revision, its names, and its inspection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

using LiveRegistry = std::map<std::string, vm::LiveRegistration>;

// 34 when the name is not registered; otherwise whether the registered value's information
// record exists with recompute mode 0 (a source cell, the only kind an observation accepts).
Expected<bool, ErrorCode> live_registration_flag(const LiveRegistry& registry, std::string_view name);

// 34 when the name is not registered, 4 without an information record, else its revision.
Expected<uint64_t, ErrorCode> live_registration_revision(const LiveRegistry& registry,
                                                         std::string_view name);

// The registered names in the registry's own (byte) order.
std::vector<std::string> live_registration_names(const LiveRegistry& registry);

// The inspection record of a registered value: 34 when the name is not registered, else the
// outcome of the information inspection of a copy of the registered slot.
vm::SlotResult inspect_live_registration(vm::Vm& vm, std::string_view name);

}  // namespace tuvo::runtime

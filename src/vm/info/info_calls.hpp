// The host calls over a slot's information, claim and planned-effect links. Each takes the
// machine, its argument slots and a result slot; the argument registers are never changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The names of the exactness indices ("exact", "sample", "approximate") and of the
// relationship indices ("exact", "same_dependency", "explicit_joint"); "" beyond the table.
std::string_view exactness_name(uint32_t index) noexcept;
std::string_view relationship_name(uint32_t index) noexcept;

namespace info {

ErrorCode information_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// information_new of one argument whose copy `capture` makes (into `out`, or the empty slot
// carrying the code), for callers that know the value's shape and so can build the copy that
// detach_and_capture would make, with the same charges in the same order, more directly.
using InformationCapture = void (*)(Slot& out, Vm& vm, const Slot& source, void* context);
ErrorCode information_new_captured(Vm& vm, const Slot& arg, InformationCapture capture,
                                   void* context, Slot& out);
ErrorCode claim_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode claim_value(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode claim_proposition(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode claim_status(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode planned_effect_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode planned_effect_execute(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode planned_effect_status(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace info
}  // namespace tuvo::vm

// Declared-type conformance and object value checks.
//
// Descriptors declare a type name for every field, parameter and result. The object-model
// opcodes check the values they store or pass against these names (`check_declared_type`,
// `check_value_type`), and decide which values may become fields of a value object or
// arguments of a lifted method call (`check_object_value`). The checks are recursive and
// charge the machine's instruction budget, so a huge or cyclic value ends in a code, not a hang.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

struct Vm;

// Ok when the slot conforms to the type name declared in `owner`; else the code (4 no
// conformance, 30 bound to information, 18 a foreign or reclaimed instance, 17, 19, 39).
ErrorCode check_declared_type(Vm& vm, const Slot& slot, std::string_view type,
                              const bytecode::Descriptor& owner);

// The rules for values that are not class instances, at nesting `depth`.
ErrorCode check_value_type(Vm& vm, const Slot& slot, std::string_view type,
                           const bytecode::Descriptor& owner, uint64_t depth);

// Ok when the value may be held by a value object (37 otherwise; 17 at depth 64 or an
// exhausted budget, 19 when cancelled). `path` holds the containers on the way down.
ErrorCode check_object_value(Vm& vm, const Slot& slot, bool snapshot_mode,
                             std::vector<const void*>& path, uint64_t depth);
// The same from the top: empty path, snapshot mode off, depth 0.
ErrorCode check_object_value(Vm& vm, const Slot& slot);

// The descriptor of a value object or class instance whose type lists the interface `name`
// in `implements`; 4 otherwise, 18 for a foreign or reclaimed instance.
Expected<DescriptorRef, ErrorCode> implements_interface(Vm& vm, const Slot& slot,
                                                        std::string_view name);

// A type name resolved against its owner: itself when it holds "/", else the owner's
// namespace path, "/" and the name.
std::string resolve_type_name(std::string_view name, const bytecode::Descriptor& owner);

// Whether the slot is uncertain: bound to information, derived by "snapshot", or a joint
// state, possibility or paths value.
bool is_uncertain(const Slot& slot);

}  // namespace tuvo::vm

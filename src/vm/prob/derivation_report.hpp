// Reading provenance back: the map rendering of a node (DERIVATION, also what
// information_inspect shows), the one-line text of EXPLAIN, and the root nodes of EVIDENCE
// and ASSUME.
#pragma once

#include <cstdint>
#include <string_view>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Derivation;

// The names of a node's kind, outcome and warrant level (exactness names: info_calls.hpp).
std::string_view derivation_source_name(uint32_t kind);
std::string_view outcome_name(uint32_t outcome);
std::string_view derivation_status_name(uint32_t level);

// The map {id, revision, kind, operation, inputs, source, exactness, details, outcome,
// status, reason} of a node; the heap's code when a charge is refused.
SlotResult derivation_to_map(Vm& vm, const Derivation& node);

// DERIVATION and EXPLAIN of a value: 22 for a value without a node; EXPLAIN gives 17 for a
// text of 1024 bytes or more.
SlotResult derivation_record(Vm& vm, const Slot& value);
SlotResult explain_derivation(Vm& vm, const Slot& value);

// EVIDENCE (`evidence` set) and ASSUME: a copy of the value whose first link is a new root
// node over its old one. 16 when the node cannot be made.
SlotResult assume_value(Vm& vm, const Slot& value, std::string_view label, bool evidence,
                        uint32_t line);

}  // namespace tuvo::vm

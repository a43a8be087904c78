// Small routines of the interpreter that the step, the object-member check, training, JOIN
// and the collector's walks share. (`array_from_registers` is declared with the step's
// helpers in vm_step.hpp, `detached_copy` with the detached capture in prob/.)
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Success of the routines that report it as all bits set.
inline constexpr ErrorCode kSuccessAllBits = static_cast<ErrorCode>(0xFFFFFFFFu);

// A copy of the slot, or of the value slot of the shared record it is bound to (its second
// link) when that record holds one.
Slot resolve_bound_slot(const Slot& source);

// Appends the slot: a full list doubles, and when doubling is refused with 16 grows by one;
// any other refusal drops the slot and returns the code. The list's collector cell, when it
// has one, is told of the change. `kSuccessAllBits` on success.
ErrorCode push_accounted_slot(AccountedVec<Slot>& list, Slot slot);

// Drops every slot, frees the buffer, returns the charge and releases the cell link.
void drop_accounted_slot_list(AccountedVec<Slot>& list);

// Whether the pointer occurs in the list (the object-member check's path of visited objects).
bool list_contains_pointer(const void* pointer, const std::vector<const void*>& list);

// Drops entries of `construction_records` beyond `length`.
void truncate_construction_records(Vm& vm, uint64_t length);

// The object that collector cell `index` of the heap tracks: its kind and a weak reference,
// or none (index past the cells, cell gone, or no object).
std::optional<std::pair<ManagedKind, WeakAny>> cell_object_at(Heap& heap, uint64_t index);

}  // namespace tuvo::vm

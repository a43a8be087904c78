// When two values count as equal, the scalar operators of BINARY and COMPARE, and the
// routines that read one child out of a container or write one field of a class instance.
//
// Three relations: `value_eq` (are two alternatives or outcomes the same), `value_eq_strict`
// (the equality of COMPARE, which refuses kinds it cannot decide with 22) and `value_key_eq`
// (set membership and matching keys). They differ in which kinds compare by content, by
// identity (the same shared object) or not at all. None of them takes a lock: identity needs
// none, and the contents they read (scalars, strings, states, value objects) never change.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct ArenaEntry;

bool value_eq(const Slot& a, const Slot& b);
// 22 for kinds it refuses (tested before the variants are compared), 17 when a structural
// comparison of value objects runs out of depth (64) or steps (100000).
Expected<bool, ErrorCode> value_eq_strict(const Slot& a, const Slot& b);
bool value_key_eq(const Slot& a, const Slot& b);
// A hash consistent with `value_key_eq`: keys it equates hash equally (negative zero as
// zero, identity kinds by their object). Values it equates with nothing hash by kind alone.
uint64_t value_key_hash(const Slot& a);
// A hash consistent with `value_eq`: shared kinds by their object; value objects and class
// instances, which it compares by content, by kind alone.
uint64_t value_eq_hash(const Slot& a);

// The two steps of the structural comparison of value objects, sharing one step budget.
[[nodiscard]] ErrorCode value_tree_check(const Slot& v, uint32_t depth, uint64_t& budget);
Expected<bool, ErrorCode> value_object_eq(const Slot& a, const Slot& b, uint32_t depth,
                                          uint64_t& budget);

// BINARY (mode 0) and COMPARE (any other mode) on two operands. Operators: arithmetic 0 +,
// 1 -, 2 ×, 3 ÷ (a zero divisor gives 4), 4 min, 5 max; comparison 0 ==, 1 != (by
// value_eq_strict, any kinds), 2 <, 3 <=, 4 >, 5 >=. Other operands than numbers (except
// for == and !=) and other operators give 4. On success `out` holds the result with no links;
// on failure it is unchanged.
[[nodiscard]] ErrorCode apply_scalar_operator(const Slot& left, const Slot& right, uint32_t mode,
                                              uint32_t op, Slot& out);

// A clone of the container's child at `index`, or the empty slot past the last child (and for
// kinds without children). Callers enumerate from 0 and stop at the first empty slot.
SlotResult collection_element_at(const Value& container, uint64_t index);

// Stores `slot` into field `index` of a class instance (write barrier first). An index past
// the field count stops the process.
void set_instance_field(ArenaEntry& entry, uint64_t index, Slot slot);

// Pushes a clone of each slot in order; the first failure (16) ends it, earlier pushes stay.
[[nodiscard]] ErrorCode set_insert_all(AccountedVec<Slot>& values, const Slot* slots,
                                       uint64_t count);

}  // namespace tuvo::vm

// The map host calls: building maps from key/value pairs, membership, lookup, in-place
// insertion and the key list. Maps are small insertion-ordered vectors of text keys with
// linear lookup (see managed_objects.hpp); these calls add the program-facing rules on top:
// argument kinds, the codes programs see, and locking.
//
// Every call has the host-call shape: the machine, the argument slots (read only), their
// count and the result slot, which the dispatcher has made null. A result is written only
// on success. Statuses are 0 or an ErrorCode.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct SharedMap;

// map_new (6): key, value pairs; an odd count, or a key that is not a string, gives 4; a
// repeated key gives 26.
ErrorCode map_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// map_has (7): a map and a string; the result is a bool.
ErrorCode map_has(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// map_get (8): a map and a string; a copy of the entry's slot, or 26 when missing.
ErrorCode map_get(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// map_set (9): a map, a string and a value; inserts or replaces in place (a replaced key
// keeps its position) and gives back a copy of the value.
ErrorCode map_set(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// map_keys (10): a map; an array of its keys in insertion order, sharing the key texts.
ErrorCode map_keys(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// The lookup and store shared with index_get and index_set on maps.
ErrorCode map_lookup_into(SharedMap& map, const Slot& key, Slot& out);
ErrorCode map_store(Vm& vm, const Slot& map_value, const Slot& key, const Slot& value, Slot& out);

}  // namespace tuvo::vm

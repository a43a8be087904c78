// Host call `dataset_snapshot`: the snapshot a stored query left at a revision (null for the
// current one), as a map value whose rows stay in their Tagged JSON form.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

struct RuntimeHost;

ErrorCode dataset_snapshot_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                uint64_t argc, vm::Slot& result);

}  // namespace tuvo::runtime

// Host call `dataset_apply`: one batch of row changes to a stored source, every stored query
// on it re-run, and all of it written in one commit; a batch id applied before is replayed.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

struct RuntimeHost;

ErrorCode dataset_apply_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                             vm::Slot& result);

}  // namespace tuvo::runtime

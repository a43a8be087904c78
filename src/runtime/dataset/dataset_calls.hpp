// The bodies of the runtime host calls that read outside data, as the dispatcher runs them:
// the argument count is already checked and the result slot is null on entry.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

struct RuntimeHost;

ErrorCode document_extract(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                           vm::Slot& result);

}  // namespace tuvo::runtime

namespace tuvo::runtime {

ErrorCode dataset_sqlite(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                         vm::Slot& result);

}  // namespace tuvo::runtime

namespace tuvo::runtime {

ErrorCode adapter_load(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                       vm::Slot& result);
ErrorCode adapter_fetch(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                        vm::Slot& result);

}  // namespace tuvo::runtime

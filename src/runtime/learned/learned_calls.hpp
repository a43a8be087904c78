// The learned-model host calls as the runtime dispatcher reaches them: one entry point per
// call, taking the host (for the store), the calling machine, the argument slots and count
// and the result slot. Each checks its argument count first.
#pragma once

#include <cstdint>

#include "bytecode/host_calls.hpp"
#include "platform/error_code.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {
struct RuntimeHost;
}

namespace tuvo::runtime::learned {

using LearnedCall = ErrorCode (*)(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);

ErrorCode rules_learn(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode rules_predict(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode rules_save(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode rules_add_counterexample(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode rules_inspect(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode rules_rollback(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode trees_fit(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode trees_predict(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode trees_explain(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode trees_save(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode trees_load(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);

// The entry point of a learned-model call, or `other` for any other call.
constexpr LearnedCall learned_call_entry(bytecode::HostCall call, LearnedCall other) {
  using bytecode::HostCall;
  switch (call) {
    case HostCall::rules_learn: return &rules_learn;
    case HostCall::rules_predict: return &rules_predict;
    case HostCall::rules_save: return &rules_save;
    case HostCall::rules_add_counterexample: return &rules_add_counterexample;
    case HostCall::rules_inspect: return &rules_inspect;
    case HostCall::rules_rollback: return &rules_rollback;
    case HostCall::trees_fit: return &trees_fit;
    case HostCall::trees_predict: return &trees_predict;
    case HostCall::trees_explain: return &trees_explain;
    case HostCall::trees_save: return &trees_save;
    case HostCall::trees_load: return &trees_load;
    default: return other;
  }
}

}  // namespace tuvo::runtime::learned

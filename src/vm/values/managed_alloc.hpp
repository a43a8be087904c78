// Typed allocators of managed objects. Each computes the object's bytes from its payload's
// capacities (overflow gives 16 before anything is charged), charges them to the machine's
// heap, allocates the shared record and registers it with the collector under its
// ManagedKind, handing the charge to the object's cell. The payload is moved in; on any
// failure it is dropped and nothing stays charged or registered.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/collector_records.hpp"

namespace tuvo::vm {

// The typed allocators: (allocator name, payload, ManagedKind). Each payload is declared in
// the header of the code that owns it.
#define TUVO_MANAGED_ALLOC_LIST(X)                          \
  X(alloc_joint_state, JointState, JointState)              \
  X(alloc_kernel, Kernel, Kernel)                           \
  X(alloc_network, Network, Network)                        \
  X(alloc_possibility, Possibility, Possibility)            \
  X(alloc_paths, PathSet, Paths)                            \
  X(alloc_adt, AdtObject, Adt)                              \
  X(alloc_value_object, ValueObject, ValueObject)           \
  X(alloc_training_result, TrainingResult, TrainingResult)  \
  X(alloc_posterior, Posterior, Posterior)                  \
  X(alloc_dataset, DatasetPlan, Dataset)                    \
  X(alloc_claim, ClaimRecord, ClaimRecord)                  \
  X(alloc_state_dist, StateDist, StateDist)                 \
  X(alloc_derivation, Derivation, Derivation)

#define TUVO_MANAGED_PAYLOAD_DECLARE(name, T, kind) struct T;
TUVO_MANAGED_ALLOC_LIST(TUVO_MANAGED_PAYLOAD_DECLARE)
#undef TUVO_MANAGED_PAYLOAD_DECLARE

// The bytes each allocator charges; none when the computation overflows.
std::optional<uint64_t> managed_bytes(const JointState& j);
std::optional<uint64_t> managed_bytes(const Kernel& k);
std::optional<uint64_t> managed_bytes(const Network& n);
std::optional<uint64_t> managed_bytes(const Possibility& p);
std::optional<uint64_t> managed_bytes(const PathSet& p);
std::optional<uint64_t> managed_bytes(const AdtObject& a);
std::optional<uint64_t> managed_bytes(const ValueObject& v);
std::optional<uint64_t> managed_bytes(const TrainingResult&);
std::optional<uint64_t> managed_bytes(const Posterior&);
std::optional<uint64_t> managed_bytes(const DatasetPlan&);
std::optional<uint64_t> managed_bytes(const ClaimRecord&);
std::optional<uint64_t> managed_bytes(const StateDist&);
std::optional<uint64_t> managed_bytes(const Derivation& d);

#define TUVO_MANAGED_ALLOC_DECLARE(name, T, kind) \
  Expected<Rc<T>, ErrorCode> name(ManagedContext& ctx, T payload);
TUVO_MANAGED_ALLOC_LIST(TUVO_MANAGED_ALLOC_DECLARE)
#undef TUVO_MANAGED_ALLOC_DECLARE

}  // namespace tuvo::vm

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
#include "vm/collector_records.hpp"

namespace tuvo::vm {

// The payloads, each declared in the header of the code that owns it.
struct JointState;
struct Kernel;
struct Network;
struct Possibility;
struct PathSet;
struct AdtObject;
struct ValueObject;
struct TrainingResult;
struct Posterior;
struct DatasetPlan;
struct ClaimRecord;
struct StateDist;
struct Derivation;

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

Expected<Rc<JointState>, ErrorCode> alloc_joint_state(ManagedContext& ctx, JointState payload);
Expected<Rc<Kernel>, ErrorCode> alloc_kernel(ManagedContext& ctx, Kernel payload);
Expected<Rc<Network>, ErrorCode> alloc_network(ManagedContext& ctx, Network payload);
Expected<Rc<Possibility>, ErrorCode> alloc_possibility(ManagedContext& ctx, Possibility payload);
Expected<Rc<PathSet>, ErrorCode> alloc_paths(ManagedContext& ctx, PathSet payload);
Expected<Rc<AdtObject>, ErrorCode> alloc_adt(ManagedContext& ctx, AdtObject payload);
Expected<Rc<ValueObject>, ErrorCode> alloc_value_object(ManagedContext& ctx, ValueObject payload);
Expected<Rc<TrainingResult>, ErrorCode> alloc_training_result(ManagedContext& ctx,
                                                              TrainingResult payload);
Expected<Rc<Posterior>, ErrorCode> alloc_posterior(ManagedContext& ctx, Posterior payload);
Expected<Rc<DatasetPlan>, ErrorCode> alloc_dataset(ManagedContext& ctx, DatasetPlan payload);
Expected<Rc<ClaimRecord>, ErrorCode> alloc_claim(ManagedContext& ctx, ClaimRecord payload);
Expected<Rc<StateDist>, ErrorCode> alloc_state_dist(ManagedContext& ctx, StateDist payload);
Expected<Rc<Derivation>, ErrorCode> alloc_derivation(ManagedContext& ctx, Derivation payload);

}  // namespace tuvo::vm

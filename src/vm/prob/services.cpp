// The default table of probabilistic services. The services of subsystems not built yet
// answer 22 after the step's own checks; their owners replace these entries.
#include "vm/prob/services.hpp"

#include "vm/prob/binary_state.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/conditioning.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/derivation_report.hpp"
#include "vm/prob/joint_build.hpp"
#include "vm/prob/joint_project.hpp"
#include "vm/prob/path_split.hpp"
#include "vm/prob/resolve.hpp"
#include "vm/prob/state_graph.hpp"
#include "vm/prob/verdicts.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kNo = ErrorCode::UnsupportedOperation;

template <class T>
Expected<T, ErrorCode> refused() {
  return unexpected(kNo);
}

// The initialisers must stay in the order in which the struct declares its fields. A field left
// out would be a null pointer that fails only when called, so a new field in the struct needs its
// line here too. Each function must match the signature of its field, whatever its own name, as
// with `mix_state_values` for `mix`.
const ProbabilisticServices kDefault = {
    .normalize_binary_state = &normalize_binary_state,
    .apply_binary_transform = &apply_binary_transform,
    .transform_state_dist = &transform_state_dist,
    .measure_by_mode = &measure_by_mode,
    .basis_probability = &basis_probability,
    .state_dist_probability = &state_dist_probability,
    .collapse_state_dist = &collapse_state_dist,
    .estimate_measure_probability = &estimate_measure_probability,
    .append_to_state_dist = &append_to_state_dist,
    .append_redundancy = &append_redundancy,
    .mix = &mix_state_values,
    .trace_distance = &trace_distance_values,
    .attenuate = &attenuate_state_value,
    .attenuate_state_dist = &attenuate_state_dist,
    .support = &state_dist_support_value,
    .expect = &expectation_record,
    .validate = &validate_value,
    .joint_build = &joint_build,
    .joint_project = &joint_project,
    .joint_condition = &joint_condition,
    .joint_sample = &joint_sample,
    .resolve = &resolve_value,
    .joint_build_finite = &build_finite_joint,
    .joint_rename = &joint_rename,
    .possibility_build = &build_possibility,
    .distribution_build = &build_distribution,
    .path_split = &path_split,
    .observe = &observe_value,
    .joint_condition_map = &joint_condition_map,
    .info_sample = &sample_value,
    .assume = &assume_value,
    .derivation_record = &derivation_record,
    .explain = &explain_derivation,
    .attach_derivation = &attach_derivation,
    .derive_binary_result = &derive_binary_result,
};

}  // namespace

// The table is constant and lives as long as the program, so a caller may keep the reference, or
// copy the table and replace single entries in the copy.
const ProbabilisticServices& default_probabilistic_services() { return kDefault; }

// The choice is between whole tables: a null entry in the machine's own table is not filled in
// from the default one. The pointer is read on each call, so a newly named table counts from the
// next call on.
const ProbabilisticServices& probabilistic_services(const Vm& vm) {
  return vm.prob_services ? *vm.prob_services : kDefault;
}

}  // namespace tuvo::vm

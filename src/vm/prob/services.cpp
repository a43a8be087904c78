// The default table of probabilistic services. The services of subsystems not built yet
// answer 22 after the step's own checks; their owners replace these entries.
#include "vm/prob/services.hpp"

#include "vm/prob/builders.hpp"
#include "vm/prob/conditioning.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/derivation_report.hpp"
#include "vm/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kNo = ErrorCode::UnsupportedOperation;

template <class T>
Expected<T, ErrorCode> refused() {
  return unexpected(kNo);
}

const ProbabilisticServices kDefault = {
    .normalize_binary_state = [](double, double, double) { return refused<BinaryState>(); },
    .apply_binary_transform = [](uint32_t, BinaryState) { return refused<BinaryState>(); },
    .transform_state_dist = [](Vm&, uint32_t, const Slot&) -> SlotResult { return kNo; },
    .measure_by_mode = [](Vm&, uint32_t, uint32_t, double) { return kNo; },
    .basis_probability = [](uint32_t, BinaryState) { return refused<double>(); },
    .state_dist_probability = [](Vm&, const Slot&) { return refused<double>(); },
    .collapse_state_dist = [](Vm&, const Slot&) { return refused<StateSnapshot>(); },
    .estimate_measure_probability = [](Vm&, const Slot&, uint32_t,
                                       uint32_t) { return refused<double>(); },
    .append_to_state_dist = [](Vm&, const Slot&, const Slot&) -> SlotResult { return kNo; },
    .append_redundancy = [](Vm&, const Slot&, const Slot&, uint32_t,
                            double) -> SlotResult { return kNo; },
    .mix = [](Vm&, const Slot&, const Slot&, double) { return refused<StateSnapshot>(); },
    .trace_distance = [](Vm&, const Slot&, const Slot&) { return refused<double>(); },
    .attenuate = [](Vm&, const Slot&, double) { return refused<StateSnapshot>(); },
    .attenuate_state_dist = [](Vm&, const Slot&, double) -> SlotResult { return kNo; },
    .support = [](Vm&, const Slot&, uint32_t) -> SlotResult { return kNo; },
    .expect = [](Vm&, const Slot&, double) -> SlotResult { return kNo; },
    .validate = [](Vm&, const Slot&, const Slot&) -> SlotResult { return kNo; },
    .joint_build = [](Vm&, std::span<const Slot>, std::string_view) -> SlotResult { return kNo; },
    .joint_project = [](Vm&, const Slot&, std::string_view) -> SlotResult { return kNo; },
    .joint_condition = &joint_condition,
    .joint_sample = [](Vm&, const Slot&) -> SlotResult { return kNo; },
    .resolve = [](Vm&, const Slot&) -> SlotResult { return kNo; },
    .joint_build_finite = &build_finite_joint,
    .joint_rename = [](Vm&, const Slot&, std::string_view,
                       std::string_view) -> SlotResult { return kNo; },
    .possibility_build = &build_possibility,
    .distribution_build = &build_distribution,
    .path_split = [](Vm&, const Slot&, uint32_t) { return kNo; },
    .observe = &observe_value,
    .joint_condition_map = &joint_condition_map,
    .info_sample = [](Vm&, const Slot&) -> SlotResult { return kNo; },
    .assume = &assume_value,
    .derivation_record = &derivation_record,
    .explain = &explain_derivation,
    .attach_derivation = &attach_derivation,
    .derive_binary_result = &derive_binary_result,
};

}  // namespace

const ProbabilisticServices& default_probabilistic_services() { return kDefault; }

const ProbabilisticServices& probabilistic_services(const Vm& vm) {
  return vm.prob_services ? *vm.prob_services : kDefault;
}

}  // namespace tuvo::vm

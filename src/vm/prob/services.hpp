// The services of probabilistic values that the step calls for the probabilistic opcodes, as
// one table of entry points. A machine uses the default table unless its `prob_services`
// names another one (tests install fakes there that record what the step passes). Entries
// whose subsystem is not built yet answer 22 (TUVO_ERR_UNSUPPORTED_OPERATION); the builders
// of possibilities, distributions and finite joints, the provenance constructors and the
// derivation record are the real ones.
//
// A service gives its result or a code; the step stores results and attaches derivations
// (the services never write registers, except `measure_by_mode` and `path_split`, whose
// contracts say so).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/exec/frames.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Derivation;

struct ProbabilisticServices {
  // ---- Two-level states and state distributions ----
  Expected<BinaryState, ErrorCode> (*normalize_binary_state)(double p, double d_re, double d_im);
  Expected<BinaryState, ErrorCode> (*apply_binary_transform)(uint32_t index, BinaryState state);
  SlotResult (*transform_state_dist)(Vm& vm, uint32_t index, const Slot& dist);
  // Writes register `dest` of the top frame itself.
  ErrorCode (*measure_by_mode)(Vm& vm, uint32_t dest, uint32_t mode, double p);
  Expected<double, ErrorCode> (*basis_probability)(uint32_t basis, BinaryState state);
  Expected<double, ErrorCode> (*state_dist_probability)(Vm& vm, const Slot& dist);
  Expected<StateSnapshot, ErrorCode> (*collapse_state_dist)(Vm& vm, const Slot& dist);
  Expected<double, ErrorCode> (*estimate_measure_probability)(Vm& vm, const Slot& dist,
                                                              uint32_t basis, uint32_t count);
  SlotResult (*append_to_state_dist)(Vm& vm, const Slot& left, const Slot& right);
  SlotResult (*append_redundancy)(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                                  double strength);
  Expected<StateSnapshot, ErrorCode> (*mix)(Vm& vm, const Slot& left, const Slot& right,
                                            double weight);
  Expected<double, ErrorCode> (*trace_distance)(Vm& vm, const Slot& left, const Slot& right);
  Expected<StateSnapshot, ErrorCode> (*attenuate)(Vm& vm, const Slot& state, double factor);
  SlotResult (*attenuate_state_dist)(Vm& vm, const Slot& dist, double factor);
  // The states of the support, as an array value.
  SlotResult (*support)(Vm& vm, const Slot& dist, uint32_t limit);
  // The expectation record of a state distribution whose P(1) the step computed.
  SlotResult (*expect)(Vm& vm, const Slot& dist, double p1);
  SlotResult (*validate)(Vm& vm, const Slot& value, const Slot& schema);

  // ---- Joint states, possibilities, paths and observation ----
  SlotResult (*joint_build)(Vm& vm, std::span<const Slot> components, std::string_view identity);
  SlotResult (*joint_project)(Vm& vm, const Slot& joint, std::string_view variables);
  SlotResult (*joint_condition)(Vm& vm, const Slot& joint, std::string_view variable,
                                const Slot& value);
  SlotResult (*joint_sample)(Vm& vm, const Slot& joint);
  SlotResult (*resolve)(Vm& vm, const Slot& value);
  SlotResult (*joint_build_finite)(Vm& vm, const Slot& rows, std::string_view names);
  SlotResult (*joint_rename)(Vm& vm, const Slot& joint, std::string_view old_name,
                             std::string_view new_name);
  SlotResult (*possibility_build)(Vm& vm, std::span<const Slot> alternatives);
  SlotResult (*distribution_build)(Vm& vm, std::span<const Slot> pairs);
  // May push a path entry and set `pc`.
  ErrorCode (*path_split)(Vm& vm, const Slot& condition, uint32_t target);
  // The observation of a target: with a label text and an observed value (`OBSERVE`), or
  // with a map of observations (`OBSERVE_MAP`, `observed` the map and `label` empty); `b` is
  // the destination register, which the re-runs of derived cells leave as it was.
  SlotResult (*observe)(Vm& vm, const Slot& target, const Slot& observed, std::string_view label,
                        bool map_form, uint32_t b);
  SlotResult (*joint_condition_map)(Vm& vm, const Slot& joint, const Slot& evidence);
  SlotResult (*info_sample)(Vm& vm, const Slot& value);

  // ---- Evidence and derivations ----
  SlotResult (*assume)(Vm& vm, const Slot& value, std::string_view label, bool evidence,
                       uint32_t line);
  SlotResult (*derivation_record)(Vm& vm, const Slot& value);
  SlotResult (*explain)(Vm& vm, const Slot& value);
  ErrorCode (*attach_derivation)(Vm& vm, uint32_t dest, uint32_t kind, std::string_view operation,
                                 std::span<const Rc<Derivation>> inputs, uint32_t line,
                                 uint32_t exactness, std::string_view summary);
  ErrorCode (*derive_binary_result)(Vm& vm, uint32_t dest, std::string_view operation,
                                    const Rc<Derivation>& left, const Rc<Derivation>& right,
                                    uint32_t line, std::string_view summary);
};

// The table of the built services.
const ProbabilisticServices& default_probabilistic_services();

// The table the machine uses.
const ProbabilisticServices& probabilistic_services(const Vm& vm);

}  // namespace tuvo::vm

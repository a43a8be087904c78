// The builders of possibilities, distributions and table joints: the bodies of
// POSSIBILITY_BUILD, DISTRIBUTION_BUILD and JOINT_BUILD_FINITE, shared with the information
// decoder. Each checks every element before anything is allocated, captures the kept values
// into the machine under one snapshot context and takes a fresh source identity from the
// machine's dependency-identity counter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Whether values of this kind may be alternatives, distribution values or joint-table cells
// (not joint_state, kernel, network, function, task or state_dist).
bool admissible_alternative(const Value& v);

// The distinct alternatives (first occurrences, in order): 13 with none, 4 for an excluded
// kind.
SlotResult build_possibility(Vm& vm, std::span<const Slot> alternatives);

// A distribution from [value, weight] pairs, the weights stored as given: 24 with none, for a
// weight that is not finite and above 0, a repeated value or a sum farther than 1e-12 from 1;
// 4 for a pair that is not a two-element array, an excluded value or a non-number weight.
SlotResult build_distribution(Vm& vm, std::span<const Slot> pairs);

// The pieces of a names list: split at every "," and ";", empty pieces skipped, the Unicode
// white space at the start of each piece removed (white space at its end stays). A piece of
// white space only comes back empty.
std::vector<std::string_view> split_name_list(std::string_view text);

// A dependency identity "kind:names": the kind (0 independent, 1 correlated, 2 conditional)
// and exactly `expected` names in text order. 13 for a malformed text or a wrong count, 3 for
// a repeated name.
struct DependencyIdentity {
  uint32_t kind = 0;
  std::vector<std::string> names;
};
Expected<DependencyIdentity, ErrorCode> parse_dependency_identity(std::string_view text,
                                                                  uint64_t expected);

// A table joint over the names text from `rows` × `variables` values (row by row, each row in
// the text's name order) and one weight per row; equal rows merge, weights are divided by
// their sum.
// 13 for no rows or a names text that is malformed or names another count, 24 for a weight
// that is not finite and above 0 or a sum farther than 1e-12 from 1, 4 for an excluded value
// kind or a column whose kinds differ, or the code of a capture or allocation.
SlotResult build_joint_state(Vm& vm, std::string_view names, std::span<const Slot> values,
                             std::span<const double> weights, uint64_t rows, uint64_t variables);
// The same record before it is allocated (dependency 1, flags 15), for callers that change a
// field first.
Expected<JointState, ErrorCode> table_joint_record(Vm& vm, std::string_view names,
                                                   std::span<const Slot> values,
                                                   std::span<const double> weights, uint64_t rows,
                                                   uint64_t variables);

// JOINT_BUILD_FINITE: a table joint from an array of rows [v1 … vk, weight].
SlotResult build_finite_joint(Vm& vm, const Slot& rows, std::string_view names);

// A copy of a joint's record that the caller holds alone (to change before allocating it).
Expected<JointState, ErrorCode> reclaim_unique_joint(const Slot& joint);

}  // namespace tuvo::vm

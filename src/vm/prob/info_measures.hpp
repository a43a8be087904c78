// How much uncertainty the variables of a joint state carry, in bits: the entropy of the joint
// law of a set of variables (`marginal_entropy`), and the host calls built on it, entropy,
// conditional entropy and mutual information. Each result carries an operation node.
//
// Work is paid for before it is done: a table of r rows grouped over k columns charges
// r × r × k units to the instruction count (the cost of grouping by a scan of the groups
// found so far) and 16 bytes per row to the heap while it runs. The grouping itself finds a
// row's group through a hash index that agrees with value equality, so its groups, their
// order and their sums are the scan's while large tables cost linear time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The column of the first variable whose name is byte-for-byte `name`, or nothing.
std::optional<uint64_t> variable_column(const std::vector<Rc<StringObject>>& names,
                                       std::string_view name);

// The revision a measured input was read at: its information cell's (read under the cell's
// lock), else its node's, else the machine's current observation revision.
uint64_t input_revision(const Vm& vm, const Slot& input);

// The columns of the variables named by the array in `names_arg`, sorted ascending. 4 when it
// is not an array or an element is not a string; 39 for an empty array, more elements than
// `names`, a name that no variable has, or one named twice.
Expected<std::vector<uint64_t>, ErrorCode> variable_columns(
    const std::vector<Rc<StringObject>>& names, const Slot& names_arg);

// The entropy in bits of the joint law of `columns` (non-empty, sorted, each below the
// variable count). 17 when the work units overflow or exceed what the instruction limit
// leaves, 16 when the heap refuses the group table, 24 for a NaN, infinite or negative weight,
// weights not summing to 1 within 1e-12 or a non-finite or negative entropy, 22 for a component
// joint whose components do not match its names or that holds a possibility without weights
// or an excluded kind, 19 when the machine's task is cancelled before units are charged.
// Units charged stay charged on failure; the heap charge never outlives the call.
Expected<double, ErrorCode> marginal_entropy(Vm& vm, const JointState& joint,
                                             std::span<const uint64_t> columns);

// The last check of every measure: 24 for a NaN or infinite value or one below -1e-10; else the
// value, with anything not above 0 (a rounding residue, -0) given as +0.
Expected<double, ErrorCode> finish_measure(double value);

// The one handler of the three measures, picked by host-call index: (joint, names) for the
// entropy, (joint, names, given) for the conditional entropy, (joint, names_a, names_b) for the
// mutual information. The joint is read through its information cell when it is bound to one.
// 4 for a wrong argument count or a first argument that is no joint state, the codes of
// `variable_columns` and `marginal_entropy`, 24 for a combined result out of range, 16 or the
// collector's code when the node cannot be made. `out` is written only on success.
ErrorCode information_measure(Vm& vm, uint32_t index, const Slot* args, uint64_t argc, Slot& out);

// The three host calls, each `information_measure` under its own index.
ErrorCode core_entropy(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode core_conditional_entropy(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode core_mutual_information(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm

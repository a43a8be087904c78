// Running a dataset plan and describing it.
//
// `materialize_plan` walks a plan from the node asked for down to its source, evaluating
// each node's parent first, and applies the node's operation to the parent's rows. In plain
// mode (no `dataset_row_budget` on the machine) it only computes rows; in tracked mode it
// also charges row units against the budget, enforces the row limits, gives every derived
// row a provenance node (`row_provenance`) and appends a `DatasetExclusion` for every
// dropped row that has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/value.hpp"

namespace tuvo::vm {

struct Vm;

// The most rows a tracked source or result may have, and the longest label.
inline constexpr uint64_t kTrackedRowLimit = 100'000;
inline constexpr uint64_t kLabelLimit = uint64_t{1} << 26;  // 64 MiB

using Rows = std::vector<Slot>;

// The rows of the plan, or the first failure's status.
Expected<Rows, ErrorCode> materialize_plan(Vm& vm, const DatasetPlan& plan);

// Attaches the row's provenance node in tracked mode: operation `operation`, the
// derivations of `inputs` (one or two slots) as its inputs, and the label `label` when
// given (join and group ids), else the first input's label (37 when it has none).
ErrorCode row_provenance(Vm& vm, Slot& row, std::string_view operation,
                         std::initializer_list<const Slot*> inputs,
                         std::optional<std::string_view> label = std::nullopt);

// The description of a plan as nested maps.
SlotResult explain_plan(Vm& vm, const DatasetPlan& plan);

}  // namespace tuvo::vm

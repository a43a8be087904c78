// How the runtime calls back into a running machine to run a named plan function of the
// chunk and take its rows (dataset queries). Imported derivations are in
// prob/derivation_import.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The most rows a plan function may return.
inline constexpr uint64_t kPlanRowLimit = 100'000;
// The plan budget while a plan function runs.
inline constexpr uint64_t kHostPlanBudget = 5'000'000;

// Runs the first function of the chunk named `name` with the arguments (restricted, with the
// plan budget set) and leaves its result, an array of at most 100,000 maps, in `out`; on
// failure `out` is the empty slot with the code: 34 no such function, 4 an arity mismatch or
// a result that is not an array of maps, 17 too many rows, or the call's own code. Register 0
// of the caller's frame and the plan budget are restored on every path;
// `exclusions` keeps what a successful call added and is emptied otherwise.
void call_function_for_host(Slot& out, Vm& vm, std::string_view name, const Slot* args,
                            uint64_t argc);

}  // namespace tuvo::vm

// The walk-forward evaluation host call: the program supplies a model as two of its own
// functions, `fit` and `predict`, and the rows; the handler cuts the rows into time-ordered
// folds, fits and predicts on each through the calling machine and returns one record per
// fold with metrics and a digest of every fitted model.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The step's dedicated route: (rows, model, split). On success the result map is in `out`;
// on failure nothing is written and the destination register keeps its value.
ErrorCode evaluation_walk_forward(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest,
                                  Slot& out);

namespace eval {

// Runs program function `function` to completion in restricted mode, with register `dest`
// of the caller's frame as its return register; both restricted counters and the register
// are restored whatever the outcome.
ErrorCode evaluation_call(Vm& vm, uint32_t function, std::span<const Slot> args, uint32_t dest,
                          Slot& out);

}  // namespace eval
}  // namespace tuvo::vm

// Training: the batch update shared by every entry point, `train_epochs`, and the host calls
// train, update and resume behind the step's dedicated routes.
//
// A run calls the model and loss functions once per item under the tape, seeds the loss's
// backward pass with 1/L (L the batch length), sums the items' gradients into the batch mean,
// applies the optimizer and appends a step record. A failed run writes nothing to the result
// slot and leaves the destination register and the given values as they were.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The status a successful run reports: all bits set.
inline constexpr ErrorCode kTrainingSuccess = static_cast<ErrorCode>(0xFFFFFFFFu);

// Runs `epochs` epochs over items 0..count-1 of `data` (an array or lazy value), each epoch one
// batch over all of them, continuing `training_result` (a training_result value) from its
// parameters and its last step's optimizer state. On success a new training result (no side
// data) is in `out` and the status is kTrainingSuccess; otherwise the failure's code.
[[nodiscard]] ErrorCode train_epochs(Vm& vm, const Slot& training_result, const Slot& data,
                                     uint64_t count, uint64_t epochs, uint32_t dest, Slot& out);

// train(model, data, loss, optimizer, parameters [, epochs [, batch_size]]).
ErrorCode train_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);
// update(training_result, data, epochs).
ErrorCode update_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);
// resume(training_result, step).
ErrorCode resume_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);

}  // namespace tuvo::vm

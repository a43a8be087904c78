// Observation of information cells: setting a source cell's value and recomputing, in
// dependency order, every derived cell the machine still reaches, all committed under one new
// revision. Cell locks are taken one at a time, never two together.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct InformationRecord;

// Observes the source cell that `target` is bound to with `observed` (a value, or an
// evidence map). Bytecode version 5 and up conditions an unshared cell's value on the
// evidence; otherwise the observed value itself becomes the value when the cell admits it.
// `b` is the register the training and method re-runs return into: the observing opcode's
// destination, 0 for callers without one; that register is put back after every re-run.
// On success `observations` grows by one and the result is a copy of `target`, still bound
// to its cell. Codes: 13 no cell or a derived cell, 30 while two or more paths are live or
// for an uncertain observed value, 29 no admissible match, 39 a shared cell observed with
// anything but a two-element array, and those of conditioning and `propagate_observation`.
// A failure changes no cell and neither counter.
SlotResult observe_cell(Vm& vm, const Slot& target, const Slot& observed, uint32_t b);

// Gives `cell` the value `value` and recomputes the derived cells that depend on it and are
// reachable from the frames' registers, `result` and the live registrations; then appends one
// history entry to each changed cell and commits under `revision` + 1, which becomes the
// machine's `revision`. Ok, or the first failure (4, 16, 18, 22 or a recompute's code) with
// nothing changed.
[[nodiscard]] ErrorCode propagate_observation(Vm& vm, const Rc<InformationRecord>& cell,
                                              const Slot& value, uint32_t b);

}  // namespace tuvo::vm

// The runner that starts a live instance: the program is run to its end on a machine that
// may register cells for later observation, and the machine is kept in the registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/bridge.hpp"
#include "platform/expected.hpp"
#include "runtime/live_instances.hpp"

namespace tuvo::cli {

// Decodes and runs the program with the request's limits, its output captured, and enters
// the machine under a new handle "tuvoprog_{prefix}_{n}". A program that fails (or whose
// registrations cannot be inspected) leaves nothing behind; one that fails before its
// handle is formed uses up no number.
Expected<std::string, runtime::ErrorPayload> run_program_for_live(runtime::LiveInstances& live,
                                                                  std::span<const uint8_t> bytes,
                                                                  const VmControls& controls);

}  // namespace tuvo::cli

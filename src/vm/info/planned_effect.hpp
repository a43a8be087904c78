// The record in a slot's planned-effect link: a named effect over a captured payload whose
// executions are recorded once per observation revision (collector kind 20, ManagedKind 6).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct PlannedEffectState {
  std::vector<std::pair<uint64_t, Slot>> executions;  // (revision, outcome)
  uint64_t execution_count = 0;
  Slot payload;
};

struct PlannedEffect {
  Rc<StringObject> kind;  // never empty
  uint64_t id = 0;
  PoisonLock lock;  // guards `state`
  PlannedEffectState state;
};

}  // namespace tuvo::vm

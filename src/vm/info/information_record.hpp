// The record in a slot's information link: a reactive cell with an identity, a current value,
// a revision and a history (collector kind 18, ManagedKind 3).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct InformationState {
  std::vector<std::pair<uint64_t, Slot>> history;  // (revision, earlier value)
  std::optional<Slot> first_operand;
  std::optional<Slot> second_operand;
  Slot current;
  uint64_t information_id = 0;
  uint64_t source_id = 0;
  uint64_t revision = 0;
  Rc<InformationRecord> first_dependency;
  Rc<InformationRecord> second_dependency;
  uint32_t relationship = 0;  // 0 exact, 1 same_dependency, 2 explicit_joint
  uint32_t exactness = 0;     // 0 exact, 1 sample, 2 approximate
  uint32_t kind = 0;
  uint32_t further = 0;
  uint8_t has_dependents = 0;
  // Kept by the observation engine; zero or clear in a cell made by `information_new`.
  uint32_t generation = 0;      // a derived cell: the larger of its inputs' generations
  uint32_t both_inputs = 0;     // 1 when both input cells are present
  uint32_t recompute_mode = 0;  // 0 source, 1 binary, 2 comparison, 3 unary, 4 training, 5 method
  uint32_t op = 0;              // the operator or method code the recompute step is given
  uint8_t shared = 0;           // set on cells copied into the shared domain
};

struct InformationRecord {
  PoisonLock lock;  // guards `state`
  InformationState state;
};

}  // namespace tuvo::vm

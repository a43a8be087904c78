// The payloads of `generator` and `future` values: a suspended function with its saved
// registers, changed under the object's lock (ManagedKind 4 and 5).
#pragma once

#include <cstdint>
#include <vector>

#include "vm/managed_lock.hpp"
#include "vm/value.hpp"

namespace tuvo::vm {

struct GeneratorState {
  std::vector<Slot> saved_registers;  // register 0 holds null while saved
  uint64_t resume_pc = 0;
  uint32_t function = 0;
  bool finished = false;
};

struct GeneratorObject {
  PoisonLock lock;
  GeneratorState state;
};

struct FutureState {
  std::vector<Slot> saved_registers;  // the result is in register 0 once done
  uint64_t resume_pc = 0;
  uint32_t function = 0;
  bool done = false;
  bool runnable = true;
  bool queued = false;
};

struct FutureRecord {
  PoisonLock lock;
  FutureState state;
};

}  // namespace tuvo::vm

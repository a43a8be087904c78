// The payloads of `generator` and `future` values: a suspended function with its saved
// registers, changed under the object's lock (ManagedKind 4 and 5).
#pragma once

#include <cstdint>
#include <vector>

#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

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

// A future: the suspended registers of an asynchronous body (register 0 holds the future
// itself while it runs), or, for a built-in kind (function all bits set), the kind's name in
// slot 0 and its operands after it. Once done, slot 0 holds the result.
struct FutureState {
  std::vector<Slot> slots;
  uint64_t resume_pc = 0;
  uint32_t function = 0;
  bool done = false;
  bool ready = true;    // set at creation and when queued; cleared when the body awaits
  bool queued = false;  // in the machine's ready queue
};

struct FutureRecord {
  PoisonLock lock;
  FutureState state;
};

// The saved slots of a suspended generator or future (lock held).
inline std::vector<Slot>& suspended_slots(GeneratorState& s) { return s.saved_registers; }
inline std::vector<Slot>& suspended_slots(FutureState& s) { return s.slots; }

}  // namespace tuvo::vm

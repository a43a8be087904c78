// The records behind the object-model variants: value objects (immutable instances of a
// `value` descriptor) and class instances (a shared handle, the instance's identity, naming a
// weakly held `ArenaEntry` that stores the fields and is owned by the machine's class arena).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bytecode/objects.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

using DescriptorRef = std::shared_ptr<const bytecode::Descriptor>;

// Payload of `value` (ManagedKind 13): the descriptor and one set slot per field.
struct ValueObject {
  DescriptorRef descriptor;
  std::vector<Slot> fields;
};

// The identity token of a machine: compared by address only.
struct VmIdentityToken {};

struct ArenaEntry;

// Payload of `class`: the instance's identity.
struct ClassHandle {
  DescriptorRef klass;
  Rc<VmIdentityToken> vm_identity;
  Weak<ArenaEntry> entry;
};

// The state of one class instance. Only the machine's class arena holds it strongly.
struct ArenaEntry {
  Weak<ClassHandle> instance;
  HeapCharge charge;
  PoisonLock lock;            // guards `fields`
  std::vector<Slot> fields;   // an unwritten field holds the empty slot
  std::atomic<uint8_t> complete{0};
  std::atomic<uint8_t> phase{0};
  std::atomic<uint8_t> dirty{0};
};

}  // namespace tuvo::vm

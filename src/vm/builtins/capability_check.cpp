// The capability test of the built-in host calls.
#include "vm/builtins/capability_check.hpp"

#include <atomic>

#include "vm/objects/capability.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

std::atomic<CapabilityCheck> g_test_check{nullptr};

// The machine's check over the shared cells the program made.
bool machine_has_capability(const Vm& vm, std::string_view name) {
  return has_capability(vm.shared_cells, name);
}

}  // namespace

bool builtin_has_capability(const Vm& vm, std::string_view name) {
  if (CapabilityCheck check = g_test_check.load(std::memory_order_acquire)) return check(vm, name);
  return machine_has_capability(vm, name);
}

void set_capability_check_for_testing(CapabilityCheck check) {
  g_test_check.store(check, std::memory_order_release);
}

}  // namespace tuvo::vm::builtins

// The evidence node of values that enter from outside.
#include "vm/builtins/provenance.hpp"

#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::builtins {

// Builds the node in a local Derivation and moves it to the heap at the end. The five strings are
// made first, and the chain stops at the first failure, reported as Oom whatever the cause. The
// serial is taken after them, so a failed string uses up no number, though a failed
// alloc_derivation does.
Expected<Rc<Derivation>, ErrorCode> new_provenance_value(Vm& vm, std::string_view operation,
                                                         std::string_view label) {
  Derivation d;
  auto make = [&](std::string_view s, Rc<StringObject>& field) {
    auto made = new_string(*vm.heap, s);
    if (!made) return false;
    field = std::move(*made);
    return true;
  };
  if (!make(operation, d.operation) || !make(label, d.label) || !make("", d.function) ||
      !make("root", d.summary) || !make("none", d.reason)) {
    return unexpected(ErrorCode::Oom);
  }
  d.gradient = make_rc<GradientCell>();
  d.serial = ++vm.last_derivation_id;
  d.lineage = vm.lineage;
  d.revision = vm.revision;
  d.kind = 0;       // evidence
  d.exactness = 0;  // exact
  d.outcome = 0;    // success
  d.line = 0;
  ManagedContext ctx = managed_context(vm);
  return alloc_derivation(ctx, std::move(d));
}

}  // namespace tuvo::vm::builtins

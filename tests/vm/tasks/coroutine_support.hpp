// Runs assembly programs for the tests of lazy sequences, bootstrap, generators and futures,
// through the loop's fast forms and through the general step alike.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vm/exec/vm.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::testing {

struct ProgramRun {
  ErrorCode code = ErrorCode::Ok;
  std::string output;
  std::unique_ptr<Vm> vm;
};

// `general` keeps every instruction on the general step (a collection rule that is not known
// to be idle).
inline ProgramRun run_program(std::string_view text, bool general) {
  ProgramRun r;
  r.vm = machine(assemble_text(text));
  capture_output(*r.vm);
  if (general) r.vm->instance_count = 1'000'000;
  r.code = run_vm(*r.vm);
  r.output = captured_output(*r.vm).value_or("");
  return r;
}

}  // namespace tuvo::vm::testing

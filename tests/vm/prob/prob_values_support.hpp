// A machine and small value builders for the tests of joint states, possibilities, draws and
// path splits, and the code of a program run (with its printed output).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vm/values/display.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/objects/object_model_support.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::prob_testing {

using namespace tuvo::vm::testing;

class ProbValues : public ::testing::Test {
 protected:
  ProbValues() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  static Slot num(double d) { return Slot(Value::number(d)); }
  static Slot boolean(bool b) { return Slot(Value::boolean(b)); }
  static Slot str(const char* s) { return Slot(Value::string(arc_str_from(s))); }
  static Slot state(double p) { return Slot(Value::state(BinaryState{p, 0, 0})); }
  Slot arr(std::vector<Slot> items) { return ok(new_array_value(*vm_, std::move(items))); }
  // The slot of a result that must have succeeded.
  static Slot ok(SlotResult r) {
    EXPECT_TRUE(r.ok()) << "code " << static_cast<int>(r.error());
    return r.ok() ? std::move(r.slot) : Slot();
  }
  static ErrorCode code(const SlotResult& r) { return r.ok() ? ErrorCode::Ok : r.error(); }

  Slot possibility(std::vector<Slot> alternatives) {
    return ok(build_possibility(*vm_, alternatives));
  }
  // A distribution from (value, weight) pairs.
  Slot distribution(std::vector<std::pair<Slot, double>> pairs) {
    std::vector<Slot> items;
    for (auto& [v, w] : pairs) items.push_back(arr({v, num(w)}));
    return ok(build_distribution(*vm_, items));
  }
  // A table joint from rows [v1 .. vk, weight] over the names text.
  Slot table(std::vector<std::vector<Slot>> rows, const char* names) {
    std::vector<Slot> items;
    for (auto& r : rows) items.push_back(arr(r));
    return ok(build_finite_joint(*vm_, arr(items), names));
  }

  std::unique_ptr<Vm> vm_;
};

// The value as PRINT writes it (without the line end).
inline std::string display_text(const Slot& s) {
  auto text = display_value(s, 1 << 20);
  return text ? *text : "<display failed>";
}

// The code and the printed output of an assembly program.
inline object_testing::RunResult run_program(const std::string& text) {
  return object_testing::run_text(text);
}

// A program (HALT is appended) with the code it ends with and what it prints.
struct ProgramCase {
  const char* name;
  std::string program;
  ErrorCode code;
  const char* output;
};
inline void expect_programs(std::span<const ProgramCase> cases) {
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_program(c.program + "HALT\n");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, c.output);
  }
}

}  // namespace tuvo::vm::prob_testing

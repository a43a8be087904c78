// Builders shared by the evaluation tests: plain JSON values written compactly, and a
// machine whose model functions read their behaviour from the data they are given.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "vm/exec/vm_test_support.hpp"
#include "vm/eval/eval_json.hpp"
#include "vm/eval/walk_forward.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::eval_testing {

using eval::Json;

inline Json n(double d) { return Json::of_number(d); }
inline Json s(std::string t) { return Json::of_string(std::move(t)); }
inline Json b(bool v) { return Json::of_bool(v); }
inline Json arr(std::initializer_list<Json> items = {}) { return Json::of_array(items); }
inline Json obj(std::initializer_list<std::pair<const std::string, Json>> members = {}) {
  return Json::of_object(members);
}

inline Slot to_slot(Vm& vm, const Json& j) {
  SlotResult r = eval::evaluation_json_to_value(vm, j);
  EXPECT_TRUE(r.ok()) << static_cast<int>(r.error());
  return std::move(r.slot);
}

// Function indices of the evaluation machine.
enum Fn : uint32_t {
  kMain = 0,
  kFitConstant = 1,    // {"payload": 1, "calculation_version": "v1"}
  kPredictZero = 2,    // {"value": 0}
  kFitFromRows = 3,    // the `fit` feature of the first training row
  kPredictFromRow = 4, // the `p` feature of the test row
  kFitTwoParams = 5,
  kFitPrints = 6,      // PRINT, then as kFitConstant
  kFitPushes = 7,      // array_push onto the training rows
  kFitSetsMap = 8,     // map_set on a new map
  kFitReadsMaps = 9,   // map_new and map_get, then as kFitConstant
};

inline constexpr const char* kProgram = R"(.version 2
.function main 0 8
HALT
.function fit_constant 3 8
LOAD_CONST R3 payload
LOAD_CONST R4 1
LOAD_CONST R5 calculation_version
LOAD_CONST R6 v1
HOST_CALL map_new R3 4 R7
RETURN R7
.function predict_zero 2 6
LOAD_CONST R2 value
LOAD_CONST R3 0
HOST_CALL map_new R2 2 R4
RETURN R4
.function fit_from_rows 3 8
MOVE R3 R0
LOAD_CONST R4 0
HOST_CALL index_get R3 2 R5
LOAD_CONST R6 features
HOST_CALL map_get R5 2 R3
LOAD_CONST R4 fit
HOST_CALL map_get R3 2 R7
RETURN R7
.function predict_from_row 2 6
MOVE R2 R1
LOAD_CONST R3 p
HOST_CALL map_get R2 2 R4
RETURN R4
.function fit_two 2 4
RETURN R0
.function fit_prints 3 8
PRINT R2
LOAD_CONST R3 payload
LOAD_CONST R4 1
LOAD_CONST R5 calculation_version
LOAD_CONST R6 v1
HOST_CALL map_new R3 4 R7
RETURN R7
.function fit_pushes 3 8
MOVE R3 R0
LOAD_CONST R4 1
HOST_CALL array_push R3 2 R5
RETURN R5
.function fit_sets 3 8
HOST_CALL map_new R3 0 R3
LOAD_CONST R4 k
LOAD_CONST R5 1
HOST_CALL map_set R3 3 R6
RETURN R6
.function fit_reads 3 8
LOAD_CONST R3 payload
LOAD_CONST R4 1
LOAD_CONST R5 calculation_version
LOAD_CONST R6 v1
HOST_CALL map_new R3 4 R7
MOVE R3 R7
LOAD_CONST R4 payload
HOST_CALL map_get R3 2 R5
RETURN R7
)";

inline std::unique_ptr<Vm> eval_machine() {
  auto vm = testing::machine(testing::assemble_text(kProgram));
  capture_output(*vm);
  return vm;
}

}  // namespace tuvo::vm::eval_testing

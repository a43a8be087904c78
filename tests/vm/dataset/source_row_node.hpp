// The provenance node a dataset query gives a source row, for tests of tracked mode.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::testing_dataset {

inline Rc<Derivation> source_row_node(Vm& vm, std::string_view label) {
  auto d = new_derivation(vm, kDerivationEvidence, "dataset_source", {}, label, 0, 0, "source_row",
                          0, "none");
  EXPECT_TRUE(d.has_value());
  auto n = alloc_derivation(vm, std::move(*d));
  EXPECT_TRUE(n.has_value());
  return *n;
}

}  // namespace tuvo::vm::testing_dataset

// derive_binary_result: the weaker warrant of the two inputs decides the new node's kind,
// exactness and outcome.
#include <gtest/gtest.h>

#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/derivation_report.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::derivation_lattice_test {
namespace {

using namespace tuvo::vm::testing;

// Exercises derive_binary_result on hand-built nodes and reads the new node back from register 3
// of the top frame. This helper sets just the three fields that the cases vary, so the inputs come
// from no executed instruction. The table test checks kind, exactness, outcome and status
// together, because the status name is computed from the finished node. The second test runs out
// of memory on purpose and looks at what the register still holds.
Rc<Derivation> node(uint32_t kind, uint32_t exactness, uint32_t outcome = kOutcomeSuccess) {
  auto d = make_rc<Derivation>();
  d->kind = kind;
  d->exactness = exactness;
  d->outcome = outcome;
  return d;
}

TEST(DerivationLattice, TheWeakerInputDecides) {
  const Rc<Derivation> observed = node(kDerivationObservation, kExact);
  const Rc<Derivation> assumed = node(kDerivationAssumption, kApproximate);
  const Rc<Derivation> sampled = node(kDerivationSample, kSampled);
  // Differs from `observed` in outcome alone, so the "unknown" row can only come from the outcome.
  const Rc<Derivation> unresolved = node(kDerivationObservation, kExact, kOutcomeUnresolved);
  struct Case {
    const char* name;
    Rc<Derivation> left, right;
    uint32_t kind, exactness, outcome;
    const char* status;
  } cases[] = {
      {"observed with none", observed, {}, kDerivationOperation, kExact, kOutcomeSuccess, "exact"},
      {"observed with observed", observed, observed, kDerivationObservation, kExact, kOutcomeSuccess, "observed"},
      {"an unresolved input", unresolved, observed, kDerivationOperation, kExact, kOutcomeUnresolved, "unknown"},
      {"assumption with sample", assumed, sampled, kDerivationSample, kSampled, kOutcomeSuccess, "sampled"},
      {"observed with assumption", observed, assumed, kDerivationAssumption, kApproximate, kOutcomeSuccess, "modeled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = machine(make_chunk({ins(Opcode::HALT)}));
    ASSERT_EQ(derive_binary_result(*vm, 3, "mix", c.left, c.right, 4, "w=1"), ErrorCode::Ok);
    const Derivation& d = *vm->frames.back().registers[3].derivation;
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.exactness, c.exactness);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(derivation_status_name(derivation_level(d)), c.status);
    // An absent right input is not counted, while the same node passed on both sides counts twice.
    EXPECT_EQ(d.inputs.size(), c.right ? 2u : 1u);
    EXPECT_EQ(d.summary->view(), "w=1");
  }
  EXPECT_EQ(derivation_status_name(derivation_level(*unresolved)), "unknown");
}

TEST(DerivationLattice, ARefusedNodeKeepsTheOldLink) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  Rc<Derivation> old = node(kDerivationEvidence, kExact);
  vm->frames.back().registers[3].derivation = old;
  // The limit equals what is already in use, so the new node has no room.
  ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm)), ErrorCode::Ok);
  EXPECT_EQ(derive_binary_result(*vm, 3, "mix", {}, {}, 1, ""), ErrorCode::Oom);
  // Compares pointers, so an equal copy of the old node would not pass.
  EXPECT_EQ(vm->frames.back().registers[3].derivation.get(), old.get());
}

}  // namespace
}  // namespace tuvo::vm::derivation_lattice_test

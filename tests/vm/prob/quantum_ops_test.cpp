// Measurements, channels and observables, and the operations on multi-qubit states: their
// results, their refusals (kinds 4, shapes and contents 39) and the heap they charge.
#include <gtest/gtest.h>

#include <cmath>

#include "quantum_support.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::quantum_ops_test {
namespace {

using namespace quantum_testing;
// The matrix rows of the quantum helpers, not the dataset rows of the same name.
using quantum_testing::Rows;

// Each test gets a fresh fixture, and so its own machine with the states zero, one and plus and
// the measurement z_povm already built on it. Values go in as rows of numbers, become tensors, and
// become quantum values through the same dispatcher that the calls under test use. Results are
// compared as printed text where they are exact, and entry by entry or within a tolerance where
// square roots round. Refusals go through fails, which also checks that the output slot stayed
// null. The last two tests compare the heap count before and after, so what they build before that
// reading matters.
const Rows kZero = {{1, 0}, {0, 0}};
const Rows kOne = {{0, 0}, {0, 1}};
const Rows kPlus = {{0.5, 0.5}, {0.5, 0.5}};
// Symmetric and its own inverse, so it serves both as an observable and as the only operator of a
// trace-preserving channel.
const Rows kFlip = {{0, 1}, {1, 0}};

// The members are built by host calls on vm, which works because the base class, and with it the
// machine, is constructed first. They are also destroyed before it.
class QuantumOps : public QuantumCalls {
 protected:
  Slot zero = state(kZero);
  Slot one = state(kOne);
  Slot plus = state(kPlus);
  Slot z_povm = povm_of({kZero, kOne});
};

TEST_F(QuantumOps, PovmChecks) {
  EXPECT_TRUE(z_povm.value.is(Variant::Povm));
  // A lone effect sums to {{1, 0}, {0, 0}}, not to the identity.
  EXPECT_EQ(fails(HostCall::povm, {list({real(kZero)})}), ErrorCode::InvalidParameters);
  // These two do sum to the identity (1.5 - 0.5 = 1 on both diagonal places), but each has an
  // eigenvalue of -0.5, so completeness alone is not enough.
  EXPECT_EQ(fails(HostCall::povm, {list({real({{1.5, 0}, {0, -0.5}}), real({{-0.5, 0}, {0, 1.5}})})}),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::povm, {list({})}), ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::povm, {list({num(5)})}), ErrorCode::Type);
  // A valid first effect does not hide the wrong kind of the second.
  EXPECT_EQ(fails(HostCall::povm, {list({real(kZero), num(5)})}), ErrorCode::Type);
  // The sides differ, 2 against 3, so there is no sum to compare with the identity.
  EXPECT_EQ(fails(HostCall::povm, {list({real(kZero), real({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}})})}),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::povm, {list({real({{1, 0}})})}), ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::povm, {real(kZero)}), ErrorCode::Type);
  // An imaginary part that does not cancel breaks completeness.
  EXPECT_EQ(fails(HostCall::povm, {list({complex({{1, C(0, 0.5)}, {C(0, -0.5), 1}}),
                                         complex({{0, 0}, {0, 0}})})}),
            ErrorCode::InvalidParameters);
}

TEST_F(QuantumOps, ChannelAndObservableChecks) {
  EXPECT_TRUE(channel_of({kFlip}).value.is(Variant::Channel));
  // The square of diag(1, 0.5) is diag(1, 0.25), which loses trace from the second level.
  EXPECT_EQ(fails(HostCall::channel, {list({real({{1, 0}, {0, 0.5}})})}), ErrorCode::InvalidParameters);
  // Two damped halves preserve the trace together.
  const double h = std::sqrt(0.5);
  // Each operator gives h * h = 0.5 times the identity, and the two add up to 1 only within
  // rounding, so the check must tolerate a tiny error.
  EXPECT_TRUE(channel_of({{{h, 0}, {0, h}}, {{0, h}, {h, 0}}}).value.is(Variant::Channel));

  EXPECT_TRUE(ok(HostCall::observable, {real(kFlip)}).value.is(Variant::Observable));
  EXPECT_EQ(fails(HostCall::observable, {real({{0, 1}, {2, 0}})}), ErrorCode::InvalidParameters);
  // Equal to its transpose but not to its conjugate transpose, since the conjugate of i is -i. A
  // check for plain symmetry would let it through.
  EXPECT_EQ(fails(HostCall::observable, {complex({{0, C(0, 1)}, {C(0, 1), 0}})}),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::observable, {real({{1, 0}})}), ErrorCode::InvalidParameters);
  // A state holds a matrix too, but the call wants a tensor.
  EXPECT_EQ(fails(HostCall::observable, {zero}), ErrorCode::Type);
}

TEST_F(QuantumOps, TensorProductAndPartialTrace) {
  Slot both = ok(HostCall::tensor_product, {zero, one});
  // A reference into the value held by both, which must outlive t.
  const Tensor& t = matrix(both);
  ASSERT_EQ(t.shape, (std::vector<uint64_t>{4, 4}));
  // The first factor is the high part of the index: zero at 0 and one at 1 meet at 0 * 2 + 1 = 1.
  for (uint64_t i = 0; i < 4; ++i)
    for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(entry(t, i, j), C(i == 1 && j == 1 ? 1 : 0, 0)) << i << j;
  EXPECT_EQ(text(ok(HostCall::partial_trace, {both, num(1)})), text(zero));
  // The leading factor of a product with a coherent factor.
  Slot mixed = ok(HostCall::tensor_product, {plus, one});
  EXPECT_EQ(text(ok(HostCall::partial_trace, {mixed, num(1)})), text(plus));
  Slot three = ok(HostCall::tensor_product, {mixed, zero});
  // The number counts the leading qubits that are kept, not those traced out; only a three-qubit
  // state tells the two apart.
  EXPECT_EQ(text(ok(HostCall::partial_trace, {three, num(2)})), text(mixed));

  // For two qubits the count must be a whole number from 1 to 1. Keeping both is refused like
  // keeping none, and NaN and infinity have no integer to convert to.
  for (double k : {2.0, 1.5, 0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_EQ(fails(HostCall::partial_trace, {both, num(k)}), ErrorCode::InvalidParameters) << k;
  }
  EXPECT_EQ(fails(HostCall::partial_trace, {zero, num(1)}), ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::partial_trace, {both, str(*vm, "1")}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::tensor_product, {zero, real(kZero)}), ErrorCode::Type);
}

TEST_F(QuantumOps, MeasureExpectAndDistance) {
  EXPECT_EQ(text(ok(HostCall::measure_with, {zero, z_povm})), "[1, 0]");
  // One probability per effect, in the order of the effects: here the two diagonal entries of
  // plus.
  EXPECT_EQ(text(ok(HostCall::measure_with, {plus, z_povm})), "[0.5, 0.5]");
  Slot x = ok(HostCall::observable, {real(kFlip)});
  // The trace of plus times the flip is 0.5 + 0.5 = 1; for zero the product has an empty diagonal.
  EXPECT_EQ(text(ok(HostCall::expect, {plus, x})), "1");
  EXPECT_EQ(text(ok(HostCall::expect, {zero, x})), "0");
  EXPECT_EQ(text(ok(HostCall::trace_distance, {zero, one})), "1");
  EXPECT_EQ(text(ok(HostCall::trace_distance, {plus, plus})), "0");
  // The difference {{0.5, -0.5}, {-0.5, -0.5}} has eigenvalues of plus and minus sqrt(0.5), and
  // half the sum of their sizes is sqrt(0.5).
  EXPECT_NEAR(ok(HostCall::trace_distance, {zero, plus}).value.as_number(), std::sqrt(0.5), 1e-15);
}

TEST_F(QuantumOps, ApplyToAndMix) {
  Slot flipped = ok(HostCall::apply_to, {channel_of({kFlip}), zero});
  EXPECT_EQ(text(flipped), text(one));
  // Full dephasing removes the coherence.
  const double h = std::sqrt(0.5);
  // The off-diagonal terms are 0.25 and -0.25 and cancel, while the diagonal ones add up to 0.5.
  Slot dephase = channel_of({{{h, 0}, {0, h}}, {{h, 0}, {0, -h}}});
  Slot d_slot = ok(HostCall::apply_to, {dephase, plus});
  const Tensor& d = matrix(d_slot);
  EXPECT_NEAR(entry(d, 0, 0).real(), 0.5, 1e-12);
  EXPECT_NEAR(std::abs(entry(d, 0, 1)), 0, 1e-12);
  EXPECT_NEAR(entry(d, 1, 1).real(), 0.5, 1e-12);

  // The weight belongs to the first state, and the second gets 1 - 0.25. Both are exact in binary,
  // so the entries can be compared for equality.
  Slot m_slot = ok(HostCall::mix, {zero, one, num(0.25)});
  const Tensor& m = matrix(m_slot);
  EXPECT_EQ(entry(m, 0, 0), C(0.25, 0));
  EXPECT_EQ(entry(m, 1, 1), C(0.75, 0));
  // Negative zero equals zero and so lies in the range 0 to 1.
  EXPECT_TRUE(ok(HostCall::mix, {zero, one, num(-0.0)}).value.is(Variant::NqubitState));
  for (double x : {1.5, -0.1, double(NAN), double(INFINITY)}) {
    EXPECT_EQ(fails(HostCall::mix, {zero, one, num(x)}), ErrorCode::InvalidParameters) << x;
  }
  EXPECT_EQ(fails(HostCall::mix, {zero, one, str(*vm, "0.5")}), ErrorCode::Type);
}

TEST_F(QuantumOps, UnequalSidesAreRefusedWith39) {
  // A state of side 4 meets partners of side 2. Every argument has the right kind, so only the
  // sizes can cause the refusal.
  Slot two_qubits = ok(HostCall::tensor_product, {zero, one});
  Slot x = ok(HostCall::observable, {real(kFlip)});
  Slot flip = channel_of({kFlip});
  struct Case {
    HostCall call;
    std::vector<Slot> args;
  };
  const Case cases[] = {
      {HostCall::measure_with, {two_qubits, z_povm}},
      {HostCall::apply_to, {flip, two_qubits}},
      {HostCall::expect, {two_qubits, x}},
      {HostCall::mix, {two_qubits, zero, num(0.5)}},
      {HostCall::trace_distance, {zero, two_qubits}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fails(c.call, c.args), ErrorCode::InvalidParameters) << static_cast<int>(c.call);
  }
}

TEST_F(QuantumOps, WrongKindsAre4) {
  Slot x = ok(HostCall::observable, {real(kFlip)});
  Slot flip = channel_of({kFlip});
  struct Case {
    HostCall call;
    std::vector<Slot> args;
  };
  // Most rows put a quantum value of another kind, or swapped arguments, where the call expects
  // something else. The last row leaves out the observable: a wrong count gives the same code.
  const Case cases[] = {
      {HostCall::measure_with, {zero, x}},     {HostCall::measure_with, {z_povm, zero}},
      {HostCall::apply_to, {zero, flip}},      {HostCall::expect, {zero, z_povm}},
      {HostCall::trace_distance, {zero, x}},   {HostCall::is_separable, {x, num(1)}},
      {HostCall::channel, {num(1)}},           {HostCall::mix, {zero, x, num(0.5)}},
      {HostCall::expect, {zero}},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(c.call, c.args), ErrorCode::Type) << static_cast<int>(c.call);
}

TEST_F(QuantumOps, Separability) {
  Rows bell(4, std::vector<double>(4, 0));
  for (int i : {0, 3})
    for (int j : {0, 3}) bell[i][j] = 0.5;
  // The partial transpose of this state has an eigenvalue of -0.5, which no separable state can
  // have.
  EXPECT_EQ(text(ok(HostCall::is_separable, {state(bell), num(1)})), "entangled");
  Slot product = ok(HostCall::tensor_product, {plus, one});
  EXPECT_EQ(text(ok(HostCall::is_separable, {product, num(1)})), "separable");
  Slot three = ok(HostCall::tensor_product, {product, zero});
  // A product by construction, yet not reported as separable: beyond 2 × 2 and 2 × 3 splits a
  // positive partial transpose no longer proves separability.
  EXPECT_EQ(text(ok(HostCall::is_separable, {three, num(1)})), "inconclusive");
  EXPECT_EQ(text(ok(HostCall::is_separable, {three, num(2)})), "inconclusive");
  // The split must leave at least one qubit on the other side.
  EXPECT_EQ(fails(HostCall::is_separable, {three, num(3)}), ErrorCode::InvalidParameters);
}

TEST_F(QuantumOps, WorkingMatricesAreChargedAndRefusedWith16) {
  Slot two = ok(HostCall::tensor_product, {plus, one});
  // Read after two is built, so that only what the next two calls leave behind can show up.
  const uint64_t before = heap_used(*vm->heap);
  Slot d = ok(HostCall::trace_distance, {two, two});
  Slot s = ok(HostCall::is_separable, {two, num(1)});
  // The answer must be let go before the sweep, or it would stay alive and keep its charge.
  drop_slot(s);
  heap_sweep(*vm->heap);
  // The working matrices went back; the number needs no heap, the dead answer was swept.
  EXPECT_EQ(heap_used(*vm->heap), before);
  // Built before the limit is set, because making it takes heap as well.
  Slot flip = channel_of({kFlip});
  const uint64_t used = heap_used(*vm->heap);
  ASSERT_EQ(heap_set_limit(*vm->heap, used + 100), ErrorCode::Ok);  // below 4 × 4 × 16
  EXPECT_EQ(fails(HostCall::trace_distance, {two, two}), ErrorCode::Oom);
  EXPECT_EQ(fails(HostCall::is_separable, {two, num(1)}), ErrorCode::Oom);
  // One 2 × 2 complex matrix is 64 bytes and would fit into the 100 left, so this refusal depends
  // on the call charging for more than that.
  EXPECT_EQ(fails(HostCall::apply_to, {flip, zero}), ErrorCode::Oom);
  EXPECT_EQ(fails(HostCall::tensor_product, {two, two}), ErrorCode::Oom);
  // A refused call must give back whatever it had charged before it failed.
  EXPECT_EQ(heap_used(*vm->heap), used);
}

TEST_F(QuantumOps, OversizedProductsAreRefusedBeforeAllocating) {
  // Records whose sides are only claimed: the product is refused from the shapes alone.
  auto claimed = [&](uint64_t side) {
    // Only a 1 × 1 tensor is really allocated; shape and strides are overwritten afterwards, so
    // reading entries by them would run past the data.
    auto made_tensor = tensor_new(vm->heap, 2, std::vector<uint64_t>{1, 1}, DType::Complex);
    Tensor t = std::move(*made_tensor);
    t.shape = {side, side};
    t.strides = {side, 1};
    return nqubit_state_slot(std::move(t));
  };
  const uint64_t used = heap_used(*vm->heap);
  // The product side would be 2^66, which wraps to 0 in 64 bits; the multiplication itself has to
  // be checked.
  EXPECT_EQ(fails(HostCall::tensor_product, {claimed(uint64_t{1} << 33), claimed(uint64_t{1} << 33)}),
            ErrorCode::Oom);
  // Here the side, 2^24, fits, but 2^48 entries of 16 bytes make 2^52 bytes, so the size must be
  // refused.
  EXPECT_EQ(fails(HostCall::tensor_product, {claimed(uint64_t{1} << 12), claimed(uint64_t{1} << 12)}),
            ErrorCode::Oom);
  EXPECT_EQ(heap_used(*vm->heap), used);
}

}  // namespace
}  // namespace tuvo::vm::quantum_ops_test

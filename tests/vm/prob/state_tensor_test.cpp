// State tensors: construction and validation of every block, append, measure and transform
// over batches, their refusals, and the tape nodes they record while the machine records.
#include <gtest/gtest.h>

#include <cmath>

#include "quantum_support.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::state_tensor_test {
namespace {

using namespace quantum_testing;
// The matrix rows of the quantum helpers, not the dataset rows of the same name.
using quantum_testing::Rows;

// Builds tensors whose blocks are density matrices and puts them through append, measure and
// transform. Construction validates the blocks, and the operations then depend on the state flag
// it sets. Results are read either as text or straight from the buffer, where an element takes two
// doubles, real then imaginary. The later tests check that a transposed view is read correctly,
// that recording links tape nodes to the operands, and that a refused allocation gives back its
// charge.
const Rows kZero = {{1, 0}, {0, 0}};
const Rows kOne = {{0, 0}, {0, 1}};
const Rows kHalf = {{0.5, 0}, {0, 0.5}};
// Has the largest coherence its diagonal allows, sqrt(0.5 * 0.5) = 0.5.
const Rows kPlus = {{0.5, 0.5}, {0.5, 0.5}};
// Not a state, as its trace is 0. It serves as the operator of a channel that swaps the two basis
// states.
const Rows kFlip = {{0, 1}, {1, 0}};

class StateTensors : public QuantumCalls {
 protected:
  // The result has shape {n, 2, 2} for 2 × 2 blocks, even for one block. Passing rows directly,
  // without the list, gives a tensor with no batch dimension.
  Slot batch(const std::vector<Rows>& blocks) {
    std::vector<Slot> items;
    for (const auto& b : blocks) items.push_back(rows(b));
    return ok(HostCall::state_tensor, {list(std::move(items))});
  }
  // Same input as batch, but the call is expected to fail and its code is returned.
  ErrorCode batch_fails(const std::vector<Rows>& blocks) {
    std::vector<Slot> items;
    for (const auto& b : blocks) items.push_back(rows(b));
    return fails(HostCall::state_tensor, {list(std::move(items))});
  }
};

TEST_F(StateTensors, ConstructionValidatesEveryBlock) {
  Slot one = ok(HostCall::state_tensor, {rows(kPlus)});
  const Tensor& t = matrix(one);
  EXPECT_TRUE(t.is_state);
  EXPECT_EQ(t.dtype, DType::Complex);
  // The innermost pairs are real and imaginary parts, so this is a 2 × 2 matrix and not a batch.
  EXPECT_EQ(text(one), "[[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]");

  struct Case {
    const char* what;
    Rows rows;
    ErrorCode code;
  };
  // Each bad state breaks one rule at a time. The one with the negative eigenvalue is symmetric
  // with trace 1.5 - 0.5 = 1, so the eigenvalue check alone can catch it. Sides 3 and 1 are
  // refused for their size, although both matrices have trace 1; a side of 4 is accepted in later
  // tests.
  const Case cases[] = {
      {"trace 2", {{1, 0}, {0, 1}}, ErrorCode::InvalidState},
      {"not symmetric", {{0.5, 0.6}, {0.4, 0.5}}, ErrorCode::InvalidState},
      {"negative eigenvalue", {{1.5, 0}, {0, -0.5}}, ErrorCode::InvalidState},
      {"side 3", {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}}, ErrorCode::InvalidParameters},
      {"side 1", {{1}}, ErrorCode::InvalidParameters},
      {"not square", {{1, 0}}, ErrorCode::InvalidParameters},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(HostCall::state_tensor, {rows(c.rows)}), c.code) << c.what;
  // A flat list has the right element kind but the wrong shape, while a bare number is the wrong
  // kind altogether, hence the two codes.
  EXPECT_EQ(fails(HostCall::state_tensor, {nums({1, 0})}), ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::state_tensor, {num(1)}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::state_tensor, {list({list({num(1), str(*vm, "x")}), nums({0, 0})})}),
            ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::state_tensor, {list({nums({1, 0}), nums({0})})}),
            ErrorCode::InvalidParameters);  // ragged
}

TEST_F(StateTensors, BatchesAndOneBadBlock) {
  Slot two = batch({kZero, kPlus});
  EXPECT_EQ(matrix(two).shape, (std::vector<uint64_t>{2, 2, 2}));
  // The bad block comes last here and first in the next line, so a check of one end of the batch
  // would not pass.
  EXPECT_EQ(batch_fails({kZero, {{1, 0}, {0, 1}}}), ErrorCode::InvalidState);
  EXPECT_EQ(batch_fails({{{0.5, 0.6}, {0.4, 0.5}}, kZero}), ErrorCode::InvalidState);
}

TEST_F(StateTensors, AppendCombinesBlockByBlock) {
  Slot r_slot = ok(HostCall::append, {batch({kHalf}), batch({kHalf})});
  const Tensor& r = matrix(r_slot);
  EXPECT_TRUE(r.is_state);
  EXPECT_EQ(r.shape, (std::vector<uint64_t>{1, 2, 2}));
  // Element (i, j) of the first block has its real part at 2 * (2 * i + j): v[0] and v[6] are the
  // diagonal, v[2] and v[4] the coherences. The top left element holds p, so it becomes 1 - 0.5 *
  // 0.5 = 0.75.
  const double* v = reinterpret_cast<const double*>(r.buffer->bytes.data());
  EXPECT_EQ(v[0], 0.75);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(v[4], 0);
  EXPECT_EQ(v[6], 0.25);

  // Coherent blocks: p' = 0.75, o = sqrt(0.1875) (1 + 0) / 2; a zero block adds nothing.
  Slot c_slot = ok(HostCall::append, {batch({kPlus, kZero}), batch({kHalf, kZero})});
  const Tensor& c = matrix(c_slot);
  const double* w = reinterpret_cast<const double*>(c.buffer->bytes.data());
  EXPECT_EQ(w[0], 0.75);
  EXPECT_NEAR(w[2], std::sqrt(0.1875) / 2, 1e-15);
  EXPECT_EQ(w[4], w[2]);
  // The second block starts at double 8, after four elements of two doubles. Here p stays 1 and
  // the other diagonal element, w[14], stays 0.
  EXPECT_EQ(w[8], 1);
  EXPECT_EQ(w[14], 0);

  // A tensor without the state flag is refused, and so is a single state in place of a tensor,
  // even though the numbers are the same.
  EXPECT_EQ(fails(HostCall::append, {real(kHalf), batch({kHalf})}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::append, {batch({kHalf}), state(kHalf)}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::append, {batch({kHalf}), batch({kHalf, kHalf})}),
            ErrorCode::InvalidParameters);
  Slot four = ok(HostCall::state_tensor, {rows(kron(kHalf, kHalf))});
  // The operands match each other, so the refusal is about the side of 4: append takes 2 × 2
  // blocks.
  EXPECT_EQ(fails(HostCall::append, {four, four}), ErrorCode::InvalidParameters);
}

TEST_F(StateTensors, MeasureAndTransform) {
  Slot z = povm_of({kZero, kOne});
  EXPECT_EQ(text(ok(HostCall::measure, {ok(HostCall::state_tensor, {rows(kZero)}), z})), "[1, 0]");
  // A batch gives one row of probabilities per block, where the unbatched tensor above gives a
  // flat list. The plus state splits evenly between the two outcomes.
  Slot m = ok(HostCall::measure, {batch({kZero, kPlus, kOne}), z});
  EXPECT_EQ(text(m), "[[1, 0], [0.5, 0.5], [0, 1]]");
  EXPECT_EQ(matrix(m).dtype, DType::F64);

  // The flip swaps the diagonal and exchanges the coherences. The second block goes from 0.25,
  // 0.1, 0.75 to 0.75, 0.1, 0.25, and its values start at v[8].
  Slot flipped = ok(HostCall::transform, {batch({kZero, {{0.25, 0.1}, {0.1, 0.75}}}), channel_of({kFlip})});
  const Tensor& f = matrix(flipped);
  EXPECT_TRUE(f.is_state);
  const double* v = reinterpret_cast<const double*>(f.buffer->bytes.data());
  EXPECT_NEAR(v[0], 0, 1e-12);
  EXPECT_NEAR(v[6], 1, 1e-12);
  EXPECT_NEAR(v[8], 0.75, 1e-12);
  EXPECT_NEAR(v[10], 0.1, 1e-12);
  EXPECT_NEAR(v[14], 0.25, 1e-12);

  Slot four = ok(HostCall::state_tensor, {rows(kron(kHalf, kHalf))});
  // The side of the blocks must match that of the measurement or channel; 4 against 2 is refused.
  EXPECT_EQ(fails(HostCall::measure, {four, z}), ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::transform, {four, channel_of({kFlip})}), ErrorCode::InvalidParameters);
  EXPECT_EQ(fails(HostCall::measure, {real(kZero), z}), ErrorCode::Type);
  // A channel given to measure, or a measurement given to transform below, is a type error even
  // where the sizes agree.
  EXPECT_EQ(fails(HostCall::measure, {batch({kZero}), channel_of({kFlip})}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::transform, {batch({kZero}), z}), ErrorCode::Type);
}

TEST_F(StateTensors, ATransposedStateTensorIsReadThroughItsStrides) {
  // A block with a complex coherence, made directly; its transposed view keeps the state flag
  // and holds the conjugate block, which transform must read through the view's strides.
  auto made = tensor_new(vm->heap, 3, std::vector<uint64_t>{1, 2, 2}, DType::Complex);
  ASSERT_TRUE(made);
  // Pairs of real and imaginary part, row by row: element (0, 1) is 0.1 + 0.2i and (1, 0) is its
  // conjugate.
  const double block[8] = {0.25, 0, 0.1, 0.2, 0.1, -0.2, 0.75, 0};
  for (uint64_t i = 0; i < 4; ++i) {
    tensor_set_real(made->buffer, made->dtype, i, block[2 * i]);
    tensor_set_imag(made->buffer, made->dtype, i, block[2 * i + 1]);
  }
  // Set by hand because this tensor did not come from the state_tensor call, and the operations
  // refuse a tensor without it.
  made->is_state = true;
  Slot s = tensor_slot(std::move(*made));
  Slot view = ok(HostCall::tensor_transpose, {s});
  ASSERT_TRUE(matrix(view).is_state);
  // The identity channel changes nothing, so the output shows exactly which elements transform
  // read.
  Slot identity = channel_of({{{1, 0}, {0, 1}}});
  Slot out = ok(HostCall::transform, {view, identity});
  const double* v = reinterpret_cast<const double*>(matrix(out).buffer->bytes.data());
  EXPECT_EQ(v[2], 0.1);
  // Reading the shared buffer in storage order, ignoring the strides, would give +0.2 here and
  // -0.2 at v[5].
  EXPECT_EQ(v[3], -0.2);
  EXPECT_EQ(v[5], 0.2);
  Slot z = povm_of({kZero, kOne});
  // Transposing leaves the diagonal in place, so the outcomes are the original 0.25 and 0.75.
  EXPECT_EQ(text(ok(HostCall::measure, {view, z})), "[[0.25, 0.75]]");
}

TEST_F(StateTensors, RecordingAddsOneTapeNodePerOperation) {
  Slot a = batch({kHalf});
  Slot b = batch({kPlus});
  Slot z = povm_of({kZero, kOne});
  Slot flip = channel_of({kFlip});
  struct Case {
    HostCall call;
    Slot second;
    TapeOp op;
  };
  const Case cases[] = {
      {HostCall::append, b, TapeOp::Append},
      {HostCall::measure, z, TapeOp::Measure},
      {HostCall::transform, flip, TapeOp::Transform},
  };
  for (const Case& c : cases) {
    // The same call is made first with recording off, to show that the node comes from the flag
    // and not from the operation.
    vm->recording = false;
    EXPECT_FALSE(ok(c.call, {a, c.second}).derivation) << static_cast<int>(c.op);
    vm->recording = true;
    Slot out = ok(c.call, {a, c.second});
    vm->recording = false;
    ASSERT_TRUE(out.derivation) << static_cast<int>(c.op);
    const Derivation& node = *out.derivation;
    EXPECT_EQ(node.tape_op, static_cast<uint32_t>(c.op));
    // The tape must point at the operands' own tensors, so addresses are compared. For a
    // measurement or channel, tensor_backing yields the tensor behind the value.
    EXPECT_EQ(node.tape_lhs.get(), a.value.get<Variant::Tensor>());
    EXPECT_EQ(node.tape_rhs.get(), tensor_backing(c.second.value).get());
    EXPECT_TRUE(node.inputs.empty());  // neither operand carries a node
  }
  // An operand's own node becomes the parent.
  vm->recording = true;
  Slot first = ok(HostCall::append, {a, b});
  Slot second = ok(HostCall::transform, {first, flip});
  vm->recording = false;
  ASSERT_TRUE(second.derivation);
  EXPECT_EQ(second.derivation->tape_lhs_node.get(), first.derivation.get());
  // The channel carries no node of its own, so the append is the single parent.
  ASSERT_EQ(second.derivation->inputs.size(), 1u);
  EXPECT_EQ(second.derivation->inputs[0].get(), first.derivation.get());
}

TEST_F(StateTensors, RefusedChargesAre16AndLeaveNothingCharged) {
  Slot a = batch({kHalf, kHalf});
  Slot flip = channel_of({kFlip});
  // Taken after the operands exist, so the final comparison covers the refused calls alone.
  const uint64_t used = heap_used(*vm->heap);
  // The result's elements take 2 * 4 * 16 = 128 bytes, which would fit in 200, so the refusals
  // depend on everything else the calls charge. A change in those charges may need a new margin
  // here.
  ASSERT_EQ(heap_set_limit(*vm->heap, used + 200), ErrorCode::Ok);
  EXPECT_EQ(fails(HostCall::transform, {a, flip}), ErrorCode::Oom);
  EXPECT_EQ(fails(HostCall::append, {a, a}), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*vm->heap), used);
}

}  // namespace
}  // namespace tuvo::vm::state_tensor_test

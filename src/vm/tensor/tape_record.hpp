// Recording one operation on the differentiation tape.
//
// There is no tape object: a recorded operation is a derivation node (kind operation,
// operation and summary "autodiff") whose tape fields name the operator, the operand tensors
// and the operands' own derivation links as its parents. The node goes into the result slot's
// first link, so the graph of nodes reachable from a result is the tape.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Tensor;

// The operator codes of recorded operations; BINARY records its operators 0..3 as they are.
enum class TapeOp : int32_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
  Matmul = 4,
  Sum = 5,
  Mean = 6,
  Append = 7,
  Measure = 8,
  Transform = 9,
  Reshape = 10,
  Transpose = 11,
  Exp = 12,
  Log = 13,
  Sqrt = 14,
  Relu = 15,
  Softmax = 16,
  Logsumexp = 17,
  Gather = 18,
  CholeskySolve = 19,
};

// The tensor record a value holds: a tensor, or the matrix of a quantum-object value
// (nqubit_state, povm, channel, observable); null for every other kind.
Rc<Tensor> tensor_backing(const Value& value) noexcept;

// Records `op` with its operands (`right` may be null) and axis (-1 when none) as a new tape
// node in `destination`, releasing the link it held. 4 when an operand is not tensor-backed,
// 16 when the node cannot be made; on failure `destination` is unchanged. It does not look at
// the machine's recording flag: its callers decide when to record.
[[nodiscard]] ErrorCode record_tape_node(Vm& vm, TapeOp op, const Slot& left, const Slot* right,
                                         int32_t axis, Rc<Derivation>& destination);

}  // namespace tuvo::vm

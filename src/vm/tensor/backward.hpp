// The backward pass over the differentiation tape.
#pragma once

#include "platform/error_code.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

struct Vm;
struct Derivation;

// Walks the tape from `node` with the incoming gradient `g`, adding every gradient that
// reaches a node into its gradient cell. Depth first, first operand's subtree before the
// second's, every path followed; on an explicit work stack so deep tapes keep the native
// stack flat. The first error stops the walk (cells already updated keep their sums); 19
// when the machine's cancel flag is raised.
[[nodiscard]] ErrorCode backward(Vm& vm, const Rc<Derivation>& node, Tensor g);

}  // namespace tuvo::vm

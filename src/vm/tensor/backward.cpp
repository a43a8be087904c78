// The backward pass: gradient accumulation and the gradient rules of the tape operations.
#include "vm/tensor/backward.hpp"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "vm/prob/derivation.hpp"
#include "vm/tensor/backward_rules.hpp"
#include "vm/tensor/matmul_kernel.hpp"
#include "vm/tensor/scalar_math.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/work_vec.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::vm {

namespace {

using Result = Expected<Tensor, ErrorCode>;

double element(const Tensor& t, uint64_t p) { return tensor_get_f64(t, flat_position(t, p)); }

Result zeros_like(const Rc<Heap>& heap, const Tensor& shape_of) {
  return tensor_new(heap, shape_of.rank, shape_of.shape, DType::F64);
}

// A gradient on its way down the tape. Gradients with the same elements share one tensor:
// the cells of a chain of additions all hold the tensor that arrived at its top. A shared
// tensor is never written; `canonical` says its elements are already 0 + themselves (what a
// cell's first sum gives: no −0, no signalling NaN), so a cell can hold it as it is.
struct Grad {
  Rc<Tensor> t;
  bool canonical = false;
};

using GradResult = Expected<Grad, ErrorCode>;

// Whether t is a real f64 tensor on the CPU laid out row-major from offset 0 over its whole
// buffer: the layout of a cell's tensor, which readers of a leaf's cell index directly.
bool whole_f64(const Tensor& t) noexcept {
  if (t.offset != 0 || t.device != Device::Cpu || !dense_f64(t)) return false;
  uint64_t step = 1;
  for (uint64_t d = t.rank; d-- > 0;) {
    if (t.strides[d] != step) return false;
    step *= t.shape[d];
  }
  return t.buffer->bytes.size() == step * sizeof(double);
}

// Whether the walk holds the only reference to the tensor and to its buffer.
bool sole_holder(const Rc<Tensor>& t) noexcept {
  return t.strong_count() == 1 && t.weak_count() == 0 && t->buffer.strong_count() == 1 &&
         t->buffer.weak_count() == 0;
}

// Replaces each element of a solely held whole f64 tensor by 0 + itself.
void make_canonical(Grad& g) noexcept {
  const uint64_t n = tensor_element_count(*g.t);
  double* p = reinterpret_cast<double*>(fresh_bytes(g.t->buffer));
  for (uint64_t i = 0; i < n; ++i) p[i] = 0.0 + p[i];
  g.t->is_state = false;
  g.canonical = true;
}

GradResult fresh_grad(Result r) {
  if (!r) return unexpected(r.error());
  return Grad{make_rc<Tensor>(std::move(*r)), false};
}

bool same_shape(const Tensor& a, const Tensor& b) noexcept {
  return a.rank == b.rank && a.shape == b.shape;
}

// Sum to `target` of a freshly made x. With nothing to fold, the sums 0 + x are made in x's
// own buffer instead of a copy.
GradResult fold_to(const Rc<Heap>& heap, Result x, const Tensor& target) {
  if (!x) return unexpected(x.error());
  if (same_shape(*x, target) && whole_f64(*x) && x->buffer.strong_count() == 1 &&
      x->buffer.weak_count() == 0) {
    Grad g{make_rc<Tensor>(std::move(*x)), false};
    make_canonical(g);
    return g;
  }
  return fresh_grad(tensor_sum_to_shape(heap, *x, target));
}

// Sum to `target` of g itself (add, and sub's first operand): a canonical g of the target's
// shape is already that sum, and is passed on shared.
GradResult pass_to(const Rc<Heap>& heap, const Grad& g, const Tensor& target) {
  if (g.canonical && same_shape(*g.t, target)) return g;
  return fresh_grad(tensor_sum_to_shape(heap, *g.t, target));
}

// Adds g into the node's cell. At the first arrival a whole f64 g becomes the cell's tensor
// (made canonical in place when the walk holds it alone, shared when it already is); any
// other g gets a fresh cell, 0 + g. A cell shared with other holders is copied before a later
// sum is made in it.
ErrorCode accumulate(Vm& vm, Derivation& node, Grad& g) {
  if (!node.gradient) fatal("tape node without a gradient cell");
  GradientCell& cell = *node.gradient;
  auto guard = cell.lock.lock("gradient cell lock poisoned");
  const Tensor& gt = *g.t;
  const uint64_t n = tensor_element_count(gt);
  if (!cell.gradient && whole_f64(gt)) {
    if (!g.canonical && sole_holder(g.t)) make_canonical(g);
    if (g.canonical) {
      cell.gradient = g.t;
      return ErrorCode::Ok;
    }
  }
  const double* from = dense_f64(gt);
  if (!cell.gradient || !sole_holder(cell.gradient)) {
    const Tensor* sum = cell.gradient ? cell.gradient.get() : nullptr;
    const bool complex = sum ? sum->is_complex : gt.is_complex;
    const Tensor& shape_of = sum ? *sum : gt;
    auto fresh = tensor_new(vm.heap, shape_of.rank, shape_of.shape,
                            complex ? DType::Complex : DType::F64);
    if (!fresh) return fresh.error();
    if (sum) {
      // A cell's tensor always spans its whole buffer from offset 0, row-major.
      if (tensor_element_count(*sum) != n)
        fatal("gradient of another element count reached a node");
      if (sum->offset != 0 || sum->buffer->bytes.size() != fresh->buffer->bytes.size())
        fatal("gradient cell not laid out over its whole buffer");
      if (from && !complex && n > 0) {
        // The copy and the sum in one pass.
        const double* c = reinterpret_cast<const double*>(sum->buffer->bytes.data());
        double* to = reinterpret_cast<double*>(fresh_bytes(fresh->buffer));
        for (uint64_t i = 0; i < n; ++i) to[i] = c[i] + from[i];
        cell.gradient = make_rc<Tensor>(std::move(*fresh));
        return ErrorCode::Ok;
      }
      std::memcpy(fresh_bytes(fresh->buffer), sum->buffer->bytes.data(),
                  fresh->buffer->bytes.size());
    }
    cell.gradient = make_rc<Tensor>(std::move(*fresh));
  }
  Tensor& c = *cell.gradient;
  if (tensor_element_count(c) != n) fatal("gradient of another element count reached a node");
  if (from && !c.is_complex && n > 0) {
    double* to = reinterpret_cast<double*>(fresh_bytes(c.buffer));
    for (uint64_t i = 0; i < n; ++i) to[i] = to[i] + from[i];
    return ErrorCode::Ok;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = flat_position(gt, i);
    tensor_set_real(c.buffer, c.dtype, i, tensor_get_f64(c, i) + tensor_get_f64(gt, at));
    if (c.is_complex) {
      const double im = gt.is_complex ? tensor_get_imag(gt, at) : 0.0;
      tensor_set_imag(c.buffer, c.dtype, i, tensor_get_imag(c, i) + im);
    }
  }
  return ErrorCode::Ok;
}

// A map rule: g × d(x) per element, over A's shape.
template <typename D>
Result map_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& g, D derivative) {
  auto out = zeros_like(heap, a);
  if (!out) return out;
  const uint64_t n = tensor_element_count(a);
  for (uint64_t p = 0; p < n; ++p)
    tensor_set_real(out->buffer, DType::F64, p, element(g, p) * derivative(element(a, p)));
  return out;
}

// The gradient of sum (scale 1) or mean (1/c) along `axis` (−1: over all elements).
Result reduce_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& g, int32_t axis,
                   bool mean) {
  if (axis >= 0 && static_cast<uint64_t>(axis) >= a.rank) fatal("reduction axis beyond rank");
  auto out = zeros_like(heap, a);
  if (!out) return out;
  const uint64_t n = tensor_element_count(a);
  if (n == 0) return out;
  const uint64_t c = axis < 0 ? n : a.shape[static_cast<uint64_t>(axis)];
  const double s = mean ? 1.0 / static_cast<double>(c) : 1.0;
  double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
  if (axis < 0) {
    const double v = s * tensor_get_f64(g, g.offset);
    for (uint64_t p = 0; p < n; ++p) o[p] = v;
    return out;
  }
  uint64_t inner = 1;
  for (uint64_t d = static_cast<uint64_t>(axis) + 1; d < a.rank; ++d) inner *= a.shape[d];
  const double* dg = dense_f64(g);
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t at = p / (inner * c) * inner + p % inner;
    o[p] = s * (dg ? dg[at] : element(g, at));
  }
  return out;
}

Result reshape_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& g) {
  auto out = zeros_like(heap, a);
  if (!out) return out;
  const uint64_t n = tensor_element_count(a);
  if (n == 0) return out;
  const double* dg = dense_f64(g);
  double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
  for (uint64_t p = 0; p < n; ++p) o[p] = dg ? dg[p] : element(g, p);
  return out;
}

Result transpose_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& g) {
  if (g.rank < 2) return unexpected(ErrorCode::InvalidParameters);
  auto view = tensor_transposed(heap, g);
  if (!view) return view;
  return reshape_rule(heap, a, *view);
}

// Softmax (logsumexp false) or log-sum-exp along `axis`. Each exp(x − m) is computed once per
// slice (the same call on the same value as the forward pass) and each probability divided
// once from it, so every use of a probability is the very value the sum took.
Result softmax_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& g, int32_t axis,
                    bool logsumexp) {
  if (axis < 0 || static_cast<uint64_t>(axis) >= a.rank) fatal("softmax axis beyond rank");
  auto out = zeros_like(heap, a);
  if (!out) return out;
  const uint64_t ax = static_cast<uint64_t>(axis);
  uint64_t outer = 1, inner = 1;
  for (uint64_t d = 0; d < ax; ++d) outer *= a.shape[d];
  for (uint64_t d = ax + 1; d < a.rank; ++d) inner *= a.shape[d];
  const uint64_t len = a.shape[ax];
  if (len == 0 || tensor_element_count(a) == 0) return out;
  auto work = new_work_vec<double>(heap, len);
  if (!work) return unexpected(work.error());
  double* e = work->get();
  const double* da = dense_f64(a);
  const double* dg = dense_f64(g);
  const auto av = [&](uint64_t p) { return da ? da[p] : element(a, p); };
  const auto gv = [&](uint64_t p) { return dg ? dg[p] : element(g, p); };
  double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
  for (uint64_t q = 0; q < outer; ++q) {
    for (uint64_t i = 0; i < inner; ++i) {
      auto at = [&](uint64_t k) { return (q * len + k) * inner + i; };
      double m = -INFINITY;
      // maxNum from −infinity, NaNs skipped (the sign of a zero maximum changes no
      // exp(x − m)).
      for (uint64_t k = 0; k < len; ++k) {
        const double v = av(at(k));
        if (v > m) m = v;
      }
      double sum = 0.0;
      for (uint64_t k = 0; k < len; ++k) {
        e[k] = scalar_exp(av(at(k)) - m);
        sum += e[k];
      }
      for (uint64_t k = 0; k < len; ++k) e[k] = e[k] / sum;  // the probabilities
      if (logsumexp) {
        const double gr = gv(q * inner + i);
        for (uint64_t k = 0; k < len; ++k) o[at(k)] = e[k] * gr;
      } else {
        double dot = 0.0;
        for (uint64_t k = 0; k < len; ++k) dot += e[k] * gv(at(k));
        for (uint64_t k = 0; k < len; ++k) o[at(k)] = e[k] * (gv(at(k)) - dot);
      }
    }
  }
  return out;
}

// Scatter-add of G back onto the source's shape.
Result gather_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& index, const Tensor& g,
                   int32_t axis) {
  if (axis < 0 || static_cast<uint64_t>(axis) >= a.rank) fatal("gather axis beyond rank");
  auto out = zeros_like(heap, a);
  if (!out) return out;
  const uint64_t ax = static_cast<uint64_t>(axis);
  const uint64_t extent = a.shape[ax];
  uint64_t inner = 1;
  for (uint64_t d = ax + 1; d < a.rank; ++d) inner *= a.shape[d];
  const uint64_t nidx = tensor_element_count(index);
  const uint64_t n = tensor_element_count(g);
  const uint64_t count = tensor_element_count(a);
  if (n == 0 || count == 0) return out;
  const double* dg = dense_f64(g);
  const double* di = dense_f64(index);
  double* sums = reinterpret_cast<double*>(fresh_bytes(out->buffer));
  for (uint64_t p = 0; p < n; ++p) {
    // G's flat position splits into (outer, index position, inner).
    const uint64_t in = p % inner;
    const uint64_t k = (p / inner) % (nidx == 0 ? 1 : nidx);
    const uint64_t o = p / (inner * (nidx == 0 ? 1 : nidx));
    double iv = di ? di[k] : element(index, k);
    if (iv < 0) iv += static_cast<double>(extent);
    const uint64_t target = (o * extent + static_cast<uint64_t>(iv)) * inner + in;
    if (target >= count) fatal("gather gradient outside its source");
    sums[target] = sums[target] + (dg ? dg[p] : element(g, p));
  }
  return out;
}

struct RuleOut {
  GradResult a = unexpected(ErrorCode::Ok);
  GradResult b = unexpected(ErrorCode::Ok);
  bool has_a = false;
  bool has_b = false;
};

// Only the operands in r.has_a and r.has_b (those with nodes of their own) get a gradient.
ErrorCode matmul_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& b, const Tensor& g,
                      RuleOut& r) {
  if (a.rank == 1 && b.rank == 1) {
    if (r.has_a) r.a = fresh_grad(tensor_elementwise(heap, g, b, 2));
    if (r.has_b) r.b = fresh_grad(tensor_elementwise(heap, g, a, 2));
    return ErrorCode::Ok;
  }
  if (a.rank == 1 && b.rank == 2) {
    if (r.has_a) {
      auto bt = tensor_transposed(heap, b);
      if (!bt) return bt.error();
      r.a = fresh_grad(tensor_matmul_kernel(heap, g, *bt, promote_dtype(g.dtype, bt->dtype)));
    }
    if (r.has_b) r.b = fresh_grad(tensor_outer(heap, a, g));
    return ErrorCode::Ok;
  }
  if (a.rank == 2 && b.rank == 1) {
    if (r.has_a) r.a = fresh_grad(tensor_outer(heap, g, b));
    if (r.has_b) {
      auto at = tensor_transposed(heap, a);
      if (!at) return at.error();
      r.b = fresh_grad(tensor_matmul_kernel(heap, *at, g, promote_dtype(at->dtype, g.dtype)));
    }
    return ErrorCode::Ok;
  }
  // Rank 1 against a batched operand: the vector as a one-row (left) or one-column (right)
  // matrix, G given the matching extent back; the batch is folded by sum-to-shape.
  auto as_matrix = [&](const Tensor& t, bool row) -> Result {
    std::vector<uint64_t> shape = row ? std::vector<uint64_t>{1, t.shape[0]}
                                      : std::vector<uint64_t>{t.shape[0], 1};
    std::vector<uint64_t> strides = row ? std::vector<uint64_t>{0, t.strides[0]}
                                        : std::vector<uint64_t>{t.strides[0], 0};
    return tensor_view(heap, t, shape, strides, t.offset);
  };
  auto g_matrix = [&](bool row) -> Result {
    // G lost the vector's dimension: put it back as extent 1.
    std::vector<uint64_t> shape = g.shape, strides = g.strides;
    const size_t at = row ? shape.size() - 1 : shape.size();
    shape.insert(shape.begin() + static_cast<long>(at), 1);
    strides.insert(strides.begin() + static_cast<long>(at), 0);
    return tensor_view(heap, g, shape, strides, g.offset);
  };
  Result am = a.rank == 1 ? as_matrix(a, true) : tensor_share(heap, a);
  if (!am) return am.error();
  Result bm = b.rank == 1 ? as_matrix(b, false) : tensor_share(heap, b);
  if (!bm) return bm.error();
  Result gm = a.rank == 1 ? g_matrix(true) : (b.rank == 1 ? g_matrix(false) : tensor_share(heap, g));
  if (!gm) return gm.error();
  if (r.has_a) {
    auto bt = tensor_transposed(heap, *bm);
    if (!bt) return bt.error();
    auto ga = tensor_matmul_kernel(heap, *gm, *bt, promote_dtype(gm->dtype, bt->dtype));
    if (!ga) return ga.error();
    r.a = fold_to(heap, std::move(ga), a);
  }
  if (r.has_b) {
    auto at = tensor_transposed(heap, *am);
    if (!at) return at.error();
    auto gb = tensor_matmul_kernel(heap, *at, *gm, promote_dtype(at->dtype, gm->dtype));
    if (!gb) return gb.error();
    r.b = fold_to(heap, std::move(gb), b);
  }
  return ErrorCode::Ok;
}

// Add and sub pass g itself on: they run after the node's cell has taken g, so a g the walk
// held alone is canonical by then and shared on (the sums 0 + g the rule makes are its
// elements). Every other rule reads g before the cell may take it.
bool passes_gradient_on(uint32_t op) noexcept {
  return op == static_cast<uint32_t>(TapeOp::Add) || op == static_cast<uint32_t>(TapeOp::Sub);
}

ErrorCode apply_rule(Vm& vm, const Derivation& node, const Grad& grad, RuleOut& r) {
  const Rc<Heap>& heap = vm.heap;
  const Tensor& g = *grad.t;
  const uint32_t op = node.tape_op;
  const int32_t axis = static_cast<int32_t>(node.tape_arg);
  if (!node.tape_lhs) fatal("tape node without its first operand");
  const Tensor& a = *node.tape_lhs;
  const bool two = op <= 4 || op == 7 || op == 19;
  if (two && !node.tape_rhs) fatal("tape node without its second operand");
  r.has_a = true;
  r.has_b = two;
  switch (static_cast<TapeOp>(op)) {
    case TapeOp::Add:
    case TapeOp::Sub: {
      // An operand without a node of its own (a constant) needs no gradient.
      const Tensor& b = *node.tape_rhs;
      r.has_a = static_cast<bool>(node.tape_lhs_node);
      r.has_b = static_cast<bool>(node.tape_rhs_node);
      if (r.has_a) r.a = pass_to(heap, grad, a);
      if (r.has_b)
        r.b = op == 0 ? pass_to(heap, grad, b) : fold_to(heap, tensor_negate(heap, g), b);
      return ErrorCode::Ok;
    }
    case TapeOp::Mul: {
      const Tensor& b = *node.tape_rhs;
      auto ga = tensor_elementwise(heap, g, b, 2);
      if (!ga) return ga.error();
      auto gb = tensor_elementwise(heap, g, a, 2);
      if (!gb) return gb.error();
      r.a = fold_to(heap, std::move(ga), a);
      r.b = fold_to(heap, std::move(gb), b);
      return ErrorCode::Ok;
    }
    case TapeOp::Div: {
      const Tensor& b = *node.tape_rhs;
      auto ga = tensor_elementwise(heap, g, b, 3);
      if (!ga) return ga.error();
      auto num = tensor_elementwise(heap, g, a, 2);
      if (!num) return num.error();
      auto den = tensor_elementwise(heap, b, b, 2);
      if (!den) return den.error();
      auto q = tensor_elementwise(heap, *num, *den, 3);
      if (!q) return q.error();
      auto neg = tensor_negate(heap, *q);
      if (!neg) return neg.error();
      r.a = fold_to(heap, std::move(ga), a);
      r.b = fold_to(heap, std::move(neg), b);
      return ErrorCode::Ok;
    }
    case TapeOp::Matmul:
      r.has_a = static_cast<bool>(node.tape_lhs_node);
      r.has_b = static_cast<bool>(node.tape_rhs_node);
      return matmul_rule(heap, a, *node.tape_rhs, g, r);
    case TapeOp::Sum:
    case TapeOp::Mean:
      r.a = fresh_grad(reduce_rule(heap, a, g, axis, op == 6));
      return ErrorCode::Ok;
    case TapeOp::Reshape: r.a = fresh_grad(reshape_rule(heap, a, g)); return ErrorCode::Ok;
    case TapeOp::Transpose: r.a = fresh_grad(transpose_rule(heap, a, g)); return ErrorCode::Ok;
    case TapeOp::Exp:
      r.a = fresh_grad(map_rule(heap, a, g, [](double x) { return scalar_exp(x); }));
      return ErrorCode::Ok;
    case TapeOp::Log:
      r.a = fresh_grad(map_rule(heap, a, g, [](double x) { return 1.0 / x; }));
      return ErrorCode::Ok;
    case TapeOp::Sqrt:
      r.a = fresh_grad(map_rule(heap, a, g, [](double x) { return 0.5 / std::sqrt(x); }));
      return ErrorCode::Ok;
    case TapeOp::Relu:
      r.a = fresh_grad(map_rule(heap, a, g, [](double x) { return x > 0 ? 1.0 : 0.0; }));
      return ErrorCode::Ok;
    case TapeOp::Softmax:
    case TapeOp::Logsumexp:
      r.a = fresh_grad(softmax_rule(heap, a, g, axis, op == 17));
      return ErrorCode::Ok;
    case TapeOp::Gather:
      if (!node.tape_rhs) fatal("gather node without its index tensor");
      r.a = fresh_grad(gather_rule(heap, a, *node.tape_rhs, g, axis));
      return ErrorCode::Ok;
    case TapeOp::Append:
    case TapeOp::CholeskySolve: {
      Result ga = unexpected(ErrorCode::Ok), gb = unexpected(ErrorCode::Ok);
      const ErrorCode e = op == 7 ? append_rule(heap, a, *node.tape_rhs, g, ga, gb)
                                  : cholesky_rule(heap, a, *node.tape_rhs, g, ga, gb);
      r.a = fresh_grad(std::move(ga));
      r.b = fresh_grad(std::move(gb));
      return e;
    }
    case TapeOp::Measure:
    case TapeOp::Transform:
      // The effects and operators get no gradient.
      if (!node.tape_rhs) fatal("state node without its second tensor");
      r.a = fresh_grad(op == 8 ? measure_rule(heap, a, *node.tape_rhs, g)
                               : transform_rule(heap, a, *node.tape_rhs, g));
      return ErrorCode::Ok;
    default: fatal("tape operation without a rule");
  }
}

struct Work {
  Rc<Derivation> node;
  Grad g;
};

// The work stack, its capacity charged to the machine's heap (16 when refused).
class WorkStack {
 public:
  explicit WorkStack(const Rc<Heap>& heap) : heap_(heap) {}
  [[nodiscard]] ErrorCode push(Rc<Derivation> node, Grad g) {
    if (items_.size() == items_.capacity()) {
      const uint64_t grown = items_.capacity() < 8 ? 8 : items_.capacity() * 2;
      auto charge = heap_charge(heap_, grown * sizeof(Work));
      if (!charge) return charge.error();
      items_.reserve(grown);
      charge_ = std::move(*charge);
    }
    items_.push_back(Work{std::move(node), std::move(g)});
    return ErrorCode::Ok;
  }
  bool empty() const noexcept { return items_.empty(); }
  Work pop() {
    Work w = std::move(items_.back());
    items_.pop_back();
    return w;
  }

 private:
  const Rc<Heap>& heap_;
  std::vector<Work> items_;
  HeapCharge charge_;
};

}  // namespace

ErrorCode backward(Vm& vm, const Rc<Derivation>& start, Tensor g) {
  WorkStack stack(vm.heap);
  if (ErrorCode e = stack.push(start, Grad{make_rc<Tensor>(std::move(g)), false});
      e != ErrorCode::Ok)
    return e;
  while (!stack.empty()) {
    if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
    Work w = stack.pop();
    Derivation& node = *w.node;
    const int32_t op = static_cast<int32_t>(node.tape_op);
    if (op < 0 || op >= 20) {
      if (ErrorCode e = accumulate(vm, node, w.g); e != ErrorCode::Ok) return e;
      if (op < 0) continue;
      return ErrorCode::Type;
    }
    // The cell's sum and the rule are made in either order (see passes_gradient_on); a
    // failure of the sum is reported first, then one of the rule.
    RuleOut r;
    ErrorCode rule;
    if (passes_gradient_on(node.tape_op)) {
      if (ErrorCode e = accumulate(vm, node, w.g); e != ErrorCode::Ok) return e;
      rule = apply_rule(vm, node, w.g, r);
    } else {
      rule = apply_rule(vm, node, w.g, r);
      if (ErrorCode e = accumulate(vm, node, w.g); e != ErrorCode::Ok) return e;
    }
    w.g = Grad{};
    if (rule != ErrorCode::Ok) return rule;
    if (r.has_a && !r.a) return r.a.error();
    if (r.has_b && !r.b) return r.b.error();
    // The second operand goes below the first, so the first's whole subtree runs first.
    if (r.has_b && node.tape_rhs_node) {
      if (ErrorCode e = stack.push(node.tape_rhs_node, std::move(*r.b)); e != ErrorCode::Ok)
        return e;
    }
    if (r.has_a && node.tape_lhs_node) {
      if (ErrorCode e = stack.push(node.tape_lhs_node, std::move(*r.a)); e != ErrorCode::Ok)
        return e;
    }
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm

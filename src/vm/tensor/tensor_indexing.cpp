// Comparison, selection, gather and random tensors.
//
// Broadcast operands are read through `broadcast_offset`; operands that already have the
// result's shape in row-major order are read directly, which gives the same elements.
#include "vm/tensor/tensor_indexing.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "vm/tensor/lanes.hpp"
#include "vm/tensor/scalar_math.hpp"
#include "vm/tensor/tensor_args.hpp"
#include "vm/tensor/tensor_axis.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/wide_lanes.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

namespace {

using CompareOp = WideCompare;

// Reads an operand at flat result positions: directly when it has the result's shape in
// row-major order, else through its broadcast strides.
struct BroadcastReader {
  // The tensor and the result shape are borrowed, not copied. A reader must not outlive either;
  // the callers keep both alive as parameters or locals until their loops end.
  const Tensor* t;
  std::span<const uint64_t> result;
  bool direct;
  // The choice between direct and broadcast reading is made once here, so the loops need not
  // compare shapes again. The four-iterator std::equal also compares lengths: a tensor of shape
  // [3] read into a result of [2, 3] is not direct, though it broadcasts.
  BroadcastReader(const Tensor& tensor, std::span<const uint64_t> shape)
      : t(&tensor), result(shape),
        direct(is_row_major(tensor) &&
               std::equal(tensor.shape.begin(), tensor.shape.end(), shape.begin(), shape.end())) {
    check_tensor_geometry(tensor);
  }
  // Turns a flat result position into a buffer position. On the direct path, offset 4 and p = 2
  // give 6. The answer of broadcast_offset is used as it stands, so the offset is added on the
  // direct branch alone.
  uint64_t index(uint64_t p) const { return direct ? t->offset + p : broadcast_offset(*t, result, p); }
  double real(uint64_t p) const { return tensor_get_f64(*t->buffer, t->dtype, index(p)); }
  double imag(uint64_t p) const { return tensor_get_imag(*t->buffer, t->dtype, index(p)); }
};

// The operator is a template parameter, so the element loops carry no test for it. The fastest
// usable route is taken: wide lanes, pairs of doubles, or one element at a time through the
// readers. n must be the element count of out, since the raw loops check no bounds.
template <CompareOp O>
void compare_all(const BroadcastReader& a, const BroadcastReader& b, Tensor& out, uint64_t n) {
  // Raw pointers are valid only when flat positions match buffer positions in both operands.
  // Testing the type of out covers the operands too, because tensor_compare refuses differing
  // element types and creates out with theirs.
  if (a.direct && b.direct && out.dtype == DType::F64) {
    const double* pa = reinterpret_cast<const double*>(a.t->buffer->bytes.data()) + a.t->offset;
    const double* pb = reinterpret_cast<const double*>(b.t->buffer->bytes.data()) + b.t->offset;
    double* o = reinterpret_cast<double*>(fresh_bytes(out.buffer));
    if (wide_lanes_available()) {
      wide_compare_f64(O, pa, pb, o, n, n * sizeof(double) >= kStreamBytes);
      return;
    }
    uint64_t p = 0;
    if (n * sizeof(double) >= kStreamBytes) {
      // Streaming stores need a 16-byte aligned target, so single elements are written until o + p
      // is aligned. Taking six elements for illustration, with o 8 bytes past a boundary: position
      // 0 goes alone, the pairs cover 1 to 4, and the last loop writes 5.
      for (; p < n && !aligned_16(o + p); ++p) o[p] = compare_holds<O>(pa[p], pb[p]) ? 1.0 : 0.0;
      for (; p + 2 <= n; p += 2) {
        const F64x2 x = load_f64x2(pa + p), y = load_f64x2(pb + p);
        stream_f64x2(o + p, ones_where(compare_holds<O>(x, y)));
      }
      for (; p < n; ++p) o[p] = compare_holds<O>(pa[p], pb[p]) ? 1.0 : 0.0;
      // Streaming stores can be weakly ordered, so the fence must come before the result is handed
      // on.
      stream_fence();
      return;
    }
    // Smaller results use ordinary stores, which start at position 0 with no alignment step. When
    // n is odd, the scalar loop after this one writes the last element.
    for (; p + 2 <= n; p += 2) {
      const F64x2 x = load_f64x2(pa + p), y = load_f64x2(pb + p);
      store_f64x2(o + p, ones_where(compare_holds<O>(x, y)));
    }
    for (; p < n; ++p) o[p] = compare_holds<O>(pa[p], pb[p]) ? 1.0 : 0.0;
    return;
  }
  // Broadcast operands, other layouts and other element types end up here. Comparing real parts is
  // enough, as tensor_compare has already refused complex operands.
  for (uint64_t p = 0; p < n; ++p) {
    tensor_set_real(out.buffer, out.dtype, p, compare_holds<O>(a.real(p), b.real(p)) ? 1.0 : 0.0);
  }
}

// Whether the condition's shape broadcasts into the result's without adding dimensions.
bool fits_into(const Tensor& condition, std::span<const uint64_t> result) {
  // Shapes are lined up at their last dimensions. A condition of [3, 1] fits a result of [2, 3,
  // 4]: lead is 1, 3 meets 3, and the 1 stretches to 4. A condition of [2] does not fit [2, 3],
  // since its 2 meets the 3. A condition of rank 0 fits every result.
  if (condition.rank > result.size()) return false;
  const size_t lead = result.size() - condition.rank;
  for (size_t d = 0; d < condition.rank; ++d) {
    if (condition.shape[d] != 1 && condition.shape[d] != result[lead + d]) return false;
  }
  return true;
}

// One SplitMix64 step: a draw in [0, 1).
inline double splitmix_draw(uint64_t& s) noexcept {
  // The state is advanced through the reference, so successive calls continue one sequence. The
  // addition and the multiplications wrap modulo 2^64, which unsigned arithmetic defines and the
  // generator relies on.
  s += 0x9E3779B97F4A7C15ull;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z = z ^ (z >> 31);
  // The top 53 bits are kept because a double holds that many exactly. The largest draw is (2^53 -
  // 1) / 2^53, so 1 is not reached, while 0 can occur.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace

Expected<Tensor, ErrorCode> tensor_compare(const Rc<Heap>& heap, const Tensor& a, const Tensor& b,
                                           std::string_view op) {
  if (a.dtype != b.dtype || a.is_complex || b.is_complex) return unexpected(ErrorCode::Type);
  if (a.device != b.device) return unexpected(ErrorCode::InvalidParameters);
  // The operator text is translated before the shapes are combined, so an unknown one is refused
  // without allocating. The switch further down uses the code once to pick an instance of
  // compare_all.
  CompareOp code;
  if (op == "eq") code = CompareOp::Eq;
  else if (op == "ne") code = CompareOp::Ne;
  else if (op == "lt") code = CompareOp::Lt;
  else if (op == "le") code = CompareOp::Le;
  else if (op == "gt") code = CompareOp::Gt;
  else if (op == "ge") code = CompareOp::Ge;
  else return unexpected(ErrorCode::InvalidParameters);
  auto shape = broadcast_shape(heap, a.shape, b.shape);
  if (!shape) return unexpected(shape.error());
  const std::vector<uint64_t>& ext = shape->extents;
  auto out = tensor_new_unfilled(heap, ext.size(), ext, a.dtype);  // every position is written
  if (!out) return out;
  out->device = a.device;
  const uint64_t n = tensor_element_count(*out);
  // An empty result has nothing to compare, so it leaves before the readers are built.
  if (n == 0) return hand_out_tensor(heap, std::move(*out));
  // Both readers keep a span over ext, which belongs to shape; shape therefore has to live until
  // compare_all returns.
  const BroadcastReader ra(a, ext), rb(b, ext);
  switch (code) {
    case CompareOp::Eq: compare_all<CompareOp::Eq>(ra, rb, *out, n); break;
    case CompareOp::Ne: compare_all<CompareOp::Ne>(ra, rb, *out, n); break;
    case CompareOp::Lt: compare_all<CompareOp::Lt>(ra, rb, *out, n); break;
    case CompareOp::Le: compare_all<CompareOp::Le>(ra, rb, *out, n); break;
    case CompareOp::Gt: compare_all<CompareOp::Gt>(ra, rb, *out, n); break;
    case CompareOp::Ge: compare_all<CompareOp::Ge>(ra, rb, *out, n); break;
  }
  return hand_out_tensor(heap, std::move(*out));
}

Expected<Tensor, ErrorCode> tensor_select(const Rc<Heap>& heap, const Tensor& condition,
                                          const Tensor& a, const Tensor& b) {
  if (condition.is_complex || a.dtype != b.dtype) return unexpected(ErrorCode::Type);
  if (condition.device != a.device || a.device != b.device) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  auto shape = broadcast_shape(heap, a.shape, b.shape);
  if (!shape) return unexpected(shape.error());
  const std::vector<uint64_t>& ext = shape->extents;
  // The condition takes no part in broadcast_shape, so it can be stretched but cannot enlarge the
  // result. With a and b of shape [3], a condition of [2, 3] is refused.
  if (!fits_into(condition, ext)) return unexpected(ErrorCode::InvalidParameters);
  auto out = tensor_new_unfilled(heap, ext.size(), ext, a.dtype);  // every position is written
  if (!out) return out;
  out->device = condition.device;
  const uint64_t n = tensor_element_count(*out);
  if (n == 0) return hand_out_tensor(heap, std::move(*out));
  const BroadcastReader rc(condition, ext), ra(a, ext), rb(b, ext);
  // The condition is read through a raw double pointer as well, so it must be f64 in its own
  // right; its element type need not match that of a and b.
  if (rc.direct && ra.direct && rb.direct && a.dtype == DType::F64 &&
      condition.dtype == DType::F64) {
    const auto base = [](const BroadcastReader& r) {
      return reinterpret_cast<const double*>(r.t->buffer->bytes.data()) + r.t->offset;
    };
    const double *pc = base(rc), *pa = base(ra), *pb = base(rb);
    double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
    for (uint64_t p = 0; p < n; ++p) o[p] = pc[p] != 0 ? pa[p] : pb[p];
    return hand_out_tensor(heap, std::move(*out));
  }
  for (uint64_t p = 0; p < n; ++p) {
    // The reader is picked once per position, so the real and imaginary parts come from the same
    // operand and the other operand's element is not read.
    const BroadcastReader& from = rc.real(p) != 0 ? ra : rb;
    tensor_set_real(out->buffer, out->dtype, p, from.real(p));
    if (out->is_complex) tensor_set_imag(out->buffer, out->dtype, p, from.imag(p));
  }
  return hand_out_tensor(heap, std::move(*out));
}

// Makes no checks of its own on the condition or the shape, so call it only after tensor_select
// has accepted the same condition for a result shaped like this one.
Expected<Tensor, ErrorCode> selection_mask(const Rc<Heap>& heap, const Tensor& condition,
                                           const Tensor& like, DType type, bool inverted) {
  auto out = tensor_new_unfilled(heap, like.rank, like.shape, type);  // every position is written
  if (!out) return out;
  out->device = like.device;
  const uint64_t n = tensor_element_count(*out);
  if (n == 0) return hand_out_tensor(heap, std::move(*out));
  const BroadcastReader rc(condition, like.shape);
  for (uint64_t p = 0; p < n; ++p) {
    const bool set = rc.real(p) != 0;
    // The inequality flips the mask when inverted is true: a set position gives 1 normally and 0
    // inverted, an unset one 0 and 1. The two masks of one condition therefore add up to 1 at each
    // position.
    tensor_set_real(out->buffer, type, p, set != inverted ? 1.0 : 0.0);
  }
  return hand_out_tensor(heap, std::move(*out));
}

// Runs in two stages. First the axis, the result rank and every index are checked; then the
// elements are copied in the order outer block, index, inner run. No result is allocated for an
// invalid index.
Expected<Tensor, ErrorCode> tensor_gather(const Rc<Heap>& heap, const Tensor& t,
                                          const Tensor& indices, const Value& axis_value) {
  if (indices.is_complex) return unexpected(ErrorCode::Type);
  if (t.device != indices.device) return unexpected(ErrorCode::InvalidParameters);
  auto axis = resolve_axis(axis_value, t.rank);
  if (!axis) return unexpected(axis.error());
  if (t.rank + indices.rank - 1 > kMaxTensorRank) return unexpected(ErrorCode::InvalidParameters);
  const AxisSplit s = split_at_axis(t, *axis);
  // Every index, resolved, before anything is made.
  const uint64_t count = tensor_element_count(indices);
  // idx ends up pointing at a tensor, which may be the one stored in keep_indices, so this local
  // must stay alive until the last index has been read. The same holds for keep and src below.
  Tensor keep_indices;
  auto idx = row_major_elements(heap, indices, keep_indices);
  if (!idx) return unexpected(idx.error());
  const double extent = static_cast<double>(s.extent);
  const Tensor& ix = **idx;
  // A null pointer sends index_value through the typed read. The count test avoids forming a
  // pointer into the storage of an empty index tensor.
  const double* direct = count > 0 && ix.dtype == DType::F64
                             ? reinterpret_cast<const double*>(ix.buffer->bytes.data()) + ix.offset
                             : nullptr;
  const auto index_value = [&](uint64_t j) {
    return direct ? direct[j] : tensor_get_f64(*ix.buffer, ix.dtype, ix.offset + j);
  };
  // An index is an integer in [−extent, extent) (a NaN or an infinity fails the range test);
  // the positions are resolved again, from the same values, while the result is filled.
  const bool wide = direct && wide_lanes_available();
  // With wide lanes the whole index check happens here and the loop below does not run; otherwise
  // valid starts out true and the loop clears it.
  bool valid = !wide || wide_indices_valid(direct, count, extent);
  for (uint64_t j = 0; !wide && j < count; ++j) {
    const double v = index_value(j);
    const bool in_range = v >= -extent && v < extent;
    // An out-of-range value is replaced by 0 before the cast, because converting a NaN or a huge
    // double to int64_t is undefined. For an extent of 5, -5 to 4 pass the range test and 5 fails;
    // 2.5 is in range but casts to 2, which is not equal to it.
    valid &= in_range && static_cast<double>(static_cast<int64_t>(in_range ? v : 0.0)) == v;
  }
  if (!valid) return unexpected(ErrorCode::InvalidParameters);
  // Valid only after the check above, as it casts without testing. A negative index has the extent
  // added: -1 on an extent of 5 becomes 4.
  const auto position = [&](uint64_t j) {
    const int64_t v = static_cast<int64_t>(index_value(j));
    return static_cast<uint64_t>(v < 0 ? v + static_cast<int64_t>(s.extent) : v);
  };
  // The indices' shape takes the place of the gathered axis. For t of [4, 5, 6], axis 1 and
  // indices of [2, 3], the result is [4, 2, 3, 6], whose rank is 3 + 2 - 1 = 4.
  std::vector<uint64_t> shape(t.shape.begin(), t.shape.begin() + static_cast<ptrdiff_t>(*axis));
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), t.shape.begin() + static_cast<ptrdiff_t>(*axis) + 1, t.shape.end());
  // Both loops write every position (outer × count × inner of them).
  auto out = tensor_new_unfilled(heap, shape.size(), shape, t.dtype);
  if (!out) return out;
  out->device = t.device;
  // This exit comes after the index check on purpose: a bad index is still an error when another
  // extent makes the result empty.
  if (tensor_element_count(*out) == 0) return hand_out_tensor(heap, std::move(*out));
  Tensor keep;
  auto src = row_major_elements(heap, t, keep);
  if (!src) return unexpected(src.error());
  const Tensor& in = **src;
  if (in.dtype == DType::F64) {
    const double* pi = reinterpret_cast<const double*>(in.buffer->bytes.data()) + in.offset;
    double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
    const bool stream = tensor_element_count(*out) * sizeof(double) >= kStreamBytes;
    for (uint64_t a = 0; a < s.outer; ++a) {
      const double* block = pi + a * s.extent * s.inner;
      // With inner equal to 1 each index picks a single element, the case the wide routine
      // handles. It gets the raw, possibly negative indices together with the extent, not resolved
      // positions. The output pointer then moves on by one element per index.
      if (s.inner == 1 && wide) {
        wide_gather_f64(block, direct, count, static_cast<int64_t>(s.extent), o, stream);
        o += count;
        continue;
      }
      if (s.inner == 1) {
        for (uint64_t j = 0; j < count; ++j) *o++ = block[position(j)];
        continue;
      }
      for (uint64_t j = 0; j < count; ++j) {
        // A position selects a run of inner consecutive elements. For t of [4, 5, 6] and axis 1,
        // block 2 starts at 2 * 5 * 6 = 60, and position 3 in it starts at 60 + 3 * 6 = 78.
        const double* row = block + position(j) * s.inner;
        for (uint64_t i = 0; i < s.inner; ++i) *o++ = row[i];
      }
    }
    return hand_out_tensor(heap, std::move(*out));
  }
  // p counts result positions over all three loops and moves only in the innermost, which yields
  // the same element order as the f64 path. This route also carries imaginary parts.
  uint64_t p = 0;
  for (uint64_t a = 0; a < s.outer; ++a) {
    for (uint64_t j = 0; j < count; ++j) {
      const uint64_t from = in.offset + (a * s.extent + position(j)) * s.inner;
      for (uint64_t i = 0; i < s.inner; ++i, ++p) {
        tensor_set_real(out->buffer, out->dtype, p, tensor_get_f64(*in.buffer, in.dtype, from + i));
        if (in.is_complex) {
          tensor_set_imag(out->buffer, out->dtype, p, tensor_get_imag(*in.buffer, in.dtype, from + i));
        }
      }
    }
  }
  return hand_out_tensor(heap, std::move(*out));
}

Expected<Tensor, ErrorCode> random_tensor(const Rc<Heap>& heap, const Value& shape_value,
                                          const Value& seed_value, bool normal) {
  if (!seed_value.is_number()) return unexpected(ErrorCode::InvalidParameters);
  const double seed = seed_value.as_number();
  // Below 2^53 each whole number has its own double, so the cast to uint64_t loses nothing and
  // different seeds start different states.
  if (!std::isfinite(seed) || seed < 0 || seed != std::trunc(seed) || seed >= 0x1.0p53) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  auto shape = shape_from_array(heap, shape_value);
  if (!shape) return unexpected(shape.error());
  // Every draw is written.
  auto out = tensor_new_unfilled(heap, shape->extents.size(), shape->extents, DType::F64);
  if (!out) return out;
  const uint64_t n = tensor_element_count(*out);
  if (n == 0) return out;
  double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
  uint64_t s = static_cast<uint64_t>(seed);
  if (!normal) {
    for (uint64_t p = 0; p < n; ++p) o[p] = splitmix_draw(s);
    return out;
  }
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kZeroDrawRadius = 8.571674348652905;
  // Each pass uses two draws to make two values. An odd length still makes the full pair and drops
  // the last sine: five elements take six draws. With the same seed, a shorter tensor therefore
  // holds the first values of a longer one.
  for (uint64_t p = 0; p < n; p += 2) {
    const double u1 = splitmix_draw(s);
    const double u2 = splitmix_draw(s);
    // A draw of exactly 0 has no finite logarithm and would make the radius infinite, so a fixed
    // finite radius stands in for it.
    const double r = u1 == 0 ? kZeroDrawRadius : std::sqrt(-2 * scalar_log(u1));
    const double theta = kTwoPi * u2;
    o[p] = r * scalar_cos(theta);
    if (p + 1 < n) o[p + 1] = r * scalar_sin(theta);
  }
  return out;
}

}  // namespace tuvo::vm

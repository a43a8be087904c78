// Tensor arithmetic: elementwise kernels with broadcasting, the tensor–number kernel, the
// matrix product against a naive triple loop, Cholesky solve, uncertain tensors, the backward
// helpers, heap refusals, tape recording of the host calls and BINARY on tensors.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/values/display.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/tensor/cholesky.hpp"
#include "vm/tensor/matmul_kernel.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_arith_calls.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/uncertain_tensor.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::tensor_arith_test {
namespace {

using namespace hostcall_testing;
using Handler = ErrorCode (*)(Vm&, const Slot*, uint64_t, Slot&);
using Shape = std::vector<uint64_t>;

// Each test gets its own fixture object and so its own Vm, which lets a test lower the heap limit
// or turn on recording without touching the next one. The helpers build operands on that Vm's
// heap, the same one the host calls charge.
class TensorArith : public ::testing::Test {
 protected:
  std::unique_ptr<Vm> vm = make_vm();
  Rc<Heap>& heap() { return vm->heap; }

  // A row-major tensor of the given values (complex: real, imaginary pairs).
  Tensor make(Shape shape, std::vector<double> values, DType type = DType::F64) {
    // The values may be fewer than the shape holds: only those given are written. Tests pass an
    // empty list where only the shape or the refusal matters.
    auto t = tensor_new(heap(), shape.size(), shape, type);
    EXPECT_TRUE(t.has_value());
    const bool complex = type == DType::Complex;
    for (size_t i = 0; i < values.size(); ++i) {
      if (complex) {
        // Values 0 and 1 are the parts of element 0, values 2 and 3 those of element 1, so {1, 1,
        // 2, 0} makes the two elements 1+i and 2.
        if (i % 2 == 0) tensor_set_real(t->buffer, type, i / 2, values[i]);
        else tensor_set_imag(t->buffer, type, i / 2, values[i]);
      } else {
        tensor_set_real(t->buffer, type, i, values[i]);
      }
    }
    return std::move(*t);
  }
  Slot slot(Shape shape, std::vector<double> values, DType type = DType::F64) {
    return tensor_slot(make(std::move(shape), std::move(values), type));
  }
  // Builds the form as_uncertain_tensor reads: a map with exactly the keys "prediction" and
  // "uncertainty", here holding one-dimensional f64 tensors. With swapped the keys go in the other
  // way round, to show that the reader goes by key and not by position.
  Slot uncertain(std::vector<double> mean, std::vector<double> variance, bool swapped = false) {
    auto map = new_map(heap(), 2);
    EXPECT_TRUE(map.has_value());
    Slot m = slot({mean.size()}, mean), v = slot({variance.size()}, variance);
    if (swapped) {
      EXPECT_EQ(map_insert(*map, "uncertainty", v, false), ErrorCode::Ok);
      EXPECT_EQ(map_insert(*map, "prediction", m, false), ErrorCode::Ok);
    } else {
      EXPECT_EQ(map_insert(*map, "prediction", m, false), ErrorCode::Ok);
      EXPECT_EQ(map_insert(*map, "uncertainty", v, false), ErrorCode::Ok);
    }
    return map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  }
  // A refused display becomes a marker string, so it shows up as a text mismatch instead of a read
  // of an empty result.
  static std::string text(const Slot& s) {
    auto t = display_value(s, 1 << 20);
    return t ? *t : std::string("<refused>");
  }
  // The slot takes its tensor by move while the caller keeps t, so a shared second tensor goes
  // into the slot. Sharing needs the heap, which is why this overload is not static.
  std::string text(const Tensor& t) {
    auto view = tensor_share(heap(), t);
    EXPECT_TRUE(view.has_value());
    return text(tensor_slot(std::move(*view)));
  }
  // The vector owns the argument slots for the length of the call. The handler writes to the
  // caller's out directly, so a test can preset out and check that a failing call left it alone.
  ErrorCode call(Handler h, std::vector<Slot> args, Slot& out) {
    return h(*vm, args.data(), args.size(), out);
  }
  // The prediction and uncertainty of an uncertain result.
  std::string parts(const Slot& s) {
    // Gives "mean / variance", for example "[6] / [4.5]". A plain tensor or any other value gives
    // the marker string, so a result that lost its variance fails the text comparison.
    auto operand = as_uncertain_tensor(s.value);
    if (!operand || !operand->uncertain()) return "<not uncertain>";
    return text(*operand->mean) + " / " + text(*operand->variance);
  }
};

// The last argument of tensor_elementwise picks the operation: 0 adds, 1 subtracts, 2 multiplies,
// 3 divides, always first operand by second.
TEST_F(TensorArith, ElementwiseResultsAndErrors) {
  const Tensor col = make({3, 1}, {1, 2, 3});
  const Tensor row = make({4}, {10, 20, 30, 40});
  // Shapes [3, 1] and [4] broadcast to [3, 4]: the column repeats along the rows and the row down
  // the columns, so element (1, 2) is 2 + 30 = 32.
  auto sum = tensor_elementwise(heap(), col, row, 0);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->shape, (Shape{3, 4}));
  EXPECT_EQ(text(*sum), "[[11, 21, 31, 41], [12, 22, 32, 42], [13, 23, 33, 43]]");
  // A scalar on either side, and a row subtracted from a matrix.
  auto scalar = tensor_elementwise(heap(), make({}, {2}), make({2, 2}, {1, 2, 3, 4}), 1);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(text(*scalar), "[[1, 0], [-1, -2]]");
  auto quotient = tensor_elementwise(heap(), make({2, 2}, {1, 2, 3, 4}), make({}, {4}), 3);
  ASSERT_TRUE(quotient);
  EXPECT_EQ(text(*quotient), "[[0.25, 0.5], [0.75, 1]]");
  // Two rank-0 operands give a rank-0 result, which displays as a bare number: 6 / 4 = 1.5.
  auto scalars = tensor_elementwise(heap(), make({}, {6}), make({}, {4}), 3);
  ASSERT_TRUE(scalars);
  EXPECT_EQ(text(*scalars), "1.5");
  // Infinity minus infinity is NaN and comes back as a value. The arithmetic refuses zero
  // divisors, not non-finite results.
  auto nan = tensor_elementwise(heap(), make({1}, {INFINITY}), make({1}, {INFINITY}), 1);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(tensor_get_f64(*nan, 0)));
  // Complex product and quotient by parts: (1+2i)(3−i) = 5+5i; (5+5i)/(3−i) = 1+2i.
  auto cp = tensor_elementwise(heap(), make({1}, {1, 2}, DType::Complex),
                               make({1}, {3, -1}, DType::Complex), 2);
  ASSERT_TRUE(cp);
  EXPECT_EQ(tensor_get_f64(*cp, 0), 5);
  EXPECT_EQ(tensor_get_imag(*cp, 0), 5);
  // Divides the product just computed by its second factor, so the first factor 1+2i must come
  // back: (5+5i)(3+i) / 10 = (10+20i) / 10.
  auto cq = tensor_elementwise(heap(), *cp, make({1}, {3, -1}, DType::Complex), 3);
  ASSERT_TRUE(cq);
  EXPECT_EQ(tensor_get_f64(*cq, 0), 1);
  EXPECT_EQ(tensor_get_imag(*cq, 0), 2);

  Tensor metal = make({1}, {1});
  // Only the device tag changes, so the case that uses this tensor differs from a valid addition
  // in nothing else and the refusal must come from the tag.
  metal.device = Device::Metal;
  // The cases cover shapes that do not broadcast, unequal element types (which are not promoted
  // here), zero divisors and a mode past 3. Negative zero counts as a zero divisor. The
  // five-element divisors put a zero near the front and in the last place, which falls after a
  // group of four.
  const struct {
    Tensor a, b;
    uint32_t mode;
    ErrorCode code;
  } errors[] = {
      {make({2, 3}, {}), make({3, 2}, {}), 0, ErrorCode::InvalidParameters},
      {make({1}, {1}, DType::F32), make({1}, {1}), 0, ErrorCode::Type},
      {make({2}, {1, 2}), make({2}, {1, 0}), 3, ErrorCode::InvalidParameters},
      {make({5}, {1, 2, 3, 4, 5}), make({5}, {2, -0.0, 1, 1, 1}), 3, ErrorCode::InvalidParameters},
      {make({5}, {1, 2, 3, 4, 5}), make({5}, {1, 1, 1, 1, 0}), 3, ErrorCode::InvalidParameters},
      {make({2}, {1, 2}), make({}, {-0.0}), 3, ErrorCode::InvalidParameters},
      {make({1}, {1, 1}, DType::Complex), make({1}, {0, 0}, DType::Complex), 3,
       ErrorCode::InvalidParameters},
      {make({1}, {1}), std::move(metal), 0, ErrorCode::InvalidParameters},
      {make({1}, {1}), make({1}, {1}), 4, ErrorCode::Type},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(tensor_elementwise(heap(), c.a, c.b, c.mode).error(), c.code) << c.mode;
  }
}

// The direct f64 and f32 row loops must give the bits of the element-by-element rule, on
// contiguous operands, broadcasts and strided (transposed) views alike.
TEST_F(TensorArith, ElementwiseFastPathsMatchTheElementRule) {
  // A fixed seed gives the same operands on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-3, 3);
  for (DType type : {DType::F64, DType::F32, DType::F16, DType::BF16}) {
    for (uint32_t mode = 0; mode < 4; ++mode) {
      std::vector<double> va(12), vb(4);
      for (double& v : va) v = dist(rng);
      for (double& v : vb) v = dist(rng) + 5;  // no zero divisors
      const Tensor a = make({3, 4}, va, type);
      const Tensor b = make({4}, vb, type);
      // Stores the same twelve values as [4, 3] and views them as [3, 4]. Element (i, j) then
      // reads stored position j * 3 + i, so neighbours in a row lie three elements apart and a
      // loop that assumes contiguous rows would read the wrong ones.
      auto at = tensor_transposed(heap(), make({4, 3}, va, type));
      ASSERT_TRUE(at);
      for (const Tensor* left : std::array<const Tensor*, 2>{&a, &*at}) {
        // A row, a full matrix, a scalar and a column: each repeats differently against the left
        // operand, yet all give a [3, 4] result, hence the twelve positions checked below.
        for (const Shape& bs : {Shape{4}, Shape{3, 4}, Shape{}, Shape{3, 1}}) {
          // The product starts at 1 so that the empty shape, a scalar, gets one value.
          uint64_t n = 1;
          for (uint64_t e : bs) n *= e;
          std::vector<double> vals(n);
          for (double& v : vals) v = dist(rng) + 5;
          const Tensor right = make(bs, vals, type);
          auto r = tensor_elementwise(heap(), *left, right, mode);
          ASSERT_TRUE(r);
          for (uint64_t p = 0; p < 12; ++p) {
            // broadcast_offset turns a result position into the operand's stored position.
            // Position 6 is (1, 2): in a [3, 1] right operand that is offset 1, and in the
            // transposed left operand it is 2 * 3 + 1 = 7.
            const double x = tensor_get_f64(*left, broadcast_offset(*left, r->shape, p));
            const double y = tensor_get_f64(right, broadcast_offset(right, r->shape, p));
            const double v = mode == 0 ? x + y : mode == 1 ? x - y : mode == 2 ? x * y : x / y;
            // The expected value is computed in f64 and then stored in a scalar of the tested
            // type, so it is rounded once by the element store before it is compared.
            auto expect = tensor_new(heap(), 0, {}, type);
            tensor_set_real(expect->buffer, type, 0, v);
            EXPECT_EQ(tensor_get_f64(*r, p), tensor_get_f64(*expect, 0)) << mode << " " << p;
          }
        }
      }
      (void)b;
    }
  }
}

// The 16-bit rows go by runs through the lane-wise conversions: rows longer than a run, with
// NaNs, infinities, subnormals, zeros of both signs and halfway cases among the values, and a
// strided (transposed) left operand, give the element rule's bits.
TEST_F(TensorArith, HalfRowsMatchTheElementRuleBitForBit) {
  std::mt19937_64 rng(46);
  // 1301 leaves 5 over when divided by 8 or by 16, so every row ends in a tail that does not fill
  // a lane group of either width.
  const uint64_t rows = 3, cols = 1301;
  for (DType type : {DType::F16, DType::BF16}) {
    const bool brain = type == DType::BF16;
    std::vector<uint16_t> ha(rows * cols), hb(rows * cols);
    const uint16_t edges[] = {0x0000, 0x8000, 0x0001, 0x03ff, 0x7c00, 0xfc00, 0x7e01, 0xfd00,
                              0x7f81, 0x3c00, 0x3c01, 0x0400};
    for (uint64_t i = 0; i < ha.size(); ++i) {
      // Every seventh element of ha and every fifth of hb takes the next edge pattern, wrapping
      // after twelve; the rest are random bits. Since 7 and 5 share no factor, edges also meet
      // edges: at i = 35 ha takes edges[5] and hb takes edges[7].
      ha[i] = i % 7 == 0 ? edges[i / 7 % 12] : static_cast<uint16_t>(rng());
      hb[i] = i % 5 == 0 ? edges[i / 5 % 12] : static_cast<uint16_t>(rng());
    }
    // The one-element conversions serve as the reference for the whole test, chosen by type.
    const auto widen = [&](uint16_t h) { return brain ? bf16_to_f64(h) : f16_to_f64(h); };
    // a is the transposed view of a [cols, rows] tensor holding the same matrix.
    auto at_store = tensor_new(heap(), 2, std::vector<uint64_t>{cols, rows}, type);
    auto b = tensor_new(heap(), 2, std::vector<uint64_t>{rows, cols}, type);
    ASSERT_TRUE(at_store && b);
    for (uint64_t i = 0; i < rows; ++i) {
      for (uint64_t j = 0; j < cols; ++j) {
        // Element (i, j) is written to (j, i) of the [cols, rows] store, so (1, 2) goes to 2 * 3 +
        // 1 = 7. After the transpose below, a reads as the matrix held in ha, with steps of three
        // elements along a row.
        tensor_set_real(at_store->buffer, type, j * rows + i, widen(ha[i * cols + j]));
        tensor_set_real(b->buffer, type, i * cols + j, widen(hb[i * cols + j]));
      }
    }
    auto a = tensor_transposed(heap(), *at_store);
    ASSERT_TRUE(a);
    // Division is left to its own block below, because b holds zeros among its edge patterns and
    // would be refused.
    for (uint32_t mode = 0; mode < 3; ++mode) {
      for (bool strided : {false, true}) {
        // The contiguous case uses b on both sides, which is why the expected left value below
        // comes from hb there and from ha only in the strided case.
        auto r = strided ? tensor_elementwise(heap(), *a, *b, mode)
                         : tensor_elementwise(heap(), *b, *b, mode);
        ASSERT_TRUE(r);
        for (uint64_t p = 0; p < rows * cols; ++p) {
          const double x = widen(strided ? ha[p] : hb[p]), y = widen(hb[p]);
          // The operation runs in f64 on exactly widened values and is narrowed once at the end,
          // so there is one rounding to 16 bits.
          const double v = mode == 0 ? x + y : mode == 1 ? x - y : x * y;
          const uint16_t expect = brain ? f64_to_bf16(v) : f64_to_f16(v);
          uint16_t got;
          // Reads the two stored bytes instead of a widened number: comparing doubles would treat
          // the two zeros as equal and would never find a NaN equal to itself. The result is
          // row-major, so position p starts at byte 2 * p.
          std::memcpy(&got, r->buffer->bytes.data() + 2 * p, 2);
          ASSERT_EQ(got, expect) << int(type) << " mode " << mode << " at " << p;
        }
      }
    }
    // Division: quotients by the element rule, and a zero divisor anywhere refused.
    auto ones = tensor_new(heap(), 2, std::vector<uint64_t>{rows, cols}, type);
    ASSERT_TRUE(ones);
    // Every divisor is 3.0, so no division is refused and quotients such as 1 / 3 have to be
    // rounded.
    for (uint64_t p = 0; p < rows * cols; ++p) tensor_set_real(ones->buffer, type, p, 3.0);
    auto q = tensor_elementwise(heap(), *a, *ones, 3);
    ASSERT_TRUE(q);
    for (uint64_t p = 0; p < rows * cols; ++p) {
      const uint16_t expect = brain ? f64_to_bf16(widen(ha[p]) / 3.0) : f64_to_f16(widen(ha[p]) / 3.0);
      uint16_t got;
      std::memcpy(&got, q->buffer->bytes.data() + 2 * p, 2);
      ASSERT_EQ(got, expect) << int(type) << " at " << p;
    }
    // Every fifth element of b comes from the edge patterns, which include zeros, so the whole
    // division is refused even though other quotients exist.
    EXPECT_EQ(tensor_elementwise(heap(), *a, *b, 3).error(), ErrorCode::InvalidParameters);
  }
}

// A number with a real tensor, by runs for row-major tensors and element by element for
// views: every element type, operation and side give the element rule's bits, with the
// number unrounded (0.1 is not an f16 or f32 value), and a zero divisor anywhere refused;
// negation and the outer product likewise.
TEST_F(TensorArith, ScalarOperandRunsMatchTheElementRule) {
  std::mt19937_64 rng(45);
  std::uniform_real_distribution<double> dist(-40, 40);
  // 1300 values fill a [2, 650] tensor, and the same values stored as [650, 2] and transposed give
  // a view of that shape too.
  std::vector<double> values(2 * 650);
  for (double& v : values) v = dist(rng);
  for (DType type : {DType::F64, DType::F32, DType::F16, DType::BF16}) {
    const Tensor flat = make({2, 650}, values, type);
    auto view = tensor_transposed(heap(), make({650, 2}, values, type));
    ASSERT_TRUE(view);
    for (const Tensor* t : std::array<const Tensor*, 2>{&flat, &*view}) {
      for (uint32_t mode = 0; mode < 4; ++mode) {
        for (bool left : {false, true}) {
          // The flag says whether the number is the left operand. With mode 3 and the number on
          // the left, each element is a divisor, so this loop needs values without a zero.
          auto r = tensor_scalar_op(heap(), *t, mode, 0.1, left);
          ASSERT_TRUE(r);
          for (uint64_t p = 0; p < 1300; ++p) {
            // Maps a result position to the stored one. In the view, element (r, c) lies at c * 2
            // + r: position 651 is (1, 1) and reads offset 1 * 2 + 1 = 3.
            const uint64_t at = t == &flat ? p : (p % 650) * 2 + p / 650;
            const double e = tensor_get_f64(*t, at);
            const double l = left ? 0.1 : e, rr = left ? e : 0.1;
            const double v = mode == 0 ? l + rr : mode == 1 ? l - rr : mode == 2 ? l * rr : l / rr;
            // The number 0.1 enters the calculation as an f64 and only the outcome is rounded to
            // the type. Rounding 0.1 to the tensor's type first could give a different last bit.
            auto expect = tensor_new(heap(), 0, {}, type);
            tensor_set_real(expect->buffer, type, 0, v);
            const double want = tensor_get_f64(*expect, 0), got = tensor_get_f64(*r, p);
            // Compares bytes, so a zero of the wrong sign fails although the two would compare
            // equal as numbers.
            ASSERT_EQ(std::memcmp(&want, &got, 8), 0) << int(type) << " " << mode << " " << left << " " << p;
          }
        }
      }
    }
    // Negation and the outer product (both f64 results) on the same elements.
    for (const Tensor* t : std::array<const Tensor*, 2>{&flat, &*view}) {
      auto neg = tensor_negate(heap(), *t);
      ASSERT_TRUE(neg);
      for (uint64_t p = 0; p < 1300; ++p) {
        const uint64_t at = t == &flat ? p : (p % 650) * 2 + p / 650;
        // The negation comes out row-major whatever the operand's layout, so the result is read at
        // p while the operand is read at its mapped position.
        ASSERT_EQ(tensor_get_f64(*neg, p), -tensor_get_f64(*t, at)) << int(type) << " " << p;
      }
    }
    const Tensor column = make({1300}, values, type);
    // 1e300 lies outside the range of the three narrower types. The expected products are taken
    // from the stored elements, not from this list, so they include whatever the store made of it.
    const Tensor row = make({5}, {0.5, -3, 1e300, 7, 0.1}, type);
    auto outer = tensor_outer(heap(), row, column);
    ASSERT_TRUE(outer);
    for (uint64_t i = 0; i < 5; ++i) {
      for (uint64_t j = 0; j < 1300; ++j) {
        const double want = tensor_get_f64(row, i) * tensor_get_f64(column, j);
        const double got = tensor_get_f64(*outer, i * 1300 + j);
        ASSERT_EQ(std::memcmp(&want, &got, 8), 0) << int(type) << " " << i << " " << j;
      }
    }
    std::vector<double> with_zero = values;
    // The zero sits deep inside the run and not at its start, so a check that looked only at the
    // first elements would miss it. The number is on the left, which makes the elements the
    // divisors.
    with_zero[1100] = 0;
    EXPECT_EQ(tensor_scalar_op(heap(), make({1300}, with_zero, type), 3, 2, true).error(),
              ErrorCode::InvalidParameters);
  }
}

TEST_F(TensorArith, ScalarOperandKeepsItsSide) {
  const Tensor t = make({2}, {1, 5});
  // With t = [1, 5] and the number 2, the side matters for modes 1 and 3: 2 - t is [1, -3] but t -
  // 2 is [-1, 3], and 2 / t is [2, 0.4] but t / 2 is [0.5, 2.5].
  const struct {
    uint32_t mode;
    double x;
    bool left;
    const char* text;
  } cases[] = {{1, 2, true, "[1, -3]"}, {1, 2, false, "[-1, 3]"}, {3, 2, true, "[2, 0.4]"},
               {3, 2, false, "[0.5, 2.5]"}, {0, 1, true, "[2, 6]"}, {2, 3, false, "[3, 15]"}};
  for (const auto& c : cases) {
    auto r = tensor_scalar_op(heap(), t, c.mode, c.x, c.left);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), c.text) << c.mode << c.left;
  }
  // Which operand must be free of zeros follows the side: here the number is the divisor, in the
  // next check the element is.
  EXPECT_EQ(tensor_scalar_op(heap(), t, 3, 0, false).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_scalar_op(heap(), make({1}, {0}), 3, 2, true).error(),
            ErrorCode::InvalidParameters);
  // Complex: x − e negates the imaginary part; x ÷ e is the complex quotient.
  const Tensor c = make({1}, {1, 1}, DType::Complex);
  auto sub = tensor_scalar_op(heap(), c, 1, 3, true);
  ASSERT_TRUE(sub);
  EXPECT_EQ(tensor_get_f64(*sub, 0), 2);
  EXPECT_EQ(tensor_get_imag(*sub, 0), -1);
  // 2 / (1 + i) = 2(1 - i) / 2 = 1 - i.
  auto div = tensor_scalar_op(heap(), c, 3, 2, true);
  ASSERT_TRUE(div);
  EXPECT_EQ(tensor_get_f64(*div, 0), 1);
  EXPECT_EQ(tensor_get_imag(*div, 0), -1);
  EXPECT_EQ(tensor_scalar_op(heap(), make({1}, {0, 0}, DType::Complex), 3, 1, true).error(),
            ErrorCode::InvalidParameters);
}

TEST_F(TensorArith, MatmulShapesAndErrors) {
  // A one-dimensional left operand acts as a row and a right one as a column, and that extent is
  // dropped from the result. Leading extents broadcast: [2, 1] against [4] gives [2, 4], so [2, 1,
  // 2, 3] by [4, 3, 5] gives [2, 4, 2, 5].
  const struct {
    Shape a, b, result;
  } shapes[] = {{{3}, {3}, {}},
                {{2, 3}, {3}, {2}},
                {{3}, {3, 4}, {4}},
                {{5, 2, 3}, {3, 4}, {5, 2, 4}},
                {{2, 1, 2, 3}, {4, 3, 5}, {2, 4, 2, 5}},
                {{2, 0}, {0, 3}, {2, 3}}};
  for (const auto& s : shapes) {
    auto r = tensor_matmul_kernel(heap(), make(s.a, {}), make(s.b, {}), DType::F64);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->shape, s.result);
  }
  // With an inner extent of 0 each entry is a sum over no terms, so the six results must be
  // written as 0 and not left unset.
  auto zeros = tensor_matmul_kernel(heap(), make({2, 0}, {}), make({0, 3}, {}), DType::F64);
  EXPECT_EQ(text(*zeros), "[[0, 0, 0], [0, 0, 0]]");
  // The refusals, in order: inner extents 3 and 2 differ, a rank-0 operand, a complex result asked
  // of real operands, and a complex operand with a real result type.
  EXPECT_EQ(tensor_matmul_kernel(heap(), make({2, 3}, {}), make({2, 3}, {}), DType::F64).error(),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_matmul_kernel(heap(), make({}, {1}), make({1}, {1}), DType::F64).error(),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_matmul_kernel(heap(), make({1}, {1}), make({1}, {1}), DType::Complex).error(),
            ErrorCode::Type);
  EXPECT_EQ(tensor_matmul_kernel(heap(), make({1}, {1, 0}, DType::Complex), make({1}, {1}),
                                 DType::F64)
                .error(),
            ErrorCode::Type);
  // Complex: (1+i)·(1−i) + 2·i = 2 + 2i.
  auto c = tensor_matmul_kernel(heap(), make({2}, {1, 1, 2, 0}, DType::Complex),
                                make({2}, {1, -1, 0, 1}, DType::Complex), DType::Complex);
  ASSERT_TRUE(c);
  EXPECT_EQ(tensor_get_f64(*c, 0), 2);
  EXPECT_EQ(tensor_get_imag(*c, 0), 2);
}

TEST_F(TensorArith, MatmulSummationOrderAndPrecision) {
  // A fused multiply-add would leave 5.55e-17 here.
  auto r = tensor_matmul_kernel(heap(), make({2}, {-1.0000000149011612, 1.0000000074505806}),
                                make({2}, {1, 1.0000000074505806}), DType::F64);
  // The first factors are 1 + 2^-26, negated, and 1 + 2^-27. The square of the second is 1 + 2^-26
  // + 2^-54, which rounds to 1 + 2^-26 as a separate product and cancels the first term to exactly
  // 0. A fused step would keep the 2^-54.
  ASSERT_TRUE(r);
  EXPECT_EQ(tensor_get_f64(*r, 0), 0.0);
  auto f32 = tensor_matmul_kernel(heap(), make({3}, {0.1, 0.2, 0.3}, DType::F32),
                                  make({3}, {0.1, 0.2, 0.3}, DType::F32), DType::F64);
  ASSERT_TRUE(f32);
  // The result type is F64 but the operands are f32, so products and sums are expected in f32,
  // added from 0 in index order, and widened only at the end.
  const float f1 = 0.1f, f2 = 0.2f, f3 = 0.3f;
  float s = 0;
  s = s + f1 * f1;
  s = s + f2 * f2;
  s = s + f3 * f3;
  EXPECT_EQ(tensor_get_f64(*f32, 0), static_cast<double>(s));
  // An f16 operand sums in f32 whatever the result type.
  auto mixed = tensor_matmul_kernel(heap(), make({3}, {0.1, 0.2, 0.3}, DType::F16),
                                    make({3}, {0.1, 0.2, 0.3}), DType::F64);
  ASSERT_TRUE(mixed);
  // Each factor takes the rounding it gets when stored as f16, then widens exactly.
  const double h[3] = {f16_to_f64(f64_to_f16(0.1)), f16_to_f64(f64_to_f16(0.2)),
                       f16_to_f64(f64_to_f16(0.3))};
  float m = 0;
  // The second operand is f64, so its values are rounded to f32 factor by factor before the
  // product; one 16-bit operand is enough to bring the whole sum down to f32.
  for (int k = 0; k < 3; ++k) m = m + static_cast<float>(h[k]) * static_cast<float>(k == 0 ? 0.1 : k == 1 ? 0.2 : 0.3);
  EXPECT_EQ(tensor_get_f64(*mixed, 0), static_cast<double>(m));
}

// Every kernel variant and every blocking edge against the naive triple loop: the sum over k
// in increasing order from 0, separate multiply and add, in the precision of the operands.
TEST_F(TensorArith, MatmulVariantsMatchTheNaiveLoopBitForBit) {
  std::mt19937_64 rng(45);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::uniform_int_distribution<uint64_t> size(1, 67);
  // Each path is called by name below, so all those the processor has are tested and not just the
  // one a normal call would take.
  const MatmulPath paths[] = {MatmulPath::Sse2, MatmulPath::Avx2, MatmulPath::Avx512};
  for (int round = 0; round < 64; ++round) {
    // The first twenty rounds draw the sizes at random. Later ones walk x up from 1 and z down
    // from 67, to reach each remainder at the block edges: round 25 has x = 6 and z = 62.
    uint64_t x = round < 20 ? size(rng) : (round % 20) + 1, y = size(rng),
             z = round < 20 ? size(rng) : 67 - (round % 20);
    // Sums longer than the kernels' block of terms, carried across blocks.
    if (round >= 60) y = 250 + static_cast<uint64_t>(round - 60) * 97;
    // Every third round gives A a batch of two matrices while b stays a single one, which both
    // batches then share.
    const uint64_t batch = round % 3 == 0 ? 2 : 1;
    // Rounds 1, 5, 9 and so on use the view. They are all odd, so it is paired with the narrower
    // types chosen below.
    const bool transposed = round % 4 == 1;
    // Even rounds use f64. Odd rounds go by the remainder modulo 5: 1 gives F16, 3 gives BF16 and
    // the rest F32, so round 11 is F16 and round 15 is F32.
    const DType type = round % 2 == 0 ? DType::F64 : round % 5 == 1 ? DType::F16
                                                   : round % 5 == 3 ? DType::BF16 : DType::F32;
    std::vector<double> va(batch * x * y), vb(y * z);
    for (double& v : va) v = dist(rng);
    for (double& v : vb) v = dist(rng);
    Tensor a = batch == 2 ? make({2, x, y}, va, type) : make({x, y}, va, type);
    // b as a transposed view of a [z, y] tensor holding the same matrix.
    std::vector<double> vbt(y * z);
    // Writes element (k, j) of the [y, z] matrix to (j, k) of the [z, y] store, so the transposed
    // view holds the same numbers as the plain b.
    for (uint64_t k = 0; k < y; ++k)
      for (uint64_t j = 0; j < z; ++j) vbt[j * y + k] = vb[k * z + j];
    Tensor b;
    if (transposed) {
      auto view = tensor_transposed(heap(), make({z, y}, vbt, type));
      b = std::move(*view);
    } else {
      b = make({y, z}, vb, type);
    }
    for (MatmulPath path : paths) {
      // A path the processor lacks is skipped, since its instructions could not run there.
      if (!matmul_path_available(path)) continue;
      // 16-bit operands also give 16-bit results (the f32 sums rounded by the element rule).
      const bool narrow = (type == DType::F16 || type == DType::BF16) && round % 3 != 0;
      auto r = tensor_matmul_kernel_on(heap(), a, b, narrow ? type : DType::F64, path);
      ASSERT_TRUE(r);
      for (uint64_t n = 0; n < batch; ++n) {
        for (uint64_t i = 0; i < x; ++i) {
          for (uint64_t j = 0; j < z; ++j) {
            double expect;
            if (type != DType::F64) {
              // Each factor as the operand holds it, rounded to f32 (exact from 16 bits).
              float s = 0;
              for (uint64_t k = 0; k < y; ++k) {
                // a is always contiguous, so its position is computed from the extents. b goes
                // through its strides, which are (z, 1) for the plain tensor and (1, y) for the
                // transposed view.
                const float p = static_cast<float>(tensor_get_f64(a, n * x * y + i * y + k)) *
                                static_cast<float>(tensor_get_f64(b, k * b.strides[0] + j * b.strides[1]));
                s = s + p;
              }
              expect = s;
              if (narrow) {
                // The finished f32 sum is rounded to 16 bits once. Rounding the partial sums as
                // well would give other bits.
                expect = type == DType::F16 ? f16_to_f64(f64_to_f16(expect))
                                            : bf16_to_f64(f64_to_bf16(expect));
              }
            } else {
              double s = 0;
              for (uint64_t k = 0; k < y; ++k) {
                // The f64 store keeps the drawn values unchanged, so the source vectors can be
                // used directly. Product and sum are separate statements because the kernels are
                // held to a separate multiply and add.
                const double p = va[n * x * y + i * y + k] * vb[k * z + j];
                s = s + p;
              }
              expect = s;
            }
            const double got = tensor_get_f64(*r, n * x * z + i * z + j);
            // Stops at the first differing entry and names the path and sizes, as one fault in a
            // kernel would otherwise be reported for many entries.
            ASSERT_EQ(std::memcmp(&got, &expect, 8), 0)
                << "path " << int(path) << " x" << x << " y" << y << " z" << z << " at " << i
                << "," << j;
          }
        }
      }
    }
  }
}

// The complex product against the sum by parts written out, bit for bit: batches of A, a
// transposed B, and extents of one.
TEST_F(TensorArith, ComplexMatmulMatchesTheSumByParts) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1, 1);
  // Includes a product with one row and one column and one with a single term per sum, where loops
  // over blocks have nothing but edges.
  const struct { uint64_t x, y, z; } sizes[] = {{3, 5, 4}, {1, 7, 1}, {4, 1, 6}, {2, 9, 3}};
  for (const auto& sz : sizes) {
    const uint64_t x = sz.x, y = sz.y, z = sz.z;
    // a holds two batches of x * y elements with two parts each. b is stored as [z, y] and used
    // through its transpose.
    std::vector<double> va(2 * 2 * x * y), vbt(2 * z * y);
    for (double& v : va) v = dist(rng);
    for (double& v : vbt) v = dist(rng);
    const Tensor a = make({2, x, y}, va, DType::Complex);
    auto b = tensor_transposed(heap(), make({z, y}, vbt, DType::Complex));
    ASSERT_TRUE(b);
    auto r = tensor_matmul_kernel(heap(), a, *b, DType::Complex);
    ASSERT_TRUE(r);
    for (uint64_t n = 0; n < 2; ++n) {
      for (uint64_t i = 0; i < x; ++i) {
        for (uint64_t j = 0; j < z; ++j) {
          double sr = 0, si = 0;
          for (uint64_t k = 0; k < y; ++k) {
            // Both are positions of the real part, with the imaginary part right after it. Element
            // (k, j) of the transposed b is stored at row j, column k. For sizes 3, 5, 4 with n =
            // 1, i = 2, k = 3, ia is (15 + 10 + 3) * 2 = 56.
            const uint64_t ia = (n * x * y + i * y + k) * 2, ib = (j * y + k) * 2;
            // Each part of the product is formed in full before it joins its sum. Adding the
            // partial products to the sums one at a time would round differently.
            const double pr = va[ia] * vbt[ib] - va[ia + 1] * vbt[ib + 1];
            const double pi = va[ia] * vbt[ib + 1] + va[ia + 1] * vbt[ib];
            sr = sr + pr;
            si = si + pi;
          }
          const uint64_t at = n * x * z + i * z + j;
          const double got_r = tensor_get_f64(*r, at), got_i = tensor_get_imag(*r, at);
          EXPECT_EQ(std::memcmp(&got_r, &sr, 8), 0) << x << " " << y << " " << z;
          EXPECT_EQ(std::memcmp(&got_i, &si, 8), 0) << x << " " << y << " " << z;
        }
      }
    }
  }
}

// The matrix [[4, 2], [2, 3]] factors into L = [[2, 0], [1, √2]]. For [2, 1] the forward step
// gives [1, 0] and the backward step [0.5, 0].
TEST_F(TensorArith, CholeskySolve) {
  auto x = cholesky_solve(heap(), make({2, 2}, {4, 2, 2, 3}), make({2}, {2, 1}));
  ASSERT_TRUE(x);
  EXPECT_EQ(text(*x), "[0.5, 0]");
  // Two right-hand sides at once give each column's solution.
  auto m = cholesky_solve(heap(), make({2, 2}, {4, 2, 2, 3}), make({2, 2}, {2, 8, 1, 7}));
  // The right-hand sides are the columns [2, 1] and [8, 7]. The second gives 1.5 for its last
  // unknown and (4 - 1.5) / 2 = 1.25 for its first.
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), "[[0.5, 1.25], [0, 1.5]]");
  // A system without unknowns is a valid input and gives an empty solution.
  auto empty = cholesky_solve(heap(), make({0, 0}, {}), make({0}, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape, (Shape{0}));
  // The refusals cover a matrix whose off-diagonal entries differ, pivots that are zero, negative
  // or NaN, a right-hand side with an infinity, and shapes that do not fit. Types other than f64
  // get the Type code, so a caller can tell them from bad values.
  const struct {
    Tensor a, b;
    ErrorCode code;
  } errors[] = {
      {make({2, 2}, {1, 2, 3, 4}), make({2}, {1, 1}), ErrorCode::InvalidParameters},
      {make({1, 1}, {0}), make({1}, {1}), ErrorCode::InvalidParameters},
      {make({1, 1}, {-1}), make({1}, {1}), ErrorCode::InvalidParameters},
      {make({1, 1}, {NAN}), make({1}, {1}), ErrorCode::InvalidParameters},
      {make({1, 1}, {4}), make({1}, {INFINITY}), ErrorCode::InvalidParameters},
      {make({2, 3}, {}), make({2}, {}), ErrorCode::InvalidParameters},
      {make({2, 2}, {4, 2, 2, 3}), make({3}, {}), ErrorCode::InvalidParameters},
      {make({1, 1}, {4}, DType::F32), make({1}, {1}), ErrorCode::Type},
      {make({1, 1}, {4, 0}, DType::Complex), make({1}, {1, 0}, DType::Complex), ErrorCode::Type},
  };
  for (const auto& c : errors) EXPECT_EQ(cholesky_solve(heap(), c.a, c.b).error(), c.code);
}

TEST_F(TensorArith, BackwardHelpers) {
  auto outer = tensor_outer(heap(), make({2}, {1, 2}), make({3}, {3, 4, 5}));
  ASSERT_TRUE(outer);
  EXPECT_EQ(text(*outer), "[[3, 4, 5], [6, 8, 10]]");
  const Tensor ones = make({2, 3}, {1, 1, 1, 1, 1, 1});
  // The last tensor lends only its shape. Summing undoes a broadcast: going from [2, 3] to [3]
  // adds the two rows, giving 2s, and going to [2, 1] adds the three columns, giving 3s.
  auto to_row = tensor_sum_to_shape(heap(), ones, make({3}, {}));
  ASSERT_TRUE(to_row);
  EXPECT_EQ(text(*to_row), "[2, 2, 2]");
  auto to_col = tensor_sum_to_shape(heap(), ones, make({2, 1}, {}));
  ASSERT_TRUE(to_col);
  EXPECT_EQ(text(*to_col), "[[3], [3]]");
  auto neg = tensor_negate(heap(), make({2}, {1, -2}, DType::F32));
  ASSERT_TRUE(neg);
  EXPECT_EQ(text(*neg), "[-1, 2]");
  // The f32 operand gives an f64 result: negation does not keep the operand's type.
  EXPECT_EQ(neg->dtype, DType::F64);
}

// A refused result or work vector gives 16 and leaves the heap's use as it was.
TEST_F(TensorArith, HeapRefusalsLeaveNothingCharged) {
  const Tensor a = make({64, 64}, std::vector<double>(4096, 1.0));
  const Tensor b = make({64, 64}, std::vector<double>(4096, 1.0));
  // Taken after both operands exist, so any later difference is memory the refused calls failed to
  // give back.
  const uint64_t before = heap()->used;
  // Room for the result (32 KiB and its header) but not for the packed operands.
  ASSERT_EQ(heap_set_limit(*heap(), before + 40000), ErrorCode::Ok);
  // The result takes 4096 * 8 = 32768 of the 40000 bytes, so the refusal comes after it has been
  // allocated. The next check shows that the failing path released it again.
  EXPECT_EQ(tensor_matmul_kernel(heap(), a, b, DType::F64).error(), ErrorCode::Oom);
  EXPECT_EQ(heap()->used, before);
  ASSERT_EQ(heap_set_limit(*heap(), before + 1000), ErrorCode::Ok);
  EXPECT_EQ(tensor_elementwise(heap(), a, b, 0).error(), ErrorCode::Oom);
  EXPECT_EQ(tensor_outer(heap(), a, b).error(), ErrorCode::Oom);
  // The right-hand side is itself made under the lowered limit: its 64 values take 512 of the 1000
  // bytes. It is a temporary that dies with this statement, so the use compared below is again the
  // starting one.
  EXPECT_EQ(cholesky_solve(heap(), a, make({64}, {})).error(), ErrorCode::Oom);
  EXPECT_EQ(heap()->used, before);
  // The finiteness walk's index vector (two entries) is charged too.
  ASSERT_EQ(heap_set_limit(*heap(), before + 8), ErrorCode::Ok);
  // A refusal is reported as an error and not as a false answer, so a lack of memory cannot pass
  // for a non-finite element.
  EXPECT_EQ(tensor_all_finite(heap(), a).error(), ErrorCode::Oom);
  EXPECT_EQ(heap()->used, before);
  ASSERT_EQ(heap_set_limit(*heap(), kDefaultHeapLimit), ErrorCode::Ok);
}

TEST_F(TensorArith, AllFiniteLooksAtEveryElementOfTheView) {
  // A refused walk fails the expectation and counts as not finite, so the optional answer is read
  // only when it is there.
  const auto finite = [&](const Tensor& t) {
    auto r = tensor_all_finite(heap(), t);
    EXPECT_TRUE(r.has_value());
    return r.has_value() && *r;
  };
  EXPECT_TRUE(finite(make({2, 2}, {1, 2, 3, 4})));
  // A tensor without elements has nothing non-finite in it, so the answer is true.
  EXPECT_TRUE(finite(make({0}, {})));
  // The non-finite element sits in the last place a transposed walk reaches.
  const Tensor m = make({2, 2}, {1, 2, 3, INFINITY});
  auto view = tensor_transposed(heap(), m);
  ASSERT_TRUE(view);
  EXPECT_FALSE(finite(*view));
  EXPECT_FALSE(finite(make({1}, {NAN})));
}

TEST_F(TensorArith, UncertainOperands) {
  Slot out;
  ASSERT_EQ(call(host_tensor_add, {uncertain({1, 2}, {0.1, 0.2}), uncertain({3, 4}, {0.3, 0.4})},
                 out),
            ErrorCode::Ok);
  auto sum = as_uncertain_tensor(out.value);
  ASSERT_TRUE(sum && sum->uncertain());
  EXPECT_EQ(text(*sum->mean), "[4, 6]");
  // Variances of independent operands add: 0.1 + 0.3 for the first element. These decimals have no
  // exact binary form, hence the tolerance.
  EXPECT_NEAR(tensor_get_f64(*sum->variance, 0), 0.4, 1e-15);
  EXPECT_NEAR(tensor_get_f64(*sum->variance, 1), 0.6, 1e-15);
  ASSERT_EQ(call(host_tensor_sub, {uncertain({1, 2}, {0.1, 0.2}), uncertain({3, 4}, {0.3, 0.4})},
                 out),
            ErrorCode::Ok);
  // A difference also adds the variances, 0.2 + 0.4; subtracting them would give a negative value.
  EXPECT_NEAR(tensor_get_f64(*as_uncertain_tensor(out.value)->variance, 1), 0.6, 1e-15);

  // A plain tensor counts as having zero variance, so only va * mb² is left: 0.5 * 9 = 4.5.
  ASSERT_EQ(call(host_tensor_mul, {uncertain({2}, {0.5}), slot({1}, {3})}, out), ErrorCode::Ok);
  EXPECT_EQ(parts(out), "[6] / [4.5]");
  // The map has its keys in the reverse order. The variance is va / mb² = 1 / 4, the same as with
  // the usual order.
  ASSERT_EQ(call(host_tensor_div, {uncertain({4}, {1}, true), slot({1}, {2})}, out),
            ErrorCode::Ok);
  EXPECT_EQ(parts(out), "[2] / [0.25]");
  // The variance of a quotient by an uncertain divisor: va/mb² + vb·ma²/mb⁴ = 1/4 + 16/16.
  ASSERT_EQ(call(host_tensor_div, {uncertain({4}, {1}), uncertain({2}, {1})}, out),
            ErrorCode::Ok);
  EXPECT_EQ(parts(out), "[2] / [1.25]");
  // A product of uncertain matrices: variance VA·B² + A²·VB.
  ASSERT_EQ(call(host_tensor_matmul, {uncertain({1, 2}, {1, 1}), slot({2}, {3, 4})}, out),
            ErrorCode::Ok);
  // The mean is 1 * 3 + 2 * 4 = 11. The plain operand adds no variance, so the result is 1 * 9 + 1
  // * 16 = 25.
  EXPECT_EQ(parts(out), "11 / 25");

  // Refusals: a third key, a non-tensor entry, a zero divisor, an f32 mean with the f64 zero
  // variance of a plain operand, a non-finite variance.
  auto three = new_map(heap(), 3);
  ASSERT_EQ(map_insert(*three, "prediction", slot({1}, {1}), false), ErrorCode::Ok);
  ASSERT_EQ(map_insert(*three, "uncertainty", slot({1}, {1}), false), ErrorCode::Ok);
  ASSERT_EQ(map_insert(*three, "extra", num(1), false), ErrorCode::Ok);
  Slot third = map_slot_from_object(make_rc<SharedMap>(std::move(*three)));
  auto bad = new_map(heap(), 2);
  ASSERT_EQ(map_insert(*bad, "prediction", slot({1}, {1}), false), ErrorCode::Ok);
  ASSERT_EQ(map_insert(*bad, "uncertainty", num(1), false), ErrorCode::Ok);
  Slot non_tensor = map_slot_from_object(make_rc<SharedMap>(std::move(*bad)));
  // One row is expected to succeed: lengths 1 and 2 broadcast for uncertain operands as for plain
  // ones. A number beside an uncertain tensor is refused with Type, and a zero in the divisor's
  // mean with InvalidParameters.
  const struct {
    Handler h;
    std::vector<Slot> args;
    ErrorCode code;
  } errors[] = {
      {host_tensor_add, {third, slot({1}, {1})}, ErrorCode::Type},
      {host_tensor_add, {non_tensor, slot({1}, {1})}, ErrorCode::Type},
      {host_tensor_add, {num(2), uncertain({1}, {1})}, ErrorCode::Type},
      {host_tensor_div, {slot({1}, {1}), uncertain({0}, {1})}, ErrorCode::InvalidParameters},
      {host_tensor_add, {uncertain({1}, {INFINITY}), slot({1}, {1})}, ErrorCode::InvalidParameters},
      {host_tensor_add, {uncertain({1}, {1}), slot({2}, {1, 1})}, ErrorCode::Ok},
      {host_tensor_add, {slot({1}, {1}, DType::F32), uncertain({1}, {1})}, ErrorCode::Type},
  };
  for (const auto& c : errors) {
    Slot r;
    EXPECT_EQ(call(c.h, c.args, r), c.code);
  }
}

TEST_F(TensorArith, HostCallArguments) {
  Slot out;
  // These calls take tensors, so a number operand is refused here although lift_tensor_binary_op
  // accepts one. For the result type, "F64" is an unknown name because case counts, while
  // "complex" is a known name that does not suit real operands, and the two codes keep these
  // apart.
  const struct {
    Handler h;
    std::vector<Slot> args;
    ErrorCode code;
  } cases[] = {
      {host_tensor_add, {slot({1}, {1})}, ErrorCode::Type},
      {host_tensor_add, {slot({1}, {1}), num(1)}, ErrorCode::Type},
      {host_tensor_matmul, {slot({2}, {1, 2}), slot({2}, {1, 2}), num(1)}, ErrorCode::Type},
      {host_tensor_matmul, {slot({2}, {1, 2}), slot({2}, {1, 2}), str(*vm, "F64")},
       ErrorCode::InvalidParameters},
      {host_tensor_matmul, {slot({2}, {1, 2}), slot({2}, {1, 2}), str(*vm, "complex")},
       ErrorCode::Type},
      {host_cholesky_solve, {slot({1, 1}, {1}), num(1)}, ErrorCode::Type},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.h, c.args, out), c.code);
  // The result type comes from a third argument, else from promotion.
  ASSERT_EQ(call(host_tensor_matmul, {slot({2}, {1, 2}), slot({2}, {1, 2}), str(*vm, "f16")}, out),
            ErrorCode::Ok);
  EXPECT_EQ(out.value.get<Variant::Tensor>()->dtype, DType::F16);
  ASSERT_EQ(call(host_tensor_matmul, {slot({2}, {1, 2}, DType::F32), slot({2}, {1, 2})}, out),
            ErrorCode::Ok);
  // An f32 and an f64 operand promote to f64 here, whereas tensor_elementwise refuses the same
  // mix.
  EXPECT_EQ(out.value.get<Variant::Tensor>()->dtype, DType::F64);
}

TEST_F(TensorArith, RecordingOfTheHostCalls) {
  Slot a = slot({2, 2}, {4, 2, 2, 3});
  // The zeros of this identity matrix are needed further down, where dividing by it has to fail.
  Slot b = slot({2, 2}, {1, 0, 0, 1});
  Slot out;
  // Without the recording flag nothing is recorded.
  ASSERT_EQ(call(host_tensor_add, {a, b}, out), ErrorCode::Ok);
  EXPECT_FALSE(out.derivation);
  vm->recording = true;
  const struct {
    Handler h;
    TapeOp op;
  } cases[] = {{host_tensor_add, TapeOp::Add}, {host_tensor_sub, TapeOp::Sub},
               {host_tensor_mul, TapeOp::Mul}, {host_tensor_div, TapeOp::Div},
               {host_tensor_matmul, TapeOp::Matmul}};
  // All ones, so the same right operand also works for the division in the table.
  Slot divisor = slot({2, 2}, {1, 1, 1, 1});
  for (const auto& c : cases) {
    Slot r;
    ASSERT_EQ(call(c.h, {a, divisor}, r), ErrorCode::Ok);
    ASSERT_TRUE(r.derivation);
    EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_op), static_cast<int32_t>(c.op));
    EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_arg), -1);
    // Compares addresses, not contents: the node must hold the very tensors the call was given,
    // since a gradient is traced back by that identity.
    EXPECT_EQ(r.derivation->tape_lhs.get(), a.value.get<Variant::Tensor>());
    EXPECT_EQ(r.derivation->tape_rhs.get(), divisor.value.get<Variant::Tensor>());
  }
  // A failing call records nothing and leaves the destination; so does an uncertain one.
  Slot kept = num(9);
  EXPECT_EQ(call(host_tensor_div, {a, b}, kept), ErrorCode::InvalidParameters);
  EXPECT_EQ(text(kept), "9");
  // Recording is still on here, so the missing derivation comes from the uncertain operand alone.
  ASSERT_EQ(call(host_tensor_add, {uncertain({1}, {1}), slot({1}, {1})}, out), ErrorCode::Ok);
  EXPECT_FALSE(out.derivation);
  // cholesky_solve records only when an operand carries a link.
  ASSERT_EQ(call(host_cholesky_solve, {a, slot({2}, {2, 1})}, out), ErrorCode::Ok);
  EXPECT_FALSE(out.derivation);
  // A copy of the slot, so the link is set on linked only and a stays without one for comparison.
  Slot linked = a;
  linked.derivation = new_provenance_value(*vm, kDerivationEvidence, "source", {}, "", 1, "seed",
                                           "none");
  ASSERT_EQ(call(host_cholesky_solve, {linked, slot({2}, {2, 1})}, out), ErrorCode::Ok);
  ASSERT_TRUE(out.derivation);
  EXPECT_EQ(static_cast<int32_t>(out.derivation->tape_op),
            static_cast<int32_t>(TapeOp::CholeskySolve));
  // Besides the operand's tensor, the record keeps the operand's own node, which joins the new
  // step to the earlier history.
  EXPECT_EQ(out.derivation->tape_lhs_node, linked.derivation);
  // A heap that takes the result but not the node: 16, destination unchanged.
  Slot small_a = slot({1}, {1}), small_b = slot({1}, {2});
  // Both operands are made before the limit drops, so the 300 bytes are left to the call itself.
  // The number has to lie between the size of the result and that of the result plus its node; if
  // either size changes, it must be chosen again.
  ASSERT_EQ(heap_set_limit(*heap(), heap()->used + 300), ErrorCode::Ok);
  Slot dest = num(5);
  EXPECT_EQ(call(host_tensor_add, {small_a, small_b}, dest), ErrorCode::Oom);
  EXPECT_EQ(text(dest), "5");
  ASSERT_EQ(heap_set_limit(*heap(), kDefaultHeapLimit), ErrorCode::Ok);
}

// The last two numbers are the mode and the operation. Mode 0 is arithmetic with the same codes 0
// to 3 as tensor_elementwise, and a number is allowed on either side.
TEST_F(TensorArith, BinaryLifting) {
  Slot t = slot({2}, {1, 5});
  Slot out;
  EXPECT_EQ(lift_tensor_binary_op(*vm, num(2), t, 0, 1, out), ErrorCode::Ok);
  EXPECT_EQ(text(out), "[1, -3]");
  EXPECT_EQ(lift_tensor_binary_op(*vm, t, num(2), 0, 3, out), ErrorCode::Ok);
  EXPECT_EQ(text(out), "[0.5, 2.5]");
  EXPECT_EQ(lift_tensor_binary_op(*vm, t, t, 0, 2, out), ErrorCode::Ok);
  EXPECT_EQ(text(out), "[1, 25]");
  // An uncertain operand takes the variance rule here too, with the same result as
  // host_tensor_mul: mean 2 * 3 = 6 and variance 0.5 * 9 = 4.5.
  EXPECT_EQ(lift_tensor_binary_op(*vm, uncertain({2}, {0.5}), slot({1}, {3}), 0, 2, out),
            ErrorCode::Ok);
  EXPECT_EQ(parts(out), "[6] / [4.5]");
  // A zero divisor is refused whether it is the number or an element. Operations outside the four
  // basic ones, and a number beside an uncertain tensor, give Type.
  const struct {
    Slot l, r;
    uint32_t mode, op;
    ErrorCode code;
  } errors[] = {
      {t, num(0), 0, 3, ErrorCode::InvalidParameters},
      {num(2), slot({1}, {0}), 0, 3, ErrorCode::InvalidParameters},
      {t, t, 1, 0, ErrorCode::Type},  // a comparison
      {t, t, 0, 4, ErrorCode::Type},  // minimum
      {t, num(1), 0, 5, ErrorCode::Type},
      {num(2), uncertain({1}, {1}), 0, 0, ErrorCode::Type},
  };
  for (const auto& c : errors) {
    Slot r;
    EXPECT_EQ(lift_tensor_binary_op(*vm, c.l, c.r, c.mode, c.op, r), c.code);
  }
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/tensor/" + name);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened reads as empty text, so this names the missing fixture before an
  // empty program can fail in a less obvious way.
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

TEST(TensorArithPrograms, HostCallsAndBinaryPrint) {
  Outcome o = run_program(fixture("arithmetic.tusm"));
  // Stops here on a failed run, because comparing its partial output would only hide the error
  // code.
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(o.output,
            "[[2, 3, 4, 5], [3, 4, 5, 6], [4, 5, 6, 7]]\n"
            "[3, 4]\n"
            "[1, -3]\n"
            "[-1, 3]\n"
            "[2, 0.4]\n"
            "[1, 25]\n"
            "[0.5, 0]\n"
            "0.140000015497\n"
            "0.14\n");
}

TEST(TensorArithPrograms, BinaryOfTwoTensorsIsRecorded) {
  auto vm = make_vm(
      "LOAD_CONST R1 1\nLOAD_CONST R2 2\nARRAY_NEW R3 R1 2\nHOST_CALL tensor R3 1 R4\n"
      "MOVE R5 R4\nBINARY R4 * R5 R6\nCOMPARE R4 < R5 R7\nHALT\n");
  // Set before the first step, since a derivation is attached while the instruction runs and
  // cannot be added to a finished result.
  vm->recording = true;
  EXPECT_EQ(run_steps(*vm), ErrorCode::Type);  // COMPARE of two tensors
  // BINARY wrote its product to R6 before COMPARE failed, and the failing step leaves the frame in
  // place, so the register can still be read.
  const Slot& r = vm->top_frame().registers[6];
  ASSERT_TRUE(r.derivation);
  EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_op), static_cast<int32_t>(TapeOp::Mul));
  EXPECT_TRUE(r.derivation->tape_lhs && r.derivation->tape_rhs);
}

}  // namespace
}  // namespace tuvo::vm::tensor_arith_test

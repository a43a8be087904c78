// Tensor maps, softmax and log-sum-exp, reductions (plain and uncertain), argmax,
// comparison, selection, gather and seeded random tensors through their host calls, and the
// tape nodes those calls leave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/values/display.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_indexing.hpp"
#include "vm/tensor/tensor_map_calls.hpp"
#include "vm/tensor/tensor_maps.hpp"
#include "vm/tensor/tensor_reduce.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/uncertain_tensor.hpp"
#include "vm/tensor/wide_lanes.hpp"

namespace tuvo::vm::tensor_maps_test {
namespace {

using namespace hostcall_testing;
using Handler = ErrorCode (*)(Vm&, const Slot*, uint64_t, Slot&);
using Shape = std::vector<uint64_t>;
constexpr ErrorCode kOk = ErrorCode::Ok;
// Direct calls to the C++ functions compare their error with this code; calls through a host
// handler compare the "error N" text that run() builds.
constexpr ErrorCode kBad = ErrorCode::InvalidParameters;

// GoogleTest builds a new fixture object for each test, so every test has its own Vm. A test may
// therefore switch on recording or lower the heap limit without touching its neighbours. The
// helpers build operand slots, call a handler with them, and turn the result into text for
// comparison.
class TensorMaps : public ::testing::Test {
 protected:
  std::unique_ptr<Vm> vm = make_vm();
  Rc<Heap>& heap() { return vm->heap; }

  // A row-major tensor of the given values (complex: real, imaginary pairs).
  Slot t(Shape shape, std::vector<double> values, DType type = DType::F64) {
    // The rank is the length of the shape, so an empty shape makes a rank-0 tensor: t({}, {7})
    // holds the single element 7.
    auto r = tensor_new(heap(), shape.size(), shape, type);
    EXPECT_TRUE(r.has_value());
    const bool complex = type == DType::Complex;
    // The loop runs over the values given, not over the shape, so a caller must pass one value per
    // element, or two per element for complex. For t({2}, {1, 2, 3, 4}, Complex), i = 2 sets the
    // real part of element 1 and i = 3 its imaginary part, giving 1+2i and 3+4i. An empty list
    // writes nothing.
    for (size_t i = 0; i < values.size(); ++i) {
      if (complex) {
        if (i % 2 == 0) tensor_set_real(r->buffer, type, i / 2, values[i]);
        else tensor_set_imag(r->buffer, type, i / 2, values[i]);
      } else {
        tensor_set_real(r->buffer, type, i, values[i]);
      }
    }
    return tensor_slot(std::move(*r));
  }
  Slot v(std::vector<double> values) {
    // The length is read before the vector is moved from; taking it inside the call below would
    // depend on the order in which the arguments are evaluated.
    const uint64_t n = values.size();
    return t({n}, std::move(values));
  }
  Slot s(std::string_view text) { return str(*vm, text); }
  // Builds an uncertain operand as a map of two f64 tensors under the keys "prediction" and
  // "uncertainty". The reductions answer with a map of the same two keys, so both names must match
  // what they look up.
  Slot uncertain(std::vector<double> mean, std::vector<double> variance) {
    auto map = new_map(heap(), 2);
    EXPECT_TRUE(map.has_value());
    EXPECT_EQ(map_insert(*map, "prediction", v(mean), false), kOk);
    EXPECT_EQ(map_insert(*map, "uncertainty", v(variance), false), kOk);
    return map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  }
  // Gives the slot a derivation of its own, which is what makes host calls treat it as a linked
  // operand. The slot is taken by value, so the caller's original stays unlinked unless it is
  // replaced by the result.
  Slot linked(Slot slot) {
    slot.derivation =
        new_provenance_value(*vm, kDerivationEvidence, "source", {}, "", 1, "seed", "none");
    return slot;
  }
  static std::string text(const Slot& slot) {
    // A refused display turns into a marker text, so the comparison in the test fails with
    // something readable instead of reading an absent result.
    auto r = display_value(slot, 1 << 20);
    return r ? *r : std::string("<refused>");
  }
  // The handler gets a bare pointer and a count into args, which this frame keeps alive until the
  // handler returns.
  ErrorCode call(Handler h, std::vector<Slot> args, Slot& out) {
    return h(*vm, args.data(), args.size(), out);
  }
  // The printed result, or "error N".
  std::string run(Handler h, std::vector<Slot> args) {
    // The destination starts with a value that no case here expects, so a refused call that still
    // wrote to its output shows up as a changed text.
    Slot out = num(-12345);
    ErrorCode e = call(h, std::move(args), out);
    if (e != kOk) {
      EXPECT_EQ(text(out), "-12345") << "a failing call changed its destination";
      return "error " + std::to_string(static_cast<int>(e));
    }
    return text(out);
  }
  std::string shown(const Tensor& tensor) {
    // A slot takes over the tensor it is given, so a share is wrapped and the original, often held
    // by a tape node, stays where it is.
    auto view = tensor_share(heap(), tensor);
    EXPECT_TRUE(view.has_value());
    return text(tensor_slot(std::move(*view)));
  }
  // The slot must hold a tensor, and the reference lives only as long as the slot does. Passing a
  // temporary, as in of(t(...)), works only within the same full expression.
  static const Tensor& of(const Slot& slot) { return *slot.value.get<Variant::Tensor>(); }
};

// f16 and bf16 maps convert by runs, or look large tensors up in a table: over every finite
// pattern (once: by runs far longer than the lanes, with a tail; twice over: by the table),
// each result has the bits of the element rule's widen, map, round.
TEST_F(TensorMaps, HalfMapsMatchTheElementRuleOverEveryPattern) {
  for (DType type : {DType::F16, DType::BF16}) {
    const bool brain = type == DType::BF16;
    const auto widen = [&](uint16_t h) { return brain ? bf16_to_f64(h) : f16_to_f64(h); };
    for (UnaryMap kind : {UnaryMap::Exp, UnaryMap::Sqrt, UnaryMap::Relu}) {
      std::vector<uint16_t> in;
      // The counter is 32 bits wide because a uint16_t could never reach 65536 and the loop would
      // not end.
      for (uint32_t h = 0; h < 65536; ++h) {
        const double x = widen(static_cast<uint16_t>(h));
        // One refused element would fail the whole call, so inputs the map refuses are left out.
        // −0 passes the sqrt test because −0 < 0 is false. For f16 the exp list still holds inputs
        // such as 20, whose result of about 4.9e8 exceeds the largest f16 value, 65504: the call
        // must succeed and store what f64_to_f16 makes of it.
        if (!std::isfinite(x) || (kind == UnaryMap::Sqrt && x < 0) ||
            (kind == UnaryMap::Exp && std::fabs(x) > 80)) {
          continue;
        }
        in.push_back(static_cast<uint16_t>(h));
      }
      for (int twice = 0; twice < 2; ++twice) {
      if (twice == 1) in.insert(in.end(), in.rbegin(), in.rend());
      auto src = tensor_new(heap(), 1, std::vector<uint64_t>{in.size()}, type);
      ASSERT_TRUE(src);
      // The patterns are copied as raw bytes, two per element, so no conversion on the way in can
      // alter the bits under test.
      std::memcpy(src->buffer->bytes.data(), in.data(), 2 * in.size());
      auto r = tensor_unary_map(heap(), *src, kind);
      ASSERT_TRUE(r);
      for (size_t i = 0; i < in.size(); ++i) {
        const double x = widen(in[i]);
        // The expected value is computed in f64 and rounded once at the end. For relu, −0 > 0 is
        // false, so −0 must come out as +0.
        const double y = kind == UnaryMap::Exp ? std::exp(x) : kind == UnaryMap::Sqrt ? std::sqrt(x)
                                                                                       : (x > 0 ? x : 0.0);
        const uint16_t expect = brain ? f64_to_bf16(y) : f64_to_f16(y);
        uint16_t got;
        // Stored bits are compared instead of values, since as numbers −0 and 0 would pass for
        // equal.
        std::memcpy(&got, r->buffer->bytes.data() + 2 * i, 2);
        ASSERT_EQ(got, expect) << int(type) << " kind " << int(kind) << " of " << in[i];
      }
      }
    }
    // Refusals: one element outside the domain or with a non-finite result, by runs and by
    // the table alike.
    for (uint64_t n : {uint64_t{1000}, uint64_t{70000}}) {
      for (const auto& [kind, bad] : {std::pair{UnaryMap::Log, -1.0}, std::pair{UnaryMap::Sqrt, -2.0},
                                      std::pair{UnaryMap::Exp, 1000.0}}) {
        auto src = tensor_new(heap(), 1, std::vector<uint64_t>{n}, type);
        ASSERT_TRUE(src);
        // The bad element sits seven from the end, at index 993 or 69993, so a check that stops
        // early would miss it. exp(1000) overflows even f64, so it is refused for both types.
        for (uint64_t i = 0; i < n; ++i) tensor_set_real(src->buffer, type, i, i == n - 7 ? bad : 1.5);
        EXPECT_EQ(tensor_unary_map(heap(), *src, kind).error(), kBad) << n << " " << int(kind);
        // Replacing only that element must make the same tensor acceptable, which shows that the
        // refusal came from it and not from the size or the type.
        tensor_set_real(src->buffer, type, n - 7, 2.5);
        EXPECT_TRUE(tensor_unary_map(heap(), *src, kind)) << n << " " << int(kind);
      }
    }
  }
}

TEST_F(TensorMaps, MapsComputeAndRefuseTheirDomains) {
  EXPECT_EQ(run(host_tensor_exp, {v({0, 1})}), "[1, 2.71828182846]");
  EXPECT_EQ(run(host_tensor_relu, {v({-1, 0, 2})}), "[0, 0, 2]");
  // NaN > 0 is false, so relu turns NaN into 0, and the result is finite and accepted.
  EXPECT_EQ(run(host_tensor_relu, {v({NAN})}), "[0]");
  EXPECT_EQ(run(host_tensor_relu, {v({NAN, -1, 3, -0.5, 2})}), "[0, 0, 3, 0, 2]");
  // The refusal follows the result, not the input: relu(+∞) is +∞ and is refused, while −∞ in the
  // next case becomes 0 and passes.
  EXPECT_EQ(run(host_tensor_relu, {v({1, INFINITY, 2})}), "error 39");
  EXPECT_EQ(run(host_tensor_relu, {v({-INFINITY, 1, 2})}), "[0, 1, 2]");
  EXPECT_EQ(run(host_tensor_log, {t({2, 1}, {1, std::exp(2.0)})}), "[[0], [2]]");
  EXPECT_EQ(run(host_tensor_sqrt, {v({4, 2.25})}), "[2, 1.5]");
  const std::string bad = "error 39";
  EXPECT_EQ(run(host_tensor_log, {v({0})}), bad);
  EXPECT_EQ(run(host_tensor_log, {v({-1})}), bad);
  // The largest f64 is about 1.797e308 and its logarithm about 709.78, so 710 is the first whole
  // number whose exp overflows.
  EXPECT_EQ(run(host_tensor_exp, {v({710})}), bad);
  EXPECT_EQ(run(host_tensor_sqrt, {v({-1})}), bad);
  EXPECT_EQ(run(host_tensor_exp, {v({NAN})}), bad);
  EXPECT_EQ(run(host_tensor_log, {v({NAN})}), bad);
  // Also in the narrow element types, where elements go through the conversions.
  EXPECT_EQ(run(host_tensor_exp, {t({2}, {0, 1}, DType::F32)}), "[1, 2.71828174591]");
  // The result is rounded to f32 before printing, hence 1.41421353817 where f64 gives
  // 1.41421356237.
  EXPECT_EQ(run(host_tensor_sqrt, {t({3}, {4, 2, 0}, DType::F32)}), "[2, 1.41421353817, 0]");
  // A valid element ahead of the bad one does not save the call: no partial result is returned.
  EXPECT_EQ(run(host_tensor_log, {t({2}, {1, -1}, DType::F32)}), bad);
  EXPECT_EQ(run(host_tensor_log, {t({1}, {0}, DType::F16)}), bad);
  // Rounded back to the 16-bit types: exp(1) is 2.71875 and √2 is 1.4140625 in both.
  EXPECT_EQ(run(host_tensor_exp, {t({2}, {0, 1}, DType::F16)}), "[1, 2.71875]");
  // Near e, bf16 values are 1/64 apart and f16 values 1/512 apart. 174/64 and 1392/512 are the
  // nearest to 2.71828, and both equal 2.71875.
  EXPECT_EQ(run(host_tensor_exp, {t({2}, {0, 1}, DType::BF16)}), "[1, 2.71875]");
  EXPECT_EQ(run(host_tensor_sqrt, {t({2}, {4, 2}, DType::F16)}), "[2, 1.4140625]");
  EXPECT_EQ(run(host_tensor_sqrt, {t({2}, {4, 2}, DType::BF16)}), "[2, 1.4140625]");
  EXPECT_EQ(run(host_tensor_log, {t({2}, {1, -1}, DType::BF16)}), bad);
  // This and the next two cases are refusals over the form of the call: a complex element type, a
  // plain number instead of a tensor, and one argument too many. They carry a different code from
  // the domain refusals above.
  EXPECT_EQ(run(host_tensor_exp, {t({1}, {1, 1}, DType::Complex)}), "error 4");
  EXPECT_EQ(run(host_tensor_exp, {num(1)}), "error 4");
  EXPECT_EQ(run(host_tensor_exp, {v({1}), v({1})}), "error 4");
  // √−0 keeps the sign bit.
  Slot out;
  ASSERT_EQ(call(host_tensor_sqrt, {v({-0.0})}, out), kOk);
  EXPECT_TRUE(std::signbit(tensor_get_f64(of(out), 0)));
  // The result keeps the element type; a transposed view is read in row-major order.
  ASSERT_EQ(call(host_tensor_relu, {t({2}, {-1, 3}, DType::BF16)}, out), kOk);
  EXPECT_EQ(of(out).dtype, DType::BF16);
  auto view = tensor_transposed(heap(), of(t({2, 2}, {1, 2, 3, 4})));
  ASSERT_TRUE(view);
  // In row-major order the view reads 1, 3, 2, 4, so √3 comes second and √2 third.
  EXPECT_EQ(run(host_tensor_sqrt, {tensor_slot(std::move(*view))}), "[[1, 1.73205080757], [1.41421356237, 2]]");
}

TEST_F(TensorMaps, SoftmaxAndLogSumExp) {
  const std::string expected = "[0.0900305731704, 0.244728471055, 0.665240955775]";
  // Without an axis the last one is used, so for rank 1 no axis, −1 and 0 mean the same.
  EXPECT_EQ(run(host_tensor_softmax, {v({1, 2, 3})}), expected);
  EXPECT_EQ(run(host_tensor_softmax, {v({1, 2, 3}), num(-1)}), expected);
  // For rank 1 the valid axes are −1 and 0. An axis that is a number but out of range, fractional
  // or infinite gets one error code; an axis that is no number gets another.
  EXPECT_EQ(run(host_tensor_softmax, {v({1, 2, 3}), num(1)}), "error 39");
  EXPECT_EQ(run(host_tensor_softmax, {v({1, 2, 3}), num(0.5)}), "error 39");
  EXPECT_EQ(run(host_tensor_softmax, {v({1, 2, 3}), s("0")}), "error 4");
  EXPECT_EQ(run(host_tensor_softmax, {v({1, 2, 3}), num(INFINITY)}), "error 39");
  Slot m = t({2, 3}, {1, 2, 3, 4, 5, 6});
  // Along axis 0 the first column holds 1 and 4: log(e^1 + e^4) = 4 + log(1 + e^−3) = 4.0486. The
  // next columns are larger by 1 and 2 throughout, and so are their results.
  EXPECT_EQ(run(host_tensor_logsumexp, {m, num(0)}),
            "[4.04858735157, 5.04858735157, 6.04858735157]");
  EXPECT_EQ(run(host_tensor_logsumexp, {m}), "[3.40760596444, 6.40760596444]");
  EXPECT_EQ(run(host_tensor_softmax, {m, num(0)}),
            "[[0.0474258731776, 0.0474258731776, 0.0474258731776], "
            "[0.952574126822, 0.952574126822, 0.952574126822]]");
  // Large elements do not overflow (the maximum is taken out first); NaN spoils its slice
  // only; rank 0 and an empty axis are refused.
  EXPECT_EQ(run(host_tensor_softmax, {v({1000, 1000})}), "[0.5, 0.5]");
  EXPECT_EQ(run(host_tensor_logsumexp, {t({2, 2}, {NAN, 1, 0, 0})}), "[nan, 0.69314718056]");
  EXPECT_EQ(run(host_tensor_softmax, {t({}, {1})}), "error 39");
  // The default axis here has extent 0, so there is no maximum to take out. In the next case the
  // chosen axis has extent 2 and there are simply no slices, which is valid and gives an empty
  // result.
  EXPECT_EQ(run(host_tensor_softmax, {t({2, 0}, {})}), "error 39");
  EXPECT_EQ(run(host_tensor_softmax, {t({0, 2}, {}), num(1)}), "[]");
  EXPECT_EQ(run(host_tensor_softmax, {t({1}, {1, 0}, DType::Complex)}), "error 4");
}

TEST_F(TensorMaps, ReductionsOverAllElements) {
  // Each row is a handler, its one operand and the printed result. The empty tensors show that a
  // sum has a starting value, 0, while mean, max and min have none and are refused. Two elements
  // of 1.7e308 are finite but their sum is not, so the total is checked as well as the elements.
  struct Case {
    Handler h;
    Slot arg;
    std::string expected;
  } cases[] = {
      {host_tensor_sum, t({0}, {}), "0"},
      {host_tensor_mean, t({0}, {}), "error 39"},
      {host_tensor_max, t({0}, {}), "error 39"},
      {host_tensor_min, t({0}, {}), "error 39"},
      {host_tensor_sum, t({2, 2}, {1, 2, 3, 4}), "10"},
      {host_tensor_mean, t({2, 2}, {1, 2, 3, 4}), "2.5"},
      {host_tensor_max, v({1, 5, -2}), "5"},
      {host_tensor_min, v({1, 5, -2}), "-2"},
      {host_tensor_sum, v({1, INFINITY}), "error 39"},
      {host_tensor_max, v({1, NAN}), "error 39"},
      {host_tensor_sum, v({1.7e308, 1.7e308}), "error 39"},
      {host_tensor_sum, t({2}, {1, 2, 3, 4}, DType::Complex), "[4, 6]"},
      {host_tensor_mean, t({2}, {1, 2, 3, 4}, DType::Complex), "[2, 3]"},
      {host_tensor_max, t({2}, {1, 2, 3, 4}, DType::Complex), "error 4"},
      {host_tensor_min, t({1}, {1, 2}, DType::Complex), "error 4"},
      {host_tensor_sum, num(3), "error 4"},
      {host_tensor_max, num(3), "error 4"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.h, {c.arg}), c.expected) << c.expected;
  // A complex sum is a rank-0 complex tensor.
  Slot out;
  ASSERT_EQ(call(host_tensor_sum, {t({2}, {1, 2, 3, 4}, DType::Complex)}, out), kOk);
  ASSERT_TRUE(out.value.is(Variant::Tensor));
  EXPECT_EQ(of(out).rank, 0u);
  EXPECT_EQ(of(out).dtype, DType::Complex);
  // Max and min keep the first of equal elements: −0 before 0 stays −0.
  ASSERT_EQ(call(host_tensor_max, {v({-0.0, 0.0})}, out), kOk);
  // The sign bit is read directly because −0 and 0 compare equal as numbers.
  EXPECT_TRUE(std::signbit(out.value.as_number()));
  ASSERT_EQ(call(host_tensor_min, {v({0.0, -0.0})}, out), kOk);
  EXPECT_FALSE(std::signbit(out.value.as_number()));
  // The same over more elements than one pass of lanes: the first zero decides wherever the
  // zeros sit, and a non-finite element anywhere is refused.
  for (size_t first : {size_t{3}, size_t{12}, size_t{34}}) {
    for (bool negative_first : {true, false}) {
      // With 37 elements both two-lane and eight-lane steps leave a remainder: 37 = 18·2 + 1 = 4·8
      // + 5.
      std::vector<double> xs(37, -2.0);
      xs[first] = negative_first ? -0.0 : 0.0;
      // The second zero has the opposite sign and must come after the first. For first = 3 and 12
      // it lands at 20 and 29; for 34 the sum wraps to 14, which lies before it, so the last
      // index, 36, is taken.
      xs[(first + 17) % 37 > first ? (first + 17) % 37 : 36] = negative_first ? 0.0 : -0.0;
      ASSERT_EQ(call(host_tensor_max, {v(xs)}, out), kOk);
      EXPECT_EQ(out.value.as_number(), 0.0);
      EXPECT_EQ(std::signbit(out.value.as_number()), negative_first) << first;
      // Negating everything turns the background into 2 and flips both zeros, so the zeros become
      // the minimum and the expected sign is the opposite one.
      for (double& x : xs) x = -x;
      ASSERT_EQ(call(host_tensor_min, {v(xs)}, out), kOk);
      EXPECT_EQ(std::signbit(out.value.as_number()), !negative_first) << first;
    }
  }
  for (size_t at : {size_t{5}, size_t{36}}) {
    std::vector<double> xs(37, 1.0);
    // Index 5 lies within the first eight elements, and index 36 is the last one, left over after
    // full steps of two or eight.
    xs[at] = at == 5 ? INFINITY : NAN;
    EXPECT_EQ(run(host_tensor_max, {v(xs)}), "error 39") << at;
    EXPECT_EQ(run(host_tensor_min, {v(xs)}), "error 39") << at;
  }
  std::vector<double> rising(37);
  // The values run from −20.5 to 15.5, which puts the minimum in the very first element and the
  // maximum in the very last.
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<double>(i) - 20.5;
  EXPECT_EQ(run(host_tensor_max, {v(rising)}), "15.5");
  EXPECT_EQ(run(host_tensor_min, {v(rising)}), "-20.5");
}

// Max, min, comparison and gather run several lanes at a time over long contiguous runs:
// at every length around the lane counts and with the deciding element anywhere, the
// results are the element rule's.
TEST_F(TensorMaps, LongRunsFollowTheElementRule) {
  const auto tensor_of = [&](const std::vector<double>& xs) {
    auto r = tensor_new(heap(), 1, Shape{xs.size()}, DType::F64);
    EXPECT_TRUE(r.has_value());
    for (size_t i = 0; i < xs.size(); ++i) tensor_set_real(r->buffer, DType::F64, i, xs[i]);
    return std::move(*r);
  };
  // Turns a result into text so that refusals and values compare alike. The " neg" suffix comes
  // from the sign bit: −1000 gives "-1000.000000 neg", and −0 gives "-0.000000 neg".
  const auto extreme = [&](const std::vector<double>& xs, ReduceKind kind) -> std::string {
    auto r = tensor_reduce_all(heap(), tensor_of(xs), kind);
    if (!r) return "error";
    return std::to_string(r->real) + (std::signbit(r->real) ? " neg" : "");
  };
  // Both the eight-lane loops (where the processor has them) and the two-lane ones.
  struct Restore {
    // The lane switch outlives this test's fixture, so it has to be turned back on. A destructor
    // does that even when a failed ASSERT leaves the test early.
    ~Restore() { set_wide_lanes_enabled(true); }
  } restore;
  for (bool wide : {true, false}) {
    set_wide_lanes_enabled(wide);
    SCOPED_TRACE(wide ? "eight lanes" : "two lanes");
    // The lengths lie below, at and above 8 and 32, plus two longer ones, so runs with and without
    // a remainder are both covered.
    for (size_t n : {size_t{7}, size_t{8}, size_t{31}, size_t{32}, size_t{33}, size_t{71}, size_t{200}}) {
      for (size_t at = 0; at < n; ++at) {
        std::vector<double> xs(n);
        // The background stays within −50 to 50, so the 1000 or −1000 planted below is the one
        // extreme, wherever it lands.
        for (size_t i = 0; i < n; ++i) xs[i] = static_cast<double>((i * 37) % 101) - 50;
        std::vector<double> top = xs, bottom = xs;
        top[at] = 1000;
        bottom[at] = -1000;
        EXPECT_EQ(extreme(top, ReduceKind::Max), std::to_string(1000.0)) << n << " " << at;
        EXPECT_EQ(extreme(bottom, ReduceKind::Min), std::to_string(-1000.0) + " neg") << n << " " << at;
        for (double bad : {double{NAN}, double{INFINITY}, -double{INFINITY}}) {
          std::vector<double> ys = xs;
          ys[at] = bad;
          EXPECT_EQ(extreme(ys, ReduceKind::Max), "error") << n << " " << at;
          EXPECT_EQ(extreme(ys, ReduceKind::Min), "error") << n << " " << at;
        }
        // Zeros only, both signs: the first decides.
        std::vector<double> zeros(n, 0.0);
        zeros[at] = -0.0;
        // The lone −0 comes first only when at is 0. In the other positions a +0 precedes it and
        // must be kept.
        EXPECT_EQ(extreme(zeros, ReduceKind::Max), at == 0 ? "-0.000000 neg" : "0.000000") << n << " " << at;
      }
    }
    // Comparison: equal pairs, NaNs on either side and both zeros, over a length that leaves a tail.
    const size_t n = 203;
    // 203 is 25·8 + 3 and also odd, so both lane widths leave a tail.
    std::vector<double> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
      xs[i] = static_cast<double>(i % 5) - 2;
      ys[i] = static_cast<double>(i % 3) - 1;
      if (i % 11 == 0) xs[i] = NAN;
      if (i % 13 == 0) ys[i] = NAN;
      // This step comes last on purpose of order: index 0 is first set to NaN on both sides and
      // ends as −0 against 0. At index 143 = 11·13 both sides stay NaN, so a NaN pair is compared
      // too.
      if (i % 17 == 0) xs[i] = -0.0, ys[i] = 0.0;
    }
    const Tensor a = tensor_of(xs), b = tensor_of(ys);
    for (std::string_view op : {"eq", "ne", "lt", "le", "gt", "ge"}) {
      auto r = tensor_compare(heap(), a, b, op);
      ASSERT_TRUE(r.has_value()) << op;
      for (size_t i = 0; i < n; ++i) {
        const double x = xs[i], y = ys[i];
        const bool holds = op == "eq" ? x == y : op == "ne" ? x != y : op == "lt" ? x < y
                           : op == "le" ? x <= y : op == "gt" ? x > y : x >= y;
        const double got = tensor_get_f64(*r, i), want = holds ? 1.0 : 0.0;
        // Comparing bytes also requires a false result to be +0 and not −0.
        ASSERT_EQ(std::memcmp(&got, &want, 8), 0) << op << " " << i;
      }
    }
    // Gather: negative indices and −0 over a length that leaves a tail; one bad index anywhere
    // refuses the call.
    std::vector<double> source(50), index(n);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<double>(i) * 10;
    // The indices cover −50 to 49, the whole valid range for 50 elements, since 7 and 100 share no
    // factor and i passes 100.
    for (size_t i = 0; i < n; ++i) index[i] = static_cast<double>((i * 7) % 100) - 50;
    index[9] = -0.0;
    const Value axis0 = Value::number(0);
    auto g = tensor_gather(heap(), tensor_of(source), tensor_of(index), axis0);
    ASSERT_TRUE(g.has_value());
    for (size_t i = 0; i < n; ++i) {
      const int64_t k = static_cast<int64_t>(index[i]);
      // A negative index counts from the end: −50 becomes 0 and −1 becomes 49. The −0 at position
      // 9 converts to 0 and picks the first element.
      ASSERT_EQ(tensor_get_f64(*g, i), source[static_cast<size_t>(k < 0 ? k + 50 : k)]) << i;
    }
    // With eight lanes, 200 is the first element of the tail (200 to 202), while 0 and 13 fall in
    // full steps.
    for (size_t at : {size_t{0}, size_t{13}, size_t{200}}) {
      // 50 and −51 are the nearest whole numbers outside the range on either side; the others are
      // no whole numbers at all.
      for (double bad : {50.0, -51.0, 2.5, double{NAN}, double{INFINITY}}) {
        std::vector<double> wrong = index;
        wrong[at] = bad;
        EXPECT_FALSE(tensor_gather(heap(), tensor_of(source), tensor_of(wrong), axis0).has_value())
            << at << " " << bad;
      }
    }
    // Softmax and log-sum-exp of contiguous rows: the maximum taken lane by lane and the
    // divisions two at a time give the bits of the rule's steps, one element after another
    // (the largest element anywhere in a row, NaNs and −∞ skipped by the maximum, zeros of
    // both signs as the maximum).
    for (uint64_t extent : {uint64_t{1}, uint64_t{7}, uint64_t{32}, uint64_t{33}, uint64_t{71}}) {
      std::vector<double> xs;
      for (uint64_t at = 0; at < extent; ++at) {
        for (uint64_t k = 0; k < extent; ++k) {
          const uint64_t mix = (k * 37 + at * 11) % 23;
          // The other values run from −2 to 0.75, so 3.5 is the single maximum, and it stands at a
          // different position in each of these rows.
          xs.push_back(k == at ? 3.5 : static_cast<double>(mix) / 8 - 2);
        }
      }
      std::vector<double> special(extent, -0.0);
      special[extent / 2] = 0.0;  // a zero maximum of either sign first
      xs.insert(xs.end(), special.begin(), special.end());
      special.assign(extent, -INFINITY);
      special[0] = NAN;
      // For an extent of 1 this overwrites the NaN just set, leaving the row [−1]. In longer rows
      // the NaN stays: the maximum skips it and is −1, but the sum becomes NaN and with it every
      // result of the row.
      special[extent - 1] = -1;
      xs.insert(xs.end(), special.begin(), special.end());
      // There is one row per position of the maximum, plus the two special rows: an extent of 7
      // gives 9 rows.
      const uint64_t rows = xs.size() / extent;
      auto in = tensor_new(heap(), 2, Shape{rows, extent}, DType::F64);
      ASSERT_TRUE(in.has_value());
      for (size_t i = 0; i < xs.size(); ++i) tensor_set_real(in->buffer, DType::F64, i, xs[i]);
      // The null axis selects the last one, so each row is a slice. The final flag chooses between
      // softmax (false) and log-sum-exp (true).
      auto soft = tensor_softmax_logsumexp(heap(), *in, nullptr, false);
      auto lse = tensor_softmax_logsumexp(heap(), *in, nullptr, true);
      ASSERT_TRUE(soft.has_value() && lse.has_value());
      // NaN results count as equal whatever their sign or payload; other results must agree bit
      // for bit.
      const auto same = [](double got, double want) {
        return (std::isnan(got) && std::isnan(want)) || std::memcmp(&got, &want, 8) == 0;
      };
      for (uint64_t r = 0; r < rows; ++r) {
        const double* row = xs.data() + r * extent;
        double m = -INFINITY, sum = 0;
        // The comparison is false for NaN, so m keeps its value, and it is false for 0 > −0, so
        // the first zero is kept.
        for (uint64_t k = 0; k < extent; ++k) m = row[k] > m ? row[k] : m;
        // The terms are added in element order. Another order could round differently and break
        // the exact comparison below.
        for (uint64_t k = 0; k < extent; ++k) sum += std::exp(row[k] - m);
        ASSERT_TRUE(same(tensor_get_f64(*lse, r), m + std::log(sum))) << extent << " " << r;
        for (uint64_t k = 0; k < extent; ++k) {
          ASSERT_TRUE(same(tensor_get_f64(*soft, r * extent + k), std::exp(row[k] - m) / sum))
              << extent << " " << r << " " << k;
        }
      }
    }
  }
}

// Long runs go through many steps of the lane loops, each lane keeping its best with a
// max (min) instruction and its finiteness as an OR of x - x: every kind of NaN (either sign,
// signalling, any payload) and both infinities anywhere refuse the run; the extreme finite
// values and subnormals are accepted and win where they are the extreme; the first of zeros
// of both signs still decides.
TEST_F(TensorMaps, LongRunExtremesSeeEveryElement) {
  // Builds a double from its bit pattern, since a signalling NaN or a chosen payload cannot be
  // written as an ordinary literal.
  const auto bits = [](uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
  };
  struct Restore {
    ~Restore() { set_wide_lanes_enabled(true); }
  } restore;
  // These are the largest finite double and the smallest positive subnormal.
  const double kMaxFinite = 1.7976931348623157e308, kTiny = 4.9406564584124654e-324;
  for (bool wide : {true, false}) {
    set_wide_lanes_enabled(wide);
    SCOPED_TRACE(wide ? "eight lanes" : "two lanes");
    const uint64_t n = 5003;
    auto base = tensor_new(heap(), 1, Shape{n}, DType::F64);
    ASSERT_TRUE(base.has_value());
    for (uint64_t i = 0; i < n; ++i) {
      // The background runs from −0.5 to 0.499 in steps of a thousandth. 7919 and 1000 share no
      // factor, so in 5003 elements each of these values occurs at least five times.
      tensor_set_real(base->buffer, DType::F64, i, static_cast<double>((i * 7919) % 1000) / 1000 - 0.5);
    }
    // Each case works on its own copy, so a value planted for one case does not remain for the
    // next.
    const auto with = [&](uint64_t at, double x) {
      auto r = tensor_copy_contiguous(heap(), *base);
      EXPECT_TRUE(r.has_value());
      tensor_set_real(r->buffer, DType::F64, at, x);
      return std::move(*r);
    };
    // The result is given as the decimal text of its bit pattern, so a match means the very same
    // double, including the sign of a zero.
    const auto reduce = [&](const Tensor& in, ReduceKind kind) -> std::string {
      auto r = tensor_reduce_all(heap(), in, kind);
      if (!r) return "error";
      uint64_t b;
      std::memcpy(&b, &r->real, 8);
      return std::to_string(b);
    };
    const auto as_bits = [](double x) {
      uint64_t b;
      std::memcpy(&b, &x, 8);
      return std::to_string(b);
    };
    // First and last of each half and of the tail, and inside both halves.
    for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{17}, uint64_t{2495}, uint64_t{2496},
                        uint64_t{2500}, uint64_t{4991}, uint64_t{4992}, uint64_t{5002}}) {
      // The four NaNs are quiet positive, quiet negative, signalling positive with payload 1, and
      // signalling negative with a larger payload. Quiet ones have the top fraction bit set.
      for (double bad : {bits(0x7ff8000000000000), bits(0xfff8000000000000),
                         bits(0x7ff0000000000001), bits(0xfff4000000000abc), double{INFINITY},
                         -double{INFINITY}}) {
        const Tensor in = with(at, bad);
        EXPECT_EQ(reduce(in, ReduceKind::Max), "error") << at << " " << bad;
        EXPECT_EQ(reduce(in, ReduceKind::Min), "error") << at << " " << bad;
      }
      EXPECT_EQ(reduce(with(at, kMaxFinite), ReduceKind::Max), as_bits(kMaxFinite)) << at;
      EXPECT_EQ(reduce(with(at, -kMaxFinite), ReduceKind::Min), as_bits(-kMaxFinite)) << at;
      // The subnormal is accepted but does not win. 0.499 is still the maximum even if the
      // replaced element held it, because it occurs several times.
      EXPECT_EQ(reduce(with(at, kTiny), ReduceKind::Max), as_bits(999.0 / 1000 - 0.5)) << at;
    }
    // Subnormals and zeros only: the subnormal is the extreme; without it, the first zero.
    auto small = tensor_new(heap(), 1, Shape{n}, DType::F64);
    ASSERT_TRUE(small.has_value());
    for (uint64_t i = 0; i < n; ++i) {
      // Index 0 is a multiple of 3, so the first zero is −0, and both max and min must return it
      // although many +0 follow.
      tensor_set_real(small->buffer, DType::F64, i, i % 3 == 0 ? -0.0 : 0.0);
    }
    EXPECT_EQ(reduce(*small, ReduceKind::Max), as_bits(-0.0));
    EXPECT_EQ(reduce(*small, ReduceKind::Min), as_bits(-0.0));
    tensor_set_real(small->buffer, DType::F64, 3001, kTiny);
    tensor_set_real(small->buffer, DType::F64, 4001, -kTiny);
    // A loop that treated subnormals as zero would keep the leading −0 here and in the next check.
    EXPECT_EQ(reduce(*small, ReduceKind::Max), as_bits(kTiny));
    EXPECT_EQ(reduce(*small, ReduceKind::Min), as_bits(-kTiny));
  }
}

TEST_F(TensorMaps, SixteenBitSumsAccumulateInF32) {
  std::vector<double> values(301, 65504);
  values.back() = 1;
  // 300 · 65504 = 19651200 is above 2^24, where f32 values are 2 apart, so the last + 1 falls
  // halfway and rounds back to the even neighbour. The f64 sum below keeps it. The total also
  // exceeds the f16 range, so it is not rounded to the element type.
  EXPECT_EQ(run(host_tensor_sum, {t({301}, values, DType::F16)}), "19651200");
  EXPECT_EQ(run(host_tensor_sum, {t({301}, values, DType::F64)}), "19651201");
  // In flat order: 1e16 + 1 + 1 − 1e16 is 0 in sequence (pairwise would give 2).
  EXPECT_EQ(run(host_tensor_sum, {v({1e16, 1, 1, -1e16})}), "0");
  // Runs longer than the widening's and a strided axis: the f32 sum in order, each term
  // widened by the element rule; a non-finite element late in a long run is refused.
  const uint64_t rows = 1100, cols = 3;
  for (DType type : {DType::F16, DType::BF16}) {
    auto m = tensor_new(heap(), 2, std::vector<uint64_t>{rows, cols}, type);
    ASSERT_TRUE(m);
    for (uint64_t i = 0; i < rows * cols; ++i) {
      // Mixed signs and magnitudes make the rounding errors depend on the order of addition, so a
      // sum taken in another order would be likely to differ.
      tensor_set_real(m->buffer, type, i, (i % 2 ? -1.0 : 1.0) * (i % 97) * 0.37 + 1e-3 * i);
    }
    float all = 0;
    // The reference reads the stored elements back, so it starts from values already rounded to
    // the 16-bit type, as the reduction does.
    for (uint64_t i = 0; i < rows * cols; ++i) all += static_cast<float>(tensor_get_f64(*m, i));
    auto total = tensor_reduce_all(heap(), *m, ReduceKind::Sum);
    ASSERT_TRUE(total);
    // The total over all elements is the f32 sum itself, not rounded back; the sums along an axis
    // below are rounded to the element type.
    EXPECT_EQ(total->real, static_cast<double>(all)) << int(type);
    auto down = tensor_reduce_axis(heap(), *m, ReduceKind::Sum, Value::number(0));
    ASSERT_TRUE(down);
    for (uint64_t j = 0; j < cols; ++j) {
      float col = 0;
      for (uint64_t i = 0; i < rows; ++i) col += static_cast<float>(tensor_get_f64(*m, i * cols + j));
      // kept in the element type
      const double rounded = type == DType::F16 ? f16_to_f64(f64_to_f16(col)) : bf16_to_f64(f64_to_bf16(col));
      EXPECT_EQ(tensor_get_f64(*down, j), rounded) << int(type) << " " << j;
    }
    // Element 3000 of 3300 is far into the run, so a check limited to the first block would miss
    // it.
    tensor_set_real(m->buffer, type, 3000, INFINITY);
    EXPECT_EQ(tensor_reduce_all(heap(), *m, ReduceKind::Sum).error(), kBad);
  }
}

TEST_F(TensorMaps, ReductionsAlongAnAxis) {
  Slot m = t({2, 3}, {1, 2, 3, 4, 5, 6});
  // Each row also names an axis. Axes 2 and −3 are the nearest values outside the valid −2 to 1
  // for rank 2. A sum over an empty axis gives a zero for each output, while max and mean refuse
  // it.
  struct Case {
    Handler h;
    Slot arg;
    Slot axis;
    std::string expected;
  } cases[] = {
      {host_tensor_sum, m, num(0), "[5, 7, 9]"},
      {host_tensor_sum, m, num(-1), "[6, 15]"},
      {host_tensor_mean, m, num(1), "[2, 5]"},
      {host_tensor_max, m, num(0), "[4, 5, 6]"},
      {host_tensor_min, m, num(1), "[1, 4]"},
      {host_tensor_sum, t({2, 0}, {}), num(1), "[0, 0]"},
      {host_tensor_max, t({2, 0}, {}), num(1), "error 39"},
      {host_tensor_mean, t({2, 0}, {}), num(1), "error 39"},
      {host_tensor_sum, t({0, 2}, {}), num(0), "[0, 0]"},
      {host_tensor_sum, m, num(2), "error 39"},
      {host_tensor_sum, m, num(-3), "error 39"},
      {host_tensor_sum, m, num(0.5), "error 39"},
      {host_tensor_sum, m, s("0"), "error 4"},
      {host_tensor_sum, t({}, {1}), num(0), "error 39"},
      {host_tensor_sum, t({2}, {1, INFINITY}), num(0), "error 39"},
      {host_tensor_sum, t({1, 2}, {1, 2, 3, 4}, DType::Complex), num(1), "[[4, 6]]"},
      {host_tensor_max, t({1, 2}, {1, 2, 3, 4}, DType::Complex), num(1), "error 4"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.h, {c.arg, c.axis}), c.expected) << c.expected;
  // Each output takes its elements in axis order, also where the loop runs across outputs
  // (an inner axis) and through a transposed view: 1e16 + 1 + 1 − 1e16 is 0 in sequence.
  const std::vector<double> cols = {1e16, 1, 1, 1, 1, 1, -1e16, -1};
  EXPECT_EQ(run(host_tensor_sum, {t({4, 2}, cols), num(0)}), "[0, 2]");
  EXPECT_EQ(run(host_tensor_mean, {t({4, 2}, cols), num(0)}), "[0, 0.5]");
  auto view = tensor_transposed(heap(), of(t({4, 2}, cols)));
  ASSERT_TRUE(view);
  // The view has shape [2, 4], so its axis 1 walks the same columns as before and must give the
  // same sums.
  EXPECT_EQ(run(host_tensor_sum, {tensor_slot(std::move(*view)), num(1)}), "[0, 2]");
  EXPECT_EQ(run(host_tensor_sum, {t({2, 4, 1}, {1e16, 1, 1, -1e16, 1, 2, 3, 4}), num(1)}),
            "[[0], [10]]");
  // The second column is the one with the infinity, yet the whole call is refused.
  EXPECT_EQ(run(host_tensor_sum, {t({2, 2}, {1, INFINITY, 1, 1}), num(0)}), "error 39");
  EXPECT_EQ(run(host_tensor_sum, {t({2, 2}, {1.7e308, 1, 1.7e308, 1}), num(0)}), "error 39");
  // The first of equal extremes wins along an axis too.
  Slot out;
  ASSERT_EQ(call(host_tensor_max, {t({2, 2}, {-0.0, 0.0, 0.0, -0.0}), num(0)}, out), kOk);
  EXPECT_TRUE(std::signbit(tensor_get_f64(of(out), 0)));
  EXPECT_FALSE(std::signbit(tensor_get_f64(of(out), 1)));
  ASSERT_EQ(call(host_tensor_min, {t({2, 2}, {0.0, -0.0, -0.0, 0.0}), num(0)}, out), kOk);
  EXPECT_FALSE(std::signbit(tensor_get_f64(of(out), 0)));
  EXPECT_TRUE(std::signbit(tensor_get_f64(of(out), 1)));
  // The element type is kept.
  ASSERT_EQ(call(host_tensor_sum, {t({2, 2}, {1, 2, 3, 4}, DType::F32), num(0)}, out), kOk);
  EXPECT_EQ(of(out).dtype, DType::F32);
}

TEST_F(TensorMaps, UncertainReductions) {
  EXPECT_EQ(run(host_tensor_sum, {uncertain({1, 2}, {0.1, 0.2})}),
            "{\"prediction\": 3, \"uncertainty\": 0.3}");
  // The variance of a mean is the sum of the variances over n²: (0.1 + 0.2) / 4 = 0.075. The sum
  // above adds them without dividing.
  EXPECT_EQ(run(host_tensor_mean, {uncertain({1, 2}, {0.1, 0.2})}),
            "{\"prediction\": 1.5, \"uncertainty\": 0.075}");
  EXPECT_EQ(run(host_tensor_mean, {uncertain({1, 2}, {0.1, 0.2}), num(0)}),
            "{\"prediction\": 1.5, \"uncertainty\": 0.075}");
  EXPECT_EQ(run(host_tensor_max, {uncertain({1, 2}, {0.1, 0.2})}), "error 4");
  EXPECT_EQ(run(host_tensor_min, {uncertain({1, 2}, {0.1, 0.2})}), "error 4");
  EXPECT_EQ(run(host_tensor_sum, {uncertain({1, 2}, {0.1, INFINITY})}), "error 39");
  EXPECT_EQ(run(host_tensor_mean, {uncertain({}, {})}), "error 39");
  // Nothing is recorded, even while recording.
  vm->recording = true;
  Slot out;
  ASSERT_EQ(call(host_tensor_sum, {uncertain({1, 2}, {0.1, 0.2})}, out), kOk);
  // A sum of a plain tensor does leave a node under the same flag, as the Recording test checks.
  EXPECT_FALSE(out.derivation);
}

TEST_F(TensorMaps, Argmax) {
  EXPECT_EQ(run(host_tensor_argmax, {v({1, 3, 3})}), "1");
  // The search starts with element 0 and moves only to a greater one. 5 > NaN is false, so a
  // leading NaN keeps its place, while a later NaN is passed over. Unlike max, argmax does not
  // refuse NaN.
  EXPECT_EQ(run(host_tensor_argmax, {v({NAN, 5})}), "0");
  EXPECT_EQ(run(host_tensor_argmax, {v({2, NAN, 5})}), "2");
  EXPECT_EQ(run(host_tensor_argmax, {t({1}, {1, 0}, DType::Complex)}), "error 39");
  EXPECT_EQ(run(host_tensor_argmax, {t({0}, {})}), "error 39");
  Slot m = t({2, 3}, {1, 9, 3, 7, 5, 7});
  // Without an axis the position counts through the flattened tensor: 9 is element 1.
  EXPECT_EQ(run(host_tensor_argmax, {m}), "1");
  EXPECT_EQ(run(host_tensor_argmax, {m, num(0)}), "[1, 0, 1]");
  // The second row is 7, 5, 7, and the first of the equal maxima gives 0.
  EXPECT_EQ(run(host_tensor_argmax, {m, num(-1)}), "[1, 0]");
  EXPECT_EQ(run(host_tensor_argmax, {m, num(2)}), "error 39");
  EXPECT_EQ(run(host_tensor_argmax, {m, s("x")}), "error 4");
  // Positions are f64 whatever the operand's type.
  Slot out;
  ASSERT_EQ(call(host_tensor_argmax, {t({2, 2}, {1, 2, 4, 3}, DType::F16), num(1)}, out), kOk);
  EXPECT_EQ(of(out).dtype, DType::F64);
  EXPECT_EQ(text(out), "[1, 0]");
}

TEST_F(TensorMaps, Compare) {
  // NaN differs from everything, itself included, so "ne" holds for this pair and "eq" does not.
  EXPECT_EQ(run(host_tensor_compare, {v({NAN}), v({NAN}), s("ne")}), "[1]");
  EXPECT_EQ(run(host_tensor_compare, {v({NAN}), v({NAN}), s("eq")}), "[0]");
  // The operators are known by their two-letter names; the symbol is refused as a bad value, not
  // as a wrong type.
  EXPECT_EQ(run(host_tensor_compare, {v({1}), v({1}), s("==")}), "error 39");
  const struct {
    const char* op;
    const char* expected;
  } ops[] = {{"eq", "[0, 1, 0]"}, {"ne", "[1, 0, 1]"}, {"lt", "[1, 0, 0]"},
             {"le", "[1, 1, 0]"}, {"gt", "[0, 0, 1]"}, {"ge", "[0, 1, 1]"}};
  for (const auto& c : ops) {
    // The rank-0 operand spreads, so each of 1, 2, 3 is compared with 2.
    EXPECT_EQ(run(host_tensor_compare, {v({1, 2, 3}), t({}, {2}), s(c.op)}), c.expected) << c.op;
  }
  // Operands of the result's shape, compared two lanes at a time, with a NaN pair.
  const struct {
    const char* op;
    const char* expected;
  } same_shape[] = {{"eq", "[0, 1, 0, 0, 1]"}, {"ne", "[1, 0, 1, 1, 0]"},
                    {"lt", "[1, 0, 0, 0, 0]"}, {"le", "[1, 1, 0, 0, 1]"},
                    {"gt", "[0, 0, 1, 0, 0]"}, {"ge", "[0, 1, 1, 0, 1]"}};
  for (const auto& c : same_shape) {
    EXPECT_EQ(run(host_tensor_compare, {v({1, 2, 3, NAN, 5}), v({2, 2, 2, NAN, 5}), s(c.op)}),
              c.expected)
        << c.op;
  }
  // The column [2, 1] and the row [2] spread to [2, 2]: 1 < 1, 1 < 2 in the first row, 2 < 1, 2 <
  // 2 in the second.
  EXPECT_EQ(run(host_tensor_compare, {t({2, 1}, {1, 2}), v({1, 2}), s("lt")}),
            "[[0, 1], [0, 0]]");
  EXPECT_EQ(run(host_tensor_compare, {v({1, 2}), v({1, 2, 3}), s("lt")}), "error 39");
  EXPECT_EQ(run(host_tensor_compare, {v({1}), t({1}, {1}, DType::F32), s("lt")}), "error 4");
  EXPECT_EQ(run(host_tensor_compare,
                {t({1}, {1, 0}, DType::Complex), t({1}, {1, 0}, DType::Complex), s("eq")}),
            "error 4");
  EXPECT_EQ(run(host_tensor_compare, {v({1}), v({1}), num(0)}), "error 4");
  Slot out;
  ASSERT_EQ(call(host_tensor_compare, {t({1}, {1}, DType::F16), t({1}, {1}, DType::F16), s("eq")}, out), kOk);
  // The mask of ones and zeros has the operands' element type, unlike argmax positions, which are
  // f64.
  EXPECT_EQ(of(out).dtype, DType::F16);
}

TEST_F(TensorMaps, Select) {
  EXPECT_EQ(run(host_tensor_select, {v({1, 0}), v({5, 5}), t({}, {7})}), "[5, 7]");
  // The condition does not widen the result: with a and b both of rank 0, a condition of two
  // elements is refused.
  EXPECT_EQ(run(host_tensor_select, {v({1, 0}), t({}, {5}), t({}, {7})}), "error 39");
  // An element counts as true when it is not zero, so NaN and −2 both take from a.
  EXPECT_EQ(run(host_tensor_select, {v({NAN, 0, -2}), v({1, 2, 3}), v({9, 8, 7})}), "[1, 8, 3]");
  // A condition column against a matrix.
  EXPECT_EQ(run(host_tensor_select, {t({2, 1}, {0, 1}), t({2, 2}, {1, 2, 3, 4}), t({}, {0})}),
            "[[0, 0], [3, 4]]");
  EXPECT_EQ(run(host_tensor_select, {t({3}, {1, 0, 1}), t({2, 2}, {1, 2, 3, 4}), t({}, {0})}),
            "error 39");
  EXPECT_EQ(run(host_tensor_select, {t({1}, {1, 0}, DType::Complex), v({1}), v({2})}), "error 4");
  EXPECT_EQ(run(host_tensor_select, {v({1}), v({1}), t({1}, {2}, DType::F32)}), "error 4");
  // Complex a and b: both parts are taken.
  EXPECT_EQ(run(host_tensor_select, {v({0, 1}), t({2}, {1, 1, 2, 2}, DType::Complex),
                                     t({2}, {3, -3, 4, -4}, DType::Complex)}),
            "[[3, -3], [2, 2]]");
}

TEST_F(TensorMaps, Gather) {
  // Index −1 counts from the end, so 2 and −1 both pick 30.
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({2, -1}), num(0)}), "[30, 30]");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({3}), num(0)}), "error 39");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({-4}), num(0)}), "error 39");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({0.5}), num(0)}), "error 39");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({NAN}), num(0)}), "error 39");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({0, INFINITY}), num(0)}), "error 39");
  // Cutting off the fraction would turn −0.5 into index 0; it is refused because it is not whole.
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({-0.5}), num(0)}), "error 39");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({-3, -0.0, 1}), num(0)}), "[10, 10, 20]");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({0}), num(1)}), "error 39");
  EXPECT_EQ(run(host_tensor_gather, {v({10, 20, 30}), v({0}), s("0")}), "error 4");
  EXPECT_EQ(run(host_tensor_gather, {v({10}), t({1}, {0, 0}, DType::Complex), num(0)}),
            "error 4");
  // Along an inner axis with a matrix of indices: shape [2] + [2, 1] + [] = [2, 2, 1].
  Slot m = t({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(run(host_tensor_gather, {m, t({2, 1}, {2, 0}), num(1)}),
            "[[[3], [1]], [[6], [4]]]");
  // The index shape replaces the gathered axis: [1] keeps an axis of extent 1 in the result, while
  // the rank-0 index in the next case removes it.
  EXPECT_EQ(run(host_tensor_gather, {m, v({1}), num(0)}), "[[4, 5, 6]]");
  EXPECT_EQ(run(host_tensor_gather, {m, t({}, {1}), num(0)}), "[4, 5, 6]");
  EXPECT_EQ(run(host_tensor_gather, {t({2}, {1, 2, 3, 4}, DType::Complex), v({1}), num(0)}),
            "[[3, 4]]");
  // A result rank above 32 is refused before anything is made.
  Shape wide(32, 1);
  Slot index = t(wide, {0});
  const uint64_t before = heap()->used;
  EXPECT_EQ(run(host_tensor_gather, {t({1, 1}, {5}), index, num(0)}), "error 39");
  EXPECT_EQ(heap()->used, before);
  EXPECT_EQ(run(host_tensor_gather, {t({1}, {5}), index, num(0)}).substr(0, 2), "[[");
}

TEST_F(TensorMaps, RandomTensors) {
  const Slot shape3 = array_of(*vm, {num(3)});
  // The numbers for seed 0 are fixed here, and the program test at the end expects the same ones,
  // so any change to the generator or to the order of its draws fails both.
  EXPECT_EQ(run(host_random_uniform, {shape3, num(0)}),
            "[0.883310808214, 0.431527997049, 0.0264337715926]");
  EXPECT_EQ(run(host_random_normal, {shape3, num(0)}),
            "[-0.452757740217, 0.207766038934, 2.65060581208]");
  // −0 must count as seed 0, although its bits differ.
  EXPECT_EQ(run(host_random_uniform, {shape3, num(-0.0)}),
            run(host_random_uniform, {shape3, num(0)}));
  EXPECT_NE(run(host_random_uniform, {shape3, num(1)}),
            run(host_random_uniform, {shape3, num(0)}));
  const std::string bad = "error 39";
  // 9007199254740992 is 2^53 and is refused; one less is accepted below. A string seed gets the
  // same error code as a number out of range.
  for (Slot seed : {num(9007199254740992.0), num(-1), s("1"), num(0.5), num(INFINITY), num(NAN)}) {
    EXPECT_EQ(run(host_random_uniform, {shape3, seed}), bad) << text(seed);
  }
  EXPECT_EQ(run(host_random_uniform, {shape3, num(9007199254740991.0)}).substr(0, 1), "[");
  EXPECT_EQ(run(host_random_uniform, {num(3), num(0)}), "error 4");
  EXPECT_EQ(run(host_random_normal, {array_of(*vm, {num(2), num(0)}), num(5)}), "[[], []]");
  // Four elements: two full pairs; the first pair matches the three-element tensor's.
  Slot out;
  ASSERT_EQ(call(host_random_normal, {array_of(*vm, {num(4)}), num(0)}, out), kOk);
  // The first 33 characters cover the opening bracket and the first two numbers with their commas.
  EXPECT_EQ(text(out).substr(0, 33), "[-0.452757740217, 0.207766038934,");
  EXPECT_EQ(of(out).dtype, DType::F64);
}

TEST_F(TensorMaps, HeapRefusalsLeaveNothingCharged) {
  // A 64 × 64 operand and room for small scratch only: every result, and the contiguous copy
  // the transposed view needs first, is refused.
  Slot m = t({64, 64}, std::vector<double>(4096, 1.0));
  auto view = tensor_transposed(heap(), of(m));
  ASSERT_TRUE(view);
  Slot transposed = tensor_slot(std::move(*view));
  Slot index = t({64}, std::vector<double>(64, 0.0));
  Slot shape = array_of(*vm, {num(64), num(64)});
  Slot spread = uncertain(std::vector<double>(512, 1.0), std::vector<double>(512, 1.0));
  Slot lt = s("lt");
  const uint64_t before = heap()->used;
  // The limit leaves 400 bytes above what is in use. Even a result of 64 f64 elements needs 512,
  // and the operands are built beforehand because they would not fit either. For the transposed
  // sum and max the result is one number, and it is the copy that fails.
  ASSERT_EQ(heap_set_limit(*heap(), before + 400), ErrorCode::Ok);
  const struct {
    Handler h;
    std::vector<Slot> args;
  } cases[] = {
      {host_tensor_exp, {m}},
      {host_tensor_softmax, {m}},
      {host_tensor_logsumexp, {m, num(0)}},
      {host_tensor_sum, {m, num(0)}},
      {host_tensor_sum, {transposed}},
      {host_tensor_max, {transposed}},
      {host_tensor_argmax, {m, num(1)}},
      {host_tensor_compare, {m, m, lt}},
      {host_tensor_select, {m, m, m}},
      {host_tensor_gather, {m, index, num(0)}},
      {host_random_uniform, {shape, num(1)}},
      {host_tensor_mean, {spread, num(0)}},
  };
  for (const auto& c : cases) {
    // Each case checks three things: the out-of-memory code, an untouched destination, and a heap
    // charge back at its starting value, so scratch taken before the refusal must have been
    // released.
    Slot out = num(5);
    EXPECT_EQ(call(c.h, c.args, out), ErrorCode::Oom);
    EXPECT_EQ(text(out), "5");
    EXPECT_EQ(heap()->used, before);
  }
  ASSERT_EQ(heap_set_limit(*heap(), kDefaultHeapLimit), ErrorCode::Ok);
}

TEST_F(TensorMaps, Recording) {
  // Recording is still off here, so the nodes in the loop below come from the operand's link
  // alone.
  Slot x = linked(t({2, 3}, {1, 2, 3, 4, 5, 6}));
  struct Case {
    Handler h;
    std::vector<Slot> args;
    TapeOp op;
    int32_t axis;
  } cases[] = {
      {host_tensor_exp, {x}, TapeOp::Exp, -1},
      {host_tensor_log, {x}, TapeOp::Log, -1},
      {host_tensor_sqrt, {x}, TapeOp::Sqrt, -1},
      {host_tensor_relu, {x}, TapeOp::Relu, -1},
      {host_tensor_softmax, {x}, TapeOp::Softmax, 1},
      {host_tensor_softmax, {x, num(-2)}, TapeOp::Softmax, 0},
      {host_tensor_logsumexp, {x}, TapeOp::Logsumexp, 1},
      {host_tensor_gather, {x, v({0}), num(-1)}, TapeOp::Gather, 1},
  };
  for (auto& c : cases) {
    Slot r;
    ASSERT_EQ(call(c.h, c.args, r), kOk);
    ASSERT_TRUE(r.derivation);
    EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_op), static_cast<int32_t>(c.op));
    EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_arg), c.axis);
    // The node must point to the operand's own tensor object, not to a copy, and to the operand's
    // node as its parent.
    EXPECT_EQ(r.derivation->tape_lhs.get(), x.value.get<Variant::Tensor>());
    EXPECT_EQ(r.derivation->tape_lhs_node, x.derivation);
  }
  // Plain operands record nothing there; sum and mean record only while recording.
  Slot plain = t({2, 3}, {1, 2, 3, 4, 5, 6});
  Slot r;
  ASSERT_EQ(call(host_tensor_exp, {plain}, r), kOk);
  EXPECT_FALSE(r.derivation);
  // Even a linked operand leaves no node for a sum while recording is off.
  ASSERT_EQ(call(host_tensor_sum, {x}, r), kOk);
  EXPECT_FALSE(r.derivation);
  // From here on recording is on, so an unlinked operand is enough for sum and mean.
  vm->recording = true;
  ASSERT_EQ(call(host_tensor_sum, {plain}, r), kOk);
  ASSERT_TRUE(r.derivation);
  EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_op), static_cast<int32_t>(TapeOp::Sum));
  // −1 stands for a reduction over all elements; the mean over axis −1 below stores 1, the axis
  // counted from the front.
  EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_arg), -1);
  ASSERT_EQ(call(host_tensor_mean, {plain, num(-1)}, r), kOk);
  ASSERT_TRUE(r.derivation);
  EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_op), static_cast<int32_t>(TapeOp::Mean));
  EXPECT_EQ(static_cast<int32_t>(r.derivation->tape_arg), 1);
  // Max, min, argmax and compare record nothing, even while recording and on linked input.
  for (Handler h : {host_tensor_max, host_tensor_min, host_tensor_argmax}) {
    ASSERT_EQ(call(h, {x}, r), kOk);
    EXPECT_FALSE(r.derivation);
  }
  ASSERT_EQ(call(host_tensor_compare, {x, x, s("lt")}, r), kOk);
  EXPECT_FALSE(r.derivation);
}

// When an operand is linked, select is recorded as a sum of two masked products, M ∘ a + (1 − M) ∘
// b. With M = [1, 0], a = [1, 2] and b = [8, 9] they are [1, 0] and [0, 9], which add up to [1,
// 9]. The test walks from the Add node to its left Mul node and on to a.
TEST_F(TensorMaps, SelectRecordsMaskProducts) {
  Slot a = linked(v({1, 2}));
  Slot b = v({8, 9});
  Slot r;
  ASSERT_EQ(call(host_tensor_select, {v({1, 0}), a, b}, r), kOk);
  EXPECT_EQ(text(r), "[1, 9]");
  ASSERT_TRUE(r.derivation);
  const Derivation& add = *r.derivation;
  EXPECT_EQ(static_cast<int32_t>(add.tape_op), static_cast<int32_t>(TapeOp::Add));
  // The left product M ∘ a is recorded with parents a and M; the right one is not linked.
  ASSERT_TRUE(add.tape_lhs_node);
  EXPECT_FALSE(add.tape_rhs_node);
  const Derivation& mul = *add.tape_lhs_node;
  EXPECT_EQ(static_cast<int32_t>(mul.tape_op), static_cast<int32_t>(TapeOp::Mul));
  EXPECT_EQ(mul.tape_lhs.get(), a.value.get<Variant::Tensor>());
  EXPECT_EQ(mul.tape_lhs_node, a.derivation);
  ASSERT_TRUE(mul.tape_rhs);
  // The mask is the second factor of the product, so the node keeps the condition's values along
  // with a.
  EXPECT_EQ(shown(*mul.tape_rhs), "[1, 0]");
  EXPECT_EQ(shown(*add.tape_lhs), "[1, 0]");
  EXPECT_EQ(shown(*add.tape_rhs), "[0, 9]");
  // Neither linked: nothing recorded.
  ASSERT_EQ(call(host_tensor_select, {v({1, 0}), v({1, 2}), b}, r), kOk);
  EXPECT_FALSE(r.derivation);
}

// Runs a whole program from a file instead of calling handlers, so it needs no fixture.
TEST(TensorMapPrograms, HostCallsPrint) {
  // The path starts at the source directory fixed at build time, so the test does not depend on
  // the working directory. A file that cannot be read leaves the program text empty, and the
  // checks below then fail.
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/tensor/maps.tusm");
  std::stringstream program;
  program << in.rdbuf();
  Outcome o = run_program(program.str());
  ASSERT_EQ(o.code, ErrorCode::Ok);
  // Several lines repeat results that the tests above expect from the handlers, such as exp,
  // softmax, gather and the seed-0 random numbers, so a change in those values has to be made in
  // both places.
  EXPECT_EQ(o.output,
            "[1, 2.71828182846]\n"
            "[0.0900305731704, 0.244728471055, 0.665240955775]\n"
            "1\n"
            "[30, 30]\n"
            "[1, 0, 0]\n"
            "[1, 20, 30]\n"
            "[0.883310808214, 0.431527997049, 0.0264337715926]\n"
            "[0.883310808214, 0.431527997049, 0.0264337715926]\n"
            "[-0.452757740217, 0.207766038934, 2.65060581208]\n");
}

}  // namespace
}  // namespace tuvo::vm::tensor_maps_test

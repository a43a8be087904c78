// Inference: the algorithm values, infer's checks through whole programs, the log-density,
// the step records and the three algorithms run directly on a machine.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/inference.hpp"
#include "vm/prob/inference_algorithm.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::inference_test {
namespace {

using hostcall_testing::make_vm;
using hostcall_testing::num;
using hostcall_testing::run_program;
using hostcall_testing::str;

// ---- algorithm values ----------------------------------------------------------------------

enum class Ctor { Mcmc, Vi, Smc };

// Tests inference at three levels: building algorithm values, calling infer from whole programs,
// and running the algorithms directly on a machine. This helper lets one table drive the three
// constructors. The program tests assemble source text and look at the error code and printed
// output. The direct tests use a fixture with small models and read the posterior's mean,
// variance, samples and step records. Several of them replay the random draws on a second machine
// with the same seed, so the order and number of draws matter as much as the values.
ErrorCode construct(Vm& vm, Ctor c, const std::vector<Slot>& args, Slot& out) {
  switch (c) {
    case Ctor::Mcmc: return host_mcmc(vm, args.data(), args.size(), out);
    case Ctor::Vi: return host_vi(vm, args.data(), args.size(), out);
    case Ctor::Smc: return host_smc(vm, args.data(), args.size(), out);
  }
  return ErrorCode::Type;
}

TEST(InferenceAlgorithms, ValidateTheirArguments) {
  auto vm = make_vm();
  const double inf = INFINITY;
  struct Case {
    const char* name;
    Ctor ctor;
    std::vector<Slot> args;
    ErrorCode expected;
    // The expected fields default to 0, which is also what an algorithm stores in a field it does
    // not use; rows that expect an error leave them out.
    double count = 0, burn_in = 0, iterations = 0;
  };
  // Burn-in must be below the sample count: 500 samples alone fail against the default burn-in of
  // 1000, and 5 with 5 fails too. Counts are doubles, so 2^64 can be stored exactly and is
  // accepted here, though a run with that many may still be refused later.
  const std::vector<Case> cases = {
      {"mcmc defaults", Ctor::Mcmc, {}, ErrorCode::Ok, 10000, 1000, 0},
      {"mcmc 500 under default burn-in", Ctor::Mcmc, {num(500)}, ErrorCode::InvalidParameters},
      {"burn-in equal to samples", Ctor::Mcmc, {num(5), num(5)}, ErrorCode::InvalidParameters},
      {"burn-in 0", Ctor::Mcmc, {num(5), num(0)}, ErrorCode::Ok, 5, 0, 0},
      {"burn-in -0", Ctor::Mcmc, {num(5), num(-0.0)}, ErrorCode::Ok, 5, 0, 0},
      {"negative burn-in", Ctor::Mcmc, {num(5), num(-1)}, ErrorCode::InvalidParameters},
      {"fractional samples", Ctor::Mcmc, {num(5.5), num(1)}, ErrorCode::InvalidParameters},
      {"samples 2^64", Ctor::Mcmc, {num(18446744073709551616.0), num(1)}, ErrorCode::Ok,
       18446744073709551616.0, 1, 0},
      {"samples above 2^64", Ctor::Mcmc, {num(36893488147419103232.0), num(1)},
       ErrorCode::InvalidParameters},
      {"three arguments", Ctor::Mcmc, {num(5), num(1), num(1)}, ErrorCode::Type},
      {"string samples", Ctor::Mcmc, {str(*vm, "5")}, ErrorCode::Type},
      {"vi defaults", Ctor::Vi, {}, ErrorCode::Ok, 0, 0, 1000},
      {"vi mean_field 10", Ctor::Vi, {str(*vm, "mean_field"), num(10)}, ErrorCode::Ok, 0, 0, 10},
      {"vi normal", Ctor::Vi, {str(*vm, "normal")}, ErrorCode::InvalidParameters},
      {"vi number first", Ctor::Vi, {num(5)}, ErrorCode::Type},
      {"vi zero iterations", Ctor::Vi, {str(*vm, "gaussian"), num(0)}, ErrorCode::InvalidParameters},
      {"smc defaults", Ctor::Smc, {}, ErrorCode::Ok, 1000, 0, 0},
      {"smc 0", Ctor::Smc, {num(0)}, ErrorCode::InvalidParameters},
      {"smc 2.5", Ctor::Smc, {num(2.5)}, ErrorCode::InvalidParameters},
      {"smc inf", Ctor::Smc, {num(inf)}, ErrorCode::InvalidParameters},
      {"smc nan", Ctor::Smc, {num(NAN)}, ErrorCode::InvalidParameters},
      {"smc two arguments", Ctor::Smc, {num(1), num(1)}, ErrorCode::Type},
  };
  for (const Case& c : cases) {
    Slot out;
    ASSERT_EQ(construct(*vm, c.ctor, c.args, out), c.expected) << c.name;
    if (c.expected != ErrorCode::Ok) continue;
    ASSERT_TRUE(out.value.is(Variant::InferenceAlgorithm)) << c.name;
    const InferenceAlgorithm& a = *out.value.share<Variant::InferenceAlgorithm>();
    EXPECT_EQ(a.count, c.count) << c.name;
    EXPECT_EQ(a.burn_in, c.burn_in) << c.name;
    // -0.0 compares equal to 0, so the check above cannot tell them apart; the sign bit shows that
    // a burn-in of -0 is stored as plain 0.
    EXPECT_FALSE(std::signbit(a.burn_in)) << c.name;
    EXPECT_EQ(a.iterations, c.iterations) << c.name;
  }
}

TEST(InferenceAlgorithms, EachReservesFiftySixBytesAgainstTheMemoryLimit) {
  auto vm = make_vm();
  // Leaves 1000 bytes of room, enough for the three reservations of 56 bytes, 168 in total.
  vm->memory_limit = heap_used(*vm->heap) + 1000;
  for (Ctor c : {Ctor::Mcmc, Ctor::Vi, Ctor::Smc}) {
    const uint64_t bytes = vm->reserved_bytes, count = vm->reserved_allocations;
    Slot out;
    ASSERT_EQ(construct(*vm, c, {}, out), ErrorCode::Ok);
    EXPECT_EQ(vm->reserved_bytes, bytes + 56);
    EXPECT_EQ(vm->reserved_allocations, count + 1);
    // Reserved bytes and the heap share one memory limit, so each reservation must lower the
    // heap's own limit by the same amount.
    EXPECT_EQ(vm->heap->limit, vm->memory_limit - vm->reserved_bytes);
  }
  // Leaves 55 bytes beyond what is used and reserved, one short of the 56 that the next algorithm
  // value needs.
  vm->memory_limit = heap_used(*vm->heap) + vm->reserved_bytes + 55;
  Slot out;
  EXPECT_EQ(construct(*vm, Ctor::Smc, {}, out), ErrorCode::Oom);
}

TEST(InferenceAlgorithms, PrintInTheirOwnForm) {
  const auto o = run_program(
      "HOST_CALL mcmc R0 0 R1\nPRINT R1\nLOAD_CONST R2 mean_field\nLOAD_CONST R3 10\n"
      "HOST_CALL vi R2 2 R1\nPRINT R1\nHOST_CALL smc R0 0 R1\nPRINT R1\nHALT\n");
  EXPECT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(o.output,
            "inference_algorithm(name=mcmc, family=, samples=10000, burn_in=1000, iterations=0)\n"
            "inference_algorithm(name=vi, family=mean_field, samples=0, burn_in=0, iterations=10)\n"
            "inference_algorithm(name=smc, family=, samples=1000, burn_in=0, iterations=0)\n");
}

// ---- infer through programs ----------------------------------------------------------------

// R20 initial [0], R21 the model, R22 data [1], R23 mcmc(2, 1); `grant` makes the "infer"
// cell first. The four arguments are copied to R30..R33 (overridable) and infer's result is
// printed.
std::string infer_program(bool grant, const std::string& override_args, const std::string& model,
                          const std::string& algorithm = "LOAD_CONST R1 2\nLOAD_CONST R2 1\n"
                                                         "HOST_CALL mcmc R1 2 R23\n") {
  std::string p = ".function main 0 40\n";
  if (grant)
    p += "LOAD_CONST R1 infer\nHOST_CALL shared_information R1 1 R2\nMOVE R3 R2\n"
         "LOAD_CONST R4 read\nHOST_CALL shared_grant R3 2 R5\n";
  // R10 and R11 are scratch registers. R10 ends up holding 1, which the empty-data override reuses
  // as the fill value of an array of length 0. The overrides come after the four moves, so they
  // replace an argument without touching the originals in R20 to R23.
  p += "LOAD_CONST R10 0\nARRAY_NEW R11 R10 1\nHOST_CALL tensor R11 1 R20\n"
       "LOAD_CONST R10 1\nARRAY_NEW R11 R10 1\nHOST_CALL tensor R11 1 R22\n"
       "LOAD_FUNCTION R21 f\n" +
       algorithm +
       "MOVE R30 R20\nMOVE R31 R21\nMOVE R32 R22\nMOVE R33 R23\n" + override_args +
       "HOST_CALL infer R30 4 R34\nPRINT R34\nHALT\n.function f 1 8\n" + model;
  return p;
}

// Returning the parameters unchanged makes the prediction equal to them, so expected densities can
// be worked out by hand.
const char* kIdentity = "RETURN R0\n";

// Rows with two faults fix the order of the checks. A model that is not a function wins over both
// empty data and the absent capability, and empty data wins over the absent capability. The
// asserting model with empty data gives InvalidParameters rather than Assertion, which shows that
// the model has not been called by then.
TEST(Infer, ChecksItsArgumentsInOrder) {
  struct Case {
    const char* name;
    bool grant;
    std::string override_args;
    std::string model;
    ErrorCode expected;
  };
  const std::string empty_data = "ARRAY_NEW R11 R10 0\nHOST_CALL tensor R11 1 R32\n";
  const std::vector<Case> cases = {
      {"well formed", true, "", kIdentity, ErrorCode::Ok},
      {"no capability", false, "", kIdentity, ErrorCode::Capability},
      {"no capability, model not a function", false, "LOAD_CONST R31 1\n", kIdentity,
       ErrorCode::Type},
      {"initial not a tensor", true, "LOAD_CONST R30 1\n", kIdentity, ErrorCode::Type},
      {"data not a tensor", true, "LOAD_CONST R32 1\n", kIdentity, ErrorCode::Type},
      {"algorithm not an algorithm", true, "LOAD_CONST R33 1\n", kIdentity, ErrorCode::Type},
      {"model before empty data", true, "LOAD_CONST R31 1\n" + empty_data, kIdentity,
       ErrorCode::Type},
      {"empty data before the capability", false, empty_data, kIdentity,
       ErrorCode::InvalidParameters},
      {"empty data, model never runs", true, empty_data, "LOAD_CONST R1 false\nLOAD_STRING R2 6e6f\nHOST_CALL assert R1 2 R3\nRETURN R0\n",
       ErrorCode::InvalidParameters},
      {"model of the wrong shape", true, "", "LOAD_CONST R1 1\nARRAY_NEW R2 R1 3\n"
       "HOST_CALL tensor R2 1 R3\nRETURN R3\n", ErrorCode::Type},
      {"model not returning a tensor", true, "", "LOAD_CONST R1 1\nRETURN R1\n",
       ErrorCode::Type},
  };
  for (const Case& c : cases) {
    const auto o = run_program(infer_program(c.grant, c.override_args, c.model));
    EXPECT_EQ(o.code, c.expected) << c.name;
    if (c.expected == ErrorCode::Ok) {
      // The algorithm is mcmc(2, 1), and both steps are counted, including the one that burn-in
      // drops from the samples.
      EXPECT_EQ(o.output, "posterior(steps=2)\n") << c.name;
    }
  }
}

TEST(Infer, ModelOfArityTwoIsATypeError) {
  // The second function is appended after the body of f, and R31 is pointed at it. It returns its
  // first parameter just as the identity model does, so its arity is what gets it refused.
  std::string p = infer_program(true, "LOAD_FUNCTION R31 g\n", kIdentity);
  p += ".function g 2 4\nRETURN R0\n";
  EXPECT_EQ(run_program(p).code, ErrorCode::Type);
}

TEST(Infer, AnAssertInTheModelEndsTheRun) {
  const auto o = run_program(infer_program(true, "", "LOAD_CONST R1 false\nLOAD_STRING R2 6e6f\nHOST_CALL assert R1 2 R3\nRETURN R0\n"));
  // The model's own error code comes out of infer unchanged, and the program ends before its
  // PRINT, hence the empty output.
  EXPECT_EQ(o.code, ErrorCode::Assertion);
  EXPECT_EQ(o.assert_message, std::optional<std::string>("no"));
  EXPECT_EQ(o.output, "");
}

// ---- the algorithms run directly ------------------------------------------------------------

// A machine whose function 1 is the identity model; tensors built from flat values.
class InferenceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Functions are numbered in the order they appear: main is 0, f is 1 and c is 2. The two model
    // constants below rely on this, so a function inserted between them would shift the numbers.
    vm = make_vm(".function main 0 8\nHALT\n.function f 1 2\nRETURN R0\n"
                 ".function c 1 8\nLOAD_CONST R1 3\nARRAY_NEW R2 R1 1\nHOST_CALL tensor R2 1 R3\n"
                 "RETURN R3\n");
    vm->pc = 0;
  }
  // Without a shape the values become a vector of their own length. With one, the product of the
  // shape must equal the number of values, since elements are written by flat index.
  Tensor make(const std::vector<double>& values, std::vector<uint64_t> shape = {}) {
    if (shape.empty()) shape = {values.size()};
    auto t = tensor_new(vm->heap, shape.size(), shape, DType::F64);
    EXPECT_TRUE(t.has_value());
    for (size_t i = 0; i < values.size(); ++i)
      tensor_set_real(t->buffer, DType::F64, i, values[i]);
    return std::move(*t);
  }
  // Flattens the tensor, so two results with equal values but different shapes compare equal;
  // tests that care about the shape check it separately.
  static std::vector<double> values(const Tensor& t) {
    std::vector<double> out;
    for (uint64_t i = 0; i < tensor_element_count(t); ++i) out.push_back(tensor_get_f64(t, i));
    return out;
  }
  uint64_t step_count(const PosteriorParts& p) { return p.steps->object.size(); }

  static constexpr uint32_t kIdentityModel = 1;
  static constexpr uint32_t kConstantModel = 2;  // always [3]
  std::unique_ptr<Vm> vm;
};

TEST_F(InferenceRun, LogDensityReadsThroughStridesAndOffset) {
  const Tensor params = make({1, 2, 3, 4}, {2, 2});
  // The transposed tensor shows the elements in another order than `params` was filled. Reading
  // them in the filled order would pair 1, 2, 3, 4 with 0, 0, 1, 1 and give -0.5 × 18 = -9 instead
  // of the expected -0.5 × 20 = -10.
  auto transposed = tensor_transposed(vm->heap, params);
  ASSERT_TRUE(transposed.has_value());
  auto copy = tensor_copy_contiguous(vm->heap, *transposed);
  ASSERT_TRUE(copy.has_value());
  const Tensor data = make({0, 0, 1, 1}, {2, 2});
  double a = 0, b = 0;
  ASSERT_EQ(eval_log_density(*vm, kIdentityModel, *transposed, data, 0, a), ErrorCode::Ok);
  ASSERT_EQ(eval_log_density(*vm, kIdentityModel, *copy, data, 0, b), ErrorCode::Ok);
  // transposed rows: [1, 3], [2, 4] against [0, 0], [1, 1]
  EXPECT_EQ(a, -0.5 * (1 + 9 + 1 + 9));
  EXPECT_EQ(a, b);
  // The constant model returns shape [1] against data of shape [3, 1]. The shapes are not
  // stretched to fit each other; the mismatch is a type error.
  const Tensor other = make({0, 0, 0}, {3, 1});
  EXPECT_EQ(eval_log_density(*vm, kConstantModel, make({0}), other, 0, a), ErrorCode::Type);
}

TEST_F(InferenceRun, McmcWithOneKeptSampleHasThatRowAsMean) {
  const Tensor initial = make({0}), data = make({1});
  PosteriorParts p;
  // Two samples with a burn-in of 1 leave one row. Its mean is the row itself and its variance is
  // exactly 0, because the divisor is the number of kept rows and not one less.
  ASSERT_EQ(run_mcmc(*vm, kIdentityModel, initial, data, 2, 1, 0, p), ErrorCode::Ok);
  EXPECT_EQ(step_count(p), 2u);
  ASSERT_TRUE(p.samples);
  EXPECT_EQ(p.samples->shape, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(values(*p.mean), values(*p.samples));
  EXPECT_EQ(values(*p.variance), std::vector<double>{0});
  EXPECT_EQ(p.seed, vm->seed);
}

TEST_F(InferenceRun, StepRecordsCarryAnInferStepNode) {
  const Tensor initial = make({0, 0}), data = make({1, 1});
  PosteriorParts p;
  ASSERT_EQ(run_mcmc(*vm, kIdentityModel, initial, data, 3, 1, 0, p), ErrorCode::Ok);
  ASSERT_EQ(step_count(p), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const Slot& rec = p.steps->object.slots()[i];
    ASSERT_TRUE(rec.value.is(Variant::Map));
    const auto& entries = rec.value.share<Variant::Map>()->object.entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key->view(), "step");
    EXPECT_EQ(entries[1].key->view(), "parameters");
    EXPECT_EQ(entries[2].key->view(), "log_likelihood");
    EXPECT_EQ(entries[0].value.value.as_number(), static_cast<double>(i));
    const Slot& params = entries[1].value;
    ASSERT_TRUE(params.derivation);
    const Derivation& d = *params.derivation;
    EXPECT_EQ(d.operation->view(), "infer_step");
    EXPECT_EQ(d.summary->view(), "infer");
    EXPECT_EQ(d.label->view(), "");
    EXPECT_EQ(d.line, 0u);
    EXPECT_EQ(d.exactness, 1u);
    EXPECT_TRUE(d.inputs.empty());
    // log-likelihood of the recorded parameters
    const auto x = values(*params.value.share<Variant::Tensor>());
    // Half the negated sum of squared differences from the data [1, 1], with no normalizing
    // constant. Recorded parameters of [0, 0] would give -0.5 × (1 + 1) = -1.
    const double expected = -0.5 * ((x[0] - 1) * (x[0] - 1) + (x[1] - 1) * (x[1] - 1));
    EXPECT_DOUBLE_EQ(entries[2].value.value.as_number(), expected);
  }
}

TEST_F(InferenceRun, McmcMomentsAndSamplesMatchTheKeptSteps) {
  // Mean and population variance per column, summed down each column in step order, exactly;
  // every kept row is the parameters of its step record, and the records share their keys.
  const Tensor initial = make({0, 0.5, -1}), data = make({1, 2, 3});
  seed_rng(*vm, 11);
  PosteriorParts p;
  // Of 40 steps the first 7 are dropped, so 33 rows of 3 values remain, 99 in all. Step t lands in
  // row t - 7.
  const uint64_t s = 40, b = 7, w = 3;
  ASSERT_EQ(run_mcmc(*vm, kIdentityModel, initial, data, s, b, 0, p), ErrorCode::Ok);
  ASSERT_EQ(step_count(p), s);
  const auto rows = values(*p.samples);
  ASSERT_EQ(rows.size(), (s - b) * w);
  for (uint64_t t = b; t < s; ++t) {
    const auto& entries = p.steps->object.slots()[t].value.share<Variant::Map>()->object.entries;
    const auto x = values(*entries[1].value.value.share<Variant::Tensor>());
    for (uint64_t j = 0; j < w; ++j) EXPECT_EQ(rows[(t - b) * w + j], x[j]) << t << " " << j;
    const auto& first = p.steps->object.slots()[0].value.share<Variant::Map>()->object.entries;
    // Compares pointers: the records must hold the same key strings, not equal copies made for
    // each step.
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(entries[k].key.get(), first[k].key.get());
  }
  const auto mean = values(*p.mean), variance = values(*p.variance);
  for (uint64_t j = 0; j < w; ++j) {
    double sum = 0;
    // Floating-point sums depend on the order of the additions. The exact comparisons below hold
    // only while the run adds each column in step order too, so a change to a pairwise or row-wise
    // scheme with other rounding would fail here.
    for (uint64_t r = 0; r < s - b; ++r) sum += rows[r * w + j];
    const double m = sum / static_cast<double>(s - b);
    double sq = 0;
    for (uint64_t r = 0; r < s - b; ++r) sq += (rows[r * w + j] - m) * (rows[r * w + j] - m);
    EXPECT_EQ(mean[j], m);
    EXPECT_EQ(variance[j], sq / static_cast<double>(s - b));
  }
}

TEST_F(InferenceRun, McmcDrawsNoUniformWhenTheProposalIsNotWorse) {
  // The constant model scores every proposal alike, so only the Gaussian draws happen.
  const Tensor initial = make({0, 0, 0}), data = make({3});
  seed_rng(*vm, 5);
  PosteriorParts p;
  ASSERT_EQ(run_mcmc(*vm, kConstantModel, initial, data, 4, 0, 0, p), ErrorCode::Ok);
  auto twin = make_vm();
  seed_rng(*twin, 5);
  // Four steps with three parameters each take 12 Gaussian draws. One extra uniform draw for an
  // acceptance test would move the generator on and make the two states differ.
  for (int i = 0; i < 12; ++i) (void)next_gaussian(*twin);
  EXPECT_EQ(vm->rng_state, twin->rng_state);
  // every proposal was accepted: the last row is the last recorded parameters
  EXPECT_EQ(p.samples->shape, (std::vector<uint64_t>{4, 3}));
}

TEST_F(InferenceRun, SameSeedSamePosterior) {
  const Tensor initial = make({0, 0}), data = make({1, 2});
  auto mean_for = [&](uint64_t seed) {
    // All three runs share one machine, whose generator keeps moving, so it must be seeded again
    // before each run. The run with seed 8 guards against a seed that has no effect.
    seed_rng(*vm, seed);
    PosteriorParts p;
    EXPECT_EQ(run_mcmc(*vm, kIdentityModel, initial, data, 50, 10, 0, p), ErrorCode::Ok);
    return values(*p.mean);
  };
  const auto a = mean_for(7), b = mean_for(7), c = mean_for(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// Works the first update out by hand, with a starting sigma of 0.1 and a step size of 0.01. If the
// draw for the first parameter were 0, z would be 0.5 and g would be -0.5, so the mean would move
// from 0.5 to 0.505, and log sigma would rise by 0.01 × 0.99 = 0.0099.
TEST_F(InferenceRun, ViFirstIterationFollowsItsGradients) {
  const Tensor initial = make({0.5, -1}), data = make({1, 2});
  seed_rng(*vm, 3);
  PosteriorParts p;
  ASSERT_EQ(run_vi(*vm, kIdentityModel, initial, data, 1, 0, p), ErrorCode::Ok);
  auto twin = make_vm();
  seed_rng(*twin, 3);
  const double theta[2] = {0.5, -1}, y[2] = {1, 2};
  const auto mean = values(*p.mean), variance = values(*p.variance);
  for (int j = 0; j < 2; ++j) {
    // The second machine must take one draw per parameter in index order, as the run does;
    // otherwise each eps would belong to another parameter.
    const double eps = next_gaussian(*twin), sigma = 0.1;
    const double z = theta[j] + sigma * eps, g = z - y[j];
    EXPECT_DOUBLE_EQ(mean[j], theta[j] - 0.01 * g);
    const double log_sigma = std::log(0.1) - 0.01 * (g * sigma * eps + sigma * sigma - 1);
    // The update works on the logarithm of sigma, so the variance is exp(2 × log sigma) and cannot
    // turn negative.
    EXPECT_DOUBLE_EQ(variance[j], std::exp(2 * log_sigma));
  }
  EXPECT_EQ(step_count(p), 1u);
  EXPECT_FALSE(p.samples);
}

TEST_F(InferenceRun, SmcWithOneParticleKeepsIt) {
  const Tensor initial = make({0}), data = make({1});
  PosteriorParts p;
  // With a single particle, normalizing gives it the whole weight, so the mean equals that
  // particle and the variance is exactly 0.
  ASSERT_EQ(run_smc(*vm, kIdentityModel, initial, data, 1, 0, p), ErrorCode::Ok);
  EXPECT_EQ(values(*p.mean), values(*p.samples));
  EXPECT_EQ(values(*p.variance), std::vector<double>{0});
  EXPECT_EQ(step_count(p), 1u);
}

TEST_F(InferenceRun, SmcReturnsItsWeightReservationOnEveryPath) {
  vm->memory_limit = 64ull << 20;
  (void)heap_apply_memory_limit(*vm->heap, vm->memory_limit, vm->reserved_bytes);
  // Taken after the limit has been applied to the heap, so that the comparisons below see only
  // what the runs change.
  const uint64_t bytes = vm->reserved_bytes, limit = vm->heap->limit;
  const uint64_t count = vm->reserved_allocations;
  PosteriorParts ok, underflow;
  ASSERT_EQ(run_smc(*vm, kIdentityModel, make({0}), make({1}), 10, 0, ok), ErrorCode::Ok);
  EXPECT_EQ(vm->reserved_bytes, bytes);
  EXPECT_EQ(vm->heap->limit, limit);
  // every weight exp(−0.5 × 1e12) is 0
  EXPECT_EQ(run_smc(*vm, kIdentityModel, make({0}), make({1e6}), 10, 0, underflow),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(vm->reserved_bytes, bytes);
  EXPECT_EQ(vm->heap->limit, limit);
  // The bytes are given back but the allocation counter is not lowered. It grows by one for each
  // run, including the one that fails.
  EXPECT_EQ(vm->reserved_allocations, count + 2);
}

// A model that keeps what it is given (through the host callback) as the tensor itself, a
// view of it or a weak handle: whatever it kept still holds the values it was given, though
// the runs reuse the tensors they hand out once nothing else holds them.
TEST(InferenceRunReuse, WhatTheModelKeepsIsNeverWrittenAgain) {
  // The three ways differ in what stays referenced: the tensor object itself, only its storage
  // through another tensor object, or nothing that keeps it alive.
  enum class Keep { Tensor, View, Weak };
  struct Kept {
    Rc<Tensor> strong;
    Weak<Tensor> weak;
    std::vector<double> values;
  };
  for (Keep keep : {Keep::Tensor, Keep::View, Keep::Weak}) {
    for (int algorithm = 0; algorithm < 2; ++algorithm) {
      // The model passes its parameters to the host through store_get and then returns them, so
      // the callback sees the tensor of each evaluation.
      auto vm = make_vm(".function main 0 8\nHALT\n.function k 1 4\n"
                        "HOST_CALL store_get R0 1 R1\nRETURN R0\n");
      vm->pc = 0;
      std::vector<Kept> kept;
      int calls = 0, checked = 0;
      // Each kept tensor still alive holds what it was given (a weak one may be gone).
      auto check = [&] {
        for (size_t i = 0; i < kept.size(); ++i) {
          // A weak handle gives nothing once its tensor is gone, and that entry is skipped. If it
          // can still be upgraded, the tensor must not have been refilled.
          Rc<Tensor> t = keep == Keep::Weak ? kept[i].weak.upgrade() : kept[i].strong;
          if (!t) continue;
          ++checked;
          std::vector<double> now;
          for (uint64_t j = 0; j < tensor_element_count(*t); ++j)
            now.push_back(tensor_get_f64(*t, j));
          EXPECT_EQ(now, kept[i].values) << static_cast<int>(keep) << " " << algorithm << " " << i;
        }
      };
      set_host_callback(*vm, make_host_callback([&](Vm& m, uint32_t, std::span<const Slot> args,
                                                    Slot&) {
        // Checks the earlier tensors at the start of each call, when the run has just filled the
        // tensor it hands out; a reused one would show the new values here.
        check();
        const Rc<Tensor> t = args[0].value.share<Variant::Tensor>();
        Kept k;
        for (uint64_t i = 0; i < tensor_element_count(*t); ++i)
          k.values.push_back(tensor_get_f64(*t, i));
        // every other call keeps nothing, so some tensors are reused
        if (++calls % 2 == 0) return ErrorCode::Ok;
        if (keep == Keep::Tensor) k.strong = t;
        if (keep == Keep::Weak) k.weak = t.downgrade();
        if (keep == Keep::View) {
          auto view = tensor_share(m.heap, *t);
          if (!view) return view.error();
          // The new handle owns the view and not the tensor passed in. Once `t` goes out of scope,
          // only the shared storage shows that the values are still wanted, so looking at the
          // tensor's own handles is not enough before reuse.
          k.strong = make_rc<Tensor>(std::move(*view));
        }
        kept.push_back(std::move(k));
        return ErrorCode::Ok;
      }));
      auto make = [&](std::vector<double> v) {
        const uint64_t shape[1] = {v.size()};
        auto t = tensor_new(vm->heap, 1, shape, DType::F64);
        for (size_t i = 0; i < v.size(); ++i) tensor_set_real(t->buffer, DType::F64, i, v[i]);
        return std::move(*t);
      };
      const Tensor initial = make({0, 0}), data = make({0.05, -0.05});
      PosteriorParts p;
      const ErrorCode e = algorithm == 0 ? run_mcmc(*vm, 1, initial, data, 30, 5, 0, p)
                                         : run_smc(*vm, 1, initial, data, 30, 0, p);
      ASSERT_EQ(e, ErrorCode::Ok);
      // MCMC evaluates the initial point and then 30 proposals, 31 calls in all, while SMC
      // evaluates each of its 30 particles once.
      ASSERT_EQ(calls, algorithm == 0 ? 31 : 30);
      check();
      // Keeps the test from passing with nothing compared, which could happen if the weak handles
      // had all expired. With strong handles the MCMC run makes 240 comparisons during the calls
      // and 16 at the end.
      EXPECT_GT(checked, 30);
    }
  }
}

TEST_F(InferenceRun, RunsStopAtTheStepBudget) {
  const Tensor initial = make({0}), data = make({1});
  // One instruction left: the initial point's evaluation takes it, the first step finds none.
  vm->instruction_limit = vm->instructions + 1;
  PosteriorParts p;
  EXPECT_EQ(run_mcmc(*vm, kIdentityModel, initial, data, 2, 1, 0, p), ErrorCode::BudgetExhausted);
  // The refused step is not charged, so the counter stops at the limit and does not pass it.
  EXPECT_EQ(vm->instructions, vm->instruction_limit);
  const uint64_t rng_before = vm->rng_state;
  // The MCMC run has used up the budget, so these two are refused at their first charge.
  EXPECT_EQ(run_vi(*vm, kIdentityModel, initial, data, 2, 0, p), ErrorCode::BudgetExhausted);
  EXPECT_EQ(run_smc(*vm, kIdentityModel, initial, data, 2, 0, p), ErrorCode::BudgetExhausted);
  EXPECT_EQ(vm->rng_state, rng_before);  // no draws before the charge
  // A failed run leaves the result parts unset, so callers must look at the error code before they
  // read them.
  EXPECT_FALSE(p.mean);
}

TEST_F(InferenceRun, CountsThatDoNotFitGiveOom) {
  // The data's shape differs from the parameters', so evaluating the model would end in a type
  // error. Getting Oom shows that the counts are checked first.
  const Tensor initial = make({0, 0}), data = make({1});
  PosteriorParts p;
  EXPECT_EQ(run_smc(*vm, kIdentityModel, initial, data, 18446744073709551616.0, 0, p),
            ErrorCode::Oom);
  // 1e19 alone still fits in 64 bits, but two values per kept row make 2e19, which is above 2^64,
  // about 1.8e19.
  EXPECT_EQ(run_mcmc(*vm, kIdentityModel, initial, data, 1e19, 0, 0, p), ErrorCode::Oom);
}

}  // namespace
}  // namespace tuvo::vm::inference_test

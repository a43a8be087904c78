// The two-level state algebra: normalisation and its tolerances, the transforms, the bases,
// mixing, attenuation and the trace distance, then the state opcodes run as programs with the
// real services.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vm/prob/binary_state.hpp"
#include "vm/objects/object_model_support.hpp"

namespace tuvo::vm::binary_state_test {
namespace {

using object_testing::run_text;

// Fails the calling test when the result holds an error. ASSERT_TRUE returns from this helper
// alone, which keeps the lines below from reading a value that is not there, but the caller
// carries on with its next statement. EXPECT_DOUBLE_EQ allows a few units in the last place and
// treats -0 and 0 as equal, so a sign of zero has to be tested apart.
void expect_state(const Expected<BinaryState, ErrorCode>& r, BinaryState want) {
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
  EXPECT_DOUBLE_EQ(r->p, want.p);
  EXPECT_DOUBLE_EQ(r->d_re, want.d_re);
  EXPECT_DOUBLE_EQ(r->d_im, want.d_im);
}

TEST(BinaryStateTest, NormalizeTolerancesAndClamps) {
  struct Case {
    double p, re, im;
    bool ok;
    BinaryState want;
  };
  const double inf = INFINITY;
  // The rows bracket the tolerance from both sides: an excess of 5e-13 is accepted and pulled back
  // to the limit, one of 2e-12 is refused. When p lands on 0 or 1 the coherence is dropped as
  // well, so (1 + 5e-13, 0.3, 0) gives (1, 0, 0). The pair (0.6, 0.8) has magnitude exactly 1 and
  // passes unchanged. Squaring 1e200 overflows a double, and that input must still end in a
  // refusal.
  const Case cases[] = {
      {1 + 5e-13, 0.3, 0, true, {1, 0, 0}},
      {-5e-13, 0, 0.2, true, {0, 0, 0}},
      {0.5, 1 + 5e-13, 0, true, {0.5, 1, 0}},
      {0.25, 0.6, 0.8, true, {0.25, 0.6, 0.8}},
      {1 + 2e-12, 0, 0, false, {}},
      {-2e-12, 0, 0, false, {}},
      {0.5, 1 + 2e-12, 0, false, {}},
      {NAN, 0, 0, false, {}},
      {0.5, inf, 0, false, {}},
      {0.5, 1e200, 1e200, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p << " " << c.re << " " << c.im);
    auto r = normalize_binary_state(c.p, c.re, c.im);
    // For a refused row the want field is left at its default and is not compared.
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ErrorCode::InvalidState);
      continue;
    }
    expect_state(r, c.want);
  }
  // -0 becomes 0.
  auto z = normalize_binary_state(-0.0, 0, 0);
  // The sign needs std::signbit, since -0.0 == 0.0 holds and an equality check would pass either
  // way.
  ASSERT_TRUE(z.has_value());
  EXPECT_FALSE(std::signbit(z->p));
}

// This predicate judges a state as it stands, with no rounding towards a limit: 1 + 1e-15 fails
// here although normalisation takes 1 + 5e-13. Coherence must be zero at p = 0 and at p = 1, and
// its magnitude may not pass 1, so (1, 1e-4) fails with a magnitude of about 1 + 5e-9.
TEST(BinaryStateTest, ValidityRuleHasNoTolerance) {
  EXPECT_TRUE(valid_binary_state({0.5, 0.6, 0.8}));
  EXPECT_FALSE(valid_binary_state({1, 0.1, 0}));
  EXPECT_FALSE(valid_binary_state({0, 0, 0.1}));
  EXPECT_FALSE(valid_binary_state({1 + 1e-15, 0, 0}));
  EXPECT_FALSE(valid_binary_state({0.5, 1, 1e-4}));
  EXPECT_FALSE(valid_binary_state({0.5, NAN, 0}));
}

TEST(BinaryStateTest, Transforms) {
  // Transform 0 exchanges the two levels: p becomes 1 - 0.25 = 0.75, and d turns into its
  // conjugate, so only d_im changes sign. Transform 1 keeps p and clears the coherence.
  expect_state(apply_binary_transform(0, {0.25, 0.6, 0.8}), {0.75, 0.6, -0.8});
  expect_state(apply_binary_transform(1, {0.25, 0.6, 0.8}), {0.25, 0, 0});
  // An unknown transform index and a bad input state have separate error codes, so each is tried
  // with the other argument valid.
  auto bad_index = apply_binary_transform(2, {0.5, 0, 0});
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_EQ(bad_index.error(), ErrorCode::UnsupportedOperation);
  auto invalid = apply_binary_transform(0, {1, 0.5, 0});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), ErrorCode::InvalidState);
  // The version for a bare probability has to agree with what the same index does to p in a full
  // state. Both values are exact in binary, hence the plain equality.
  EXPECT_EQ(transform_probability(0, 0.25), 0.75);
  EXPECT_EQ(transform_probability(1, 0.25), 0.25);
}

TEST(BinaryStateTest, BasisProbabilities) {
  struct Case {
    uint32_t basis;
    BinaryState s;
    double q;
  };
  // Basis 0 reads p itself. The expected values in basis 1 follow (1 - d_re) / 2, so d_re = 1
  // gives 0 and d_re = -1 gives 1. Those in basis 2 follow (1 + d_im) / 2, so d_im = 1 gives 1 and
  // no coherence gives 0.5. Mind the opposite signs.
  const Case cases[] = {
      {0, {0.3, 0, 0}, 0.3}, {1, {0.5, 1, 0}, 0}, {2, {0.5, 0, 1}, 1},
      {1, {0.5, -1, 0}, 1},  {2, {0.5, 0, 0}, 0.5},
  };
  for (const Case& c : cases) {
    auto q = basis_probability(c.basis, c.s);
    ASSERT_TRUE(q.has_value());
    EXPECT_DOUBLE_EQ(*q, c.q) << c.basis;
  }
  EXPECT_EQ(basis_probability(3, {0.5, 0, 0}).error(), ErrorCode::Measure);
  EXPECT_EQ(basis_probability(0, {0, 1, 0}).error(), ErrorCode::InvalidState);
}

TEST(BinaryStateTest, MixAttenuateAndDistance) {
  // The weight belongs to the first state: 1 returns the first one whole and 0 the second. At 0.5
  // the opposite coherences 1 and -1 cancel, which leaves (0.5, 0, 0). A weight of -0.0 counts as
  // zero and is not refused as negative.
  expect_state(mix_states({0, 0, 0}, {1, 0, 0}, 0.5), {0.5, 0, 0});
  expect_state(mix_states({0.25, 0.6, 0.8}, {0.9, 0, 0}, 1), {0.25, 0.6, 0.8});
  expect_state(mix_states({0.5, 1, 0}, {0.5, -1, 0}, 0.5), {0.5, 0, 0});
  expect_state(mix_states({0.2, 0, 0}, {0.4, 0, 0}, -0.0), {0.4, 0, 0});
  // NAN is a float, and the cast gives the braced list the single element type that the range-for
  // needs.
  for (double w : {1.5, -0.1, static_cast<double>(NAN)}) {
    EXPECT_EQ(mix_states({0.2, 0, 0}, {0.4, 0, 0}, w).error(), ErrorCode::InvalidParameters);
  }
  // The weight is fine here; the first state is refused because it has coherence at p = 1.
  EXPECT_EQ(mix_states({1, 1, 0}, {0.4, 0, 0}, 0.5).error(), ErrorCode::InvalidState);

  // Attenuation multiplies d by the factor and leaves p alone: 0.5 turns (0.6, 0.8) into (0.3,
  // 0.4). A factor above 1 is refused.
  expect_state(attenuate_state({0.25, 0.6, 0.8}, 0), {0.25, 0, 0});
  expect_state(attenuate_state({0.25, 0.6, 0.8}, 0.5), {0.25, 0.3, 0.4});
  EXPECT_EQ(attenuate_state({0.25, 0, 0}, 1.5).error(), ErrorCode::InvalidParameters);

  EXPECT_DOUBLE_EQ(*state_trace_distance({0, 0, 0}, {1, 0, 0}), 1);
  EXPECT_DOUBLE_EQ(*state_trace_distance({0.25, 0.6, 0.8}, {0.25, 0.6, 0.8}), 0);
  // (0.5, 1, 0) against (0.5, -1, 0): the off-diagonal elements are ±0.5.
  EXPECT_DOUBLE_EQ(*state_trace_distance({0.5, 1, 0}, {0.5, -1, 0}), 1);
}

// ---- The opcodes as programs ----

struct ProgramCase {
  // Becomes the suffix of the test name, so it must be unique in the list and made of letters,
  // digits and underscores, as gtest demands.
  const char* name;
  // Assembly text without the final HALT. The last line must end in a newline because the test
  // appends HALT directly.
  std::string body;
  ErrorCode code;
  // Everything the program prints; empty where an opcode fails before any PRINT is reached.
  std::string output;
};

class StateProgramTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(StateProgramTest, Runs) {
  const ProgramCase& c = GetParam();
  auto r = run_text(c.body + "HALT\n");
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.output, c.output);
}

// basis_x and basis_y measure states whose probability of a 1 is 0 and 1, so their samples are
// certain. sample_half and sample_low expect the fixed outcomes 1 and 0, so they rely on a
// repeatable draw from run_text. The distribution prints p1 = p and p0 = 1 - p. Programs that are
// meant to fail have no PRINT after the failing opcode.
INSTANTIATE_TEST_SUITE_P(
    States, StateProgramTest,
    ::testing::Values(
        ProgramCase{"invert", "STATE_NEW R0 0.25 0.6 0.8\nTRANSFORM R1 R0 invert\nPRINT R1\n",
                    ErrorCode::Ok, "state(p=0.75, d_re=0.6, d_im=-0.8)\n"},
        ProgramCase{"neutralize",
                    "STATE_NEW R0 0.25 0.6 0.8\nTRANSFORM R1 R0 neutralize\nPRINT R1\n",
                    ErrorCode::Ok, "state(p=0.25, d_re=0, d_im=0)\n"},
        ProgramCase{"near_one", "STATE_NEW R0 1.0000000000005 0 0\nPRINT R0\n", ErrorCode::Ok,
                    "state(p=1, d_re=0, d_im=0)\n"},
        ProgramCase{"coherence_rescaled", "STATE_NEW R0 0.5 1.0000000000005 0\nPRINT R0\n",
                    ErrorCode::Ok, "state(p=0.5, d_re=1, d_im=0)\n"},
        ProgramCase{"build_refused",
                    "LOAD_CONST R0 1.000000000002\nLOAD_CONST R1 0\nLOAD_CONST R2 0\n"
                    "STATE_BUILD R0 R1 R2 R3\n",
                    ErrorCode::InvalidState, ""},
        ProgramCase{"distribution", "STATE_NEW R0 0.3 0 0\nMEASURE R0 distribution R1\nPRINT R1\n",
                    ErrorCode::Ok, "distribution(p0=0.7, p1=0.3)\n"},
        ProgramCase{"sample_half", "STATE_NEW R0 0.5 0 0\nMEASURE R0 sample R1\nPRINT R1\n",
                    ErrorCode::Ok, "1\n"},
        ProgramCase{"sample_low", "STATE_NEW R0 0.3 0 0\nMEASURE R0 sample R1\nPRINT R1\n",
                    ErrorCode::Ok, "0\n"},
        ProgramCase{"basis_x", "STATE_NEW R0 0.5 1 0\nMEASURE_BASIS R0 R1 x sample\nPRINT R1\n",
                    ErrorCode::Ok, "0\n"},
        ProgramCase{"basis_y", "STATE_NEW R0 0.5 0 1\nMEASURE_BASIS R0 R1 y sample\nPRINT R1\n",
                    ErrorCode::Ok, "1\n"},
        ProgramCase{"mix", "STATE_NEW R0 0 0 0\nSTATE_NEW R1 1 0 0\nLOAD_CONST R2 0.5\n"
                           "MIX R3 R0 R1 R2\nPRINT R3\n",
                    ErrorCode::Ok, "state(p=0.5, d_re=0, d_im=0)\n"},
        ProgramCase{"mix_negative_zero",
                    "STATE_NEW R0 0.2 0 0\nSTATE_NEW R1 0.4 0 0\nLOAD_CONST R2 -0\n"
                    "MIX R3 R0 R1 R2\nPRINT R3\n",
                    ErrorCode::Ok, "state(p=0.4, d_re=0, d_im=0)\n"},
        ProgramCase{"mix_weight_high",
                    "STATE_NEW R0 0 0 0\nSTATE_NEW R1 1 0 0\nLOAD_CONST R2 1.5\nMIX R3 R0 R1 R2\n",
                    ErrorCode::InvalidParameters, ""},
        ProgramCase{"mix_weight_low",
                    "STATE_NEW R0 0 0 0\nSTATE_NEW R1 1 0 0\nLOAD_CONST R2 -0.1\nMIX R3 R0 R1 R2\n",
                    ErrorCode::InvalidParameters, ""},
        ProgramCase{"attenuate_zero",
                    "STATE_NEW R0 0.25 0.6 0.8\nLOAD_CONST R1 0\nATTENUATE R2 R0 R1\nPRINT R2\n",
                    ErrorCode::Ok, "state(p=0.25, d_re=0, d_im=0)\n"},
        ProgramCase{"attenuate_high", "STATE_NEW R0 0.25 0.6 0.8\nLOAD_CONST R1 1.5\nATTENUATE R2 R0 R1\n",
                    ErrorCode::InvalidParameters, ""},
        ProgramCase{"attenuate_text", "STATE_NEW R0 0.25 0.6 0.8\nLOAD_CONST R1 \"x\"\nATTENUATE R2 R0 R1\n",
                    ErrorCode::Type, ""},
        ProgramCase{"trace_one",
                    "STATE_NEW R0 0 0 0\nSTATE_NEW R1 1 0 0\nTRACE_DISTANCE R2 R0 R1\nPRINT R2\n",
                    ErrorCode::Ok, "1\n"},
        ProgramCase{"trace_self", "STATE_NEW R0 0.25 0.6 0.8\nTRACE_DISTANCE R2 R0 R0\nPRINT R2\n",
                    ErrorCode::Ok, "0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tuvo::vm::binary_state_test

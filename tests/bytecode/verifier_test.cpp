/*
 * Runs verify_chunk on chunks built in memory and compares the verdict, often as a whole
 * BytecodeError, so that message, instruction, code, line and opcode are fixed together. The tests
 * go from checks on the whole chunk to operand checks for single instructions, which use a small
 * version 5 fixture. Version 6 tests place instructions in the function bodies of a larger
 * fixture, whose string constants are JSON object descriptors that refer to its functions by
 * index. The last tests pass shared chunks and check that repeated and concurrent calls agree and
 * that the descriptor map is computed once.
 */
#include "bytecode/verifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bytecode/host_calls.hpp"

namespace tuvo::bytecode::verifier_test {
namespace {

using O = Opcode;

Instruction ins(Opcode op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t imm = 0,
                uint32_t line = 0) {
  return Instruction{op, a, b, c, imm, line};
}

// Errors about the chunk as a whole point at no instruction, so index, line and opcode are zero
// and the code is Format.
BytecodeError chunk_level(std::string message) {
  return BytecodeError{std::move(message), 0, ErrorCode::Format, 0, 0};
}

// ---- Whole-chunk checks -----------------------------------------------------------------

TEST(Verifier, EntryPointIsCheckedBeforeTheVersion) {
  Chunk empty;
  // Version 0 is invalid too, so both checks would fail here. The entry message must win, and it
  // must be the same under the valid version 6.
  empty.version = 0;
  EXPECT_EQ(verify_chunk(empty), chunk_level("chunk has no valid entry point"));
  empty.version = 6;
  EXPECT_EQ(verify_chunk(empty), chunk_level("chunk has no valid entry point"));

  Chunk past_end;
  past_end.instructions = {ins(O::HALT), ins(O::HALT)};
  // Two instructions have the indexes 0 and 1, so an entry of 2 is the first bad one and 1 is the
  // last good one.
  past_end.entry = 2;
  EXPECT_EQ(verify_chunk(past_end), chunk_level("chunk has no valid entry point"));
  past_end.entry = 1;
  EXPECT_EQ(verify_chunk(past_end), std::nullopt);
}

TEST(Verifier, VersionOutsideOneToSixIsAFormatError) {
  for (uint32_t version : {0u, 7u, 4294967295u}) {
    Chunk chunk;
    chunk.version = version;
    chunk.instructions = {ins(O::HALT)};
    EXPECT_EQ(verify_chunk(chunk),
              chunk_level("unsupported TUBC version " + std::to_string(version)));
  }
  // Stops at 5 because this chunk has no function table, and version 6 would refuse it for that
  // reason. The version 6 tests below cover its accepted form.
  for (uint32_t version = 1; version <= 5; ++version) {
    Chunk chunk;
    chunk.version = version;
    chunk.instructions = {ins(O::HALT)};
    EXPECT_EQ(verify_chunk(chunk), std::nullopt) << version;
  }
}

// A function may have at most 256 registers, its arity may not exceed its registers, and its entry
// must lie inside the instructions. The cases sit on and just past these edges.
TEST(Verifier, FunctionMetadata) {
  struct Case {
    FunctionInfo bad;
    bool passes;
  };
  const Case cases[] = {
      {{"f", 1, 256, 256}, true},
      {{"f", 1, 0, 0}, true},
      {{"f", 1, 257, 0}, false},
      {{"f", 1, 4, 5}, false},
      {{"f", 2, 4, 0}, false},  // entry at the instruction count
      {{"f", 4000000000u, 4, 0}, false},
  };
  for (const Case& c : cases) {
    Chunk chunk;
    chunk.instructions = {ins(O::NOP), ins(O::HALT)};
    // The case under test stands second behind a valid function, so the message must count from
    // zero and say function 1.
    chunk.functions = {{"main", 0, 1, 0}, c.bad};
    auto err = verify_chunk(chunk);
    if (c.passes) {
      EXPECT_EQ(err, std::nullopt) << c.bad.registers;
    } else {
      // The instruction field carries the function's entry and not its table index: for the entry
      // 4000000000 the error reports that number, though no such instruction exists. The opcode
      // field is fixed at 28.
      EXPECT_EQ(err, (BytecodeError{"function 1 has invalid metadata", c.bad.entry,
                                    ErrorCode::Format, 0, 28}))
          << c.bad.entry << " " << c.bad.registers << " " << c.bad.arity;
    }
  }
  // Metadata is checked before any instruction.
  Chunk chunk;
  // COUNT is no executable opcode and would be refused at instruction 0. The 300 registers must be
  // reported instead, which shows the order of the two checks.
  chunk.instructions = {ins(O::COUNT), ins(O::HALT)};
  chunk.functions = {{"f", 0, 300, 0}};
  EXPECT_EQ(verify_chunk(chunk),
            (BytecodeError{"function 0 has invalid metadata", 0, ErrorCode::Format, 0, 28}));
}

TEST(Verifier, OpcodeLimitsPerVersion) {
  struct Case {
    uint32_t version;
    Opcode last_admitted;
    Opcode first_refused;
  };
  // Each version admits opcodes up to a limit, and a later version only raises it; versions 1 and
  // 2 share theirs. COUNT stands in the last row because version 6 admits every real opcode.
  const Case cases[] = {
      {1, O::LOAD_FUNCTION, O::GENERATOR},   {2, O::LOAD_FUNCTION, O::GENERATOR},
      {3, O::NEXT, O::ASYNC},                {4, O::RUN_ASYNC, O::DISTRIBUTION_BUILD},
      {5, O::OBSERVE_MAP, O::VALUE_NEW},     {6, O::OO_AS_INTERFACE, O::COUNT},
  };
  for (const Case& c : cases) {
    Chunk chunk;
    chunk.version = c.version;
    chunk.functions = {{"main", 0, 4, 0}};
    // The operands of 300 would fail as registers too, so the expected unknown-opcode error also
    // shows that the opcode is judged before its operands. The instruction sits at index 1 behind
    // a NOP, so a fixed index of 0 would be noticed.
    chunk.instructions = {ins(O::NOP), ins(c.first_refused, 300, 300, 300, 300, 12), ins(O::HALT)};
    uint8_t byte = opcode_byte(c.first_refused);
    EXPECT_EQ(verify_chunk(chunk), (BytecodeError{"unknown opcode " + std::to_string(byte), 1,
                                                  ErrorCode::Opcode, 12, byte}))
        << c.version;
  }
  // The edge of each limit is admitted (operand checks aside, which these pass).
  Chunk v2;
  v2.version = 2;
  v2.functions = {{"main", 0, 4, 0}};
  v2.instructions = {ins(O::LOAD_FUNCTION, 0, 0), ins(O::HALT)};
  EXPECT_EQ(verify_chunk(v2), std::nullopt);
  Chunk v3 = v2;
  v3.version = 3;
  v3.instructions = {ins(O::GENERATOR, 0, 0, 0, 0), ins(O::HALT)};
  EXPECT_EQ(verify_chunk(v3), std::nullopt);
  // The same chunk with just the version lowered is refused, so GENERATOR's admission depends on
  // the version alone.
  v3.version = 2;
  EXPECT_EQ(verify_chunk(v3)->code, ErrorCode::Opcode);
}

// ---- Operand checks ---------------------------------------------------------------------

// Constants: 0 Number 0.5, 1 Number 0, 2 String, 3 Null, 4 Bool. Functions: 0 (arity 2) and
// 1 (arity 0). Three instructions, so jump targets 0..2 exist. Version 5.
Chunk operand_fixture(const Instruction& under_test) {
  // The instruction under test is always at index 0. Function 0 has the full 256 registers and
  // arity 2, function 1 has arity 0, and the two HALTs give jumps something to aim at: target 2 is
  // valid and 3 is not.
  Chunk chunk;
  chunk.version = 5;
  chunk.constants = {Constant::number(0.5), Constant::number(0), Constant::string("s"),
                     Constant::null(), Constant::boolean(true)};
  chunk.functions = {{"f", 0, 256, 2}, {"g", 1, 8, 0}};
  chunk.instructions = {under_test, ins(O::HALT), ins(O::HALT)};
  return chunk;
}

struct OperandCase {
  Instruction instruction;
  ErrorCode expected;  // Ok: passes
};

TEST(Verifier, OperandChecksPerOpcode) {
  // Short names for the expected codes, so that a row reads as operands and verdict. Which code
  // comes back is part of the check: a wrong register, a missing constant and a constant of the
  // wrong kind are told apart.
  const ErrorCode ok = ErrorCode::Ok, reg = ErrorCode::Register, cst = ErrorCode::Constant,
                  type = ErrorCode::Type, fmt = ErrorCode::Format, jmp = ErrorCode::Jump,
                  tr = ErrorCode::Transform, meas = ErrorCode::Measure;
  // Values such as 999 or 77 in a passing row mark operands that the opcode ignores. Register
  // ranges are a start plus a count and may reach 256: ARRAY_NEW with 200 and 56 passes, and 57
  // fails. The start must be a register itself even when the count is zero, so 256 with 0 fails
  // while 255 with 0 passes. For STATE_NEW, indexes are checked before kinds: constants 2, 9 and 1
  // give a constant error for the missing 9, not a type error for the string at 2.
  const OperandCase cases[] = {
      {ins(O::NOP, 999, 999, 999, 999), ok},
      {ins(O::HALT, 999, 999, 999, 999), ok},
      {ins(O::TASKGROUP_ENTER, 999, 999, 999, 999), ok},
      {ins(O::TASKGROUP_EXIT, 999, 999, 999, 999), ok},
      {ins(O::LOAD_CONST, 255, 999, 999, 4), ok},
      {ins(O::LOAD_CONST, 256, 0, 0, 0), reg},
      {ins(O::LOAD_CONST, 0, 0, 0, 5), cst},
      {ins(O::MOVE, 255, 255, 999, 999), ok},
      {ins(O::MOVE, 0, 256), reg},
      {ins(O::GET_FIELD, 0, 0, 77, 77), ok},
      {ins(O::UNARY, 0, 256), reg},
      {ins(O::RUN_ASYNC, 256, 0), reg},
      {ins(O::RETURN, 0, 999, 999, 999), ok},
      {ins(O::PRINT, 256), reg},
      {ins(O::BINARY, 0, 0, 0, 9), ok},
      {ins(O::COMPARE, 0, 0, 256), reg},
      {ins(O::JOIN_TIMEOUT, 0, 256, 0), reg},
      {ins(O::STATE_BUILD, 0, 0, 0, 255), ok},
      {ins(O::STATE_BUILD, 0, 0, 0, 256), reg},
      {ins(O::MIX, 0, 0, 256, 0), reg},
      {ins(O::STATE_NEW, 0, 0, 1, 1), ok},
      {ins(O::STATE_NEW, 256, 0, 1, 1), reg},
      {ins(O::STATE_NEW, 0, 9, 1, 1), cst},
      {ins(O::STATE_NEW, 0, 0, 1, 9), cst},
      {ins(O::STATE_NEW, 0, 2, 1, 1), type},
      {ins(O::STATE_NEW, 0, 2, 9, 1), cst},  // every index before any kind
      {ins(O::STATE_NEW, 0, 0, 1, 4), type},
      {ins(O::TRANSFORM, 0, 0, 1, 0), ok},
      {ins(O::TRANSFORM, 0, 0, 2, 0), tr},
      {ins(O::TRANSFORM, 0, 0, 2, 1), tr},
      {ins(O::TRANSFORM, 0, 0, 0, 1), fmt},
      {ins(O::MAP, 0, 256, 2, 0), reg},
      {ins(O::MAP, 0, 0, 2, 0), tr},
      {ins(O::MEASURE, 0, 0, 2, 0), ok},
      {ins(O::MEASURE, 0, 0, 3, 0), meas},
      {ins(O::MEASURE, 0, 0, 0, 1), fmt},
      {ins(O::MEASURE_BASIS, 0, 0, 2, 2), ok},
      {ins(O::MEASURE_BASIS, 0, 0, 3, 0), meas},
      {ins(O::MEASURE_BASIS, 0, 0, 0, 3), meas},
      {ins(O::ESTIMATE_MEASURE_PROBABILITY, 0, 0, 2, 1000), ok},
      {ins(O::ESTIMATE_MEASURE_PROBABILITY, 0, 0, 0, 0), fmt},
      {ins(O::ESTIMATE_MEASURE_DISTRIBUTION, 0, 0, 3, 0), meas},
      {ins(O::APPEND, 0, 0, 0, 0), ok},
      {ins(O::APPEND, 0, 0, 256, 0), reg},
      {ins(O::APPEND, 0, 0, 0, 1), fmt},
      {ins(O::VALIDATE, 0, 0, 0, 1), fmt},
      {ins(O::OBSERVE_MAP, 0, 0, 256, 0), reg},
      {ins(O::SAMPLE_STATE_DIST, 0, 0, 0, 0), ok},
      {ins(O::SAMPLE_STATE_DIST, 0, 0, 1, 0), fmt},
      {ins(O::DISTRIBUTION_BUILD, 0, 0, 0, 1), fmt},
      {ins(O::SUPPORT, 0, 0, 0, 5), ok},
      {ins(O::SUPPORT, 0, 0, 0, 0), fmt},
      {ins(O::SUPPORT, 0, 0, 1, 1), fmt},
      {ins(O::EXPECT, 0, 0, 0, 77), ok},
      {ins(O::EXPECT, 0, 0, 1, 0), fmt},
      {ins(O::JUMP, 999, 999, 999, 2), ok},
      {ins(O::JUMP, 0, 0, 0, 3), jmp},
      {ins(O::JUMP_IF_TRUE, 256, 0, 0, 0), reg},
      {ins(O::JUMP_IF_FALSE, 0, 0, 0, 3), jmp},
      {ins(O::PATH_SPLIT, 0, 0, 0, 2), ok},
      {ins(O::PATH_SPLIT, 0, 0, 0, 3), jmp},
      {ins(O::PATH_SPLIT, 0, 1, 0, 0), fmt},
      {ins(O::PATH_SPLIT, 0, 0, 1, 0), fmt},
      {ins(O::PATH_JOIN, 0, 0, 0, 0), ok},
      {ins(O::PATH_JOIN, 1, 0, 0, 0), fmt},
      {ins(O::PATH_JOIN, 0, 0, 0, 1), fmt},
      {ins(O::ARRAY_NEW, 0, 200, 56), ok},
      {ins(O::ARRAY_NEW, 0, 200, 57), reg},
      {ins(O::ARRAY_NEW, 0, 256, 0), reg},
      {ins(O::ARRAY_NEW, 0, 0, 256), ok},
      {ins(O::ARRAY_NEW, 0, 255, 0, 77), ok},
      {ins(O::CALL, 0, 1, 0, 256), ok},
      {ins(O::CALL, 0, 0, 0, 5), ok},  // argument count is left to run time
      {ins(O::CALL, 0, 2, 0, 0), fmt},
      {ins(O::CALL, 0, 0, 1, 256), reg},
      {ins(O::GENERATOR, 0, 2, 0, 0), fmt},
      {ins(O::ASYNC, 0, 0, 256, 0), reg},
      {ins(O::FORK, 0, 0, 0, 2), ok},
      {ins(O::FORK, 0, 0, 0, 5), type},
      {ins(O::FORK, 0, 1, 0, 0), ok},
      {ins(O::FORK, 0, 2, 0, 0), fmt},
      {ins(O::FORK, 0, 0, 255, 2), reg},
      {ins(O::HOST_CALL, 0, kHostCallCount - 1, 0, 256), ok},
      {ins(O::HOST_CALL, 0, kHostCallCount, 0, 0), fmt},
      {ins(O::HOST_CALL, 0, 0, 250, 7), reg},
      {ins(O::LAZY, 0, 0, 0, 0), ok},
      {ins(O::LAZY, 0, 0, 256, 0), reg},
      {ins(O::LAZY, 0, 0, 0, 1), fmt},
      {ins(O::BOOTSTRAP, 0, 0, 0, 255), ok},
      {ins(O::BOOTSTRAP, 0, 0, 0, 256), reg},
      {ins(O::LOAD_FUNCTION, 0, 1, 0, 0), ok},
      {ins(O::LOAD_FUNCTION, 0, 2, 0, 0), fmt},
      {ins(O::LOAD_FUNCTION, 0, 0, 1, 0), fmt},
      {ins(O::LOAD_FUNCTION, 0, 0, 0, 1), fmt},
      {ins(O::JOINT_BUILD, 0, 0, 2, 2), ok},
      {ins(O::JOINT_BUILD, 0, 0, 0, 2), reg},  // no components is a register failure
      {ins(O::JOINT_BUILD, 0, 255, 2, 2), reg},
      {ins(O::JOINT_BUILD, 0, 0, 2, 9), cst},
      {ins(O::JOINT_BUILD, 0, 0, 2, 0), type},
      {ins(O::JOINT_PROJECT, 0, 0, 2, 99), ok},
      {ins(O::JOINT_PROJECT, 0, 0, 0, 0), type},
      {ins(O::JOINT_PROJECT, 0, 0, 9, 0), cst},
      {ins(O::JOINT_CONDITION, 0, 0, 2, 255), ok},
      {ins(O::JOINT_CONDITION, 0, 0, 2, 256), reg},
      {ins(O::OBSERVE, 0, 0, 3, 0), type},
      {ins(O::JOINT_BUILD_FINITE, 0, 0, 2, 0), ok},
      {ins(O::EVIDENCE, 0, 0, 2, 1), fmt},
      {ins(O::ASSUME, 0, 0, 4, 0), type},
      {ins(O::JOINT_RENAME, 0, 0, 2, 2), ok},
      {ins(O::JOINT_RENAME, 0, 0, 2, 0), type},
      {ins(O::JOINT_RENAME, 0, 0, 0, 9), cst},  // both indices before either kind
      {ins(O::ADT_BUILD, 0, 0, 3, 0), ok},
      {ins(O::ADT_BUILD, 0, 250, 7, 0), reg},
      {ins(O::ADT_BUILD, 0, 0, 0, 2), type},
      {ins(O::ADT_BUILD, 0, 0, 0, 5), cst},
      {ins(O::ADT_GET, 0, 0, 999, 999), ok},
      {ins(O::ADT_CASE, 0, 1, 0, 2), ok},
      {ins(O::ADT_CASE, 0, 2, 0, 2), type},
      {ins(O::ADT_CASE, 0, 0, 0, 3), jmp},
      {ins(O::YIELD, 0, 256), reg},
      {ins(O::AWAIT, 0, 0, 999, 999), ok},
  };
  for (const OperandCase& c : cases) {
    Instruction under_test = c.instruction;
    // A line that no row sets itself, so the error can only get 31 by copying it from the
    // instruction.
    under_test.line = 31;
    auto err = verify_chunk(operand_fixture(under_test));
    std::string label = std::string(opcode_name(under_test.opcode)) + " " +
                        std::to_string(under_test.a) + " " + std::to_string(under_test.b) + " " +
                        std::to_string(under_test.c) + " " + std::to_string(under_test.imm);
    if (c.expected == ErrorCode::Ok) {
      EXPECT_EQ(err, std::nullopt) << label << ": " << (err ? err->message : "");
    } else {
      // The message has the same form for each opcode, so the code is what tells the kinds of
      // failure apart.
      EXPECT_EQ(err, (BytecodeError{"invalid operands for " + std::string(opcode_name(under_test.opcode)),
                                    0, c.expected, 31, opcode_byte(under_test.opcode)}))
          << label;
    }
  }
}

TEST(Verifier, TheFirstFailingInstructionIsReported) {
  Chunk chunk = operand_fixture(ins(O::NOP));
  chunk.instructions = {ins(O::NOP), ins(O::MOVE, 0, 300, 0, 0, 5), ins(O::JUMP, 0, 0, 0, 9, 6)};
  EXPECT_EQ(verify_chunk(chunk),
            (BytecodeError{"invalid operands for MOVE", 1, ErrorCode::Register, 5, 2}));
}

// STATE_NEW takes a number p and a complex d from three constants. Here p must lie in 0 to 1 and
// the length of d must not exceed 1, with a tiny tolerance, and values that are not finite are
// refused.
TEST(Verifier, StateConstantRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double p, d_re, d_im;
    bool valid;
  };
  // The tolerance lies between the two distances tried: 5e-13 outside the range passes and 2e-12
  // fails. For d, 0.6 and 0.8 give 0.36 + 0.64 = 1, which passes, while 0.80001 gives about
  // 1.000016 and fails. Squaring 1e200 overflows a double, and that must end in a refusal as well.
  const Case cases[] = {
      {0.5, 0, 0, true},
      {0, 0, 0, true},
      {1, 0, 0, true},
      {1.0000000000005, 0.3, 0, true},  // p clamps to 1 and d is dropped
      {1.000000000002, 0, 0, false},
      {-0.0000000000005, 0.5, 0.5, true},
      {-0.000000000002, 0, 0, false},
      {0.5, 0.6, 0.8, true},
      {0.5, 1.0000000000005, 0, true},  // normalised back to 1
      {0.5, 0.6, 0.80001, false},
      {0.5, 1e200, 0, false},
      {nan, 0, 0, false},
      {0.5, inf, 0, false},
      {0.5, 0, -inf, false},
  };
  for (const Case& c : cases) {
    Chunk chunk;
    chunk.version = 5;
    chunk.constants = {Constant::number(c.p), Constant::number(c.d_re), Constant::number(c.d_im)};
    // The instruction names constants 0, 1 and 2 in the order p, real part, imaginary part. They
    // are of the right kind, so a failure can only come from their values.
    chunk.instructions = {ins(O::STATE_NEW, 0, 0, 1, 2), ins(O::HALT)};
    auto err = verify_chunk(chunk);
    if (c.valid) {
      EXPECT_EQ(err, std::nullopt) << c.p << " " << c.d_re << " " << c.d_im;
    } else {
      // The code is InvalidState rather than Type or Constant, though the message is the usual one
      // for operands.
      EXPECT_EQ(err, (BytecodeError{"invalid operands for STATE_NEW", 0, ErrorCode::InvalidState,
                                    0, 3}))
          << c.p << " " << c.d_re << " " << c.d_im;
    }
  }
}

// ---- Version 6 --------------------------------------------------------------------------

using nlohmann::json;

// Describes one field, always of type number. Leaving out the default function writes a JSON null,
// meaning that there is none.
json field(const std::string& name, const std::string& visibility, bool is_mutable,
           json default_function = nullptr) {
  return json{{"name", name},
              {"type", "number"},
              {"visibility", visibility},
              {"mutable", is_mutable},
              {"default_function", default_function}};
}

// The result and the function are json values so that a caller can pass null: init has no result,
// and an interface method has no function behind it. is_init follows from the name, so a method
// called init is always marked as the initializer.
json method(const std::string& name, std::vector<std::string> params, json result, json function,
            bool is_static = false, const std::string& visibility = "public") {
  return json{{"name", name},
              {"visibility", visibility},
              {"static", is_static},
              {"parameter_types", params},
              {"result_type", result},
              {"effect_mask", 0},
              {"function_index", function},
              {"is_init", name == "init"}};
}

// nlohmann::json keeps object keys sorted, so the order of the members here has no effect on the
// dumped text. That matters because the verifier accepts only canonical JSON, where one extra
// space is an error.
json descriptor(const std::string& kind, const std::string& name, json fields, json methods) {
  return json{{"schema_version", 1}, {"kind", kind},       {"qualified_name", name},
              {"fields", fields},    {"methods", methods}, {"implements", json::array()}};
}

// Descriptor constants of the version-6 fixture.
enum : uint32_t { kCounter = 0, kPair = 1, kSecret = 2, kShape = 3, kPlain = 4, kHidden = 5 };
// A valid string constant that is no descriptor. It does not make a version 6 chunk invalid; only
// an object instruction that names it fails.
constexpr uint32_t kPlainString = 6;
constexpr uint32_t kNumberConst = 7;

// Functions of the version-6 fixture.
enum : uint32_t {
  // The values are used twice, as positions in the function table that v6_fixture builds and as
  // function_index in the descriptors. Changing the order means changing the arities in v6_fixture
  // as well.
  kMain = 0,
  kCounterInit = 1,
  kCounterGet = 2,
  kCounterSecret = 3,
  kCounterMake = 4,
  // Not a method but the function for the default value of Plain's field. It still counts as owned
  // by Plain, so it cannot be referenced directly.
  kPlainDefault = 5,
  kHiddenInit = 6,
  kSecretReveal = 7,
  // No descriptor names this function, which leaves it free to be called directly or used as the
  // entry point.
  kHelper = 8,
  kFunctionCount = 9,
};

// Main and the member functions have different register counts, both far below 256. This lets a
// test show that object instructions are held to the count of the function they stand in: register
// 4 is valid in main and invalid in a member.
constexpr uint32_t kMainRegisters = 8;
constexpr uint32_t kMemberRegisters = 4;

std::vector<Constant> fixture_constants() {
  // The order gives the indexes that later tests use. Field 0 is private and immutable, field 1
  // public and mutable. Method 0 is the initializer, 1 is public, 2 private and 3 static.
  json counter = descriptor(
      "class", "project/app/Counter",
      json::array({field("count", "private", false), field("total", "public", true)}),
      json::array({method("init", {"number"}, nullptr, kCounterInit),
            method("get", {}, "number", kCounterGet),
            method("secret", {}, "number", kCounterSecret, false, "private"),
            method("make", {}, "Self", kCounterMake, true)}));
  json pair = descriptor("value", "project/app/Pair",
                         json::array({field("a", "public", false), field("b", "public", false)}),
                         json::array());
  // Its one field is private, so building this value is allowed only inside its own method,
  // reveal.
  json secret = descriptor("value", "project/app/Secret", json::array({field("s", "private", false)}),
                           json::array({method("reveal", {}, "number", kSecretReveal)}));
  json shape = descriptor("interface", "project/app/Shape", json::array(),
                          json::array({method("area", {}, "number", nullptr)}));
  // Has no init method, so it is built without arguments, and its field gets its value from a
  // default function.
  json plain = descriptor("class", "project/app/Plain",
                          json::array({field("v", "public", false, kPlainDefault)}), json::array());
  // The initializer is private, so creating the object is allowed only from within the type
  // itself.
  json hidden = descriptor("class", "project/app/Hidden", json::array(),
                           json::array({method("init", {}, nullptr, kHiddenInit, false, "private")}));
  // The order must match the descriptor indexes declared above. dump() without arguments writes
  // the compact form that passes as canonical.
  return {Constant::string(counter.dump()), Constant::string(pair.dump()),
          Constant::string(secret.dump()),  Constant::string(shape.dump()),
          Constant::string(plain.dump()),   Constant::string(hidden.dump()),
          Constant::string("not a descriptor"), Constant::number(1)};
}

// A version-6 chunk: main's body is `main` followed by HALT; every other function's body is
// its entry in `bodies` followed by RETURN. Returns the chunk; `at` receives, per function,
// the index of its first instruction.
Chunk v6_fixture(std::vector<Instruction> main,
                 std::map<uint32_t, std::vector<Instruction>> bodies = {},
                 std::vector<uint32_t>* at = nullptr) {
  // The receiver counts as a parameter. Counter's init therefore has 2, itself and the number,
  // while get has 1. The static make and the default function have no receiver and take 0.
  static const uint32_t arities[kFunctionCount] = {0, 2, 1, 1, 0, 0, 1, 1, 1};
  Chunk chunk;
  chunk.version = 6;
  chunk.constants = fixture_constants();
  std::vector<uint32_t> entries;
  for (uint32_t f = 0; f < kFunctionCount; ++f) {
    // Taken before the body is appended, so it is the index of the body's first instruction. With
    // one extra instruction in main, main takes 0 and 1, Counter's init starts at 2 and get at 3.
    entries.push_back(static_cast<uint32_t>(chunk.instructions.size()));
    std::vector<Instruction> body = f == kMain ? main : bodies[f];
    // The closing instruction keeps control from running into the next body, and it makes even an
    // empty body one instruction long, so that no two functions share an entry. Version 6 requires
    // both.
    body.push_back(f == kMain ? ins(O::HALT) : ins(O::RETURN));
    chunk.instructions.insert(chunk.instructions.end(), body.begin(), body.end());
    chunk.functions.push_back(FunctionInfo{"f" + std::to_string(f), entries.back(),
                                           f == kMain ? kMainRegisters : kMemberRegisters,
                                           arities[f]});
  }
  if (at) *at = entries;
  return chunk;
}

// The baseline for the tests below. If this fails, their errors may come from the fixture and not
// from what they add to it.
TEST(VerifierV6, TheFixtureIsValid) {
  EXPECT_EQ(verify_chunk(v6_fixture({})), std::nullopt);
}

TEST(VerifierV6, FunctionRanges) {
  Chunk late;
  late.version = 6;
  late.instructions = {ins(O::NOP), ins(O::HALT)};
  // The only function starts at 1, so instruction 0 belongs to no function. Version 5 accepts the
  // same chunk a few lines down.
  late.functions = {{"main", 1, 1, 0}};
  const BytecodeError ranges =
      chunk_level("v6 requires distinct function entries covering its instructions");
  EXPECT_EQ(verify_chunk(late), ranges);
  late.version = 5;
  EXPECT_EQ(verify_chunk(late), std::nullopt);

  Chunk none;
  none.version = 6;
  none.instructions = {ins(O::HALT)};
  EXPECT_EQ(verify_chunk(none), ranges);

  Chunk shared;
  shared.version = 6;
  shared.instructions = {ins(O::HALT), ins(O::HALT)};
  // Functions b and c both start at 1, so the owner of that instruction is not clear. Removing c
  // leaves a with instruction 0 and b with instruction 1, which is valid.
  shared.functions = {{"a", 0, 1, 0}, {"b", 1, 1, 0}, {"c", 1, 1, 0}};
  EXPECT_EQ(verify_chunk(shared), ranges);
  shared.functions.pop_back();
  EXPECT_EQ(verify_chunk(shared), std::nullopt);

  // Table order does not matter; bodies follow the entries.
  Chunk unordered = shared;
  unordered.functions = {{"b", 1, 1, 0}, {"a", 0, 1, 0}};
  EXPECT_EQ(verify_chunk(unordered), std::nullopt);
}

TEST(VerifierV6, EntryPointMustStartAnUnownedFunction) {
  std::vector<uint32_t> at;
  // Main holds a NOP and a HALT, so instruction 1 is inside its body without being its start.
  Chunk chunk = v6_fixture({ins(O::NOP)}, {}, &at);
  const BytecodeError entry = chunk_level("object body cannot be the entry point");
  // The start of a method is a function entry but still refused, because a method belongs to a
  // type. The helper, which no descriptor owns, is accepted below.
  chunk.entry = at[kCounterGet];
  EXPECT_EQ(verify_chunk(chunk), entry);
  chunk.entry = 1;  // inside main's body
  EXPECT_EQ(verify_chunk(chunk), entry);
  chunk.entry = at[kHelper];
  EXPECT_EQ(verify_chunk(chunk), std::nullopt);
}

TEST(VerifierV6, BodiesMustNotFallThrough) {
  const BytecodeError fall = chunk_level("v6 function may fall through into another body");
  // After each of these, control can reach the next instruction. JUMP_IF_TRUE counts because its
  // condition may be false, even though it has a valid target.
  for (Opcode last : {O::NOP, O::PRINT, O::CALL, O::JUMP_IF_TRUE}) {
    Chunk chunk;
    chunk.version = 6;
    chunk.functions = {{"main", 0, 1, 0}};
    chunk.instructions = {ins(last, 0, 0, 0, 0)};
    EXPECT_EQ(verify_chunk(chunk), fall) << opcode_name(last);  // also the last body
  }
  // These three never continue to the next instruction, and JUMP is fine as a last instruction
  // because its target, 0, lies in the same body.
  for (Opcode last : {O::JUMP, O::RETURN, O::HALT}) {
    Chunk chunk;
    chunk.version = 6;
    chunk.functions = {{"main", 0, 1, 0}};
    chunk.instructions = {ins(last, 0, 0, 0, 0)};
    EXPECT_EQ(verify_chunk(chunk), std::nullopt) << opcode_name(last);
  }
  // A body's fall-through is found before its own instructions, after earlier bodies'.
  Chunk chunk;
  chunk.version = 6;
  chunk.functions = {{"a", 0, 1, 0}, {"b", 1, 1, 0}};
  // Body b is instructions 1 and 2. Its JUMP to 0 leaves the body and its final NOP falls through,
  // and the second is reported because the end of a body is checked first.
  chunk.instructions = {ins(O::JUMP, 0, 0, 0, 0), ins(O::JUMP, 0, 0, 0, 0), ins(O::NOP)};
  EXPECT_EQ(verify_chunk(chunk), fall);
  // Now a's JUMP to 1 leaves its body and b's NOP falls through. The jump is reported, since body
  // a is checked completely before b.
  chunk.instructions = {ins(O::JUMP, 0, 0, 0, 1, 3), ins(O::NOP)};
  EXPECT_EQ(verify_chunk(chunk), (BytecodeError{"jump crosses v6 function ownership", 0,
                                                ErrorCode::Format, 3, 22}));
}

TEST(VerifierV6, JumpsStayInsideTheirBody) {
  // Bodies: a = [0, 3), b = [3, 4).
  struct Case {
    Instruction jump;
    bool passes;
  };
  // Target 2 is the last instruction of a and passes. Target 3 exists in the chunk, so the general
  // jump check accepts it, but it belongs to b. PATH_SPLIT and ADT_CASE carry a target as well and
  // obey the same rule.
  const Case cases[] = {
      {ins(O::JUMP, 0, 0, 0, 0), true},
      {ins(O::JUMP, 0, 0, 0, 2), true},
      {ins(O::JUMP, 0, 0, 0, 3), false},
      {ins(O::JUMP_IF_TRUE, 0, 0, 0, 3), false},
      {ins(O::JUMP_IF_FALSE, 0, 0, 0, 3), false},
      {ins(O::PATH_SPLIT, 0, 0, 0, 3), false},
      {ins(O::PATH_SPLIT, 0, 0, 0, 1), true},
      {ins(O::ADT_CASE, 0, 0, 0, 3), false},
      {ins(O::ADT_CASE, 0, 0, 0, 0), true},
  };
  for (const Case& c : cases) {
    Chunk chunk;
    chunk.version = 6;
    // ADT_CASE names a constant in its b operand; without this one it would fail the operand check
    // before the jump was looked at.
    chunk.constants = {Constant::number(0)};
    chunk.functions = {{"a", 0, 1, 0}, {"b", 3, 1, 0}};
    Instruction j = c.jump;
    j.line = 9;
    chunk.instructions = {ins(O::NOP), j, ins(O::HALT), ins(O::HALT)};
    auto err = verify_chunk(chunk);
    if (c.passes) {
      EXPECT_EQ(err, std::nullopt) << opcode_name(j.opcode) << " " << j.imm;
    } else {
      EXPECT_EQ(err, (BytecodeError{"jump crosses v6 function ownership", 1, ErrorCode::Format,
                                    9, opcode_byte(j.opcode)}))
          << opcode_name(j.opcode) << " " << j.imm;
    }
  }
  // A jump from the later body back into the earlier one.
  Chunk back;
  back.version = 6;
  back.functions = {{"a", 0, 1, 0}, {"b", 1, 1, 0}};
  // Entry 0 of body a is refused as a target from body b, so a jump may not leave its body even to
  // reach the start of another function.
  back.instructions = {ins(O::HALT), ins(O::JUMP, 0, 0, 0, 0)};
  EXPECT_EQ(verify_chunk(back)->message, "jump crosses v6 function ownership");
}

TEST(VerifierV6, MemberFunctionsAreReachedOnlyThroughObjectInstructions) {
  const std::string direct = "direct call/reference to an object member";
  // The operands pass the general checks, so ownership is the only reason for refusal. FORK, for
  // example, needs an argument count equal to the arity, and get has arity 1. The last row refers
  // to a default function, which is owned just as a method is.
  const Instruction refs[] = {
      ins(O::CALL, 0, kCounterGet, 0, 1),     ins(O::FORK, 0, kCounterGet, 0, 1),
      ins(O::LAZY, 0, kCounterGet, 0, 0),     ins(O::BOOTSTRAP, 0, kCounterGet, 0, 0),
      ins(O::LOAD_FUNCTION, 0, kCounterGet),  ins(O::GENERATOR, 0, kCounterGet, 0, 1),
      ins(O::ASYNC, 0, kCounterGet, 0, 1),    ins(O::LOAD_FUNCTION, 0, kPlainDefault),
  };
  for (const Instruction& r : refs) {
    Instruction i = r;
    i.line = 4;
    EXPECT_EQ(verify_chunk(v6_fixture({i})),
              (BytecodeError{direct, 0, ErrorCode::Format, 4, opcode_byte(i.opcode)}))
        << opcode_name(i.opcode);
  }
  // Also from another method of the same type.
  std::vector<uint32_t> at;
  // A private method calls a public one of its own type. Being inside the type does not help here,
  // because a plain CALL to a member is refused wherever it stands.
  Chunk chunk = v6_fixture({}, {{kCounterSecret, {ins(O::CALL, 0, kCounterGet, 0, 1)}}}, &at);
  auto err = verify_chunk(chunk);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, direct);
  EXPECT_EQ(err->instruction, at[kCounterSecret]);
  // Unowned functions may be called from anywhere.
  EXPECT_EQ(verify_chunk(v6_fixture({ins(O::CALL, 0, kHelper, 0, 1)},
                                    {{kCounterGet, {ins(O::CALL, 0, kHelper, 0, 1)}}})),
            std::nullopt);
}

// One instruction placed at the start of a chosen function's body, and the verdict. Which function
// holds it matters, since private members and register limits depend on it.
struct ObjectCase {
  const char* name;
  uint32_t function;  // whose body holds the instruction
  Instruction instruction;
  const char* message;  // "" for success
};

TEST(VerifierV6, ObjectModelInstructions) {
  const char* kReg = "object register outside function";
  const char* kArgs = "constructor arguments outside function";
  const char* kEmpty = "empty constructor requires unused argument register";
  const char* kValue = "invalid or private value constructor";
  const char* kInit = "invalid or private object initializer";
  const char* kField = "illegal object field access";
  const char* kMethod = "illegal object method access";
  const char* kMissing = "missing object descriptor constant";
  // Main has 8 registers, so one argument starting at register 7 passes and one starting at 8 does
  // not. With no arguments the start must be kNoOperand, and register 0 is refused. OBJECT_NEW's
  // count leaves out the receiver: Counter's init has arity 2 and takes one argument. Reading
  // Counter's private field works from Counter's own method but not from Plain's default function,
  // so access depends on the owning type and not on being a member of some type. An immutable
  // field can be set in init only.
  const ObjectCase cases[] = {
      // descriptor constant and receiver register
      {"new counter", kMain, ins(O::OBJECT_NEW, 0, 1, kCounter, 1), ""},
      {"plain string", kMain, ins(O::OBJECT_NEW, 0, 1, kPlainString, 1), kMissing},
      {"number constant", kMain, ins(O::OO_GET, 0, 1, kNumberConst, 0), kMissing},
      {"no constant", kMain, ins(O::OO_AS_INTERFACE, 0, 1, 99, kNoOperand), kMissing},
      {"a beyond main", kMain, ins(O::OBJECT_NEW, kMainRegisters, 1, kCounter, 1), kReg},
      {"a beyond member", kCounterGet, ins(O::OO_GET, kMemberRegisters, 0, kCounter, 1), kReg},
      {"a huge", kMain, ins(O::OO_CALL, kNoOperand, 0, kCounter, 1), kReg},
      // constructor arguments
      {"last argument register", kMain, ins(O::OBJECT_NEW, 0, 7, kCounter, 1), ""},
      {"arguments past registers", kMain, ins(O::OBJECT_NEW, 0, 8, kCounter, 1), kArgs},
      {"arguments past u32", kMain, ins(O::OBJECT_NEW, 0, kNoOperand, kCounter, 1), kArgs},
      {"value arguments past registers", kMain, ins(O::VALUE_NEW, 0, 7, kPair, 2), kArgs},
      {"empty with register", kMain, ins(O::OBJECT_NEW, 0, 0, kPlain, 0), kEmpty},
      {"empty without register", kMain, ins(O::OBJECT_NEW, 0, kNoOperand, kPlain, 0), ""},
      {"empty value with register", kMain, ins(O::VALUE_NEW, 0, 0, kPair, 0), kEmpty},
      // VALUE_NEW
      {"value", kMain, ins(O::VALUE_NEW, 0, 0, kPair, 2), ""},
      {"value field count", kMain, ins(O::VALUE_NEW, 0, 0, kPair, 1), kValue},
      {"value of a class", kMain, ins(O::VALUE_NEW, 0, 0, kCounter, 2), kValue},
      {"private value outside", kMain, ins(O::VALUE_NEW, 0, 0, kSecret, 1), kValue},
      {"private value inside", kSecretReveal, ins(O::VALUE_NEW, 0, 0, kSecret, 1), ""},
      {"private value in other type", kCounterGet, ins(O::VALUE_NEW, 0, 0, kSecret, 1), kValue},
      // OBJECT_NEW
      {"initializer arity", kMain, ins(O::OBJECT_NEW, 0, kNoOperand, kCounter, 0), kInit},
      {"initializer too many", kMain, ins(O::OBJECT_NEW, 0, 0, kCounter, 2), kInit},
      {"object of a value", kMain, ins(O::OBJECT_NEW, 0, 0, kPair, 2), kInit},
      {"object of an interface", kMain, ins(O::OBJECT_NEW, 0, kNoOperand, kShape, 0), kInit},
      {"private initializer outside", kMain, ins(O::OBJECT_NEW, 0, kNoOperand, kHidden, 0), kInit},
      {"private initializer inside", kHiddenInit, ins(O::OBJECT_NEW, 0, kNoOperand, kHidden, 0), ""},
      // OO_GET / OO_SET
      {"get public", kMain, ins(O::OO_GET, 0, 1, kCounter, 1), ""},
      {"get b beyond", kMain, ins(O::OO_GET, 0, kMainRegisters, kCounter, 1), kReg},
      {"get field index", kMain, ins(O::OO_GET, 0, 1, kCounter, 2), "invalid object field index"},
      {"get private outside", kMain, ins(O::OO_GET, 0, 1, kCounter, 0), kField},
      {"get private inside", kCounterGet, ins(O::OO_GET, 0, 1, kCounter, 0), ""},
      {"get private in default", kPlainDefault, ins(O::OO_GET, 0, 1, kCounter, 0), kField},
      {"get value field", kMain, ins(O::OO_GET, 0, 1, kPair, 1), ""},
      {"set mutable", kMain, ins(O::OO_SET, 0, 1, kCounter, 1), ""},
      {"set private outside", kMain, ins(O::OO_SET, 0, 1, kCounter, 0), kField},
      {"set immutable in init", kCounterInit, ins(O::OO_SET, 0, 1, kCounter, 0), ""},
      {"set immutable in method", kCounterGet, ins(O::OO_SET, 0, 1, kCounter, 0), kField},
      {"set value field", kMain, ins(O::OO_SET, 0, 1, kPair, 0), kField},
      {"set b beyond", kCounterInit, ins(O::OO_SET, 0, kMemberRegisters, kCounter, 0), kReg},
      // OO_CALL / OO_STATIC_CALL
      {"call", kMain, ins(O::OO_CALL, 0, 1, kCounter, 1), ""},
      {"call b beyond", kMain, ins(O::OO_CALL, 0, kMainRegisters, kCounter, 1), kReg},
      {"call method index", kMain, ins(O::OO_CALL, 0, 1, kCounter, 4), "invalid object method index"},
      {"call constructor", kMain, ins(O::OO_CALL, 0, 1, kCounter, 0), kMethod},
      {"call static", kMain, ins(O::OO_CALL, 0, 1, kCounter, 3), kMethod},
      {"call private outside", kMain, ins(O::OO_CALL, 0, 1, kCounter, 2), kMethod},
      {"call private inside", kCounterGet, ins(O::OO_CALL, 0, 1, kCounter, 2), ""},
      {"call interface promise", kMain, ins(O::OO_CALL, 0, 1, kShape, 0), ""},
      {"static call", kMain, ins(O::OO_STATIC_CALL, 0, 1, kCounter, 3), ""},
      {"static call of instance method", kMain, ins(O::OO_STATIC_CALL, 0, 1, kCounter, 1), kMethod},
      {"static call of constructor", kCounterInit, ins(O::OO_STATIC_CALL, 0, 1, kCounter, 0), kMethod},
      // OO_AS_INTERFACE
      {"as interface", kMain, ins(O::OO_AS_INTERFACE, 0, 1, kShape, kNoOperand), ""},
      {"as interface b beyond", kMain, ins(O::OO_AS_INTERFACE, 0, kMainRegisters, kShape, kNoOperand), kReg},
      {"as interface with member", kMain, ins(O::OO_AS_INTERFACE, 0, 1, kShape, 0), "invalid interface conversion"},
      {"as class", kMain, ins(O::OO_AS_INTERFACE, 0, 1, kCounter, kNoOperand), "invalid interface conversion"},
  };
  for (const ObjectCase& c : cases) {
    Instruction i = c.instruction;
    i.line = 77;
    std::vector<uint32_t> at;
    // For main the instruction goes in through the first parameter, otherwise through the map of
    // bodies. In both cases it comes first in its body, so at gives the index expected in the
    // error.
    Chunk chunk = c.function == kMain ? v6_fixture({i}, {}, &at)
                                      : v6_fixture({}, {{c.function, {i}}}, &at);
    auto err = verify_chunk(chunk);
    // An empty message stands for success.
    if (*c.message == '\0') {
      EXPECT_EQ(err, std::nullopt) << c.name << ": " << (err ? err->message : "");
    } else {
      EXPECT_EQ(err, (BytecodeError{c.message, at[c.function], ErrorCode::Format, 77,
                                    opcode_byte(i.opcode)}))
          << c.name;
    }
  }
}

TEST(VerifierV6, ObjectInstructionsSkipTheGenericOperandChecks) {
  // Operands far beyond 255 are left to the version-6 pass, which accepts these.
  EXPECT_EQ(verify_chunk(v6_fixture({ins(O::OBJECT_NEW, 0, kNoOperand, kPlain, 0)})), std::nullopt);
  // A generic operand failure elsewhere comes before any descriptor is read.
  Chunk chunk = v6_fixture({ins(O::MOVE, 0, 300)});
  // The added space makes the descriptor non-canonical, which would be an error of its own. The
  // MOVE's error is expected instead, so the general operand pass finishes before any descriptor
  // is parsed.
  chunk.constants[kPair] = Constant::string(chunk.constants[kPair].as_string() + " ");
  EXPECT_EQ(verify_chunk(chunk)->message, "invalid operands for MOVE");
}

TEST(VerifierV6, DescriptorErrorsComeFirstInTheVersion6Pass) {
  Chunk chunk = v6_fixture({});
  // A line break at the end leaves the JSON with the same meaning but no longer the same bytes as
  // its canonical form, so parsing alone would not notice it.
  chunk.constants[kShape] = Constant::string(chunk.constants[kShape].as_string() + "\n");
  chunk.functions.clear();  // would also break the function ranges
  EXPECT_EQ(verify_chunk(chunk), chunk_level("object descriptor is not canonical JSON"));

  Chunk wrong_arity = v6_fixture({});
  // get has no parameters besides the receiver, so its arity must be 1, and 2 contradicts the
  // descriptor.
  wrong_arity.functions[kCounterGet].arity = 2;
  EXPECT_EQ(verify_chunk(wrong_arity),
            chunk_level("object member has wrong arity or multiple owners"));

  // Versions before 6 never look at their strings.
  chunk.version = 5;
  // Puts the function table back, so the damaged descriptor is the one defect left, and version 5
  // must not see it.
  chunk.functions = v6_fixture({}).functions;
  EXPECT_EQ(verify_chunk(chunk), std::nullopt);
}

TEST(VerifierV6, TheReaderVerifiesWhatItReads) {
  Chunk chunk = v6_fixture({ins(O::OBJECT_NEW, 0, 1, kCounter, 1)});
  auto read = decode_chunk(encode_chunk(chunk));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, chunk);
  // With a count of 0, kNoOperand is the right start, so the register rules are met. The call is
  // still refused, because Counter's init needs one argument. The decoder must pass on the
  // verifier's error as it is.
  chunk.instructions[0].b = kNoOperand;
  chunk.instructions[0].imm = 0;
  auto refused = decode_chunk(encode_chunk(chunk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (BytecodeError{"invalid or private object initializer", 0,
                                            ErrorCode::Format, 0, 84}));
}

// ---- Shared chunks ----------------------------------------------------------------------

TEST(VerifierCache, SharedChunksGetTheSameVerdict) {
  ChunkPtr good = std::make_shared<const Chunk>(v6_fixture({}));
  Chunk broken = v6_fixture({});
  // The last instruction is the RETURN of the helper. Replacing it with a NOP lets the final body
  // run off its end.
  broken.instructions.back() = ins(O::NOP);
  ChunkPtr bad = std::make_shared<const Chunk>(broken);
  // The second round asks about the same shared objects again, so a remembered verdict must equal
  // the first one. The bad chunk is also compared with the verdict for the plain chunk behind the
  // pointer.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(verify_chunk(good), std::nullopt);
    EXPECT_EQ(verify_chunk(bad), verify_chunk(*bad));
    ASSERT_TRUE(verify_chunk(bad));
  }
  // A new chunk is verified on its own, wherever it lives.
  for (int round = 0; round < 3; ++round) {
    // Releases the old chunk before the next is allocated, so the new one may get the same
    // address. A verdict remembered by address alone would then be wrong, because good and broken
    // chunks alternate over the rounds.
    good.reset();
    Chunk c = v6_fixture({});
    if (round % 2 == 1) c.instructions.back() = ins(O::NOP);
    good = std::make_shared<const Chunk>(c);
    EXPECT_EQ(verify_chunk(good).has_value(), round % 2 == 1) << round;
  }
}

TEST(VerifierCache, ConcurrentVerifiersAgree) {
  // Counter's field 0 is private and main is outside the type, so a failure is expected and the
  // threads must agree on a full error, not just on success.
  Chunk broken = v6_fixture({ins(O::OO_GET, 0, 1, kCounter, 0, 5)});
  ChunkPtr chunk = std::make_shared<const Chunk>(broken);
  std::vector<std::optional<BytecodeError>> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value, as t changes while threads start. Each thread writes its own
    // element of a vector whose size no longer changes, so no lock is needed.
    threads.emplace_back([&, t] { results[t] = verify_chunk(chunk); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    EXPECT_EQ(r, (BytecodeError{"illegal object field access", 0, ErrorCode::Format, 5, 85}));
  }
}

TEST(VerifierCache, ChunkDescriptors) {
  ChunkPtr v6 = std::make_shared<const Chunk>(v6_fixture({}));
  auto map = chunk_descriptors(v6);
  ASSERT_TRUE(map);
  std::vector<uint32_t> keys;
  for (const auto& [k, d] : **map) keys.push_back(k);
  // Only the six descriptors appear, keyed by constant index. The plain string at 6 and the number
  // at 7 are skipped without an error.
  EXPECT_EQ(keys, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ((*map)->at(kCounter)->qualified_name, "project/app/Counter");
  auto again = chunk_descriptors(v6);
  ASSERT_TRUE(again);
  // Compares the pointers and not the contents: a second call must hand out the same map.
  EXPECT_EQ(again->get(), map->get());  // computed once

  Chunk old = v6_fixture({});
  old.version = 5;
  auto none = chunk_descriptors(std::make_shared<const Chunk>(old));
  ASSERT_TRUE(none);
  // Before version 6 the strings are not looked at, so the result is a success with an empty map,
  // even though this chunk holds text that would parse as descriptors.
  EXPECT_TRUE((*none)->empty());

  Chunk bad = v6_fixture({});
  // A leading space breaks the canonical form. The caller gets the same error that verify_chunk
  // gives for such a chunk, not a map lacking one entry.
  bad.constants[kPair] = Constant::string(" " + bad.constants[kPair].as_string());
  auto err = chunk_descriptors(std::make_shared<const Chunk>(bad));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), chunk_level("object descriptor is not canonical JSON"));
}

}  // namespace
}  // namespace tuvo::bytecode::verifier_test

// The step's plain opcodes, calls and returns. Each case runs twice: once through the loop's
// fast forms and once through the general step (forced by a collection rule that is not
// known to be idle), and both runs must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::step_test {
namespace {

using namespace tuvo::vm::testing;

struct Outcome {
  ErrorCode code = ErrorCode::Ok;
  std::unique_ptr<Vm> vm;
};

// Runs the chunk to its end. `general` keeps every instruction on the general step.
Outcome run(const bytecode::ChunkPtr& chunk, bool general, const std::function<void(Vm&)>& setup = {}) {
  Outcome o;
  o.vm = machine(chunk);
  if (setup) setup(*o.vm);
  if (general) o.vm->instance_count = 1'000'000;
  o.code = run_vm(*o.vm);
  return o;
}

const Value& reg(const Outcome& o, uint32_t r) { return o.vm->frames.back().registers[r].value; }

// The two runs of a case counted the same instructions and opcodes and left the same heap use.
void expect_same_counts(const Outcome& fast, const Outcome& general) {
  EXPECT_EQ(fast.vm->instructions, general.vm->instructions);
  EXPECT_EQ(fast.vm->opcode_counts, general.vm->opcode_counts);
  EXPECT_EQ(heap_used(*fast.vm->heap), heap_used(*general.vm->heap));
}

// r0 := k0, r1 := k1, then `op` writing r2, then HALT.
bytecode::ChunkPtr two_operands(Opcode op, uint32_t imm, Constant k0, Constant k1) {
  return make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
                     ins(op, 0, 1, 2, imm), ins(Opcode::HALT)},
                    {std::move(k0), std::move(k1)});
}

struct NumberCase {
  const char* name;
  Opcode op;
  uint32_t imm;
  Constant left;
  Constant right;
  ErrorCode code;
  std::function<void(const Value&)> check;
};

TEST(Step, ArithmeticAndComparison) {
  const double nan = std::nan("");
  auto number_is = [](double want) {
    return [want](const Value& v) {
      ASSERT_TRUE(v.is_number());
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(v.as_number()));
      } else {
        EXPECT_EQ(v.as_number(), want);
        EXPECT_EQ(std::signbit(v.as_number()), std::signbit(want));
      }
    };
  };
  auto bool_is = [](bool want) {
    return [want](const Value& v) {
      ASSERT_TRUE(v.is_bool());
      EXPECT_EQ(v.as_bool(), want);
    };
  };
  auto untouched = [](const Value& v) { EXPECT_TRUE(v.is_null()); };
  const Constant n = Constant::null();
  std::vector<NumberCase> cases = {
      {"add", Opcode::BINARY, 0, Constant::number(2), Constant::number(3), ErrorCode::Ok, number_is(5)},
      {"sub", Opcode::BINARY, 1, Constant::number(2), Constant::number(3), ErrorCode::Ok, number_is(-1)},
      {"mul", Opcode::BINARY, 2, Constant::number(2), Constant::number(3), ErrorCode::Ok, number_is(6)},
      {"div", Opcode::BINARY, 3, Constant::number(5), Constant::number(0.5), ErrorCode::Ok, number_is(10)},
      {"div by 0", Opcode::BINARY, 3, Constant::number(5), Constant::number(0), ErrorCode::Type, untouched},
      {"div by -0", Opcode::BINARY, 3, Constant::number(5), Constant::number(-0.0), ErrorCode::Type,
       untouched},
      {"min with NaN", Opcode::BINARY, 4, Constant::number(nan), Constant::number(3), ErrorCode::Ok,
       number_is(3)},
      {"max", Opcode::BINARY, 5, Constant::number(2), Constant::number(3), ErrorCode::Ok, number_is(3)},
      {"binary operator 6", Opcode::BINARY, 6, Constant::number(2), Constant::number(3), ErrorCode::Type,
       untouched},
      {"binary on a string", Opcode::BINARY, 0, Constant::string("a"), Constant::number(1), ErrorCode::Type,
       untouched},
      {"binary on null", Opcode::BINARY, 0, n, Constant::number(1), ErrorCode::Type, untouched},
      {"less", Opcode::COMPARE, 2, Constant::number(1), Constant::number(2), ErrorCode::Ok, bool_is(true)},
      {"less or equal", Opcode::COMPARE, 3, Constant::number(2), Constant::number(2), ErrorCode::Ok,
       bool_is(true)},
      {"greater", Opcode::COMPARE, 4, Constant::number(1), Constant::number(2), ErrorCode::Ok,
       bool_is(false)},
      {"NaN less", Opcode::COMPARE, 2, Constant::number(nan), Constant::number(1), ErrorCode::Ok,
       bool_is(false)},
      {"NaN greater or equal", Opcode::COMPARE, 5, Constant::number(nan), Constant::number(1),
       ErrorCode::Ok, bool_is(false)},
      {"equal strings", Opcode::COMPARE, 0, Constant::string("ab"), Constant::string("ab"), ErrorCode::Ok,
       bool_is(true)},
      {"unequal kinds", Opcode::COMPARE, 1, Constant::string("1"), Constant::number(1), ErrorCode::Ok,
       bool_is(true)},
      {"equal numbers", Opcode::COMPARE, 0, Constant::number(1), Constant::number(1), ErrorCode::Ok,
       bool_is(true)},
      {"less on strings", Opcode::COMPARE, 2, Constant::string("a"), Constant::string("b"), ErrorCode::Type,
       untouched},
      {"compare operator 6", Opcode::COMPARE, 6, Constant::number(1), Constant::number(1), ErrorCode::Type,
       untouched},
  };
  for (const auto& c : cases) {
    for (bool general : {false, true}) {
      Outcome o = run(two_operands(c.op, c.imm, c.left, c.right), general);
      SCOPED_TRACE(std::string(c.name) + (general ? " (general step)" : " (fast form)"));
      EXPECT_EQ(o.code, c.code);
      if (c.code != ErrorCode::Ok) {
        EXPECT_EQ(o.vm->error.instruction, 2u);
      }
      c.check(reg(o, 2));
    }
  }
}

TEST(Step, ADestinationThatIsAnOperand) {
  // r0 := 3; r1 := 4; r0 := r0 * r1; r1 := r0 > r1; r2 := r0 - r0
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
                           ins(Opcode::BINARY, 0, 1, 0, 2), ins(Opcode::COMPARE, 0, 1, 1, 4),
                           ins(Opcode::BINARY, 0, 0, 2, 1), ins(Opcode::HALT)},
                          {Constant::number(3), Constant::number(4)});
  for (bool general : {false, true}) {
    Outcome o = run(chunk, general);
    ASSERT_EQ(o.code, ErrorCode::Ok);
    EXPECT_EQ(reg(o, 0).as_number(), 12);
    EXPECT_TRUE(reg(o, 1).as_bool());
    EXPECT_EQ(reg(o, 2).as_number(), 0);
  }
}

TEST(Step, Unary) {
  struct Case {
    uint32_t op;
    Constant operand;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {0, Constant::number(0), ErrorCode::Ok},
      {1, Constant::boolean(true), ErrorCode::Ok},
      {1, Constant::number(1), ErrorCode::Type},
      {0, Constant::boolean(true), ErrorCode::Type},
      {6, Constant::number(1), ErrorCode::Type},
  };
  for (const auto& c : cases) {
    auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::UNARY, 0, 1, 0, c.op),
                             ins(Opcode::HALT)},
                            {c.operand});
    Outcome o = run(chunk, false);
    EXPECT_EQ(o.code, c.code) << c.op;
  }
  Outcome neg = run(make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::UNARY, 0, 1, 0, 0),
                                ins(Opcode::HALT)},
                               {Constant::number(0)}),
                    false);
  EXPECT_TRUE(std::signbit(reg(neg, 1).as_number()));
}

TEST(Step, ConditionalJumpsAcceptOnlyBooleans) {
  struct Case {
    Opcode op;
    Constant cond;
    ErrorCode code;
    double result;  // r1 after the run: 1 when the jump was taken, 2 when it fell through
  };
  std::vector<Case> cases = {
      {Opcode::JUMP_IF_TRUE, Constant::boolean(true), ErrorCode::Ok, 1},
      {Opcode::JUMP_IF_TRUE, Constant::boolean(false), ErrorCode::Ok, 2},
      {Opcode::JUMP_IF_FALSE, Constant::boolean(false), ErrorCode::Ok, 1},
      {Opcode::JUMP_IF_TRUE, Constant::number(0), ErrorCode::Type, 0},
      {Opcode::JUMP_IF_TRUE, Constant::number(1), ErrorCode::Type, 0},
      {Opcode::JUMP_IF_FALSE, Constant::null(), ErrorCode::Type, 0},
      {Opcode::JUMP_IF_TRUE, Constant::string("true"), ErrorCode::Type, 0},
  };
  for (const auto& c : cases) {
    // 0: r0 := cond; 1: jump to 4 when...; 2: r1 := 2; 3: HALT; 4: r1 := 1; 5: HALT
    auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(c.op, 0, 0, 0, 4),
                             ins(Opcode::LOAD_CONST, 1, 0, 0, 1), ins(Opcode::HALT),
                             ins(Opcode::LOAD_CONST, 1, 0, 0, 2), ins(Opcode::HALT)},
                            {c.cond, Constant::number(2), Constant::number(1)});
    for (bool general : {false, true}) {
      Outcome o = run(chunk, general);
      EXPECT_EQ(o.code, c.code);
      if (c.code == ErrorCode::Ok) {
        EXPECT_EQ(reg(o, 1).as_number(), c.result);
      } else {
        EXPECT_TRUE(reg(o, 1).is_null());
        EXPECT_EQ(o.vm->error.instruction, 1u);
      }
    }
  }
}

TEST(Step, MoveCopiesTheValueAndItsHistory) {
  auto chunk = make_chunk({ins(Opcode::MOVE, 1, 0), ins(Opcode::HALT)});
  for (bool general : {false, true}) {
    Outcome o = run(chunk, general, [](Vm& vm) {
      Frame& f = vm.frames.back();
      f.registers[0] = Slot(Value::state(BinaryState{0.5, 0, 0}));
      f.histories[0].mode = 1;
      f.histories[0].parameter = 2;
      f.histories[0].snapshots.push_back(StateSnapshot{BinaryState{0.25, 0, 0}, {}});
    });
    ASSERT_EQ(o.code, ErrorCode::Ok);
    const Frame& f = o.vm->frames.back();
    EXPECT_EQ(f.registers[1].value.as_state().p, 0.5);
    EXPECT_EQ(f.histories[1].mode, 1u);
    ASSERT_EQ(f.histories[1].snapshots.size(), 1u);
    EXPECT_EQ(f.histories[1].snapshots[0].state.p, 0.25);
  }
}

TEST(Step, LoadConstOfAStringMakesAHeapString) {
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
                           ins(Opcode::LOAD_CONST, 2, 0, 0, 2), ins(Opcode::HALT)},
                          {Constant::string("hi"), Constant::null(), Constant::boolean(false)});
  Outcome o = run(chunk, false, [](Vm& vm) { vm.frames.back().registers[1] = Slot(Value::number(1)); });
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(reg(o, 0).string_view(), "hi");
  EXPECT_TRUE(reg(o, 1).is_null());
  EXPECT_FALSE(reg(o, 2).as_bool());
  EXPECT_GT(heap_used(*o.vm->heap), 0u);
}

TEST(Step, StateMetadata) {
  // r0 holds a state; r1 := 5; SET_INDEX timestamp := r1; GET_INDEX timestamp -> r2;
  // GET_INDEX source -> r3 (absent); GET_INDEX 7 -> r4.
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 1, 0, 0, 0), ins(Opcode::SET_INDEX, 0, 0, 1),
                           ins(Opcode::GET_INDEX, 0, 2, 0), ins(Opcode::GET_INDEX, 0, 3, 1),
                           ins(Opcode::HALT)},
                          {Constant::number(5)});
  Outcome o = run(chunk, false, [](Vm& vm) {
    Frame& f = vm.frames.back();
    f.registers[0] = Slot(Value::state(BinaryState{0.5, 0, 0}));
    f.registers[3] = Slot(Value::number(9));
    f.histories[0].mode = 1;
    f.histories[0].parameter = 5;
  });
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(reg(o, 2).as_number(), 5);
  EXPECT_TRUE(reg(o, 3).is_null());
  EXPECT_EQ(o.vm->state_transitions, 1u);
  EXPECT_EQ(o.vm->frames.back().histories[0].snapshots.size(), 1u);

  // Confidence must lie in [0, 1]; 1.5 is refused and nothing changes.
  auto refused = make_chunk({ins(Opcode::LOAD_CONST, 1, 0, 0, 0), ins(Opcode::SET_INDEX, 0, 3, 1),
                             ins(Opcode::HALT)},
                            {Constant::number(1.5)});
  Outcome r = run(refused, false, [](Vm& vm) {
    vm.frames.back().registers[0] = Slot(Value::state(BinaryState{0.5, 0, 0}));
  });
  EXPECT_EQ(r.code, ErrorCode::Type);
  EXPECT_EQ(r.vm->state_transitions, 0u);
  EXPECT_EQ(r.vm->frames.back().registers[0].value.state_metadata(), nullptr);

  // A state that is not valid is refused by the state write with 1.
  Outcome invalid = run(make_chunk({ins(Opcode::LOAD_CONST, 1, 0, 0, 0), ins(Opcode::SET_INDEX, 0, 2, 1),
                                    ins(Opcode::HALT)},
                                   {Constant::number(1)}),
                        false, [](Vm& vm) {
                          vm.frames.back().registers[0] = Slot(Value::state(BinaryState{1, 0.1, 0}));
                        });
  EXPECT_EQ(invalid.code, ErrorCode::InvalidState);
}

TEST(Step, GetFieldOfStatesAndDistributions) {
  auto chunk = make_chunk({ins(Opcode::GET_FIELD, 0, 2, 1), ins(Opcode::GET_FIELD, 1, 3, 0),
                           ins(Opcode::GET_FIELD, 1, 4, 2), ins(Opcode::HALT)});
  Outcome o = run(chunk, false, [](Vm& vm) {
    Frame& f = vm.frames.back();
    f.registers[0] = Slot(Value::state(BinaryState{0.5, 0.25, 0}));
    f.registers[1] = Slot(Value::distribution(0.3, 0.7));
  });
  EXPECT_EQ(o.code, ErrorCode::Type);  // a distribution has no field 2
  EXPECT_EQ(reg(o, 2).as_number(), 0.25);
  EXPECT_EQ(reg(o, 3).as_number(), 0.3);
  EXPECT_EQ(o.vm->error.instruction, 2u);
}

TEST(Step, Arrays) {
  // r0 := 1, r1 := 2, r2 := [r0, r1], r3 := r2[1], r2[0] := r1, r4 := [] (count 0)
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
                           ins(Opcode::ARRAY_NEW, 2, 0, 2), ins(Opcode::LOAD_CONST, 5, 0, 0, 2),
                           ins(Opcode::ARRAY_GET, 2, 5, 3), ins(Opcode::LOAD_CONST, 6, 0, 0, 3),
                           ins(Opcode::ARRAY_SET, 2, 6, 1), ins(Opcode::ARRAY_NEW, 4, 0, 0),
                           ins(Opcode::HALT)},
                          {Constant::number(1), Constant::number(2), Constant::number(1),
                           Constant::number(0)});
  Outcome o = run(chunk, false);
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(reg(o, 3).as_number(), 2);
  SharedArray* a = reg(o, 2).get<Variant::Array>();
  ASSERT_EQ(a->object.size(), 2u);
  EXPECT_EQ(a->object.slots()[0].value.as_number(), 2);
  EXPECT_EQ(reg(o, 4).get<Variant::Array>()->object.size(), 0u);
}

TEST(Step, ArrayIndexRules) {
  struct Case {
    Constant index;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {Constant::number(2.5), ErrorCode::Type},
      {Constant::number(-1), ErrorCode::Type},
      {Constant::number(-0.5), ErrorCode::Type},
      {Constant::number(std::nan("")), ErrorCode::Type},
      {Constant::number(-HUGE_VAL), ErrorCode::Type},
      {Constant::number(-9223372036854775808.0), ErrorCode::Type},  // -2^63
      {Constant::string("0"), ErrorCode::Type},
      {Constant::number(2), ErrorCode::Limit},
      {Constant::number(9007199254740992.0), ErrorCode::Limit},    // 2^53
      {Constant::number(9223372036854775808.0), ErrorCode::Limit},  // 2^63
      {Constant::number(HUGE_VAL), ErrorCode::Limit},
      {Constant::number(1), ErrorCode::Ok},
      {Constant::number(-0.0), ErrorCode::Ok},
  };
  for (const auto& c : cases) {
    for (Opcode op : {Opcode::ARRAY_GET, Opcode::ARRAY_SET}) {
      auto chunk = make_chunk({ins(Opcode::ARRAY_NEW, 0, 1, 2), ins(Opcode::LOAD_CONST, 3, 0, 0, 0),
                               ins(op, 0, 3, 4), ins(Opcode::HALT)},
                              {c.index});
      // The fast forms take only whole indices below the length; both paths agree.
      for (bool general : {false, true}) {
        Outcome o = run(chunk, general);
        SCOPED_TRACE(std::string(c.index.is_number() ? std::to_string(c.index.as_number()) : "text") +
                     (general ? ", general step" : ", fast forms"));
        EXPECT_EQ(o.code, c.code);
        if (c.code != ErrorCode::Ok) {
          EXPECT_EQ(o.vm->error.instruction, 2u);
        }
      }
    }
  }
  // ARRAY_GET on a non-array fails with 4.
  Outcome o = run(make_chunk({ins(Opcode::ARRAY_GET, 0, 1, 2), ins(Opcode::HALT)}), false);
  EXPECT_EQ(o.code, ErrorCode::Type);
}

// Elements that hold references: rows of a matrix read into registers that already hold
// rows, a read whose destination is the array's own register (the array goes with it), and
// numbers written over references and back. The fast forms and the general step agree on
// every register, element, count and heap figure.
TEST(Step, ArraysOfArraysAgreeOnBothPaths) {
  // r0 := 5, r1 := 0, r2 := 1, r3 := [r0, r0] [r0, r1] (row), r4 := [r3, null], r4[1] := r3,
  // r5 := r4[0], r5 := r4[1], r6 := r5[0], r4[0] := r0 (number over a row),
  // r4[0] := r5 (row over a number), r7 := [r4], r7 := r7[0] (the outer array goes).
  auto chunk = make_chunk(
      {ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
       ins(Opcode::LOAD_CONST, 2, 0, 0, 2), ins(Opcode::ARRAY_NEW, 3, 0, 2),
       ins(Opcode::ARRAY_NEW, 4, 3, 2), ins(Opcode::ARRAY_SET, 4, 2, 3),
       ins(Opcode::ARRAY_GET, 4, 1, 5), ins(Opcode::ARRAY_GET, 4, 2, 5),
       ins(Opcode::ARRAY_GET, 5, 1, 6), ins(Opcode::ARRAY_SET, 4, 1, 0),
       ins(Opcode::ARRAY_SET, 4, 1, 5), ins(Opcode::ARRAY_NEW, 7, 4, 1),
       ins(Opcode::ARRAY_GET, 7, 1, 7), ins(Opcode::HALT)},
      {Constant::number(5), Constant::number(0), Constant::number(1)});
  Outcome fast = run(chunk, false);
  Outcome general = run(chunk, true);
  for (const Outcome* o : {&fast, &general}) {
    SCOPED_TRACE(o == &fast ? "fast forms" : "general step");
    ASSERT_EQ(o->code, ErrorCode::Ok);
    EXPECT_EQ(reg(*o, 6).as_number(), 5);
    ASSERT_TRUE(reg(*o, 7).is(Variant::Array));
    EXPECT_EQ(reg(*o, 7).identity(), reg(*o, 4).identity());
    SharedArray* m = reg(*o, 4).get<Variant::Array>();
    ASSERT_EQ(m->object.size(), 2u);
    EXPECT_EQ(m->object.slots()[0].value.identity(), reg(*o, 3).identity());
    EXPECT_EQ(m->object.slots()[1].value.identity(), reg(*o, 3).identity());
    EXPECT_EQ(reg(*o, 5).identity(), reg(*o, 3).identity());
  }
  expect_same_counts(fast, general);
}

// Rows loaded into one register in turn, as a matrix product does: each load raises the new
// row's count and lowers the old one's, and the counts every row ends with (registers,
// elements and the collector's pin) are the general step's. A row whose last register goes
// by such a load, and an array loaded over itself, leave the same counts and heap use too.
TEST(Step, RowLoadsKeepTheCountsOfTheGeneralStep) {
  // r0 := 0, r1 := 1, r2 := 2, r3 := [r0, r1] (row A), r4 := [r1, r2] (row B),
  // r5 := [r3, r4] (the matrix), r3 := 0 and r4 := 0 (the rows now only in r5),
  // then r6 := r5[0], r6 := r5[1], r6 := r5[0] (a row over a row, three times),
  // r5[0] := r0 (row A now held by r6 alone), r6 := r5[1] (row A's last register goes),
  // r7 := r5[1], r7 := r7[0] (a row loaded over itself by its own element: r7 := 1).
  auto chunk = make_chunk(
      {ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
       ins(Opcode::LOAD_CONST, 2, 0, 0, 2), ins(Opcode::ARRAY_NEW, 3, 0, 2),
       ins(Opcode::ARRAY_NEW, 4, 1, 2), ins(Opcode::ARRAY_NEW, 5, 3, 2),
       ins(Opcode::LOAD_CONST, 3, 0, 0, 0), ins(Opcode::LOAD_CONST, 4, 0, 0, 0),
       ins(Opcode::ARRAY_GET, 5, 0, 6), ins(Opcode::ARRAY_GET, 5, 1, 6),
       ins(Opcode::ARRAY_GET, 5, 0, 6), ins(Opcode::ARRAY_SET, 5, 0, 0),
       ins(Opcode::ARRAY_GET, 5, 1, 6), ins(Opcode::ARRAY_GET, 5, 1, 7),
       ins(Opcode::ARRAY_GET, 7, 0, 7), ins(Opcode::HALT)},
      {Constant::number(0), Constant::number(1), Constant::number(2)});
  Outcome fast = run(chunk, false);
  Outcome general = run(chunk, true);
  for (const Outcome* o : {&fast, &general}) {
    SCOPED_TRACE(o == &fast ? "fast forms" : "general step");
    ASSERT_EQ(o->code, ErrorCode::Ok);
    EXPECT_EQ(reg(*o, 7).as_number(), 1);
    ASSERT_TRUE(reg(*o, 6).is(Variant::Array));
    SharedArray* m = reg(*o, 5).get<Variant::Array>();
    EXPECT_TRUE(m->object.slots()[0].value.is_number());
    EXPECT_EQ(m->object.slots()[1].value.identity(), reg(*o, 6).identity());
  }
  // Row B: r6, the matrix's element and its cell's pin.
  EXPECT_EQ(rc_header_of(reg(fast, 6).identity())->strong.load(),
            rc_header_of(reg(general, 6).identity())->strong.load());
  EXPECT_EQ(rc_header_of(reg(fast, 5).identity())->strong.load(),
            rc_header_of(reg(general, 5).identity())->strong.load());
  expect_same_counts(fast, general);
}

// A COMPARE and the conditional jump on its result, and a BINARY and the JUMP after it, run
// in one dispatch on the fast forms. Every instruction budget that ends the loop somewhere
// inside it (on a compare, a jump after a compare, a BINARY or the JUMP after it) stops both
// paths at the same instruction with the same counts; so does a compare whose result another
// register's jump tests (no fusion) and a jump on true.
TEST(Step, FusedJumpsAgreeWithTheGeneralStepAtEveryBudget) {
  // 0: r0 := 0; 1: r1 := 3; 2: r2 := 1; 3: compare r0 `cmp` r1 -> r3; 4: jump on r3 (or r4)
  // to 7; 5: r0 := r0 + r2; 6: jump 3; 7: HALT.
  struct Case {
    const char* name;
    uint32_t compare;  // COMPARE operator
    Opcode jump;
    uint32_t tested;   // the register the jump tests
  };
  const std::vector<Case> cases = {
      {"less, jump if false", 2, Opcode::JUMP_IF_FALSE, 3},
      {"greater or equal, jump if true", 5, Opcode::JUMP_IF_TRUE, 3},
      {"jump on another register", 2, Opcode::JUMP_IF_FALSE, 4},
  };
  for (const Case& c : cases) {
    auto chunk = make_chunk(
        {ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::LOAD_CONST, 1, 0, 0, 1),
         ins(Opcode::LOAD_CONST, 2, 0, 0, 2), ins(Opcode::COMPARE, 0, 1, 3, c.compare),
         ins(c.jump, c.tested, 0, 0, 7), ins(Opcode::BINARY, 0, 2, 0, 0),
         ins(Opcode::JUMP, 0, 0, 0, 3), ins(Opcode::HALT)},
        {Constant::number(0), Constant::number(3), Constant::number(1)});
    for (uint64_t limit = 1; limit <= 22; ++limit) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      auto setup = [&](Vm& vm) {
        vm.instruction_limit = limit;
        // The unfused register holds a boolean too: its jump falls through.
        vm.top_frame().registers[4] = Slot(Value::boolean(c.jump == Opcode::JUMP_IF_TRUE));
      };
      Outcome fast = run(chunk, false, setup);
      Outcome general = run(chunk, true, setup);
      EXPECT_EQ(fast.code, general.code);
      EXPECT_EQ(fast.vm->error.instruction, general.vm->error.instruction);
      EXPECT_EQ(fast.vm->instructions, general.vm->instructions);
      EXPECT_EQ(fast.vm->opcode_counts, general.vm->opcode_counts);
      EXPECT_EQ(fast.vm->pc, general.vm->pc);
      for (uint32_t r : {0u, 3u}) {
        EXPECT_EQ(reg(fast, r).variant(), reg(general, r).variant());
        EXPECT_EQ(reg(fast, r).is_number() ? reg(fast, r).as_number() : reg(fast, r).as_bool(),
                  reg(general, r).is_number() ? reg(general, r).as_number()
                                              : reg(general, r).as_bool());
      }
    }
  }
}

// A chunk of plain opcodes lets the fast forms skip their link tests only while no slot can
// carry a link: a register or an array element with a derivation before the run keeps them.
TEST(Step, LinksPresentBeforeTheRunReachTheResults) {
  // 0: r1 := 2; 1: r2 := r0 + r1; 2: r3 := r0 < r1; 3: r4 := r0; 4: r7 := 0;
  // 5: r6 := r5[r7]; 6: HALT.
  auto chunk = make_chunk(
      {ins(Opcode::LOAD_CONST, 1, 0, 0, 0), ins(Opcode::BINARY, 0, 1, 2, 0),
       ins(Opcode::COMPARE, 0, 1, 3, 2), ins(Opcode::MOVE, 4, 0), ins(Opcode::LOAD_CONST, 7, 0, 0, 1),
       ins(Opcode::ARRAY_GET, 5, 7, 6), ins(Opcode::HALT)},
      {Constant::number(2), Constant::number(0)});
  struct Case {
    const char* name;
    bool in_register;  // the linked number is r0 (else r0 is plain and r5[0] is linked)
  };
  for (const Case& c : {Case{"a register", true}, Case{"an array element", false}}) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (general ? " (general step)" : " (fast form)"));
      Rc<Derivation> d = make_rc<Derivation>();
      Outcome o = run(chunk, general, [&](Vm& vm) {
        Slot linked(Value::number(1));
        linked.derivation = d;
        Frame& f = vm.top_frame();
        f.registers[0] = c.in_register ? linked : Slot(Value::number(1));
        SlotResult row = new_array_value(vm, {c.in_register ? Slot(Value::number(1)) : linked});
        ASSERT_TRUE(row.ok());
        f.registers[5] = std::move(row.slot);
      });
      ASSERT_EQ(o.code, ErrorCode::Ok);
      const Frame& f = o.vm->frames.back();
      EXPECT_EQ(reg(o, 2).as_number(), 3);
      EXPECT_EQ(f.registers[2].derivation != nullptr, c.in_register);
      EXPECT_EQ(f.registers[3].derivation != nullptr, c.in_register);
      EXPECT_EQ(f.registers[4].derivation.get() == d.get(), c.in_register);
      EXPECT_EQ(f.registers[6].derivation.get() == d.get(), !c.in_register);
    }
  }
}

TEST(Step, ArraySetOnAFrozenArrayIsRefused) {
  auto chunk = make_chunk({ins(Opcode::ARRAY_NEW, 0, 1, 1), ins(Opcode::LOAD_CONST, 2, 0, 0, 0),
                           ins(Opcode::HALT), ins(Opcode::ARRAY_SET, 0, 2, 3), ins(Opcode::HALT)},
                          {Constant::number(0)});
  auto vm = machine(chunk);
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  vm->frames.back().registers[0].value.get<Variant::Array>()->object.frozen = true;
  vm->frames.back().registers[3] = Slot(Value::number(7));
  vm->running = true;
  vm->pc = 3;
  EXPECT_EQ(run_vm(*vm), ErrorCode::UnsupportedOperation);
  EXPECT_TRUE(vm->frames.back().registers[0].value.get<Variant::Array>()->object.slots()[0].value.is_null());
}

TEST(Step, PrintWritesToTheCapturedOutput) {
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::PRINT, 0),
                           ins(Opcode::LOAD_CONST, 1, 0, 0, 1), ins(Opcode::ARRAY_NEW, 2, 0, 2),
                           ins(Opcode::PRINT, 2), ins(Opcode::HALT)},
                          {Constant::number(1.5), Constant::string("a")});
  Outcome o = run(chunk, false, [](Vm& vm) { capture_output(vm); });
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(captured_output(*o.vm), std::optional<std::string>("1.5\n[1.5, a]\n"));
}

TEST(Step, PrintRefusesWhenTheCaptureWouldReach64MiB) {
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::PRINT, 0), ins(Opcode::HALT)},
                          {Constant::string("abcd")});
  Outcome o = run(chunk, false, [](Vm& vm) {
    capture_output(vm);
    vm.output_capture->text.assign(kCapturedOutputLimit - 4, 'x');
  });
  EXPECT_EQ(o.code, ErrorCode::Limit);
  EXPECT_EQ(o.vm->output_capture->text.size(), kCapturedOutputLimit - 4);
}

// The text PRINT builds is charged to the heap as it grows: a value whose text fits prints
// every byte and gives the charge back, one whose text does not fit is refused before the
// heap's peak passes the limit.
TEST(Step, PrintChargesItsTextToTheHeap) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kLimit = 16 * kMiB;
  auto vm = machine(make_chunk({ins(Opcode::HALT), ins(Opcode::PRINT, 0), ins(Opcode::HALT)}));
  ASSERT_EQ(set_memory_limit(*vm, kLimit), ErrorCode::Ok);
  capture_output(*vm);
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  const std::string piece(kMiB, 'x');
  auto text = new_string(*vm->heap, piece);
  ASSERT_TRUE(text);
  // PRINT of an array that holds the piece n times.
  auto print_copies = [&](size_t n) {
    std::vector<Slot> copies(n, Slot(Value::string(*text)));
    SlotResult array = new_array_value(*vm, std::move(copies));
    EXPECT_TRUE(array.ok());
    vm->frames.back().registers[0] = std::move(array.slot);
    vm->running = true;
    vm->pc = 1;
    return run_vm(*vm);
  };

  const uint64_t used_before = heap_used(*vm->heap);
  ASSERT_EQ(print_copies(3), ErrorCode::Ok);
  EXPECT_EQ(captured_output(*vm), std::optional<std::string>("[" + piece + ", " + piece + ", " + piece + "]\n"));
  EXPECT_GE(vm->heap->peak, used_before + 3 * kMiB);
  vm->frames.back().registers[0] = Slot();
  EXPECT_LT(heap_used(*vm->heap), used_before + kMiB);  // the text's charge is given back

  vm->output_capture->text.clear();
  EXPECT_EQ(print_copies(20), ErrorCode::Oom);
  EXPECT_EQ(captured_output(*vm), std::optional<std::string>(""));
  EXPECT_LE(vm->heap->peak, vm->heap->limit);
  EXPECT_GT(vm->heap->peak, kLimit / 2);  // the text was charged while it grew
  vm->frames.back().registers[0] = Slot();
  EXPECT_LT(heap_used(*vm->heap), used_before + kMiB);  // the text's charge is given back
}

TEST(Step, SeveralLivePathsRefuseEffects) {
  struct Case {
    Opcode op;
    ErrorCode code;
  };
  // PRINT and ARRAY_SET are refused while paths are split; SET_INDEX only writes a register
  // of the current path and runs as usual (r0 holds a state, r1 a timestamp).
  std::vector<Case> cases = {
      {Opcode::PRINT, ErrorCode::UnsupportedOperation},
      {Opcode::ARRAY_SET, ErrorCode::UnsupportedOperation},
      {Opcode::SET_INDEX, ErrorCode::Ok},
  };
  for (const auto& c : cases) {
    Outcome o = run(make_chunk({ins(c.op, 0, 0, 1), ins(Opcode::HALT)}), false, [](Vm& vm) {
      vm.live_paths = 2;
      vm.frames.back().registers[0] = Slot(Value::state(BinaryState{0.5, 0, 0}));
      vm.frames.back().registers[1] = Slot(Value::number(5));
    });
    EXPECT_EQ(o.code, c.code) << bytecode::opcode_name(c.op);
  }
}

TEST(Step, RestrictedRunsAllowOnlyTheirOpcodes) {
  struct Case {
    Opcode op;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {Opcode::PRINT, ErrorCode::UnsupportedOperation},
      {Opcode::SET_INDEX, ErrorCode::UnsupportedOperation},
      {Opcode::ARRAY_SET, ErrorCode::UnsupportedOperation},
      {Opcode::HALT, ErrorCode::UnsupportedOperation},
      {Opcode::MOVE, ErrorCode::Ok},
  };
  for (const auto& c : cases) {
    auto vm = machine(make_chunk({ins(c.op, 1, 0, 0), ins(Opcode::RETURN, 0)}));
    vm->host_call_depth = 1;
    EXPECT_EQ(interpret_loop(*vm, true), c.code) << bytecode::opcode_name(c.op);
  }
}

TEST(Step, OpcodesOfOtherFamiliesFailThroughTheErrorPath) {
  // STATE_NEW of (1, 1, 1) is an invalid state; PATH_SPLIT of a null condition is refused.
  for (auto [op, code] : {std::pair{Opcode::STATE_NEW, ErrorCode::InvalidState},
                          std::pair{Opcode::PATH_SPLIT, ErrorCode::Type}}) {
    auto vm = machine(make_chunk({ins(op, 0, 0, 0, 0), ins(Opcode::HALT)}, {Constant::number(1)},
                                 {{"f", 0, 1, 0}}));
    vm->pc = 0;
    EXPECT_EQ(interpret_loop(*vm, false), code);
    EXPECT_EQ(vm->error.operation, bytecode::opcode_name(op));
  }
  // COUNT never verifies, but the step refuses it by itself as well.
  auto vm = machine(make_chunk({ins(Opcode::COUNT)}));
  EXPECT_EQ(interpret_loop(*vm, false), ErrorCode::UnsupportedOperation);
}

// ---- Calls and returns --------------------------------------------------------------------------

TEST(Step, CallAndReturn) {
  // main: r0 := 20; r1 := call double(r0); HALT.  double(x): r1 := x + x; return r1.
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::CALL, 1, 0, 0, 1),
                           ins(Opcode::HALT), ins(Opcode::BINARY, 0, 0, 1, 0), ins(Opcode::RETURN, 1)},
                          {Constant::number(20)}, {{"double", 3, 2, 1}});
  for (bool general : {false, true}) {
    Outcome o = run(chunk, general);
    ASSERT_EQ(o.code, ErrorCode::Ok);
    EXPECT_EQ(reg(o, 1).as_number(), 40);
    EXPECT_EQ(o.vm->frames.size(), 1u);
  }
}

TEST(Step, CallChecks) {
  // Arity mismatch fails before any frame is pushed.
  auto arity = make_chunk({ins(Opcode::CALL, 0, 0, 0, 0), ins(Opcode::HALT), ins(Opcode::RETURN, 0)}, {},
                          {{"f", 2, 1, 1}});
  Outcome a = run(arity, false);
  EXPECT_EQ(a.code, ErrorCode::Type);
  EXPECT_EQ(a.vm->frames.size(), 1u);
  // More arguments than any frame holds (a crafted chunk): 13.
  auto regs = make_chunk({ins(Opcode::CALL, 0, 0, 0, 300), ins(Opcode::HALT), ins(Opcode::RETURN, 0)}, {},
                         {{"f", 2, 3, 300}});
  for (bool general : {false, true}) EXPECT_EQ(run(regs, general).code, ErrorCode::Format);
}

TEST(Step, CallReturnsAParameterItsBodyNamesAlone) {
  // f(11, 12, ..) whose body is RETURN Rk: the frame holds every parameter, also those the
  // body never names, and the result is the k-th argument (null without parameters).
  for (uint32_t arity = 0; arity <= 4; ++arity) {
    for (uint32_t k = 0; k < std::max<uint32_t>(arity, 1); ++k) {
      SCOPED_TRACE("arity " + std::to_string(arity) + ", RETURN R" + std::to_string(k));
      std::vector<Instruction> code;
      for (uint32_t i = 0; i < 4; ++i) code.push_back(ins(Opcode::LOAD_CONST, 1 + i, 0, 0, i));
      code.push_back(ins(Opcode::CALL, 0, 0, 1, arity));
      code.push_back(ins(Opcode::HALT));
      code.push_back(ins(Opcode::RETURN, k));
      auto chunk = make_chunk(std::move(code),
                              {Constant::number(11), Constant::number(12), Constant::number(13), Constant::number(14)},
                              {{"f", 6, arity + 2, arity}});
      for (bool general : {false, true}) {
        Outcome o = run(chunk, general);
        ASSERT_EQ(o.code, ErrorCode::Ok) << (general ? "general" : "fast");
        if (arity == 0) {
          EXPECT_TRUE(reg(o, 0).is_null());
        } else {
          EXPECT_EQ(reg(o, 0).as_number(), 11 + k);
        }
      }
    }
  }
}

TEST(Step, RecursionStopsAtSixtyFourFrames) {
  // f(): call f.  The entry frame plus 63 calls make 64 frames; the next call fails.
  auto chunk = make_chunk({ins(Opcode::CALL, 0, 0, 0, 0), ins(Opcode::HALT), ins(Opcode::CALL, 0, 0, 0, 0),
                           ins(Opcode::RETURN, 0)},
                          {}, {{"f", 2, 1, 0}});
  Outcome o = run(chunk, false);
  EXPECT_EQ(o.code, ErrorCode::Limit);
  EXPECT_EQ(o.vm->frames.size(), kMaxFrames);
  EXPECT_EQ(o.vm->error.function_name, "f");
  EXPECT_FALSE(o.vm->error.resource_unit.has_value());
}

TEST(Step, PoppedFramesKeepNoMarks) {
  // A frame that ran a generator or future body or a method is popped; the call that reuses
  // its storage must run none of them. Each mark alone makes the frame special.
  struct Case {
    const char* name;
    void (*mark)(Frame&);
  };
  const Case cases[] = {
      {"generator", [](Frame& f) { f.generator_body = true; }},
      {"future", [](Frame& f) { f.async_body = true; }},
      {"method", [](Frame& f) { f.method = MethodIdentity{1, 7, 3}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStack frames;
    Frame& first = frames.push_call(2, 4, 1, 0);
    c.mark(first);
    EXPECT_NE(first.special_body(), 0u);
    frames.pop_back();
    Frame& next = frames.push_call(2, 9, 0, 1);
    EXPECT_EQ(&next, &first);  // the same storage
    EXPECT_EQ(next.special_body(), 0u);
    EXPECT_FALSE(next.generator_body);
    EXPECT_FALSE(next.async_body);
    EXPECT_EQ(next.method.present, 0u);
    EXPECT_EQ(next.method.class_id, 0u);
    EXPECT_EQ(next.method.method, 0u);
    EXPECT_TRUE(next.body_owner.is_null());
    EXPECT_EQ(next.return_pc, 9u);
    EXPECT_EQ(next.function, 1u);
  }
}

TEST(Step, FramesAreReusedAcrossCalls) {
  // Ten calls of one function: after the first, every register file is the popped one.
  std::vector<Instruction> code;
  for (int i = 0; i < 10; ++i) code.push_back(ins(Opcode::CALL, 0, 0, 0, 0));
  code.push_back(ins(Opcode::HALT));
  code.push_back(ins(Opcode::LOAD_CONST, 3, 0, 0, 0));
  code.push_back(ins(Opcode::RETURN, 3));
  auto chunk = make_chunk(code, {Constant::number(1)}, {{"f", 11, 4, 0}});
  Outcome o = run(chunk, false);
  ASSERT_EQ(o.code, ErrorCode::Ok);
  ASSERT_EQ(o.vm->frames.spare(), 1u);
  // The popped frame's registers were released and are null, ready for the next call.
  const Frame& spare = *o.vm->frames.end();
  ASSERT_EQ(spare.registers.size(), 4u);
  for (const Slot& s : spare.registers) EXPECT_TRUE(s.value.is_null());
}

TEST(Step, LoadFunctionMakesAFunctionValue) {
  auto chunk = make_chunk({ins(Opcode::LOAD_FUNCTION, 0, 1), ins(Opcode::HALT), ins(Opcode::RETURN, 0),
                           ins(Opcode::RETURN, 0)},
                          {}, {{"f", 2, 1, 0}, {"g", 3, 1, 0}});
  Outcome o = run(chunk, false);
  ASSERT_EQ(o.code, ErrorCode::Ok);
  ASSERT_TRUE(reg(o, 0).is(Variant::Function));
  EXPECT_EQ(reg(o, 0).as_function(), 1u);
}

TEST(StateWrite, ValidatesTheState) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  vm->frames.back().histories[0].mode = 1;
  vm->frames.back().histories[0].parameter = 10;
  EXPECT_EQ(write_state_register(*vm, 0, BinaryState{1, 0.1, 0}, {}), ErrorCode::InvalidState);
  EXPECT_EQ(write_state_register(*vm, 0, BinaryState{std::nan(""), 0, 0}, {}), ErrorCode::InvalidState);
  EXPECT_EQ(vm->state_transitions, 0u);
  EXPECT_EQ(write_state_register(*vm, 0, BinaryState{0.5, 0.6, 0.8}, {}), ErrorCode::Ok);
  EXPECT_EQ(vm->state_transitions, 1u);
  EXPECT_EQ(vm->frames.back().histories[0].snapshots.size(), 1u);
}

TEST(History, TrimsByCountAndByTime) {
  RegisterHistory count;
  count.mode = 1;
  count.parameter = 2.7;
  for (double p : {0.1, 0.2, 0.3}) history_push(count, StateSnapshot{BinaryState{p, 0, 0}, {}});
  ASSERT_EQ(count.snapshots.size(), 2u);
  EXPECT_EQ(count.snapshots[0].state.p, 0.2);

  auto stamped = [](double t) {
    auto meta = make_rc<StateMetadata>();
    meta->present = StateMetadata::kTimestamp;
    meta->timestamp = t;
    return StateSnapshot{BinaryState{0.5, 0, 0}, meta};
  };
  RegisterHistory time;
  time.mode = 2;
  time.parameter = 10;
  for (double t : {0.0, 5.0, 12.0}) history_push(time, stamped(t));
  ASSERT_EQ(time.snapshots.size(), 2u);
  EXPECT_EQ(time.snapshots[0].metadata->timestamp, 5);
  history_push(time, StateSnapshot{BinaryState{0.5, 0, 0}, {}});  // no timestamp: removes nothing
  EXPECT_EQ(time.snapshots.size(), 3u);

  RegisterHistory off;
  history_push(off, StateSnapshot{});
  EXPECT_TRUE(off.snapshots.empty());
}

}  // namespace
}  // namespace tuvo::vm::step_test

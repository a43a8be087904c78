// Random chunks of the opcodes the loop has fast forms for (constants, moves, arithmetic,
// comparison, jumps, arrays, calls and returns), each run once through the fast forms and
// once through the general step (forced by a collection rule not known to be idle): both
// runs must end alike, instruction for instruction, at every budget, also when the pointer
// runs off the end of the chunk. Half the runs start with
// register histories switched on, which keeps the fast forms to their history-carrying paths.
// A third run takes the fast forms without opcode counts: it ends like the others in
// everything but the counts. In a third of the chunks every frame holds every register the
// chunk names, which gives the loop the form without register tests. Constants loaded just
// before an operation that reads them give the loop its fused load forms. Calls of leaf
// functions of arities 0 to 4 that return one parameter never fail for their registers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step_internal.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::loop_random_test {
namespace {

using namespace tuvo::vm::testing;

// Registers by what they mostly hold, so most runs go on past their first instructions: in
// the main body numbers in 0..5, booleans in 6 and 7, arrays in 8 and 9 and an index in 10;
// the function `f` (arity 2) has numbers in 0..3, a boolean in 4 and an array in 5. One
// operand in twenty is any register, for the type errors.
struct Layout {
  uint32_t registers, numbers, first_bool, bools, first_array, arrays, index;
};
constexpr Layout kMain{11, 6, 6, 2, 8, 2, 10};
constexpr Layout kBody{6, 4, 4, 1, 5, 1, 0};

// Functions 1 to 5, the leaves, have arities 0 to 4 and a body that is one RETURN of a
// parameter register (R0 without parameters), which may leave the other parameters unnamed.
constexpr uint32_t kLeaves = 5;

struct Generator {
  std::mt19937 rng;
  bool leaves = false;  // the chunk has the leaf functions
  explicit Generator(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  uint32_t pick(const Layout& l, uint32_t first, uint32_t count) {
    return below(20) == 0 ? below(l.registers) : first + below(count);
  }
  uint32_t num(const Layout& l) { return pick(l, 0, l.numbers); }
  uint32_t boolean(const Layout& l) { return pick(l, l.first_bool, l.bools); }
  uint32_t array(const Layout& l) { return pick(l, l.first_array, l.arrays); }

  // Some random instructions over the layout, jumping within [first, last]; `code` grows by
  // at least one.
  void some(std::vector<Instruction>& code, const Layout& l, uint32_t first, uint32_t last,
            bool calls) {
    auto target = [&] { return first + below(last - first + 1); };
    switch (below(18)) {
      case 0:
      case 1:
        // Now and then a boolean, a string or null, for the equality forms.
        code.push_back(ins(Opcode::LOAD_CONST, num(l), 0, 0, below(8) == 0 ? 4 + below(4) : below(4)));
        break;
      case 2: code.push_back(ins(Opcode::LOAD_CONST, l.index, 0, 0, below(2))); break;
      case 3: code.push_back(ins(Opcode::MOVE, num(l), num(l))); break;
      case 4:
      case 5:
      case 6: code.push_back(ins(Opcode::BINARY, num(l), num(l), num(l), below(4))); break;
      case 7:
      case 8: {
        // A compare and a conditional jump on its result, the pair the loop fuses (== and !=
        // among them, also alone).
        const uint32_t dest = boolean(l);
        code.push_back(ins(Opcode::COMPARE, num(l), num(l), dest, below(6)));
        if (below(4) == 0) break;
        code.push_back(ins(below(2) ? Opcode::JUMP_IF_FALSE : Opcode::JUMP_IF_TRUE,
                           below(4) ? dest : boolean(l), 0, 0, target()));
        break;
      }
      case 9: code.push_back(ins(Opcode::JUMP, 0, 0, 0, target())); break;
      case 10: {
        const uint32_t n = 1 + below(3);
        code.push_back(ins(Opcode::ARRAY_NEW, array(l), below(l.numbers - n + 1), 0, n));
        break;
      }
      case 11: code.push_back(ins(Opcode::ARRAY_GET, array(l), l.index, num(l))); break;
      case 12:
        code.push_back(
            ins(Opcode::ARRAY_SET, array(l), l.index,
                below(6) == 0 ? array(l) : below(8) == 0 ? boolean(l) : num(l)));
        break;
      case 13:
        if (calls && leaves && below(2) == 0) {
          // A leaf of arity n, 0 to 4, returning one of its parameters.
          const uint32_t n = below(kLeaves);
          code.push_back(ins(Opcode::CALL, num(l), 1 + n, n == 0 ? 0 : below(l.numbers - n + 1), n));
          break;
        }
        if (calls) {
          // f(r[c], r[c+1]) into r[a]: recursion is bounded by the budget and the frames.
          code.push_back(ins(Opcode::CALL, num(l), 0, below(l.numbers - 1), 2));
          break;
        }
        [[fallthrough]];
      case 14: code.push_back(ins(Opcode::MOVE, boolean(l), boolean(l))); break;
      case 15:
      case 16: {
        // A number constant and an operation reading it as its right operand (the pair the
        // loop fuses when the left operand is another register), at times a compare and a
        // conditional jump on its result.
        const uint32_t k = num(l);
        code.push_back(ins(Opcode::LOAD_CONST, k, 0, 0, below(4)));
        const uint32_t x = below(4) ? num(l) : k;
        switch (below(3)) {
          case 0: code.push_back(ins(Opcode::BINARY, x, k, below(3) ? num(l) : k, below(4))); break;
          case 1: code.push_back(ins(Opcode::COMPARE, x, k, boolean(l), 2 + below(4))); break;
          default: {
            const uint32_t dest = below(4) ? boolean(l) : k;
            code.push_back(ins(Opcode::COMPARE, x, k, dest, 2 + below(4)));
            code.push_back(ins(below(2) ? Opcode::JUMP_IF_FALSE : Opcode::JUMP_IF_TRUE,
                               below(4) ? dest : boolean(l), 0, 0, target()));
            break;
          }
        }
        break;
      }
      default: code.push_back(ins(Opcode::NOP)); break;
    }
  }

  bytecode::ChunkPtr chunk() {
    const std::vector<Constant> constants = {Constant::number(0), Constant::number(1),
                                             Constant::number(2), Constant::number(-3.5),
                                             Constant::boolean(true), Constant::string("a"),
                                             Constant::string("b"), Constant::null()};
    const uint32_t main_length = 8 + below(24);
    const uint32_t body_length = 2 + below(10);
    // A third of the chunks give `f` the main body's registers, so that every frame holds
    // every register the chunk names (the loop then runs a form without register tests).
    const bool wide = below(3) == 0;
    const Layout& body = wide ? kMain : kBody;
    // Some chunks end without a RETURN (or run on from the main body into the function):
    // the pointer runs off the end of the chunk. The others have the leaves after `f`.
    const bool open_end = below(4) == 0;
    leaves = !open_end;
    std::vector<Instruction> code;
    // Every register starts with a value of its kind.
    auto prelude = [&](const Layout& l, uint32_t from) {
      for (uint32_t r = from; r < l.numbers; ++r) code.push_back(ins(Opcode::LOAD_CONST, r, 0, 0, 1 + r % 3));
      for (uint32_t r = 0; r < l.bools; ++r) {
        code.push_back(ins(Opcode::LOAD_CONST, l.first_bool + r, 0, 0, 4));
      }
      for (uint32_t r = 0; r < l.arrays; ++r) {
        code.push_back(ins(Opcode::ARRAY_NEW, l.first_array + r, 0, 0, 2));
      }
    };
    prelude(kMain, 0);
    code.push_back(ins(Opcode::LOAD_CONST, kMain.index, 0, 0, 0));
    const uint32_t main_first = static_cast<uint32_t>(code.size());
    const uint32_t main_last = main_first + main_length;
    while (code.size() < main_last) some(code, kMain, main_first, main_last, true);
    code.resize(main_last);  // a compare's jump may have gone past the end
    code.push_back(open_end && below(2) ? ins(Opcode::NOP) : ins(Opcode::HALT));
    const uint32_t entry = static_cast<uint32_t>(code.size());
    prelude(body, 2);
    if (wide) code.push_back(ins(Opcode::LOAD_CONST, body.index, 0, 0, 0));
    const uint32_t body_first = static_cast<uint32_t>(code.size());
    const uint32_t body_last = body_first + body_length;
    while (code.size() < body_last) some(code, body, body_first, body_last, below(3) == 0);
    code.resize(body_last);
    code.push_back(open_end ? ins(Opcode::NOP) : ins(Opcode::RETURN, below(body.registers)));
    std::vector<FunctionInfo> functions = {{"f", entry, body.registers, 2}};
    for (uint32_t n = 0; leaves && n < kLeaves; ++n) {
      functions.push_back({"leaf" + std::to_string(n), static_cast<uint32_t>(code.size()), n, n});
      code.push_back(ins(Opcode::RETURN, n == 0 ? 0 : below(n)));
    }
    return make_chunk(std::move(code), constants, std::move(functions));
  }
};

// A register's contents as text: arrays by their elements (to a small depth, as an array may
// hold itself), numbers by their bits.
std::string describe(const Value& v, int depth = 0) {
  switch (v.variant()) {
    case Variant::Null: return "null";
    case Variant::Bool: return v.as_bool() ? "true" : "false";
    case Variant::Number: {
      const double d = v.as_number();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return std::to_string(bits);
    }
    case Variant::Array: {
      if (depth >= 3) return "[...]";
      std::string out = "[";
      for (const Slot& s : v.get<Variant::Array>()->object.slots()) {
        out += describe(s.value, depth + 1) + ",";
      }
      return out + "]";
    }
    default: return std::string(variant_name(v.variant()));
  }
}

struct RunResult {
  ErrorCode code = ErrorCode::Ok;
  std::unique_ptr<Vm> vm;
};

RunResult run(const bytecode::ChunkPtr& chunk, bool general, uint64_t limit, bool histories,
              bool counted = true) {
  RunResult o;
  o.vm = machine(chunk);
  o.vm->instruction_limit = limit;
  o.vm->count_opcodes = counted;
  if (histories) {
    for (uint32_t r : {1u, 2u}) {
      RegisterHistory& h = o.vm->top_frame().histories[r];
      h.mode = 1;
      h.parameter = 3;
    }
  }
  if (general) o.vm->instance_count = 1'000'000;
  o.code = run_vm(*o.vm);
  return o;
}

TEST(LoopRandom, FastFormsAgreeWithTheGeneralStep) {
  int verified = 0;
  int fitting = 0;
  int fused_loads = 0;
  int leaf_calls = 0;
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    Generator gen(seed);
    const bytecode::ChunkPtr chunk = gen.chunk();
    const uint64_t limit = 1 + gen.below(300);
    const bool histories = seed % 2 == 0;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", limit " + std::to_string(limit) +
                 (histories ? ", histories on" : ""));
    RunResult general = run(chunk, true, limit, histories);
    RunResult counted = run(chunk, false, limit, histories);
    // A leaf's arguments always fit its frame, so no call of one fails with 13.
    if (general.code == ErrorCode::Format && general.vm->error.instruction < chunk->instructions.size()) {
      const Instruction& failed = chunk->instructions[general.vm->error.instruction];
      EXPECT_FALSE(failed.opcode == Opcode::CALL && failed.b >= 1) << "a leaf call failed with 13";
    }
    if (gen.leaves) {
      for (const Instruction& i : chunk->instructions) leaf_calls += i.opcode == Opcode::CALL && i.b >= 1;
    }
    EXPECT_EQ(counted.vm->opcode_counts, general.vm->opcode_counts);
    if (counted.vm->instructions > 0) ++verified;
    // The runs without histories whose function has the main body's registers.
    if (!histories && counted.vm->register_counts[0] >= kMain.registers) ++fitting;
    // The runs without histories in which a constant's load is fused with the operation
    // after it.
    if (!histories && counted.vm->instructions > 0) {
      for (const FastInstruction& f : fast_forms_for(chunk)->code) {
        if ((f.word & 0xFF) >= static_cast<uint32_t>(FastForm::LoadThenAdd)) {
          ++fused_loads;
          break;
        }
      }
    }
    for (bool count : {true, false}) {
      SCOPED_TRACE(count ? "counted" : "not counted");
      RunResult uncounted;
      if (!count) uncounted = run(chunk, false, limit, histories, false);
      const RunResult& fast = count ? counted : uncounted;
      ASSERT_EQ(fast.code, general.code);
      EXPECT_EQ(fast.vm->error.instruction, general.vm->error.instruction);
      EXPECT_EQ(fast.vm->error.message, general.vm->error.message);
      EXPECT_EQ(fast.vm->instructions, general.vm->instructions);
      EXPECT_EQ(fast.vm->pc, general.vm->pc);
      EXPECT_EQ(heap_used(*fast.vm->heap), heap_used(*general.vm->heap));
      ASSERT_EQ(fast.vm->frames.size(), general.vm->frames.size());
      for (size_t f = 0; f < fast.vm->frames.size(); ++f) {
        const Frame& a = fast.vm->frames[f];
        const Frame& b = general.vm->frames[f];
        ASSERT_EQ(a.registers.size(), b.registers.size());
        for (size_t r = 0; r < a.registers.size(); ++r) {
          EXPECT_EQ(describe(a.registers[r].value), describe(b.registers[r].value))
              << "frame " << f << ", register " << r;
          EXPECT_EQ(a.histories[r].mode, b.histories[r].mode) << "frame " << f << ", register " << r;
          EXPECT_EQ(a.histories[r].parameter, b.histories[r].parameter)
              << "frame " << f << ", register " << r;
        }
      }
    }
  }
  // Most chunks pass verification and run: the comparison is not vacuous.
  EXPECT_GT(verified, 750);
  EXPECT_GT(fitting, 100);
  EXPECT_GT(fused_loads, 200);
  EXPECT_GT(leaf_calls, 300);
}

}  // namespace
}  // namespace tuvo::vm::loop_random_test

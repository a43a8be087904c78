// The algebraic data opcodes: tag conversion, building, branching on the tag, reading fields,
// their failures (destination unchanged) and the heap charge. Each program runs through the
// loop's fast forms and through the general step, and both must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "vm/objects/adt.hpp"
#include "vm/values/adt_object.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::adt_test {
namespace {

using namespace tuvo::vm::testing;

// Runs short hand-made programs on a new machine and inspects what they leave in its registers and
// heap. A chunk goes through run, which picks the execution path and hands back the result code
// together with the machine, so registers can be read after a failure as well. Tests that need one
// instruction in isolation use step_once, which calls the general step directly and so avoids the
// checks made before a run. References returned by reg point into the machine and last only as
// long as the AdtRun that owns it.
struct AdtRun {
  ErrorCode code = ErrorCode::Ok;
  std::unique_ptr<Vm> vm;
  const Value& reg(uint32_t r) const { return vm->frames.back().registers[r].value; }
};

AdtRun run(const bytecode::ChunkPtr& chunk, bool general) {
  AdtRun o;
  o.vm = machine(chunk);
  if (general) o.vm->instance_count = 1'000'000;  // keeps every instruction on the general step
  // The instance count has to be in place before this call, since it decides which path the
  // instructions take.
  o.code = run_vm(*o.vm);
  return o;
}

TEST(AdtTag, Conversion) {
  // The conversion drops the fraction and clamps to the range of uint32_t: 2.7 gives 2, -0.5 gives
  // 0, 5e9 gives 4294967295, and NaN gives 0. A bare cast would be undefined for the values out of
  // range.
  struct Case {
    double in;
    uint32_t tag;
  } cases[] = {{2.7, 2},       {2.0, 2},         {-1, 0},           {-0.5, 0},
               {0.9, 0},       {5e9, 4294967295u}, {4294967295.0, 4294967295u},
               {4294967294.9, 4294967294u}, {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), 4294967295u},
               {-std::numeric_limits<double>::infinity(), 0}};
  for (const Case& c : cases) EXPECT_EQ(adt_tag_from_number(c.in), c.tag) << c.in;
}

// Builds with one tag constant and tests with another: r9 is 1 when ADT_CASE jumped, else 0.
bytecode::ChunkPtr build_then_case(double build_tag, double case_tag) {
  // The jump target 5 is an instruction index, counted from 0. When the tags match, the load at
  // index 5 puts constant 2, a 1, into r9; otherwise the HALT at index 4 ends the run with r9
  // still 0. The built value lands in r1 with r0 as its single field.
  return make_chunk(
      {ins(Opcode::LOAD_CONST, 0, 0, 0, 2), ins(Opcode::ADT_BUILD, 1, 0, 1, 0),
       ins(Opcode::LOAD_CONST, 9, 0, 0, 3), ins(Opcode::ADT_CASE, 1, 1, 0, 5), ins(Opcode::HALT),
       ins(Opcode::LOAD_CONST, 9, 0, 0, 2), ins(Opcode::HALT)},
      {Constant::number(build_tag), Constant::number(case_tag), Constant::number(1),
       Constant::number(0)});
}

// Both constants are converted before they are compared, so a build with 2 matches a test with
// 2.7. A build with 3 doesn't match 2.99, because that becomes 2.
TEST(AdtOpcodes, CaseMatchesTheConvertedTag) {
  struct Case {
    double build, test;
    bool jumps;
  } cases[] = {{2.7, 2, true}, {2, 2.7, true}, {-1, 0, true}, {5e9, 4294967295.0, true},
               {std::nan(""), 0, true}, {1, 2, false}, {3, 2.99, false}};
  for (bool general : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.build << " / " << c.test << " general " << general);
      AdtRun r = run(build_then_case(c.build, c.test), general);
      ASSERT_EQ(r.code, ErrorCode::Ok);
      EXPECT_EQ(r.reg(9).as_number(), c.jumps ? 1 : 0);
      ASSERT_TRUE(r.reg(1).is(Variant::Adt));
      // Testing the tag leaves the value and its field in r1 as they were.
      EXPECT_EQ(r.reg(1).get<Variant::Adt>()->fields.size(), 1u);
    }
  }
}

TEST(AdtOpcodes, FieldsAreCopiesInOrder) {
  // R0 is overwritten between the build and the first read to show that the fields are copies. The
  // read into R3 comes last because it replaces the object itself, so the field must be fetched
  // before the destination is written.
  auto chunk = assemble_text(
      "LOAD_CONST R0 10\nLOAD_CONST R1 \"x\"\nLOAD_CONST R2 30\n"
      "ADT_BUILD R3 R0 3 7\nLOAD_CONST R0 99\n"
      "ADT_GET R4 R3 0\nADT_GET R5 R3 1\nADT_GET R6 R3 2\nADT_GET R3 R3 2\nHALT\n");
  for (bool general : {false, true}) {
    AdtRun r = run(chunk, general);
    ASSERT_EQ(r.code, ErrorCode::Ok);
    EXPECT_EQ(r.reg(4).as_number(), 10);  // the later write to R0 does not reach the field
    ASSERT_TRUE(r.reg(5).is_string());
    EXPECT_EQ(r.reg(6).as_number(), 30);
    EXPECT_EQ(r.reg(3).as_number(), 30);  // a field read over its own source register
  }
}

// One instruction through the general step on a machine whose r0 holds 5.
struct StepOnly {
  std::unique_ptr<Vm> vm;
  ErrorCode code;
};

// Calls execute_instruction without run_vm, so a chunk that the verifier would refuse can still
// reach the step. The setup function runs last, with r0 already filled, and can take measurements
// just before the instruction.
StepOnly step_once(const Instruction& i, std::vector<Constant> constants,
                   const std::function<void(Vm&)>& setup = {}) {
  StepOnly s;
  s.vm = machine(make_chunk({i, ins(Opcode::HALT)}, std::move(constants)));
  Frame& f = s.vm->frames.back();
  // The tests address registers up to r3, so registers and histories are both grown to four
  // entries if the frame has fewer.
  if (f.registers.size() < 4) f.registers.resize(4);
  if (f.histories.size() < 4) f.histories.resize(4);
  f.registers[0] = Slot(Value::number(5));
  // An empty std::function tests false; calling it would throw.
  if (setup) setup(*s.vm);
  s.code = execute_instruction(*s.vm, i);
  return s;
}

TEST(AdtOpcodes, AStringTagConstantIsATypeError) {
  std::vector<Constant> k = {Constant::number(5), Constant::string("t")};
  // The verifier refuses it before the run starts.
  auto chunk = make_chunk({ins(Opcode::ADT_BUILD, 0, 0, 1, 1), ins(Opcode::HALT)}, k);
  EXPECT_EQ(run(chunk, false).code, ErrorCode::Type);
  // The step checks it too, before any field is copied.
  for (const Instruction& i : {ins(Opcode::ADT_BUILD, 0, 0, 2, 1), ins(Opcode::ADT_CASE, 0, 1, 0, 0)}) {
    StepOnly s = step_once(i, k);
    EXPECT_EQ(s.code, ErrorCode::Type);
    // r0 is both the build's destination and its first field, so finding the old 5 shows that
    // nothing was written.
    EXPECT_EQ(s.vm->frames.back().registers[0].value.as_number(), 5);
  }
}

TEST(AdtOpcodes, FailuresLeaveTheDestination) {
  struct Case {
    const char* name;
    bytecode::ChunkPtr chunk;
    ErrorCode code;
  };
  // k0 = 5 (the destination's old value), k1 = 1.
  std::vector<Constant> k = {Constant::number(5), Constant::number(1)};
  // Each program loads 5 into r0 and then fails on an instruction that names r0. Operating on a
  // number gives Type, while a field index at or past the field count gives InvalidParameters.
  // Index 2 of a two-field value is the first one out of range.
  Case cases[] = {
      {"case on a number",
       make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::ADT_CASE, 0, 1, 0, 0),
                   ins(Opcode::HALT)},
                  k),
       ErrorCode::Type},
      {"get from a number",
       make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::ADT_GET, 0, 0, 0, 0),
                   ins(Opcode::HALT)},
                  k),
       ErrorCode::Type},
      {"field 0 of a field-less value",
       make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::ADT_BUILD, 1, 2, 0, 1),
                   ins(Opcode::ADT_GET, 0, 1, 0, 0), ins(Opcode::HALT)},
                  k),
       ErrorCode::InvalidParameters},
      {"field 2 of a two-field value",
       make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::ADT_BUILD, 1, 2, 2, 1),
                   ins(Opcode::ADT_GET, 0, 1, 2, 0), ins(Opcode::HALT)},
                  k),
       ErrorCode::InvalidParameters},
  };
  for (bool general : {false, true}) {
    for (Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " general " << general);
      AdtRun r = run(c.chunk, general);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.reg(0).as_number(), 5);
    }
  }
}

TEST(AdtOpcodes, TheHeapIsCharged48And104PerField) {
  // The expected charges are 48, 152 and 360 bytes. Three fields occupy r0 to r2, which leaves r3
  // free as the destination.
  for (uint32_t fields : {0u, 1u, 3u}) {
    SCOPED_TRACE(fields);
    uint64_t cells = 0;
    StepOnly s = step_once(ins(Opcode::ADT_BUILD, 3, 0, fields, 0), {Constant::number(1)},
                           [&](Vm& vm) { cells = heap_cell_count(*vm.heap); });
    ASSERT_EQ(s.code, ErrorCode::Ok);
    ASSERT_EQ(heap_cell_count(*s.vm->heap), cells + 1);
    Rc<CollectorCell> cell = heap_cell_at(*s.vm->heap, cells);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->container_kind, ManagedKind::Adt);
    EXPECT_EQ(cell->object_charge.bytes, 48u + 104u * fields);
  }
}

TEST(AdtOpcodes, AFullHeapRefusesTheBuild) {
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 3, 0, 0, 0), ins(Opcode::ADT_BUILD, 3, 0, 2, 0),
                           ins(Opcode::HALT)},
                          {Constant::number(4)});
  auto vm = machine(chunk);
  // The limit is set relative to current use, leaving 100 bytes. The two-field build needs 48 + 2
  // * 104 = 256, so it can't fit.
  ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm) + 100), ErrorCode::Ok);
  EXPECT_EQ(run_vm(*vm), ErrorCode::Oom);
  // r3 received 4 from the first instruction and is also the build's destination.
  EXPECT_EQ(vm->frames.back().registers[3].value.as_number(), 4);
}

}  // namespace
}  // namespace tuvo::vm::adt_test

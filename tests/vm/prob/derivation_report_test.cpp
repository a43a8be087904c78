// EVIDENCE and ASSUME mark values; DERIVATION and EXPLAIN read the node back, as the step runs
// them with the default services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::derivation_report_test {
namespace {

using namespace tuvo::vm::testing;

// Runs single instructions on a small machine and checks the nodes they attach to registers. A
// test first calls make, which builds the machine and puts 5 in register 0, then marks a value,
// and reads its node back as a text or as a map. The map helpers look into that result by key.
// State lives in the machine's registers between steps, so each instruction sees what the previous
// ones left.
class DerivationReport : public ::testing::Test {
 protected:
  // Constant 0 is the label that the marking instructions name, and constant 1 is a number for the
  // refusal case. Calling make again replaces the machine, and with it the registers and node ids.
  void make(std::string label) {
    vm_ = machine(make_chunk({ins(Opcode::HALT)}, {Constant::string(std::move(label)), Constant::number(1)}));
    reg(0) = Slot(Value::number(5));
  }
  Slot& reg(uint32_t r) { return vm_->frames.back().registers[r]; }
  // Executes the instruction directly, not from the chunk, which holds only HALT. The trailing 9
  // is the line that DERIVATION later reports under "source".
  ErrorCode run(Opcode op, uint32_t a, uint32_t b, uint32_t c = 0) {
    return execute_instruction(*vm_, ins(op, a, b, c, 0, 9));
  }
  // The entry of a map value.
  static const Slot& at(const Slot& map, std::string_view key) {
    const Slot* s = map_lookup(map.value.get<Variant::Map>()->object.entries, key);
    // A missing key fails the test but does not stop it; the static empty slot keeps the returned
    // reference valid.
    if (!s) ADD_FAILURE() << "no key " << key;
    static const Slot none;
    return s ? *s : none;
  }
  // Keeps the order of the entries, so comparing the result checks key order as well as presence.
  static std::vector<std::string> keys(const Slot& map) {
    std::vector<std::string> out;
    for (const MapEntry& e : map.value.get<Variant::Map>()->object.entries) {
      out.emplace_back(e.key->view());
    }
    return out;
  }
  static std::string text(const Slot& s) { return std::string(s.value.string_view()); }

  std::unique_ptr<Vm> vm_;
};

TEST_F(DerivationReport, EvidenceOnAPlainNumber) {
  make("sensor");
  ASSERT_EQ(run(Opcode::EVIDENCE, 0, 1, 0), ErrorCode::Ok);
  EXPECT_EQ(reg(1).value.as_number(), 5);
  ASSERT_EQ(run(Opcode::EXPLAIN, 1, 2), ErrorCode::Ok);
  EXPECT_EQ(text(reg(2)),
            "evidence evidence id=[0,1] revision=0 exactness=exact outcome=success reason=none "
            "label=sensor inputs=0");
  ASSERT_EQ(run(Opcode::DERIVATION, 1, 3), ErrorCode::Ok);
  const Slot& m = reg(3);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "revision", "kind", "operation", "inputs",
                                               "source", "exactness", "details", "outcome",
                                               "status", "reason"}));
  EXPECT_EQ(text(at(m, "kind")), "evidence");
  EXPECT_EQ(text(at(m, "operation")), "evidence");
  EXPECT_EQ(text(at(m, "status")), "exact");
  EXPECT_EQ(at(m, "inputs").value.get<Variant::Array>()->object.size(), 0u);
  const Slot& source = at(m, "source");
  EXPECT_EQ(keys(source), (std::vector<std::string>{"label", "function", "line"}));
  EXPECT_EQ(text(at(source, "label")), "sensor");
  EXPECT_EQ(at(source, "line").value.as_number(), 9);
  EXPECT_EQ(text(at(at(m, "details"), "summary")), "root");
}

// BINARY, COMPARE and UNARY on a value that carries a node give their result a "binary",
// "compare" or "unary" node over the operands' nodes (absent ones skipped).
TEST_F(DerivationReport, OperationsOnMarkedValuesCarryAnOperationNode) {
  struct Case {
    Opcode op;
    const char* name;
    uint32_t inputs;
  };
  for (const Case& c : {Case{Opcode::BINARY, "binary", 2}, Case{Opcode::COMPARE, "compare", 2},
                        Case{Opcode::UNARY, "unary", 1}}) {
    // A fresh machine restarts the ids: the two EVIDENCE steps take 1 and 2, so the operation's
    // node is [0,3] in every round.
    make("sensor");
    ASSERT_EQ(run(Opcode::EVIDENCE, 0, 1, 0), ErrorCode::Ok);
    ASSERT_EQ(run(Opcode::EVIDENCE, 0, 4, 0), ErrorCode::Ok);
    // UNARY writes to its second operand, while BINARY and COMPARE write to their third; all leave
    // the result in register 2.
    if (c.op == Opcode::UNARY) {
      ASSERT_EQ(run(c.op, 1, 2), ErrorCode::Ok) << c.name;
      EXPECT_EQ(reg(2).value.as_number(), -5);
    } else {
      ASSERT_EQ(run(c.op, 1, 4, 2), ErrorCode::Ok) << c.name;
    }
    ASSERT_EQ(run(Opcode::EXPLAIN, 2, 3), ErrorCode::Ok) << c.name;
    EXPECT_EQ(text(reg(3)), std::string("operation ") + c.name +
                                " id=[0,3] revision=0 exactness=exact outcome=success "
                                "reason=none label= inputs=" + std::to_string(c.inputs));
  }
  // One marked operand: the plain one adds no input.
  make("sensor");
  ASSERT_EQ(run(Opcode::EVIDENCE, 0, 1, 0), ErrorCode::Ok);
  // Register 0 has the plain 5 and register 1 the marked 5, so the sum is 10 and one marked
  // operand is enough to get a node.
  ASSERT_EQ(run(Opcode::BINARY, 1, 0, 2), ErrorCode::Ok);
  EXPECT_EQ(reg(2).value.as_number(), 10);
  ASSERT_EQ(run(Opcode::DERIVATION, 2, 3), ErrorCode::Ok);
  EXPECT_EQ(text(at(at(reg(3), "details"), "summary")), "pure");
  EXPECT_EQ(reg(3).value.get<Variant::Map>()->object.entries.size(), 11u);
}

TEST_F(DerivationReport, AssumeChainsOverEvidence) {
  make("x");
  ASSERT_EQ(run(Opcode::EVIDENCE, 0, 1, 0), ErrorCode::Ok);
  ASSERT_EQ(run(Opcode::ASSUME, 1, 2, 0), ErrorCode::Ok);
  ASSERT_EQ(run(Opcode::DERIVATION, 2, 3), ErrorCode::Ok);
  const Slot& m = reg(3);
  EXPECT_EQ(text(at(m, "kind")), "assumption");
  EXPECT_EQ(text(at(m, "exactness")), "approximate");
  EXPECT_EQ(text(at(m, "status")), "modeled");
  const auto& inputs = at(m, "inputs").value.get<Variant::Array>()->object.slots();
  ASSERT_EQ(inputs.size(), 1u);
  // The second element of an input's id is 1, the number given to the EVIDENCE node, so the
  // assumption links to that node.
  EXPECT_EQ(inputs[0].value.get<Variant::Array>()->object.slots()[1].value.as_number(), 1);
}

TEST_F(DerivationReport, Refusals) {
  make(std::string(1000, 'L'));
  // The 42 marks the destination: a refused instruction must leave it as it was.
  reg(9) = Slot(Value::number(42));
  EXPECT_EQ(run(Opcode::DERIVATION, 0, 9), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(run(Opcode::EXPLAIN, 0, 9), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(run(Opcode::EVIDENCE, 0, 9, 1), ErrorCode::Type);  // a number constant as label
  EXPECT_EQ(reg(9).value.as_number(), 42);
  ASSERT_EQ(run(Opcode::ASSUME, 0, 1, 0), ErrorCode::Ok);
  // The 1000-byte label makes the text too long, yet DERIVATION below succeeds on the same node
  // because it builds a map instead of one text.
  EXPECT_EQ(run(Opcode::EXPLAIN, 1, 9), ErrorCode::Limit);
  EXPECT_EQ(reg(9).value.as_number(), 42);
  EXPECT_EQ(run(Opcode::DERIVATION, 1, 9), ErrorCode::Ok);
}

TEST_F(DerivationReport, ExplainStopsAtTextsOf1024Bytes) {
  struct Case {
    // The text around the label takes 97 bytes here, so 926 gives 1023 and is accepted, while 927
    // gives 1024 and is refused.
    size_t label;
    ErrorCode code;
  } cases[] = {{926, ErrorCode::Ok}, {927, ErrorCode::Limit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make(std::string(c.label, 'L'));
    ASSERT_EQ(run(Opcode::EVIDENCE, 0, 1, 0), ErrorCode::Ok);
    EXPECT_EQ(run(Opcode::EXPLAIN, 1, 2), c.code);
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(reg(2).value.string_view().size(), 1023u);
    }
    EXPECT_EQ(run(Opcode::DERIVATION, 1, 3), ErrorCode::Ok);
  }
}

}  // namespace
}  // namespace tuvo::vm::derivation_report_test

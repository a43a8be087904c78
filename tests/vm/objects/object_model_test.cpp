// Version-6 programs using the object-model opcodes end to end: construction with defaults
// and a constructor, field reads and writes, method calls directly and through interfaces,
// interface conversion, and the refusals of each.
#include <gtest/gtest.h>

#include "vm/objects/object_model_support.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::object_model_test {
namespace {

using namespace object_testing;

// An interface method has no body, hence the null function index. Its position in the list, 0, is
// the number OO_CALL uses when it goes through the interface.
const json kSummable = descriptor(
    "interface", "project/geo/Summable", json::array(),
    json::array({method("total", {}, "number", nullptr)}));

// Point: x from a default function (3), y set by init; total() = x + y.
const json kPoint = descriptor(
    "class", "project/geo/Point",
    json::array({field("x", "number", 1), field("y", "number")}),
    json::array({method("init", {"number"}, nullptr, 2, 8), method("total", {}, "number", 3)}),
    json::array({"project/geo/Summable"}));

// The order of the functions is fixed by kPoint: xdefault is 1, init is 2 and total is 3. init
// takes the receiver in R0 and y in R1, and returns R3, which it never writes, because an
// initialiser that returns a value is refused. main_body must end with its own HALT.
std::string point_program(const std::string& main_body) {
  const std::string p = hex(kPoint);
  return ".version 6\n.function main 0 8\n" + main_body +
         ".function xdefault 0 2\nLOAD_CONST R0 3\nRETURN R0\n"
         ".function init 2 4\nOO_SET R0 R1 " + p + " 1\nRETURN R3\n"
         ".function total 1 4\nOO_GET R1 R0 " + p + " 0\nOO_GET R2 R0 " + p +
         " 1\nBINARY R1 + R2 R3\nRETURN R3\n";
}

TEST(ObjectModel, ConstructsReadsPrintsAndDispatchesThroughAnInterface) {
  const std::string p = hex(kPoint);
  const std::string s = hex(kSummable);
  // The default gives x = 3 and the argument gives y = 4, so total is 7. It is called twice with
  // the same argument array, whose first element is the receiver: as method 0 of the interface and
  // as method 1 of the class, where init is number 0. The last conversion prints nothing and only
  // has to succeed.
  RunResult r = run_text(point_program(
      "LOAD_CONST R1 4\nOBJECT_NEW R0 R1 " + p + " 1\nOO_GET R2 R0 " + p + " 0\nPRINT R2\n"
      "PRINT R0\nARRAY_NEW R3 R0 1\nOO_CALL R4 R3 " + s + " 0\nPRINT R4\n"
      "OO_CALL R5 R3 " + p + " 1\nPRINT R5\nOO_AS_INTERFACE R6 R0 " + s + " -\nHALT\n"));
  EXPECT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.output, "3\nclass<project/geo/Point>\n7\n7\n");
}

TEST(ObjectModel, InterfaceConversionNeedsTheImplementsList) {
  // A value type with every method of the interface but no `implements` entry.
  const json v = descriptor("value", "project/geo/V", json::array({field("n", "number")}),
                            json::array({method("total", {}, "number", 1)}));
  // main never calls total, so its body does not influence the result; the refusal is that of the
  // conversion.
  const std::string text = ".version 6\n.function main 0 4\nLOAD_CONST R1 2\nVALUE_NEW R0 R1 " +
                           hex(v) + " 1\nOO_AS_INTERFACE R2 R0 " + hex(kSummable) +
                           " -\nHALT\n.function total 1 2\nRETURN R0\n";
  EXPECT_EQ(run_text(text).code, ErrorCode::Type);
}

TEST(ObjectModel, ValueObjectArrayAndMapFieldsAreFrozen) {
  // Box{items: [[1, 2]], table: {"k": [1, 2]}}, built from arrays and a map that stay
  // changeable; every array and map reached through the value object refuses a change (22),
  // nested ones too, and the box prints the same after its sources changed.
  const json box = descriptor("value", "project/geo/Box",
                              json::array({field("items", "array"), field("table", "map")}));
  const std::string h = hex(box);
  // R3 is [1, 2] and is used twice: inside R4, which becomes items, and under "k" in the map R7,
  // which becomes table. Operands must sit in consecutive registers, hence the MOVEs into R5-R6
  // and R8-R9. Afterwards R20 is items, R21 is table, R22 is items[0] and R25 is table["k"], the
  // four targets of the changes below.
  const std::string build =
      "LOAD_CONST R1 1\nLOAD_CONST R2 2\nARRAY_NEW R3 R1 2\nARRAY_NEW R4 R3 1\n"
      "LOAD_CONST R5 k\nMOVE R6 R3\nHOST_CALL map_new R5 2 R7\n"
      "MOVE R8 R4\nMOVE R9 R7\nVALUE_NEW R0 R8 " + h + " 2\n"
      "LOAD_CONST R11 0\nLOAD_CONST R12 9\nOO_GET R20 R0 " + h + " 0\nOO_GET R21 R0 " + h + " 1\n"
      "ARRAY_GET R20 R11 R22\nMOVE R23 R21\nLOAD_CONST R24 k\nHOST_CALL index_get R23 2 R25\n";
  // The box's fields as JSON, read afresh.
  const std::string show = "OO_GET R31 R0 " + h + " 0\nHOST_CALL json_stringify R31 1 R33\nPRINT R33\n" +
                           "OO_GET R32 R0 " + h + " 1\nHOST_CALL json_stringify R32 1 R33\nPRINT R33\n";
  // `change` is assembly placed between two printings of the box. It relies on the registers set
  // by `build`, with index 0 in R11 and the new value 9 in R12.
  struct Case {
    const char* what;
    std::string change;
    ErrorCode code;
  };
  const Case cases[] = {
      {"the array field", "ARRAY_SET R20 R11 R12\n", ErrorCode::UnsupportedOperation},
      {"an array inside the array field", "ARRAY_SET R22 R11 R12\n", ErrorCode::UnsupportedOperation},
      {"a push onto the array field", "MOVE R26 R20\nMOVE R27 R12\nHOST_CALL array_push R26 2 R28\n",
       ErrorCode::UnsupportedOperation},
      {"the map field", "MOVE R26 R21\nLOAD_CONST R27 n\nMOVE R28 R12\nHOST_CALL index_set R26 3 R29\n",
       ErrorCode::UnsupportedOperation},
      {"an array inside the map field", "ARRAY_SET R25 R11 R12\n", ErrorCode::UnsupportedOperation},
      {"the sources", "ARRAY_SET R3 R11 R12\nARRAY_SET R4 R11 R12\n"
                      "MOVE R26 R7\nLOAD_CONST R27 n\nMOVE R28 R12\nHOST_CALL index_set R26 3 R29\n",
       ErrorCode::Ok},
  };
  const std::string before = "[[1,2]]\n{\"k\":[1,2]}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_text(".version 6\n.function main 0 40\n" + build + show + c.change + show + "HALT\n");
    EXPECT_EQ(r.code, c.code);
    // A refused change stops the program before the second printing, so the output appears once.
    // Changing the sources is allowed, and the second printing must equal the first, which fails
    // if the box still shares the arrays or map it was built from.
    EXPECT_EQ(r.output, c.code == ErrorCode::Ok ? before + before : before);
  }
}

// Fills the patch column for rows whose program runs exactly as assembled.
void no_patch(bytecode::Instruction&) {}

TEST(ObjectModel, ConstructionAndFieldRules) {
  // Both fields have default functions, number 1 for a and number 2 for b, so an instance can be
  // complete without any constructor.
  const json defaults = descriptor(
      "class", "project/geo/D", json::array({field("a", "number", 1), field("b", "number", 2)}));
  const std::string d = hex(defaults);
  const std::string defaults_fns =
      ".function da 0 2\nLOAD_CONST R0 1\nRETURN R0\n"
      ".function db 0 2\nLOAD_CONST R0 2\nRETURN R0\n";
  // The dash stands where an argument register would go, as there are no arguments. Reading field
  // 1 gives b, whose default returns 2, so the output is 2.
  const std::string defaults_main = ".version 6\n.function main 0 4\nOBJECT_NEW R0 - " + d +
                                    " 0\nOO_GET R1 R0 " + d + " 1\nPRINT R1\nHALT\n" + defaults_fns;
  // A class whose constructor sets its fields as told; m is mutable, i immutable.
  auto klass = [](uint32_t effect) {
    // Fields are addressed by position, m as 0 and i as 1, and methods likewise, init as 0 and get
    // as 1. The row edits below set imm to these numbers.
    return descriptor("class", "project/geo/C",
                      json::array({field("m", "number", nullptr, true), field("i", "number")}),
                      json::array({method("init", {}, nullptr, 1, effect),
                                   method("get", {}, "number", 2)}));
  };
  // Mask 8 is the effect of OO_SET, which the constructor needs in order to store its fields.
  const std::string c = hex(klass(8));
  // OBJECT_NEW is instruction 0, so main_tail begins at 1 and its second instruction is 2, the one
  // some rows patch. The constructor starts with 5 in R1 and ends with RETURN R3 when it should
  // return nothing, since R3 is never written.
  auto with_init = [&](const std::string& init_body, const std::string& main_tail = "HALT\n") {
    return ".version 6\n.function main 0 6\nOBJECT_NEW R0 - " + c + " 0\n" + main_tail +
           ".function init 1 4\nLOAD_CONST R1 5\n" + init_body +
           ".function get 1 2\nOO_GET R1 R0 " + c + " 0\nRETURN R1\n";
  };
  // Works both in the constructor and in main, because each keeps the object in R0 and the value
  // to store in R1.
  const std::string set_m = "OO_SET R0 R1 " + c + " 0\n";
  const std::string set_i = "OO_SET R0 R1 " + c + " 1\n";
  const struct {
    const char* what;
    std::string text;
    // Number of the instruction handed to `patch`. It has no effect in rows that use no_patch.
    uint64_t at;
    // Changes the program after assembly. For example, main stores to field 0, which is mutable,
    // and setting imm to 1 turns that into a store to the immutable field i; setting imm to 0 on
    // an OO_CALL selects init instead of get.
    void (*patch)(bytecode::Instruction&);
    ErrorCode code;
    // What was printed before the run ended. In the row that prints inside the constructor it
    // stays empty, so the refusal must come before the PRINT takes effect.
    const char* output;
  } cases[] = {
      {"defaults complete the instance", defaults_main, 0, no_patch, ErrorCode::Ok, "2\n"},
      {"no constructor, one argument", defaults_main, 0,
       [](bytecode::Instruction& i) { i.imm = 1; }, ErrorCode::Type, ""},
      {"a field left unset", with_init(set_m + "RETURN R3\n"), 0, no_patch, ErrorCode::Type, ""},
      {"immutable field written twice", with_init(set_m + set_i + set_i + "RETURN R3\n"), 0,
       no_patch, ErrorCode::UnsupportedOperation, ""},
      {"mutable field written twice",
       with_init(set_m + set_m + set_i + "RETURN R3\n", "OO_GET R1 R0 " + c + " 0\nPRINT R1\nHALT\n"),
       0, no_patch, ErrorCode::Ok, "5\n"},
      {"an initialiser returning a value", with_init(set_m + set_i + "RETURN R1\n"), 0, no_patch,
       ErrorCode::Type, ""},
      {"immutable field after construction",
       with_init(set_m + set_i + "RETURN R3\n", "LOAD_CONST R1 1\n" + set_m + "HALT\n"), 2,
       [](bytecode::Instruction& i) { i.imm = 1; }, ErrorCode::UnsupportedOperation, ""},
      {"mutable field after construction",
       with_init(set_m + set_i + "RETURN R3\n",
                 "LOAD_CONST R1 9\n" + set_m + "OO_GET R2 R0 " + c + " 0\nPRINT R2\nHALT\n"),
       0, no_patch, ErrorCode::Ok, "9\n"},
      {"static call of an instance method",
       with_init(set_m + set_i + "RETURN R3\n",
                 "ARRAY_NEW R1 R0 1\nOO_CALL R2 R1 " + c + " 1\nHALT\n"),
       2, [](bytecode::Instruction& i) { i.opcode = bytecode::Opcode::OO_STATIC_CALL; },
       ErrorCode::UnsupportedOperation, ""},
      {"calling the constructor",
       with_init(set_m + set_i + "RETURN R3\n",
                 "ARRAY_NEW R1 R0 1\nOO_CALL R2 R1 " + c + " 1\nHALT\n"),
       2, [](bytecode::Instruction& i) { i.imm = 0; }, ErrorCode::UnsupportedOperation, ""},
      {"argument array one short",
       with_init(set_m + set_i + "RETURN R3\n",
                 "ARRAY_NEW R1 R0 0\nOO_CALL R2 R1 " + c + " 1\nHALT\n"),
       0, no_patch, ErrorCode::Type, ""},
      {"reading an unset field inside the constructor",
       with_init("OO_GET R2 R0 " + c + " 0\n" + set_m + set_i + "RETURN R3\n"), 0, no_patch,
       ErrorCode::Type, ""},
      {"reading a set field inside the constructor",
       with_init(set_m + "OO_GET R2 R0 " + c + " 0\nOO_SET R0 R2 " + c + " 1\nRETURN R3\n",
                 "OO_GET R1 R0 " + c + " 1\nPRINT R1\nHALT\n"),
       0, no_patch, ErrorCode::Ok, "5\n"},
      {"printing inside the constructor",
       with_init(set_m + set_i + "PRINT R1\nRETURN R3\n"), 0, no_patch,
       ErrorCode::UnsupportedOperation, ""},
      {"a direct method call",
       with_init(set_m + set_i + "RETURN R3\n",
                 "ARRAY_NEW R1 R0 1\nOO_CALL R2 R1 " + c + " 1\nPRINT R2\nHALT\n"),
       0, no_patch, ErrorCode::Ok, "5\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The tables are built without running the verifier, so a patched instruction reaches the step
    // that has to refuse it.
    RunResult r = run_patched(k.text, k.at, k.patch);
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.output, k.output);
  }
}

// Two reasons for refusal are present at once, and the code returned tells which one was tested
// first.
TEST(ObjectModel, ConstructionRefusedWhilePathsAreLiveBeforeTheKeyIsRead) {
  const json defaults = descriptor("class", "project/geo/D", json::array({field("a", "number", 1)}));
  const std::string text = ".version 6\n.function main 0 4\nOBJECT_NEW R0 - " + hex(defaults) +
                           " 0\nHALT\n.function da 0 2\nLOAD_CONST R0 1\nRETURN R0\n";
  // An unknown key alone is 13; with two live paths the refusal comes first.
  auto unknown_key = [](bytecode::Instruction& i) { i.c = 999; };
  // With the default of one live path, only the unknown key is left to refuse.
  EXPECT_EQ(run_patched(text, 0, unknown_key).code, ErrorCode::Format);
  EXPECT_EQ(run_patched(text, 0, unknown_key, 2).code, ErrorCode::UnsupportedOperation);
  // The key is valid here, so the refusal rests on the two live paths alone.
  EXPECT_EQ(run_patched(text, 0, no_patch, 2).code, ErrorCode::UnsupportedOperation);
}

TEST(ObjectModel, SixtyFifthFrameOfARecursiveMethod) {
  const json r = descriptor("value", "project/geo/R", json::array({field("n", "number")}),
                            json::array({method("again", {}, "number", 1)}));
  const std::string h = hex(r);
  // `again` wraps its own receiver in an array and calls itself with no stopping condition, so its
  // RETURN is never reached and only the frame limit ends the run.
  const std::string text = ".version 6\n.function main 0 4\nLOAD_CONST R1 1\nVALUE_NEW R0 R1 " + h +
                           " 1\nARRAY_NEW R2 R0 1\nOO_CALL R3 R2 " + h +
                           " 0\nHALT\n.function again 1 4\nARRAY_NEW R1 R0 1\nOO_CALL R2 R1 " + h +
                           " 0\nRETURN R2\n";
  EXPECT_EQ(run_text(text).code, ErrorCode::Limit);
}

}  // namespace
}  // namespace tuvo::vm::object_model_test

namespace tuvo::vm::object_model_test {
namespace {

using namespace object_testing;

// A value type V{n} whose method get() returns n (mask `mask`), called through OO_CALL on
// receivers placed straight into the registers.
struct LiftedCall {
  // The program is never run from the start. Tests execute only instruction 3, the OO_CALL, with
  // registers they fill themselves; the instructions before it show how main would have set them
  // up.
  explicit LiftedCall(uint32_t mask) {
    d = descriptor("value", "project/geo/V", json::array({field("n", "number")}),
                   json::array({method("get", {}, "number", 1, mask)}));
    const std::string h = hex(d);
    vm = new_vm(assemble_v6(".version 6\n.function main 0 6\nLOAD_CONST R1 2\nVALUE_NEW R0 R1 " + h +
                            " 1\nARRAY_NEW R2 R0 1\nOO_CALL R3 R2 " + h +
                            " 0\nHALT\n.function get 1 4\nOO_GET R1 R0 " + h +
                            " 0\nRETURN R1\n"));
    vm->workers_enabled = false;
    // A fatal ASSERT expands to a return statement with a value, which a constructor cannot
    // contain, so this is an EXPECT.
    EXPECT_EQ(build_object_tables(*vm), ErrorCode::Ok);
    key = vm->member_functions.at(1).first;
  }
  Slot value(double n) {
    ManagedContext ctx = managed_context(*vm);
    // Uses the descriptor from the machine's own table under the key of get's type, so the call
    // can match the object to its method. The single slot is the field n.
    auto v = alloc_value_object(ctx, ValueObject{vm->object_types->at(key), {Slot(Value::number(n))}});
    return Slot(Value::shared<Variant::ValueObject>(std::move(*v)));
  }
  // Passing nullopt makes a possibility without weights; otherwise there is one weight per
  // alternative, in the same order.
  Slot possibility(std::vector<Slot> alternatives, std::optional<std::vector<double>> weights) {
    Possibility p;
    p.alternatives = std::move(alternatives);
    p.weights = std::move(weights);
    return possibility_slot(*vm, std::move(p)).slot;
  }
  // OO_CALL with the receiver in the argument array; the destination starts as a marker.
  ErrorCode call(const Slot& receiver) {
    // Registers 2 and 3 are the operands of OO_CALL R3 R2. They are written in the top frame,
    // which must still be main's: after a call that pushes a frame for get, another call() would
    // overwrite the method's registers instead.
    std::vector<Slot> items{receiver};
    vm->top_frame().registers[2] = new_array_value(*vm, items).slot;
    // No receiver in these tests yields -1, so finding it afterwards proves that a refused call
    // wrote nothing.
    vm->top_frame().registers[3] = Slot(Value::number(-1));
    // Instruction 3 is executed with pc already at 4, the instruction that follows it.
    vm->pc = 4;
    return execute_instruction(*vm, vm->chunk->instructions[3]);
  }
  const Slot& result() { return vm->top_frame().registers[3]; }

  json d;
  std::unique_ptr<Vm> vm;
  uint32_t key = 0;
};

TEST(LiftedMethodCalls, OverPossibilitiesOfValueObjects) {
  LiftedCall t(0);
  // get runs once per alternative and the answers are gathered in order: receivers holding 1 and 2
  // with weights 0.25 and 0.75 give the numbers 1 and 2 with the same weights. The finished result
  // is there after this single step.
  ASSERT_EQ(t.call(t.possibility({t.value(1), t.value(2)}, std::vector<double>{0.25, 0.75})),
            ErrorCode::Ok);
  ASSERT_TRUE(t.result().value.is(Variant::Possibility));
  // p refers to the value held in the result register, and the node below to its derivation, so
  // both must be read before the next call() replaces that register.
  const Possibility& p = *t.result().value.get<Variant::Possibility>();
  ASSERT_EQ(p.alternatives.size(), 2u);
  EXPECT_EQ(p.alternatives[0].value.as_number(), 1);
  EXPECT_EQ(p.alternatives[1].value.as_number(), 2);
  EXPECT_EQ(p.weights, (std::vector<double>{0.25, 0.75}));
  // The "method" node, labelled with the method's name, under the snapshot of the result.
  const Derivation* node = t.result().derivation.get();
  ASSERT_NE(node, nullptr);
  // Accepts the "method" node either as the result's own node or as one of its direct inputs.
  // Nothing deeper is searched, and null inputs are skipped.
  const Derivation* method_node = node->operation->view() == "method" ? node : nullptr;
  for (const auto& in : node->inputs) {
    if (in && in->operation->view() == "method") method_node = in.get();
  }
  ASSERT_NE(method_node, nullptr);
  EXPECT_EQ(method_node->label->view(), "get");

  // A number among the receivers: 22, the destination untouched.
  EXPECT_EQ(t.call(t.possibility({t.value(1), Slot(Value::number(3))}, std::nullopt)),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(t.result().value.as_number(), -1);

  // 64 nested possibilities.
  Slot nested = t.value(1);
  // Each round wraps the previous slot as the only alternative of a new possibility, so the value
  // object ends up under 64 layers.
  for (int i = 0; i < 64; ++i) nested = t.possibility({nested}, std::nullopt);
  EXPECT_EQ(t.call(nested), ErrorCode::Limit);
  EXPECT_EQ(t.result().value.as_number(), -1);
}

TEST(LiftedMethodCalls, OnlyPureMethodsLift) {
  // The body of get only reads a field, but its descriptor declares the output bit. Lifting goes
  // by the declared mask, so the possibility is refused even though nothing would be printed.
  LiftedCall t(4);
  EXPECT_EQ(t.call(t.possibility({t.value(1), t.value(2)}, std::nullopt)),
            ErrorCode::UnsupportedOperation);
  // On one value object the same method runs as a call.
  EXPECT_EQ(t.call(t.value(5)), ErrorCode::Ok);
  // The single step pushed a frame for get on top of main's and did not run its body. A lifted
  // call, by contrast, has its result in the register after one step.
  EXPECT_EQ(t.vm->frames.size(), 2u);
}

}  // namespace
}  // namespace tuvo::vm::object_model_test

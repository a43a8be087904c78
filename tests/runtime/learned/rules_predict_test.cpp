// Rule prediction: bare rules and their three-valued outcome, the rule and record checks,
// the charge per atom, and stored tasks with their schema, known facts and active version.
#include <gtest/gtest.h>

#include "runtime/canonical_json.hpp"
#include "runtime/learned/rules_predict.hpp"
#include "rules_task_support.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::learned::testing::rules_predict_test {
namespace {

// The constant is inserted as raw JSON, so callers write "1" for a number but need inner quotes
// for a string. That also lets the cases below pass null or an array as a constant.
std::string atom(std::string_view feature, std::string_view op, std::string_view constant,
                 bool negated = false) {
  return "{\"feature\":\"" + std::string(feature) + "\",\"operator\":\"" + std::string(op) +
         "\",\"constant\":" + std::string(constant) + ",\"negated\":" + (negated ? "true" : "false") + "}";
}

std::string canonical(const Slot& s) {
  auto text = value_to_canonical_json(s.value);
  return text ? *text : std::string("<none>");
}

struct RulePredict : RuleTasks {
  ErrorCode predict(const Slot& model, std::string_view record) {
    return call(HostCall::rules_predict, {model, json(record)});
  }
  // Takes the model as JSON text and hands it to the overload above; stored tasks go there
  // directly as slots.
  ErrorCode predict(std::string_view model, std::string_view record) { return predict(json(model), record); }
  // The task's record as rules_inspect gives it.
  Slot inspected(std::string_view id) {
    EXPECT_EQ(inspect(id), ErrorCode::Ok);
    return out;
  }
};

TEST_F(RulePredict, BareRules) {
  // With x = 2 the first two atoms hold, while ymiss is unknown because the record has no y or a
  // null one.
  const std::string gt1 = atom("x", "gt", "1"), lt5 = atom("x", "lt", "5"), ymiss = atom("y", "eq", "true");
  // A clause needs all its atoms, and one true clause is enough. At x = 2, gt1 with ymiss is
  // undecided, giving null and unsupported; adding lt5 as a second clause gives true with match
  // [1]. At x = 0, gt1 is false, which settles its clause although y is missing.
  struct Case {
    std::string clauses;
    std::string record;
    // Schema marks a malformed rule or record, such as a repeated atom, three clauses, four atoms
    // in a clause, or an ordering test against a string. Type marks a well-formed rule whose
    // constant does not fit the kind of value in the record.
    ErrorCode code;
    std::string result;  // value, unsupported and matched clauses
  } cases[] = {
      {"[[" + gt1 + "," + ymiss + "]]", R"({"x":2})", ErrorCode::Ok, "null true []"},
      {"[[" + gt1 + "," + ymiss + "],[" + lt5 + "]]", R"({"x":2})", ErrorCode::Ok, "true false [1]"},
      {"[[" + lt5 + "],[" + gt1 + "]]", R"({"x":2})", ErrorCode::Ok, "true false [0,1]"},
      {"[[" + gt1 + "," + ymiss + "],[" + atom("x", "gt", "5") + "]]", R"({"x":0})", ErrorCode::Ok,
       "false false []"},
      {"[[" + gt1 + "," + ymiss + "]]", R"({"x":2,"y":null})", ErrorCode::Ok, "null true []"},
      {"[[" + gt1 + "," + atom("x", "gt", "1", true) + "]]", R"({"x":2})", ErrorCode::Ok, "false false []"},
      {"[[" + atom("c", "eq", "\"r\"") + "]]", R"({"c":"r"})", ErrorCode::Ok, "true false [0]"},
      {"[[" + gt1 + "," + gt1 + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + gt1 + "],[" + gt1 + "],[" + gt1 + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + gt1 + "],[]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + gt1 + "," + lt5 + "," + ymiss + "," + atom("x", "ge", "0") + "]]", R"({"x":2})",
       ErrorCode::Schema, ""},
      {"[[" + atom("x", "lt", "\"a\"") + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + atom("x", "eq", "null") + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + atom("x", "eq", "[1]") + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + atom("x", "is", "1") + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + atom("", "eq", "1") + "]]", R"({"x":2})", ErrorCode::Schema, ""},
      {"[[" + gt1 + "]]", R"({"x":"a"})", ErrorCode::Type, ""},
      {"[[" + atom("x", "eq", "true") + "]]", R"({"x":1})", ErrorCode::Type, ""},
      {"[[" + gt1 + "]]", R"({"x":[1]})", ErrorCode::Schema, ""},
      {"[[" + gt1 + "]]", R"({"":1})", ErrorCode::Schema, ""},
      {"[[" + gt1 + "]]", R"([1])", ErrorCode::Schema, ""},
  };
  for (const Case& c : cases) {
    const std::string model = "{\"clauses\":" + c.clauses + "}";
    ASSERT_EQ(predict(model, c.record), c.code) << model << c.record;
    if (c.code != ErrorCode::Ok) {
      // A refused prediction leaves null in out, not the result of the previous case.
      EXPECT_TRUE(out.value.is_null());
      continue;
    }
    const JsonTree r = parse(canonical(out));
    ASSERT_EQ(r.object.size(), 5u);
    EXPECT_EQ(text_of(at(r, "value")) + " " + text_of(at(r, "unsupported")) + " " +
                  text_of(at(r, "matched_clauses")),
              c.result)
        << model << c.record;
    // Bare rules belong to no stored task, so there is no version to report. The features come
    // back just as given, including an explicit null.
    EXPECT_EQ(at(r, "active_version").type, JsonType::Null);
    EXPECT_EQ(text_of(at(r, "features")), text_of(parse(c.record)));
  }
  EXPECT_EQ(predict("5", "{}"), ErrorCode::Schema);
  EXPECT_EQ(call(HostCall::rules_predict, {json("{}")}), ErrorCode::InvalidParameters);
}

TEST_F(RulePredict, RecordSizeAndAtomCharges) {
  const std::string model = "{\"clauses\":[[" + atom("x", "gt", "1") + "," + atom("x", "lt", "5") + "," +
                            atom("y", "eq", "true") + "]]}";
  // Builds a record of n features: x = 2 and then f1 to f(n-1), so 64 gives x and f1 to f63. That
  // is the largest size accepted.
  auto record_of = [](int n) {
    std::string r = "{\"x\":2";
    for (int i = 1; i < n; ++i) r += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
    return r + "}";
  };
  ASSERT_EQ(predict(model, record_of(64)), ErrorCode::Ok);
  EXPECT_EQ(predict(model, record_of(65)), ErrorCode::Schema);

  // One unit per atom (the dispatcher's copy of the result into the machine is its own).
  const Slot args[] = {json(model), json(R"({"x":2})")};
  const uint64_t before = machine->instructions;
  // Calling the function directly keeps the dispatcher's own charges out of the count. The clause
  // has three atoms and costs 3, although y is missing from the record.
  ASSERT_TRUE(rules_predict_tree(*machine, args, 2).has_value());
  EXPECT_EQ(machine->instructions - before, 3u);
  // Room for two units is one short of what the three atoms need.
  machine->instruction_limit = machine->instructions + 2;
  EXPECT_EQ(predict(model, R"({"x":2})"), ErrorCode::Limit);
  // The limit is restored first so that the cancel flag is what stops the next call.
  machine->instruction_limit = vm::kDefaultInstructionLimit;
  machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  machine->cancel_flag->raise();
  EXPECT_EQ(predict(model, R"({"x":2})"), ErrorCode::Cancelled);
}

TEST_F(RulePredict, AtomTextKeepsItsKeyOrder) {
  // The members come out as feature, operator, constant, negated, not sorted as in canonical JSON.
  // The quote inside the name has to be escaped, and the constant is a plain number, not its bits.
  const rules::Atom a{"x\"y", "ge", JsonTree::of_float(2.5), true};
  EXPECT_EQ(rules_atom_to_json(a), R"({"feature":"x\"y","operator":"ge","constant":2.5,"negated":true})");
}

TEST_F(RulePredict, StoredTaskUsesItsActiveVersion) {
  open();
  ASSERT_EQ(save("t1", 0, validated()), ErrorCode::Ok);
  Slot record = inspected("t1");
  ASSERT_EQ(predict(record, R"({"x":5})"), ErrorCode::Ok);
  EXPECT_EQ(canonical(out),
            R"({"active_version":"1","features":{"x":5},"matched_clauses":[0],"unsupported":false,"value":true})");
  ASSERT_EQ(predict(record, R"({"x":1})"), ErrorCode::Ok);
  EXPECT_EQ(canonical(out),
            R"({"active_version":"1","features":{"x":1},"matched_clauses":[],"unsupported":false,"value":false})");
  // A stored task checks the record against its own features, so the undeclared y is an error
  // here, whereas bare rules accept extra features.
  EXPECT_EQ(predict(record, R"({"y":1})"), ErrorCode::Schema);
  EXPECT_EQ(predict(record, R"({"x":"a"})"), ErrorCode::Type);
  // "a" is undeclared and "x" has the wrong type; "a" sorts first, so its error is the one
  // reported.
  EXPECT_EQ(predict(record, R"({"a":1,"x":"a"})"), ErrorCode::Schema);  // name order decides

  std::string tampered = canonical(record);
  // The offset 10 is the length of the searched text and lands on the first digest digit, which is
  // then changed to a different one. A record passed in as a value is verified just like one read
  // from the store.
  const size_t d = tampered.find("\"digest\":\"") + 10;
  tampered[d] = tampered[d] == '0' ? '1' : '0';
  EXPECT_EQ(predict(json(tampered), R"({"x":5})"), ErrorCode::Corruption);

  // Without an active version there is nothing to predict with.
  ASSERT_EQ(save("t2", 1, learn(R"(["t2",[["x","number",false,[]]],[false,true],["gt"]])", kTrain, "[]")),
            ErrorCode::Ok);
  EXPECT_EQ(predict(inspected("t2"), R"({"x":5})"), ErrorCode::UnsupportedOperation);
}

TEST_F(RulePredict, StoredTaskMergesItsKnownFacts) {
  open();
  // The task knows f = true and n = 4, so a record needs to give only x; the merged values show up
  // in the result's features.
  constexpr std::string_view task =
      R"(["k1",[["x","number",false,[]],["f","boolean",false,[]],["n","number",true,[]]],[false,true],["gt"],{"f":true,"n":4}])";
  ASSERT_EQ(save("k1", 0, learn(task, kTrain, holdout_json("h"))), ErrorCode::Ok);
  Slot record = inspected("k1");
  ASSERT_EQ(predict(record, R"({"x":5})"), ErrorCode::Ok);
  EXPECT_EQ(canonical(out),
            R"({"active_version":"1","features":{"f":true,"n":4,"x":5},"matched_clauses":[0],"unsupported":false,"value":true})");
  // Restating a known fact with its own value is accepted. Contradicting it is a Schema error, as
  // with n = 4.5 against 4.
  ASSERT_EQ(predict(record, R"({"x":5,"n":4,"f":true})"), ErrorCode::Ok);
  EXPECT_EQ(predict(record, R"({"x":5,"f":false})"), ErrorCode::Schema);
  EXPECT_EQ(predict(record, R"({"x":5,"n":4.5})"), ErrorCode::Schema);
  // Two errors again, decided by name order: "f" has the wrong type and sorts before the
  // undeclared "z", so this time Type wins.
  EXPECT_EQ(predict(record, R"({"f":1,"z":1})"), ErrorCode::Type);
}

}  // namespace
}  // namespace tuvo::runtime::learned::testing::rules_predict_test

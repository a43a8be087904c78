// Walk-forward evaluation end to end on a machine whose model functions are program
// functions: folds, results, the checks of every input, restricted mode and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_support.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/host/host_call.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::vm::walk_forward_test {
namespace {

using namespace eval_testing;
using hostcall_testing::num;

// Builds rows, a model record and a split as JSON, runs the walk-forward evaluation on them
// through a HOST_CALL step, and checks the error code and the returned record. The test bodies go
// through walk, which loads registers 0 to 2, steps the machine once and turns the destination
// back into JSON when the call succeeds. The model's fit and predict are functions of the
// assembled test program; some return constants, others return what the rows carry, so a test can
// choose a model's answer by editing data. Many tests run several cases on one machine, which
// works because walk also checks that a call leaves no frame, call depth or restriction behind.
constexpr uint32_t kDest = 5;
constexpr uint32_t kWalkForward = 217;

// The five fields here are the complete set: RowChecks adds a sixth and expects Schema. Times are
// passed as doubles but have to be whole numbers, since 1.5 is refused.
Json row(const std::string& id, double at, Json features, Json target, double target_at) {
  return obj({{"features", std::move(features)},
              {"id", s(id)},
              {"observed_at", n(at)},
              {"target", std::move(target)},
              {"target_at", n(target_at)}});
}
// The time wrapped around the value must not be later than the observed_at of the row that holds
// it; equal times are accepted.
Json feature(Json value, double at) { return obj({{"available_at", n(at)}, {"value", value}}); }

// Rows r0..r{count-1} at times 0.. with target i and the feature x.
Json regression_rows(int count) {
  Json rows = arr();
  for (int i = 0; i < count; ++i) {
    // Observation, feature and target times all equal i, the tightest values the row checks
    // accept. A test that lowers observed_at must therefore lower the feature's available_at too.
    rows.array.push_back(row("r" + std::to_string(i), i, obj({{"x", feature(n(i), i)}}), n(i), i));
  }
  return rows;
}

// Rows whose features tell the data-driven model what to return: `fit` what fit returns (read
// from the first training row), `p` what predict returns for this row.
Json driven_rows(int count, const Json& fitted, const Json& prediction, const Json& target) {
  // The program's fit and predict return the feature entry just as they find it. The cases
  // expecting Ok thus rely on the evaluation handing model functions the bare feature value,
  // without the available_at wrapper built here; with the wrapper, a fitted record would have the
  // wrong keys.
  Json rows = arr();
  for (int i = 0; i < count; ++i) {
    char id[16];
    // Zero padding keeps text order equal to row order, r002 before r010. The buffer holds an r,
    // up to ten digits and the terminator.
    std::snprintf(id, sizeof id, "r%03d", i);
    rows.array.push_back(row(id, i, obj({{"fit", feature(fitted, i)}, {"p", feature(prediction, i)}}),
                             target, i));
  }
  return rows;
}

// The version has to equal the one that model() puts in the model record; FitResultChecks returns
// v2 instead and expects Schema.
Json fitted_v1() { return obj({{"calculation_version", s("v1")}, {"payload", n(1)}}); }

// The model record: five entries with the function values given.
Slot model(Vm& vm, Slot fit, Slot predict, const std::string& kind, Json labels,
           std::vector<std::pair<std::string, Slot>> extra = {}) {
  // Function values arrive as ready slots and not as JSON, so a test can put a number or a string
  // in their place to provoke the Type error.
  std::vector<std::pair<std::string, Slot>> entries = {
      {"fit", fit},
      {"predict", predict},
      {"kind", to_slot(vm, s(kind))},
      {"labels", to_slot(vm, labels)},
      {"calculation_version", to_slot(vm, s("v1"))}};
  // Additions go after the five regular entries, which is how a test builds a record with one
  // entry too many.
  for (auto& e : extra) entries.push_back(e);
  auto m = new_map(vm.heap, entries.size());
  EXPECT_TRUE(m.has_value());
  for (auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, v, false), ErrorCode::Ok);
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}
Slot fn(uint32_t index) { return Slot(Value::function(index)); }
Slot regression_model(Vm& vm, uint32_t fit = kFitConstant, uint32_t predict = kPredictZero) {
  return model(vm, fn(fit), fn(predict), "regression", arr());
}
// The order of the labels matters: with equal probabilities the first label, true, is the one a
// prediction has to name.
Slot classification_model(Vm& vm) {
  return model(vm, fn(kFitFromRows), fn(kPredictFromRow), "classification", arr({b(true), b(false)}));
}

// One fold: 21 admitted rows (1 training, 20 validation) and one test row.
Json one_fold() { return obj({{"initial_train", n(21)}, {"step_size", n(1)}, {"test_size", n(1)}}); }

// On failure the result stays JSON null, so look at code before calling find on the result.
struct WalkRun {
  ErrorCode code;
  Json result;
};

// The call through the step's HOST_CALL, arguments in registers 0-2 of the main frame and the
// destination register holding 42 before.
WalkRun walk(Vm& vm, const Slot& rows, const Slot& model_record, const Slot& split) {
  // Arguments and destination are written anew for each call, so nothing from an earlier case in a
  // loop carries over.
  Frame& f = vm.top_frame();
  f.registers[0] = rows;
  f.registers[1] = model_record;
  f.registers[2] = split;
  f.registers[kDest] = num(42);
  bytecode::Instruction ins = testing::ins(testing::Opcode::HOST_CALL, kDest, kWalkForward, 0, 3);
  WalkRun r{step_host_call(vm, vm.top_frame(), ins), Json::null()};
  // Model functions run nested inside this single step. Whether the call succeeded or failed
  // partway through fit or predict, the machine must be back to one frame, no open host call and
  // no restriction, or the next case on the same machine would start from a wrong state.
  EXPECT_EQ(vm.frames.size(), 1u);
  EXPECT_EQ(vm.host_call_depth, 0u);
  EXPECT_EQ(vm.restricted, 0u);
  const Slot& dest = vm.top_frame().registers[kDest];
  // A failed call must not write its destination, so the 42 placed there beforehand has to
  // survive.
  if (r.code != ErrorCode::Ok) {
    EXPECT_TRUE(dest.value.is_number() && dest.value.as_number() == 42);
    return r;
  }
  auto j = eval::evaluation_value_to_json(dest);
  EXPECT_TRUE(j.has_value());
  if (j) r.result = std::move(*j);
  return r;
}
// Converting here allocates on the machine's heap before the call. A test that limits memory
// should build its slots first and use the other overload.
WalkRun walk(Vm& vm, const Json& rows, const Slot& model_record, const Json& split) {
  return walk(vm, to_slot(vm, rows), model_record, to_slot(vm, split));
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& j : list.array) out.push_back(j.text);
  return out;
}
// Both ends are included: id_range(80, 99) gives 20 ids.
std::vector<std::string> id_range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

TEST(WalkForward, TwoRegressionFoldsOverOneHundredFiftyRows) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  // Read after the model record is built, so the difference covers just the evaluation and the
  // functions it calls.
  const uint64_t before = vm->instructions;
  WalkRun r = walk(*vm, regression_rows(150), m, obj());
  ASSERT_EQ(r.code, ErrorCode::Ok);
  // 150 rows and 40 predictions, besides fit (6 instructions, twice) and predict (4, 40 times).
  EXPECT_EQ(vm->instructions - before, 190u + 2 * 6 + 40 * 4);
  const Json& out = r.result;
  EXPECT_EQ(out.find("status")->text, "complete");
  EXPECT_EQ(out.find("schema_version")->number, 1);
  EXPECT_EQ(out.find("calculation_version")->text, "v1");
  EXPECT_EQ(out.find("incomplete_tail_count")->number, 10);
  EXPECT_TRUE(out.find("repeated_test_ids")->array.empty());
  const auto& folds = out.find("folds")->array;
  ASSERT_EQ(folds.size(), 2u);
  const Json& f0 = folds[0];
  // The first test window starts at row 100, so rows 0 to 99 are admitted, and the latest 20 of
  // them become validation rows, leaving 80 for training.
  EXPECT_EQ(texts(*f0.find("train_ids")), id_range(0, 79));
  EXPECT_EQ(texts(*f0.find("validation_ids")), id_range(80, 99));
  EXPECT_EQ(texts(*f0.find("test_ids")), id_range(100, 119));
  // Without a seed in the split, folds are numbered from 0. Seeds are compared as text because a
  // double cannot hold each 64-bit value exactly.
  EXPECT_EQ(f0.find("seed")->text, "0");
  EXPECT_EQ(f0.find("test_start")->number, 100);
  EXPECT_EQ(f0.find("test_end")->number, 119);
  // The model predicts 0, so the error equals the target: the mean of 100 to 119 is 109.5.
  EXPECT_EQ(f0.find("metrics")->find("mae")->number, 109.5);
  EXPECT_EQ(f0.find("model_digest")->text,
            "c24dfc32ac5970c21bf44692fd9ce27cbd42ef6b0d80f5f0be1ff155042c2287");
  EXPECT_EQ(eval::digest_text(f0.find("predictions")->array[0]),
            R"({"id":"r100","prediction":{"value":0},"target":100})");
  const Json& f1 = folds[1];
  // The second window starts at row 120. Of its 120 admitted rows the last fifth, 24, validates
  // and 96 train, so the training set grows from fold to fold instead of sliding.
  EXPECT_EQ(f1.find("train_ids")->array.size(), 96u);
  EXPECT_EQ(f1.find("validation_ids")->array.size(), 24u);
  EXPECT_EQ(f1.find("seed")->text, "1");
  EXPECT_EQ(f1.find("metrics")->find("mae")->number, 129.5);
  EXPECT_EQ(out.find("aggregate")->find("count")->number, 40);
  // The two folds have 20 predictions each, so the aggregate is (20 * 109.5 + 20 * 129.5) / 40 =
  // 119.5.
  EXPECT_EQ(out.find("aggregate")->find("mae")->number, 119.5);
  EXPECT_EQ(captured_output(*vm).value_or(""), "");
}

TEST(WalkForward, InsufficientEvidence) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  WalkRun empty = walk(*vm, arr(), m, obj());
  ASSERT_EQ(empty.code, ErrorCode::Ok);
  // Having no rows is a normal outcome, not an error: the call returns Ok and a complete record
  // whose aggregate is null. The text form has sorted keys and no blanks, which allows comparing
  // the record as a whole.
  EXPECT_EQ(eval::digest_text(empty.result),
            R"({"aggregate":null,"calculation_version":"v1","folds":[],"incomplete_tail_count":0,)"
            R"("repeated_test_ids":[],"schema_version":1,"status":"insufficient_evidence"})");
  // Exactly 20 admitted rows: the first fold has too little evidence.
  WalkRun twenty = walk(*vm, regression_rows(30), m,
                    obj({{"initial_train", n(20)}, {"test_size", n(1)}}));
  ASSERT_EQ(twenty.code, ErrorCode::Ok);
  EXPECT_EQ(twenty.result.find("status")->text, "insufficient_evidence");
  // The window at row 20 counts as used although its fold was not evaluated, leaving rows 21 to
  // 29.
  EXPECT_EQ(twenty.result.find("incomplete_tail_count")->number, 9);
}

TEST(WalkForward, AdmissionGapAndOverlappingWindows) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  // Row 20's target is known only at time 21, the first test row's time: not admitted.
  Json rows = regression_rows(23);
  // Admission needs a target time strictly before the window's first row, so only 20 rows remain
  // for the window at row 21. The window at row 22 would have enough rows, yet the expected status
  // is still insufficient_evidence: a later window does not make up for the first.
  rows.array[20].object["target_at"] = n(21);
  WalkRun late = walk(*vm, rows, m, one_fold());
  ASSERT_EQ(late.code, ErrorCode::Ok);
  EXPECT_EQ(late.result.find("status")->text, "insufficient_evidence");

  // Overlapping test windows with a gap: ids tested twice are listed once, in order.
  WalkRun overlap = walk(*vm, regression_rows(40), m,
                     obj({{"initial_train", n(21)}, {"gap", n(2)}, {"test_size", n(3)},
                          {"step_size", n(2)}}));
  ASSERT_EQ(overlap.code, ErrorCode::Ok);
  const auto& folds = overlap.result.find("folds")->array;
  ASSERT_EQ(folds.size(), 8u);
  // The first window starts at 21 + 2 = 23. The gap rows 21 and 22 appear in no list of this fold,
  // so training and validation together still hold 21 ids.
  EXPECT_EQ(texts(*folds[0].find("test_ids")), (std::vector<std::string>{"r23", "r24", "r25"}));
  EXPECT_EQ(folds[0].find("train_ids")->array.size() + folds[0].find("validation_ids")->array.size(),
            21u);
  // Windows of three rows move by two, so each shares one row with the next: 23 to 25, then 25 to
  // 27, and so on to 37 to 39. Eight windows give seven shared rows and 24 predictions.
  EXPECT_EQ(texts(*overlap.result.find("repeated_test_ids")),
            (std::vector<std::string>{"r25", "r27", "r29", "r31", "r33", "r35", "r37"}));
  EXPECT_EQ(overlap.result.find("aggregate")->find("count")->number, 24);
  // The ninth window would start at row 39: one row is left over.
  EXPECT_EQ(overlap.result.find("incomplete_tail_count")->number, 1);
}

TEST(WalkForward, ModelRecordChecks) {
  auto vm = eval_machine();
  // With no rows there is no fold and no model call, so each code below comes from checking the
  // record itself.
  const Json rows = regression_rows(0);
  // A value of the wrong runtime type, such as a number for fit, gives Type, while a record of the
  // wrong shape or content gives Schema. The labels true and "true" clash because probabilities
  // are keyed by label text, where both would read true.
  const struct {
    const char* what;
    Slot model_record;
    ErrorCode code;
  } cases[] = {
      {"labels true and \"true\"",
       model(*vm, fn(kFitFromRows), fn(kPredictFromRow), "classification", arr({b(true), s("true")})),
       ErrorCode::Schema},
      {"one label", model(*vm, fn(1), fn(2), "classification", arr({b(true)})), ErrorCode::Schema},
      {"an empty label", model(*vm, fn(1), fn(2), "classification", arr({b(true), s("")})),
       ErrorCode::Schema},
      {"a regression with labels", model(*vm, fn(1), fn(2), "regression", arr({b(true), b(false)})),
       ErrorCode::Schema},
      {"another kind", model(*vm, fn(1), fn(2), "ranking", arr()), ErrorCode::Schema},
      {"a sixth entry", model(*vm, fn(1), fn(2), "regression", arr(), {{"extra", num(1)}}),
       ErrorCode::Schema},
      {"fit a number", model(*vm, num(1), fn(2), "regression", arr()), ErrorCode::Type},
      {"predict a string", model(*vm, fn(1), to_slot(*vm, s("p")), "regression", arr()),
       ErrorCode::Type},
      {"not a map", num(3), ErrorCode::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(*vm, rows, c.model_record, obj()).code, c.code);
  }
  EXPECT_EQ(walk(*vm, to_slot(*vm, obj()), regression_model(*vm), to_slot(*vm, obj())).code,
            ErrorCode::Type);
}

TEST(WalkForward, SplitChecksAndSeeds) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  // A seed string must be plain decimal digits without sign or leading zero and fit in 64 bits. A
  // split that is an array gives Schema, unlike a model record that is no map, which gives Type.
  const struct {
    const char* what;
    Json split;
    ErrorCode code;
  } cases[] = {
      {"seed 007", obj({{"seed", s("007")}}), ErrorCode::Schema},
      {"seed +7", obj({{"seed", s("+7")}}), ErrorCode::Schema},
      {"seed empty", obj({{"seed", s("")}}), ErrorCode::Schema},
      {"seed 2^64", obj({{"seed", s("18446744073709551616")}}), ErrorCode::Schema},
      {"seed 7.5", obj({{"seed", n(7.5)}}), ErrorCode::Schema},
      {"seed -1", obj({{"seed", n(-1)}}), ErrorCode::Schema},
      {"key size", obj({{"size", n(1)}}), ErrorCode::Schema},
      {"initial_train 0", obj({{"initial_train", n(0)}}), ErrorCode::Schema},
      {"test_size 2^53", obj({{"test_size", n(9007199254740992.0)}}), ErrorCode::Schema},
      {"gap 0", obj({{"gap", n(0)}}), ErrorCode::Ok},
      {"seed 0", obj({{"seed", s("0")}}), ErrorCode::Ok},
      {"not a map", arr(), ErrorCode::Schema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(*vm, regression_rows(0), m, c.split).code, c.code);
  }
  // The seed is 2^64 - 1, the largest accepted. With 22 rows there is one fold, which uses it as
  // it is; a 23rd row adds a second fold whose seed would be one higher, and the call must report
  // Limit rather than wrap to 0.
  const Json top = obj({{"initial_train", n(21)}, {"test_size", n(1)}, {"step_size", n(1)},
                        {"seed", s("18446744073709551615")}});
  WalkRun one = walk(*vm, regression_rows(22), m, top);
  ASSERT_EQ(one.code, ErrorCode::Ok);
  EXPECT_EQ(one.result.find("folds")->array[0].find("seed")->text, "18446744073709551615");
  EXPECT_EQ(walk(*vm, regression_rows(23), m, top).code, ErrorCode::Limit);
}

TEST(WalkForward, RowChecks) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  // Each case starts from three fresh valid rows and changes one thing. Three rows are too few for
  // a fold under the default split, so the model functions do not influence these results.
  auto edited = [](auto change) {
    Json rows = regression_rows(3);
    change(rows.array);
    return rows;
  };
  Json many_features = obj();
  // All 65 features are available at time 0, before the row's observed_at of 1, so their number is
  // the only thing wrong and the code is Limit, not Schema.
  for (int i = 0; i < 65; ++i) many_features.object.emplace("f" + std::to_string(i), feature(n(0), 0));
  const struct {
    const char* what;
    Json rows;
    ErrorCode code;
  } cases[] = {
      {"out of time order", edited([](auto& r) { std::swap(r[1], r[2]); }), ErrorCode::Schema},
      {"same time, ids out of order",
       edited([](auto& r) { r[2].object["observed_at"] = n(1); r[2].object["id"] = s("r"); }),
       ErrorCode::Schema},
      {"same time, ids in order",
       edited([](auto& r) {
         // At equal times ids must ascend as text, and r10 sorts after r1. The feature is replaced
         // as well, because its original available_at of 2 would now lie after observed_at.
         r[2].object["observed_at"] = n(1);
         r[2].object["id"] = s("r10");
         r[2].object["features"] = obj({{"x", feature(n(0), 1)}});
       }),
       ErrorCode::Ok},
      {"a repeated id", edited([](auto& r) { r[2].object["id"] = s("r0"); }), ErrorCode::Schema},
      {"available_at above observed_at",
       edited([](auto& r) { r[1].object["features"] = obj({{"x", feature(n(0), 2)}}); }),
       ErrorCode::Schema},
      {"target_at below observed_at",
       edited([](auto& r) { r[1].object["target_at"] = n(0); }), ErrorCode::Schema},
      {"observed_at fractional",
       edited([](auto& r) { r[1].object["observed_at"] = n(1.5); }), ErrorCode::Schema},
      {"a string target", edited([](auto& r) { r[1].object["target"] = s("1"); }),
       ErrorCode::Schema},
      {"a sixth field", edited([](auto& r) { r[1].object["extra"] = n(0); }), ErrorCode::Schema},
      {"a feature without available_at",
       edited([](auto& r) { r[1].object["features"] = obj({{"x", obj({{"value", n(0)}})}}); }),
       ErrorCode::Schema},
      {"65 features", edited([&](auto& r) { r[1].object["features"] = many_features; }),
       ErrorCode::Limit},
      {"10,001 rows", regression_rows(10001), ErrorCode::Limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(*vm, c.rows, m, obj()).code, c.code);
  }
}

TEST(WalkForward, FitResultChecks) {
  auto vm = eval_machine();
  // Fit returns the fit feature of row 0, so each case picks the fitted record through the rows.
  // The prediction stays valid throughout, and the accepted case shows that nothing else in this
  // setup fails.
  Slot driven = model(*vm, fn(kFitFromRows), fn(kPredictFromRow), "regression", arr());
  const Json value = obj({{"value", n(0)}});
  const struct {
    const char* what;
    Json fitted;
    ErrorCode code;
  } cases[] = {
      {"a third entry",
       obj({{"calculation_version", s("v1")}, {"payload", n(1)}, {"more", n(2)}}),
       ErrorCode::Schema},
      {"another version", obj({{"calculation_version", s("v2")}, {"payload", n(1)}}),
       ErrorCode::Schema},
      {"not a map", n(1), ErrorCode::Schema},
      {"accepted", fitted_v1(), ErrorCode::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(*vm, driven_rows(22, c.fitted, value, n(0)), driven, one_fold()).code, c.code);
  }
  // Fit is called with three arguments and predict with two. A two-parameter fit, and below it a
  // three-parameter function used as predict, are both refused with Type.
  EXPECT_EQ(walk(*vm, regression_rows(22), regression_model(*vm, kFitTwoParams), one_fold()).code,
            ErrorCode::Type);
  EXPECT_EQ(walk(*vm, regression_rows(22), regression_model(*vm, kFitConstant, kFitConstant),
                 one_fold())
                .code,
            ErrorCode::Type);
}

TEST(WalkForward, ClassificationPredictionChecks) {
  auto vm = eval_machine();
  Slot m = classification_model(*vm);
  // Probabilities are keyed by the text of the labels, so the boolean label true is looked up
  // under the string true.
  auto probs = [](double t, double f) { return obj({{"true", n(t)}, {"false", n(f)}}); };
  // Several refused cases are valid in other respects, to isolate one rule: 1.5 and -0.5 still add
  // up to 1, and the map with key x has two entries with sum 1 but none for false. The status is
  // compared only for accepted predictions; null probabilities are allowed but leave the log loss
  // unavailable.
  const struct {
    const char* what;
    Json prediction;
    ErrorCode code;
    const char* status;
  } cases[] = {
      {"probabilities null", obj({{"label", b(false)}, {"probabilities", Json::null()}}),
       ErrorCode::Ok, "unavailable"},
      {"arg-max label", obj({{"label", b(true)}, {"probabilities", probs(0.75, 0.25)}}),
       ErrorCode::Ok, "finite"},
      {"tie, first label", obj({{"label", b(true)}, {"probabilities", probs(0.5, 0.5)}}),
       ErrorCode::Ok, "finite"},
      {"tie, second label", obj({{"label", b(false)}, {"probabilities", probs(0.5, 0.5)}}),
       ErrorCode::Schema, ""},
      {"sum 1 + 2e-12", obj({{"label", b(true)}, {"probabilities", probs(0.5 + 2e-12, 0.5)}}),
       ErrorCode::Schema, ""},
      {"not the arg-max", obj({{"label", b(false)}, {"probabilities", probs(0.75, 0.25)}}),
       ErrorCode::Schema, ""},
      {"above 1", obj({{"label", b(true)}, {"probabilities", probs(1.5, -0.5)}}),
       ErrorCode::Schema, ""},
      {"a missing label", obj({{"label", b(true)}, {"probabilities", obj({{"true", n(1)}, {"x", n(0)}})}}),
       ErrorCode::Schema, ""},
      {"an unknown label", obj({{"label", s("maybe")}, {"probabilities", Json::null()}}),
       ErrorCode::Schema, ""},
      {"a third entry",
       obj({{"label", b(true)}, {"probabilities", probs(1, 0)}, {"extra", n(1)}}),
       ErrorCode::Schema, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WalkRun r = walk(*vm, driven_rows(22, fitted_v1(), c.prediction, b(true)), m, one_fold());
    ASSERT_EQ(r.code, c.code);
    if (r.code != ErrorCode::Ok) continue;
    const Json& metrics = *r.result.find("folds")->array[0].find("metrics");
    EXPECT_EQ(metrics.find("log_loss_status")->text, c.status);
  }
}

TEST(WalkForward, RegressionPredictionChecks) {
  auto vm = eval_machine();
  Slot m = model(*vm, fn(kFitFromRows), fn(kPredictFromRow), "regression", arr());
  // The prediction must be a map with a numeric value and no other entry; each of the three breaks
  // one part of that.
  for (const Json& bad : {obj({{"value", s("1")}}), obj({{"value", n(1)}, {"x", n(1)}}), n(1)}) {
    EXPECT_EQ(walk(*vm, driven_rows(22, fitted_v1(), bad, n(0)), m, one_fold()).code,
              ErrorCode::Schema);
  }
}

TEST(WalkForward, ModelFunctionsRunRestricted) {
  auto vm = eval_machine();
  // Restriction goes by the operation, not by what it touches: map_set is refused even on a map
  // the function has just created, while map_new and map_get remain usable.
  const struct {
    const char* what;
    uint32_t fit;
    ErrorCode code;
  } cases[] = {
      {"PRINT", kFitPrints, ErrorCode::UnsupportedOperation},
      {"array_push", kFitPushes, ErrorCode::UnsupportedOperation},
      {"map_set", kFitSetsMap, ErrorCode::UnsupportedOperation},
      {"map_new and map_get", kFitReadsMaps, ErrorCode::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(*vm, regression_rows(22), regression_model(*vm, c.fit), one_fold()).code, c.code);
  }
  // The output is checked once after all cases, so the refused PRINT must not have written
  // anything before it failed.
  EXPECT_EQ(captured_output(*vm).value_or(""), "");
}

TEST(WalkForward, FoldLimit) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  // 100 folds of one test row each use rows up to 120; a 101st would need row 121.
  WalkRun hundred = walk(*vm, regression_rows(121), m, one_fold());
  ASSERT_EQ(hundred.code, ErrorCode::Ok);
  // Windows start at rows 21 to 120, which makes exactly 100. One row more is an error for the
  // whole call, not a result cut off at 100 folds.
  EXPECT_EQ(hundred.result.find("folds")->array.size(), 100u);
  EXPECT_EQ(hundred.result.find("incomplete_tail_count")->number, 0);
  EXPECT_EQ(walk(*vm, regression_rows(122), m, one_fold()).code, ErrorCode::Limit);
}

TEST(WalkForward, CancelAndInstructionLimit) {
  auto vm = eval_machine();
  Slot m = regression_model(*vm);
  vm->cancel_flag->raise();
  EXPECT_EQ(walk(*vm, regression_rows(3), m, obj()).code, ErrorCode::Cancelled);
  // A second machine is used because the cancel flag of the first one is still raised.
  auto limited = eval_machine();
  // Each row costs one instruction, so three rows exceed an allowance of two. No fold is formed,
  // which means the limit is hit without running a model function.
  limited->instruction_limit = limited->instructions + 2;
  EXPECT_EQ(walk(*limited, regression_rows(3), regression_model(*limited), obj()).code,
            ErrorCode::Limit);
}

TEST(WalkForward, HeapBudgetRefusesTheCopies) {
  auto vm = eval_machine();
  // Rows, model and split are all built before the limit is lowered to 4096 bytes above current
  // use, so the Oom comes from what the evaluation itself allocates and not from preparing its
  // arguments.
  Slot rows = to_slot(*vm, regression_rows(150));
  Slot m = regression_model(*vm);
  Slot split = to_slot(*vm, obj());
  ASSERT_EQ(set_memory_limit(*vm, vm->heap->used + 4096), ErrorCode::Ok);
  EXPECT_EQ(walk(*vm, rows, m, split).code, ErrorCode::Oom);
}

}  // namespace
}  // namespace tuvo::vm::walk_forward_test

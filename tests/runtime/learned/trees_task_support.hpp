// Test support for the stored tree tasks: the task "m" with a number and a boolean feature
// and labels "lo" and "hi" (hi from x = 15 on), thirty training examples, holdouts of any
// size that cover both labels, fits through the dispatcher and the tree task calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/canonical_json.hpp"
#include "rules_task_support.hpp"

namespace tuvo::runtime::learned::testing {

inline constexpr std::string_view kTreeTask =
    R"({"id":"m","feature_schema":[{"name":"x","kind":"number","nullable":false,"categories":[]},)"
    R"({"name":"b","kind":"boolean","nullable":true,"categories":[]}],"problem":"classification",)"
    R"("labels":["lo","hi"]})";

// `count` examples with ids prefix0 …; x runs from `start` by `step`.
inline std::string tree_examples(std::string_view prefix, int count, double start, double step) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const double x = start + step * i;
    std::string value = std::to_string(x);
    if (i > 0) out += ",";
    out += "{\"id\":\"" + std::string(prefix) + std::to_string(i) + "\",\"features\":{\"x\":" + value +
           ",\"b\":" + (i % 3 == 0 ? "null" : i % 2 ? "true" : "false") + "},\"target\":\"" +
           (x >= 15 ? "hi" : "lo") + "\"}";
  }
  return out + "]";
}

inline std::string forest_options(int seed) {
  return R"({"family":"forest","ensemble_size":25,"max_depth":3,"seed":)" + std::to_string(seed) + "}";
}

struct TreeTasks : RuleTasks {
  std::string task = std::string(kTreeTask);
  std::string train = tree_examples("e", 30, 0, 1);

  // A fit of task "m" (20 holdout examples validate it; fewer leave it unvalidated).
  Slot fit(std::string_view options = forest_options(7), int holdout = 20) {
    EXPECT_EQ(call(HostCall::trees_fit, {json(task), json(train), json(tree_examples("h", holdout, 0.25, 1.5)),
                                         json(options)}),
              ErrorCode::Ok);
    return out;
  }
  ErrorCode tsave(std::string_view id, double revision, const Slot& result) {
    return call(HostCall::trees_save, {Slot(), text(id), number(revision), result});
  }
  ErrorCode tload(std::string_view id, Slot revision = Slot()) {
    return call(HostCall::trees_load, {Slot(), text(id), std::move(revision)});
  }
  ErrorCode predict(const Slot& model, std::string_view features) {
    return call(HostCall::trees_predict, {model, json(features)});
  }
  ErrorCode explain(const Slot& model, std::string_view features) {
    return call(HostCall::trees_explain, {model, json(features)});
  }
  // A value as its canonical text, and that text read as a tree.
  std::string canonical(const Slot& s) {
    auto t = value_to_canonical_json(s.value);
    return t ? *t : std::string("<none>");
  }
  JsonTree tree_of(const Slot& s) { return parse(canonical(s)); }
  // The value of a tree edited by `edit`.
  template <typename Edit>
  Slot edited(const Slot& s, Edit edit) {
    JsonTree t = tree_of(s);
    edit(t);
    return json(text_of(t));
  }
  // The record loaded now, as a tree.
  JsonTree loaded(std::string_view id = "m") {
    EXPECT_EQ(tload(id), ErrorCode::Ok);
    return tree_of(out);
  }
};

}  // namespace tuvo::runtime::learned::testing

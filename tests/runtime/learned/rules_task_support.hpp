// Test support for the stored rule tasks: a store directory with a host, the rule calls
// through the dispatcher, the one-feature task "t1" whose holdout validates x gt 2 and the
// record text as the store holds it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../host_call_support.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/learned_task.hpp"
#include "runtime/store_learned.hpp"

namespace tuvo::runtime::learned::testing {

using bytecode::HostCall;
using store_testing::number;
using vm::Slot;

inline constexpr std::string_view kTask = R"(["t1",[["x","number",false,[]]],[false,true],["gt"]])";
inline constexpr std::string_view kTrain =
    R"([["e1",{"x":1},false],["e2",{"x":2},false],["e3",{"x":3},true]])";

// Ten examples of x = 5 (true) and ten of x = 0 (false), ids prefix0 … prefix19.
inline std::string holdout_json(std::string_view prefix) {
  std::string out = "[";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) out += ",";
    out += "{\"id\":\"" + std::string(prefix) + std::to_string(i) + "\",\"features\":{\"x\":" +
           (i < 10 ? "5" : "0") + "},\"target\":" + (i < 10 ? "true" : "false") + "}";
  }
  return out + "]";
}

inline JsonTree parse(std::string_view text) {
  auto t = read_json_tree(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? std::move(*t) : JsonTree::null();
}

inline std::string text_of(const JsonTree& t) {
  auto s = json_tree_to_text(t);
  EXPECT_TRUE(s.has_value());
  return s ? *s : std::string();
}

// The member at a dotted path of objects (numbers index arrays), or a failure.
inline const JsonTree& at(const JsonTree& t, std::string_view path) {
  const JsonTree* cur = &t;
  size_t start = 0;
  while (start <= path.size() && cur != nullptr) {
    size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string part(path.substr(start, end - start));
    if (cur->type == JsonType::Array) {
      const size_t i = std::stoul(part);
      cur = i < cur->array.size() ? &cur->array[i] : nullptr;
    } else {
      cur = json_find(*cur, part);
    }
    start = end + 1;
  }
  if (cur == nullptr) {
    ADD_FAILURE() << "no " << path;
    static const JsonTree null;
    return null;
  }
  return *cur;
}

inline JsonTree& at_mut(JsonTree& t, std::string_view path) {
  return const_cast<JsonTree&>(at(t, path));
}

struct RuleTasks : store_testing::HostCalls {
  Slot json(std::string_view text) {
    auto v = json_text_to_value(text, *machine);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : Slot();
  }
  Slot learn(std::string_view task, std::string_view train, std::string_view holdout) {
    EXPECT_EQ(call(HostCall::rules_learn, {json(task), json(train), json(holdout), json("{}")}),
              ErrorCode::Ok);
    return out;
  }
  // The validated result of task t1.
  Slot validated() { return learn(kTask, kTrain, holdout_json("h")); }

  ErrorCode save(std::string_view id, double revision, const Slot& result) {
    return call(HostCall::rules_save, {Slot(), text(id), number(revision), result});
  }
  ErrorCode add(std::string_view id, double revision, std::string_view example,
                std::string_view holdout = "[]") {
    return call(HostCall::rules_add_counterexample,
                {Slot(), text(id), number(revision), json(example), json(holdout)});
  }
  ErrorCode inspect(std::string_view id, Slot revision = Slot()) {
    return call(HostCall::rules_inspect, {Slot(), text(id), std::move(revision)});
  }
  ErrorCode rollback(std::string_view id, double revision, std::string_view target) {
    return call(HostCall::rules_rollback, {Slot(), text(id), number(revision), text(target)});
  }
  std::string result_text() { return string_of(out); }

  // The record text under the task's key, as store_get gives it.
  std::string stored(std::string_view id = "t1") {
    if (call(HostCall::store_get, {text(learned_task_key(id))}) != ErrorCode::Ok) return "<none>";
    return string_of(out);
  }
  // Puts the text under the task's key and commits it.
  void store_text(std::string_view text_value, std::string_view id = "t1") {
    ASSERT_EQ(call(HostCall::store_put, {text(learned_task_key(id)), text(text_value)}), ErrorCode::Ok);
    ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  }
  // The record tree edited, given a fresh digest and text, stored.
  template <typename Edit>
  void store_edited(std::string_view text_value, Edit edit, std::string_view id = "t1") {
    JsonTree record = parse(text_value);
    edit(record);
    auto sealed = learned_task_text(record);
    ASSERT_TRUE(sealed.has_value());
    store_text(*sealed, id);
  }
};

}  // namespace tuvo::runtime::learned::testing

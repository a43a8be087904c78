// JSON trees of the learned-model calls. A learner never works on machine values: each
// argument becomes the tree of the JSON facility (`vm::JsonValue`) that reading its canonical
// JSON would give, whose numbers keep the representation of their text (unsigned, negative
// signed, double), and whose objects here hold each key once in ascending byte order. Every
// result goes the other way: the value that reading the record's compact JSON text into the
// calling machine's heap would give, so a program sees keys in byte order. Both passages are
// made directly, without the text, with the codes and heap charges of the text route.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/info/json_tree.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

using JsonTree = vm::JsonValue;
using JsonType = vm::JsonValue::Type;

// The largest result text handed back to a program.
inline constexpr uint64_t kLearnedResultMaxBytes = 67108864;
// Containers the tree reader accepts open at once: as deep as the canonical writer nests.
inline constexpr uint64_t kJsonTreeMaxOpen = 257;

// Same kind and contents; numbers only in the same representation (1 and 1.0 differ), doubles
// compared with ==, objects with the same keys in the same order.
bool json_tree_equal(const JsonTree& a, const JsonTree& b);
// The same, except that numbers compare by their binary64 value whatever their
// representation (5 equals 5.0): a record that passed through a machine value against one
// built directly.
bool json_tree_same_value(const JsonTree& a, const JsonTree& b);

// The value under `key` of an object, or null when absent or `object` is no object.
const JsonTree* json_find(const JsonTree& object, std::string_view key);
JsonTree* json_find(JsonTree& object, std::string_view key);
// Sets `key` in an object, keeping byte order and each key once.
void json_set(JsonTree& object, std::string_view key, JsonTree value);
// An object built from members given in any order (a repeated key keeps its last value).
JsonTree json_object(std::vector<std::pair<std::string, JsonTree>> members);
// `json_object` of members written in place (a braced list): each value is moved in, where
// the list form copies it.
template <size_t N>
JsonTree json_object_of(std::pair<std::string, JsonTree> (&&members)[N]) {
  JsonTree o = JsonTree::of_object();
  o.object.reserve(N);
  for (auto& [key, value] : members) json_set(o, key, std::move(value));
  return o;
}
JsonTree json_signed(int64_t n);
// The double of a number (integers converted to the nearest double).
double json_number_value(const JsonTree& number);

// A JSON text read by the facility reader; objects sorted by key. 36 when the reader refuses
// the text or an object repeats a key.
Expected<JsonTree, ErrorCode> read_json_tree(std::string_view text);

// The value's canonical JSON read back as a tree. The writer's codes pass through (17 past
// depth 256, 37 for a cycle or a value without a JSON form); a refused text gives 36. With a
// budget (the calling machine's heap) the tree must stay within what it has left, as the
// canonical text would: 16 as soon as it would pass that.
Expected<JsonTree, ErrorCode> vm_value_to_json_tree(const vm::Value& value,
                                                    vm::Heap* budget = nullptr);

// What the examples of a list read from a program value add to the measure a result is made
// by, once they stand in it as {features, id, target} records, each in the list's place:
// taken while reading, so the result's measure need not walk them again. `valid` is false
// when a number among them would be changed for the result (an integer past 2^53).
struct LearnedListMeasure {
  bool valid = false;
  uint64_t examples = 0;
  uint64_t values = 0, depth = 0, containers = 0, bytes = 0, text_low = 0, text_high = 0;
};
// A list of the record's top level, under `key`, with its measure.
struct LearnedListHint {
  std::string_view key;
  const LearnedListMeasure* measure = nullptr;
};

// `vm_value_to_json_tree` of a list of examples ([id, features, target] or {features, id,
// target} each), measured on the way: the same tree and codes.
Expected<JsonTree, ErrorCode> vm_value_to_json_tree(const vm::Value& value,
                                                    LearnedListMeasure& list,
                                                    vm::Heap* budget = nullptr);

// The same for a list that is an array value, element by element: each element's tree is
// handed to `take` (with the list's length) as soon as it is read, in order, so the list's
// own tree is never held. The codes and the measure are those of reading the whole list.
[[nodiscard]] ErrorCode vm_list_to_json_elements(
    const vm::Value& value, LearnedListMeasure& list,
    const std::function<void(JsonTree&, size_t)>& take, vm::Heap* budget = nullptr);

// Compact text of a tree: keys in byte order, whole floats with ".0". 36 for a non-finite
// number or text that is not UTF-8.
Expected<std::string, ErrorCode> json_tree_to_text(const JsonTree& tree);

// One JSON value on the machine's heap, followed only by space, tab, CR or LF (else 27); the
// reader's codes pass through (27, 17 past 128 levels, 16).
Expected<vm::Slot, ErrorCode> json_text_to_value(std::string_view text, vm::Vm& vm);

// Each tree written as compact text and read with `json_text_to_value`; the first failure
// ends the list.
Expected<std::vector<vm::Slot>, ErrorCode> json_trees_to_values(const std::vector<JsonTree>& trees,
                                                                vm::Vm& vm);

// How every learned call ends: the record as compact text (integers above 2^53 in magnitude
// written as doubles, so they reach the program as numbers), 17 past 64 MiB, then read into
// `result` on the machine's heap.
[[nodiscard]] ErrorCode learned_result(JsonTree record, vm::Vm& vm, vm::Slot& result);

// `learned_result` followed by the dispatcher's exit path (its capture copy), for a call the
// dispatcher hands back as it is: the same value, codes, instruction charge and charged bytes,
// the copy built directly when it surely succeeds.
[[nodiscard]] ErrorCode learned_captured_result(JsonTree record, vm::Vm& vm, vm::Slot& result);
// The same, with lists of the record measured when read: a list whose measure is valid and
// whose length it gives is not walked again.
[[nodiscard]] ErrorCode learned_captured_result(JsonTree record, vm::Vm& vm, vm::Slot& result,
                                                std::span<const LearnedListHint> lists);
// Whether the measure of a record walked in full equals the one that takes the lists'
// measures as given (every figure the result depends on), for checking those measures.
bool learned_list_measures_agree(JsonTree record, std::span<const LearnedListHint> lists);

}  // namespace tuvo::runtime::learned

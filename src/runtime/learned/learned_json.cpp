// JSON trees of the learned-model calls: equality, object access, and the passages between
// machine values, trees and text.
#include "runtime/learned/learned_json.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/canonical_json.hpp"
#include "runtime/json_document.hpp"
#include "runtime/runtime_json.hpp"

namespace tuvo::runtime::learned {

namespace {

bool key_less(const std::pair<std::string, JsonTree>& a, const std::pair<std::string, JsonTree>& b) {
  return a.first < b.first;
}

// Sorts every object and refuses a repeated key; depth is bounded by the reader.
bool normalise(JsonTree& v) {
  if (v.type == JsonType::Array) {
    for (JsonTree& e : v.array) {
      if (!normalise(e)) return false;
    }
  } else if (v.type == JsonType::Object) {
    std::stable_sort(v.object.begin(), v.object.end(), key_less);
    for (size_t i = 0; i < v.object.size(); ++i) {
      if (i > 0 && v.object[i - 1].first == v.object[i].first) return false;
      if (!normalise(v.object[i].second)) return false;
    }
  }
  return true;
}

constexpr uint64_t kTwoTo53 = 9007199254740992ULL;

// Integers beyond 2^53 become doubles (exact: they came from machine numbers); any
// non-finite double refuses the record.
bool prepare_result(JsonTree& v) {
  switch (v.type) {
    case JsonType::Unsigned:
      if (v.u > kTwoTo53) {
        v.f = static_cast<double>(v.u);
        v.type = JsonType::Float;
      }
      return true;
    case JsonType::Signed:
      if (v.i < -static_cast<int64_t>(kTwoTo53)) {
        v.f = static_cast<double>(v.i);
        v.type = JsonType::Float;
      }
      return true;
    case JsonType::Float: return std::isfinite(v.f);
    case JsonType::Array:
      for (JsonTree& e : v.array) {
        if (!prepare_result(e)) return false;
      }
      return true;
    case JsonType::Object:
      for (auto& m : v.object) {
        if (!prepare_result(m.second)) return false;
      }
      return true;
    default: return true;
  }
}

bool finite_numbers(const JsonTree& v) {
  switch (v.type) {
    case JsonType::Float: return std::isfinite(v.f);
    case JsonType::Array:
      return std::all_of(v.array.begin(), v.array.end(), finite_numbers);
    case JsonType::Object:
      return std::all_of(v.object.begin(), v.object.end(),
                         [](const auto& m) { return finite_numbers(m.second); });
    default: return true;
  }
}

}  // namespace

bool json_tree_equal(const JsonTree& a, const JsonTree& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case JsonType::Null: return true;
    case JsonType::Bool: return a.boolean == b.boolean;
    case JsonType::Unsigned: return a.u == b.u;
    case JsonType::Signed: return a.i == b.i;
    case JsonType::Float: return a.f == b.f;
    case JsonType::String: return a.text == b.text;
    case JsonType::Array:
      if (a.array.size() != b.array.size()) return false;
      for (size_t i = 0; i < a.array.size(); ++i) {
        if (!json_tree_equal(a.array[i], b.array[i])) return false;
      }
      return true;
    case JsonType::Object:
      if (a.object.size() != b.object.size()) return false;
      for (size_t i = 0; i < a.object.size(); ++i) {
        if (a.object[i].first != b.object[i].first) return false;
        if (!json_tree_equal(a.object[i].second, b.object[i].second)) return false;
      }
      return true;
  }
  return false;
}

bool json_tree_same_value(const JsonTree& a, const JsonTree& b) {
  if (a.is_number() && b.is_number()) return json_number_value(a) == json_number_value(b);
  if (a.type != b.type) return false;
  switch (a.type) {
    case JsonType::Array:
      if (a.array.size() != b.array.size()) return false;
      for (size_t i = 0; i < a.array.size(); ++i) {
        if (!json_tree_same_value(a.array[i], b.array[i])) return false;
      }
      return true;
    case JsonType::Object:
      if (a.object.size() != b.object.size()) return false;
      for (size_t i = 0; i < a.object.size(); ++i) {
        if (a.object[i].first != b.object[i].first ||
            !json_tree_same_value(a.object[i].second, b.object[i].second)) {
          return false;
        }
      }
      return true;
    default: return json_tree_equal(a, b);
  }
}

const JsonTree* json_find(const JsonTree& object, std::string_view key) {
  if (object.type != JsonType::Object) return nullptr;
  for (const auto& [k, v] : object.object) {
    if (k == key) return &v;
  }
  return nullptr;
}

JsonTree* json_find(JsonTree& object, std::string_view key) {
  return const_cast<JsonTree*>(json_find(static_cast<const JsonTree&>(object), key));
}

void json_set(JsonTree& object, std::string_view key, JsonTree value) {
  auto it = std::lower_bound(object.object.begin(), object.object.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it != object.object.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    object.object.emplace(it, std::string(key), std::move(value));
  }
}

JsonTree json_object(std::vector<std::pair<std::string, JsonTree>> members) {
  JsonTree o = JsonTree::of_object();
  for (auto& [k, v] : members) json_set(o, k, std::move(v));
  return o;
}

JsonTree json_signed(int64_t n) {
  if (n >= 0) return JsonTree::of_unsigned(static_cast<uint64_t>(n));
  JsonTree v;
  v.type = JsonType::Signed;
  v.i = n;
  return v;
}

double json_number_value(const JsonTree& number) {
  switch (number.type) {
    case JsonType::Unsigned: return static_cast<double>(number.u);
    case JsonType::Signed: return static_cast<double>(number.i);
    case JsonType::Float: return number.f;
    default: return 0;
  }
}

Expected<JsonTree, ErrorCode> read_json_tree(std::string_view text) {
  auto tree = vm::read_json(text, kJsonTreeMaxOpen);
  if (!tree) return unexpected(ErrorCode::Schema);
  if (!normalise(*tree)) return unexpected(ErrorCode::Schema);
  return std::move(*tree);
}

Expected<JsonTree, ErrorCode> vm_value_to_json_tree(const vm::Value& value) {
  auto text = value_to_canonical_json(value);
  if (!text) return unexpected(text.error());
  return read_json_tree(*text);
}

Expected<std::string, ErrorCode> json_tree_to_text(const JsonTree& tree) {
  if (!finite_numbers(tree)) return unexpected(ErrorCode::Schema);
  return json_value_to_bytes(json_document_from_tree(tree));
}

Expected<vm::Slot, ErrorCode> json_text_to_value(std::string_view text, vm::Vm& vm) {
  JsonCursor cursor{text, 0};
  auto slot = parse_json_element(cursor, 0, vm.heap);
  if (!slot) return unexpected(slot.error());
  for (; cursor.pos < text.size(); ++cursor.pos) {
    const char c = text[cursor.pos];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return unexpected(ErrorCode::Parse);
  }
  return std::move(*slot);
}

Expected<std::vector<vm::Slot>, ErrorCode> json_trees_to_values(const std::vector<JsonTree>& trees,
                                                                vm::Vm& vm) {
  std::vector<vm::Slot> out;
  out.reserve(trees.size());
  for (const JsonTree& tree : trees) {
    auto text = json_tree_to_text(tree);
    if (!text) return unexpected(text.error());
    auto value = json_text_to_value(*text, vm);
    if (!value) return unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

ErrorCode learned_result(JsonTree record, vm::Vm& vm, vm::Slot& result) {
  if (!prepare_result(record)) return ErrorCode::Schema;
  auto text = json_value_to_bytes(json_document_from_tree(record));
  if (!text) return text.error();
  if (text->size() > kLearnedResultMaxBytes) return ErrorCode::Limit;
  auto value = json_text_to_value(*text, vm);
  if (!value) return value.error();
  result = std::move(*value);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime::learned

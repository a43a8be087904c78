// JSON trees of the learned-model calls: equality, object access, and the passages between
// machine values, trees and text.
#include "runtime/learned/learned_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/utf8.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/managed_objects.hpp"

#include "vm/values/collector_records.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/heap_strings.hpp"
#include "vm/values/identity_table.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"

#include "runtime/canonical_json.hpp"
#include "runtime/json_document.hpp"
#include "runtime/runtime_host.hpp"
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


// Byte order of keys, as `std::string`'s `<`, without its three-way detour (the check runs
// over every member of a result). Short keys, the usual ones, are compared without a call.
inline bool key_before(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n <= 16) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]);
    }
    return a.size() < b.size();
  }
  const int c = std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// What the passages ask of a text: whether it holds a NUL byte, and whether it is UTF-8.
// Short ASCII texts (keys, ids, category names) are told in one pass without a call.
struct TextScan {
  bool nul = false;
  bool utf8 = true;
};
inline TextScan scan_text(std::string_view s) {
  if (s.size() <= 32) {
    unsigned high = 0;
    bool nul = false;
    for (char c : s) {
      high |= static_cast<uint8_t>(c);
      nul |= c == '\0';
    }
    if (high < 0x80) return {nul, true};
  }
  return {std::memchr(s.data(), 0, s.size()) != nullptr, platform::is_valid_utf8(s)};
}

// The members of an object as the library's document holds them: in byte order of the key,
// a repeated key with its last value. Objects built here are usually in order already.
void effective_members(const JsonTree& object, std::vector<const std::pair<std::string, JsonTree>*>& out) {
  out.clear();
  const auto& m = object.object;
  bool ordered = true;
  for (size_t i = 1; i < m.size() && ordered; ++i) ordered = key_before(m[i - 1].first, m[i].first);
  out.reserve(m.size());
  for (const auto& member : m) out.push_back(&member);
  if (ordered) return;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->first == out[i]->first) continue;  // a later one wins
    out[kept++] = out[i];
  }
  out.resize(kept);
}

using Member = std::pair<std::string, JsonTree>;

// Whether an object's keys ascend strictly: its members are then its effective members, in
// their own order, and need no list.
bool keys_ascend(const JsonTree& object) {
  const auto& m = object.object;
  for (size_t i = 1; i < m.size(); ++i) {
    if (!key_before(m[i - 1].first, m[i].first)) return false;
  }
  return true;
}

// `effective_members` into a list kept per nesting level, so a walk allocates a level's list
// once rather than once per object.
class MemberLists {
 public:
  const std::vector<const Member*>& of(const JsonTree& object, size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();  // a deque: lists in use stay put
    effective_members(object, levels_[depth]);
    return levels_[depth];
  }

 private:
  std::deque<std::vector<const Member*>> levels_;
};

// Bounds on the length of the compact text of a tree, and whether every string (key or value)
// is UTF-8, the one failure of writing it. Integers and structure are counted exactly, a
// string from its bytes unescaped to every byte escaped, a double from 1 to 25 bytes.
struct TextMeasure {
  uint64_t low = 0, high = 0;
  bool utf8 = true;

  static uint64_t digits(uint64_t n) {
    uint64_t d = 1;
    while (n >= 10) n /= 10, ++d;
    return d;
  }
  void exact(uint64_t n) { low += n, high += n; }
  void string(const std::string& s) { scanned(s, scan_text(s).utf8); }
  // A string whose UTF-8 check is already made.
  void scanned(const std::string& s, bool valid) {
    if (!valid) utf8 = false;
    low += s.size() + 2;
    high += 6 * s.size() + 2;
  }
  // One value's own text: a scalar whole, a container's brackets and separators (an object
  // of `members` effective members); its keys and elements are measured apart.
  void node(const JsonTree& v, size_t members) {
    switch (v.type) {
      case JsonType::Null: exact(4); return;
      case JsonType::Bool: exact(v.boolean ? 4 : 5); return;
      case JsonType::Unsigned: exact(digits(v.u)); return;
      case JsonType::Signed:
        exact(v.i < 0 ? 1 + digits(0 - static_cast<uint64_t>(v.i)) : digits(static_cast<uint64_t>(v.i)));
        return;
      case JsonType::Float: low += 1, high += 25; return;
      case JsonType::String: string(v.text); return;
      case JsonType::Array: exact(v.array.empty() ? 2 : v.array.size() + 1); return;
      case JsonType::Object: exact(members == 0 ? 2 : 2 * members + 1); return;
    }
  }
  void walk(const JsonTree& v, size_t depth = 0) {
    if (v.type == JsonType::Array) {
      node(v, 0);
      for (const JsonTree& e : v.array) walk(e, depth + 1);
    } else if (v.type == JsonType::Object) {
      const std::vector<const Member*>& members = lists.of(v, depth);
      node(v, members.size());
      for (const auto* m : members) {
        string(m->first);
        walk(m->second, depth + 1);
      }
    } else {
      node(v, 0);
    }
  }
  MemberLists lists;
};

// The writing and size checks of the compact text from its measure: 36 for a string not
// UTF-8, 17 past `max_bytes`, the writer's own codes (the text is written only when the
// bounds leave the size in doubt).
ErrorCode text_verdict(const JsonTree& tree, const TextMeasure& measure, uint64_t max_bytes) {
  if (!measure.utf8) return ErrorCode::Schema;
  if (measure.low > max_bytes) return ErrorCode::Limit;
  if (measure.high > max_bytes) {
    auto text = json_value_to_bytes(json_document_from_tree(tree));
    if (!text) return text.error();
    if (text->size() > max_bytes) return ErrorCode::Limit;
  }
  return ErrorCode::Ok;
}

// Builds on the heap the value the element reader gives for the compact text of a tree, with
// the reader's allocations in the reader's order, so charges and failures are the reader's:
// 17 for an element at depth 129, 27 for a string holding NUL (written as an escape the reader
// refuses), integers beyond 2^53 in magnitude as strings of their digits, the heap's codes.
class ValueBuilder {
 public:
  explicit ValueBuilder(const vm::Rc<vm::Heap>& heap) : heap_(heap) {}

  ErrorCode element(const JsonTree& v, uint64_t depth, vm::Slot& out) {
    if (depth >= 129) return ErrorCode::Limit;
    switch (v.type) {
      case JsonType::Null: out = vm::Slot(vm::Value::null()); return ErrorCode::Ok;
      case JsonType::Bool: out = vm::Slot(vm::Value::boolean(v.boolean)); return ErrorCode::Ok;
      case JsonType::Unsigned:
        if (v.u > kTwoTo53) return string(std::to_string(v.u), out);
        out = vm::Slot(vm::Value::number(static_cast<double>(v.u)));
        return ErrorCode::Ok;
      case JsonType::Signed:
        if (v.i < -static_cast<int64_t>(kTwoTo53)) return string(std::to_string(v.i), out);
        out = vm::Slot(vm::Value::number(static_cast<double>(v.i)));
        return ErrorCode::Ok;
      case JsonType::Float: out = vm::Slot(vm::Value::number(v.f)); return ErrorCode::Ok;
      case JsonType::String: return string(v.text, out);
      case JsonType::Array: return array(v, depth, out);
      case JsonType::Object: return object(v, depth, out);
    }
    return ErrorCode::Parse;
  }

 private:
  static bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

  ErrorCode string(std::string_view s, vm::Slot& out) {
    if (has_nul(s)) return ErrorCode::Parse;
    auto made = vm::new_string(*heap_, s);
    if (!made) return made.error();
    out = vm::Slot(vm::Value::string(std::move(*made)));
    return ErrorCode::Ok;
  }

  ErrorCode array(const JsonTree& v, uint64_t depth, vm::Slot& out) {
    auto values = vm::new_value_vec(heap_, 0, vm::kArrayBaseBytes);
    if (!values) return values.error();
    for (const JsonTree& e : v.array) {
      vm::Slot item;
      if (ErrorCode e2 = element(e, depth + 1, item); e2 != ErrorCode::Ok) return e2;
      if (ErrorCode e2 = vm::push_value(*values, std::move(item)); e2 != ErrorCode::Ok) return e2;
    }
    auto made = vm::new_array_object(std::move(*values));
    if (!made) return made.error();
    out = vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*made)));
    return ErrorCode::Ok;
  }

  ErrorCode object(const JsonTree& v, uint64_t depth, vm::Slot& out) {
    auto map = vm::new_map(heap_, 4);
    if (!map) return map.error();
    std::vector<const std::pair<std::string, JsonTree>*> members;
    effective_members(v, members);
    for (const auto* m : members) {
      if (has_nul(m->first)) return ErrorCode::Parse;
      vm::Slot member;
      if (ErrorCode e = element(m->second, depth + 1, member); e != ErrorCode::Ok) return e;
      if (vm::map_insert(*map, m->first, std::move(member), false) != ErrorCode::Ok) {
        return ErrorCode::Parse;
      }
    }
    out = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
    return ErrorCode::Ok;
  }

  const vm::Rc<vm::Heap>& heap_;
};

// The value of a tree's compact text read with the element reader, or the first failure of
// writing (36: a string not UTF-8), of the size check (17 past `max_bytes`) or of reading.
// The text itself is written only when the bounds leave the size check undecided.
ErrorCode check_text(const JsonTree& tree, uint64_t max_bytes) {
  TextMeasure measure;
  measure.walk(tree);
  return text_verdict(tree, measure, max_bytes);
}

Expected<vm::Slot, ErrorCode> tree_to_value(const JsonTree& tree, uint64_t max_bytes, vm::Vm& vm) {
  if (ErrorCode e = check_text(tree, max_bytes); e != ErrorCode::Ok) return unexpected(e);
  ValueBuilder builder(vm.heap);
  vm::Slot out;
  if (ErrorCode e = builder.element(tree, 0, out); e != ErrorCode::Ok) return unexpected(e);
  return out;
}

// The fixed part of a container's heap bound in the capture's measure: base and cell record
// for the value and its copy, an identity table entry (at most twice its count in capacity),
// two cell-list slots of 16 bytes and the collector index (6 slots of 24 bytes per node in each
// of its two arrays).
constexpr uint64_t capture_container_fixed_bytes() {
  return 2 * (vm::kArrayBaseBytes + vm::CollectorCell::kRecordBytes) +
         2 * vm::IdentityTable::kEntryBytes + 2 * 16 + 2 * 2 * 6 * 24;
}

// The tree that reading a value's canonical JSON gives, made without the text: the writer's
// failures in its order (17 past depth 256, 36 for NUL in a string or key, 37 for a cycle, a
// non-finite number or a kind without a JSON form), then 36 when a string is not UTF-8 (the
// reader's refusal). Whole numbers below 10^17 in magnitude are written without a point and
// read as integers (negative zero as 0); every other number reads back as its double.
class TreeFromValue {
 public:
  // `budget`, when given, bounds the tree: what its nodes and texts take must stay within a
  // charge the heap would take now (checked, not charged), or the read stops with 16. A value
  // that refers to one container many times takes little heap but makes a tree of every
  // reference.
  explicit TreeFromValue(vm::Heap* budget) : budget_(budget) {}

  // Measures the examples of the list read (see `measure_part`).
  void measure_list(LearnedListMeasure* list) { list_ = list; }

  // An array value read as `value` reads it at depth 0, except that each element's tree is
  // handed to `take` as soon as it is read, in order, and the list's own tree is never made.
  ErrorCode elements(const vm::Value& v, const std::function<void(JsonTree&, size_t)>& take) {
    if (!enter(v.identity())) return ErrorCode::UnsupportedValue;
    vm::SharedArray& a = *v.get<vm::Variant::Array>();
    ErrorCode e = ErrorCode::Ok;
    {
      auto guard = a.lock.lock();
      const size_t n = a.object.size();
      for (size_t i = 0; i < n && e == ErrorCode::Ok; ++i) {
        JsonTree element;
        // Only one element's tree is held at a time: the budget bounds each in turn.
        bytes_ = 0;
        next_check_ = kCheckBytes;
        e = value(a.object.slots()[i].value, 1, element);
        if (e == ErrorCode::Ok) take(element, n);
      }
    }
    chain_.pop_back();
    return e;
  }

  // `out` is a fresh (null) tree: its fields are set in place, without a temporary.
  ErrorCode value(const vm::Value& v, uint64_t depth, JsonTree& out) {
    ErrorCode e = read(v, depth, out);
    if (list_ != nullptr && depth >= 2 && e == ErrorCode::Ok) measure_part(out, depth);
    return e;
  }
  bool utf8 = true;

 private:
  ErrorCode read(const vm::Value& v, uint64_t depth, JsonTree& out) {
    if (depth > 256) return ErrorCode::Limit;
    switch (v.variant()) {
      case vm::Variant::Null: return ErrorCode::Ok;
      case vm::Variant::Bool:
        out.type = JsonType::Bool;
        out.boolean = v.as_bool();
        return ErrorCode::Ok;
      case vm::Variant::Number: return number(v.as_number(), out);
      case vm::Variant::String: return string(v.string_view(), out);
      case vm::Variant::Array: return array(v, depth, out);
      case vm::Variant::Map: return map(v, depth, out);
      default: return ErrorCode::UnsupportedValue;
    }
  }

  // A value within an example (depth 2 on, one level deeper in the result), as the result's
  // measure takes it: its count, nesting, heap bound and text bounds, the keys of an object
  // included (their texts are checked as they are read). Its elements are measured as read.
  void measure_part(const JsonTree& v, uint64_t depth) {
    LearnedListMeasure& m = *list_;
    ++m.values;
    m.depth = std::max(m.depth, depth + 1);
    auto exact = [&m](uint64_t n) { m.text_low += n, m.text_high += n; };
    switch (v.type) {
      case JsonType::Null: exact(4); return;
      case JsonType::Bool: exact(v.boolean ? 4 : 5); return;
      case JsonType::Unsigned:
        if (v.u > kTwoTo53) m.valid = false;  // the result makes it a double
        exact(TextMeasure::digits(v.u));
        return;
      case JsonType::Signed:
        if (v.i < -static_cast<int64_t>(kTwoTo53)) m.valid = false;
        exact(1 + TextMeasure::digits(0 - static_cast<uint64_t>(v.i)));
        return;
      case JsonType::Float: m.text_low += 1, m.text_high += 25; return;
      case JsonType::String:
        list_text(v.text.size(), 2);
        m.bytes = vm::saturating_add(m.bytes, 2 * vm::IdentityTable::kEntryBytes);
        return;
      case JsonType::Array: {
        const uint64_t n = v.array.size();
        exact(n == 0 ? 2 : n + 1);
        list_container(vm::kSlotChargeBytes, n, 2 * n);
        return;
      }
      case JsonType::Object: {
        const uint64_t n = v.object.size();
        list_object(n);
        for (const Member& member : v.object) list_text(member.first.size(), 1);
        return;
      }
    }
  }
  // The parts of `CaptureMeasure` below, on the list's figures.
  void list_text(uint64_t size, uint64_t copies) {
    LearnedListMeasure& m = *list_;
    m.bytes = vm::saturating_add(m.bytes, copies * (size + 1));
    m.text_low += size + 2;
    m.text_high += 6 * size + 2;
  }
  void list_container(uint64_t element_bytes, uint64_t n, uint64_t read_capacity) {
    LearnedListMeasure& m = *list_;
    ++m.containers;
    m.bytes = vm::saturating_add(m.bytes, capture_container_fixed_bytes());
    m.bytes = vm::saturating_add(m.bytes, element_bytes * (n + read_capacity));
  }
  void list_object(uint64_t n) {
    LearnedListMeasure& m = *list_;
    m.text_low += n == 0 ? 2 : 2 * n + 1;
    m.text_high += n == 0 ? 2 : 2 * n + 1;
    list_container(vm::MapEntry::kAccountedBytes, n, std::max<uint64_t>(4, 2 * n));
    m.bytes = vm::saturating_add(m.bytes, 4 * n * vm::kMapIndexCellBytes);
  }

 public:
  // After the list is read: each example as the result holds it, a {features, id, target}
  // record at depth 2 (its parts are measured already).
  void measure_examples(uint64_t examples) {
    LearnedListMeasure& m = *list_;
    m.examples = examples;
    for (uint64_t i = 0; i < examples; ++i) {
      ++m.values;
      m.depth = std::max<uint64_t>(m.depth, 2);
      list_object(3);
      for (std::string_view key : {"features", "id", "target"}) list_text(key.size(), 1);
    }
  }

 private:
  static ErrorCode number(double x, JsonTree& out) {
    if (!std::isfinite(x)) return ErrorCode::UnsupportedValue;
    const double m = std::fabs(x);
    if (m < 1e17 && std::floor(m) == m) {
      const int64_t n = x < 0 ? static_cast<int64_t>(x) : 0;
      if (n < 0) {
        out.type = JsonType::Signed;
        out.i = n;
      } else {
        out.type = JsonType::Unsigned;
        out.u = static_cast<uint64_t>(m);
      }
    } else {
      out.type = JsonType::Float;
      out.f = x;
    }
    return ErrorCode::Ok;
  }
  // The checks of a text (a key or a string value) before it is copied.
  ErrorCode check_text(std::string_view s) {
    const TextScan scan = scan_text(s);
    if (scan.nul) return ErrorCode::Schema;
    if (!scan.utf8) utf8 = false;
    return ErrorCode::Ok;
  }
  ErrorCode text(std::string_view s, std::string& out) {
    if (ErrorCode e = check_text(s); e != ErrorCode::Ok) return e;
    if (ErrorCode e = grow_text(s.size()); e != ErrorCode::Ok) return e;
    out.assign(s);
    return ErrorCode::Ok;
  }
  // Counts n more bytes of tree before they are made; with a budget, checked each time the
  // tree has grown by kCheckBytes more (a large part at once is checked before it is made).
  static constexpr uint64_t kCheckBytes = 64 * 1024;
  ErrorCode grow(uint64_t n) {
    bytes_ = vm::saturating_add(bytes_, n);
    if (budget_ == nullptr || bytes_ < next_check_) return ErrorCode::Ok;
    next_check_ = vm::saturating_add(bytes_, kCheckBytes);
    return vm::heap_has_room(*budget_, bytes_) ? ErrorCode::Ok : ErrorCode::Oom;
  }
  // A text's own storage, beyond what the string holds in place.
  ErrorCode grow_text(size_t size) { return grow(size < sizeof(std::string) ? 0 : size + 1); }
  ErrorCode string(std::string_view s, JsonTree& out) {
    out.type = JsonType::String;
    return text(s, out.text);
  }
  bool enter(const void* id) {
    if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) return false;
    chain_.push_back(id);
    return true;
  }
  ErrorCode array(const vm::Value& v, uint64_t depth, JsonTree& out) {
    if (!enter(v.identity())) return ErrorCode::UnsupportedValue;
    vm::SharedArray& a = *v.get<vm::Variant::Array>();
    ErrorCode e = ErrorCode::Ok;
    {
      auto guard = a.lock.lock();
      out.type = JsonType::Array;
      e = grow(uint64_t{sizeof(JsonTree)} * a.object.size());
      if (e == ErrorCode::Ok) out.array.resize(a.object.size());
      for (size_t i = 0; i < out.array.size() && e == ErrorCode::Ok; ++i) {
        e = value(a.object.slots()[i].value, depth + 1, out.array[i]);
      }
    }
    chain_.pop_back();
    return e;
  }
  ErrorCode map(const vm::Value& v, uint64_t depth, JsonTree& out) {
    if (!enter(v.identity())) return ErrorCode::UnsupportedValue;
    vm::SharedMap& m = *v.get<vm::Variant::Map>();
    ErrorCode e = ErrorCode::Ok;
    {
      auto guard = m.lock.lock();
      // One list per nesting level, kept across the maps of that level.
      while (orders_.size() <= depth) orders_.emplace_back();
      std::vector<const vm::MapEntry*>& order = orders_[depth];
      order.clear();
      order.reserve(m.object.entries.size());
      bool ordered = true;
      for (const vm::MapEntry& entry : m.object.entries) {
        ordered = ordered && (order.empty() || key_before(order.back()->key->view(), entry.key->view()));
        order.push_back(&entry);
      }
      // A map's keys are distinct: one already in byte order needs no sort.
      if (!ordered) {
        std::sort(order.begin(), order.end(), [](const vm::MapEntry* a, const vm::MapEntry* b) {
          return a->key->view() < b->key->view();
        });
      }
      out.type = JsonType::Object;
      // Filled one by one, each member made in place with its key (resize would
      // default-construct members, which some compilers refuse for a pair holding the JSON
      // value); the reserved room keeps the members in place while values are filled in.
      e = grow(uint64_t{sizeof(Member)} * order.size());
      if (e == ErrorCode::Ok) out.object.reserve(order.size());
      for (size_t i = 0; i < order.size() && e == ErrorCode::Ok; ++i) {
        const std::string_view key = order[i]->key->view();
        if ((e = check_text(key)) != ErrorCode::Ok) break;
        if ((e = grow_text(key.size())) != ErrorCode::Ok) break;
        Member& member = out.object.emplace_back(std::piecewise_construct,
                                                 std::forward_as_tuple(key.data(), key.size()),
                                                 std::forward_as_tuple());
        if ((e = value(order[i]->value.value, depth + 1, member.second)) != ErrorCode::Ok) break;
      }
    }
    chain_.pop_back();
    return e;
  }

  std::vector<const void*> chain_;
  std::deque<std::vector<const vm::MapEntry*>> orders_;  // a deque: lists in use stay put
  LearnedListMeasure* list_ = nullptr;
  vm::Heap* budget_;
  uint64_t bytes_ = 0;
  uint64_t next_check_ = kCheckBytes;
};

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

Expected<JsonTree, ErrorCode> vm_value_to_json_tree(const vm::Value& value, vm::Heap* budget) {
  TreeFromValue reader(budget);
  JsonTree tree;
  if (ErrorCode e = reader.value(value, 0, tree); e != ErrorCode::Ok) return unexpected(e);
  if (!reader.utf8) return unexpected(ErrorCode::Schema);
  return tree;
}

Expected<JsonTree, ErrorCode> vm_value_to_json_tree(const vm::Value& value,
                                                    LearnedListMeasure& list, vm::Heap* budget) {
  list = LearnedListMeasure{};
  list.valid = true;
  TreeFromValue reader(budget);
  reader.measure_list(&list);
  JsonTree tree;
  if (ErrorCode e = reader.value(value, 0, tree); e != ErrorCode::Ok) return unexpected(e);
  if (!reader.utf8) return unexpected(ErrorCode::Schema);
  // Only a list of examples of three parts each is taken as measured.
  if (tree.type != JsonType::Array) list.valid = false;
  for (const JsonTree& e : tree.array) {
    const size_t parts = e.type == JsonType::Array    ? e.array.size()
                         : e.type == JsonType::Object ? e.object.size()
                                                      : 0;
    if (parts != 3) list.valid = false;
  }
  if (list.valid) reader.measure_examples(tree.array.size());
  return tree;
}

ErrorCode vm_list_to_json_elements(const vm::Value& value, LearnedListMeasure& list,
                                   const std::function<void(JsonTree&, size_t)>& take,
                                   vm::Heap* budget) {
  list = LearnedListMeasure{};
  list.valid = true;
  TreeFromValue reader(budget);
  reader.measure_list(&list);
  uint64_t count = 0;
  ErrorCode e = reader.elements(value, [&](JsonTree& element, size_t n) {
    const size_t parts = element.type == JsonType::Array    ? element.array.size()
                         : element.type == JsonType::Object ? element.object.size()
                                                            : 0;
    if (parts != 3) list.valid = false;
    ++count;
    take(element, n);
  });
  if (e != ErrorCode::Ok) return e;
  if (!reader.utf8) return ErrorCode::Schema;
  if (list.valid) reader.measure_examples(count);
  return ErrorCode::Ok;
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
    if (!finite_numbers(tree)) return unexpected(ErrorCode::Schema);
    auto value = tree_to_value(tree, UINT64_MAX, vm);
    if (!value) return unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// ---- The result in the program's own frozen form ----------------------------------------------

namespace {
//
// The dispatcher's exit path would capture the value read from the record's text: a second
// graph of frozen maps and arrays, each value string copied (the keys are the read map's
// own), one unit of the instruction budget per value, and a "snapshot" derivation node on the
// result. The value read here is fresh and reachable from nowhere else, so when that copy
// would succeed the result is built in its final form at once: the same constructors at the
// same capacities, so the result is charged what the copy is, with the same instruction
// charge and node. When the copy might fail (the budget, the cancel flag, its nesting, or the
// memory the value and its copy need at once) the value is read and copied as the exit path
// does, so every failure keeps its code and its point.

// Nesting at which the capture fails with 17.
constexpr uint64_t kCaptureMaxDepth = 64;

// What reading a tree and capturing the value take: the values captured, the deepest
// nesting, and an upper bound on the heap bytes the value and its copy hold at once (their
// buffers at the reader's grown capacities and at exact ones, strings, the copy's identity
// tables, two collector cells per container and the collector's index for them).
struct CaptureMeasure {
  uint64_t values = 0;
  uint64_t depth = 0;
  uint64_t containers = 0;
  uint64_t bytes = 0;
  bool plain = true;  // no NUL in a text and no integer read as digits: the reader gives a value

  // A text made `copies` times (a key once, a value string in the value and its copy), and
  // its part of the compact text's bounds, from one scan of its bytes.
  void text(const std::string& s, uint64_t copies) {
    const TextScan scan = scan_text(s);
    if (scan.nul) plain = false;
    bytes = vm::saturating_add(bytes, copies * (s.size() + 1));
    text_measure.scanned(s, scan.utf8);
  }
  void container(uint64_t element_bytes, uint64_t n, uint64_t read_capacity) {
    ++containers;
    // base and cell record for each of the two, the elements at both capacities, an identity
    // table entry (at most twice its count in capacity), two cell-list slots of 16 bytes and
    // the collector index (6 slots of 24 bytes per node in each of its two arrays).
    bytes = vm::saturating_add(bytes, capture_container_fixed_bytes());
    bytes = vm::saturating_add(bytes, element_bytes * (n + read_capacity));
  }
  // Also the result's preparation (`prepare_result`) in the same walk: integers beyond 2^53
  // in magnitude become doubles before they are measured, and `finite` is cleared by a
  // non-finite double anywhere, a member a later one of its key hides included.
  void walk(JsonTree& v, uint64_t d) {
    ++values;
    depth = std::max(depth, d);
    switch (v.type) {
      case JsonType::Unsigned:
        if (v.u > kTwoTo53) v.f = static_cast<double>(v.u), v.type = JsonType::Float;
        break;
      case JsonType::Signed:
        if (v.i < -static_cast<int64_t>(kTwoTo53)) v.f = static_cast<double>(v.i), v.type = JsonType::Float;
        break;
      case JsonType::Float:
        if (!std::isfinite(v.f)) finite = false;
        break;
      default: break;
    }
    if (v.type != JsonType::Object && v.type != JsonType::String) text_measure.node(v, 0);
    switch (v.type) {
      case JsonType::String:
        text(v.text, 2);
        bytes = vm::saturating_add(bytes, 2 * vm::IdentityTable::kEntryBytes);
        return;
      case JsonType::Array: {
        const uint64_t n = v.array.size();
        container(vm::kSlotChargeBytes, n, 2 * n);
        for (JsonTree& e : v.array) walk(e, d + 1);
        return;
      }
      case JsonType::Object: {
        if (keys_ascend(v)) {
          object_members(v, v.object.size());
          for (Member& m : v.object) member(m, d);
          return;
        }
        ordered = false;
        // A hidden member is prepared too (a non-finite double in it refuses the record).
        for (Member& m : v.object) {
          if (!prepare_result(m.second)) finite = false;
        }
        const std::vector<const Member*>& members = member_lists.of(v, d);
        object_members(v, members.size());
        for (const auto* m : members) member(const_cast<Member&>(*m), d);
        return;
      }
      default: return;
    }
  }
  void object_members(const JsonTree& v, uint64_t n) {
    text_measure.node(v, n);
    // The reader's map grows from 4 entries and keeps an index of up to 4 cells an entry.
    container(vm::MapEntry::kAccountedBytes, n, std::max<uint64_t>(4, 2 * n));
    bytes = vm::saturating_add(bytes, 4 * n * vm::kMapIndexCellBytes);
  }
  void member(Member& m, uint64_t d) {
    text(m.first, 1);
    if (d == 0 && !lists.empty() && measured_list(m)) return;
    walk(m.second, d + 1);
  }
  // A list of the top level measured when read: its own node as `walk` takes it, then its
  // examples' figures as given.
  bool measured_list(const Member& m) {
    const JsonTree& v = m.second;
    for (const LearnedListHint& hint : lists) {
      const LearnedListMeasure* l = hint.measure;
      if (hint.key != m.first || l == nullptr || !l->valid || v.type != JsonType::Array ||
          v.array.size() != l->examples) {
        continue;
      }
      ++values;
      depth = std::max<uint64_t>(depth, 1);
      text_measure.node(v, 0);
      container(vm::kSlotChargeBytes, v.array.size(), 2 * v.array.size());
      values += l->values;
      depth = std::max(depth, l->depth);
      containers += l->containers;
      bytes = vm::saturating_add(bytes, l->bytes);
      text_measure.low += l->text_low;
      text_measure.high += l->text_high;
      return true;
    }
    return false;
  }
  std::span<const LearnedListHint> lists;  // the record's lists measured when read
  MemberLists member_lists;
  TextMeasure text_measure;  // the compact text's bounds, measured in the same walk
  bool finite = true;        // no non-finite double: the record has a text
  bool ordered = true;       // every object's keys ascend: its members are its own list
};

// Builds the capture's copy directly: frozen maps and arrays at exact capacities, a string
// for every value text and every key, in the reader's member order. The tree is used up on
// the way: each container's part of it is released as soon as its value is made, so the
// value's allocations reuse the tree's memory instead of touching fresh pages.
class FrozenBuilder {
 public:
  // `ordered`: every object's keys ascend (measured), so members are taken as they stand.
  FrozenBuilder(const vm::Rc<vm::Heap>& heap, bool ordered) : heap_(heap), ordered_(ordered) {}

  // The value of a scalar that is no string (nothing to make on the heap).
  static vm::Value plain_scalar(const JsonTree& v) {
    switch (v.type) {
      case JsonType::Bool: return vm::Value::boolean(v.boolean);
      case JsonType::Unsigned: return vm::Value::number(static_cast<double>(v.u));
      case JsonType::Signed: return vm::Value::number(static_cast<double>(v.i));
      case JsonType::Float: return vm::Value::number(v.f);
      default: return vm::Value::null();
    }
  }

  ErrorCode element(JsonTree& v, vm::Slot& out, size_t depth = 0) {
    switch (v.type) {
      case JsonType::Null: out = vm::Slot(vm::Value::null()); return ErrorCode::Ok;
      case JsonType::Bool: out = vm::Slot(vm::Value::boolean(v.boolean)); return ErrorCode::Ok;
      case JsonType::Unsigned:
        out = vm::Slot(vm::Value::number(static_cast<double>(v.u)));
        return ErrorCode::Ok;
      case JsonType::Signed:
        out = vm::Slot(vm::Value::number(static_cast<double>(v.i)));
        return ErrorCode::Ok;
      case JsonType::Float: out = vm::Slot(vm::Value::number(v.f)); return ErrorCode::Ok;
      case JsonType::String: {
        auto made = vm::new_string(*heap_, v.text);
        if (!made) return made.error();
        out = vm::Slot(vm::Value::string(std::move(*made)));
        return ErrorCode::Ok;
      }
      case JsonType::Array: return array(v, out, depth);
      case JsonType::Object: return object(v, out, depth);
    }
    return ErrorCode::Parse;
  }

 private:
  ErrorCode array(JsonTree& v, vm::Slot& out, size_t depth) {
    auto made = vm::new_array_with_capacity(heap_, v.array.size());
    if (!made) return made.error();
    const size_t n = v.array.size();
    for (size_t i = 0; i < n;) {
      if (holds_container(v.array[i])) {
        vm::Slot item;
        if (ErrorCode e2 = element(v.array[i], item, depth + 1); e2 != ErrorCode::Ok) return e2;
        release(v.array[i]);
        if (ErrorCode e2 = vm::push_value(made->slots(), std::move(item)); e2 != ErrorCode::Ok) {
          return e2;
        }
        ++i;
        continue;
      }
      // A run of elements without containers (within the made capacity, pushing charges
      // nothing): their strings are made in batches, in the order one after the other makes
      // them, at most kStringBatch at a time.
      texts_.clear();
      size_t end = i;
      for (; end < n && !holds_container(v.array[end]) && texts_.size() < kStringBatch; ++end) {
        if (v.array[end].type == JsonType::String) texts_.push_back(v.array[end].text);
      }
      strings_.resize(texts_.size());
      if (!texts_.empty()) {
        size_t made_strings = 0;
        if (ErrorCode e = vm::new_strings(*heap_, texts_.data(), texts_.size(), strings_.data(),
                                          &made_strings);
            e != ErrorCode::Ok) {
          strings_.clear();
          return e;
        }
      }
      for (size_t s = 0; i < end; ++i) {
        JsonTree& e = v.array[i];
        vm::Slot item(e.type == JsonType::String ? vm::Value::string(std::move(strings_[s++]))
                                                 : plain_scalar(e));
        if (e.type == JsonType::String) release(e);
        if (ErrorCode e2 = made->slots().push(std::move(item)); e2 != ErrorCode::Ok) {
          strings_.clear();
          return e2;
        }
      }
    }
    made->frozen = true;
    out = vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*made)));
    return ErrorCode::Ok;
  }

  ErrorCode object(JsonTree& v, vm::Slot& out, size_t depth) {
    if (ordered_) {
      return members(v.object.size(), [&v](size_t i) { return &v.object[i]; }, out, depth);
    }
    const std::vector<const Member*>& list = lists_.of(v, depth);
    return members(list.size(), [&list](size_t i) { return list[i]; }, out, depth);
  }

  // A part of the tree whose value is made: its memory goes back at once.
  static void release(JsonTree& v) { v = JsonTree(); }

  static bool holds_container(const JsonTree& v) {
    return v.type == JsonType::Array || v.type == JsonType::Object;
  }
  static bool holds_heap_value(const JsonTree& v) {
    return holds_container(v) || v.type == JsonType::String;
  }

  template <class At>
  ErrorCode members(size_t n, At at, vm::Slot& out, size_t depth) {
    auto map = vm::new_map(heap_, n);
    if (!map) return map.error();
    for (size_t i = 0; i < n;) {
      // The member lists point into the builder's own tree.
      Member* m = const_cast<Member*>(at(i));
      if (holds_container(m->second)) {
        auto key = vm::new_string(*heap_, m->first);
        if (!key) return key.error();
        vm::Slot member;
        if (ErrorCode e = element(m->second, member, depth + 1); e != ErrorCode::Ok) return e;
        release(m->second);
        if (ErrorCode e = map->entries.push(vm::MapEntry{std::move(*key), std::move(member)});
            e != ErrorCode::Ok) {
          return e;
        }
        ++i;
        continue;
      }
      // A run of members without containers: their keys and text values are made in one
      // batch, in the order one member after the other makes them.
      texts_.clear();
      size_t end = i;
      for (; end < n && !holds_container(at(end)->second); ++end) {
        texts_.push_back(at(end)->first);
        if (at(end)->second.type == JsonType::String) texts_.push_back(at(end)->second.text);
      }
      strings_.resize(texts_.size());
      size_t made = 0;
      if (ErrorCode e = vm::new_strings(*heap_, texts_.data(), texts_.size(), strings_.data(), &made);
          e != ErrorCode::Ok) {
        strings_.clear();
        return e;
      }
      for (size_t s = 0; i < end; ++i) {
        const JsonTree& v = at(i)->second;
        vm::Rc<vm::StringObject> key = std::move(strings_[s++]);
        // A scalar: nothing is charged.
        vm::Value member = v.type == JsonType::String ? vm::Value::string(std::move(strings_[s++]))
                                                      : plain_scalar(v);
        // Within the capacity the map was made with: nothing is charged either.
        if (ErrorCode e = map->entries.push(vm::MapEntry{std::move(key), vm::Slot(std::move(member))});
            e != ErrorCode::Ok) {
          strings_.clear();
          return e;
        }
      }
    }
    map->frozen = true;
    out = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
    return ErrorCode::Ok;
  }

  // The most strings of an array made in one batch.
  static constexpr size_t kStringBatch = 64;

  const vm::Rc<vm::Heap>& heap_;
  bool ordered_;
  MemberLists lists_;
  // A run's texts and the strings made of them.
  std::vector<std::string_view> texts_;
  std::vector<vm::Rc<vm::StringObject>> strings_;
};

// Whether the exit path's capture of the value read from a tree so measured surely succeeds:
// the flag clear, the budget and the nesting enough, and the value, its copy and what the
// heap and collector already hold within the heap's limit.
bool capture_surely_fits(vm::Vm& vm, const CaptureMeasure& m) {
  if (!m.plain || m.depth >= kCaptureMaxDepth) return false;
  if (vm.cancel_flag && vm.cancel_flag->is_set()) return false;
  if (vm.instructions >= vm.instruction_limit || vm.instruction_limit - vm.instructions < m.values) {
    return false;
  }
  uint64_t nodes = 0;
  if (vm.collector_owner) nodes = vm.collector_owner->reserved_nodes_total.load(std::memory_order_acquire);
  vm::Heap& heap = *vm.heap;
  auto guard = heap.lock.lock("heap lock poisoned");
  // The cell list may double from its present length; the collector index may be rebuilt at
  // twice the nodes it covers while the old one is held.
  uint64_t need = vm::saturating_add(m.bytes, 16 * static_cast<uint64_t>(heap.cells.size()));
  need = vm::saturating_add(need, 2 * 6 * 24 * nodes);
  need = vm::saturating_add(need, uint64_t{1} << 16);  // the derivation node and small tables
  return heap.used <= heap.limit && heap.limit - heap.used >= need;
}

// What the capture adds to the copy it made: the "snapshot" node of a value that had no
// links, and then the instruction units (which fit), so a refusal leaves the count alone.
ErrorCode finish_as_captured(vm::Vm& vm, uint64_t values, vm::Slot& result) {
  if (ErrorCode e = vm::attach_snapshot_node(vm, result); e != ErrorCode::Ok) return e;
  vm.instructions += values;
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode learned_captured_result(JsonTree record, vm::Vm& vm, vm::Slot& result) {
  return learned_captured_result(std::move(record), vm, result, {});
}

bool learned_list_measures_agree(JsonTree record, std::span<const LearnedListHint> lists) {
  JsonTree copy = record;
  CaptureMeasure full, given;
  full.walk(record, 0);
  given.lists = lists;
  given.walk(copy, 0);
  return full.values == given.values && full.depth == given.depth &&
         full.containers == given.containers && full.bytes == given.bytes &&
         full.plain == given.plain && full.finite == given.finite &&
         full.ordered == given.ordered && full.text_measure.low == given.text_measure.low &&
         full.text_measure.high == given.text_measure.high &&
         full.text_measure.utf8 == given.text_measure.utf8 && json_tree_equal(record, copy);
}

ErrorCode learned_captured_result(JsonTree record, vm::Vm& vm, vm::Slot& result,
                                  std::span<const LearnedListHint> lists) {
  CaptureMeasure measure;
  measure.lists = lists;
  measure.walk(record, 0);
  if (!measure.finite) return ErrorCode::Schema;
  if (ErrorCode e = text_verdict(record, measure.text_measure, kLearnedResultMaxBytes);
      e != ErrorCode::Ok) {
    return e;
  }
  if (capture_surely_fits(vm, measure)) {
    FrozenBuilder builder(vm.heap, measure.ordered);
    vm::Slot made;
    ErrorCode e = builder.element(record, made);
    if (e == ErrorCode::Ok) e = finish_as_captured(vm, measure.values, made);
    if (e == ErrorCode::Ok) result = std::move(made);
    // Only another thread's use of the heap meanwhile can refuse the copy (16), and the copy
    // made so far goes with it. The long way needs more memory at every point, so the same
    // use of the heap, a little earlier, refuses its read with the same code and an unchanged
    // count: that is the outcome given (the tree is used up, so it cannot be read again).
    return e;
  }
  ValueBuilder builder(vm.heap);
  vm::Slot read;
  if (ErrorCode e = builder.element(record, 0, read); e != ErrorCode::Ok) return e;
  result = std::move(read);
  return finish_host_result(vm, result);
}

ErrorCode learned_result(JsonTree record, vm::Vm& vm, vm::Slot& result) {
  if (!prepare_result(record)) return ErrorCode::Schema;
  auto value = tree_to_value(record, kLearnedResultMaxBytes, vm);
  if (!value) return value.error();
  result = std::move(*value);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime::learned

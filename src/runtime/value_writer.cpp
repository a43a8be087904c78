// The two value writers: canonical JSON and the runtime's compact JSON text. They share the
// walk, the key order and the number text, and differ in limits, codes and string escapes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/json.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

using vm::MapEntry;
using vm::SharedArray;
using vm::SharedMap;
using vm::Value;
using vm::Variant;

void append_number_text(std::string& out, double x) {
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  if (x < 0) out += '-';
  const double m = std::fabs(x);
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, m, std::chars_format::scientific, 16);
  const char* e = std::find(static_cast<const char*>(sci), static_cast<const char*>(r.ptr), 'e');
  int exponent = 0;
  const char* q = e + 1;
  const bool negative = *q == '-';
  if (*q == '+' || *q == '-') ++q;
  std::from_chars(q, r.ptr, exponent);
  if (negative) exponent = -exponent;
  if (exponent >= -4 && exponent <= 16) {
    char fixed[40];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, m, std::chars_format::fixed,
                           16 - exponent);
    const char* end = f.ptr;
    if (std::find(static_cast<const char*>(fixed), end, '.') != end) {
      while (end[-1] == '0') --end;
      if (end[-1] == '.') --end;
    }
    out.append(fixed, static_cast<size_t>(end - fixed));
    return;
  }
  const char* end = e;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  out.append(sci, static_cast<size_t>(end - sci));
  out += 'e';
  out += exponent >= 0 ? '+' : '-';
  const int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

namespace {

struct WriterRules {
  uint64_t max_depth;          // deepest depth written
  ErrorCode refused;           // cycles, non-finite numbers and other kinds
  bool canonical;              // canonical escapes, "-0", NUL refused
};

constexpr WriterRules kCanonical{256, ErrorCode::UnsupportedValue, true};
constexpr WriterRules kCompact{128, ErrorCode::UnsupportedOperation, false};

bool key_less(const MapEntry* a, const MapEntry* b) {
  // char_traits<char> compares as unsigned bytes, and a prefix sorts first.
  return a->key->view() < b->key->view();
}

// The bytes a string takes in the writer's escapes, quotes included.
uint64_t escaped_length(std::string_view s, bool canonical) {
  uint64_t n = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (c == '"' || c == '\\') {
      n += 1;
    } else if (canonical && (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')) {
      n += 1;
    } else {
      n += 5;
    }
  }
  return n;
}

// The most bytes a number's text takes ("-1.7976931348623157e+308" is 24).
constexpr size_t kMostNumberBytes = 32;

class Writer {
 public:
  // `budget`, when given, bounds the output: its storage is never larger than a charge the
  // heap would take now (checked, not charged), and the write stops with 16 as soon as the
  // text would pass what the budget has left.
  Writer(const WriterRules& rules, vm::Heap* budget) : rules_(rules), budget_(budget) {
    chain_.reserve(rules.max_depth + 1);
  }
  // At most `most` bytes of text are kept: past them the value is still walked, for the
  // failures a full write would give first, and `finish` gives 17.
  void keep_at_most(uint64_t most) { most_ = most; }

  ErrorCode value(const Value& v, uint64_t depth) {
    if (depth > rules_.max_depth) return ErrorCode::Limit;
    switch (v.variant()) {
      case Variant::Null: return token("null");
      case Variant::Bool: return token(v.as_bool() ? "true" : "false");
      case Variant::Number: {
        const double x = v.as_number();
        if (!std::isfinite(x)) return rules_.refused;
        if (x == 0 && !rules_.canonical) return token("0");
        if (passed_most_) return kOk;
        if ((budget_ != nullptr && out.capacity() - out.size() < kMostNumberBytes) ||
            (most_ != kNoMost && out.size() + kMostNumberBytes > most_)) {
          // Near the end of the storage: the text is measured before room is made for it.
          std::string text;
          append_number_text(text, x);
          return token(text);
        }
        append_number_text(out, x);
        return kOk;
      }
      case Variant::String: return string(v.string_view());
      case Variant::Array: return array(v, depth);
      case Variant::Map: return map(v, depth);
      default: return rules_.refused;
    }
  }

  // A string alone, as `value` writes it.
  ErrorCode string(std::string_view s) {
    if (rules_.canonical && std::memchr(s.data(), 0, s.size()) != nullptr) {
      return ErrorCode::Schema;
    }
    if (passed_most_) return kOk;
    if ((budget_ != nullptr && out.capacity() - out.size() < 6 * s.size() + 2) ||
        (most_ != kNoMost && out.size() + 6 * s.size() + 2 > most_)) {
      const uint64_t n = escaped_length(s, rules_.canonical);
      if (past_most(n)) return kOk;
      if (ErrorCode e = room(n); e != kOk) return e;
    }
    platform::append_json_string(
        out, s, rules_.canonical ? platform::JsonControls::Short : platform::JsonControls::Hex);
    return kOk;
  }

  // The text written; with a budget, 16 unless the whole of it fits (a short text held in
  // the string itself was never checked on the way).
  Expected<std::string, ErrorCode> finish() {
    if (passed_most_) return unexpected(ErrorCode::Limit);
    if (budget_ != nullptr && !vm::heap_has_room(*budget_, out.size())) {
      return unexpected(ErrorCode::Oom);
    }
    return std::move(out);
  }

  std::string out;

 private:
  static constexpr ErrorCode kOk = ErrorCode::Ok;

  // Room for n more bytes of output. Without a budget the string grows as it does; with one,
  // growth doubles, or takes as much of the doubling as the budget has room for (halving
  // the extra until it fits, so growth near the end of the budget stays geometric), and
  // gives 16 when what is needed does not fit.
  ErrorCode room(uint64_t n) {
    if (budget_ == nullptr || out.capacity() - out.size() >= n) return kOk;
    const uint64_t need = out.size() + n;
    uint64_t want = std::max<uint64_t>(need, 2 * uint64_t{out.capacity()});
    if (!vm::heap_has_room(*budget_, want)) {
      uint64_t extra = (want - need) / 2;
      while (extra > 0 && !vm::heap_has_room(*budget_, need + extra)) extra /= 2;
      if (extra == 0 && !vm::heap_has_room(*budget_, need)) return ErrorCode::Oom;
      want = need + extra;
    }
    // A fresh string of exactly `want` (reserve on the string itself may round up to
    // twice its capacity, past what was checked).
    std::string grown;
    grown.reserve(want);
    grown.append(out);
    out.swap(grown);
    return kOk;
  }
  // Whether n more bytes pass the most that is kept (the text is then dropped for good).
  bool past_most(uint64_t n) {
    if (!passed_most_ && most_ != kNoMost && out.size() + n > most_) {
      passed_most_ = true;
      std::string().swap(out);
    }
    return passed_most_;
  }
  ErrorCode push(char c) {
    if (past_most(1)) return kOk;
    if (ErrorCode e = room(1); e != kOk) return e;
    out += c;
    return kOk;
  }
  ErrorCode token(std::string_view t) {
    if (past_most(t.size())) return kOk;
    if (ErrorCode e = room(t.size()); e != kOk) return e;
    out += t;
    return kOk;
  }

  // Pushes a container on the chain of open containers; a cycle is refused.
  bool enter(const void* id) {
    if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) return false;
    chain_.push_back(id);
    return true;
  }

  ErrorCode array(const Value& v, uint64_t depth) {
    if (!enter(v.identity())) return rules_.refused;
    SharedArray& a = *v.get<Variant::Array>();
    ErrorCode e = kOk;
    {
      auto guard = a.lock.lock();
      e = push('[');
      bool first = true;
      for (const vm::Slot& s : a.object.slots()) {
        if (e != kOk || (!first && (e = push(',')) != kOk)) break;
        first = false;
        if ((e = value(s.value, depth + 1)) != kOk) break;
      }
      if (e == kOk) e = push(']');
    }
    chain_.pop_back();
    return e;
  }

  ErrorCode map(const Value& v, uint64_t depth) {
    if (!enter(v.identity())) return rules_.refused;
    SharedMap& m = *v.get<Variant::Map>();
    ErrorCode e = kOk;
    {
      auto guard = m.lock.lock();
      std::vector<const MapEntry*> order;
      order.reserve(m.object.entries.size());
      for (const MapEntry& entry : m.object.entries) order.push_back(&entry);
      if (order.size() <= 20) {
        for (size_t i = 1; i < order.size(); ++i) {
          const MapEntry* x = order[i];
          size_t j = i;
          for (; j > 0 && key_less(x, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = x;
        }
      } else {
        std::sort(order.begin(), order.end(), key_less);
      }
      e = push('{');
      for (size_t i = 0; i < order.size() && e == kOk; ++i) {
        if (i && (e = push(',')) != kOk) break;
        if ((e = string(order[i]->key->view())) != kOk) break;
        if ((e = push(':')) != kOk) break;
        e = value(order[i]->value.value, depth + 1);
      }
      if (e == kOk) e = push('}');
    }
    chain_.pop_back();
    return e;
  }

  static constexpr uint64_t kNoMost = ~uint64_t{0};
  const WriterRules& rules_;
  vm::Heap* budget_;
  uint64_t most_ = kNoMost;
  bool passed_most_ = false;
  std::vector<const void*> chain_;
};

Expected<std::string, ErrorCode> write_with(const Value& value, const WriterRules& rules,
                                            vm::Heap* budget) {
  Writer w(rules, budget);
  if (ErrorCode e = w.value(value, 0); e != ErrorCode::Ok) return unexpected(e);
  return w.finish();
}

}  // namespace

Expected<std::string, ErrorCode> value_to_canonical_json(const Value& value) {
  return write_with(value, kCanonical, nullptr);
}

Expected<std::string, ErrorCode> value_to_canonical_json(const Value& value, vm::Heap& budget) {
  return write_with(value, kCanonical, &budget);
}

Expected<std::string, ErrorCode> value_to_canonical_json_within(const Value& value, uint64_t most) {
  Writer w(kCanonical, nullptr);
  w.keep_at_most(most);
  if (ErrorCode e = w.value(value, 0); e != ErrorCode::Ok) return unexpected(e);
  return w.finish();
}

Expected<std::string, ErrorCode> text_to_canonical_json(std::string_view text, vm::Heap* budget) {
  Writer w(kCanonical, budget);
  if (ErrorCode e = w.string(text); e != ErrorCode::Ok) return unexpected(e);
  return w.finish();
}

Expected<std::string, ErrorCode> value_to_json_text(const Value& value) {
  return write_with(value, kCompact, nullptr);
}

}  // namespace tuvo::runtime

// The JSON reader: one pass over the text, no backtracking.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vm/builtins/budget_buffer.hpp"
#include "vm/builtins/decimal_text.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/unicode_case.hpp"
#include "vm/managed_objects.hpp"
#include "vm/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kParse = ErrorCode::Parse;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer literal (no point, no exponent) whose magnitude exceeds 2^53.
bool exceeds_exact_integer(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  while (!t.empty() && t[0] == '0') t.remove_prefix(1);
  if (t.size() != 16) return t.size() > 16;
  return t > std::string_view("9007199254740992");
}

class Reader {
 public:
  Reader(Vm& vm, std::string_view text)
      : vm_(vm), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Keys and short values repeat across a document; a string whose text between the
  // quotation marks equals one read before shares that string, which saves a heap string
  // (and its string-table entry) each time it comes back. Direct-mapped: a colliding text
  // replaces the older one.
  // Slots grow with the text, up to kMaxCacheSlots.
  static constexpr size_t kMaxCacheSlots = 65536;
  static constexpr size_t kCachedRawBytes = 64;

  ErrorCode open() {
    // Room in the heap's string table for the strings the text can hold at most, so the
    // table is not rehashed over and over while a large text is read.
    const uint64_t quotes = static_cast<uint64_t>(std::count(begin_, end_, '"'));
    {
      auto guard = vm_.heap->lock.lock("heap lock poisoned");
      vm_.heap->strings.reserve(vm_.heap->strings.size() + quotes / 2);
    }
    size_t slots = 16;
    while (slots < kMaxCacheSlots && slots * 32 < size_t(end_ - begin_)) slots *= 2;
    cache_.resize(slots);
    auto scratch = budget_buffer_with_capacity(vm_.heap, 0);
    if (!scratch) return scratch.error();
    scratch_ = std::move(*scratch);
    auto elements = new_value_vec(vm_.heap, 0, 0);
    if (!elements) return elements.error();
    elements_ = std::move(*elements);
    auto members = new_accounted_vec<MapEntry>(vm_.heap, 0, 0);
    if (!members) return members.error();
    members_ = std::move(*members);
    return kOk;
  }

  uint64_t position() const { return static_cast<uint64_t>(p_ - begin_); }
  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  ErrorCode value(uint32_t depth, Slot& out) {
    if (depth > kJsonMaxDepth) return ErrorCode::Limit;
    skip_ws();
    if (p_ == end_) return kParse;
    switch (*p_) {
      case '"': {
        Rc<StringObject> s;
        if (ErrorCode e = string(s); e != kOk) return e;
        out = Slot(Value::string(std::move(s)));
        return kOk;
      }
      case 'n': return literal("null", Value::null(), out);
      case 't': return literal("true", Value::boolean(true), out);
      case 'f': return literal("false", Value::boolean(false), out);
      case '[': return array(depth, out);
      case '{': return object(depth, out);
      default: return number(out);
    }
  }

 private:
  ErrorCode literal(std::string_view word, Value v, Slot& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return kParse;
    }
    p_ += word.size();
    out = Slot(std::move(v));
    return kOk;
  }

  ErrorCode number(Slot& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return kParse;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return kParse;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return kParse;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return kParse;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return kParse;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const std::string_view text(start, static_cast<size_t>(p_ - start));
    const bool negative = text[0] == '-';
    const size_t digits = text.size() - (negative ? 1 : 0);
    if (integer && digits <= 15) {
      // Exact in a double: no rounding question.
      uint64_t n = 0;
      for (size_t i = negative ? 1 : 0; i < text.size(); ++i) n = n * 10 + uint64_t(text[i] - '0');
      const double d = static_cast<double>(n);
      out = Slot(Value::number(negative ? -d : d));
      return kOk;
    }
    const double d = decimal_to_double(text);
    if (!std::isfinite(d)) return kParse;
    if (integer && exceeds_exact_integer(text)) {
      auto s = new_string(*vm_.heap, text);
      if (!s) return s.error();
      out = Slot(Value::string(std::move(*s)));
      return kOk;
    }
    out = Slot(Value::number(d));
    return kOk;
  }

  // Reads four hexadecimal digits at the position.
  ErrorCode hex4(uint32_t* code) {
    if (end_ - p_ < 4) return kParse;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(*p_);
      if (h < 0) return kParse;
      v = (v << 4) | uint32_t(h);
      ++p_;
    }
    *code = v;
    return kOk;
  }

  ErrorCode escape_u() {
    uint32_t code;
    if (ErrorCode e = hex4(&code); e != kOk) return e;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return kParse;
      p_ += 2;
      uint32_t low;
      if (ErrorCode e = hex4(&low); e != kOk) return e;
      if (low < 0xDC00 || low > 0xDFFF) return kParse;
      code = (code - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
    } else if (code == 0 || (code >= 0xDC00 && code <= 0xDFFF)) {
      return kParse;
    }
    char enc[4];
    const uint32_t n = encode_utf8_char(code, enc);
    return budget_buffer_append(scratch_, enc, n);
  }

  static uint64_t raw_hash(const char* p, size_t n) noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 29;
      p += 8;
      n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
  }

  // A string at the quotation mark: from the cache when its raw text was read before.
  ErrorCode string(Rc<StringObject>& out) {
    const char* raw = p_ + 1;
    const char* limit = end_ - raw > ptrdiff_t(kCachedRawBytes) ? raw + kCachedRawBytes : end_;
    const char* q = raw;
    while (q < limit && *q != '"') q += *q == '\\' ? 2 : 1;
    if (q >= limit) return read_string(out);
    const size_t n = size_t(q - raw);
    const uint64_t h = raw_hash(raw, n);
    CacheSlot& slot = cache_[h & (cache_.size() - 1)];
    const auto tag = uint32_t(h >> 32);
    if (slot.tag == tag && slot.length == n && slot.string && std::memcmp(slot.raw, raw, n) == 0) {
      out = slot.string;
      p_ = q + 1;
      return kOk;
    }
    if (ErrorCode e = read_string(out); e != kOk) return e;
    slot.raw = raw;
    slot.length = uint32_t(n);
    slot.tag = tag;
    slot.string = out;
    return kOk;
  }

  ErrorCode read_string(Rc<StringObject>& out) {
    ++p_;  // the opening quotation mark
    const char* run = p_;
    // Fast path: no escape before the closing quotation mark.
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        auto s = new_string(*vm_.heap, std::string_view(run, size_t(p_ - run)));
        if (!s) return s.error();
        ++p_;
        out = std::move(*s);
        return kOk;
      }
      if (c == '\\') break;
      if (c < 0x20) {
        ++p_;
        return kParse;
      }
      ++p_;
    }
    if (p_ == end_) return kParse;
    scratch_.length = 0;
    if (ErrorCode e = budget_buffer_append(scratch_, run, size_t(p_ - run)); e != kOk) return e;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') {
        auto s = new_string(*vm_.heap, scratch_.view());
        if (!s) return s.error();
        out = std::move(*s);
        return kOk;
      }
      if (c < 0x20) return kParse;
      if (c != '\\') {
        // Copy the run up to the next byte that needs a look.
        const char* q = p_;
        while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
        if (ErrorCode e = budget_buffer_append(scratch_, p_ - 1, size_t(q - p_ + 1)); e != kOk) {
          return e;
        }
        p_ = q;
        continue;
      }
      if (p_ == end_) return kParse;
      const char letter = *p_++;
      char plain;
      switch (letter) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (ErrorCode e = escape_u(); e != kOk) return e;
          continue;
        }
        default: return kParse;
      }
      if (ErrorCode e = budget_buffer_push_byte(scratch_, uint8_t(plain)); e != kOk) return e;
    }
    return kParse;
  }

  ErrorCode array(uint32_t depth, Slot& out) {
    ++p_;
    skip_ws();
    if (p_ == end_) return kParse;
    const uint64_t base = elements_.size();
    if (*p_ != ']') {
      for (;;) {
        Slot element;
        if (ErrorCode e = value(depth + 1, element); e != kOk) return e;
        if (ErrorCode e = push_value(elements_, std::move(element)); e != kOk) return e;
        skip_ws();
        if (p_ == end_) return kParse;
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == ']') return kParse;
          continue;
        }
        if (*p_ == ']') break;
        return kParse;
      }
    }
    ++p_;
    const uint64_t n = elements_.size() - base;
    auto values = new_value_vec(vm_.heap, n, kArrayBaseBytes);
    if (!values) return values.error();
    for (uint64_t i = 0; i < n; ++i) (void)values->push(std::move(elements_[base + i]));
    elements_.truncate(base);
    auto made = new_array_object(std::move(*values));
    if (!made) return made.error();
    out = array_slot_from_object(make_rc<SharedArray>(std::move(*made)));
    return kOk;
  }

  ErrorCode object(uint32_t depth, Slot& out) {
    ++p_;
    skip_ws();
    if (p_ == end_) return kParse;
    const uint64_t base = members_.size();
    if (*p_ != '}') {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return kParse;
        MapEntry entry;
        if (ErrorCode e = string(entry.key); e != kOk) return e;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return kParse;
        ++p_;
        if (ErrorCode e = value(depth + 1, entry.value); e != kOk) return e;
        if (ErrorCode e = members_.push(std::move(entry)); e != kOk) return e;
        skip_ws();
        if (p_ == end_) return kParse;
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == '}') return kParse;
          continue;
        }
        if (*p_ == '}') break;
        return kParse;
      }
    }
    ++p_;
    ErrorCode e = build_map(base, out);
    members_.truncate(base);
    return e;
  }

  // The map of members base.. : a repeated key replaces the value where it first appeared.
  ErrorCode build_map(uint64_t base, Slot& out) {
    const uint64_t n = members_.size() - base;
    auto map = new_map(vm_.heap, n);
    if (!map) return map.error();
    auto& entries = map->entries;
    constexpr uint64_t kLinearLimit = 16;
    std::unordered_map<std::string_view, uint64_t> index;
    if (n > kLinearLimit) index.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      MapEntry& m = members_[base + i];
      const std::string_view key = m.key->view();
      MapEntry* existing = nullptr;
      if (n <= kLinearLimit) {
        for (MapEntry& e : entries) {
          if (e.key->view() == key) {
            existing = &e;
            break;
          }
        }
      } else if (auto it = index.find(key); it != index.end()) {
        existing = &entries[it->second];
      } else {
        index.emplace(key, entries.size());
      }
      if (existing) {
        existing->value = std::move(m.value);
      } else {
        (void)entries.push(std::move(m));  // within the capacity of n
      }
    }
    out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
    return kOk;
  }

  Vm& vm_;
  const char* begin_;
  const char* p_;
  const char* end_;
  BudgetBuffer scratch_;
  AccountedVec<Slot> elements_;
  AccountedVec<MapEntry> members_;
  struct CacheSlot {
    const char* raw = nullptr;
    uint32_t length = 0;
    uint32_t tag = 0;  // the high half of the text's hash
    Rc<StringObject> string;
  };
  std::vector<CacheSlot> cache_;  // a power of two of slots
};

}  // namespace

JsonReadResult json_read_text(Vm& vm, std::string_view text) {
  JsonReadResult r;
  if (text.find('\0') != std::string_view::npos) {
    r.position = 0;
    return r;
  }
  Reader reader(vm, text);
  if (ErrorCode e = reader.open(); e != kOk) {
    r.status = e;
    return r;
  }
  Slot value;
  ErrorCode e = reader.value(0, value);
  reader.skip_ws();
  if (e == ErrorCode::Oom || e == ErrorCode::Limit) {
    r.status = e;
    return r;
  }
  if (e != kOk || !reader.at_end()) {
    r.position = reader.position();
    return r;
  }
  r.valid = true;
  r.value = std::move(value);
  return r;
}

}  // namespace tuvo::vm::builtins

// The JSON reader: one pass over the text, no backtracking.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vm/values/budget_buffer.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/values/identity_table.hpp"
#include "vm/builtins/decimal_text.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/json_scan.hpp"
#include "vm/builtins/unicode_case.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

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

// The quotation marks in n bytes, sixteen bytes a step.
uint64_t count_quotes(const char* p, size_t n) noexcept {
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Byte-wise tallies (a match subtracts -1), summed before any can pass 255.
  const __m128i quote = _mm_set1_epi8('"');
  while (i + 16 <= n) {
    __m128i tally = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      tally = _mm_sub_epi8(tally, _mm_cmpeq_epi8(x, quote));
    }
    const __m128i sums = _mm_sad_epu8(tally, _mm_setzero_si128());
    count += uint64_t(_mm_cvtsi128_si64(sums)) + uint64_t(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < n; ++i) count += p[i] == '"';
  return count;
}

// A value the reader has made and not yet placed in its container: null, a boolean, a
// number or one reference to a string, array or map, in 16 bytes instead of a slot's 72, so
// the waiting stacks move little memory. Accounted as the slot it becomes, which keeps the
// stacks' charges and growth steps a slot stack's.
struct Parsed {
  static constexpr uint64_t kAccountedBytes = kSlotChargeBytes;
  uint64_t word = 0;  // a number's bits, a boolean, or the reference's header
  Variant variant = Variant::Null;

  Parsed() noexcept = default;
  Parsed(Parsed&& o) noexcept
      : word(std::exchange(o.word, 0)), variant(std::exchange(o.variant, Variant::Null)) {}
  Parsed& operator=(Parsed&& o) noexcept {
    Parsed old(std::move(*this));
    word = std::exchange(o.word, 0);
    variant = std::exchange(o.variant, Variant::Null);
    return *this;
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    if (holds_reference()) rc_release(reinterpret_cast<RcHeader*>(word));
  }

  static Parsed number(double d) noexcept {
    Parsed p;
    std::memcpy(&p.word, &d, sizeof d);
    p.variant = Variant::Number;
    return p;
  }
  static Parsed boolean(bool b) noexcept {
    Parsed p;
    p.word = b ? 1 : 0;
    p.variant = Variant::Bool;
    return p;
  }
  // Takes over the reference of a string, array or map value.
  static Parsed reference(Variant v, RcHeader* h) noexcept {
    Parsed p;
    p.word = reinterpret_cast<uint64_t>(h);
    p.variant = v;
    return p;
  }
  // Takes over the reference a string, array or map value holds, leaving the value null.
  static Parsed adopt(Value&& v) noexcept {
    const Variant variant = v.variant();
    RcHeader* h = v.shared_header();
    // The moved value is never destroyed: its reference is the entry's now.
    alignas(Value) unsigned char room[sizeof(Value)];
    ::new (static_cast<void*>(room)) Value(std::move(v));
    return reference(variant, h);
  }
  bool holds_reference() const noexcept {
    return variant != Variant::Null && variant != Variant::Number && variant != Variant::Bool;
  }
  // The packed form (see pack_scalar); false for a reference or a reserved number pattern.
  bool pack(uint64_t* bits) const noexcept {
    switch (variant) {
      case Variant::Number:
        if ((word & kPackedReservedMask) == kPackedNull) return false;
        *bits = word;
        return true;
      case Variant::Null: *bits = kPackedNull; return true;
      case Variant::Bool: *bits = word ? kPackedTrue : kPackedFalse; return true;
      default: return false;
    }
  }
  // The value, leaving this null.
  Value take() noexcept {
    const uint64_t w = std::exchange(word, 0);
    const Variant v = std::exchange(variant, Variant::Null);
    switch (v) {
      case Variant::Null: return Value::null();
      case Variant::Number: {
        double d;
        std::memcpy(&d, &w, sizeof d);
        return Value::number(d);
      }
      case Variant::Bool: return Value::boolean(w != 0);
      default: return Value::shared_raw(v, RcAny::adopt(reinterpret_cast<RcHeader*>(w)));
    }
  }
};

// A member waiting for its map: accounted as the map entry it becomes.
struct ParsedMember {
  static constexpr uint64_t kAccountedBytes = MapEntry::kAccountedBytes;
  Rc<StringObject> key;
  Parsed value;
};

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
    const uint64_t quotes = count_quotes(begin_, size_t(end_ - begin_));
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
    auto elements = new_accounted_vec<Parsed>(vm_.heap, 0, 0);
    if (!elements) return elements.error();
    elements_ = std::move(*elements);
    auto members = new_accounted_vec<ParsedMember>(vm_.heap, 0, 0);
    if (!members) return members.error();
    members_ = std::move(*members);
    return kOk;
  }

  uint64_t position() const { return static_cast<uint64_t>(p_ - begin_); }
  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // Reads one value into `out`, a fresh (null) entry.
  ErrorCode value(uint32_t depth, Parsed& out) {
    if (depth > kJsonMaxDepth) return ErrorCode::Limit;
    skip_ws();
    if (p_ == end_) return kParse;
    switch (*p_) {
      case '"': {
        Rc<StringObject> s;
        uint64_t unused_hash;
        if (ErrorCode e = string(s, &unused_hash); e != kOk) return e;
        out = Parsed::reference(Variant::String, s.release());
        return kOk;
      }
      case 'n': return literal("null", Parsed(), out);
      case 't': return literal("true", Parsed::boolean(true), out);
      case 'f': return literal("false", Parsed::boolean(false), out);
      case '[': return array(depth, out);
      case '{': return object(depth, out);
      default: return number(out);
    }
  }

 private:
  ErrorCode literal(std::string_view word, Parsed v, Parsed& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return kParse;
    }
    p_ += word.size();
    out = std::move(v);
    return kOk;
  }

  ErrorCode number(Parsed& out) {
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
      out = Parsed::number(negative ? -d : d);
      return kOk;
    }
    const double d = decimal_to_double(text);
    if (!std::isfinite(d)) return kParse;
    if (integer && exceeds_exact_integer(text)) {
      auto s = new_string(*vm_.heap, text);
      if (!s) return s.error();
      out = Parsed::reference(Variant::String, s->release());
      return kOk;
    }
    out = Parsed::number(d);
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
  // `content_hash` receives raw_hash of the string's bytes (equal strings, however they were
  // escaped, hash alike), which lets map building compare keys without reaching them.
  ErrorCode string(Rc<StringObject>& out, uint64_t* content_hash) {
    const char* raw = p_ + 1;
    const char* limit = end_ - raw > ptrdiff_t(kCachedRawBytes) ? raw + kCachedRawBytes : end_;
    // Up to the first byte that needs a look, then byte by byte over escapes.
    const char* q = raw + first_escaped(raw, size_t(limit - raw));
    while (q < limit && *q != '"') q += *q == '\\' ? 2 : 1;
    if (q >= limit) {
      if (ErrorCode e = read_string(out); e != kOk) return e;
      *content_hash = raw_hash(out->data(), size_t(out->length));
      return kOk;
    }
    const size_t n = size_t(q - raw);
    const uint64_t h = raw_hash(raw, n);
    CacheSlot& slot = cache_[h & (cache_.size() - 1)];
    const auto tag = uint32_t(h >> 32);
    if (slot.tag == tag && slot.length == n && slot.string && slot.same_text(raw, n)) {
      out = slot.share();
      *content_hash = slot.content_hash;
      p_ = q + 1;
      return kOk;
    }
    if (ErrorCode e = read_string(out); e != kOk) return e;
    // Without an escape the bytes are the raw text, whose hash is at hand.
    *content_hash = size_t(out->length) == n && std::memchr(raw, '\\', n) == nullptr
                        ? h
                        : raw_hash(out->data(), size_t(out->length));
    slot.fill(raw, n, tag, out, *content_hash);
    return kOk;
  }

  ErrorCode read_string(Rc<StringObject>& out) {
    ++p_;  // the opening quotation mark
    const char* run = p_;
    // Fast path: no escape before the closing quotation mark.
    p_ += first_escaped(p_, size_t(end_ - p_));
    if (p_ == end_) return kParse;
    if (*p_ == '"') {
      auto s = new_string(*vm_.heap, std::string_view(run, size_t(p_ - run)));
      if (!s) return s.error();
      ++p_;
      out = std::move(*s);
      return kOk;
    }
    if (*p_ != '\\') {  // a control character
      ++p_;
      return kParse;
    }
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
        const char* q = p_ + first_escaped(p_, size_t(end_ - p_));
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

  ErrorCode array(uint32_t depth, Parsed& out) {
    ++p_;
    skip_ws();
    if (p_ == end_) return kParse;
    const uint64_t base = elements_.size();
    if (*p_ != ']') {
      for (;;) {
        Parsed element;
        if (ErrorCode e = value(depth + 1, element); e != kOk) return e;
        if (ErrorCode e = elements_.push(std::move(element)); e != kOk) return e;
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
    // Elements that are all null, numbers or booleans go to the packed store, which is
    // charged and reserved as the slot store is.
    bool packed = n > 0;
    for (uint64_t i = 0; i < n && packed; ++i) {
      uint64_t bits;
      packed = elements_[base + i].pack(&bits);
    }
    if (packed) {
      AccountedVec<PackedScalar> uncharged;
      const bool at_once = start_uncharged_values(uncharged, n);
      auto values = at_once ? std::move(uncharged)
                            : new_accounted_vec<PackedScalar>(vm_.heap, n, kArrayBaseBytes);
      if (!values) return values.error();
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t bits = 0;
        (void)elements_[base + i].pack(&bits);
        (void)values->push(PackedScalar{bits});  // within capacity, no cell
      }
      elements_.truncate(base);
      return finish_array(std::move(*values), out, at_once);
    }
    AccountedVec<Slot> uncharged;
    if (start_uncharged_values(uncharged, n)) {
      for (uint64_t i = 0; i < n; ++i) (void)uncharged.push(Slot(elements_[base + i].take()));
      elements_.truncate(base);
      return finish_array(std::move(uncharged), out, true);
    }
    auto values = new_value_vec(vm_.heap, n, kArrayBaseBytes);
    if (!values) return values.error();
    for (uint64_t i = 0; i < n; ++i) (void)values->push(Slot(elements_[base + i].take()));
    elements_.truncate(base);
    return finish_array(std::move(*values), out);
  }

  // The array over a store, made straight into `out` (one move of its record fewer than
  // going through a result that starts empty).
  // `uncharged`: the store's storage came without its charge, which is then made together
  // with the cell's (new_array_object_charging).
  template <class Store>
  ErrorCode finish_array(Store&& values, Parsed& out, bool uncharged = false) {
    auto made = uncharged ? new_array_object_charging(vm_.heap, std::move(values))
                          : new_array_object(std::move(values));
    if (!made) return made.error();
    out = Parsed::adopt(array_slot_from_object(make_rc<SharedArray>(std::move(*made))).value);
    return kOk;
  }

  ErrorCode object(uint32_t depth, Parsed& out) {
    ++p_;
    skip_ws();
    if (p_ == end_) return kParse;
    const uint64_t base = members_.size();
    if (*p_ != '}') {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return kParse;
        ParsedMember entry;
        uint64_t key_hash;
        if (ErrorCode e = string(entry.key, &key_hash); e != kOk) return e;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return kParse;
        ++p_;
        if (ErrorCode e = value(depth + 1, entry.value); e != kOk) return e;
        if (ErrorCode e = members_.push(std::move(entry)); e != kOk) return e;
        key_hashes_.push_back(key_hash);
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
    key_hashes_.resize(base);
    return e;
  }

  // The map of members base.. : a repeated key replaces the value where it first appeared.
  ErrorCode build_map(uint64_t base, Parsed& out) {
    const uint64_t n = members_.size() - base;
    auto map = new_map(vm_.heap, n);
    if (!map) return map.error();
    auto& entries = map->entries;
    constexpr uint64_t kLinearLimit = 16;
    std::unordered_map<std::string_view, uint64_t> index;
    if (n > kLinearLimit) index.reserve(n);
    // Up to kLinearLimit members the keys are compared by string, then by hash, and only on
    // equal hashes by their bytes.
    uint64_t entry_hashes[kLinearLimit];
    for (uint64_t i = 0; i < n; ++i) {
      ParsedMember& m = members_[base + i];
      MapEntry* existing = nullptr;
      if (n <= kLinearLimit) {
        const uint64_t hash = key_hashes_[base + i];
        for (uint64_t j = 0; j < entries.size(); ++j) {
          MapEntry& e = entries[j];
          if (e.key == m.key ||
              (entry_hashes[j] == hash && e.key->view() == m.key->view())) {
            existing = &e;
            break;
          }
        }
        if (!existing) entry_hashes[entries.size()] = hash;
      } else if (auto it = index.find(m.key->view()); it != index.end()) {
        existing = &entries[it->second];
      } else {
        index.emplace(m.key->view(), entries.size());
      }
      if (existing) {
        existing->value = Slot(m.value.take());
      } else {
        // Within the capacity of n.
        (void)entries.push(MapEntry{std::move(m.key), Slot(m.value.take())});
      }
    }
    out = Parsed::adopt(map_slot_from_object(make_rc<SharedMap>(std::move(*map))).value);
    return kOk;
  }

  Vm& vm_;
  const char* begin_;
  const char* p_;
  const char* end_;
  BudgetBuffer scratch_;
  AccountedVec<Parsed> elements_;
  AccountedVec<ParsedMember> members_;
  std::vector<uint64_t> key_hashes_;  // beside members_: the content hash of each key
  // One cached string. The slot keeps the first bytes of the raw text beside it, so a hit
  // is decided on the slot's own line for most texts, and it hands out references from a
  // batch counted on the string in one step, so a hit does not touch the string's block:
  // references raised but not handed out are given back when the slot is refilled or the
  // reader ends (the slot's own reference keeps the string alive meanwhile).
  static constexpr uint32_t kReferenceBatch = 4096;
  static constexpr size_t kHeadBytes = 24;
  struct alignas(64) CacheSlot {
    uint32_t length = 0;
    uint32_t tag = 0;    // the high half of the text's hash
    uint32_t spare = 0;  // references counted on `string` and not handed out
    const char* raw = nullptr;
    Rc<StringObject> string;
    uint64_t content_hash = 0;  // raw_hash of the string's bytes
    char head[kHeadBytes];

    CacheSlot() = default;
    CacheSlot(const CacheSlot&) = delete;
    CacheSlot& operator=(const CacheSlot&) = delete;
    CacheSlot(CacheSlot&& o) noexcept
        : length(o.length), tag(o.tag), spare(std::exchange(o.spare, 0)), raw(o.raw),
          string(std::move(o.string)), content_hash(o.content_hash) {
      std::memcpy(head, o.head, kHeadBytes);
    }
    ~CacheSlot() { give_back(); }

    bool same_text(const char* text, size_t n) const noexcept {
      const size_t k = n < kHeadBytes ? n : kHeadBytes;
      if (std::memcmp(head, text, k) != 0) return false;
      return n <= kHeadBytes || std::memcmp(raw + kHeadBytes, text + kHeadBytes, n - k) == 0;
    }
    Rc<StringObject> share() noexcept {
      if (spare == 0) {
        const uint64_t old =
            string.header()->strong.fetch_add(kReferenceBatch, std::memory_order_relaxed);
        if (old > uint64_t(INT64_MAX)) __builtin_trap();
        spare = kReferenceBatch;
      }
      --spare;
      return Rc<StringObject>::adopt(string.header());
    }
    void give_back() noexcept {
      if (spare != 0) {
        // The slot's own reference remains, so the count stays above zero.
        string.header()->strong.fetch_sub(spare, std::memory_order_release);
        spare = 0;
      }
    }
    void fill(const char* text, size_t n, uint32_t t, const Rc<StringObject>& s,
              uint64_t hash) {
      give_back();
      content_hash = hash;
      raw = text;
      length = uint32_t(n);
      tag = t;
      string = s;
      std::memcpy(head, text, n < kHeadBytes ? n : kHeadBytes);
    }
  };
  std::vector<CacheSlot> cache_;  // a power of two of slots
};

// Builds the copy of a parsed value (see capture_parsed_value).
class ParsedCopier {
 public:
  explicit ParsedCopier(Vm& vm) : vm_(vm), ctx_(new_snapshot_context()) {}

  ErrorCode copy(const Value& v, Value& out) {
    switch (v.variant()) {
      case Variant::String: {
        auto s = snapshot_copy_buffer(vm_, v.share<Variant::String>(), ctx_);
        if (!s) return s.error();
        out = Value::string(std::move(*s));
        return kOk;
      }
      case Variant::Array: return copy_array(*v.get<Variant::Array>(), out);
      case Variant::Map: return copy_map(*v.get<Variant::Map>(), out);
      default:
        out = v;
        return kOk;
    }
  }

 private:
  // The charge of one of the capture's identity tables, without the table: the capacity
  // doubles from 8 entries when full, kEntryBytes an entry, as IdentityTable::insert grows.
  struct TableCharge {
    HeapCharge charge;
    uint64_t size = 0;
    uint64_t capacity = 0;

    ErrorCode record(const Rc<Heap>& heap) {
      if (size >= capacity) {
        const uint64_t want = capacity == 0 ? 8 : capacity * 2;
        uint64_t bytes;
        if (!checked_mul(want, IdentityTable::kEntryBytes, &bytes)) return ErrorCode::Oom;
        if (!charge) {
          auto c = heap_charge(heap, bytes);
          if (!c) return c.error();
          charge = std::move(*c);
        } else if (ErrorCode e = heap_recharge(charge, bytes); e != kOk) {
          return e;
        }
        capacity = want;
      }
      ++size;
      return kOk;
    }
  };

  // The source is the reader's, held by no one else: read without its lock. A packed source
  // makes a packed copy (charged, reserved and ordered as the slot copy would be).
  ErrorCode copy_array(const SharedArray& src, Value& out) {
    const ArrayObject& from = src.object;
    const uint64_t n = from.size();
    if (from.is_packed()) {
      AccountedVec<PackedScalar> uncharged;
      const bool at_once = start_uncharged_values(uncharged, n);
      auto values = at_once ? std::move(uncharged)
                            : new_accounted_vec<PackedScalar>(vm_.heap, n, kArrayBaseBytes);
      if (!values) return values.error();
      for (const PackedScalar& e : from.packed_values()) (void)values->push(e);  // no cell yet
      auto made = at_once ? new_array_object_charging(vm_.heap, std::move(*values))
                          : new_array_object(std::move(*values));
      if (!made) return made.error();
      out = array_slot_from_object(make_rc<SharedArray>(std::move(*made))).value;
      return arrays_.record(vm_.heap);
    }
    auto made = new_array_with_capacity(vm_.heap, n);
    if (!made) return made.error();
    Rc<SharedArray> array = make_rc<SharedArray>(std::move(*made));
    out = array_slot_from_object(array).value;
    if (ErrorCode e = arrays_.record(vm_.heap); e != kOk) return e;
    const AccountedVec<Slot>& elements = from.slots();
    AccountedVec<Slot>& into = array->object.slots();
    for (uint64_t i = 0; i < n; ++i) {
      Value c;
      if (ErrorCode e = copy(elements[i].value, c); e != kOk) return e;
      (void)into.push(Slot(std::move(c)));  // within the capacity
    }
    return kOk;
  }

  // Keys are shared with the source, as a plain capture keeps them.
  ErrorCode copy_map(const SharedMap& src, Value& out) {
    const AccountedVec<MapEntry>& entries = src.object.entries;
    const uint64_t n = entries.size();
    auto made = new_shared_map(vm_.heap, n);
    if (!made) return made.error();
    Rc<SharedMap> map = std::move(*made);
    out = map_slot_from_object(map).value;
    if (ErrorCode e = maps_.record(vm_.heap); e != kOk) return e;
    AccountedVec<MapEntry>& into = map->object.entries;
    for (uint64_t i = 0; i < n; ++i) {
      Value c;
      if (ErrorCode e = copy(entries[i].value.value, c); e != kOk) return e;
      (void)into.push(MapEntry{share_key(entries[i].key), Slot(std::move(c))});  // within the capacity
    }
    return kOk;
  }

  // A reference to a key of the source. The reader shares repeated keys, so one key string
  // is referenced by many maps: references are counted on it in batches, as the reader's
  // cache hands them out, and the ones not handed out are given back when the copier ends
  // (the source holds every key meanwhile). Each key has its own slot in an open-addressed
  // table that grows to at most kMostKeySlots; past that, keys not in it are referenced
  // one at a time.
  static constexpr uint32_t kKeyBatch = 1024;
  static constexpr size_t kFirstKeySlots = 256;
  static constexpr size_t kMostKeySlots = size_t{1} << 18;
  struct KeyRefs {
    RcHeader* header = nullptr;  // null: a free slot
    uint32_t spare = 0;          // references counted on `header` and not handed out
  };
  static size_t key_home(const RcHeader* h, size_t mask) noexcept {
    return size_t((reinterpret_cast<uintptr_t>(h) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
  }
  // The slot of h, or the free slot where it would go.
  KeyRefs& key_slot(const RcHeader* h) noexcept {
    const size_t mask = keys_.size() - 1;
    size_t i = key_home(h, mask);
    while (keys_[i].header != nullptr && keys_[i].header != h) i = (i + 1) & mask;
    return keys_[i];
  }
  void grow_keys() {
    std::vector<KeyRefs> old(keys_.size() * 2);
    old.swap(keys_);
    for (const KeyRefs& k : old) {
      if (k.header != nullptr) key_slot(k.header) = k;
    }
  }
  Rc<StringObject> share_key(const Rc<StringObject>& key) {
    RcHeader* h = key.header();
    if (keys_.empty()) keys_.resize(kFirstKeySlots);
    KeyRefs* slot = &key_slot(h);
    if (slot->header == nullptr) {
      if ((key_count_ + 1) * 2 > keys_.size()) {
        if (keys_.size() >= kMostKeySlots) return key;
        grow_keys();
        slot = &key_slot(h);
      }
      slot->header = h;
      ++key_count_;
    }
    if (slot->spare == 0) {
      const uint64_t old = h->strong.fetch_add(kKeyBatch, std::memory_order_relaxed);
      if (old > uint64_t(INT64_MAX)) __builtin_trap();
      slot->spare = kKeyBatch;
    }
    --slot->spare;
    return Rc<StringObject>::adopt(h);
  }
  void give_back_keys() noexcept {
    for (KeyRefs& k : keys_) {
      if (k.spare != 0) k.header->strong.fetch_sub(k.spare, std::memory_order_release);
      k.spare = 0;
    }
  }

 public:
  ~ParsedCopier() { give_back_keys(); }

 private:
  Vm& vm_;
  SnapshotContext ctx_;  // its string table only
  TableCharge arrays_;
  TableCharge maps_;
  std::vector<KeyRefs> keys_;  // a power of two of slots, or none before the first map
  size_t key_count_ = 0;       // slots in use
};

}  // namespace

void capture_parsed_value(Slot& out, Vm& vm, const Slot& source, void*) {
  Value copy;
  ErrorCode e;
  {
    ParsedCopier copier(vm);
    e = copier.copy(source.value, copy);
  }
  out = e == kOk ? Slot(std::move(copy)) : Slot::empty(e);
}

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
  Parsed value;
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
  r.value = Slot(value.take());
  return r;
}

}  // namespace tuvo::vm::builtins

// The JSON writer and the json_parse / json_stringify host calls.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


#include "bytecode/objects.hpp"
#include "platform/sha256.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/json_scan.hpp"
#include "vm/builtins/number_text.hpp"
#include "vm/builtins/provenance.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kUnsupported = ErrorCode::UnsupportedOperation;


// The longest string the direct route below takes.
constexpr size_t kShortString = 32;

// Copies n bytes (at most kShortString) with a few overlapping fixed-size moves instead of
// a call.
inline void copy_short(uint8_t* d, const char* s, size_t n) noexcept {
  if (n >= 16) {
    uint64_t w[4];
    std::memcpy(w, s, 16);
    std::memcpy(w + 2, s + n - 16, 16);
    std::memcpy(d, w, 16);
    std::memcpy(d + n - 16, w + 2, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = uint8_t(s[0]);
    d[n / 2] = uint8_t(s[n / 2]);
    d[n - 1] = uint8_t(s[n - 1]);
  }
}

#if defined(__SSE2__)
// The bytes of x that JSON text escapes, as a mask.
inline __m128i escape_hits(__m128i x) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                      _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
}
#endif

// Whether none of the n bytes (at most kShortString) of s is one that JSON text escapes:
// overlapping loads that stay within the n bytes.
inline bool short_is_clean(const char* s, size_t n) noexcept {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    return _mm_movemask_epi8(_mm_or_si128(escape_hits(x), escape_hits(y))) == 0;
  }
#else
  if (n >= 16) return first_escaped(s, n) == n;
#endif
  uint64_t a = 0x6161616161616161ull, b = a;  // 'a' where a load has no byte
  if (n >= 8) {
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, s, 4);
    std::memcpy(&y, s + n - 4, 4);
    a = uint64_t(x) | uint64_t(y) << 32;
  } else if (n > 0) {
    a = (a & ~uint64_t{0xFFFFFF}) | uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[n / 2])) << 8 |
        uint64_t(uint8_t(s[n - 1])) << 16;
  }
#if defined(__SSE2__)
  return _mm_movemask_epi8(escape_hits(_mm_set_epi64x(int64_t(b), int64_t(a)))) == 0;
#else
  return !word_needs_escape(a) && !word_needs_escape(b);
#endif
}

ErrorCode write_string_slow(BudgetBuffer& out, std::string_view s);

// A string with `lead` (0 for none) before it and `trail` (0 for none) after it, as the
// pushes and write_string_slow would write them. A short string without escapes that fits
// the buffer's room goes straight in, where no growth can happen.
inline ErrorCode write_string_between(BudgetBuffer& out, char lead, std::string_view s,
                                      char trail) {
  const size_t n = s.size();
  if (n <= kShortString && !out.collector && out.capacity - out.length >= n + 4 &&
      short_is_clean(s.data(), n)) {
    uint8_t* d = out.data + out.length;
    const size_t l = lead != 0;
    d[0] = uint8_t(lead);
    d[l] = '"';
    copy_short(d + l + 1, s.data(), n);
    d[l + 1 + n] = '"';
    d[l + 2 + n] = uint8_t(trail);
    out.length += l + 2 + n + (trail != 0);
    return kOk;
  }
  if (lead != 0) {
    if (ErrorCode e = budget_buffer_push_byte(out, uint8_t(lead)); e != kOk) return e;
  }
  if (ErrorCode e = write_string_slow(out, s); e != kOk) return e;
  if (trail != 0) return budget_buffer_push_byte(out, uint8_t(trail));
  return kOk;
}

inline ErrorCode write_string(BudgetBuffer& out, std::string_view s) {
  return write_string_between(out, 0, s, 0);
}

ErrorCode write_string_slow(BudgetBuffer& out, std::string_view s) {
  // Most strings need no escape: then they hold no byte 0 either and go out in one append.
  const size_t first = first_escaped(s.data(), s.size());
  if (first == s.size()) {
    if (ErrorCode e = budget_buffer_push_byte(out, '"'); e != kOk) return e;
    if (ErrorCode e = budget_buffer_append(out, s.data(), s.size()); e != kOk) return e;
    return budget_buffer_push_byte(out, '"');
  }
  if (std::memchr(s.data() + first, 0, s.size() - first) != nullptr) return ErrorCode::Parse;
  if (ErrorCode e = budget_buffer_push_byte(out, '"'); e != kOk) return e;
  size_t run = 0;
  // From one byte that needs an escape to the next, the clean runs between them in one go.
  for (size_t i = first; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (ErrorCode e = budget_buffer_append(out, s.data() + run, i - run); e != kOk) return e;
    char esc[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
    size_t n = 2;
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      esc[1] = 'u';
      esc[2] = '0';
      esc[3] = '0';
      esc[4] = kHex[c >> 4];
      esc[5] = kHex[c & 0xf];
      n = 6;
    }
    if (ErrorCode e = budget_buffer_append(out, esc, n); e != kOk) return e;
    run = i + 1;
    i = run + first_escaped(s.data() + run, s.size() - run);
  }
  if (ErrorCode e = budget_buffer_append(out, s.data() + run, s.size() - run); e != kOk) return e;
  return budget_buffer_push_byte(out, '"');
}

ErrorCode write_number(BudgetBuffer& out, double x) {
  if (!std::isfinite(x)) return kUnsupported;
  if (x == 0) return budget_buffer_push_byte(out, '0');
  if (std::fabs(x) < 1e15) {
    // Whole numbers below 10^15 print as their digits under the number-text rule.
    const auto whole = static_cast<int64_t>(x);
    if (static_cast<double>(whole) == x) {
      const bool negative = whole < 0;
      const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(whole) : uint64_t(whole);
      if (!out.collector && out.capacity - out.length >= kNumberTextCapacity) {
        // Straight into the buffer, which has room for the longest text.
        char* d = reinterpret_cast<char*>(out.data + out.length);
        *d = '-';
        out.length += size_t(negative) + write_whole_digits(magnitude, d + negative);
        return kOk;
      }
      char buf[kNumberTextCapacity];
      buf[0] = '-';
      const size_t n = size_t(negative) + write_whole_digits(magnitude, buf + negative);
      return append_short_text(out, buf, n);
    }
  }
  return append_number_text(out, x);
}

// A packed array element, as `Writer::value` writes the value it stands for.
ErrorCode write_packed(BudgetBuffer& out, uint64_t bits) {
  if ((bits & kPackedReservedMask) != kPackedNull) [[likely]] {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return write_number(out, d);
  }
  if (bits == kPackedNull) return budget_buffer_append(out, "null");
  return budget_buffer_append(out, bits == kPackedTrue ? "true" : "false");
}

// Elements a container walk asks the memory for ahead of the one it reads: the walk mostly
// waits on the blocks of strings and containers that the elements point to, and several
// requests in flight overlap those waits.
constexpr uint64_t kPrefetchAhead = 8;

// The block of a string or container: its first lines (a container's record spans about
// three: the count and the lock, then its elements' place and size).
inline void prefetch_value(const Value& v) noexcept {
  if (const RcHeader* h = v.shared_header()) {
    const char* p = reinterpret_cast<const char*>(h);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    if (!v.is_string()) __builtin_prefetch(p + 128);
  }
}

// Containers whose elements' place a copied walk asks for ahead of writing them. The place
// is read during a moment under the container's lock, taken without waiting while no other
// lock is held (the walk holds none by then); a lock held elsewhere just goes without.
constexpr uint64_t kContentsAhead = 4;

inline void prefetch_contents(const Value& v) noexcept {
  const void* p = nullptr;
  if (v.is(Variant::Array)) {
    SharedArray& a = *v.get<Variant::Array>();
    if (!a.lock.try_lock_raw()) return;
    if (a.object.is_packed()) {
      p = a.object.packed_values().data();
    } else {
      p = a.object.slots().data();
    }
    a.lock.unlock_raw();
  } else if (v.is(Variant::Map)) {
    SharedMap& m = *v.get<Variant::Map>();
    if (!m.lock.try_lock_raw()) return;
    p = m.object.entries.data();
    m.lock.unlock_raw();
  } else {
    return;
  }
  if (p == nullptr) return;  // an empty container has no storage yet
  __builtin_prefetch(p);
  __builtin_prefetch(static_cast<const char*>(p) + 64);
}

// Asks for the blocks of the first elements of a walk.
inline void prefetch_start(const Slot* values, uint64_t n) noexcept {
  for (uint64_t i = 0; i < n && i < kPrefetchAhead; ++i) prefetch_value(values[i].value);
}

inline void prefetch_entries_start(const MapEntry* entries, uint64_t n) noexcept {
  for (uint64_t i = 0; i < n && i < kPrefetchAhead; ++i) {
    __builtin_prefetch(entries[i].key.get());
    prefetch_value(entries[i].value.value);
  }
}

// A map entry while its map is sorted: the first eight bytes of its key, big-endian and
// zero-filled, decide most comparisons without reaching the key's bytes.
struct KeyedEntry {
  uint64_t prefix;
  const MapEntry* entry;
};

KeyedEntry keyed(const MapEntry& e) noexcept {
  const std::string_view k = e.key->view();
  uint64_t w = 0;
  if (k.size() >= 8) {
    std::memcpy(&w, k.data(), 8);  // a fixed-size load, not a call
  } else {
    for (size_t i = 0; i < k.size(); ++i) w |= uint64_t(uint8_t(k[i])) << (8 * i);
  }
  return {__builtin_bswap64(w), &e};
}

// Ascending byte order of the keys (a shorter key before the longer one it begins).
bool key_before(const KeyedEntry& x, const KeyedEntry& y) noexcept {
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  return x.entry->key->view() < y.entry->key->view();
}

// A key or field name with the value written after it.
struct NamedValue {
  Rc<StringObject> name_string;
  std::string_view name;
  Value value;
};

class Writer {
 public:
  Writer(Vm& vm, BudgetBuffer& out) : vm_(vm), out_(out) {}

  ErrorCode open() {
    auto stack = heap_register_buffer(vm_.heap, 0);
    if (!stack) return stack.error();
    ancestors_ = std::move(*stack);
    auto values = new_accounted_vec<Value>(vm_.heap, 0, 0);
    if (!values) return values.error();
    values_ = std::move(*values);
    auto named = new_accounted_vec<NamedValue>(vm_.heap, 0, 0);
    if (!named) return named.error();
    named_ = std::move(*named);
    auto order = new_accounted_vec<KeyedEntry>(vm_.heap, 0, 0);
    if (!order) return order.error();
    order_ = std::move(*order);
    return kOk;
  }

  // Whether the text holds names from class descriptors, which are not string values and so
  // not UTF-8 by construction.
  bool wrote_names() const { return wrote_names_; }

  ErrorCode value(const Value& v, uint32_t depth) {
    if (depth > kJsonMaxDepth) return ErrorCode::Limit;
    switch (v.variant()) {
      case Variant::Null: return budget_buffer_append(out_, "null");
      case Variant::Bool: return budget_buffer_append(out_, v.as_bool() ? "true" : "false");
      case Variant::Number: return write_number(out_, v.as_number());
      case Variant::String: return write_string(out_, v.string_view());
      case Variant::Array: return container(v, depth, &Writer::array);
      case Variant::Map: return container(v, depth, &Writer::map);
      case Variant::Class: return instance(v, depth);
      default: return kUnsupported;
    }
  }

 private:
  using Body = ErrorCode (Writer::*)(const Value&, uint32_t);

  // Cycle check and ancestor bookkeeping around an array or a map.
  ErrorCode container(const Value& v, uint32_t depth, Body body) {
    const auto id = reinterpret_cast<uint64_t>(v.identity());
    for (uint64_t a : ancestors_) {
      if (a == id) return kUnsupported;
    }
    if (ErrorCode e = ancestors_.push(uint64_t(id)); e != kOk) return e;
    ErrorCode e = (this->*body)(v, depth);
    ancestors_.truncate(ancestors_.size() - 1);
    return e;
  }

  // Room for n more entries on a copy stack: doubling, else exactly n more.
  template <class T>
  static ErrorCode room(AccountedVec<T>& stack, uint64_t n) {
    const uint64_t need = stack.size() + n;
    if (need <= stack.capacity()) return kOk;
    const uint64_t doubled = stack.capacity() * 2;
    if (doubled > need && stack.grow(doubled) == kOk) return kOk;
    return stack.grow(need);
  }

  // Values whose text needs no other lock: written while their container is held.
  static bool is_scalar(const Value& v) noexcept {
    switch (v.variant()) {
      case Variant::Null:
      case Variant::Bool:
      case Variant::Number:
      case Variant::String: return true;
      default: return false;
    }
  }

  // Scalar elements are written while the array is locked; from the first element that is
  // not, the remaining elements are copied onto the writer's value stack above `base` and
  // written once the lock is released (by index: writing them may grow the stack). Either
  // way each element is written in order, from one view of the array.
  ErrorCode array(const Value& v, uint32_t depth) {
    SharedArray& a = *v.get<Variant::Array>();
    const uint64_t base = values_.size();
    if (ErrorCode e = budget_buffer_push_byte(out_, '['); e != kOk) return e;
    uint64_t written = 0;
    {
      auto guard = a.lock.lock("array lock poisoned");
      if (a.object.is_packed()) {
        // Null, numbers and booleans only: all written under the lock, from the packed store.
        const auto& packed = a.object.packed_values();
        const uint64_t n = packed.size();
        if (n > 0 && depth + 1 > kJsonMaxDepth) return ErrorCode::Limit;
        for (uint64_t i = 0; i < n; ++i) {
          if (i > 0) {
            if (ErrorCode e = budget_buffer_push_byte(out_, ','); e != kOk) return e;
          }
          if (ErrorCode e = write_packed(out_, packed[i].bits); e != kOk) return e;
        }
        return budget_buffer_push_byte(out_, ']');
      }
      const auto& values = a.object.slots();
      const uint64_t n = values.size();
      prefetch_start(values.data(), n);
      for (; written < n && is_scalar(values[written].value); ++written) {
        if (written + kPrefetchAhead < n) prefetch_value(values[written + kPrefetchAhead].value);
        if (written > 0) {
          if (ErrorCode e = budget_buffer_push_byte(out_, ','); e != kOk) return e;
        }
        if (ErrorCode e = value(values[written].value, depth + 1); e != kOk) return e;
      }
      if (written < n) {
        if (ErrorCode e = room(values_, n - written); e != kOk) return e;
        for (uint64_t i = written; i < n; ++i) {
          if (i + kPrefetchAhead < n) prefetch_value(values[i + kPrefetchAhead].value);
          (void)values_.push(Value(values[i].value));
        }
      }
    }
    const uint64_t end = values_.size();
    for (uint64_t i = base; i < end && i < base + kContentsAhead; ++i) {
      prefetch_contents(values_[i]);
    }
    ErrorCode e = kOk;
    for (uint64_t i = base; i < end && e == kOk; ++i) {
      if (i + kPrefetchAhead < end) prefetch_value(values_[i + kPrefetchAhead]);
      if (i + kContentsAhead < end) prefetch_contents(values_[i + kContentsAhead]);
      if (written > 0 || i > base) e = budget_buffer_push_byte(out_, ',');
      if (e == kOk) e = value(values_[i], depth + 1);
    }
    values_.truncate(base);
    if (e != kOk) return e;
    return budget_buffer_push_byte(out_, ']');
  }

  // Writes the entries base.. of the named stack as an object, in ascending key order, and
  // drops them.
  ErrorCode named_object(uint64_t base, uint32_t depth) {
    const uint64_t end = named_.size();
    std::sort(named_.begin() + base, named_.begin() + end,
              [](const NamedValue& x, const NamedValue& y) { return x.name < y.name; });
    ErrorCode e = budget_buffer_push_byte(out_, '{');
    for (uint64_t i = base; i < end && e == kOk; ++i) {
      e = write_string_between(out_, i > base ? ',' : 0, named_[i].name, ':');
      if (e == kOk) e = value(named_[i].value, depth + 1);
    }
    named_.truncate(base);
    if (e != kOk) return e;
    return budget_buffer_push_byte(out_, '}');
  }

  // The entries in ascending key order: while the map is locked, those up to the first
  // value that is not a scalar are written; the rest are copied onto the named stack and
  // written once the lock is released.
  ErrorCode map(const Value& v, uint32_t depth) {
    SharedMap& m = *v.get<Variant::Map>();
    const uint64_t base = named_.size();
    const uint64_t order_base = order_.size();
    if (ErrorCode e = budget_buffer_push_byte(out_, '{'); e != kOk) return e;
    uint64_t written = 0;
    {
      auto guard = m.lock.lock("map lock poisoned");
      const auto& entries = m.object.entries;
      const uint64_t n = entries.size();
      if (ErrorCode e = room(order_, n); e != kOk) return e;
      prefetch_entries_start(entries.data(), n);
      for (uint64_t i = 0; i < n; ++i) {
        if (i + kPrefetchAhead < n) {
          __builtin_prefetch(entries[i + kPrefetchAhead].key.get());
          prefetch_value(entries[i + kPrefetchAhead].value.value);
        }
        (void)order_.push(keyed(entries[i]));  // within capacity
      }
      std::sort(order_.begin() + order_base, order_.end(), key_before);
      ErrorCode e = kOk;
      for (; written < n && e == kOk; ++written) {
        const MapEntry& entry = *order_[order_base + written].entry;
        if (!is_scalar(entry.value.value)) break;
        e = write_string_between(out_, written > 0 ? ',' : 0, entry.key->view(), ':');
        if (e == kOk) e = value(entry.value.value, depth + 1);
      }
      if (e == kOk && written < n) e = room(named_, n - written);
      if (e == kOk) {
        for (uint64_t i = written; i < n; ++i) {
          const MapEntry& entry = *order_[order_base + i].entry;
          (void)named_.push(NamedValue{entry.key, entry.key->view(), entry.value.value});
        }
      }
      order_.truncate(order_base);
      if (e != kOk) return e;
    }
    const uint64_t end = named_.size();
    for (uint64_t i = base; i < end && i < base + kContentsAhead; ++i) {
      prefetch_contents(named_[i].value);
    }
    ErrorCode e = kOk;
    for (uint64_t i = base; i < end && e == kOk; ++i) {
      if (i + kPrefetchAhead < end) prefetch_value(named_[i + kPrefetchAhead].value);
      if (i + kContentsAhead < end) prefetch_contents(named_[i + kContentsAhead].value);
      e = write_string_between(out_, written > 0 || i > base ? ',' : 0, named_[i].name, ':');
      if (e == kOk) e = value(named_[i].value, depth + 1);
    }
    named_.truncate(base);
    if (e != kOk) return e;
    return budget_buffer_push_byte(out_, '}');
  }

  // A class instance: every declared field must be public; instances do not join the
  // ancestor stack, so a cycle through instances ends at the depth limit.
  ErrorCode instance(const Value& v, uint32_t depth) {
    const ClassHandle& handle = *v.get<Variant::Class>();
    if (!handle.klass) return kUnsupported;
    const bytecode::Descriptor& klass = *handle.klass;
    if (!bytecode::all_fields_public(klass)) return kUnsupported;
    const uint64_t base = named_.size();
    {
      Rc<ArenaEntry> entry = handle.entry.upgrade();
      const uint64_t slots = entry ? entry->fields.size() : 0;
      const uint64_t n = std::min<uint64_t>(klass.fields.size(), slots);
      if (ErrorCode e = room(named_, n); e != kOk) return e;
      if (entry) {
        auto guard = entry->lock.lock("instance lock poisoned");
        const uint64_t m = std::min<uint64_t>(n, entry->fields.size());
        for (uint64_t i = 0; i < m; ++i) {
          // An unwritten field has no value to write.
          if (entry->fields[i].is_empty()) {
            named_.truncate(base);
            return kUnsupported;
          }
          (void)named_.push(NamedValue{{}, klass.fields[i].name, entry->fields[i].value});
        }
      }
    }
    wrote_names_ = true;
    ErrorCode e = budget_buffer_append(out_, "{\"$tuvo_value\":");
    if (e == kOk) e = write_string(out_, klass.qualified_name);
    if (e == kOk) e = budget_buffer_append(out_, ",\"fields\":");
    if (e != kOk) {
      named_.truncate(base);
      return e;
    }
    if (ErrorCode e2 = named_object(base, depth); e2 != kOk) return e2;
    return budget_buffer_push_byte(out_, '}');
  }

  Vm& vm_;
  BudgetBuffer& out_;
  bool wrote_names_ = false;  // a class instance's names (not string values) were written
  AccountedVec<uint64_t> ancestors_;
  AccountedVec<Value> values_;      // array elements waiting to be written
  AccountedVec<NamedValue> named_;  // map entries and fields waiting to be written
  AccountedVec<KeyedEntry> order_;  // a locked map's entries, sorted by key
};

// The evidence node of a parsed value: operation "json_parse", labelled with the text's digest.
Expected<Rc<Derivation>, ErrorCode> parse_evidence(Vm& vm, std::string_view text) {
  return new_provenance_value(vm, "json_parse", platform::sha256_hex(text));
}

}  // namespace

namespace {

ErrorCode write_text(Vm& vm, const Value& value, BudgetBuffer& out, bool* wrote_names) {
  Writer writer(vm, out);
  if (ErrorCode e = writer.open(); e != kOk) return e;
  ErrorCode e = writer.value(value, 0);
  *wrote_names = writer.wrote_names();
  return e;
}

}  // namespace

ErrorCode json_write(Vm& vm, const Value& value, BudgetBuffer& out) {
  bool wrote_names;
  return write_text(vm, value, out, &wrote_names);
}

ErrorCode json_stringify(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  auto opened = budget_buffer_with_capacity(vm.heap, 0);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  bool wrote_names;
  if (ErrorCode e = write_text(vm, args[0].value, buf, &wrote_names); e != kOk) return e;
  // String values are UTF-8 and the writer adds only ASCII, so the text needs a second look
  // only when it holds class or field names.
  if (wrote_names) return finish_text_result(vm, buf, out);
  ErrorCode rc = new_string_value(vm, buf.view(), out);
  budget_buffer_release(buf);
  return rc;
}

ErrorCode json_parse(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view text;
  if (ErrorCode e = string_argument(args[0], &text); e != kOk) return e;
  JsonReadResult read = json_read_text(vm, text);
  if (read.status != kOk) return read.status;
  SlotResult pair = ErrorCode::Oom;
  if (!read.valid) {
    Slot message;
    const std::string m = "invalid JSON at byte " + std::to_string(read.position);
    if (ErrorCode e = new_string_value(vm, m, message); e != kOk) return e;
    pair = ok_value_pair(vm, false, std::move(message));
  } else {
    Slot information;
    if (ErrorCode e = info::information_new_captured(vm, read.value, capture_parsed_value,
                                                     nullptr, information);
        e != kOk) {
      return e;
    }
    information.derivation.reset();
    if (auto node = parse_evidence(vm, text)) information.derivation = std::move(*node);
    pair = ok_value_pair(vm, true, std::move(information));
  }
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return kOk;
}

}  // namespace tuvo::vm::builtins

// The JSON writer and the json_parse / json_stringify host calls.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "bytecode/host_calls.hpp"
#include "bytecode/objects.hpp"
#include "platform/sha256.hpp"
#include "vm/builtins/budget_buffer.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/number_text.hpp"
#include "vm/builtins/provenance.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/host_dispatch.hpp"
#include "vm/managed_alloc.hpp"
#include "vm/managed_objects.hpp"
#include "vm/value_object.hpp"
#include "vm/vm.hpp"
#include "vm/vm_accessors.hpp"
#include "vm/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kUnsupported = ErrorCode::UnsupportedOperation;

// The host call that makes a value an information value.
constexpr uint32_t kInformationNewIndex =
    bytecode::host_call_number(bytecode::HostCall::information_new);

// Bytes the writer escapes: the quotation mark, the backslash and U+0000..U+001F.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

ErrorCode write_string(BudgetBuffer& out, std::string_view s) {
  if (std::memchr(s.data(), 0, s.size()) != nullptr) return ErrorCode::Parse;
  if (ErrorCode e = budget_buffer_push_byte(out, '"'); e != kOk) return e;
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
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
  }
  if (ErrorCode e = budget_buffer_append(out, s.data() + run, s.size() - run); e != kOk) return e;
  return budget_buffer_push_byte(out, '"');
}

ErrorCode write_number(BudgetBuffer& out, double x) {
  if (!std::isfinite(x)) return kUnsupported;
  if (x == 0) return budget_buffer_push_byte(out, '0');
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    // Whole numbers below 10^15 print as their digits under the number-text rule.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
    return budget_buffer_append(out, buf, size_t(r.ptr - buf));
  }
  return append_number_text(out, x);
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
    return kOk;
  }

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

  ErrorCode array(const Value& v, uint32_t depth) {
    SharedArray& a = *v.get<Variant::Array>();
    AccountedVec<Value> items;
    {
      auto guard = a.lock.lock("array lock poisoned");
      const auto& values = a.object.values;
      auto copy = new_accounted_vec<Value>(vm_.heap, values.size(), 0);
      if (!copy) return copy.error();
      items = std::move(*copy);
      for (const Slot& s : values) (void)items.push(Value(s.value));  // within capacity
    }
    if (ErrorCode e = budget_buffer_push_byte(out_, '['); e != kOk) return e;
    for (uint64_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        if (ErrorCode e = budget_buffer_push_byte(out_, ','); e != kOk) return e;
      }
      if (ErrorCode e = value(items[i], depth + 1); e != kOk) return e;
    }
    return budget_buffer_push_byte(out_, ']');
  }

  ErrorCode named_object(AccountedVec<NamedValue>& items, uint32_t depth) {
    std::sort(items.begin(), items.end(),
              [](const NamedValue& x, const NamedValue& y) { return x.name < y.name; });
    if (ErrorCode e = budget_buffer_push_byte(out_, '{'); e != kOk) return e;
    for (uint64_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        if (ErrorCode e = budget_buffer_push_byte(out_, ','); e != kOk) return e;
      }
      if (ErrorCode e = write_string(out_, items[i].name); e != kOk) return e;
      if (ErrorCode e = budget_buffer_push_byte(out_, ':'); e != kOk) return e;
      if (ErrorCode e = value(items[i].value, depth + 1); e != kOk) return e;
    }
    return budget_buffer_push_byte(out_, '}');
  }

  ErrorCode map(const Value& v, uint32_t depth) {
    SharedMap& m = *v.get<Variant::Map>();
    AccountedVec<NamedValue> items;
    {
      auto guard = m.lock.lock("map lock poisoned");
      const auto& entries = m.object.entries;
      auto copy = new_accounted_vec<NamedValue>(vm_.heap, entries.size(), 0);
      if (!copy) return copy.error();
      items = std::move(*copy);
      for (const MapEntry& e : entries) {
        (void)items.push(NamedValue{e.key, e.key->view(), e.value.value});  // within capacity
      }
    }
    return named_object(items, depth);
  }

  // A class instance: every declared field must be public; instances do not join the
  // ancestor stack, so a cycle through instances ends at the depth limit.
  ErrorCode instance(const Value& v, uint32_t depth) {
    const ClassHandle& handle = *v.get<Variant::Class>();
    if (!handle.klass) return kUnsupported;
    const bytecode::Descriptor& klass = *handle.klass;
    if (!bytecode::all_fields_public(klass)) return kUnsupported;
    AccountedVec<NamedValue> items;
    {
      Rc<ArenaEntry> entry = handle.entry.upgrade();
      const uint64_t slots = entry ? entry->fields.size() : 0;
      const uint64_t n = std::min<uint64_t>(klass.fields.size(), slots);
      auto copy = new_accounted_vec<NamedValue>(vm_.heap, n, 0);
      if (!copy) return copy.error();
      items = std::move(*copy);
      if (entry) {
        auto guard = entry->lock.lock("instance lock poisoned");
        const uint64_t m = std::min<uint64_t>(n, entry->fields.size());
        for (uint64_t i = 0; i < m; ++i) {
          // An unwritten field has no value to write.
          if (entry->fields[i].is_empty()) return kUnsupported;
          (void)items.push(NamedValue{{}, klass.fields[i].name, entry->fields[i].value});
        }
      }
    }
    if (ErrorCode e = budget_buffer_append(out_, "{\"$tuvo_value\":"); e != kOk) return e;
    if (ErrorCode e = write_string(out_, klass.qualified_name); e != kOk) return e;
    if (ErrorCode e = budget_buffer_append(out_, ",\"fields\":"); e != kOk) return e;
    if (ErrorCode e = named_object(items, depth); e != kOk) return e;
    return budget_buffer_push_byte(out_, '}');
  }

  Vm& vm_;
  BudgetBuffer& out_;
  AccountedVec<uint64_t> ancestors_;
};

// The evidence node of a parsed value: operation "json_parse", labelled with the text's digest.
Expected<Rc<Derivation>, ErrorCode> parse_evidence(Vm& vm, std::string_view text) {
  return new_provenance_value(vm, "json_parse", platform::sha256_hex(text));
}

}  // namespace

ErrorCode json_write(Vm& vm, const Value& value, BudgetBuffer& out) {
  Writer writer(vm, out);
  if (ErrorCode e = writer.open(); e != kOk) return e;
  return writer.value(value, 0);
}

ErrorCode json_stringify(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  auto opened = budget_buffer_with_capacity(vm.heap, 0);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  if (ErrorCode e = json_write(vm, args[0].value, buf); e != kOk) return e;
  return finish_text_result(vm, buf, out);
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
    if (ErrorCode e = dispatch_host_call(vm, kInformationNewIndex, &read.value, 1, information);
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

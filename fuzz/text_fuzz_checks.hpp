// The checks of the JSON and regex fuzz targets, shared with the test that replays their
// seed corpora. Each returns the empty string when the input behaved, else what went wrong.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bytecode/chunk.hpp"
#include "platform/utf8.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/number_text.hpp"
#include "vm/builtins/regex.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::fuzz {

// A machine with a 64 MiB limit, so a blow-up shows as 16, not as the process running out
// of memory. Dead containers keep their collector charge until a collection, and nothing
// collects between inputs, so the machine is replaced every few thousand inputs (no value
// outlives an input) before those charges fill its heap. The last one is never destroyed:
// it lives until the process ends, past the static state that releasing values uses.
inline vm::Vm& fuzz_machine() {
  static vm::Vm* m = nullptr;
  static uint32_t uses = 0;
  if (m == nullptr || ++uses == 4096) {
    uses = 0;
    delete m;
    auto made = vm::new_vm(std::make_shared<bytecode::Chunk>());
    made->workers_enabled = false;
    (void)vm::heap_set_limit(*made->heap, uint64_t{64} << 20);
    m = made.release();
  }
  return *m;
}

inline std::string written_text(vm::Vm& m, const vm::Slot& s, ErrorCode* code) {
  auto opened = vm::builtins::budget_buffer_with_capacity(m.heap, 0);
  if (!opened) {
    *code = opened.error();
    return {};
  }
  *code = vm::builtins::json_write(m, s.value, *opened);
  return std::string(opened->view());
}

// Whether `back` (read from the text written for `value`) is the same data. A whole number
// beyond 2^53 is written as its digits, which the reader keeps exactly as a string.
inline bool same_after_round_trip(const vm::Value& value, const vm::Value& back, int depth = 0) {
  using vm::Variant;
  if (depth > 200) return false;
  if (value.is_number() && back.is_string()) {
    const double x = value.as_number();
    return std::fabs(x) > 9007199254740992.0 &&
           vm::builtins::number_text(x).view() == back.string_view();
  }
  if (value.variant() != back.variant()) return false;
  switch (value.variant()) {
    case Variant::Null: return true;
    case Variant::Bool: return value.as_bool() == back.as_bool();
    case Variant::Number: return value.as_number() == back.as_number();
    case Variant::String: return value.string_view() == back.string_view();
    case Variant::Array: {
      const auto& a = value.get<Variant::Array>()->object.slots();
      const auto& b = back.get<Variant::Array>()->object.slots();
      if (a.size() != b.size()) return false;
      for (uint64_t i = 0; i < a.size(); ++i) {
        if (!same_after_round_trip(a[i].value, b[i].value, depth + 1)) return false;
      }
      return true;
    }
    case Variant::Map: {
      const auto& a = value.get<Variant::Map>()->object.entries;
      const auto& b = back.get<Variant::Map>()->object.entries;
      if (a.size() != b.size()) return false;
      for (const vm::MapEntry& e : a) {
        const vm::Slot* other = vm::map_lookup(b, e.key->view());
        if (!other || !same_after_round_trip(e.value.value, other->value, depth + 1)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Any bytes to the reader; what it reads must be written, and the text written must read
// back to the same data.
inline std::string check_json_input(std::string_view bytes) {
  vm::Vm& m = fuzz_machine();
  vm::builtins::JsonReadResult first = vm::builtins::json_read_text(m, bytes);
  if (first.status != ErrorCode::Ok || !first.valid) {
    if (first.status == ErrorCode::Ok && first.position > bytes.size()) {
      return "error position past the end of the text";
    }
    return {};
  }
  ErrorCode code;
  const std::string text = written_text(m, first.value, &code);
  if (code == ErrorCode::Oom) return {};
  if (code != ErrorCode::Ok) return "a value that was read could not be written";
  vm::builtins::JsonReadResult second = vm::builtins::json_read_text(m, text);
  if (second.status == ErrorCode::Oom) return {};
  if (second.status != ErrorCode::Ok || !second.valid) return "the written text does not read";
  if (!same_after_round_trip(first.value.value, second.value.value)) {
    return "the value read back differs";
  }
  return {};
}

// The bytes up to the first line feed are the pattern, the rest the text. What compiles is
// matched, searched and used for replacing; the one-pass search must find what the restarts
// find (on a bounded prefix, as the restarts are quadratic).
inline std::string check_regex_input(std::string_view bytes) {
  const size_t cut = bytes.find('\n');
  const std::string_view pattern = bytes.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
  vm::builtins::RegexCompileResult compiled = vm::builtins::regex_compile_pattern(pattern);
  if (!compiled.ok) return compiled.message.empty() ? "a refusal without a message" : "";
  vm::builtins::RegexMatcher matcher(compiled.program);
  uint64_t end = 0, s = 0, e = 0;
  (void)matcher.find(text, 0, &end);
  const bool found = matcher.search(text, 0, &s, &e);
  if (found && (s > e || e > text.size())) return "a match outside the text";
  const std::string_view prefix = text.substr(0, 256);
  uint64_t s1 = 0, e1 = 0;
  const bool one_pass = matcher.search(prefix, 0, &s1, &e1);
  bool restart = false;
  uint64_t s2 = 0, e2 = 0;
  for (uint64_t start = 0; start <= prefix.size() && !restart; ++start) {
    if (matcher.find(prefix, start, &e2)) {
      restart = true;
      s2 = start;
    }
  }
  if (one_pass != restart || (one_pass && (s1 != s2 || e1 != e2))) {
    return "the one-pass search differs from the restarts";
  }
  // Replacing every match (through the host call, with its heap accounting).
  vm::Vm& m = fuzz_machine();
  auto regex = vm::make_rc<vm::RegexProgram>(std::move(compiled.program));
  // String values are UTF-8: the host calls see the text with its ill-formed parts replaced.
  auto text_string = vm::new_string(*m.heap, platform::utf8_lossy(text));
  if (!text_string) return {};
  auto with = vm::new_string(*m.heap, "<>");
  if (!with) return {};
  vm::Slot args[3] = {vm::Slot(vm::Value::shared<vm::Variant::Regex>(std::move(regex))),
                      vm::Slot(vm::Value::string(std::move(*text_string))),
                      vm::Slot(vm::Value::string(std::move(*with)))};
  vm::Slot out;
  const ErrorCode rc = vm::builtins::regex_replace(m, args, 3, out);
  if (rc != ErrorCode::Ok && rc != ErrorCode::Oom) return "regex_replace failed";
  if (rc == ErrorCode::Ok) {
    vm::Slot out2;
    const ErrorCode sc = vm::builtins::regex_search(m, args, 2, out2);
    if (sc != ErrorCode::Ok && sc != ErrorCode::Oom) return "regex_search failed";
  }
  return {};
}

}  // namespace tuvo::fuzz

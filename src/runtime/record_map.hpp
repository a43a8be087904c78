// Helpers of the runtime records that the policy and ledger code build and read: a map's
// members read under its lock, a record map built member by member in insertion order, and
// the canonical JSON of one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/canonical_json.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/value.hpp"

namespace tuvo::runtime {

// Runs `read` on the members of a map value with the map's lock held.
template <typename Read>
auto with_map_members(const vm::Value& map, Read&& read) {
  vm::SharedMap& shared = *map.get<vm::Variant::Map>();
  auto guard = shared.lock.lock();
  return read(shared.object.entries);
}

// The canonical JSON of a text as a string value (36 for a NUL byte).
inline Expected<std::string, ErrorCode> canonical_text_json(std::string_view text) {
  return text_to_canonical_json(text);
}

// Inserts members into a new map in order; the first failure is kept and later members
// are skipped.
class RecordBuilder {
 public:
  RecordBuilder(vm::MapObject& map, vm::Heap& heap) : map_(map), heap_(heap) {}
  void number(std::string_view key, double x) { put(key, vm::Slot(vm::Value::number(x))); }
  void null(std::string_view key) { put(key, vm::Slot(vm::Value::null())); }
  void text(std::string_view key, std::string_view s) {
    if (code_ != ErrorCode::Ok) return;
    auto str = vm::new_string(heap_, s);
    if (!str) {
      code_ = str.error();
      return;
    }
    put(key, vm::Slot(vm::Value::string(std::move(*str))));
  }
  void optional_text(std::string_view key, const std::optional<std::string>& s) {
    if (s) text(key, *s);
  }
  void put(std::string_view key, vm::Slot value) {
    if (code_ == ErrorCode::Ok) code_ = vm::map_insert(map_, key, std::move(value), false);
  }
  ErrorCode code() const { return code_; }

 private:
  vm::MapObject& map_;
  vm::Heap& heap_;
  ErrorCode code_ = ErrorCode::Ok;
};

}  // namespace tuvo::runtime

// Value plumbing of the future-message code over the shared record helpers: members and
// elements copied under their container's lock, records built on the host's heap, and the
// canonical-JSON size test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/record_map.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime::fm {

// The members of a map value, copied under its lock (the lock is released on return).
inline std::vector<vm::MapEntry> map_members(const vm::Value& map) {
  return with_map_members(map, [](const vm::AccountedVec<vm::MapEntry>& entries) {
    return std::vector<vm::MapEntry>(entries.begin(), entries.end());
  });
}

// The elements of an array value, copied under its lock.
inline std::vector<vm::Slot> array_elements(const vm::Value& array) {
  vm::SharedArray& a = *array.get<vm::Variant::Array>();
  auto guard = a.lock.lock();
  return std::vector<vm::Slot>(a.object.slots().begin(), a.object.slots().end());
}

// The first member with exactly these key bytes, or null.
inline const vm::Slot* member(const std::vector<vm::MapEntry>& members, std::string_view key) {
  for (const vm::MapEntry& e : members) {
    if (e.key->view() == key) return &e.value;
  }
  return nullptr;
}

// 17 when the value's canonical JSON is longer than `limit`; the encoder's code when it has
// none.
inline ErrorCode within_limit(const vm::Value& value, uint64_t limit) {
  auto text = value_to_canonical_json_within(value, limit);
  return text ? ErrorCode::Ok : text.error();
}

// A record map owned by the builder, on the host's heap; the first failure is kept and
// returned by `build`. A key added twice keeps its first position and takes the later value.
class MapBuilder {
 public:
  MapBuilder(RuntimeHost& host, uint64_t capacity) : members_(map_, *host.heap) {
    auto made = vm::new_map(host.heap, capacity);
    if (made) {
      map_ = std::move(*made);
    } else {
      error_ = made.error();
    }
  }

  void add(std::string_view key, vm::Slot value) { members_.put(key, std::move(value)); }
  void add_text(std::string_view key, std::string_view text) { members_.text(key, text); }
  Expected<vm::Slot, ErrorCode> build() {
    if (error_ != ErrorCode::Ok) return unexpected(error_);
    if (members_.code() != ErrorCode::Ok) return unexpected(members_.code());
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(map_)));
  }

 private:
  vm::MapObject map_;
  RecordBuilder members_;
  ErrorCode error_ = ErrorCode::Ok;
};

}  // namespace tuvo::runtime::fm

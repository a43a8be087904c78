// Test support for the runtime host calls: a store directory with a host, calls through the
// dispatcher, and maps built on the machine's heap from a list of members.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store_test_support.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime::store_testing {

using Members = std::vector<std::pair<std::string, vm::Slot>>;

struct HostCalls : StoreDir {
  vm::Slot out;

  ErrorCode call(bytecode::HostCall which, std::vector<vm::Slot> args = {}) {
    return runtime_host_call(*host, *machine, bytecode::host_call_number(which), args.data(), args.size(), out);
  }
  void open() { ASSERT_EQ(call(bytecode::HostCall::store_open, {text(dir)}), ErrorCode::Ok); }

  vm::Slot map(const Members& members) {
    auto made = vm::new_map(machine->heap, members.size());
    if (!made) ADD_FAILURE() << "map refused";
    for (const auto& [key, value] : members) {
      if (vm::map_insert(*made, key, value, false) != ErrorCode::Ok) ADD_FAILURE() << key;
    }
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*made)));
  }
  // `base` with the members of `changes` replaced or added, and the names in `drop` removed.
  vm::Slot map_with(Members base, const Members& changes, const std::vector<std::string>& drop = {}) {
    for (const auto& change : changes) {
      bool found = false;
      for (auto& member : base) {
        if (member.first == change.first) {
          member.second = change.second;
          found = true;
        }
      }
      if (!found) base.push_back(change);
    }
    std::erase_if(base, [&](const auto& m) { return std::find(drop.begin(), drop.end(), m.first) != drop.end(); });
    return map(base);
  }

  // The member of a map value, or null when absent.
  static vm::Slot member(const vm::Slot& map, std::string_view key) {
    vm::SharedMap& m = *map.value.get<vm::Variant::Map>();
    auto guard = m.lock.lock();
    const vm::Slot* s = vm::map_lookup(m.object.entries, key);
    return s ? *s : vm::Slot(vm::Value::null());
  }
  static bool has(const vm::Slot& map, std::string_view key) {
    vm::SharedMap& m = *map.value.get<vm::Variant::Map>();
    auto guard = m.lock.lock();
    return vm::map_has_key(m.object.entries, key);
  }
  static std::vector<std::string> keys(const vm::Slot& map) {
    vm::SharedMap& m = *map.value.get<vm::Variant::Map>();
    auto guard = m.lock.lock();
    std::vector<std::string> out;
    for (const vm::MapEntry& e : m.object.entries) out.emplace_back(e.key->view());
    return out;
  }
  static std::string string_of(const vm::Slot& s) {
    return s.value.is_string() ? std::string(s.value.string_view()) : std::string("<not a string>");
  }
};

}  // namespace tuvo::runtime::store_testing

// A runtime host, a machine and a scratch directory for the dataset calls' tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime::testing_dataset {

using vm::Slot;
using vm::Value;
using vm::hostcall_testing::hc;
using vm::hostcall_testing::HostCall;

// Each test gets its own host, machine and directory, so no stored state passes from one test to
// another.
struct DatasetFixture : ::testing::Test {
  std::unique_ptr<vm::Vm> machine = vm::hostcall_testing::make_vm();
  std::unique_ptr<RuntimeHost> host = new_runtime_host();
  std::string dir;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/tuvo-dataset-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // path is returned. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Slot str(std::string_view s) { return vm::hostcall_testing::str(*machine, s); }
  Slot num(double d) { return Slot(Value::number(d)); }
  Slot array(std::vector<Slot> items) {
    return vm::hostcall_testing::array_of(*machine, std::move(items));
  }

  // `args` is held by value, so the array passed to the host call lives until it returns.
  ErrorCode call(HostCall which, std::vector<Slot> args, Slot& out) {
    return runtime_host_call(*host, *machine, hc(which), args.data(), args.size(), out);
  }
};

// The compact sorted-key JSON of a value, for comparing whole results.
inline std::string json_of(const Slot& slot) {
  // A value that can't be written as JSON yields its error name in angle brackets, so a comparison
  // fails with a readable message.
  auto text = value_to_json_text(slot.value);
  return text ? *text : "<" + std::string(error_code_name(text.error())) + ">";
}

// The keys of a map value in entry order.
inline std::vector<std::string> keys_of(const Slot& slot) {
  // A value that isn't a map gives an empty list, just as an empty map does.
  std::vector<std::string> keys;
  if (!slot.value.is(vm::Variant::Map)) return keys;
  vm::SharedMap* map = slot.value.get<vm::Variant::Map>();
  for (const vm::MapEntry& e : map->object.entries) keys.emplace_back(e.key->view());
  return keys;
}

// Returns null when the value isn't a map. The pointer leads into the map, so `slot` must outlive
// its use.
inline const Slot* entry(const Slot& slot, std::string_view key) {
  if (!slot.value.is(vm::Variant::Map)) return nullptr;
  return vm::map_lookup(slot.value.get<vm::Variant::Map>()->object.entries, key);
}

}  // namespace tuvo::runtime::testing_dataset

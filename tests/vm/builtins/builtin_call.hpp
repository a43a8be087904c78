// Test support for the built-in host calls that touch the file system: a machine, a fresh
// directory, calls made through the host-call switch (so the routing and its argument checks
// are part of every test), and the display text of results.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/opcodes.hpp"
#include "vm/values/display.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins::testing {

class BuiltinCallTest : public ::testing::Test {
 protected:
  BuiltinCallTest() {
    auto chunk = bytecode::assemble("HALT\n");
    vm = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
    vm->workers_enabled = false;
    std::string templ =
        (std::filesystem::temp_directory_path() / "tuvo-builtin-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir = std::filesystem::canonical(templ).string();
  }
  ~BuiltinCallTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A path below the test directory.
  std::string at(std::string_view rel) const { return dir + "/" + std::string(rel); }
  // Writes a file below the test directory, creating its parents.
  std::string write_file(std::string_view rel, std::string_view bytes) const {
    std::filesystem::path p = at(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Slot str(std::string_view s) {
    auto made = new_string(*vm->heap, s);
    EXPECT_TRUE(made.has_value());
    return Slot(Value::string(std::move(*made)));
  }
  static Slot num(double d) { return Slot(Value::number(d)); }
  Slot array(std::vector<Slot> items) {
    SlotResult r = array_value_from_slots(vm->heap, std::move(items));
    EXPECT_TRUE(r.ok());
    return std::move(r.slot);
  }
  // A map of (key, value) pairs in order.
  Slot map(std::vector<std::pair<std::string, Slot>> entries) {
    auto m = new_map(vm->heap, entries.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, std::move(v), false), ErrorCode::Ok);
    return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }

  // Calls the host call by name through the switch; on failure the result must stay null.
  ErrorCode call(std::string_view name, std::vector<Slot> args, Slot* result = nullptr) {
    const uint32_t index = *bytecode::host_call_index(name);
    Slot out;
    ErrorCode rc = dispatch_host_call(*vm, index, args.data(), args.size(), out);
    if (rc != ErrorCode::Ok) {
      EXPECT_TRUE(out.value.is_null()) << name;
    }
    if (result) *result = std::move(out);
    return rc;
  }
  // The display text of a successful call's result ("" and a failure when it fails).
  std::string shown(std::string_view name, std::vector<Slot> args) {
    Slot out;
    ErrorCode rc = call(name, std::move(args), &out);
    EXPECT_EQ(rc, ErrorCode::Ok) << name;
    if (rc != ErrorCode::Ok) return "";
    auto text = display_value(out, 1 << 20);
    return text ? *text : "<display failed>";
  }

  std::unique_ptr<Vm> vm;
  std::string dir;
};

}  // namespace tuvo::vm::builtins::testing

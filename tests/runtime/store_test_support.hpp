// Test support for the store tests: a fresh directory per test, raw file access, and a
// runtime host over a machine whose heap pays for the store.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime::store_testing {

inline std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tuvo-store-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline vm::Slot number(double d) { return vm::Slot(vm::Value::number(d)); }

// A directory removed at the end of the test, with a host and a machine to charge.
struct StoreDir : ::testing::Test {
  std::string dir = make_temp_dir();
  std::unique_ptr<vm::Vm> machine = vm::hostcall_testing::make_vm();
  std::unique_ptr<RuntimeHost> host = new_runtime_host();

  StoreDir() { host->heap = machine->heap; }
  ~StoreDir() override {
    host.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }

  // A fresh host (the old one's store released), opened on the directory.
  ErrorCode reopen() {
    host = new_runtime_host();
    host->heap = machine->heap;
    return store_open(*host, dir);
  }
  uint64_t revision() const { return host->store ? host->store->current_revision : ~uint64_t{0}; }

  vm::Slot text(std::string_view s) { return vm::hostcall_testing::str(*machine, s); }
  void put(std::string_view key, const vm::Slot& value) {
    ASSERT_EQ(store_put(*host, key, value.value), ErrorCode::Ok) << key;
  }
  uint64_t commit() {
    auto c = store_commit(*host);
    EXPECT_TRUE(c) << static_cast<int>(c.error());
    return c ? c->revision : 0;
  }
};

}  // namespace tuvo::runtime::store_testing

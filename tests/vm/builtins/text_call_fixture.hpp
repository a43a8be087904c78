// A machine and small builders for the tests of the text and array host calls, which run
// each call through the host-call switch by its index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/opcodes.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::testing {

// A heap's accounting at one moment, read under its lock: what two ways of building the same
// value must leave alike.
struct HeapFigures {
  uint64_t used = 0, peak = 0, allocations = 0, live_cells = 0, cell_slots = 0, strings = 0;
  bool operator==(const HeapFigures&) const = default;
};

inline HeapFigures heap_figures(Heap& heap) {
  auto guard = heap.lock.lock();
  return {heap.used, heap.peak, heap.allocations, heap.live_cells, heap.cells.size(),
          heap.strings.size()};
}

inline std::ostream& operator<<(std::ostream& os, const HeapFigures& h) {
  return os << "used " << h.used << " peak " << h.peak << " allocations " << h.allocations
            << " cells " << h.live_cells << "/" << h.cell_slots << " strings " << h.strings;
}

class TextCallTest : public ::testing::Test {
 protected:
  TextCallTest() : vm_(machine(make_chunk({ins(Opcode::HALT)}))) {}

  Vm& vm() { return *vm_; }

  Slot str(std::string_view s) {
    auto made = new_string(*vm_->heap, s);
    EXPECT_TRUE(made.has_value());
    return Slot(Value::string(std::move(*made)));
  }
  static Slot num(double d) { return Slot(Value::number(d)); }
  static Slot boolean(bool b) { return Slot(Value::boolean(b)); }
  Slot array(std::vector<Slot> items) {
    SlotResult r = array_value_from_slots(vm_->heap, std::move(items));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot map(std::vector<std::pair<std::string, Slot>> entries) {
    auto m = new_map(vm_->heap, entries.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, std::move(v), false), ErrorCode::Ok);
    return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }

  // Runs host call `name` through the switch; a failure must leave the result null.
  ErrorCode call(std::string_view name, std::vector<Slot> args, Slot* result = nullptr) {
    const auto index = bytecode::host_call_index(name);
    EXPECT_TRUE(index.has_value()) << name;
    Slot out;
    ErrorCode rc = dispatch_host_call(*vm_, *index, args.data(), args.size(), out);
    if (rc != ErrorCode::Ok) {
      EXPECT_TRUE(out.value.is_null()) << name;
    }
    if (result) *result = std::move(out);
    return rc;
  }
  // The string result of a call that must succeed.
  std::string text(std::string_view name, std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(name, std::move(args), &out), ErrorCode::Ok) << name;
    if (!out.value.is_string()) {
      ADD_FAILURE() << name << " gave no string";
      return {};
    }
    return std::string(out.value.string_view());
  }
  double number(std::string_view name, std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(name, std::move(args), &out), ErrorCode::Ok) << name;
    EXPECT_TRUE(out.value.is_number()) << name;
    return out.value.as_number();
  }
  public:
  // The elements of an array value (copies).
  static std::vector<Slot> elements(const Slot& s) {
    EXPECT_TRUE(s.value.is(Variant::Array));
    if (!s.value.is(Variant::Array)) return {};
    SharedArray& a = *s.value.get<Variant::Array>();
    auto g = a.lock.lock();
    return std::vector<Slot>(a.object.slots().begin(), a.object.slots().end());
  }

  std::unique_ptr<Vm> vm_;
};

}  // namespace tuvo::vm::testing

// Builders for the capture tests: contexts in each mode, captures returning a result, cells,
// claims, tasks and threads that hold a lock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::capture_testing {

using namespace hostcall_testing;

enum class Mode { Plain, Transfer, Snapshot };

inline const char* mode_name(Mode m) {
  return m == Mode::Plain ? "plain" : m == Mode::Transfer ? "transfer" : "snapshot";
}

inline SnapshotContext context(Mode m) {
  SnapshotContext ctx = new_snapshot_context();
  ctx.transfer = m == Mode::Transfer;
  ctx.snapshot = m == Mode::Snapshot;
  return ctx;
}

// The capture as a result: the copy, or the code.
inline SlotResult capture(Vm& target, const Slot& source, SnapshotContext& ctx) {
  return transfer_value(target, source, ctx);
}

inline const auto& elements(const Slot& array) {
  return array.value.get<Variant::Array>()->object.slots();
}

// An array nesting `depth` arrays, the innermost one empty.
inline Slot nested_arrays(Vm& vm, int depth) {
  Slot inner = array_of(vm, {});
  for (int i = 1; i < depth; ++i) inner = array_of(vm, {inner});
  return inner;
}

inline Slot empty_map(Vm& vm) {
  auto m = new_map(vm.heap, 0);
  EXPECT_TRUE(m.has_value());
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

inline Slot map_with(Vm& vm, std::string_view key, Slot value) {
  Slot m = empty_map(vm);
  EXPECT_EQ(map_insert(m.value.get<Variant::Map>()->object, key, std::move(value), false),
            ErrorCode::Ok);
  return m;
}

inline Slot empty_set(Vm& vm) {
  auto s = new_set(vm.heap, 0);
  EXPECT_TRUE(s.has_value());
  return set_slot_from_object(make_rc<SharedSet>(std::move(*s)));
}

inline Slot task_value() { return Slot(Value::shared<Variant::Task>(make_rc<TaskHandle>())); }

// A value bound to a fresh information cell holding `current` at `revision`.
inline Slot bound_to_cell(Slot value, Slot current, uint64_t revision) {
  auto cell = make_rc<InformationRecord>();
  cell->state.current = std::move(current);
  cell->state.revision = revision;
  value.information = std::move(cell);
  return value;
}

// A transform (index 3) or attenuate (factor 0.5) node over a dirac node of p = 0.25.
inline Slot two_node_graph(Vm& vm, uint8_t root_kind) {
  ManagedContext mc = managed_context(vm);
  StateDist dirac;
  dirac.kind = StateDist::kDirac;
  dirac.state = Value::state({0.25, 0, 0});
  auto leaf = alloc_state_dist(mc, std::move(dirac));
  EXPECT_TRUE(leaf.has_value());
  StateDist root;
  root.kind = root_kind;
  root.transform = 3;
  root.factor = 0.5;
  root.child = *leaf;
  auto made = alloc_state_dist(mc, std::move(root));
  EXPECT_TRUE(made.has_value());
  return Slot(Value::shared<Variant::StateDist>(*made));
}

// Holds a lock on another thread while `body` runs on this one.
template <class Lock>
void while_held_elsewhere(Lock& lock, const std::function<void()>& body) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    auto guard = lock.lock();
    {
      std::lock_guard<std::mutex> g(m);
      held = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return held; });
  }
  body();
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
}

}  // namespace tuvo::vm::capture_testing

// A machine for the shared-cell tests: host calls run through the switch, capabilities made
// and granted in one step, and an observation step that tests install in place of the
// machine's observation service.
#pragma once

#include <string_view>

#include "vm/info/information_record.hpp"
#include "vm/prob/services.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/exec/vm_step.hpp"
#include "../builtins/text_call_fixture.hpp"

namespace tuvo::vm::testing {

// The observation step the tests install: the target's record takes the array
// [its old value, the observed value], so the final state shows the order of application.
// The string "refuse" is refused with 29, as a value no alternative matches.
inline SlotResult recording_observe(Vm& vm, const Slot& target, const Slot& observed,
                                    std::string_view, bool, uint32_t) {
  if (!target.information) return ErrorCode::Format;
  if (observed.value.is_string() && observed.value.string_view() == "refuse") {
    return ErrorCode::InvalidConditioning;
  }
  InformationRecord& record = *target.information;
  auto g = record.lock.lock();
  std::vector<Slot> pair{record.state.current, observed};
  SlotResult next = array_value_from_slots(vm.heap, std::move(pair));
  if (!next.ok()) return next;
  record.state.history.emplace_back(record.state.revision, record.state.current);
  record.state.current = std::move(next.slot);
  return target;
}

inline const ProbabilisticServices& recording_services() {
  static const ProbabilisticServices table = [] {
    ProbabilisticServices t = default_probabilistic_services();
    t.observe = recording_observe;
    return t;
  }();
  return table;
}

class SharedCellTest : public TextCallTest {
 protected:
  Slot ok(std::string_view name, std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(name, std::move(args), &out), ErrorCode::Ok) << name;
    return out;
  }
  // A new cell over `value` and a capability of it with the rights of `word`.
  Slot root(Slot value) { return ok("shared_information", {std::move(value)}); }
  Slot granted(const Slot& cap, std::string_view word) {
    return ok("shared_grant", {cap, str(word)});
  }
  static SharedCapability& capability(const Slot& s) {
    return *s.value.get<Variant::SharedCapability>();
  }
  void use_recording_observe() { vm().prob_services = &recording_services(); }
  // The value a snapshot or state stands for (read through its record).
  static Slot resolved(const Slot& s) { return resolve_slot(s); }
  std::string json(const Slot& s) { return text("json_stringify", {resolved(s)}); }
  // The state as a program reads it: a snapshot through `cap`, as JSON.
  std::string snapshot_json(const Slot& cap) {
    Slot out;
    EXPECT_EQ(call("shared_snapshot", {cap}, &out), ErrorCode::Ok);
    return json(out);
  }
};

}  // namespace tuvo::vm::testing

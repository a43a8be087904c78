// The opcodes over register histories: HISTORY_CONFIG switches a register's history on and
// records the state it holds; PREVIOUS, CHANGE and VELOCITY answer from the two newest
// snapshots, whatever the register holds now.
#include "vm/exec/register_history.hpp"

#include <utility>

#include "platform/fatal.hpp"
#include "vm/exec/frames.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

// The charge asked for covers the snapshots held plus one: with two held, three times
// kHistorySnapshotBytes. It is a total and not an increment, so an existing charge is resized and
// only the first reservation takes a new one. history_record later recomputes it from the
// snapshots that stayed.
ErrorCode history_reserve(Vm& vm, RegisterHistory& history) {
  if (history.mode == 0) return ErrorCode::Ok;
  uint64_t bytes = 0;
  if (!checked_mul(history.snapshots.size() + 1, kHistorySnapshotBytes, &bytes)) {
    return ErrorCode::Oom;
  }
  if (history.charge) return heap_recharge(history.charge, bytes);
  auto charge = heap_charge(vm.heap, bytes);
  if (!charge) return charge.error();
  history.charge = std::move(*charge);
  return ErrorCode::Ok;
}

// The count is read after the push, because history_push decides how many snapshots stay. A caller
// must have reserved first: the charge then already covers one more than were held, so the
// recharge here has nothing to ask for, and a refusal is treated as a broken invariant.
void history_record(RegisterHistory& history, StateSnapshot snapshot) {
  history_push(history, std::move(snapshot));
  if (!history.charge) return;
  if (history.snapshots.empty()) {
    heap_release(history.charge);
  } else if (heap_recharge(history.charge, history.snapshots.size() * kHistorySnapshotBytes) !=
             ErrorCode::Ok) {
    fatal("shrinking a history charge failed");
  }
}

ErrorCode copy_register_history(Vm& vm, RegisterHistory& dest, const RegisterHistory& src) {
  HeapCharge charge;
  if (!src.snapshots.empty()) {
    auto taken = heap_charge(vm.heap, src.snapshots.size() * kHistorySnapshotBytes);
    if (!taken) return taken.error();
    charge = std::move(*taken);
  }
  dest = src;
  dest.charge = std::move(charge);
  return ErrorCode::Ok;
}

namespace {

constexpr ErrorCode kHistory = ErrorCode::History;

ErrorCode history_config(Vm& vm, Frame& f, const Instruction& ins) {
  Slot* target = reg_at(f, ins.a);
  Slot* parameter = reg_at(f, ins.b);
  if (!target || !parameter) return kRegisterFault;
  if (!target->value.is(Variant::State) || !parameter->value.is_number()) return kHistory;
  double p = parameter->value.as_number();
  if (p <= 0 || ins.c > 2) return kHistory;  // NaN is not at or below 0, so it passes
  RegisterHistory& h = f.histories[ins.a];
  const uint32_t old_mode = h.mode;
  // The mode must change before the reservation, since history_reserve charges nothing while it is
  // 0. The old mode is put back on refusal.
  h.mode = ins.c;
  if (ErrorCode e = history_reserve(vm, h); e != ErrorCode::Ok) {
    h.mode = old_mode;
    return e;
  }
  h.parameter = p;
  history_record(h, StateSnapshot{target->value.as_state(), target->value.share_state_metadata()});
  return ErrorCode::Ok;
}

// The two newest snapshots of register a's history, or null when it holds fewer than two.
struct NewestTwo {
  const StateSnapshot* newest = nullptr;
  const StateSnapshot* previous = nullptr;
};

NewestTwo newest_two(const RegisterHistory& h) {
  // The pointers lead into the snapshot vector, so they hold only until the history is next
  // changed.
  if (h.snapshots.size() < 2) return {};
  return {&h.snapshots.back(), &h.snapshots[h.snapshots.size() - 2]};
}

bool timestamp_of(const StateSnapshot& s, double* out) {
  // The presence bit tells a missing timestamp from one that is really 0.
  if (!s.metadata || (s.metadata->present & StateMetadata::kTimestamp) == 0) return false;
  *out = s.metadata->timestamp;
  return true;
}

ErrorCode history_read(Frame& f, const Instruction& ins) {
  if (!reg_at(f, ins.a) || !reg_at(f, ins.b)) return kRegisterFault;
  NewestTwo two = newest_two(f.histories[ins.a]);
  if (!two.newest) return kHistory;
  Slot result;
  switch (ins.opcode) {
    case Opcode::PREVIOUS:
      result = Slot(Value::state(two.previous->state, two.previous->metadata));
      break;
    case Opcode::CHANGE:
      result = Slot(Value::number(two.newest->state.p - two.previous->state.p));
      break;
    default: {  // VELOCITY
      double t_new = 0;
      double t_old = 0;
      if (!timestamp_of(*two.newest, &t_new) || !timestamp_of(*two.previous, &t_old)) {
        return kHistory;
      }
      // The negated test refuses equal times, which would divide by zero, and NaN. With p going
      // from 0.2 at time 10 to 0.8 at time 13, the result is 0.6 / 3 = 0.2.
      if (!(t_new > t_old)) return kHistory;
      result = Slot(Value::number((two.newest->state.p - two.previous->state.p) / (t_new - t_old)));
      break;
    }
  }
  // Written straight to the register, so the answer itself is not recorded as a snapshot of b. The
  // result was built apart, so a and b may be the same register.
  f.registers[ins.b] = std::move(result);
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode execute_history_opcode(Vm& vm, const Instruction& ins) {
  Frame& f = vm.top_frame();
  if (ins.opcode == Opcode::HISTORY_CONFIG) return history_config(vm, f, ins);
  return history_read(f, ins);
}

}  // namespace tuvo::vm

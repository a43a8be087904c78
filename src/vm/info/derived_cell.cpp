// Making a derived cell: the result of an operation on information values is bound to a new
// cell that records the operation and the cells it was computed from.
#include <algorithm>

#include "platform/fatal.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

struct CellView {
  uint64_t source = 0;
  uint32_t generation = 0;
};

// Copies both fields under one lock, so they belong together, and releases it on return.
// write_back_cells thus never holds two cell locks, even when both operands share a cell.
CellView read_cell(InformationRecord& cell) {
  auto g = cell.lock.lock("information cell lock poisoned");
  return {cell.state.source_id, cell.state.generation};
}

ErrorCode captured(Vm& vm, const Slot& source, Slot& out) {
  SnapshotContext ctx = new_snapshot_context();
  detach_and_capture(out, vm, source, ctx);
  if (!out.is_empty()) return ErrorCode::Ok;
  const ErrorCode e = out.empty_code();
  // An empty slot whose code is Ok still means failure; it becomes Oom so that the caller cannot
  // take it for success.
  return e == ErrorCode::Ok ? ErrorCode::Oom : e;
}

}  // namespace

// Expects the operation's result in out and attaches the new cell to it as the last step, so a
// failure leaves out as it came. right is null when there is a single operand.
ErrorCode write_back_cells(Vm& vm, const Slot& left, const Slot* right, uint32_t mode, uint32_t op,
                           Slot& out) {
  const Rc<InformationRecord>& first = left.information;
  // Gives second an empty link to refer to when there is no right operand.
  const Rc<InformationRecord> none;
  const Rc<InformationRecord>& second = right ? right->information : none;
  if (!first && !second) fatal("write_back_cells without an information operand");

  CellView a, b;
  if (first) a = read_cell(*first);
  if (second) b = read_cell(*second);
  // Cells combine only within one source: 7 with 7 goes on, 7 with 9 is refused before anything is
  // captured.
  if (first && second && a.source != b.source) return ErrorCode::UnsupportedOperation;

  Rc<InformationRecord> record = make_rc<InformationRecord>();
  InformationState& st = record->state;
  // An operand without a cell cannot be recorded as a dependency, so a captured copy of it is kept
  // instead.
  if (!first) {
    Slot operand;
    if (ErrorCode e = captured(vm, left, operand); e != ErrorCode::Ok) return e;
    st.first_operand = std::move(operand);
  }
  if (right && !second) {
    Slot operand;
    if (ErrorCode e = captured(vm, *right, operand); e != ErrorCode::Ok) return e;
    st.second_operand = std::move(operand);
  }
  Slot value;
  if (ErrorCode e = captured(vm, out, value); e != ErrorCode::Ok) return e;
  st.current = std::move(value);
  st.information_id = vm.next_information_id;
  st.source_id = first ? a.source : b.source;
  st.revision = vm.revision;
  st.first_dependency = first;
  st.second_dependency = second;
  st.both_inputs = first && second ? 1 : 0;
  // The newer input wins: generations 3 and 5 give 5. An absent cell counts as 0.
  st.generation = std::max(first ? a.generation : 0, second ? b.generation : 0);
  st.recompute_mode = mode;
  st.op = op;

  ManagedContext ctx = managed_context(vm);
  if (ErrorCode e = register_managed(ctx, ManagedKind::InformationRecord, weak_any(record));
      e != ErrorCode::Ok) {
    return e;
  }
  // Advanced only after registration, so a failed call uses up no identity.
  ++vm.next_information_id;
  for (const Rc<InformationRecord>* input : {&first, &second}) {
    if (!*input) continue;
    auto g = (*input)->lock.lock("information cell lock poisoned");
    (*input)->state.has_dependents = 1;
  }
  out.information = std::move(record);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm

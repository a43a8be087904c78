// The dataset host calls: building plan nodes, materialising and explaining them.
#include "vm/dataset/plan_calls.hpp"

#include <cmath>
#include <utility>

#include "vm/dataset/materialize.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// A clone of an argument with its links.
Slot kept(const Slot& s) { return s; }

// Moves the finished node into managed storage and wraps it as a dataset value. `out` is written
// only after the allocation has succeeded, so a refused allocation returns its status and leaves
// the destination as it was.
ErrorCode finish_node(Vm& vm, DatasetPlan node, Slot& out) {
  ManagedContext ctx = managed_context(vm);
  auto plan = alloc_dataset(ctx, std::move(node));
  if (!plan) return plan.error();
  out = Slot(Value::shared<Variant::Dataset>(std::move(*plan)));
  return ErrorCode::Ok;
}

bool is(const Slot& s, Variant v) { return s.value.is(v); }

// The shared form of the one-parent calls: (plan, argument of kind `second`).
template <class Fill>
ErrorCode unary_node(Vm& vm, const Slot* args, uint64_t argc, Variant second, PlanKind kind,
                     Slot& out, Fill fill) {
  // The count comes first because `args[1]` may be read only when two arguments were passed; the
  // short-circuit stops a shorter call before any slot is touched.
  if (argc != 2 || !is(args[0], Variant::Dataset) || !is(args[1], second)) {
    return ErrorCode::Type;
  }
  DatasetPlan node;
  node.kind = kind;
  node.input = kept(args[0]);
  fill(node, args[1]);
  return finish_node(vm, std::move(node), out);
}

// Saves the register that called functions return into and puts it back afterwards, so a
// plan's row functions leave the calling frame as it was.
class ReturnRegisterGuard {
 public:
  // The frame is remembered by index, which stays usable even if row functions push frames and the
  // frame storage moves. At least one frame must exist on entry, since the index is the frame
  // count minus one.
  explicit ReturnRegisterGuard(Vm& vm) : vm_(vm), frame_(vm.frames.size() - 1) {
    saved_ = vm.frames[frame_].registers[0];
  }
  ~ReturnRegisterGuard() {
    // If the frames have shrunk past the remembered index there is no register left to restore,
    // and the test keeps the destructor from indexing out of range.
    if (frame_ < vm_.frames.size()) vm_.frames[frame_].registers[0] = std::move(saved_);
  }
  ReturnRegisterGuard(const ReturnRegisterGuard&) = delete;
  ReturnRegisterGuard& operator=(const ReturnRegisterGuard&) = delete;

 private:
  Vm& vm_;
  size_t frame_;
  Slot saved_;
};

}  // namespace

ErrorCode dataset_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !(is(args[0], Variant::Array) || is(args[0], Variant::Lazy))) {
    return ErrorCode::Type;
  }
  DatasetPlan node;
  node.kind = PlanKind::Source;
  // A source keeps its array or lazy value in `input`, the field where every other node holds its
  // parent dataset, so `kind` is what tells the bottom of a plan from the nodes above it.
  node.input = kept(args[0]);
  return finish_node(vm, std::move(node), out);
}

ErrorCode dataset_filter(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return unary_node(vm, args, argc, Variant::Function, PlanKind::Filter, out,
                    [](DatasetPlan& n, const Slot& f) {
                      n.function = static_cast<int32_t>(f.value.as_function());
                    });
}

ErrorCode dataset_map(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return unary_node(vm, args, argc, Variant::Function, PlanKind::Map, out,
                    [](DatasetPlan& n, const Slot& f) {
                      n.function = static_cast<int32_t>(f.value.as_function());
                    });
}

ErrorCode dataset_select(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return unary_node(vm, args, argc, Variant::Array, PlanKind::Select, out,
                    [](DatasetPlan& n, const Slot& s) { n.columns = kept(s); });
}

ErrorCode dataset_limit(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  // The range test runs only when count and kinds already match; any other call falls through to
  // `unary_node`, which refuses it. The number is stored as given, so 2.5 and -0.0 are accepted
  // here, while -1, NaN and the infinities give Type.
  if (argc == 2 && is(args[0], Variant::Dataset) && is(args[1], Variant::Number)) {
    const double n = args[1].value.as_number();
    if (!std::isfinite(n) || n < 0) return ErrorCode::Type;
  }
  return unary_node(vm, args, argc, Variant::Number, PlanKind::Limit, out,
                    [](DatasetPlan& n, const Slot& s) { n.limit = kept(s); });
}

ErrorCode dataset_sort(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return unary_node(vm, args, argc, Variant::String, PlanKind::Sort, out,
                    [](DatasetPlan& n, const Slot& s) { n.key = kept(s); });
}

ErrorCode dataset_group_by(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return unary_node(vm, args, argc, Variant::String, PlanKind::GroupBy, out,
                    [](DatasetPlan& n, const Slot& s) { n.key = kept(s); });
}

ErrorCode dataset_aggregate(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  // Only the outer kind is checked at this point: an array with unsuitable elements still makes a
  // node.
  return unary_node(vm, args, argc, Variant::Array, PlanKind::Aggregate, out,
                    [](DatasetPlan& n, const Slot& s) { n.aggregate = kept(s); });
}

ErrorCode dataset_join(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !is(args[0], Variant::Dataset) || !is(args[1], Variant::Dataset) ||
      !is(args[2], Variant::String)) {
    return ErrorCode::Type;
  }
  DatasetPlan node;
  node.kind = PlanKind::Join;
  node.input = kept(args[0]);
  node.right = kept(args[1]);
  node.key = kept(args[2]);
  return finish_node(vm, std::move(node), out);
}

ErrorCode dataset_materialize(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !is(args[0], Variant::Dataset)) return ErrorCode::Type;
  // This share keeps the plan alive for the whole run, even if a row function replaces the slot
  // that `args[0]` refers to.
  Rc<DatasetPlan> plan = args[0].value.share<Variant::Dataset>();
  // The lambda ends the guard's life before `out` is written. If the guard lasted until the
  // function returned and `out` were the saved register, its destructor would overwrite the result
  // with the old value.
  Expected<Rows, ErrorCode> rows = [&] {
    ReturnRegisterGuard guard(vm);
    return materialize_plan(vm, *plan);
  }();
  if (!rows) return rows.error();
  // The cap on the result applies in tracked mode only: 100,000 rows pass and 100,001 give Limit.
  if (vm.dataset_row_budget && rows->size() > kTrackedRowLimit) return ErrorCode::Limit;
  SlotResult array = rows_array_value(vm.heap, std::move(*rows));
  if (!array.ok()) return array.error();
  out = std::move(array.slot);
  return ErrorCode::Ok;
}

ErrorCode dataset_explain(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !is(args[0], Variant::Dataset)) return ErrorCode::Type;
  Rc<DatasetPlan> plan = args[0].value.share<Variant::Dataset>();
  SlotResult map = explain_plan(vm, *plan);
  if (!map.ok()) return map.error();
  out = std::move(map.slot);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm

// The training loop and the three training host calls.
#include "vm/tensor/training.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "vm/objects/capability.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/prob/shared_texts.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/tensor/backward.hpp"
#include "vm/tensor/call_pair.hpp"
#include "vm/tensor/optimizers.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Runs gradient training: fetches an item, calls the model and then the loss with recording on,
// walks the loss's tape backwards and adds the leaf's gradient to an accumulator. batch_update
// repeats this over a range of items, applies the optimizer into a new tensor and appends a step
// record. A Run holds what passes from batch to batch: parameters, optimizer state, step list and
// the last step's derivation. Its parameters, work type and optimizer state must be set, and
// start_run called, before batches run; finish_run then moves the steps into the result.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr double kTwo64 = 18446744073709551616.0;

// ---- Arguments ---------------------------------------------------------------------------------

// A whole number in [0, 2^64] as a count (2^64 saturates); none otherwise. -0 counts as 0.
bool whole_count(double x, uint64_t* out) {
  // 2^64 passes the range test but does not fit a uint64_t, and casting it would be undefined,
  // hence its separate case. 3.0 gives 3, 2.5 fails the floor test, and NaN and the infinities
  // stop at isfinite.
  if (!std::isfinite(x) || x < 0 || x > kTwo64 || std::floor(x) != x) return false;
  *out = x == kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(x);
  return true;
}

// Whether the function index names a function of the chunk with exactly `arity` parameters.
bool function_of_arity(const Vm& vm, uint32_t index, uint32_t arity) {
  const auto& functions = vm.program().functions;
  // The index is compared with the table size first, since the lookup would otherwise read past
  // the table.
  return index < functions.size() && functions[index].arity == arity;
}

// The item count of training data: an array's length (under its lock) or a lazy value's
// bound when its function takes one parameter; 4 for anything else.
ErrorCode data_count(const Vm& vm, const Slot& data, uint64_t* count) {
  if (data.value.is(Variant::Array)) {
    SharedArray& a = *data.value.get<Variant::Array>();
    // The length is certain just while the lock is held; the array may shrink afterwards, so
    // fetch_item checks the index again.
    auto guard = a.lock.lock("array lock poisoned");
    *count = a.object.size();
    return kOk;
  }
  if (data.value.is(Variant::Lazy)) {
    const LazySpec lazy = data.value.as_lazy();
    // One parameter is required because fetch_item calls the function with the item number alone.
    if (!function_of_arity(vm, lazy.function, 1)) return ErrorCode::Type;
    *count = lazy.bound;
    return kOk;
  }
  return ErrorCode::Type;
}

// The slot as the record keeps training data: only its derivation link stays.
Slot data_only(Slot s) {
  // Works on a by-value copy, so the caller's slot keeps its own links.
  s.information.reset();
  s.claim.reset();
  s.planned_effect.reset();
  return s;
}

// The destination register, kept while a run calls functions that return into it and put
// back after every item (so no item's tape outlives it) and when the run ends.
class SavedDestination {
 public:
  SavedDestination(Vm& vm, uint32_t dest) : vm_(vm), dest_(dest) {
    if (present()) saved_ = vm.top_frame().registers[dest];
  }
  // Runs on early returns too, so a failed run also puts the register back.
  ~SavedDestination() { restore(); }
  SavedDestination(const SavedDestination&) = delete;
  SavedDestination& operator=(const SavedDestination&) = delete;
  void restore() {
    // Copies rather than moves, because run_item restores after an item's calls and the destructor
    // restores once more.
    if (present()) vm_.top_frame().registers[dest_] = saved_;
  }

 private:
  bool present() const {
    // Tested at save and at restore: with no frame, or an index past the registers, there is
    // nothing to keep or put back.
    return !vm_.frames.empty() && dest_ < vm_.top_frame().registers.size();
  }
  Vm& vm_;
  uint32_t dest_;
  Slot saved_;
};

// ---- The run -----------------------------------------------------------------------------------

struct Run {
  Vm& vm;
  // A reference, like `data` below, so the optimizer handle and the data slot must outlive the
  // run.
  const Rc<Optimizer>& optimizer;
  uint32_t model = 0;
  uint32_t loss = 0;
  uint32_t dest = 0;
  const Slot& data;
  DType work_type = DType::F64;
  Rc<Tensor> params;        // the current parameters, never written
  Tensor accumulator;       // the batch gradient
  OptimizerState state;
  Rc<Derivation> previous;  // the last step's "train_step" node
  ArrayObject steps;
  // Declared last and so destroyed first: the register is put back before the run's other members
  // are released.
  SavedDestination saved;

  Run(Vm& v, const Rc<Optimizer>& o, uint32_t m, uint32_t l, uint32_t d, const Slot& data_slot)
      : vm(v), optimizer(o), model(m), loss(l), dest(d), data(data_slot), saved(v, d) {}
};

// Item i of the data: a clone of array element i (17 past the array's current end) or the
// lazy function's result for the number i.
ErrorCode fetch_item(Run& run, uint64_t i, Slot& item) {
  if (run.data.value.is(Variant::Array)) {
    SharedArray& a = *run.data.value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    // The count was read under an earlier hold of the lock, and the model or loss may have run
    // since, so the index can be out of range by now.
    if (i >= a.object.size()) return ErrorCode::Limit;
    item = clone_slot(a.object.slots()[i]);
    return kOk;
  }
  const LazySpec lazy = run.data.value.as_lazy();
  const std::array<Slot, 1> args = {Slot(Value::number(static_cast<double>(i)))};
  // The function returns into the destination register, whose old value run_item puts back once
  // the model and loss have run.
  return call_function(run.vm, lazy.function, std::span<const Slot>(args), run.dest, item);
}

// Real parameter k of a gradient tensor laid out like the parameters (`complex_layout` when
// they are complex): a real gradient gives 0 imaginary parts.
double gradient_part(const Tensor& g, uint64_t k, bool complex_layout) {
  if (!complex_layout) return tensor_get_f64(g, k);
  // A complex element holds two real parameters, the real part at even k and the imaginary part at
  // odd k: k = 5 reads the imaginary part of element 5 >> 1 = 2.
  return (k & 1) ? tensor_get_imag(g, k >> 1) : tensor_get_f64(g, k >> 1);
}

// One item: the model and loss under the tape, the backward pass seeded with `seed_value`,
// and the leaf's gradient added into the accumulator.
ErrorCode run_item(Run& run, uint64_t i, double seed_value) {
  Vm& vm = run.vm;
  Slot item;
  if (ErrorCode e = fetch_item(run, i, item); e != kOk) return e;
  Slot x, y;
  if (!item.value.is(Variant::Array)) return ErrorCode::Type;
  {
    SharedArray& a = *item.value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    // The first element goes to the model and the second to the loss. Both are cloned under the
    // lock, so the item itself can be dropped before the calls.
    if (a.object.size() != 2) return ErrorCode::Type;
    x = clone_slot(a.object.slots()[0]);
    y = clone_slot(a.object.slots()[1]);
  }
  item = Slot();

  // A new leaf is made for this item, so the gradient read from its cell later holds nothing from
  // earlier items.
  auto node = new_derivation(vm, kDerivationOperation, "input", {}, "", 0, kExact, "autodiff",
                             kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  node->tape_lhs = run.params;
  auto leaf = alloc_derivation(vm, std::move(*node));
  if (!leaf) return leaf.error();

  Slot loss;
  {
    Slot parameters(Value::shared<Variant::Tensor>(run.params));
    // Attaching the leaf ties the recorded operations on the parameters to it; the gradient is
    // read back from this same leaf below.
    parameters.derivation = *leaf;
    const bool was_recording = vm.recording;
    vm.recording = true;
    Slot prediction;
    ErrorCode e = call_function_pair(vm, run.model, parameters, x, run.dest, prediction);
    if (e == kOk) e = call_function_pair(vm, run.loss, prediction, y, run.dest, loss);
    // The flag and the register are put back before the error is looked at, so a failing model or
    // loss leaves neither of them changed. The earlier flag is restored rather than cleared, as
    // the caller may itself be recording.
    vm.recording = was_recording;
    run.saved.restore();
    if (e != kOk) return e;
  }
  if (!loss.value.is_number()) return ErrorCode::Type;
  if (!std::isfinite(loss.value.as_number())) return ErrorCode::InvalidParameters;
  // A loss without a derivation has no tape to walk. The backward pass is skipped, and unless the
  // leaf holds a gradient the item adds nothing.
  if (loss.derivation) {
    auto seed = tensor_new(vm.heap, 0, {}, DType::F64);
    if (!seed) return seed.error();
    tensor_set_real(seed->buffer, DType::F64, 0, seed_value);
    if (ErrorCode e = backward(vm, loss.derivation, std::move(*seed)); e != kOk) return e;
  }
  // Gives up this function's hold on the loss and its derivation; `leaf` still keeps the gradient
  // cell reachable.
  loss = Slot();

  Rc<Tensor> gradient;
  {
    GradientCell& cell = *(*leaf)->gradient;
    auto guard = cell.lock.lock("gradient cell lock poisoned");
    // The gradient is shared out of the cell, so the lock need not be held during the sum.
    gradient = cell.gradient;
  }
  if (!gradient) return kOk;  // no gradient reached the leaf: it adds zeros
  const Tensor& p = *run.params;
  // Equal element counts keep the flat index k below within the gradient.
  if (tensor_element_count(*gradient) != tensor_element_count(p)) return ErrorCode::Type;
  const bool complex_layout = run.work_type == DType::Complex;
  const uint64_t n = real_parameter_count(run.accumulator);
  for (uint64_t k = 0; k < n; ++k) {
    const double gk = gradient_part(*gradient, k, complex_layout);
    // A non-finite part stops the sum midway; the partly updated accumulator is discarded with the
    // failed run.
    if (!std::isfinite(gk)) return ErrorCode::InvalidParameters;
    set_real_parameter(run.accumulator, k, real_parameter(run.accumulator, k) + gk);
  }
  return kOk;
}

// One batch update over items [start, end): one step record appended.
ErrorCode batch_update(Run& run, uint64_t start, uint64_t end, uint64_t epoch, uint64_t batch,
                       const std::string& text) {
  Vm& vm = run.vm;
  const uint64_t n = real_parameter_count(run.accumulator);
  // The accumulator is reused from batch to batch, so the previous sum has to be cleared first.
  for (uint64_t k = 0; k < n; ++k) set_real_parameter(run.accumulator, k, 0);
  // Needs end > start, otherwise this divides by zero. For items [4, 8) the seed is 1 / 4, so the
  // items' gradients already add up to the batch mean and no division follows.
  const double seed = 1.0 / static_cast<double>(end - start);
  for (uint64_t i = start; i < end; ++i) {
    if (ErrorCode e = run_item(run, i, seed); e != kOk) return e;
  }

  const Tensor& p = *run.params;
  // The update goes into a new tensor because the current one may be shared with the previous
  // step's record; writing it in place would change that record.
  auto next = tensor_new(vm.heap, p.rank, p.shape, run.work_type);
  if (!next) return next.error();
  apply_optimizer(*run.optimizer, run.state, run.accumulator, p, *next);
  // The record needs its own copy, as the next batch clears and refills the accumulator.
  auto gradient = tensor_copy_contiguous(vm.heap, run.accumulator);
  if (!gradient) return gradient.error();

  const std::array<Rc<Derivation>, 1> inputs = {run.previous};
  // The first step of a fresh run has no predecessor and passes an empty span, so the new node
  // gets no null input.
  const std::span<const Rc<Derivation>> linked =
      run.previous ? std::span<const Rc<Derivation>>(inputs) : std::span<const Rc<Derivation>>();
  Rc<Derivation> node = new_provenance_value(vm, kDerivationOperation, "train_step", linked, "",
                                             0, text, "none");
  if (!node) return ErrorCode::Oom;

  Slot state;
  if (ErrorCode e = optimizer_state_map(vm, run.state, state); e != kOk) return e;
  auto record = new_map(vm.heap, 5);
  if (!record) return record.error();
  Rc<Tensor> next_params = make_rc<Tensor>(std::move(*next));
  Slot parameters(Value::shared<Variant::Tensor>(next_params));
  // The node is stored with the parameters so that train_epochs and resume_call can take it from
  // the record later and link the next step to it.
  parameters.derivation = node;
  struct Entry {
    const char* key;
    Slot value;
  } entries[] = {
      {"epoch", Slot(Value::number(static_cast<double>(epoch)))},
      {"batch", Slot(Value::number(static_cast<double>(batch)))},
      {"parameters", std::move(parameters)},
      {"gradient", Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(*gradient))))},
      {"optimizer_state", std::move(state)},
  };
  for (Entry& entry : entries) {
    auto key = shared_text(vm, entry.key);
    if (!key) return key.error();
    if (ErrorCode e = append_new_entry(*record, std::move(*key), std::move(entry.value));
        e != kOk)
      return e;
  }
  if (ErrorCode e = push_value(run.steps.slots(),
                               map_slot_from_object(make_rc<SharedMap>(std::move(*record))));
      e != kOk) {
    return e;
  }
  // Both move on after the record is stored, so they describe the last record in run.steps. The
  // tensor is shared with that record, not copied.
  run.params = std::move(next_params);
  run.previous = std::move(node);
  return kOk;
}

std::string step_text(uint64_t epoch, uint64_t batch) {
  return "epoch=" + std::to_string(epoch) + " batch=" + std::to_string(batch);
}

// The working tensors of a run over `run.params`: the accumulator in the run's element type.
ErrorCode start_run(Run& run, uint64_t capacity) {
  // Reads the parameters and work type, so both must be set before this call.
  const Tensor& p = *run.params;
  auto acc = tensor_new(run.vm.heap, p.rank, p.shape, run.work_type);
  if (!acc) return acc.error();
  run.accumulator = std::move(*acc);
  auto steps = new_array_with_capacity(run.vm.heap, capacity);
  if (!steps) return steps.error();
  // Replaces the step list, so copy_records has to come after this call.
  run.steps = std::move(*steps);
  return kOk;
}

// Appends clones of the first `count` records of `from` (under its lock).
ErrorCode copy_records(Run& run, SharedArray& from, uint64_t count) {
  auto guard = from.lock.lock("array lock poisoned");
  // The caller read the length under an earlier hold of the lock, so the array may have become
  // shorter since.
  if (count > from.object.size()) return ErrorCode::Limit;
  for (uint64_t i = 0; i < count; ++i) {
    if (ErrorCode e = push_value(run.steps.slots(), clone_slot(from.object.slots()[i])); e != kOk)
      return e;
  }
  return kOk;
}

// The finished run as a training result value in `out` (no side data).
ErrorCode finish_run(Run& run, uint64_t batch_size, Slot data, Slot& out) {
  TrainingResult t;
  t.batch_size = batch_size;
  t.parameters = run.params;
  // Moves the step list out, so the run can take no further batches after this.
  t.steps = array_slot_from_object(make_rc<SharedArray>(std::move(run.steps)))
                .value.share<Variant::Array>();
  t.optimizer = run.optimizer;
  t.data = std::move(data);
  t.model_function = run.model;
  t.loss_function = run.loss;
  ManagedContext ctx = managed_context(run.vm);
  auto made = alloc_training_result(ctx, std::move(t));
  if (!made) return made.error();
  out = Slot(Value::shared<Variant::TrainingResult>(std::move(*made)));
  return kOk;
}

// The step count a run over `nb` batches an epoch for `epochs` epochs holds; 16 on overflow.
ErrorCode step_capacity(uint64_t existing, uint64_t nb, uint64_t epochs, uint64_t* out) {
  uint64_t total;
  // 2 existing steps with 3 batches over 4 epochs give 3 × 4 + 2 = 14.
  if (!checked_mul(nb, epochs, &total) || !checked_add(existing, total, out)) {
    return ErrorCode::Oom;
  }
  return kOk;
}

// Real parameters of other widths are also trained in f64: an f32 tensor gets an f64 accumulator
// and f64 updated parameters.
DType work_type_of(const Tensor& p) { return p.is_complex ? DType::Complex : DType::F64; }

// Reads a step record's "optimizer_state" into the run's state (4 when malformed).
ErrorCode state_from_record(Run& run, const Slot& record, const Tensor& like,
                            Slot* parameters) {
  if (!record.value.is(Variant::Map)) return ErrorCode::Type;
  Slot state;
  {
    SharedMap& map = *record.value.get<Variant::Map>();
    auto guard = map.lock.lock("map lock poisoned");
    const Slot* s = map_lookup(map.object.entries, "optimizer_state");
    if (!s || !s->value.is(Variant::Map)) return ErrorCode::Type;
    // The slots are copied under the lock and the state is read after its release, so
    // read_optimizer_state runs without holding the map's lock.
    state = *s;
    const Slot* p = map_lookup(map.object.entries, "parameters");
    // Presence is enough here; the type of the parameters is left to the caller.
    if (!p) return ErrorCode::Type;
    *parameters = *p;
  }
  return read_optimizer_state(run.vm.heap, *run.optimizer, state, like, run.state);
}

// Turns a data record of an information value into the source of a derived training record
// attached to `out`.
ErrorCode derive_information(Vm& vm, const Rc<InformationRecord>& data_record, Slot& out) {
  uint64_t source = 0;
  uint32_t generation = 0;
  {
    auto g = data_record->lock.lock("information cell lock poisoned");
    // The mark is set and the two numbers are read under one hold of the lock, so they belong to
    // the same state of the record.
    data_record->state.has_dependents = 1;
    source = data_record->state.source_id;
    generation = data_record->state.generation;
  }
  const uint64_t id = vm.next_information_id++;
  Slot captured;
  // Taken before the new record is linked to `out`, so the captured value does not point back at
  // its own record.
  detached_copy(captured, vm, out);
  if (captured.is_empty()) {
    const ErrorCode e = captured.empty_code();
    // An empty slot carries the failure's code; Ok there becomes out of memory, so a failed
    // capture cannot be returned as Ok.
    return e == kOk ? ErrorCode::Oom : e;
  }
  Rc<InformationRecord> record = make_rc<InformationRecord>();
  InformationState& st = record->state;
  st.current = std::move(captured);
  st.information_id = id;
  st.source_id = source;
  st.revision = vm.revision;
  st.first_dependency = data_record;
  st.generation = generation;
  st.kind = 4;
  st.recompute_mode = 4;
  ManagedContext ctx = managed_context(vm);
  // Registration gets a weak handle; the link in `out`, set once this succeeds, is what keeps the
  // record alive.
  if (ErrorCode e = register_managed(ctx, ManagedKind::InformationRecord, weak_any(record));
      e != kOk) {
    return e;
  }
  out.information = std::move(record);
  return kOk;
}

}  // namespace

ErrorCode train_epochs(Vm& vm, const Slot& training_result, const Slot& data, uint64_t count,
                       uint64_t epochs, uint32_t dest, Slot& out) {
  if (!training_result.value.is(Variant::TrainingResult)) return ErrorCode::Type;
  const TrainingResult& old = *training_result.value.get<Variant::TrainingResult>();
  if (!function_of_arity(vm, old.model_function, 2) ||
      !function_of_arity(vm, old.loss_function, 2)) {
    return ErrorCode::Type;
  }
  // A count of zero would give a batch of length zero, whose seed divides by zero.
  if (count == 0 || epochs == 0 || !old.parameters || !old.steps || !old.optimizer)
    return ErrorCode::InvalidParameters;
  Run run(vm, old.optimizer, old.model_function, old.loss_function, dest, data);
  run.params = old.parameters;
  run.work_type = work_type_of(*run.params);

  uint64_t n;
  Slot last;
  {
    auto guard = old.steps->lock.lock("array lock poisoned");
    n = old.steps->object.size();
    if (n > 0) last = old.steps->object.slots()[n - 1];
  }
  // With no steps there is no stored optimizer state, so a fresh one is made. Otherwise the state
  // and the derivation to link to come from the last record, while the parameters still come from
  // the result itself.
  if (n == 0) {
    if (ErrorCode e = fresh_optimizer_state(vm.heap, *run.optimizer, *run.params, run.work_type,
                                            run.state);
        e != kOk) {
      return e;
    }
  } else {
    Slot parameters;
    if (ErrorCode e = state_from_record(run, last, *run.params, &parameters); e != kOk) return e;
    run.previous = parameters.derivation;
  }
  uint64_t capacity;
  // One batch per epoch, so 6 existing steps and 3 epochs give room for 9.
  if (ErrorCode e = step_capacity(n, 1, epochs, &capacity); e != kOk) return e;
  if (ErrorCode e = start_run(run, capacity); e != kOk) return e;
  if (ErrorCode e = copy_records(run, *old.steps, n); e != kOk) return e;
  for (uint64_t e = 0; e < epochs; ++e) {
    // Epoch labels go on from the number of existing records and the batch label stays 0: after 6
    // records the new ones are labelled 6, 7 and so on.
    if (ErrorCode c = batch_update(run, 0, count, n + e, 0, step_text(n + e, 0)); c != kOk)
      return c;
  }
  // The result carries over the old batch size and data; the `data` argument feeds these steps but
  // is not stored.
  if (ErrorCode e = finish_run(run, old.batch_size, clone_slot(old.data), out); e != kOk) return e;
  return kTrainingSuccess;
}

ErrorCode train_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc < 5 || argc > 7) return ErrorCode::Type;
  // Items are read from the resolved slot; args[1] itself is still needed at the end for its
  // information link.
  const Slot data = resolve_slot(args[1]);
  const Slot& model = args[0];
  const Slot& loss = args[2];
  if (!model.value.is(Variant::Function) || !loss.value.is(Variant::Function) ||
      !function_of_arity(vm, model.value.as_function(), 2) ||
      !function_of_arity(vm, loss.value.as_function(), 2)) {
    return ErrorCode::Type;
  }
  if (!args[3].value.is(Variant::Optimizer) || !args[4].value.is(Variant::Tensor))
    return ErrorCode::Type;
  const Tensor& given = *args[4].value.get<Variant::Tensor>();
  if (given.is_complex && !given.is_state) return ErrorCode::Type;
  for (uint64_t i = 5; i < argc; ++i) {
    if (!args[i].value.is_number()) return ErrorCode::Type;
  }
  uint64_t epochs = 10;
  uint64_t batch_size = 0;
  // Epochs must be at least 1, while a batch size of 0 is accepted below and means one batch over
  // all items.
  if (argc > 5 && (!whole_count(args[5].value.as_number(), &epochs) || epochs == 0))
    return ErrorCode::InvalidParameters;
  if (argc > 6 && !whole_count(args[6].value.as_number(), &batch_size))
    return ErrorCode::InvalidParameters;
  // Comes after the argument checks, so wrong arguments are reported first, and before any
  // training function is called.
  if (!has_capability(vm.shared_cells, kCapabilityTrain)) return ErrorCode::Capability;
  uint64_t count;
  if (ErrorCode e = data_count(vm, data, &count); e != kOk) return e;
  if (count == 0) return ErrorCode::InvalidParameters;
  const uint64_t b = batch_size == 0 || batch_size > count ? count : batch_size;
  // Rounds up without forming count + b, which could overflow: 10 items with b = 4 give 10 / 4 + 1
  // = 3 batches, [0, 4), [4, 8) and [8, 10).
  const uint64_t nb = count / b + (count % b != 0 ? 1 : 0);

  const Rc<Optimizer> optimizer = args[3].value.share<Variant::Optimizer>();
  Run run(vm, optimizer, model.value.as_function(), loss.value.as_function(), dest, data);
  // Training starts from a copy, so the run does not share the caller's own tensor record.
  auto copy = tensor_copy_contiguous(vm.heap, given);
  if (!copy) return copy.error();
  run.params = make_rc<Tensor>(std::move(*copy));
  run.work_type = work_type_of(*run.params);
  if (ErrorCode e = fresh_optimizer_state(vm.heap, *optimizer, *run.params, run.work_type,
                                          run.state);
      e != kOk) {
    return e;
  }
  uint64_t capacity;
  if (ErrorCode e = step_capacity(0, nb, epochs, &capacity); e != kOk) return e;
  if (ErrorCode e = start_run(run, capacity); e != kOk) return e;
  for (uint64_t e = 0; e < epochs; ++e) {
    for (uint64_t batch = 0; batch < nb; ++batch) {
      const uint64_t start = batch * b;
      // Compares the items left instead of start + b, which could overflow. With count = 10, b = 4
      // and start = 8, 2 are left, so the batch ends at 10.
      const uint64_t end = count - start < b ? count : start + b;
      if (ErrorCode c = batch_update(run, start, end, e, batch, step_text(e, batch)); c != kOk)
        return c;
    }
  }
  // Stores the batch size in effect, so a given 0 is recorded as the item count.
  if (ErrorCode e = finish_run(run, b, data_only(data), out); e != kOk) return e;
  // Follows finish_run because the derived record captures the finished value in `out`.
  if (args[1].information) {
    if (ErrorCode e = derive_information(vm, args[1].information, out); e != kOk) return e;
  }
  return kTrainingSuccess;
}

ErrorCode update_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc != 3 || !args[0].value.is(Variant::TrainingResult) || !args[2].value.is_number())
    return ErrorCode::Type;
  uint64_t epochs;
  if (!whole_count(args[2].value.as_number(), &epochs) || epochs == 0)
    return ErrorCode::InvalidParameters;
  if (!has_capability(vm.shared_cells, kCapabilityTrain)) return ErrorCode::Capability;
  const Slot data = resolve_slot(args[1]);
  uint64_t count;
  if (ErrorCode e = data_count(vm, data, &count); e != kOk) return e;
  if (count == 0) return ErrorCode::InvalidParameters;
  Slot result;
  const ErrorCode e = train_epochs(vm, args[0], data, count, epochs, dest, result);
  // Success is kTrainingSuccess rather than Ok. Until then the result stays in a local slot and
  // `out` is left alone.
  if (e == kTrainingSuccess) out = std::move(result);
  return e;
}

ErrorCode resume_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc != 2 || !args[0].value.is(Variant::TrainingResult)) return ErrorCode::Type;
  uint64_t step;
  if (!args[1].value.is_number() || !whole_count(args[1].value.as_number(), &step))
    return ErrorCode::InvalidParameters;
  const TrainingResult& old = *args[0].value.get<Variant::TrainingResult>();
  if (!function_of_arity(vm, old.model_function, 2) ||
      !function_of_arity(vm, old.loss_function, 2)) {
    return ErrorCode::Type;
  }
  if (!has_capability(vm.shared_cells, kCapabilityTrain)) return ErrorCode::Capability;
  if (!old.steps || !old.optimizer) return ErrorCode::Type;
  uint64_t n;
  Slot record;
  {
    auto guard = old.steps->lock.lock("array lock poisoned");
    n = old.steps->object.size();
    // Steps are counted from 0, so with 6 records the last valid step is 5.
    if (step >= n) return ErrorCode::Key;
    record = old.steps->object.slots()[step];
  }
  uint64_t count;
  if (ErrorCode e = data_count(vm, old.data, &count); e != kOk) return e;
  if (count == 0) return ErrorCode::InvalidParameters;
  // The same batch rule as in train_call, applied to the data's present length.
  const uint64_t b = old.batch_size == 0 || old.batch_size > count ? count : old.batch_size;
  const uint64_t nb = count / b + (count % b != 0 ? 1 : 0);

  // The record's stored parameters, against which its state is read.
  Slot parameters;
  if (!record.value.is(Variant::Map)) return ErrorCode::Type;
  {
    SharedMap& map = *record.value.get<Variant::Map>();
    auto guard = map.lock.lock("map lock poisoned");
    // A missing entry leaves the slot empty, and the type check after this block rejects it.
    if (const Slot* p = map_lookup(map.object.entries, "parameters")) parameters = *p;
  }
  if (!parameters.value.is(Variant::Tensor)) return ErrorCode::Type;
  Run run(vm, old.optimizer, old.model_function, old.loss_function, dest, old.data);
  const Tensor& stored = *parameters.value.get<Variant::Tensor>();
  if (ErrorCode e = state_from_record(run, record, stored, &parameters); e != kOk) return e;
  auto copy = tensor_copy_contiguous(vm.heap, stored);
  if (!copy) return copy.error();
  run.params = make_rc<Tensor>(std::move(*copy));
  run.work_type = work_type_of(*run.params);
  // Links the first rerun step to the node stored with the chosen record.
  run.previous = parameters.derivation;
  // Room for n is enough: step + 1 records are copied and n - step - 1 are run again.
  if (ErrorCode e = start_run(run, n); e != kOk) return e;
  if (ErrorCode e = copy_records(run, *old.steps, step + 1); e != kOk) return e;
  for (uint64_t s = step + 1; s < n; ++s) {
    // Turns the flat step position back into a batch and an epoch: with nb = 3, s = 5 is batch 5 %
    // 3 = 2 of epoch 5 / 3 = 1. If `step` is the last record the loop does not run, and the result
    // holds that record's parameters.
    const uint64_t batch = s % nb;
    const uint64_t start = batch * b;
    const uint64_t end = count - start < b ? count : start + b;
    if (ErrorCode c = batch_update(run, start, end, s / nb, batch, step_text(s / nb, batch));
        c != kOk) {
      return c;
    }
  }
  // Kept local until the "resume" node exists, so a failure there leaves `out` unchanged.
  Slot result;
  if (ErrorCode e = finish_run(run, old.batch_size, clone_slot(old.data), result); e != kOk)
    return e;
  const std::array<Rc<Derivation>, 1> inputs = {args[0].derivation};
  const std::span<const Rc<Derivation>> linked =
      args[0].derivation ? std::span<const Rc<Derivation>>(inputs)
                         : std::span<const Rc<Derivation>>();
  Rc<Derivation> node = new_provenance_value(vm, kDerivationOperation, "resume", linked, "", 0,
                                             "step=" + std::to_string(step), "none");
  if (!node) return ErrorCode::Oom;
  result.derivation = std::move(node);
  out = std::move(result);
  return kTrainingSuccess;
}

}  // namespace tuvo::vm

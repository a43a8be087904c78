// Lazy sequences (LAZY, FORCE) and bootstrap intervals (BOOTSTRAP).
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "vm/exec/calls_lazy.hpp"

#include "vm/exec/register_history.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {

// Makes and reads lazy sequences and computes bootstrap intervals for a statistic written in the
// program. A lazy value holds just a bound and a function index; forcing an element pushes a frame
// for that function and leaves the running loop to execute it. The bootstrap instead runs its
// statistic to completion through nested calls, once on the data and once per resample, then sorts
// the results and reads the interval from them. Operand registers are checked before use, and
// errors come back as codes.
constexpr ErrorCode kOk = ErrorCode::Ok;
// 2^64 is exact as a double, whereas 2^64 - 1 is not and would round up to it, so limits are
// tested against this value.
constexpr double kTwoTo64 = 18446744073709551616.0;

// A count from a number in [0, 2^64]: truncated, 2^64 itself giving the largest integer.
uint64_t saturating_count(double d) {
  // Casting 2^64 itself would be undefined, so it is caught first. Callers have already excluded
  // NaN, negatives and larger values.
  if (d >= kTwoTo64) return ~uint64_t{0};
  return static_cast<uint64_t>(d);
}

// Ascending, NaN after every number (a strict weak order for std::sort).
bool number_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The statistic's results, kept in a buffer charged to the heap as it grows.
class ChargedNumbers {
 public:
  explicit ChargedNumbers(const Rc<Heap>& heap) : heap_(heap) {}
  ErrorCode push(double d) {
    if (values_.size() == values_.capacity()) {
      const size_t want = values_.empty() ? 16 : values_.capacity() * 2;
      // The new buffer is charged before it is allocated and while the old charge still stands,
      // since both buffers exist during the copy. The 17th result asks for 32 doubles, 256 bytes,
      // on top of the 128 already charged. A refusal leaves the stored numbers as they were.
      auto charge = heap_charge(heap_, uint64_t{want} * sizeof(double));
      if (!charge) return charge.error();
      values_.reserve(want);
      drop_heap_charge(std::move(charge_));
      charge_ = std::move(*charge);
    }
    values_.push_back(d);
    return kOk;
  }
  std::vector<double>& values() { return values_; }

 private:
  const Rc<Heap>& heap_;
  std::vector<double> values_;
  HeapCharge charge_;
};

}  // namespace

// Stores the bound and the function index without calling anything; whether the function exists
// and takes one argument is checked when an element is forced. A bound of 2.5 is cut to 2,
// allowing indices 0 and 1.
ErrorCode op_lazy(Vm& vm, const bytecode::Instruction& ins) {
  Frame& f = vm.top_frame();
  Slot* dest = reg_at(f, ins.a);
  Slot* bound = reg_at(f, ins.c);
  if (!dest || !bound) return kRegisterFault;
  if (!bound->value.is_number()) return ErrorCode::Type;
  const double d = bound->value.as_number();
  if (!std::isfinite(d) || d < 0 || d > kTwoTo64) return ErrorCode::Type;
  *dest = Slot(Value::lazy(saturating_count(d), ins.b));
  return kOk;
}

// Starts the call that computes one element and returns before it has run; the result goes to
// register ins.a when the callee returns. Nothing is cached here, so forcing the same index again
// calls the function again.
ErrorCode op_force(Vm& vm, const bytecode::Instruction& ins) {
  Frame& f = vm.top_frame();
  Slot* lazy = reg_at(f, ins.b);
  Slot* index = reg_at(f, ins.c);
  if (!lazy || !index || ins.a >= f.registers.size()) return kRegisterFault;
  if (!lazy->value.is(Variant::Lazy) || !index->value.is_number()) return ErrorCode::Type;
  const double d = index->value.as_number();
  if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return ErrorCode::Type;
  const LazySpec lazy_desc = lazy->value.as_lazy();
  // The first test guards the cast, which is undefined from 2^64 upwards. With a bound of 3, index
  // 2 passes and index 3 gives Limit.
  if (d >= kTwoTo64 || static_cast<uint64_t>(d) >= lazy_desc.bound) return ErrorCode::Limit;
  const bytecode::Chunk& chunk = *vm.chunk;
  if (lazy_desc.function >= chunk.functions.size()) return ErrorCode::Type;
  const bytecode::FunctionInfo& fn = chunk.functions[lazy_desc.function];
  if (fn.arity != 1) return ErrorCode::Type;
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;
  const auto n = static_cast<uint32_t>(vm.register_counts[lazy_desc.function]);
  // The index is written to register 0, so the callee must have at least one register.
  if (n < 1) return ErrorCode::Format;
  // Register 0 gets the index as a number and the history of the index register.
  RegisterHistory history;
  // Copied before the frame is pushed, so a failure here leaves the frame stack and vm.pc
  // unchanged.
  if (ErrorCode e = copy_register_history(vm, history, f.histories[ins.c]); e != kOk) return e;
  Frame& callee = vm.frames.push_call(n, vm.pc, ins.a, lazy_desc.function);
  callee.registers[0] = Slot(Value::number(d));
  callee.histories[0] = std::move(history);
  vm.pc = fn.entry;
  return kOk;
}

// Estimates a 95% interval by rerunning the statistic on random resamples of the data and taking
// the 2.5% and 97.5% positions of the sorted results.
ErrorCode op_bootstrap(Vm& vm, const bytecode::Instruction& ins) {
  Frame& f = vm.top_frame();
  if (ins.a >= f.registers.size() || ins.c >= f.registers.size() ||
      ins.imm >= f.registers.size()) {
    return kRegisterFault;
  }
  // Copies, not references: each call of the statistic writes its result to register ins.a, which
  // may be the very register that holds the data or the count.
  const Slot data = f.registers[ins.imm];
  const Slot count = f.registers[ins.c];
  if (!data.value.is(Variant::Array) || !count.value.is_number()) return ErrorCode::Type;
  const double bd = count.value.as_number();
  if (!std::isfinite(bd) || bd < 1 || bd > kTwoTo64 || std::trunc(bd) != bd) {
    return ErrorCode::InvalidParameters;
  }
  const uint64_t resamples = saturating_count(bd);
  std::vector<Slot> elements;
  {
    SharedArray& a = *data.value.get<Variant::Array>();
    // Held only for the copy; the statistic may read this same array and must not run under its
    // lock.
    auto g = a.lock.lock("array lock poisoned");
    elements.assign(a.object.slots().begin(), a.object.slots().end());
  }
  if (elements.empty()) return ErrorCode::InvalidParameters;
  const bytecode::Chunk& chunk = *vm.chunk;
  if (ins.b >= chunk.functions.size()) return ErrorCode::Opcode;
  if (chunk.functions[ins.b].arity != 1) return ErrorCode::Type;

  Slot estimate;
  // The variant that keeps the text of a failed assert, because the failure is passed on to the
  // program's caller and not handled here.
  if (ErrorCode e = call_function_passing_failure(vm, ins.b, std::span<const Slot>(&data, 1),
                                                  ins.a, estimate);
      e != kOk) {
    return e;
  }
  if (!estimate.value.is_number()) return ErrorCode::Type;

  ChargedNumbers results(vm.heap);
  const size_t n = elements.size();
  for (uint64_t k = 0; k < resamples; ++k) {
    std::vector<Slot> sample;
    sample.reserve(n);
    // Draws with replacement, so an element may appear several times or not at all. With 5
    // elements a draw of 12 picks index 2.
    for (size_t j = 0; j < n; ++j) sample.push_back(elements[next_u32(vm) % n]);
    SlotResult array = new_array_value(vm, std::move(sample));
    if (!array.ok()) return array.error();
    Slot out;
    if (ErrorCode e = call_function_passing_failure(
            vm, ins.b, std::span<const Slot>(&array.slot, 1), ins.a, out);
        e != kOk) {
      return e;
    }
    if (!out.value.is_number()) return ErrorCode::Type;
    if (ErrorCode e = results.push(out.value.as_number()); e != kOk) return e;
  }
  std::vector<double>& numbers = results.values();
  std::sort(numbers.begin(), numbers.end(), number_before);
  const uint64_t last = resamples - 1;
  // With 1000 resamples these are positions 25 and 975 of the sorted results; with a single
  // resample both are position 0. min() keeps the index inside the array.
  const double ci_low = numbers[std::min(last, saturating_count(std::floor(bd * 0.025)))];
  const double ci_high = numbers[std::min(last, saturating_count(std::floor(bd * 0.975)))];

  auto sampled = new_string(*vm.heap, "sampled");
  if (!sampled) return sampled.error();
  auto procedure = new_string(*vm.heap, "bootstrap");
  if (!procedure) return procedure.error();
  auto map = new_map(vm.heap, 7);
  if (!map) return map.error();
  // `sample_count` is the number of resamples requested, not the number of data elements.
  struct Entry {
    const char* key;
    Slot value;
  } entries[] = {
      {"estimate", estimate},
      {"ci_low", Slot(Value::number(ci_low))},
      {"ci_high", Slot(Value::number(ci_high))},
      {"method", Slot(Value::string(std::move(*sampled)))},
      {"procedure", Slot(Value::string(std::move(*procedure)))},
      {"sample_count", Slot(Value::number(bd))},
      {"seed", Slot(Value::number(static_cast<double>(vm.seed)))},
  };
  for (Entry& e : entries) {
    if (ErrorCode code = map_insert(*map, e.key, std::move(e.value), false); code != kOk) {
      return code;
    }
  }
  // The frame is looked up again because the nested calls have pushed and popped frames since `f`
  // was taken. This replaces the last statistic result left in the register.
  vm.top_frame().registers[ins.a] = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  return kOk;
}

}  // namespace tuvo::vm

// Making a machine: defaults, per-function register counts, the PCG32 generator, and the
// configuration accessors its creator uses.
#include "vm/exec/vm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "platform/fatal.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

using bytecode::Chunk;
using bytecode::Instruction;
using bytecode::Opcode;
using bytecode::OperandKind;

Vm::~Vm() {
  // The cells the machine made outlive that collection's emptying of the machine: a cell
  // that nothing reaches once the machine's values are gone is held only by its own
  // capabilities, and is let go after it (the owner's last collection frees its values).
  std::vector<Rc<SharedCell>> cells = std::move(shared_cells);
  // The collector takes over what the machine leaves: objects only the machine held are
  // freed by this collection, values held elsewhere stay with the detached owner.
  vm_release_collector(*this);
  release_shared_cells(cells);
  cells.clear();
  // Frames first: their slots may refer to objects charged to the heap.
  frames.clear();
  result = Slot();
}

Frame& Vm::top_frame() {
  if (frames.empty()) fatal("VM always has at least one frame");
  return frames.back();
}

const Frame& Vm::top_frame() const {
  if (frames.empty()) fatal("VM always has at least one frame");
  return frames.back();
}

// ---- Register counts ------------------------------------------------------------------------

namespace {

bool names_register(OperandKind kind) {
  return kind == OperandKind::Reg || kind == OperandKind::Dest || kind == OperandKind::RegOrNone;
}

// The highest register an instruction names, plus one; 0 when it names none. Only operands
// that are registers by the opcode's operand layout count, and so do the register ranges of
// the opcodes that take a first register and a count.
uint64_t registers_named(const Instruction& ins) {
  uint64_t top = 0;
  auto count_reg = [&](uint32_t r) {
    if (r == bytecode::kNoOperand) return;
    top = std::max<uint64_t>(top, uint64_t{r} + 1);
  };
  auto count_range = [&](uint32_t first, uint32_t n) {
    if (n == 0 || n == bytecode::kNoOperand || first == bytecode::kNoOperand) return;
    top = std::max<uint64_t>(top, uint64_t{first} + n);
  };
  bytecode::OperandLayout layout = bytecode::operand_layout(ins.opcode);
  switch (ins.opcode) {
    case Opcode::CALL:
    case Opcode::FORK:
    case Opcode::HOST_CALL:
    case Opcode::GENERATOR:
    case Opcode::ASYNC:
      count_reg(ins.a);
      count_range(ins.c, ins.imm);
      return top;
    case Opcode::ARRAY_NEW:
    case Opcode::JOINT_BUILD:
    case Opcode::ADT_BUILD:
      count_reg(ins.a);
      count_range(ins.b, ins.c);
      return top;
    case Opcode::VALUE_NEW:
    case Opcode::OBJECT_NEW:
      count_reg(ins.a);
      count_range(ins.b, ins.imm);
      return top;
    default:
      break;
  }
  if (names_register(layout.a)) count_reg(ins.a);
  if (names_register(layout.b)) count_reg(ins.b);
  if (names_register(layout.c)) count_reg(ins.c);
  if (names_register(layout.imm)) count_reg(ins.imm);
  return top;
}

}  // namespace

std::vector<uint64_t> compute_register_counts(const Chunk& chunk) {
  const size_t nf = chunk.functions.size();
  std::vector<uint64_t> counts(nf, 1);
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (entry, function index)
  order.reserve(nf);
  for (uint32_t i = 0; i < nf; ++i) order.emplace_back(chunk.functions[i].entry, i);
  std::sort(order.begin(), order.end());
  const uint64_t ni = chunk.instructions.size();
  for (size_t k = 0; k < order.size(); ++k) {
    uint64_t begin = std::min<uint64_t>(order[k].first, ni);
    uint64_t end = k + 1 < order.size() ? std::min<uint64_t>(order[k + 1].first, ni) : ni;
    uint64_t top = 0;
    for (uint64_t i = begin; i < end; ++i) top = std::max(top, registers_named(chunk.instructions[i]));
    uint64_t count = begin < end ? std::max<uint64_t>(top, 1) : 1;
    const auto& fn = chunk.functions[order[k].second];
    if (chunk.version == 6) count = std::max<uint64_t>(count, fn.registers);
    // A call writes every parameter, named in the body or not: a function returning its
    // first of two parameters holds both.
    count = std::max<uint64_t>(count, fn.arity);
    counts[order[k].second] = std::min<uint64_t>(count, bytecode::kMaxRegisters);
  }
  return counts;
}

uint64_t default_worker_count(uint64_t processors) {
  return std::clamp<uint64_t>(processors, 1, kMaxWorkers);
}

// ---- Construction --------------------------------------------------------------------------------

std::unique_ptr<Vm> new_vm(bytecode::ChunkPtr chunk) {
  if (!chunk) fatal("new_vm needs a chunk");
  auto vm = std::make_unique<Vm>();
  vm->heap = new_heap(kDefaultMemoryLimit);
  vm->collector_owner = new_collector_owner(vm->heap);
  vm->chunk = std::move(chunk);
  vm->code = vm->chunk->instructions.data();
  vm->code_size = vm->chunk->instructions.size();
  vm->register_counts = compute_register_counts(*vm->chunk);
  vm->frames.push_back(new_register_file(kEntryFrameRegisters));
  vm->pc = vm->chunk->entry;
  vm->vm_identity_token = make_rc<VmIdentityToken>();
  vm->cancel_flag = make_rc<CancelFlag>();
  vm->workers = default_worker_count(std::thread::hardware_concurrency());
  seed_rng(*vm, kDefaultSeed);
  return vm;
}

// ---- PCG32 ---------------------------------------------------------------------------------------

void seed_rng(Vm& vm, uint64_t seed) {
  vm.seed = seed;
  vm.rng_state = (seed + vm.rng_increment) * kPcgMultiplier + vm.rng_increment;
}

uint32_t next_u32(Vm& vm) {
  return pcg32_draw(vm.rng_state, vm.rng_increment);
}

double next_unit(Vm& vm) { return static_cast<double>(next_u32(vm)) / 4294967296.0; }

double next_gaussian(Vm& vm) {
  for (;;) {
    double x = 2 * next_unit(vm) - 1;
    double y = 2 * next_unit(vm) - 1;
    double s = x * x + y * y;
    if (s > 0 && s < 1) return x * std::sqrt(-2 * std::log(s) / s);
  }
}

// ---- Configuration and accessors -----------------------------------------------------------------

void set_program_args(Vm& vm, const std::vector<std::string>& args) {
  std::vector<Rc<StringObject>> texts;
  texts.reserve(args.size());
  for (const auto& a : args) texts.push_back(arc_str_from(a));
  vm.program_args = std::move(texts);
  vm.arg_count = vm.program_args.size();
}

void set_host_callback(Vm& vm, HostCallbackBox callback) {
  HostCallbackBox old = std::move(vm.host_callback);
  vm.host_callback = std::move(callback);
  old.reset();
}

ErrorCode invoke_host_callback_once(HostCallbackBox callback, Vm& vm, uint32_t index,
                                    std::span<const Slot> args, Slot& out) {
  if (!callback) return ErrorCode::Format;
  return callback->invoke(vm, index, args, out);
}

void capture_output(Vm& vm) { vm.output_capture = make_rc<OutputCapture>(); }

std::optional<std::string> captured_output(const Vm& vm) {
  if (!vm.output_capture) return std::nullopt;
  auto guard = vm.output_capture->lock.lock();
  return vm.output_capture->text;
}

std::string current_function_name(const Vm& vm) {
  if (vm.frames.empty()) return "<main>";
  uint32_t fn = vm.frames.back().function;
  auto count = static_cast<uint32_t>(vm.chunk->functions.size());
  if (fn < count) return vm.chunk->functions[fn].name;
  return "<main>";
}

ErrorCode set_memory_limit(Vm& vm, uint64_t bytes) {
  if (ErrorCode e = heap_apply_memory_limit(*vm.heap, bytes, vm.reserved_bytes); e != ErrorCode::Ok) {
    return e;
  }
  vm.memory_limit = bytes;
  return ErrorCode::Ok;
}

uint64_t remaining_budget(const Vm& vm) {
  uint64_t used = memory_in_use(vm);
  return vm.memory_limit > used ? vm.memory_limit - used : 0;
}

uint64_t queued_task_count(WorkQueue& queue) {
  auto guard = queue.lock.lock();
  return queue.task_count;
}

}  // namespace tuvo::vm

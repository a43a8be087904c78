// The fast forms of a chunk's instructions, derived once per chunk and shared by every
// machine that runs it: for each instruction the form the loop runs it in and the number of
// registers its fast form needs, and the numbers of the chunk's Number constants.
#include <algorithm>
#include <memory>
#include <mutex>

#include "bytecode/host_calls.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

namespace {

uint32_t need(std::initializer_list<uint32_t> regs) {
  uint64_t top = 0;
  for (uint32_t r : regs) top = std::max<uint64_t>(top, uint64_t{r} + 1);
  return top > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(top);
}

// The registers `first` to `first + count - 1` with register `also`: one more than the
// highest, as `need` counts them.
uint32_t need_run(uint32_t also, uint32_t first, uint32_t count) {
  const uint64_t top = std::max<uint64_t>(uint64_t{also} + 1, uint64_t{first} + count);
  return top > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(top);
}

constexpr uint32_t kIndexGet = bytecode::host_call_number(bytecode::HostCall::index_get);
constexpr uint32_t kIndexSet = bytecode::host_call_number(bytecode::HostCall::index_set);
constexpr uint32_t kArrayPush = bytecode::host_call_number(bytecode::HostCall::array_push);
constexpr uint32_t kStringByteAt = bytecode::host_call_number(bytecode::HostCall::string_byte_at);

uint32_t form_word(FastForm form, uint32_t registers, uint32_t flags = 0) {
  return static_cast<uint32_t>(form) | flags | (registers << 16);
}

// Whether a jump to `target` may run in a fast form: the target is at most the PastEnd entry,
// and its byte offset in FastForms::code (which the fast forms keep in `imm`) fits 32 bits.
bool fast_target(const bytecode::Chunk& chunk, uint64_t target) {
  return target <= chunk.instructions.size() &&
         chunk.instructions.size() < (uint64_t{1} << 32) / sizeof(FastInstruction);
}

bool is_jump(Opcode op) {
  return op == Opcode::JUMP || op == Opcode::JUMP_IF_TRUE || op == Opcode::JUMP_IF_FALSE;
}

// BINARY and COMPARE whose destination is one of their operands: once the operands are known
// to be plain numbers, so is the destination.
uint32_t destination_flags(const Instruction& ins) {
  return (ins.c == ins.a || ins.c == ins.b) ? kFormDestinationIsOperand : 0;
}

// A COMPARE whose next instruction is a conditional jump on the compare's destination.
uint32_t branch_flags(const bytecode::Chunk& chunk, size_t index) {
  if (index + 1 >= chunk.instructions.size()) return 0;
  const Instruction& ins = chunk.instructions[index];
  const Instruction& next = chunk.instructions[index + 1];
  if (next.a != ins.c || !fast_target(chunk, next.imm)) return 0;
  if (next.opcode == Opcode::JUMP_IF_FALSE) return kFormFusedBranch;
  if (next.opcode == Opcode::JUMP_IF_TRUE) return kFormFusedBranch | kFormBranchIfTrue;
  return 0;
}

// An instruction followed by a JUMP.
uint32_t jump_flags(const bytecode::Chunk& chunk, size_t index) {
  if (index + 1 >= chunk.instructions.size()) return 0;
  const Instruction& next = chunk.instructions[index + 1];
  return next.opcode == Opcode::JUMP && fast_target(chunk, next.imm) ? kFormThenJump : 0;
}

uint32_t classify(const bytecode::Chunk& chunk, const std::vector<uint64_t>& register_counts,
                  size_t index) {
  const Instruction& ins = chunk.instructions[index];
  // A jump past the PastEnd entry is the general step's (see FastForms::code).
  const bool target_in_range = fast_target(chunk, ins.imm);
  switch (ins.opcode) {
    case Opcode::NOP: return form_word(FastForm::Nop, 0);
    case Opcode::JUMP:
      return target_in_range ? form_word(FastForm::Jump, 0) : form_word(FastForm::General, 0);
    case Opcode::JUMP_IF_TRUE:
      return target_in_range ? form_word(FastForm::JumpIfTrue, need({ins.a}))
                             : form_word(FastForm::General, 0);
    case Opcode::JUMP_IF_FALSE:
      return target_in_range ? form_word(FastForm::JumpIfFalse, need({ins.a}))
                             : form_word(FastForm::General, 0);
    case Opcode::LOAD_CONST:
      if (ins.imm < chunk.constants.size()) {
        const bytecode::Constant& k = chunk.constants[ins.imm];
        if (k.is_number()) return form_word(FastForm::LoadNumber, need({ins.a}));
        if (k.kind() == bytecode::ConstantKind::Null) return form_word(FastForm::LoadNull, need({ins.a}));
        if (k.is_bool()) {
          return form_word(k.as_bool() ? FastForm::LoadTrue : FastForm::LoadFalse, need({ins.a}));
        }
        if (k.kind() == bytecode::ConstantKind::String) {
          return form_word(FastForm::LoadString, need({ins.a}));
        }
      }
      return form_word(FastForm::General, 0);
    case Opcode::MOVE: return form_word(FastForm::Move, need({ins.a, ins.b}));
    case Opcode::BINARY:
      if (ins.imm <= 3) {
        return form_word(static_cast<FastForm>(static_cast<uint32_t>(FastForm::Add) + ins.imm),
                         need({ins.a, ins.b, ins.c}),
                         destination_flags(ins) | jump_flags(chunk, index));
      }
      return form_word(FastForm::General, 0);
    case Opcode::COMPARE:
      if (ins.imm <= 1) {
        // No kFormDestinationIsOperand: the operands may be strings, whose register the
        // result replaces as any register.
        const uint32_t branch = branch_flags(chunk, index);
        const FastForm first = branch == 0                      ? FastForm::Equal
                               : (branch & kFormBranchIfTrue) != 0 ? FastForm::EqualThenIfTrue
                                                                   : FastForm::EqualThenIfFalse;
        return form_word(static_cast<FastForm>(static_cast<uint32_t>(first) + ins.imm),
                         need({ins.a, ins.b, ins.c}), branch);
      }
      if (ins.imm >= 2 && ins.imm <= 5) {
        const uint32_t branch = branch_flags(chunk, index);
        const FastForm first = branch == 0                      ? FastForm::Less
                               : (branch & kFormBranchIfTrue) != 0 ? FastForm::LessThenIfTrue
                                                                   : FastForm::LessThenIfFalse;
        return form_word(static_cast<FastForm>(static_cast<uint32_t>(first) + ins.imm - 2),
                         need({ins.a, ins.b, ins.c}), destination_flags(ins) | branch);
      }
      return form_word(FastForm::General, 0);
    case Opcode::UNARY:
      if (ins.imm <= 1) {
        return form_word(ins.imm == 0 ? FastForm::Negate : FastForm::Not, need({ins.a, ins.b}));
      }
      return form_word(FastForm::General, 0);
    case Opcode::CALL:
      // Only calls that the general step would not refuse for the function itself.
      if (ins.b < chunk.functions.size() && ins.imm == chunk.functions[ins.b].arity &&
          register_counts[ins.b] >= ins.imm &&
          chunk.functions[ins.b].entry <= chunk.instructions.size()) {
        uint32_t registers = need({ins.a});
        if (ins.imm != 0) {
          registers = std::max(registers, need({static_cast<uint32_t>(
                                              std::min<uint64_t>(uint64_t{ins.c} + ins.imm - 1, 0xFFFF))}));
        }
        return form_word(FastForm::Call, registers);
      }
      return form_word(FastForm::General, 0);
    case Opcode::RETURN: return form_word(FastForm::Return, need({ins.a}));
    case Opcode::HOST_CALL:
      // index_get and index_set with their own argument counts; the forms read the arguments
      // from consecutive registers, as the call does.
      if (ins.b == kIndexGet && ins.imm == 2) {
        return form_word(FastForm::IndexGet, need_run(ins.a, ins.c, 2));
      }
      if (ins.b == kIndexSet && ins.imm == 3) {
        return form_word(FastForm::IndexSet, need_run(ins.a, ins.c, 3));
      }
      if (ins.b == kArrayPush && ins.imm == 2) {
        return form_word(FastForm::ArrayPush, need_run(ins.a, ins.c, 2));
      }
      if (ins.b == kStringByteAt && ins.imm == 2) {
        return form_word(FastForm::StringByteAt, need_run(ins.a, ins.c, 2));
      }
      return form_word(FastForm::General, 0);
    case Opcode::ARRAY_GET: return form_word(FastForm::ArrayGet, need({ins.a, ins.b, ins.c}));
    case Opcode::ARRAY_SET: return form_word(FastForm::ArraySet, need({ins.a, ins.b, ins.c}));
    default: return form_word(FastForm::General, 0);
  }
}

constexpr uint32_t kArrayLength = bytecode::host_call_number(bytecode::HostCall::array_length);

// The instructions that make no link from slots without links, reach no slot another thread
// holds and hand none to one, and raise no cancel flag: the plain opcodes, and the host calls
// that read, write, grow and measure arrays (whose other receivers, strings among them, make
// no link either).
bool unlinked_instruction(const Instruction& ins) {
  if (ins.opcode == Opcode::HOST_CALL) {
    return ins.b == kIndexGet || ins.b == kIndexSet || ins.b == kArrayPush || ins.b == kArrayLength;
  }
  switch (ins.opcode) {
    case Opcode::NOP:
    case Opcode::LOAD_CONST:
    case Opcode::MOVE:
    case Opcode::BINARY:
    case Opcode::UNARY:
    case Opcode::COMPARE:
    case Opcode::JUMP:
    case Opcode::JUMP_IF_TRUE:
    case Opcode::JUMP_IF_FALSE:
    case Opcode::ARRAY_NEW:
    case Opcode::ARRAY_GET:
    case Opcode::ARRAY_SET:
    case Opcode::PRINT:
    case Opcode::HALT:
    case Opcode::CALL:
    case Opcode::RETURN:
    case Opcode::LOAD_FUNCTION:
      return true;
    default:
      return false;
  }
}

// The host calls that run no bytecode, start, wake or reach no other thread, and hand no
// reference out of the machine or keep one after they return: they read and make values of
// this machine only (strings, maps, sets, arrays, JSON, numbers, files and paths).
bool leaf_host_call(uint32_t index) {
  using bytecode::HostCall;
  static constexpr HostCall kLeaf[] = {
      HostCall::args,           HostCall::read_text,       HostCall::write_text,
      HostCall::now,            HostCall::random,          HostCall::assert,
      HostCall::map_new,        HostCall::map_has,         HostCall::map_get,
      HostCall::map_set,        HostCall::map_keys,        HostCall::index_get,
      HostCall::index_set,      HostCall::json_parse,      HostCall::json_stringify,
      HostCall::string_length,  HostCall::string_byte_at,  HostCall::string_slice,
      HostCall::string_concat,  HostCall::number_to_string, HostCall::array_new,
      HostCall::array_push,     HostCall::string_hex,      HostCall::string_join,
      HostCall::array_length,   HostCall::string_unescape, HostCall::path_resolve,
      HostCall::directory_list, HostCall::directory_create, HostCall::path_exists,
      HostCall::write_text_atomic, HostCall::hash_update,  HostCall::set_new,
      HostCall::set_add,        HostCall::set_contains,    HostCall::set_union,
      HostCall::set_intersect,  HostCall::set_difference,  HostCall::getenv,
      HostCall::floor,          HostCall::string_to_number, HostCall::type_of,
      HostCall::format,         HostCall::format_number,   HostCall::char_length,
      HostCall::string_codepoint_slice, HostCall::to_upper, HostCall::to_lower,
  };
  for (HostCall h : kLeaf) {
    if (bytecode::host_call_number(h) == index) return true;
  }
  return false;
}

// The instructions after which every array the machine reaches is still reached by this
// thread only: the unlinked ones, and the leaf host calls.
bool private_instruction(const Instruction& ins) {
  if (ins.opcode == Opcode::HOST_CALL) return leaf_host_call(ins.b);
  return unlinked_instruction(ins);
}

// A LOAD_CONST of a number (form word `word`) whose next instruction (`next`, form word
// `next_word`) is a fast BINARY or COMPARE reading the loaded register as its right operand
// only: the fused LoadThen form of the pair, else `word` as it is.
uint32_t load_then_word(uint32_t word, const Instruction& ins, uint32_t next_word,
                        const Instruction& next) {
  const auto next_form = static_cast<uint32_t>(next_word & 0xFF);
  uint32_t fused;
  if (next_form >= static_cast<uint32_t>(FastForm::Add) &&
      next_form <= static_cast<uint32_t>(FastForm::GreaterOrEqual)) {
    fused = static_cast<uint32_t>(FastForm::LoadThenAdd) + next_form -
            static_cast<uint32_t>(FastForm::Add);
  } else if (next_form >= static_cast<uint32_t>(FastForm::LessThenIfFalse) &&
             next_form <= static_cast<uint32_t>(FastForm::GreaterOrEqualThenIfTrue)) {
    fused = static_cast<uint32_t>(FastForm::LoadThenLessThenIfFalse) + next_form -
            static_cast<uint32_t>(FastForm::LessThenIfFalse);
  } else {
    return word;
  }
  if ((next_word >> 16) >= 0xFFFF || next.b != ins.a || next.a == ins.a) return word;
  return (word & ~0xFFu) | fused;
}

// A MOVE R <- Y (form word `word`) followed by MOVE R+1 <- Z and an index_get of R and R+1
// (see FastForm::MoveMoveIndexGet), none of whose sources is a register an earlier one of
// the three writes: the fused word, else `word` as it is.
uint32_t move_move_index_get_word(const bytecode::Chunk& chunk, const std::vector<uint32_t>& words,
                                  size_t i) {
  const uint32_t word = words[i];
  if (i + 2 >= chunk.instructions.size()) return word;
  const auto form_of = [&](size_t k) { return static_cast<FastForm>(words[k] & 0xFF); };
  if (form_of(i) != FastForm::Move || form_of(i + 1) != FastForm::Move ||
      form_of(i + 2) != FastForm::IndexGet) {
    return word;
  }
  const Instruction& first = chunk.instructions[i];
  const Instruction& second = chunk.instructions[i + 1];
  const Instruction& call = chunk.instructions[i + 2];
  const uint64_t r = first.a;
  if (second.a != r + 1 || call.c != r || first.b == r || first.b == r + 1 || second.b == r) {
    return word;
  }
  const uint32_t registers =
      std::max({words[i] >> 16, words[i + 1] >> 16, words[i + 2] >> 16});
  if (registers >= 0xFFFF) return word;
  return form_word(FastForm::MoveMoveIndexGet, registers);
}

// A MOVE R+1 <- Z (form word `word`) followed by an index_get of R and R+1 (see
// FastForm::MoveIndexGet), Z not R: the fused word, else `word` as it is.
uint32_t move_index_get_word(const bytecode::Chunk& chunk, const std::vector<uint32_t>& words,
                             size_t i) {
  const uint32_t word = words[i];
  if (i + 1 >= chunk.instructions.size()) return word;
  if (static_cast<FastForm>(words[i] & 0xFF) != FastForm::Move ||
      static_cast<FastForm>(words[i + 1] & 0xFF) != FastForm::IndexGet) {
    return word;
  }
  const Instruction& move = chunk.instructions[i];
  const Instruction& call = chunk.instructions[i + 1];
  if (move.a != uint64_t{call.c} + 1 || move.b == call.c) return word;
  const uint32_t registers = std::max(words[i] >> 16, words[i + 1] >> 16);
  if (registers >= 0xFFFF) return word;
  return form_word(FastForm::MoveIndexGet, registers);
}

// A MOVE R <- Y at i that starts the five instructions of FastForm::IndexChain: the fused
// word when the first three take MoveMoveIndexGet (`fused_i`, its word), the call writes R,
// MOVE R+1 <- W and an index_get of R and R+1 into R follow, and W is neither R nor R+1;
// else `fused_i` as it is.
uint32_t index_chain_word(const bytecode::Chunk& chunk, const std::vector<uint32_t>& words,
                          size_t i, uint32_t fused_i) {
  if (static_cast<FastForm>(fused_i & 0xFF) != FastForm::MoveMoveIndexGet) return fused_i;
  if (i + 4 >= chunk.instructions.size()) return fused_i;
  if (static_cast<FastForm>(words[i + 3] & 0xFF) != FastForm::Move ||
      static_cast<FastForm>(words[i + 4] & 0xFF) != FastForm::IndexGet) {
    return fused_i;
  }
  const uint64_t r = chunk.instructions[i].a;
  const Instruction& first_call = chunk.instructions[i + 2];
  const Instruction& move = chunk.instructions[i + 3];
  const Instruction& call = chunk.instructions[i + 4];
  if (first_call.a != r || move.a != r + 1 || move.b == r || move.b == r + 1 || call.c != r ||
      call.a != r) {
    return fused_i;
  }
  const uint32_t registers = std::max({fused_i >> 16, words[i + 3] >> 16, words[i + 4] >> 16});
  if (registers >= 0xFFFF) return fused_i;
  return form_word(FastForm::IndexChain, registers);
}

std::shared_ptr<const FastForms> build(const bytecode::Chunk& chunk) {
  auto forms = std::make_shared<FastForms>();
  const std::vector<uint64_t> register_counts = compute_register_counts(chunk);
  forms->code.reserve(chunk.instructions.size() + 1);
  std::vector<uint32_t> words(chunk.instructions.size());
  for (size_t i = 0; i < chunk.instructions.size(); ++i) {
    words[i] = classify(chunk, register_counts, i);
  }
  for (size_t i = 0; i + 1 < chunk.instructions.size(); ++i) {
    if ((words[i] & 0xFF) == static_cast<uint32_t>(FastForm::LoadNumber)) {
      words[i] = load_then_word(words[i], chunk.instructions[i], words[i + 1],
                                chunk.instructions[i + 1]);
    }
  }
  // Front to back, so a fused MOVE is never the second or third of another (each reads the
  // plain forms of the two after it).
  std::vector<uint32_t> fused = words;
  for (size_t i = 0; i < chunk.instructions.size(); ++i) {
    fused[i] = move_move_index_get_word(chunk, words, i);
    if (fused[i] == words[i]) fused[i] = move_index_get_word(chunk, words, i);
    fused[i] = index_chain_word(chunk, words, i, fused[i]);
  }
  words = std::move(fused);
  for (size_t i = 0; i < chunk.instructions.size(); ++i) {
    const Instruction& ins = chunk.instructions[i];
    const uint32_t word = words[i];
    // A register count of 0xFFFF stands for any count from 0xFFFF up: no fast form takes it.
    const bool fast = (word >> 16) < 0xFFFF;
    auto offset = [](uint32_t r) {
      return r < 0xFFFF ? static_cast<uint32_t>(r * sizeof(Slot)) : 0u;
    };
    // index_get and index_set hold their operands as ArrayGet and ArraySet do (see
    // FastForm::IndexGet), array_push and string_byte_at theirs likewise; `need`
    // covers every register named, so none of them is 0xFFFF.
    const auto form = static_cast<FastForm>(word & 0xFF);
    const bool index_form = fast && (form == FastForm::IndexGet || form == FastForm::IndexSet ||
                                     form == FastForm::ArrayPush || form == FastForm::StringByteAt);
    const uint32_t index_dest = form == FastForm::IndexSet ? offset(ins.c + 2) : offset(ins.a);
    forms->code.push_back(FastInstruction{
        .word = fast ? word : form_word(FastForm::General, 0),
        .need = fast ? static_cast<uint32_t>((word >> 16) * sizeof(Slot)) : 0u,
        .oa = index_form ? offset(ins.c) : offset(ins.a),
        .ob = index_form ? offset(ins.c + 1) : offset(ins.b),
        .oc = index_form ? index_dest : offset(ins.c),
        // A jump's target as its byte offset (fast_target), which the fast forms add to the
        // address of the first instruction.
        .imm = is_jump(ins.opcode) && fast_target(chunk, ins.imm)
                   ? static_cast<uint32_t>(ins.imm * sizeof(FastInstruction))
                   : ins.imm,
        .a = ins.a,
        .b = ins.b,
    });
  }
  for (const FastInstruction& f : forms->code) {
    forms->widest_need = std::max<uint64_t>(forms->widest_need, f.need);
  }
  forms->code.push_back(FastInstruction{.word = form_word(FastForm::PastEnd, 0)});
  forms->unlinked_opcodes =
      std::all_of(chunk.instructions.begin(), chunk.instructions.end(),
                  [](const Instruction& ins) { return unlinked_instruction(ins); });
  forms->private_arrays =
      std::all_of(chunk.instructions.begin(), chunk.instructions.end(),
                  [](const Instruction& ins) { return private_instruction(ins); });
  forms->callees.reserve(chunk.functions.size());
  for (size_t i = 0; i < chunk.functions.size(); ++i) {
    const auto registers = static_cast<uint32_t>(register_counts[i]);
    forms->callees.push_back(FastCallee{
        .entry = chunk.functions[i].entry,
        .registers = registers,
        .entry_at = chunk.functions[i].entry * sizeof(FastInstruction),
        .register_bytes = uint64_t{registers} * sizeof(Slot),
        .history_bytes = uint64_t{registers} * sizeof(RegisterHistory),
    });
  }
  forms->numbers.resize(chunk.constants.size(), 0.0);
  forms->texts.resize(chunk.constants.size());
  for (size_t i = 0; i < chunk.constants.size(); ++i) {
    const bytecode::Constant& k = chunk.constants[i];
    if (k.is_number()) forms->numbers[i] = k.as_number();
    if (k.kind() == bytecode::ConstantKind::String) forms->texts[i] = k.as_string();
  }
  return forms;
}

// Forms already built, by chunk; an entry goes once its chunk is gone.
struct FormCache {
  struct Entry {
    std::weak_ptr<const bytecode::Chunk> owner;
    const bytecode::Chunk* chunk;
    std::weak_ptr<const FastForms> forms;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

FormCache& form_cache() {
  static FormCache* cache = new FormCache();  // never destroyed: usable during exit
  return *cache;
}

}  // namespace

std::shared_ptr<const FastForms> fast_forms_for(const bytecode::ChunkPtr& chunk) {
  FormCache& cache = form_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (auto& e : cache.entries) {
    if (e.chunk == chunk.get() && !e.owner.owner_before(chunk) && !chunk.owner_before(e.owner)) {
      if (auto forms = e.forms.lock()) return forms;
    }
  }
  std::erase_if(cache.entries, [](const FormCache::Entry& e) {
    return e.owner.expired() || e.forms.expired();
  });
  auto forms = build(*chunk);
  cache.entries.push_back({chunk, chunk.get(), forms});
  return forms;
}

}  // namespace tuvo::vm

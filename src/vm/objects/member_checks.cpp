// Building the object tables of a version-6 chunk, the static effect check over member
// functions, and the per-instruction member-context check.
#include "vm/objects/member_checks.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bytecode/objects.hpp"
#include "bytecode/verifier.hpp"
#include "platform/fatal.hpp"
#include "vm/objects/effects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {

using bytecode::Descriptor;
using bytecode::Instruction;
using bytecode::Opcode;

// Ties functions to the class members they implement and holds their code to the effects those
// members declare. The first step verifies the chunk, scans member code statically and stores
// three tables; later steps find the tables and go straight to the instruction check. That check
// compares the frame's member identity with the tables, then tests the instruction against every
// member frame on the stack. The static scan follows direct calls, and the frame test also covers
// code reached in other ways.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kRefused = ErrorCode::UnsupportedOperation;

// The default allows no effects and marks an initialiser, if set, as limited to creating objects
// and setting fields.
struct MemberRule {
  EffectMask allowed = 0;
  bool initialiser = false;
};

// Effects outside the rule, or effects of an initialiser other than OBJECT_NEW and OO_SET.
bool rule_refuses(const MemberRule& rule, EffectMask effects, Opcode op) {
  // With allowed = 8 and effects = 4, 4 & ~8 leaves 4 and the instruction is refused.
  if ((effects & ~rule.allowed) != 0) return true;
  // SET_INDEX has the same mutation bit as OO_SET, so the mask alone cannot keep an initialiser
  // from changing arrays; the opcode has to be tested.
  return effects != 0 && rule.initialiser && op != Opcode::OBJECT_NEW && op != Opcode::OO_SET;
}

// A half-open range: `end` is the first instruction past the body.
struct Body {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Per function, the run of instructions from its entry to the next function's entry.
std::vector<Body> function_bodies(const bytecode::Chunk& chunk) {
  const auto& fns = chunk.functions;
  std::vector<uint32_t> order(fns.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Entries 10, 0 and 4 in a chunk of 15 instructions give the bodies 10 to 15, 0 to 4 and 4 to
  // 10. When functions share an entry, the stable order gives the run to the highest index and
  // empty bodies to the rest.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return fns[x].entry < fns[y].entry; });
  std::vector<Body> bodies(fns.size());
  for (size_t k = 0; k < order.size(); ++k) {
    uint64_t begin = fns[order[k]].entry;
    uint64_t end = k + 1 < order.size() ? fns[order[k + 1]].entry : chunk.instructions.size();
    // The clamps keep a body inside the chunk and turn an entry past its end into an empty range.
    bodies[order[k]] = Body{begin, std::max(begin, std::min<uint64_t>(end, chunk.instructions.size()))};
  }
  return bodies;
}

struct Root {
  uint32_t function = 0;
  MemberRule rule;
};

ErrorCode static_check(const bytecode::Chunk& chunk, const bytecode::DescriptorMap& types) {
  std::vector<Root> roots;
  for (const auto& [key, d] : types) {
    for (const auto& m : d->methods) {
      if (!m.function_index) continue;
      MemberRule rule{m.effect_mask, false};
      // An initialiser keeps at most the mutation bit, which also limits the methods it may call
      // below.
      if (m.is_init) rule = MemberRule{m.effect_mask & kEffectMutation, true};
      roots.push_back(Root{*m.function_index, rule});
    }
    for (const auto& f : d->fields) {
      // A field default starts with no allowed effects, so even OBJECT_NEW is refused in it.
      if (f.default_function) roots.push_back(Root{*f.default_function, MemberRule{0, true}});
    }
  }
  const std::vector<Body> bodies = function_bodies(chunk);
  for (const Root& root : roots) {
    // Visited functions are tracked per root, because code accepted under one member's rule may
    // break the rule of another. Within a root, the set ends recursion.
    std::unordered_set<uint32_t> visited;
    std::vector<uint32_t> stack{root.function};
    while (!stack.empty()) {
      const uint32_t fn = stack.back();
      stack.pop_back();
      if (!visited.insert(fn).second) continue;
      if (fn >= chunk.functions.size()) return ErrorCode::Format;
      for (uint64_t i = bodies[fn].begin; i < bodies[fn].end; ++i) {
        const Instruction& ins = chunk.instructions[i];
        auto effects = instruction_effect(ins.b, ins.opcode);
        if (!effects) return effects.error();
        if (rule_refuses(root.rule, *effects, ins.opcode)) return kRefused;
        switch (ins.opcode) {
          case Opcode::CALL:
          case Opcode::FORK:
          case Opcode::LAZY:
          case Opcode::LOAD_FUNCTION:
          case Opcode::GENERATOR:
          case Opcode::ASYNC:
            stack.push_back(ins.b);
            break;
          case Opcode::OO_CALL:
          case Opcode::OO_STATIC_CALL: {
            auto found = types.find(ins.c);
            if (found == types.end() || ins.imm >= found->second->methods.size()) {
              return ErrorCode::Format;
            }
            const auto& m = found->second->methods[ins.imm];
            // Compares what the callee declares, whatever its code does: a root allowing 8 may not
            // call a method declaring 12. This also covers a method with no function to scan.
            if ((m.effect_mask & ~root.rule.allowed) != 0) return kRefused;
            if (m.function_index) stack.push_back(*m.function_index);
            break;
          }
          default:
            break;
        }
      }
    }
  }
  return kOk;
}

// The rule of a member frame's member.
MemberRule frame_rule(const Vm& vm, const MethodIdentity& member) {
  auto found = vm.object_types->find(member.class_id);
  if (found == vm.object_types->end()) fatal("no entry found for key");
  const Descriptor& d = *found->second;
  // Numbers from the method count upward stand for field defaults, as assigned in
  // `build_object_tables`. The initialiser mask is not narrowed here as in the static scan, but
  // `rule_refuses` gives the same answer, since the two opcodes it lets through have just the
  // mutation effect.
  if (member.method < d.methods.size()) {
    const auto& m = d.methods[member.method];
    return MemberRule{m.effect_mask, m.is_init};
  }
  return MemberRule{0, true};
}

ErrorCode check_instruction(Vm& vm, const Instruction& ins) {
  // The function whose body holds the instruction: the last entry at or below it.
  const uint64_t at = vm.pc == 0 ? 0 : vm.pc - 1;
  const std::vector<FunctionTableEntry>& table = vm.function_table;
  FunctionTableEntry owner;
  if (!table.empty()) {
    // With entries 0, 4 and 10 and pc = 5, the instruction is at 4; the search stops at 10 and the
    // one before it, 4, is the owner.
    auto it = std::upper_bound(table.begin(), table.end(), at,
                               [](uint64_t pc, const FunctionTableEntry& e) { return pc < e.entry; });
    owner = it == table.begin() ? table.front() : *(it - 1);
  }
  const Frame& top = vm.frames.back();
  const MethodIdentity& id = top.method;
  // The instruction's position and the frame must agree on whether this is member code, and then
  // on which member.
  if ((owner.member != 0) != (id.present != 0)) return kRefused;
  if (owner.member != 0 &&
      (owner.descriptor_key != id.class_id || owner.member_number != id.method)) {
    return kRefused;
  }
  // A second test starts from the function the frame runs instead of the position, so a frame
  // whose pc has moved into another member's body is refused.
  auto member = vm.member_functions.find(top.function);
  if (member != vm.member_functions.end()) {
    if (id.present == 0 || member->second.first != id.class_id ||
        member->second.second != id.method) {
      return kRefused;
    }
  } else if (owner.member != 0) {
    return kRefused;
  }
  bool have_effects = false;
  EffectMask effects = 0;
  // Callers count as well as the top frame: a plain function that prints is refused while a method
  // without the io effect is below it on the stack.
  for (const Frame& f : vm.frames) {
    if (f.method.present == 0) continue;
    const MemberRule rule = frame_rule(vm, f.method);
    // Worked out once, at the first member frame. Without one, `instruction_effect` is not called,
    // so HALT is refused under a member but not in plain code.
    if (!have_effects) {
      auto e = instruction_effect(ins.b, ins.opcode);
      if (!e) return e.error();
      effects = *e;
      have_effects = true;
    }
    if (rule_refuses(rule, effects, ins.opcode)) return kRefused;
  }
  return kOk;
}

}  // namespace

ErrorCode build_object_tables(Vm& vm) {
  const bytecode::Chunk& chunk = *vm.chunk;
  auto types = bytecode::parse_object_descriptor(chunk.constants);
  if (!types) return types.error().code;
  if (ErrorCode e = static_check(chunk, *types); e != kOk) return e;

  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> members;
  for (const auto& [key, d] : *types) {
    const auto methods = static_cast<uint32_t>(d->methods.size());
    for (uint32_t m = 0; m < methods; ++m) {
      if (d->methods[m].function_index) members[*d->methods[m].function_index] = {key, m};
    }
    for (uint32_t j = 0; j < d->fields.size(); ++j) {
      // In a class with three methods, the default of field 1 gets number 4, which cannot collide
      // with a method number.
      if (d->fields[j].default_function) members[*d->fields[j].default_function] = {key, methods + j};
    }
  }
  std::vector<FunctionTableEntry> table;
  table.reserve(chunk.functions.size());
  // Plain functions get an element too, so that their entry ends the range of a member before
  // them. Members are matched before sorting, while `i` is still the function index.
  for (uint32_t i = 0; i < chunk.functions.size(); ++i) {
    FunctionTableEntry e;
    e.entry = chunk.functions[i].entry;
    if (auto it = members.find(i); it != members.end()) {
      e.member = 1;
      e.descriptor_key = it->second.first;
      e.member_number = it->second.second;
    }
    table.push_back(e);
  }
  std::stable_sort(table.begin(), table.end(),
                   [](const FunctionTableEntry& x, const FunctionTableEntry& y) {
                     return x.entry < y.entry;
                   });
  // Stored after everything that can return a code. `object_types` comes last because its presence
  // tells `member_checks` that the tables are built.
  vm.member_functions = std::move(members);
  vm.function_table = std::move(table);
  vm.object_types = std::move(*types);
  return kOk;
}

ErrorCode member_checks(Vm& vm, const Instruction& ins) {
  if (!vm.object_types) {
    // Verification comes before the descriptors are read, and a failure leaves the tables absent,
    // so the next call starts over.
    if (auto failure = bytecode::verify_chunk(vm.chunk)) return failure->code;
    if (ErrorCode e = build_object_tables(vm); e != kOk) return e;
  }
  return check_instruction(vm, ins);
}

ErrorCode check_member_context(Vm& vm, const Instruction& ins) { return member_checks(vm, ins); }

}  // namespace tuvo::vm

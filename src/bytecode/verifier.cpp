// The bytecode verifier: whole-chunk checks, per-opcode operand checks, and the version-6
// pass over function ownership and object-model instructions. Also the per-chunk cache of
// the verdict and of the descriptor map for shared chunks.
#include "bytecode/verifier.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <string>

#include "bytecode/host_calls.hpp"
#include "platform/fatal.hpp"

namespace tuvo::bytecode {
namespace {

// Decides whether a chunk is acceptable, through stages that each lean on the ones before.
// verify_chunk tests the entry point, version and function table, then walks the instructions,
// refusing opcodes beyond the version's limit before OperandChecker looks at their operands. For
// version 6 the descriptors are then parsed, an owner table is built from them, and V6Pass uses
// both to check function bodies, jumps and member access. The functions taking a ChunkPtr go
// through DerivedTable, so repeated requests for a live chunk reuse the first result.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// For failures tied to no single instruction: index, line and opcode are all 0.
BytecodeError chunk_error(std::string message) {
  return BytecodeError{std::move(message), 0, ErrorCode::Format, 0, 0};
}

// The opcode comes from the stored instruction, so a byte that the reader mapped to COUNT shows up
// as 90 here; decode_chunk puts the file's byte back.
BytecodeError instruction_error(std::string message, ErrorCode code, size_t index,
                                const Instruction& ins) {
  return BytecodeError{std::move(message), index, code, ins.line, opcode_byte(ins.opcode)};
}

// The first failing check of a list, each already evaluated; Ok when all pass. Every check
// below is safe to evaluate on its own (a kind test of an out-of-range constant passes and
// leaves the failure to the range test before it).
ErrorCode first(std::initializer_list<ErrorCode> checks) {
  for (ErrorCode c : checks) {
    if (c != ErrorCode::Ok) return c;
  }
  return ErrorCode::Ok;
}

// The state-constant rule of STATE_NEW: (p, d_re, d_im) must describe a valid state once
// normalised within a small tolerance.
bool valid_state_constants(double p, double d_re, double d_im) {
  constexpr double kTolerance = 0.000000000001;
  // NaN makes the range comparisons below false and would slip through them, so non-finite input
  // is refused first.
  if (!std::isfinite(p) || !std::isfinite(d_re) || !std::isfinite(d_im)) return false;
  if (p < -kTolerance || p > 1.0 + kTolerance) return false;
  double r = std::sqrt(d_re * d_re + d_im * d_im);
  // Finite inputs can still overflow when squared: a d_re of 1e200 gives an infinite r, which is
  // refused here.
  if (!std::isfinite(r) || r > 1.0 + kTolerance) return false;
  // A length over 1 by no more than the tolerance is scaled back to about 1, because the last test
  // has no tolerance of its own.
  if (r > 1.0) {
    d_re /= r;
    d_im /= r;
  }
  p = std::clamp(p, 0.0, 1.0);
  // Exact comparison works because the clamp gives exactly 0 or 1 for values outside the range: a
  // p of -5e-13 becomes 0, both parts of d are cleared and the last test sees 0.
  if (p == 0.0 || p == 1.0) {
    d_re = 0.0;
    d_im = 0.0;
  }
  return d_re * d_re + d_im * d_im <= 1.0;
}

// Checks one instruction at a time against chunk-wide limits, without knowing which function it
// belongs to. It keeps a reference, so the chunk must outlive it.
class OperandChecker {
 public:
  explicit OperandChecker(const Chunk& chunk) : chunk_(chunk) {}

  // The code of the first failing operand check of `ins`, or Ok.
  ErrorCode check(const Instruction& ins) const {
    const uint32_t a = ins.a, b = ins.b, c = ins.c, imm = ins.imm;
    using O = Opcode;
    switch (ins.opcode) {
      case O::NOP:
      case O::HALT:
      case O::TASKGROUP_ENTER:
      case O::TASKGROUP_EXIT:
        return ErrorCode::Ok;
      case O::VALUE_NEW:
      case O::OBJECT_NEW:
      case O::OO_GET:
      case O::OO_SET:
      case O::OO_CALL:
      case O::OO_STATIC_CALL:
      case O::OO_AS_INTERFACE:
        return ErrorCode::Ok;  // checked by the version-6 pass
      case O::LOAD_CONST:
        return first({reg(a), cnst(imm)});
      case O::MOVE:
      case O::GET_FIELD:
      case O::GET_INDEX:
      case O::HISTORY_CONFIG:
      case O::PREVIOUS:
      case O::CHANGE:
      case O::VELOCITY:
      case O::UNARY:
      case O::JOIN:
      case O::JOIN_ALL:
      case O::ADT_GET:
      case O::YIELD:
      case O::NEXT:
      case O::AWAIT:
      case O::RUN_ASYNC:
        return first({reg(a), reg(b)});
      case O::RETURN:
      case O::PRINT:
      case O::CANCEL:
        return reg(a);
      case O::SET_INDEX:
      case O::BINARY:
      case O::COMPARE:
      case O::ARRAY_GET:
      case O::ARRAY_SET:
      case O::JOIN_TIMEOUT:
        return first({reg(a), reg(b), reg(c)});
      case O::STATE_BUILD:
      case O::MIX:
      case O::APPEND_REDUNDANT:
      case O::APPEND_COMPLEMENTARY:
        return first({reg(a), reg(b), reg(c), reg(imm)});
      case O::STATE_NEW:
        // The order decides the code reported: a missing constant gives Constant, one of another
        // kind gives Type, and InvalidState appears only when all three exist and are numbers.
        return first({reg(a), cnst(b), cnst(c), cnst(imm), number(b), number(c), number(imm),
                      state_rule(b, c, imm)});
      case O::TRANSFORM:
      case O::MAP:
        return first({reg(a), reg(b), at_most(c, 1, ErrorCode::Transform), zero(imm)});
      case O::MEASURE:
        return first({reg(a), reg(b), at_most(c, 2, ErrorCode::Measure), zero(imm)});
      case O::MEASURE_BASIS:
        return first({reg(a), reg(b), at_most(c, 2, ErrorCode::Measure),
                      at_most(imm, 2, ErrorCode::Measure)});
      case O::ESTIMATE_MEASURE_PROBABILITY:
      case O::ESTIMATE_MEASURE_DISTRIBUTION:
        return first({reg(a), reg(b), at_most(c, 2, ErrorCode::Measure), nonzero(imm)});
      case O::APPEND:
      case O::VALIDATE:
      case O::ATTENUATE:
      case O::TRACE_DISTANCE:
      case O::APPEND_FULL_REDUNDANCY:
      case O::FORCE:
      case O::JOINT_CONDITION_MAP:
      case O::OBSERVE_MAP:
        return first({reg(a), reg(b), reg(c), zero(imm)});
      case O::SAMPLE_STATE_DIST:
      case O::JOINT_SAMPLE:
      case O::RESOLVE:
      case O::POSSIBILITY_BUILD:
      case O::INFO_SAMPLE:
      case O::DERIVATION:
      case O::EXPLAIN:
      case O::REVISION:
      case O::DISTRIBUTION_BUILD:
        // The OR of two operands is 0 only when both are 0, so one test covers them.
        return first({reg(a), reg(b), zero(c | imm)});
      case O::SUPPORT:
        return first({reg(a), reg(b), nonzero(imm), zero(c)});
      case O::EXPECT:
        return first({reg(a), reg(b), zero(c)});
      case O::JUMP:
        return target(imm);
      case O::JUMP_IF_TRUE:
      case O::JUMP_IF_FALSE:
        return first({reg(a), target(imm)});
      case O::PATH_SPLIT:
        return first({reg(a), target(imm), zero(b | c)});
      case O::PATH_JOIN:
        return zero(a | b | c | imm);
      case O::ARRAY_NEW:
        return first({reg(a), range(b, c)});
      case O::CALL:
      case O::GENERATOR:
      case O::ASYNC:
        return first({reg(a), func(b), range(c, imm)});
      case O::FORK:
        // A fork whose argument count differs from the function's arity is refused with Type, once
        // the function index and the register run have passed.
        return first({reg(a), func(b), range(c, imm), arity_matches(b, imm)});
      case O::HOST_CALL:
        return first({reg(a), at_most(b, kHostCallCount - 1, ErrorCode::Format), range(c, imm)});
      case O::LAZY:
        return first({reg(a), func(b), reg(c), zero(imm)});
      case O::BOOTSTRAP:
        return first({reg(a), func(b), reg(c), reg(imm)});
      case O::LOAD_FUNCTION:
        return first({reg(a), func(b), zero(c), zero(imm)});
      case O::JOINT_BUILD:
        // An empty run would satisfy range, so a count of 0 is refused separately, with the same
        // Register code.
        return first({reg(a), reg(b), c != 0 ? ErrorCode::Ok : ErrorCode::Register, range(b, c),
                      cnst(imm), string(imm)});
      case O::JOINT_PROJECT:
        return first({reg(a), reg(b), cnst(c), string(c)});
      case O::JOINT_CONDITION:
      case O::OBSERVE:
        return first({reg(a), reg(b), reg(imm), cnst(c), string(c)});
      case O::JOINT_BUILD_FINITE:
      case O::EVIDENCE:
      case O::ASSUME:
        return first({reg(a), reg(b), cnst(c), string(c), zero(imm)});
      case O::JOINT_RENAME:
        return first({reg(a), reg(b), cnst(c), cnst(imm), string(c), string(imm)});
      case O::ADT_BUILD:
        return first({reg(a), range(b, c), cnst(imm), number(imm)});
      case O::ADT_CASE:
        return first({reg(a), cnst(b), number(b), target(imm)});
      case O::COUNT:
        break;
    }
    // Reached only for COUNT, which verify_chunk refuses beforehand because its number, 90, is
    // below no version's limit.
    fatal("verifier: operand checks reached an opcode beyond the version limit");
  }

 private:
  static ErrorCode reg(uint32_t x) { return x < kMaxRegisters ? ErrorCode::Ok : ErrorCode::Register; }
  // Tests that n registers starting at x fit below 256. The subtraction avoids the wrap that x + n
  // could have, and the test before it keeps 256 - x from wrapping in turn. Starting at 250, a
  // count of 6 passes and 7 fails; a count of 0 still needs x itself to be a register.
  static ErrorCode range(uint32_t x, uint32_t n) {
    return x < kMaxRegisters && n <= kMaxRegisters - x ? ErrorCode::Ok : ErrorCode::Register;
  }
  static ErrorCode zero(uint32_t x) { return x == 0 ? ErrorCode::Ok : ErrorCode::Format; }
  static ErrorCode nonzero(uint32_t x) { return x != 0 ? ErrorCode::Ok : ErrorCode::Format; }
  static ErrorCode at_most(uint32_t x, uint32_t k, ErrorCode code) {
    return x <= k ? ErrorCode::Ok : code;
  }
  ErrorCode cnst(uint32_t x) const {
    return x < chunk_.constants.size() ? ErrorCode::Ok : ErrorCode::Constant;
  }
  // The range test guards the element access, because the checks of a list all run, even when cnst
  // has failed for the same x.
  ErrorCode number(uint32_t x) const {
    return x >= chunk_.constants.size() || chunk_.constants[x].is_number() ? ErrorCode::Ok
                                                                           : ErrorCode::Type;
  }
  ErrorCode string(uint32_t x) const {
    return x >= chunk_.constants.size() || chunk_.constants[x].is_string() ? ErrorCode::Ok
                                                                           : ErrorCode::Type;
  }
  ErrorCode func(uint32_t x) const {
    return x < chunk_.functions.size() ? ErrorCode::Ok : ErrorCode::Format;
  }
  ErrorCode target(uint32_t x) const {
    return x < chunk_.instructions.size() ? ErrorCode::Ok : ErrorCode::Jump;
  }
  // An out-of-range f passes, which leaves the verdict to func.
  ErrorCode arity_matches(uint32_t f, uint32_t count) const {
    return f >= chunk_.functions.size() || chunk_.functions[f].arity == count ? ErrorCode::Ok
                                                                              : ErrorCode::Type;
  }
  // Assumes the three constants exist and are numbers (checked before it in the list);
  // passes otherwise so that those checks decide.
  ErrorCode state_rule(uint32_t p, uint32_t d_re, uint32_t d_im) const {
    const auto& k = chunk_.constants;
    if (p >= k.size() || d_re >= k.size() || d_im >= k.size() || !k[p].is_number() ||
        !k[d_re].is_number() || !k[d_im].is_number()) {
      return ErrorCode::Ok;
    }
    return valid_state_constants(k[p].as_number(), k[d_re].as_number(), k[d_im].as_number())
               ? ErrorCode::Ok
               : ErrorCode::InvalidState;
  }

  const Chunk& chunk_;
};

// One function's body in a version-6 chunk: instructions [begin, end).
struct Body {
  uint32_t function = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// Splits the instructions into one body per function and checks each against the owner table. It
// relies on verify_chunk having accepted function entries, function indexes and jump targets, and
// on owners having an entry for each function. It holds only references, so its three arguments
// must outlive run.
class V6Pass {
 public:
  V6Pass(const Chunk& chunk, const DescriptorMap& descriptors, const OwnerTable& owners)
      : chunk_(chunk), descriptors_(descriptors), owners_(owners) {}

  std::optional<BytecodeError> run() {
    const auto& fns = chunk_.functions;
    std::vector<uint32_t> order(fns.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting by entry puts equal entries side by side, so comparing neighbours is enough to find
    // a duplicate.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return fns[x].entry < fns[y].entry; });
    // Some function must start at 0, or the instructions before the first entry would belong to no
    // body. An empty function table fails here too.
    bool covered = !order.empty() && fns[order[0]].entry == 0;
    for (size_t k = 1; covered && k < order.size(); ++k) {
      covered = fns[order[k]].entry != fns[order[k - 1]].entry;
    }
    if (!covered) return chunk_error("v6 requires distinct function entries covering its instructions");

    std::vector<Body> bodies;
    bodies.reserve(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      // Each body ends where the next begins, and the last at the end of the chunk. With 12
      // instructions and entries 5, 0 and 9, the order is functions 1, 0, 2 and the bodies are [0,
      // 5), [5, 9) and [9, 12).
      uint32_t end = k + 1 < order.size() ? fns[order[k + 1]].entry
                                          : static_cast<uint32_t>(chunk_.instructions.size());
      bodies.push_back(Body{order[k], fns[order[k]].entry, end});
    }

    // Stays false when the chunk's entry is not the first instruction of a function, so that case
    // gets the same message as an entry owned by a type.
    bool entry_ok = false;
    for (const Body& body : bodies) {
      if (body.begin == chunk_.entry) entry_ok = !owners_[body.function].has_value();
    }
    if (!entry_ok) return chunk_error("object body cannot be the entry point");

    for (const Body& body : bodies) {
      // Distinct entries below the instruction count leave no body empty, so end - 1 lies inside
      // it. A body ending in JUMP_IF_FALSE, for example, could run on into a function with another
      // owner.
      Opcode last = chunk_.instructions[body.end - 1].opcode;
      if (last != Opcode::JUMP && last != Opcode::RETURN && last != Opcode::HALT) {
        return chunk_error("v6 function may fall through into another body");
      }
      for (uint32_t i = body.begin; i < body.end; ++i) {
        const Instruction& ins = chunk_.instructions[i];
        if (const char* message = check(body, ins)) {
          return instruction_error(message, ErrorCode::Format, i, ins);
        }
      }
    }
    return std::nullopt;
  }

 private:
  // The message of the instruction's failed rule, or null.
  const char* check(const Body& body, const Instruction& ins) const {
    switch (ins.opcode) {
      case Opcode::CALL:
      case Opcode::FORK:
      case Opcode::LAZY:
      case Opcode::BOOTSTRAP:
      case Opcode::LOAD_FUNCTION:
      case Opcode::GENERATOR:
      case Opcode::ASYNC:
        // The operand check has already accepted ins.b as a function index. Naming a member
        // directly would go round the visibility tests in check_object.
        return owners_[ins.b].has_value() ? "direct call/reference to an object member" : nullptr;
      case Opcode::JUMP:
      case Opcode::JUMP_IF_TRUE:
      case Opcode::JUMP_IF_FALSE:
      case Opcode::PATH_SPLIT:
      case Opcode::ADT_CASE:
        // Narrows the whole-chunk target test: in the body [5, 9) a jump to 8 passes and one to 9
        // is refused.
        return ins.imm >= body.begin && ins.imm < body.end
                   ? nullptr
                   : "jump crosses v6 function ownership";
      default:
        break;
    }
    if (!is_object_model_opcode(ins.opcode)) return nullptr;
    return check_object(body, ins);
  }

  // The descriptor is found by constant index, and register operands are held to the enclosing
  // function's own register count instead of the general limit of 256.
  const char* check_object(const Body& body, const Instruction& ins) const {
    auto found = descriptors_.find(ins.c);
    if (found == descriptors_.end()) return "missing object descriptor constant";
    const Descriptor& d = *found->second;
    const uint32_t registers = chunk_.functions[body.function].registers;
    // A function without an owner holds no value and so compares unequal to every index. Private
    // members are open only to functions owned by this same descriptor.
    const bool own_member = owners_[body.function] == ins.c;
    if (ins.a >= registers) return "object register outside function";

    switch (ins.opcode) {
      case Opcode::VALUE_NEW:
      case Opcode::OBJECT_NEW: {
        if (ins.imm != 0) {
          // The sum is taken in 64 bits, because a b of 4294967295 with one argument would wrap to
          // 0 in 32 bits and pass. In a function with 10 registers, 3 arguments from register 7
          // end at 10 and are accepted; from register 8 they are not.
          uint64_t end = uint64_t{ins.b} + ins.imm;
          if (end > kNone || end > registers) return "constructor arguments outside function";
        } else if (ins.b != kNone) {
          return "empty constructor requires unused argument register";
        }
        if (ins.opcode == Opcode::VALUE_NEW) {
          // A value takes one argument per field, private ones included, so code outside the type
          // may build it only when all its fields are public.
          bool ok = d.kind == "value" && ins.imm == d.fields.size() &&
                    (own_member || all_fields_public(d));
          return ok ? nullptr : "invalid or private value constructor";
        }
        // Stays null for a class without a constructor, which is then created with no arguments
        // and from any function.
        const Method* init = nullptr;
        for (const Method& m : d.methods) {
          if (m.is_init) {
            init = &m;
            break;
          }
        }
        size_t params = init != nullptr ? init->parameter_types.size() : 0;
        bool ok = d.kind == "class" && ins.imm == params &&
                  (own_member || init == nullptr || init->visibility == "public");
        return ok ? nullptr : "invalid or private object initializer";
      }
      case Opcode::OO_GET:
      case Opcode::OO_SET: {
        if (ins.b >= registers) return "object register outside function";
        if (ins.imm >= d.fields.size()) return "invalid object field index";
        const Field& f = d.fields[ins.imm];
        if (!own_member && f.visibility != "public") return "illegal object field access";
        if (ins.opcode == Opcode::OO_SET) {
          // True only while the constructor's own body is being checked. A method without a body
          // has no function index and matches nothing, and other members of the type do not count.
          bool in_init = false;
          for (const Method& m : d.methods) {
            if (m.is_init && m.function_index == body.function) in_init = true;
          }
          // Only class fields can be written: an immutable one just from the constructor, a
          // mutable one wherever its visibility allows.
          if (d.kind != "class" || !(f.is_mutable || in_init)) return "illegal object field access";
        }
        return nullptr;
      }
      case Opcode::OO_CALL:
      case Opcode::OO_STATIC_CALL: {
        if (ins.b >= registers) return "object register outside function";
        if (ins.imm >= d.methods.size()) return "invalid object method index";
        const Method& m = d.methods[ins.imm];
        // The constructor cannot be called as a method, and the opcode has to agree with
        // is_static, which leaves each other method exactly one calling opcode.
        if (m.is_init || m.is_static != (ins.opcode == Opcode::OO_STATIC_CALL)) {
          return "illegal object method access";
        }
        if (!own_member && m.visibility != "public") return "illegal object method access";
        return nullptr;
      }
      case Opcode::OO_AS_INTERFACE:
        if (ins.b >= registers) return "object register outside function";
        // A conversion selects no member, so imm must hold the none value.
        return d.kind == "interface" && ins.imm == kNone ? nullptr : "invalid interface conversion";
      default:
        return nullptr;
    }
  }

  const Chunk& chunk_;
  const DescriptorMap& descriptors_;
  const OwnerTable& owners_;
};

// The owner table is derived from the map, so the steps cannot be swapped. Both stay alive here
// until run returns, as V6Pass only refers to them.
std::optional<BytecodeError> verify_version6(const Chunk& chunk) {
  auto descriptors = parse_object_descriptor(chunk.constants);
  if (!descriptors) return std::move(descriptors.error());
  auto owners = check_descriptor_set(*descriptors, chunk.functions);
  if (!owners) return std::move(owners.error());
  return V6Pass(chunk, *descriptors, *owners).run();
}

// ---- Per-chunk cache ----------------------------------------------------------------------

// What has been derived from one shared chunk. Each part is computed at most once, outside
// the table's lock, by whichever thread asks first.
struct Derived {
  // Separate flags let the verdict and the descriptors be asked for independently, in either
  // order.
  std::once_flag verdict_once;
  std::optional<BytecodeError> verdict;
  std::once_flag descriptors_once;
  std::optional<BytecodeError> descriptors_error;
  std::shared_ptr<const DescriptorMap> descriptors;
};

// Entries are keyed by the chunk's ownership (its control block) and address, and hold only
// a weak reference, so a chunk's entry can never be mistaken for a later chunk's: the control
// block stays allocated while the weak reference exists. Dead entries are swept on every
// lookup, so what a dropped chunk had derived does not outlive it for long.
class DerivedTable {
 public:
  // Finds the chunk's entry or adds an empty one. The lock covers only this search; callers
  // compute through the returned shared pointer, which keeps the Derived object in place when the
  // vector moves its entries.
  std::shared_ptr<Derived> get(const ChunkPtr& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
    for (auto& e : entries_) {
      // When neither owner orders before the other, both use the same control block. The address
      // is compared too, since shared pointers with one owner can point at different objects.
      if (e.chunk == chunk.get() && !e.owner.owner_before(chunk) && !chunk.owner_before(e.owner)) {
        return e.derived;
      }
    }
    entries_.push_back(Entry{chunk, chunk.get(), std::make_shared<Derived>()});
    return entries_.back().derived;
  }

 private:
  struct Entry {
    std::weak_ptr<const Chunk> owner;
    const Chunk* chunk;
    std::shared_ptr<Derived> derived;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

DerivedTable& derived_table() {
  static DerivedTable* table = new DerivedTable();  // never destroyed: usable during exit
  return *table;
}

// Called before the table is consulted, so a null pointer goes to fatal instead of creating an
// entry.
const Chunk& checked(const ChunkPtr& chunk) {
  if (!chunk) fatal("verifier: null chunk");
  return *chunk;
}

}  // namespace

std::optional<BytecodeError> verify_chunk(const Chunk& chunk) {
  const size_t count = chunk.instructions.size();
  if (count == 0 || chunk.entry >= count) return chunk_error("chunk has no valid entry point");
  if (chunk.version < kMinVersion || chunk.version > kMaxVersion) {
    return chunk_error("unsupported TUBC version " + std::to_string(chunk.version));
  }
  for (size_t i = 0; i < chunk.functions.size(); ++i) {
    const FunctionInfo& f = chunk.functions[i];
    // The bound on entry is what later lets V6Pass read the last instruction of each body.
    if (f.entry >= count || f.registers > kMaxRegisters || f.arity > f.registers) {
      // The failure is placed at the function's entry with CALL as its opcode, since a table row
      // has no instruction of its own.
      return BytecodeError{"function " + std::to_string(i) + " has invalid metadata", f.entry,
                           ErrorCode::Format, 0, opcode_byte(Opcode::CALL)};
    }
  }
  const uint32_t limit = opcode_limit(chunk.version);
  OperandChecker operands(chunk);
  for (size_t i = 0; i < count; ++i) {
    const Instruction& ins = chunk.instructions[i];
    // Must precede the operand check, which ends in fatal for COUNT. The limit for version 5 is
    // 83, so VALUE_NEW, number 83, is refused there and admitted in version 6.
    if (opcode_byte(ins.opcode) >= limit) {
      return instruction_error("unknown opcode " + std::to_string(opcode_byte(ins.opcode)),
                               ErrorCode::Opcode, i, ins);
    }
    ErrorCode code = operands.check(ins);
    if (code != ErrorCode::Ok) {
      return instruction_error("invalid operands for " + std::string(opcode_name(ins.opcode)),
                               code, i, ins);
    }
  }
  if (chunk.version < 6) return std::nullopt;
  return verify_version6(chunk);
}

std::optional<BytecodeError> verify_chunk(const ChunkPtr& chunk) {
  const Chunk& c = checked(chunk);
  std::shared_ptr<Derived> derived = derived_table().get(chunk);
  // The lambda picks the overload for a plain Chunk, which does the work uncached. Threads asking
  // at the same moment wait for the one computing, and if it throws, the flag stays unset and
  // another caller tries again.
  std::call_once(derived->verdict_once, [&] { derived->verdict = verify_chunk(c); });
  return derived->verdict;
}

// Independent of the verdict, so it does not verify the chunk. Versions 1 to 5 give an empty map,
// not an error. Both outcomes are kept, so later calls return the same map or a copy of the same
// error without parsing again.
Expected<std::shared_ptr<const DescriptorMap>, BytecodeError> chunk_descriptors(
    const ChunkPtr& chunk) {
  const Chunk& c = checked(chunk);
  std::shared_ptr<Derived> derived = derived_table().get(chunk);
  std::call_once(derived->descriptors_once, [&] {
    auto map = descriptor_map(c);
    if (map) {
      // Shared ownership lets a map that was handed out outlive both the table entry and the
      // chunk.
      derived->descriptors = std::make_shared<const DescriptorMap>(std::move(*map));
    } else {
      derived->descriptors_error = std::move(map.error());
    }
  });
  if (derived->descriptors_error) return unexpected(*derived->descriptors_error);
  return derived->descriptors;
}

}  // namespace tuvo::bytecode

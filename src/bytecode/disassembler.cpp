// The listing: "TUBC v{} entry={} ..." then one line per instruction,
// "{index:04} {mnemonic:<20} {operands}  ; line {line}".
#include "bytecode/disassembler.hpp"

#include <string_view>

#include "bytecode/number_text.hpp"

namespace tuvo::bytecode {
namespace {

// Only 0 is told apart: 1, 2 and larger values all print as "neutralize". TRANSFORM and MAP both
// pass their c operand here, so the two listings share one wording.
std::string_view transform_name(uint32_t c) { return c == 0 ? "invert" : "neutralize"; }

// MEASURE passes its c operand and MEASURE_BASIS its imm. A value above 2 becomes "unknown"
// instead of stopping the listing, so a malformed chunk can still be printed, though the number
// itself does not show.
std::string_view measure_mode_name(uint32_t v) {
  switch (v) {
    case 0: return "probability";
    case 1: return "distribution";
    case 2: return "sample";
    default: return "unknown";
  }
}

// Read from c by MEASURE_BASIS and by the two ESTIMATE_MEASURE opcodes. As with the modes, values
// above 2 give "unknown".
std::string_view basis_name(uint32_t v) {
  switch (v) {
    case 0: return "computational";
    case 1: return "x";
    case 2: return "y";
    default: return "unknown";
  }
}

// Builds one line's operand text from literal pieces and numbers.
class Text {
 public:
  // Keeps a reference, not a copy: each piece is appended straight to the caller's string, which
  // must outlive this object.
  explicit Text(std::string& out) : out_(out) {}
  // Returns the object itself so that calls chain; the pieces land in the text in the order the
  // chain is written.
  Text& s(std::string_view t) {
    out_.append(t);
    return *this;
  }
  Text& n(uint64_t v) {
    out_.append(std::to_string(v));
    return *this;
  }
  // Writes the register form, so 7 becomes "R7". It has no special case for kNoOperand; an opcode
  // with optional registers has to test for that before calling.
  Text& r(uint32_t v) {
    out_.push_back('R');
    return n(v);
  }

 private:
  std::string& out_;
};

// The number of constant `index` as the listing shows it: 0 unless it is a Number.
std::string state_constant(const Chunk& chunk, uint32_t index) {
  // The bounds test must come first: && stops there for an index past the end, so the constant is
  // not read. A missing or non-Number constant then prints like a real zero, and the K index
  // printed beside it is what tells them apart.
  if (index < chunk.constants.size() && chunk.constants[index].is_number()) {
    return number_to_text(chunk.constants[index].as_number());
  }
  return number_to_text(0.0);
}

// Appends the operands only, without padding or newline; append_instruction adds those around it.
// The same field changes role between opcodes: imm may be a constant index, a register, a count or
// a jump target, so each case must choose between r() and n() to match.
void operand_text(const Chunk& chunk, const Instruction& ins, std::string& out) {
  Text t(out);
  const uint32_t a = ins.a, b = ins.b, c = ins.c, imm = ins.imm;
  switch (ins.opcode) {
    case Opcode::NOP:
    case Opcode::HALT:
      break;
    // Shows the constant's index but not its value; STATE_NEW below is the form that also looks
    // its constants up.
    case Opcode::LOAD_CONST:
      t.r(a).s(" constant[").n(imm).s("]");
      break;
    case Opcode::MOVE:
      t.r(a).s(" <- ").r(b);
      break;
    // All three operands are constant indexes here, imm included. Each is printed as K and its
    // index, with the number it resolves to in parentheses.
    case Opcode::STATE_NEW:
      t.r(a).s(" p=K").n(b).s("(").s(state_constant(chunk, b)).s(") d_re=K").n(c).s("(");
      t.s(state_constant(chunk, c)).s(") d_im=K").n(imm).s("(").s(state_constant(chunk, imm));
      t.s(")");
      break;
    // The destination is imm, because a, b and c are taken by the three source registers.
    case Opcode::STATE_BUILD:
      t.r(imm).s(" p=").r(a).s(" d_re=").r(b).s(" d_im=").r(c);
      break;
    case Opcode::TRANSFORM:
      t.r(a).s(" <- ").s(transform_name(c)).s("(").r(b).s(")");
      break;
    case Opcode::MEASURE:
      t.r(a).s(" ").s(measure_mode_name(c)).s(" -> ").r(b);
      break;
    case Opcode::APPEND:
      t.r(a).s(" ").r(b).s(" -> ").r(c);
      break;
    case Opcode::SAMPLE_STATE_DIST:
    case Opcode::JOIN:
    case Opcode::JOIN_ALL:
    case Opcode::JOINT_SAMPLE:
    case Opcode::RESOLVE:
    case Opcode::POSSIBILITY_BUILD:
    case Opcode::INFO_SAMPLE:
    case Opcode::DERIVATION:
    case Opcode::EXPLAIN:
    case Opcode::DISTRIBUTION_BUILD:
      t.r(a).s(" -> ").r(b);
      break;
    case Opcode::MEASURE_BASIS:
      t.r(a).s(" basis=").s(basis_name(c)).s(" mode=").s(measure_mode_name(imm)).s(" -> ").r(b);
      break;
    case Opcode::ESTIMATE_MEASURE_PROBABILITY:
    case Opcode::ESTIMATE_MEASURE_DISTRIBUTION:
      t.r(a).s(" basis=").s(basis_name(c)).s(" samples=").n(imm).s(" -> ").r(b);
      break;
    // The target is imm as stored, without the zero padding of the index column: 12 reads "-> 12"
    // while that line itself starts with 0012.
    case Opcode::JUMP:
      t.s("-> ").n(imm);
      break;
    case Opcode::JUMP_IF_TRUE:
    case Opcode::JUMP_IF_FALSE:
      t.r(a).s(" -> ").n(imm);
      break;
    case Opcode::RETURN:
    case Opcode::PRINT:
    case Opcode::CANCEL:
      t.r(a);
      break;
    case Opcode::FORK:
    case Opcode::GENERATOR:
    case Opcode::ASYNC:
      t.s("function[").n(b).s("] ").r(c).s(" argc=").n(imm).s(" -> ").r(a);
      break;
    case Opcode::JOIN_TIMEOUT:
      t.r(a).s(" timeout=").r(b).s(" -> ").r(c);
      break;
    // The sources are a run of c registers starting at b, so the last one is b + c - 1: b=4 and
    // c=3 print "R4..R6". ADT_BUILD uses the same arithmetic.
    case Opcode::JOINT_BUILD:
      t.r(b).s("..").r(b + c - 1).s(" descriptor[").n(imm).s("] -> ").r(a);
      break;
    case Opcode::JOINT_PROJECT:
      t.r(a).s(" names[").n(c).s("] -> ").r(b);
      break;
    // Here c is an index printed in brackets while imm is a register, so imm goes through r() and
    // not n().
    case Opcode::JOINT_CONDITION:
      t.r(a).s(" condition[").n(c).s("]=").r(imm).s(" -> ").r(b);
      break;
    case Opcode::JOINT_BUILD_FINITE:
      t.s("rows=").r(a).s(" names[").n(c).s("] -> ").r(b);
      break;
    case Opcode::JOINT_RENAME:
      t.r(a).s(" name[").n(c).s("]->name[").n(imm).s("] -> ").r(b);
      break;
    case Opcode::PATH_SPLIT:
      t.r(a).s(" false->").n(imm);
      break;
    case Opcode::PATH_JOIN:
      t.s("join");
      break;
    case Opcode::OBSERVE:
      t.r(a).s(" name[").n(c).s("]=").r(imm).s(" -> ").r(b);
      break;
    case Opcode::EVIDENCE:
    case Opcode::ASSUME:
      t.r(a).s(" label[").n(c).s("] -> ").r(b);
      break;
    case Opcode::MIX:
      t.r(a).s(" <- mix(").r(b).s(", ").r(c).s(", w=").r(imm).s(")");
      break;
    case Opcode::MAP:
      t.r(a).s(" <- map(").r(b).s(", ").s(transform_name(c)).s(")");
      break;
    case Opcode::SUPPORT:
      t.r(a).s(" <- support(").r(b).s(", limit=").n(imm).s(")");
      break;
    // The only imm given a name is 0; other values print "unknown".
    case Opcode::EXPECT:
      t.r(a).s(" <- expect(").r(b).s(", ").s(imm == 0 ? "probability" : "unknown").s(")");
      break;
    case Opcode::VALIDATE:
      t.r(a).s(" <- validate(").r(b).s(", ").r(c).s(")");
      break;
    case Opcode::REVISION:
      t.r(a).s(" <- revision(").r(b).s(")");
      break;
    case Opcode::ATTENUATE:
      t.r(a).s(" <- attenuate(").r(b).s(", factor=").r(c).s(")");
      break;
    case Opcode::TRACE_DISTANCE:
      t.r(a).s(" <- trace_distance(").r(b).s(", ").r(c).s(")");
      break;
    case Opcode::APPEND_REDUNDANT:
      t.r(a).s(" ").r(b).s(" redundant(strength=").r(imm).s(") -> ").r(c);
      break;
    case Opcode::APPEND_FULL_REDUNDANCY:
      t.r(a).s(" ").r(b).s(" full_redundancy -> ").r(c);
      break;
    case Opcode::APPEND_COMPLEMENTARY:
      t.r(a).s(" ").r(b).s(" complementary(strength=").r(imm).s(") -> ").r(c);
      break;
    case Opcode::ADT_BUILD:
      t.r(b).s("..").r(b + c - 1).s(" variant=K").n(imm).s(" -> ").r(a);
      break;
    case Opcode::ADT_CASE:
      t.r(a).s(" variant=K").n(b).s(" -> ").n(imm);
      break;
    case Opcode::ADT_GET:
      t.r(a).s(" <- ").r(b).s("[").n(c).s("]");
      break;
    case Opcode::LAZY:
      t.r(a).s(" <- lazy(function[").n(b).s("], bound=").r(c).s(")");
      break;
    case Opcode::FORCE:
      t.r(a).s(" <- force(").r(b).s(", index=").r(c).s(")");
      break;
    case Opcode::BOOTSTRAP:
      t.r(a).s(" <- bootstrap(").r(imm).s(", B=").r(c).s(", function[").n(b).s("])");
      break;
    case Opcode::LOAD_FUNCTION:
      t.r(a).s(" <- function[").n(b).s("]");
      break;
    case Opcode::YIELD:
      t.s("yield ").r(b).s(" -> ").r(a);
      break;
    // The register left of the arrow is b and the source is a, the reverse of forms such as MOVE.
    // RUN_ASYNC follows the same order.
    case Opcode::NEXT:
      t.r(b).s(" <- next(").r(a).s(")");
      break;
    case Opcode::AWAIT:
      t.s("await ").r(a).s(" -> ").r(b);
      break;
    case Opcode::RUN_ASYNC:
      t.r(b).s(" <- run_async(").r(a).s(")");
      break;
    case Opcode::JOINT_CONDITION_MAP:
    case Opcode::OBSERVE_MAP:
      t.r(a).s(" evidence=").r(c).s(" -> ").r(b);
      break;
    // These opcodes share one layout in which b and imm are optional. Each is compared with
    // kNoOperand on its own and shown as "-" when absent; otherwise the marker would print as a
    // huge number. A present imm is a plain number, not a register.
    case Opcode::VALUE_NEW:
    case Opcode::OBJECT_NEW:
    case Opcode::OO_GET:
    case Opcode::OO_SET:
    case Opcode::OO_CALL:
    case Opcode::OO_STATIC_CALL:
    case Opcode::OO_AS_INTERFACE:
      t.r(a).s(" ");
      if (b == kNoOperand) {
        t.s("-");
      } else {
        t.r(b);
      }
      t.s(" descriptor=K").n(c).s(" ");
      if (imm == kNoOperand) {
        t.s("-");
      } else {
        t.n(imm);
      }
      break;
    // Printing all four fields keeps the operands visible for opcodes without a form of their own.
    // A newly added opcode also lands here, and because of this default a compiler's
    // unhandled-enumerator warning will normally stay silent.
    default:  // 12..21, 25..28, 37..39 and COUNT: the raw operands
      t.s("a=").n(a).s(" b=").n(b).s(" c=").n(c).s(" imm=").n(imm);
      break;
  }
}

// Does not check `index`; both callers make sure it is below the instruction count before calling.
void append_instruction(const Chunk& chunk, size_t index, std::string& out) {
  const Instruction& ins = chunk.instructions[index];
  const std::string number = std::to_string(index);
  // The size test guards an unsigned subtraction, which would wrap for five digits or more. Index
  // 7 becomes "0007", while 12345 is written whole and shifts its line one column right.
  if (number.size() < 4) out.append(4 - number.size(), '0');
  out.append(number);
  out.push_back(' ');
  const std::string_view name = opcode_name(ins.opcode);
  out.append(name);
  // Pads but does not cut: a 3-character mnemonic gets 17 spaces, one longer than 20 keeps its
  // full text. With an index of up to four digits and a mnemonic of up to 20 characters, operands
  // start after 26 characters (4 + 1 + 20 + 1).
  if (name.size() < 20) out.append(20 - name.size(), ' ');
  out.push_back(' ');
  operand_text(chunk, ins, out);
  out.append("  ; line ");
  out.append(std::to_string(ins.line));
  out.push_back('\n');
}

}  // namespace

std::string disassemble(const Chunk& chunk) {
  std::string out = "TUBC v" + std::to_string(chunk.version) +
                    " entry=" + std::to_string(chunk.entry) +
                    " constants=" + std::to_string(chunk.constants.size()) +
                    " functions=" + std::to_string(chunk.functions.size()) +
                    " instructions=" + std::to_string(chunk.instructions.size()) + "\n";
  // All lines are appended to the one string that already holds the header, so a chunk without
  // instructions yields the header alone.
  for (size_t i = 0; i < chunk.instructions.size(); ++i) append_instruction(chunk, i, out);
  return out;
}

std::string disassemble_instruction(const Chunk& chunk, size_t index) {
  std::string out;
  // An index past the end gives an empty string, without even a newline, which a caller can tell
  // from a real line because those always end in one.
  if (index < chunk.instructions.size()) append_instruction(chunk, index, out);
  return out;
}

}  // namespace tuvo::bytecode

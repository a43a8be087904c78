// The instruction forms of the assembler: which tokens each mnemonic takes, how each token
// kind is read (registers, constants, strings, labels, functions, host calls, counts,
// selector words), and into which operand each goes.
#include <cmath>
#include <cstdlib>
#include <functional>

#include "bytecode/assembler_state.hpp"
#include "bytecode/host_calls.hpp"
#include "bytecode/opcodes.hpp"
#include "platform/utf8.hpp"

namespace tuvo::bytecode::assembler_detail {
namespace {

// The operand shapes; one per distinct row of the form table.
enum class Form : uint8_t {
  None,             // no operands, all four operands left unset
  NoneZero,         // no operands, all four set to 0
  LoadConst,        // R lit
  LoadString,       // R X
  RR,               // R R -> a b
  RRZero,           // R R -> a b, c 0, imm 0
  R,                // R -> a
  StateNew,         // R K K K
  RRRR,             // R R R R -> a b c imm
  RRRZero,          // R R R -> a b c, imm 0
  RRR,              // R R R -> a b c
  Transform,        // R R transform
  Measure,          // R mode R
  MeasureBasis,     // R R basis mode
  Estimate,         // R R basis n
  GetField,         // R field R
  GetIndex,         // R entry R
  SetIndex,         // R entry R (entry in b, value register in c)
  History,          // R history-mode R
  Binary,           // R arithmetic R R
  Compare,          // R comparison R R
  Unary,            // unary R R
  Jump,             // L
  JumpIf,           // R L
  PathSplit,        // R L, b 0, c 0
  ArrayNew,         // R R n
  Call,             // F R n R (CALL, GENERATOR)
  Fork,             // F R n R, whole argument count
  Async,            // F R n R, argument count must be a number
  HostCall,         // H R n R
  JointBuild,       // R R n S
  RRS,              // R R S -> a b c
  RRSZero,          // R R S -> a b c, imm 0
  RRSR,             // R R S R
  JointRename,      // R R S S
  Support,          // R R n
  Expect,           // R R observable
  AdtBuild,         // R R n K
  AdtCase,          // R K L
  AdtGet,           // R R n
  Lazy,             // R F R
  LoadFunction,     // R F
  Bootstrap,        // R R R F
  ObjectModel,      // R R-or-"-" X n-or-"-"
};

struct FormEntry {
  std::string_view mnemonic;
  Opcode opcode;
  Form form;
};

using enum Opcode;

constexpr FormEntry kForms[] = {
    {"NOP", NOP, Form::None},
    {"HALT", HALT, Form::None},
    {"TASKGROUP_ENTER", TASKGROUP_ENTER, Form::None},
    {"TASKGROUP_EXIT", TASKGROUP_EXIT, Form::None},
    {"PATH_JOIN", PATH_JOIN, Form::NoneZero},
    {"LOAD_CONST", LOAD_CONST, Form::LoadConst},
    {"LOAD_STRING", LOAD_CONST, Form::LoadString},
    {"MOVE", MOVE, Form::RR},
    {"PREVIOUS", PREVIOUS, Form::RR},
    {"CHANGE", CHANGE, Form::RR},
    {"VELOCITY", VELOCITY, Form::RR},
    {"JOIN", JOIN, Form::RR},
    {"JOIN_ALL", JOIN_ALL, Form::RR},
    {"YIELD", YIELD, Form::RR},
    {"NEXT", NEXT, Form::RR},
    {"AWAIT", AWAIT, Form::RR},
    {"RUN_ASYNC", RUN_ASYNC, Form::RR},
    {"SAMPLE_STATE_DIST", SAMPLE_STATE_DIST, Form::RRZero},
    {"JOINT_SAMPLE", JOINT_SAMPLE, Form::RRZero},
    {"RESOLVE", RESOLVE, Form::RRZero},
    {"POSSIBILITY_BUILD", POSSIBILITY_BUILD, Form::RRZero},
    {"INFO_SAMPLE", INFO_SAMPLE, Form::RRZero},
    {"DERIVATION", DERIVATION, Form::RRZero},
    {"EXPLAIN", EXPLAIN, Form::RRZero},
    {"REVISION", REVISION, Form::RRZero},
    {"DISTRIBUTION_BUILD", DISTRIBUTION_BUILD, Form::RRZero},
    {"RETURN", RETURN, Form::R},
    {"PRINT", PRINT, Form::R},
    {"CANCEL", CANCEL, Form::R},
    {"STATE_NEW", STATE_NEW, Form::StateNew},
    {"STATE_BUILD", STATE_BUILD, Form::RRRR},
    {"MIX", MIX, Form::RRRR},
    {"APPEND_REDUNDANT", APPEND_REDUNDANT, Form::RRRR},
    {"APPEND_COMPLEMENTARY", APPEND_COMPLEMENTARY, Form::RRRR},
    {"APPEND", APPEND, Form::RRRZero},
    {"VALIDATE", VALIDATE, Form::RRRZero},
    {"ATTENUATE", ATTENUATE, Form::RRRZero},
    {"TRACE_DISTANCE", TRACE_DISTANCE, Form::RRRZero},
    {"APPEND_FULL_REDUNDANCY", APPEND_FULL_REDUNDANCY, Form::RRRZero},
    {"FORCE", FORCE, Form::RRRZero},
    {"JOINT_CONDITION_MAP", JOINT_CONDITION_MAP, Form::RRRZero},
    {"OBSERVE_MAP", OBSERVE_MAP, Form::RRRZero},
    {"ARRAY_GET", ARRAY_GET, Form::RRR},
    {"ARRAY_SET", ARRAY_SET, Form::RRR},
    {"JOIN_TIMEOUT", JOIN_TIMEOUT, Form::RRR},
    {"TRANSFORM", TRANSFORM, Form::Transform},
    {"MAP", MAP, Form::Transform},
    {"MEASURE", MEASURE, Form::Measure},
    {"MEASURE_BASIS", MEASURE_BASIS, Form::MeasureBasis},
    {"ESTIMATE_MEASURE_PROBABILITY", ESTIMATE_MEASURE_PROBABILITY, Form::Estimate},
    {"ESTIMATE_MEASURE_DISTRIBUTION", ESTIMATE_MEASURE_DISTRIBUTION, Form::Estimate},
    {"GET_FIELD", GET_FIELD, Form::GetField},
    {"GET_INDEX", GET_INDEX, Form::GetIndex},
    {"SET_INDEX", SET_INDEX, Form::SetIndex},
    {"HISTORY", HISTORY_CONFIG, Form::History},
    {"BINARY", BINARY, Form::Binary},
    {"COMPARE", COMPARE, Form::Compare},
    {"UNARY", UNARY, Form::Unary},
    {"JUMP", JUMP, Form::Jump},
    {"JUMP_IF_TRUE", JUMP_IF_TRUE, Form::JumpIf},
    {"JUMP_IF_FALSE", JUMP_IF_FALSE, Form::JumpIf},
    {"PATH_SPLIT", PATH_SPLIT, Form::PathSplit},
    {"ARRAY_NEW", ARRAY_NEW, Form::ArrayNew},
    {"CALL", CALL, Form::Call},
    {"GENERATOR", GENERATOR, Form::Call},
    {"FORK", FORK, Form::Fork},
    {"ASYNC", ASYNC, Form::Async},
    {"HOST_CALL", HOST_CALL, Form::HostCall},
    {"JOINT_BUILD", JOINT_BUILD, Form::JointBuild},
    {"JOINT_PROJECT", JOINT_PROJECT, Form::RRS},
    {"JOINT_BUILD_FINITE", JOINT_BUILD_FINITE, Form::RRSZero},
    {"EVIDENCE", EVIDENCE, Form::RRSZero},
    {"ASSUME", ASSUME, Form::RRSZero},
    {"JOINT_CONDITION", JOINT_CONDITION, Form::RRSR},
    {"OBSERVE", OBSERVE, Form::RRSR},
    {"JOINT_RENAME", JOINT_RENAME, Form::JointRename},
    {"SUPPORT", SUPPORT, Form::Support},
    {"EXPECT", EXPECT, Form::Expect},
    {"ADT_BUILD", ADT_BUILD, Form::AdtBuild},
    {"ADT_CASE", ADT_CASE, Form::AdtCase},
    {"ADT_GET", ADT_GET, Form::AdtGet},
    {"LAZY", LAZY, Form::Lazy},
    {"LOAD_FUNCTION", LOAD_FUNCTION, Form::LoadFunction},
    {"BOOTSTRAP", BOOTSTRAP, Form::Bootstrap},
    {"VALUE_NEW", VALUE_NEW, Form::ObjectModel},
    {"OBJECT_NEW", OBJECT_NEW, Form::ObjectModel},
    {"OO_GET", OO_GET, Form::ObjectModel},
    {"OO_SET", OO_SET, Form::ObjectModel},
    {"OO_CALL", OO_CALL, Form::ObjectModel},
    {"OO_STATIC_CALL", OO_STATIC_CALL, Form::ObjectModel},
    {"OO_AS_INTERFACE", OO_AS_INTERFACE, Form::ObjectModel},
};

size_t operand_count(Form form) {
  switch (form) {
    case Form::None:
    case Form::NoneZero:
      return 0;
    case Form::R:
    case Form::Jump:
      return 1;
    case Form::LoadConst:
    case Form::LoadString:
    case Form::RR:
    case Form::RRZero:
    case Form::JumpIf:
    case Form::PathSplit:
    case Form::LoadFunction:
      return 2;
    case Form::RRRZero:
    case Form::RRR:
    case Form::Transform:
    case Form::Measure:
    case Form::GetField:
    case Form::GetIndex:
    case Form::SetIndex:
    case Form::History:
    case Form::Unary:
    case Form::ArrayNew:
    case Form::RRS:
    case Form::RRSZero:
    case Form::Support:
    case Form::Expect:
    case Form::AdtCase:
    case Form::AdtGet:
    case Form::Lazy:
      return 3;
    case Form::StateNew:
    case Form::RRRR:
    case Form::MeasureBasis:
    case Form::Estimate:
    case Form::Binary:
    case Form::Compare:
    case Form::Call:
    case Form::Fork:
    case Form::Async:
    case Form::HostCall:
    case Form::JointBuild:
    case Form::RRSR:
    case Form::JointRename:
    case Form::AdtBuild:
    case Form::Bootstrap:
    case Form::ObjectModel:
      return 4;
  }
  return 0;
}

struct Word {
  std::string_view word;
  uint32_t code;
};

constexpr Word kTransforms[] = {{"invert", 0}, {"neutralize", 1}};
constexpr Word kMeasureModes[] = {{"probability", 0}, {"distribution", 1}, {"sample", 2}};
constexpr Word kBases[] = {{"computational", 0}, {"x", 1}, {"y", 2}};
constexpr Word kFields[] = {{"p", 0},        {"mean", 0},     {"params", 0}, {"d", 1},
                            {"d_re", 1},     {"variance", 1}, {"steps", 1},  {"d_im", 2},
                            {"samples", 2},  {"history", 3}};
constexpr Word kEntries[] = {{"timestamp", 0}, {"source", 1}, {"weight", 2}, {"confidence", 3}};
constexpr Word kHistoryModes[] = {{"latest", 0}, {"duration", 1}};
constexpr Word kArithmetic[] = {{"+", 0}, {"add", 0}, {"-", 1}, {"sub", 1},
                                {"*", 2}, {"mul", 2}, {"/", 3}, {"div", 3}};
constexpr Word kComparisons[] = {{"==", 0}, {"!=", 1}, {"<", 2}, {"<=", 3}, {">", 4}, {">=", 5}};
constexpr Word kUnary[] = {{"-", 0}, {"!", 1}};
constexpr Word kObservables[] = {{"probability", 0}};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// A constant-pool index written in decimal; none when it cannot be an index at all.
std::optional<size_t> parse_index(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  uint64_t v = 0;
  for (char ch : digits) {
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<size_t>(v);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The decimal floating-point syntax: an optional sign, then digits with an optional point
// and exponent, or "inf", "infinity" or "nan" in any letter case.
std::optional<double> parse_number_literal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool named = ascii_iequals(body, "inf") || ascii_iequals(body, "infinity") || ascii_iequals(body, "nan");
  if (!named) {
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // The syntax is checked above; strtod gives the correctly rounded value (infinity on
  // overflow, zero or a subnormal on underflow). The process keeps the "C" locale.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// Reads the operand tokens of one line. Each reader returns the operand's value; the first
// failure is kept in `error` and every later read does nothing.
class OperandReader {
 public:
  OperandReader(AssemblerState& state, std::span<const std::string_view> operands, uint32_t index,
                uint32_t line)
      : state_(state), ops_(operands), index_(index), line_(line) {}

  std::optional<BytecodeError> error;

  uint32_t reg(size_t i) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    std::string_view digits = tok;
    if (!digits.empty() && (digits[0] == 'R' || digits[0] == 'r')) {
      digits.remove_prefix(1);
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      if (all_digits(digits)) {
        uint32_t v = 0;
        for (char ch : digits) {
          v = v * 10 + static_cast<uint32_t>(ch - '0');
          if (v >= 256) break;
        }
        if (v < 256) return v;
      }
    }
    return fail(ErrorCode::Register, "invalid register " + std::string(tok));
  }

  // "-" for none, else a register.
  uint32_t reg_or_none(size_t i) {
    if (error) return 0;
    if (ops_[i] == "-") return kNoOperand;
    return reg(i);
  }

  // K operand: an existing Number constant by index, or a number literal appended as a new one.
  uint32_t number_constant(size_t i) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    if (tok.size() >= 2 && (tok[0] == 'K' || tok[0] == 'k')) {
      std::string_view digits = tok.substr(1);
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      if (all_digits(digits)) {
        std::optional<size_t> at = parse_index(digits);
        if (at && *at < state_.chunk.constants.size() && state_.chunk.constants[*at].is_number()) {
          return static_cast<uint32_t>(*at);
        }
        return fail_silent(ErrorCode::Constant);
      }
    }
    std::optional<double> v = parse_number_literal(tok);
    if (!v) return fail_silent(ErrorCode::Format);
    return append(Constant::number(*v));
  }

  // S operand: an existing String constant by index ("s3"), or the token's text appended.
  uint32_t string_constant(size_t i) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    if (tok.size() >= 2 && (tok[0] == 's' || tok[0] == 'S') && tok[1] >= '0' && tok[1] <= '9') {
      std::optional<size_t> at = parse_index(tok.substr(1));
      if (at && *at < state_.chunk.constants.size() && state_.chunk.constants[*at].is_string()) {
        return static_cast<uint32_t>(*at);
      }
      return fail_silent(ErrorCode::Constant);
    }
    return append(Constant::string(std::string(tok)));
  }

  // X operand: a hexadecimal string ("-" is the empty string), appended as a new constant,
  // or, with `reuse`, the index of an equal constant already in the pool.
  uint32_t hex_string(size_t i, bool reuse) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    std::string bytes;
    if (tok != "-") {
      if (tok.size() % 2 != 0) return fail_silent(ErrorCode::Format);
      bytes.reserve(tok.size() / 2);
      for (size_t k = 0; k < tok.size(); k += 2) {
        int hi = hex_digit(tok[k]), lo = hex_digit(tok[k + 1]);
        if (hi < 0 || lo < 0) return fail_silent(ErrorCode::Format);
        int byte = hi * 16 + lo;
        if (byte == 0) return fail_silent(ErrorCode::Format);
        bytes.push_back(static_cast<char>(byte));
      }
    }
    if (!platform::is_valid_utf8(bytes)) {
      if (state_.chunk.version == 6) return fail_silent(ErrorCode::Format);
      bytes = platform::utf8_lossy(bytes);
    }
    if (reuse) {
      const auto& pool = state_.chunk.constants;
      std::optional<uint32_t> first;
      auto [begin, end] = state_.string_constants.equal_range(std::hash<std::string>{}(bytes));
      for (auto it = begin; it != end; ++it) {
        if (pool[it->second].as_string() == bytes && (!first || it->second < *first)) first = it->second;
      }
      if (first) return *first;
    }
    return append(Constant::string(std::move(bytes)));
  }

  // LOAD_CONST literal: true, false, null, a number, or any other text as a String.
  uint32_t literal(size_t i) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    if (tok == "true") return append(Constant::boolean(true));
    if (tok == "false") return append(Constant::boolean(false));
    if (tok == "null") return append(Constant::null());
    if (std::optional<double> v = parse_number_literal(tok)) return append(Constant::number(*v));
    return append(Constant::string(std::string(tok)));
  }

  // L operand: recorded as a reference, resolved into imm after the last line.
  uint32_t label(size_t i) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    if (tok.empty() || tok.size() > kMaxNameBytes || state_.label_refs.size() + 1 >= state_.limits.references) {
      return fail(ErrorCode::Limit, "too many fixups or invalid label");
    }
    state_.label_refs.push_back(Reference{std::string(tok), index_});
    return 0;
  }

  // F operand: a function already defined, or a reference resolved into b after the last line.
  uint32_t function(size_t i) {
    if (error) return 0;
    std::string_view tok = ops_[i];
    if (auto found = state_.first_function.find(std::string(tok)); found != state_.first_function.end()) {
      return found->second;
    }
    if (tok.size() > kMaxNameBytes || state_.function_refs.size() + 1 >= state_.limits.references) {
      return fail(ErrorCode::Limit, "too many function fixups");
    }
    state_.function_refs.push_back(Reference{std::string(tok), index_});
    return 0;
  }

  uint32_t host_call(size_t i) {
    if (error) return 0;
    std::optional<uint32_t> at = host_call_index(ops_[i]);
    if (!at) return fail(ErrorCode::Format, "unknown host call");
    return *at;
  }

  template <size_t N>
  uint32_t selector(size_t i, const Word (&words)[N], ErrorCode code, const char* message) {
    if (error) return 0;
    for (const Word& w : words) {
      if (w.word == ops_[i]) return w.code;
    }
    return fail(code, message);
  }

  // Argument count of the call forms: a number literal from 0 to 256. `whole` refuses a
  // fraction (otherwise it is dropped); `number_required` refuses a token that is no number
  // (otherwise it counts as 0).
  uint32_t argument_count(size_t i, bool whole, bool number_required) {
    if (error) return 0;
    std::optional<double> v = parse_number_literal(ops_[i]);
    if (!v) {
      if (number_required) return fail(ErrorCode::Format, "invalid argument count");
      return 0;
    }
    if (!(*v >= 0.0 && *v <= 256.0) || (whole && std::trunc(*v) != *v)) {
      return fail(ErrorCode::Format, "invalid argument count");
    }
    return static_cast<uint32_t>(std::trunc(*v));
  }

  // A count read as a number literal, truncated, from 0 to 256. With `no_number_message` a
  // token that is no number fails with code 13 and that message; without, it counts as 0.
  uint32_t small_count(size_t i, const char* no_number_message, const char* range_message) {
    if (error) return 0;
    std::optional<double> v = parse_number_literal(ops_[i]);
    double t = 0.0;
    if (v) {
      t = std::trunc(*v);
    } else if (no_number_message) {
      return fail(ErrorCode::Format, no_number_message);
    }
    if (!(t >= 0.0 && t <= 256.0)) return fail(ErrorCode::Limit, range_message);
    return static_cast<uint32_t>(t);
  }

  // An integer from 1 to 4294967295.
  uint32_t positive_u32(size_t i, ErrorCode code, const char* message) {
    if (error) return 0;
    std::optional<uint32_t> v = parse_u32(ops_[i]);
    if (!v || *v == 0) return fail(code, message);
    return *v;
  }

  // "-" for none, else an unsigned 32-bit decimal number.
  uint32_t member_or_none(size_t i) {
    if (error) return 0;
    if (ops_[i] == "-") return kNoOperand;
    std::optional<uint32_t> v = parse_u32(ops_[i]);
    if (!v) return fail(ErrorCode::Format, "invalid object instruction index/count");
    return *v;
  }

  uint32_t fail(ErrorCode code, std::string message) {
    if (!error) error = BytecodeError{std::move(message), index_, code, line_, 0};
    return 0;
  }

 private:
  // The constant-operand failures carry no message and no position.
  uint32_t fail_silent(ErrorCode code) {
    if (!error) error = BytecodeError{std::string(), 0, code, 0, 0};
    return 0;
  }

  uint32_t append(Constant constant) {
    auto& pool = state_.chunk.constants;
    const auto index = static_cast<uint32_t>(pool.size());
    if (constant.is_string()) {
      state_.string_constants.emplace(std::hash<std::string>{}(constant.as_string()), index);
    }
    pool.push_back(std::move(constant));
    return index;
  }

  static int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

  AssemblerState& state_;
  std::span<const std::string_view> ops_;
  uint32_t index_;
  uint32_t line_;
};

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<BytecodeError> assemble_instruction(AssemblerState& state, std::span<const std::string_view> tokens,
                                                  uint32_t line) {
  const uint32_t index = static_cast<uint32_t>(state.chunk.instructions.size());
  const std::string_view mnemonic = tokens[0];
  const FormEntry* entry = nullptr;
  for (const FormEntry& f : kForms) {
    if (f.mnemonic == mnemonic) {
      entry = &f;
      break;
    }
  }
  if (!entry) return BytecodeError{"unknown instruction " + std::string(mnemonic), index, ErrorCode::Opcode, line, 0};

  const size_t expected = operand_count(entry->form);
  if (tokens.size() - 1 != expected) {
    return BytecodeError{std::string(mnemonic) + " expects " + std::to_string(expected) + " operands", index,
                         ErrorCode::Format, line, 0};
  }

  Instruction ins;
  ins.opcode = entry->opcode;
  ins.a = ins.b = ins.c = ins.imm = kNoOperand;
  ins.line = line;
  OperandReader o(state, tokens.subspan(1), index, line);

  switch (entry->form) {
    case Form::None:
      break;
    case Form::NoneZero:
      ins.a = ins.b = ins.c = ins.imm = 0;
      break;
    case Form::LoadConst:
      ins.a = o.reg(0);
      ins.imm = o.literal(1);
      break;
    case Form::LoadString:
      ins.a = o.reg(0);
      ins.imm = o.hex_string(1, false);
      break;
    case Form::RR:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      break;
    case Form::RRZero:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = ins.imm = 0;
      break;
    case Form::R:
      ins.a = o.reg(0);
      break;
    case Form::StateNew:
      ins.a = o.reg(0);
      ins.b = o.number_constant(1);
      ins.c = o.number_constant(2);
      ins.imm = o.number_constant(3);
      break;
    case Form::RRRR:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.reg(2);
      ins.imm = o.reg(3);
      break;
    case Form::RRRZero:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.reg(2);
      ins.imm = 0;
      break;
    case Form::RRR:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.reg(2);
      break;
    case Form::Transform:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.selector(2, kTransforms, ErrorCode::Transform, "unknown transform");
      ins.imm = 0;
      break;
    case Form::Measure:
      ins.a = o.reg(0);
      ins.c = o.selector(1, kMeasureModes, ErrorCode::Measure, "unknown measure");
      ins.b = o.reg(2);
      ins.imm = 0;
      break;
    case Form::MeasureBasis:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.selector(2, kBases, ErrorCode::Measure, "unknown basis");
      ins.imm = o.selector(3, kMeasureModes, ErrorCode::Measure, "unknown measure");
      break;
    case Form::Estimate:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.selector(2, kBases, ErrorCode::Measure, "unknown basis");
      ins.imm = o.positive_u32(3, ErrorCode::Format, "invalid sample count");
      break;
    case Form::GetField:
      ins.a = o.reg(0);
      ins.c = o.selector(1, kFields, ErrorCode::Format, "unknown field");
      ins.b = o.reg(2);
      break;
    case Form::GetIndex:
      ins.a = o.reg(0);
      ins.c = o.selector(1, kEntries, ErrorCode::Format, "unknown field");
      ins.b = o.reg(2);
      break;
    case Form::SetIndex:
      ins.a = o.reg(0);
      ins.b = o.selector(1, kEntries, ErrorCode::Format, "unknown index");
      ins.c = o.reg(2);
      break;
    case Form::History:
      ins.a = o.reg(0);
      ins.c = o.selector(1, kHistoryModes, ErrorCode::History, "unknown history mode");
      ins.b = o.reg(2);
      break;
    case Form::Binary:
      ins.a = o.reg(0);
      ins.imm = o.selector(1, kArithmetic, ErrorCode::Format, "unknown operator");
      ins.b = o.reg(2);
      ins.c = o.reg(3);
      break;
    case Form::Compare:
      ins.a = o.reg(0);
      ins.imm = o.selector(1, kComparisons, ErrorCode::Format, "unknown operator");
      ins.b = o.reg(2);
      ins.c = o.reg(3);
      break;
    case Form::Unary:
      ins.imm = o.selector(0, kUnary, ErrorCode::Format, "unknown unary operator");
      ins.a = o.reg(1);
      ins.b = o.reg(2);
      break;
    case Form::Jump:
      ins.imm = o.label(0);
      break;
    case Form::JumpIf:
      ins.a = o.reg(0);
      ins.imm = o.label(1);
      break;
    case Form::PathSplit:
      ins.a = o.reg(0);
      ins.b = ins.c = 0;
      ins.imm = o.label(1);
      break;
    case Form::ArrayNew:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.small_count(2, nullptr, "array count out of range");
      break;
    case Form::Call:
    case Form::Fork:
    case Form::Async:
    case Form::HostCall:
      ins.b = entry->form == Form::HostCall ? o.host_call(0) : o.function(0);
      ins.c = o.reg(1);
      ins.imm = o.argument_count(2, entry->form == Form::Fork || entry->form == Form::HostCall,
                                 entry->form == Form::Async);
      ins.a = o.reg(3);
      break;
    case Form::JointBuild: {
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.positive_u32(2, ErrorCode::Register, "invalid joint count");
      if (!o.error && uint64_t{ins.b} + ins.c >= 257) o.fail(ErrorCode::Register, "joint count out of range");
      ins.imm = o.string_constant(3);
      break;
    }
    case Form::RRS:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.string_constant(2);
      break;
    case Form::RRSZero:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.string_constant(2);
      ins.imm = 0;
      break;
    case Form::RRSR:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.string_constant(2);
      ins.imm = o.reg(3);
      break;
    case Form::JointRename:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.string_constant(2);
      ins.imm = o.string_constant(3);
      break;
    case Form::Support:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = 0;
      ins.imm = o.positive_u32(2, ErrorCode::Format, "invalid sample count");
      break;
    case Form::Expect:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      o.selector(2, kObservables, ErrorCode::UnsupportedOperation, "unknown observable");
      ins.c = ins.imm = 0;
      break;
    case Form::AdtBuild:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.small_count(2, "invalid field count", "field count out of range");
      ins.imm = o.number_constant(3);
      break;
    case Form::AdtCase:
      ins.a = o.reg(0);
      ins.b = o.number_constant(1);
      ins.c = 0;
      ins.imm = o.label(2);
      break;
    case Form::AdtGet:
      ins.a = o.reg(0);
      ins.b = o.reg(1);
      ins.c = o.small_count(2, "invalid field index", "field index out of range");
      ins.imm = 0;
      break;
    case Form::Lazy:
      ins.a = o.reg(0);
      ins.b = o.function(1);
      ins.c = o.reg(2);
      ins.imm = 0;
      break;
    case Form::LoadFunction:
      ins.a = o.reg(0);
      ins.b = o.function(1);
      ins.c = ins.imm = 0;
      break;
    case Form::Bootstrap:
      ins.a = o.reg(0);
      ins.imm = o.reg(1);
      ins.c = o.reg(2);
      ins.b = o.function(3);
      break;
    case Form::ObjectModel:
      ins.a = o.reg(0);
      ins.b = o.reg_or_none(1);
      ins.c = o.hex_string(2, true);
      ins.imm = o.member_or_none(3);
      break;
  }
  if (o.error) return o.error;
  state.chunk.instructions.push_back(ins);
  return std::nullopt;
}

}  // namespace tuvo::bytecode::assembler_detail

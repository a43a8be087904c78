// The regular-expression compiler: pattern bytes to a parse tree, then the tree to the
// instruction list in one pass.
//
// Alternatives nest to the left (a|b|c is (a|b)|c): each | puts a SPLIT in front of
// everything before it, so a chain of k alternatives begins with k - 1 SPLITs, outermost
// first, and each later alternative is preceded by the JMP that ends the one before. The
// tree lets that layout be written front to back without moving code already emitted.
#include <memory>

#include "vm/builtins/regex.hpp"

namespace tuvo::vm::builtins {

namespace {

struct Alternation;

struct Piece {
  RegexOp op = RegexOp::Byte;  // Byte, Any, Class, AssertStart, AssertEnd; Split for a group
  uint32_t arg = 0;
  char quantifier = 0;  // 0, '*', '+' or '?'
  std::unique_ptr<Alternation> group;
};

struct Alternation {
  std::vector<std::vector<Piece>> alternatives;
};

class Parser {
 public:
  Parser(std::string_view pattern, RegexProgram& program) : p_(pattern), program_(program) {}

  // Parses the whole pattern; the message is empty on success.
  std::unique_ptr<Alternation> parse(std::string* message) {
    auto top = alternation(0);
    if (error_.empty() && pos_ < p_.size()) error_ = "unmatched ')'";
    *message = error_;
    return top;
  }

 private:
  bool failed() const { return !error_.empty(); }
  void fail(std::string_view m) {
    if (error_.empty()) error_ = m;
  }
  static bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?'; }

  std::unique_ptr<Alternation> alternation(uint32_t depth) {
    auto alt = std::make_unique<Alternation>();
    alt->alternatives.emplace_back();
    while (!failed() && pos_ < p_.size()) {
      const char c = p_[pos_];
      if (c == ')') break;
      if (c == '|') {
        ++pos_;
        alt->alternatives.emplace_back();
        continue;
      }
      Piece piece;
      if (!parse_piece(depth, piece)) break;
      alt->alternatives.back().push_back(std::move(piece));
    }
    return alt;
  }

  bool parse_piece(uint32_t depth, Piece& piece) {
    const char c = p_[pos_];
    if (is_quantifier(c)) {
      fail("dangling metacharacter");
      return false;
    }
    ++pos_;
    switch (c) {
      case '(': {
        if (depth + 1 > kRegexMaxNesting) {
          fail(kRegexTooDeep);
          return false;
        }
        piece.op = RegexOp::Split;
        piece.group = alternation(depth + 1);
        if (failed()) return false;
        if (pos_ >= p_.size() || p_[pos_] != ')') {
          fail("unterminated group");
          return false;
        }
        ++pos_;
        break;
      }
      case '.': piece.op = RegexOp::Any; break;
      case '^': piece.op = RegexOp::AssertStart; break;
      case '$': piece.op = RegexOp::AssertEnd; break;
      case '\\':
        if (pos_ >= p_.size()) {
          fail("trailing backslash");
          return false;
        }
        piece.op = RegexOp::Byte;
        piece.arg = static_cast<uint8_t>(p_[pos_++]);
        break;
      case '[':
        if (!parse_class(piece)) return false;
        break;
      default:
        piece.op = RegexOp::Byte;
        piece.arg = static_cast<uint8_t>(c);
        break;
    }
    if (pos_ < p_.size() && is_quantifier(p_[pos_])) piece.quantifier = p_[pos_++];
    return true;
  }

  bool parse_class(Piece& piece) {
    ByteClass cls;
    if (pos_ < p_.size() && p_[pos_] == '^') {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) {
        fail("unterminated character class");
        return false;
      }
      const auto lo = static_cast<uint8_t>(p_[pos_]);
      if (lo == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (pos_ + 2 < p_.size() && p_[pos_ + 1] == '-' && p_[pos_ + 2] != ']') {
        const auto hi = static_cast<uint8_t>(p_[pos_ + 2]);
        if (hi < lo) {
          fail("invalid range in character class");
          return false;
        }
        for (uint32_t b = lo; b <= hi; ++b) cls.add(static_cast<uint8_t>(b));
        pos_ += 3;
      } else {
        cls.add(lo);
        ++pos_;
      }
    }
    piece.op = RegexOp::Class;
    piece.arg = static_cast<uint32_t>(program_.classes.size());
    program_.classes.push_back(cls);
    return true;
  }

  std::string_view p_;
  size_t pos_ = 0;
  std::string error_;
  RegexProgram& program_;
};

class Emitter {
 public:
  explicit Emitter(std::vector<RegexInst>& code) : code_(code) {}

  void alternation(const Alternation& alt) {
    const size_t k = alt.alternatives.size();
    if (k == 1) {
      sequence(alt.alternatives[0]);
      return;
    }
    // SPLIT number j (0 outermost) joins alternative k - 1 - j (0-based) to what precedes it.
    const uint32_t splits = here();
    for (size_t j = 0; j + 1 < k; ++j) {
      RegexInst s;
      s.op = RegexOp::Split;
      s.x = here() + 1;
      code_.push_back(s);
    }
    sequence(alt.alternatives[0]);
    for (size_t i = 1; i < k; ++i) {
      const uint32_t jmp = emit(RegexOp::Jmp);
      code_[splits + (k - 1 - i)].y = here();
      sequence(alt.alternatives[i]);
      code_[jmp].x = here();
    }
  }

 private:
  uint32_t here() const { return static_cast<uint32_t>(code_.size()); }
  uint32_t emit(RegexOp op, uint32_t arg = 0) {
    RegexInst in;
    in.op = op;
    in.arg = arg;
    code_.push_back(in);
    return here() - 1;
  }

  void sequence(const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces) piece(p);
  }

  void atom(const Piece& p) {
    if (p.group) {
      alternation(*p.group);
    } else {
      emit(p.op, p.arg);
    }
  }

  void piece(const Piece& p) {
    switch (p.quantifier) {
      case '*': {
        const uint32_t split = emit(RegexOp::Split);
        atom(p);
        const uint32_t jmp = emit(RegexOp::Jmp);
        code_[jmp].x = split;
        code_[split].x = split + 1;
        code_[split].y = here();
        break;
      }
      case '+': {
        const uint32_t a = here();
        atom(p);
        const uint32_t split = emit(RegexOp::Split);
        code_[split].x = a;
        code_[split].y = split + 1;
        break;
      }
      case '?': {
        const uint32_t split = emit(RegexOp::Split);
        atom(p);
        code_[split].x = split + 1;
        code_[split].y = here();
        break;
      }
      default:
        atom(p);
        break;
    }
  }

  std::vector<RegexInst>& code_;
};

// The instructions the Emitter makes for a tree: a chain of k alternatives adds k - 1
// SPLITs and k - 1 JMPs; `*` adds a SPLIT and a JMP, `+` and `?` a SPLIT each.
uint64_t count_instructions(const Alternation& alt);

uint64_t count_piece(const Piece& p) {
  uint64_t n = p.group ? count_instructions(*p.group) : 1;
  if (p.quantifier == '*') n += 2;
  if (p.quantifier == '+' || p.quantifier == '?') n += 1;
  return n;
}

uint64_t count_instructions(const Alternation& alt) {
  uint64_t n = 2 * (alt.alternatives.size() - 1);
  for (const std::vector<Piece>& seq : alt.alternatives) {
    for (const Piece& p : seq) n += count_piece(p);
  }
  return n;
}

}  // namespace

RegexCompileResult regex_compile_pattern(std::string_view pattern) {
  RegexCompileResult r;
  Parser parser(pattern, r.program);
  std::unique_ptr<Alternation> tree = parser.parse(&r.message);
  if (!r.message.empty()) {
    r.program = RegexProgram();
    return r;
  }
  // Exactly the instructions the tree makes: no room beyond them, and no copy to trim it.
  r.program.instructions.reserve(count_instructions(*tree) + 1);
  Emitter(r.program.instructions).alternation(*tree);
  RegexInst match;
  match.op = RegexOp::Match;
  r.program.instructions.push_back(match);
  r.ok = true;
  return r;
}

}  // namespace tuvo::vm::builtins

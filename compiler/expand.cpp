// The macro expander of the bundled compiler: reads the compiler's macro files in the order
// given and writes one assembly text.
//
// The macro files are assembly with named registers, function-local labels and a few
// statement forms, so the compiler can be written as readable code:
//
//   .main / .fn NAME P1 P2 ...   start the entry code / a function with parameters P1...
//   .var A B ...                 more named registers of the current function
//   .end                         end of the entry code or function
//   L:  goto L  if X goto L  ifnot X goto L
//   D = X        D = LITERAL     D = X OP Y   (OP: + - * / == != < <= > >=)   D = not X
//   D = call F A B ...           call F A B ...    (a program function)
//   D = host H A B ...           host H A B ...    (a host call; arguments that are named
//                                registers declared in a row, in order, are passed in place)
//   D = X[Y]     X[Y] = Z        (index_get / index_set; ARRAY_GET / ARRAY_SET when Y is
//                                a field @NAME of a record array, or X is named by .arrays)
//   .arrays A B ...              registers of the current function that always hold arrays
//                                indexed in range, read and written with ARRAY_GET / ARRAY_SET
//   .inline                      (right after .fn) the function's body is also written in
//                                place of every later call of it, its registers and labels
//                                made the caller's own: a call costs no frame
//   return X     print X         halt
//   D = hostnames                a map holding every host-call name
//   D = hostarity                a map from a host-call name to [least, most] arguments
//                                (most -1: no bound), for calls whose count the list fixes
//   D = asciitable               an array of the 128 one-character ASCII strings
//   D = emptyarray               an empty array made with ARRAY_NEW (see `emptyarray` below)
//   .const NAME VALUE            a named number, written @NAME as an operand
//   %TEXT (%comma for ",")       the code of a token text; D = tokencodes gives the map
//                                text -> code, D = tokentexts the array code -> text
//
// An operand is a named register or a literal (a number, true, false, null or a string in
// double quotes with the escapes \" \\ \n \t). A literal operand is read from a register of
// its own above the named and scratch ones, loaded only where some path to it has not loaded
// it yet (see `constant_registers`); call arguments that are literals go to scratch registers.
// Comments run from "#" outside a string to the end of the line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "bytecode/opcodes.hpp"

namespace {

struct Failure {
  std::string message;
};

std::string hex(const std::string& text) {
  if (text.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// Splits a line into tokens; a string literal is one token holding its quotes and raw text.
std::vector<std::string> tokenize(const std::string& line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == ',') {
      ++i;
      continue;
    }
    if (ch == '#') break;
    if (ch == '"') {
      size_t j = i + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      if (j >= line.size()) throw Failure{"unterminated string"};
      tokens.push_back(line.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ',' && line[j] != '\r' &&
           line[j] != '#') {
      ++j;
    }
    tokens.push_back(line.substr(i, j - i));
    i = j;
  }
  return tokens;
}

std::string unquote(const std::string& token) {
  std::string out;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    char ch = token[i];
    if (ch == '\\') {
      char next = token[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_number(const std::string& t) {
  if (t.empty()) return false;
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (!(t[i] >= '0' && t[i] <= '9') && t[i] != '.') return false;
  }
  return true;
}

// Named numbers (.const NAME VALUE), and the codes of token texts named as %TEXT.
std::map<std::string, std::string> g_constants;
std::map<std::string, int> g_codes;
// Codes 0 to 7 name no text: a token without a code of its own is stored as its kind (1 to
// 7), so one number tells both apart.
std::vector<std::string> g_code_texts(8);

int token_code(std::string text) {
  if (text == "comma") text = ",";
  auto it = g_codes.find(text);
  if (it != g_codes.end()) return it->second;
  int code = static_cast<int>(g_code_texts.size());
  g_codes[text] = code;
  g_code_texts.push_back(text);
  return code;
}

const std::map<std::string, std::string> kArithmetic = {{"+", "add"}, {"-", "sub"}, {"*", "mul"}, {"/", "div"}};
const std::map<std::string, std::string> kComparison = {{"==", "=="}, {"!=", "!="}, {"<", "<"},
                                                        {"<=", "<="}, {">", ">"},   {">=", ">="}};

// The argument counts the host-call list fixes: exactly(N ...), between(A, B ...) and
// at_least(N ...); none for the rules that leave the count to the handler.
struct HostArity {
  std::string name;
  int least = 0, most = 0;
};

#define TUVO_EXPAND_RULE(name, route, rule, ...) {#name, #rule},
#define TUVO_EXPAND_CALLBACK(name, ...) {#name, ""},
const std::vector<std::pair<std::string, std::string>> kHostRules = {
    TUVO_HOST_CALL_LIST(TUVO_EXPAND_RULE, TUVO_EXPAND_RULE, TUVO_EXPAND_CALLBACK)};
#undef TUVO_EXPAND_RULE
#undef TUVO_EXPAND_CALLBACK

// The leading decimal numbers of a rule's arguments, up to the first that is not one.
std::vector<int> rule_numbers(const std::string& args) {
  std::vector<int> out;
  size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && (args[i] == ' ' || args[i] == ',')) ++i;
    size_t j = i;
    while (j < args.size() && args[j] >= '0' && args[j] <= '9') ++j;
    if (j == i) break;
    out.push_back(std::stoi(args.substr(i, j - i)));
    i = j;
  }
  return out;
}

std::vector<HostArity> host_arities() {
  std::vector<HostArity> out;
  for (const auto& [name, rule] : kHostRules) {
    size_t open = rule.find('(');
    if (open == std::string::npos || rule.back() != ')') continue;
    std::string kind = rule.substr(0, open);
    std::vector<int> n = rule_numbers(rule.substr(open + 1, rule.size() - open - 2));
    if (kind == "exactly" && n.size() >= 1) out.push_back({name, n[0], n[0]});
    if (kind == "between" && n.size() >= 2) out.push_back({name, n[0], n[1]});
    if (kind == "at_least" && n.size() >= 1) out.push_back({name, n[0], -1});
  }
  return out;
}

// A function written in place of its calls (.inline): its parameters, registers, arrays and
// statements as read.
struct InlineBody {
  std::vector<std::string> params, vars;
  std::set<std::string> arrays, assigned;
  std::vector<std::vector<std::string>> body;
};
std::map<std::string, InlineBody> g_inline;

class Function {
 public:
  Function(std::string name, bool entry) : name_(std::move(name)), entry_(entry) {}

  void add_register(const std::string& name) {
    if (regs_.count(name)) throw Failure{"register declared twice: " + name};
    size_t index = regs_.size();
    regs_[name] = index;
  }
  void set_params(size_t n) { params_ = n; }
  void add_array(const std::string& name) {
    if (!regs_.count(name)) throw Failure{"unknown register " + name + " in .arrays"};
    arrays_.insert(name);
  }

  void statement(const std::vector<std::string>& t) {
    scratch_ = 0;
    if (t.size() == 1 && t[0].back() == ':') {
      emit(label(t[0].substr(0, t[0].size() - 1)) + ":");
      return;
    }
    if (t[0] == "goto" && t.size() == 2) return emit("JUMP " + label(t[1]));
    if ((t[0] == "if" || t[0] == "ifnot") && t.size() == 4 && t[2] == "goto") {
      std::string r = operand(t[1]);
      return emit(std::string(t[0] == "if" ? "JUMP_IF_TRUE " : "JUMP_IF_FALSE ") + r + " " + label(t[3]));
    }
    if (t[0] == "return" && t.size() == 2) return emit("RETURN " + operand(t[1]));
    if (t[0] == "print" && t.size() == 2) return emit("PRINT " + operand(t[1]));
    if (t[0] == "halt" && t.size() == 1) return emit("HALT");
    if (t[0] == "call" && t.size() >= 2 && g_inline.count(t[1])) return inline_call(t, 0, "");
    if (t.size() >= 4 && t[1] == "=" && t[2] == "call" && g_inline.count(t[3])) {
      return inline_call(t, 2, t[0]);
    }
    if (t[0] == "call" || t[0] == "host") return invoke(t, 0, scratch());
    // X[Y] = Z
    if (t.size() == 3 && t[1] == "=" && t[0].find('[') != std::string::npos) {
      auto [container, key] = split_index(t[0]);
      if ((is_field(key) || arrays_.count(container)) && regs_.count(container)) {
        std::string k = operand(key), v = operand(t[2]);
        return emit("ARRAY_SET " + reg(container) + " " + k + " " + v);
      }
      std::vector<std::string> call = {"host", "index_set", container, key, t[2]};
      return invoke(call, 0, scratch());
    }
    if (t.size() >= 3 && t[1] == "=") {
      std::string dest = reg(t[0]);
      if (t[2] == "call" || t[2] == "host") return invoke(t, 2, dest);
      if (t.size() == 3 && t[2] == "hostnames") return hostnames(dest);
      if (t.size() == 3 && t[2] == "hostarity") return host_arity(dest);
      if (t.size() == 3 && t[2] == "asciitable") return ascii_table(dest);
      // An empty array made by the array instruction, which also runs the machine's full
      // collection once memory has grown enough: a long run of such allocations frees what
      // the program dropped even when its incremental passes cannot finish.
      if (t.size() == 3 && t[2] == "emptyarray") return emit("ARRAY_NEW " + dest + " " + dest + " 0");
      if (t.size() == 3 && (t[2] == "tokencodes" || t[2] == "tokentexts")) {
        // Filled in once every file has been read and all codes are known.
        std::string a = scratch(), b = scratch(), c = scratch(), d = scratch();
        return emit("@" + t[2] + " " + dest + " " + a + " " + b + " " + c + " " + d);
      }
      if (t.size() == 3) {
        const std::string& v = t[2];
        if (v.find('[') != std::string::npos && v.back() == ']' && v[0] != '"') {
          auto [container, key] = split_index(v);
          if ((is_field(key) || arrays_.count(container)) && regs_.count(container)) {
            return emit("ARRAY_GET " + reg(container) + " " + operand(key) + " " + dest);
          }
          std::vector<std::string> call = {"host", "index_get", container, key};
          return invoke(call, 0, dest);
        }
        if (regs_.count(v)) return emit("MOVE " + dest + " " + reg(v));
        return load_literal(dest, v);
      }
      if (t.size() == 4 && t[2] == "not") return emit("UNARY ! " + operand(t[3]) + " " + dest);
      if (t.size() == 5) {
        std::string a = operand(t[2]), b = operand(t[4]);
        if (auto it = kArithmetic.find(t[3]); it != kArithmetic.end()) {
          return emit("BINARY " + a + " " + it->second + " " + b + " " + dest);
        }
        if (auto it = kComparison.find(t[3]); it != kComparison.end()) {
          return emit("COMPARE " + a + " " + it->second + " " + b + " " + dest);
        }
      }
    }
    std::string all;
    for (const auto& s : t) all += s + " ";
    throw Failure{"cannot read statement: " + all};
  }

  std::string finish() {
    const size_t base = regs_.size() + max_scratch_;
    if (base > 256) throw Failure{"function " + name_ + " needs " + std::to_string(base) + " registers"};
    std::vector<std::string> lines = constant_registers(base);
    size_t total = base + constant_count_;
    if (total == 0) total = 1;
    std::string out;
    if (!entry_) out += ".function " + name_ + " " + std::to_string(params_) + " " + std::to_string(total) + "\n";
    for (const auto& l : lines) out += l + "\n";
    if (entry_) out += "HALT\n";
    return out;
  }

 private:
  void emit(const std::string& line) { lines_.push_back(line); }

  std::string label(const std::string& name) { return name_ + "__" + name; }

  std::string reg(const std::string& name) {
    auto it = regs_.find(name);
    if (it == regs_.end()) throw Failure{"unknown register " + name + " in " + name_};
    return "R" + std::to_string(it->second);
  }

  std::string scratch() {
    size_t index = regs_.size() + scratch_++;
    if (scratch_ > max_scratch_) max_scratch_ = scratch_;
    return "R" + std::to_string(index);
  }

  // The instruction that loads the literal `v`, without its register: the opcode and the value.
  std::pair<std::string, std::string> literal_load(const std::string& v) {
    if (v.size() > 1 && v[0] == '@') {
      auto it = g_constants.find(v.substr(1));
      if (it == g_constants.end()) throw Failure{"unknown constant " + v};
      return {"LOAD_CONST", it->second};
    }
    if (v.size() > 1 && v[0] == '%') return {"LOAD_CONST", std::to_string(token_code(v.substr(1)))};
    if (!v.empty() && v[0] == '"') return {"LOAD_STRING", hex(unquote(v))};
    if (v == "true" || v == "false" || v == "null" || is_number(v)) return {"LOAD_CONST", v};
    throw Failure{"unknown operand " + v + " in " + name_};
  }

  void load_literal(const std::string& dest, const std::string& v) {
    auto [op, value] = literal_load(v);
    emit(op + " " + dest + " " + value);
  }

  // A named register, or a literal read from a register of its own (see
  // `constant_registers`): its load is written here with a placeholder for that register,
  // "{K<id>|<scratch>}", whose scratch register stands in when the function has no register
  // to spare for the literal.
  std::string operand(const std::string& v) {
    if (regs_.count(v)) return reg(v);
    std::string r = scratch();
    auto [op, value] = literal_load(v);
    auto it = constant_ids_.try_emplace(op + " " + value, constant_ids_.size()).first;
    std::string placeholder = "{K" + std::to_string(it->second) + "|" + r + "}";
    emit(op + " " + placeholder + " " + value);
    return placeholder;
  }

  // The literal operands' registers: each literal gets a register above every named and
  // scratch register (as many as fit in 256, the most often loaded first), which nothing but
  // its own loads writes, and a load is left out where every path to it has loaded that
  // literal already. Literals without a register of their own keep their scratch registers
  // and every load.
  std::vector<std::string> constant_registers(size_t base) {
    const size_t n = lines_.size(), count = constant_ids_.size();
    std::vector<long> load(n, -1);
    std::vector<size_t> uses(count, 0);
    for (size_t i = 0; i < n; ++i) {
      const std::string& l = lines_[i];
      size_t at = l.find(' ');
      if (at != std::string::npos && l.compare(at + 1, 2, "{K") == 0 &&
          (l.rfind("LOAD_CONST ", 0) == 0 || l.rfind("LOAD_STRING ", 0) == 0)) {
        load[i] = std::stol(l.substr(at + 3));
        ++uses[load[i]];
      }
    }
    std::vector<size_t> order(count);
    for (size_t k = 0; k < count; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return uses[a] > uses[b]; });
    const size_t spare = 256 - base;
    std::vector<long> slot(count, -1);
    constant_count_ = 0;
    for (size_t k = 0; k < count && constant_count_ < spare; ++k) slot[order[k]] = static_cast<long>(constant_count_++);
    std::vector<bool> dropped = redundant_loads(load, slot);
    // Only literals some of whose loads are left out keep their registers (a register costs
    // every call of the function); the others are loaded in place as before.
    std::vector<bool> saves(count, false);
    for (size_t i = 0; i < n; ++i) {
      if (dropped[i]) saves[load[i]] = true;
    }
    constant_count_ = 0;
    for (size_t k = 0; k < count; ++k) {
      const size_t id = order[k];
      slot[id] = slot[id] >= 0 && saves[id] ? static_cast<long>(constant_count_++) : -1;
    }
    dropped = redundant_loads(load, slot);
    std::vector<std::string> result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (dropped[i]) continue;
      // Each placeholder by its register.
      std::string l = lines_[i];
      for (size_t at = l.find("{K"); at != std::string::npos; at = l.find("{K", at)) {
        size_t bar = l.find('|', at), close = l.find('}', at);
        const long id = std::stol(l.substr(at + 2, bar - at - 2));
        std::string r = slot[id] >= 0 ? "R" + std::to_string(base + slot[id]) : l.substr(bar + 1, close - bar - 1);
        l.replace(at, close + 1 - at, r);
        at += r.size();
      }
      result.push_back(std::move(l));
    }
    return result;
  }

  // The loads (`load`: the literal each line loads, -1 for none) that every path to them has
  // made already, for the literals with a register (`slot`).
  std::vector<bool> redundant_loads(const std::vector<long>& load, const std::vector<long>& slot) {
    const size_t n = lines_.size();
    // The literals every path to each line has loaded, over the lines, jumps and labels: the
    // entry has none, a line what all lines before it on a path (the one above unless that
    // one jumps or returns, and the jumps to its label) have after them.
    const size_t words = (constant_count_ + 63) / 64;
    std::map<std::string, size_t> labels;
    for (size_t i = 0; i < n; ++i) {
      const std::string& l = lines_[i];
      if (!l.empty() && l.back() == ':') labels[l.substr(0, l.size() - 1)] = i;
    }
    std::vector<std::vector<size_t>> preds(n + 1);
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::string> t = tokenize(lines_[i]);
      bool falls = true;
      if (t[0] == "JUMP" || t[0] == "JUMP_IF_TRUE" || t[0] == "JUMP_IF_FALSE") {
        auto it = labels.find(t.back());
        if (it == labels.end()) throw Failure{"unknown label " + t.back() + " in " + name_};
        preds[it->second].push_back(i);
        falls = t[0] != "JUMP";
      }
      if (t[0] == "RETURN" || t[0] == "HALT") falls = false;
      if (falls) preds[i + 1].push_back(i);
    }
    using Set = std::vector<uint64_t>;
    std::vector<Set> in(n, Set(words, ~uint64_t{0})), out(n, Set(words, ~uint64_t{0}));
    auto loaded = [&](size_t i) { return load[i] >= 0 ? slot[load[i]] : -1; };
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < n; ++i) {
        Set now(words, i == 0 ? 0 : ~uint64_t{0});
        for (size_t p : preds[i]) {
          for (size_t w = 0; w < words; ++w) now[w] &= out[p][w];
        }
        Set after = now;
        if (long k = loaded(i); k >= 0) after[k / 64] |= uint64_t{1} << (k % 64);
        if (now != in[i] || after != out[i]) {
          in[i] = std::move(now);
          out[i] = std::move(after);
          changed = true;
        }
      }
    }
    std::vector<bool> dropped(n, false);
    for (size_t i = 0; i < n; ++i) {
      if (long k = loaded(i); k >= 0 && (in[i][k / 64] >> (k % 64) & 1)) dropped[i] = true;
    }
    return dropped;
  }

  // A record field, X[@NAME]: records are arrays, so the machine's array instructions read
  // and write them.
  static bool is_field(const std::string& key) { return key.size() > 1 && key[0] == '@'; }

  std::pair<std::string, std::string> split_index(const std::string& text) {
    size_t open = text.find('[');
    if (text.back() != ']') throw Failure{"bad index form " + text};
    return {text.substr(0, open), text.substr(open + 1, text.size() - open - 2)};
  }

  // call/host at t[at], the callee at t[at + 1], arguments after.
  void invoke(const std::vector<std::string>& t, size_t at, const std::string& dest) {
    if (t.size() < at + 2) throw Failure{"call without a callee"};
    const bool host = t[at] == "host";
    const std::string& callee = t[at + 1];
    if (host && !tuvo::bytecode::host_call_index(callee)) throw Failure{"unknown host call " + callee};
    size_t n = t.size() - at - 2;
    // Arguments that are named registers in a row already, in order, are passed in place.
    bool in_place = n > 0;
    for (size_t i = 0; in_place && i < n; ++i) {
      auto it = regs_.find(t[at + 2 + i]);
      auto first = regs_.find(t[at + 2]);
      in_place = it != regs_.end() && first != regs_.end() && it->second == first->second + i;
    }
    if (in_place) {
      emit(std::string(host ? "HOST_CALL " : "CALL ") + callee + " " + reg(t[at + 2]) + " " + std::to_string(n) +
           " " + dest);
      return;
    }
    // The arguments go to consecutive scratch registers.
    std::vector<std::string> slots;
    for (size_t i = 0; i < n; ++i) slots.push_back(scratch());
    for (size_t i = 0; i < n; ++i) {
      const std::string& v = t[at + 2 + i];
      if (regs_.count(v)) {
        emit("MOVE " + slots[i] + " " + reg(v));
      } else {
        load_literal(slots[i], v);
      }
    }
    std::string base = n == 0 ? dest : slots[0];
    emit(std::string(host ? "HOST_CALL " : "CALL ") + callee + " " + base + " " + std::to_string(n) + " " + dest);
  }

  void hostnames(const std::string& dest) {
    emit("HOST_CALL map_new " + dest + " 0 " + dest);
    // map_set takes the map, the key and the value in consecutive registers.
    std::string map = scratch(), key = scratch(), value = scratch(), out = scratch();
    emit("LOAD_CONST " + value + " true");
    for (std::string_view name : tuvo::bytecode::HOST_CALL_NAMES) {
      emit("MOVE " + map + " " + dest);
      emit("LOAD_STRING " + key + " " + hex(std::string(name)));
      emit("HOST_CALL map_set " + map + " 3 " + out);
    }
  }

  void host_arity(const std::string& dest) {
    emit("HOST_CALL map_new " + dest + " 0 " + dest);
    std::string map = scratch(), key = scratch(), value = scratch(), out = scratch();
    std::string least = scratch(), most = scratch();
    for (const HostArity& a : host_arities()) {
      emit("LOAD_CONST " + least + " " + std::to_string(a.least));
      emit("LOAD_CONST " + most + " " + std::to_string(a.most));
      emit("ARRAY_NEW " + value + " " + least + " 2");
      emit("MOVE " + map + " " + dest);
      emit("LOAD_STRING " + key + " " + hex(a.name));
      emit("HOST_CALL map_set " + map + " 3 " + out);
    }
  }

  // An array of 128 one-character strings, indexed by the character (0 gives "").
  void ascii_table(const std::string& dest) {
    std::string array = scratch(), item = scratch(), out = scratch();
    emit("LOAD_CONST " + item + " 0");
    emit("HOST_CALL array_new " + item + " 1 " + dest);
    for (int ch = 0; ch < 128; ++ch) {
      emit("MOVE " + array + " " + dest);
      emit("LOAD_STRING " + item + " " + hex(std::string(ch == 0 ? 0 : 1, static_cast<char>(ch))));
      emit("HOST_CALL array_push " + array + " 2 " + out);
    }
  }

  // A register of the caller's own for a register of an inlined function, made once.
  std::string hidden_register(const std::string& callee, const std::string& name) {
    std::string hidden = "__" + callee + "_" + name;
    if (!regs_.count(hidden)) add_register(hidden);
    return hidden;
  }

  // The body of the inline function at t[at + 1] in place of the call: parameters that are the
  // caller's registers (and are not assigned in the body) are used as they are, others and the
  // function's registers become registers of the caller's own, labels get the site's number,
  // and a return writes the destination and leaves the body.
  void inline_call(const std::vector<std::string>& t, size_t at, const std::string& dest) {
    const std::string callee = t[at + 1];
    const InlineBody& fn = g_inline.at(callee);
    if (t.size() - at - 2 != fn.params.size()) throw Failure{"wrong argument count for " + callee};
    const std::string site = std::to_string(++inline_sites_);
    std::map<std::string, std::string> rename;
    for (size_t i = 0; i < fn.params.size(); ++i) {
      const std::string& arg = t[at + 2 + i];
      const std::string& param = fn.params[i];
      if (regs_.count(arg) && !fn.assigned.count(param)) {
        rename[param] = arg;
        continue;
      }
      std::string hidden = hidden_register(callee, param);
      if (fn.arrays.count(param)) arrays_.insert(hidden);
      statement({hidden, "=", arg});
      rename[param] = hidden;
    }
    for (const std::string& v : fn.vars) {
      std::string hidden = hidden_register(callee, v);
      if (fn.arrays.count(v)) arrays_.insert(hidden);
      rename[v] = hidden;
    }
    auto label_of = [&](const std::string& l) { return "__" + callee + "_" + l + "_" + site; };
    auto name_of = [&](const std::string& token) -> std::string {
      if (token.empty() || token[0] == '"') return token;
      if (auto it = rename.find(token); it != rename.end()) return it->second;
      size_t open = token.find('[');
      if (open != std::string::npos && token.back() == ']') {
        std::string container = token.substr(0, open), key = token.substr(open + 1, token.size() - open - 2);
        if (auto it = rename.find(container); it != rename.end()) container = it->second;
        if (auto it = rename.find(key); it != rename.end()) key = it->second;
        return container + "[" + key + "]";
      }
      return token;
    };
    const std::string end = label_of("end");
    for (const std::vector<std::string>& line : fn.body) {
      std::vector<std::string> r;
      if (line.size() == 1 && line[0].back() == ':') {
        statement({label_of(line[0].substr(0, line[0].size() - 1)) + ":"});
        continue;
      }
      if (line[0] == "return" && line.size() == 2) {
        if (!dest.empty()) statement({dest, "=", name_of(line[1])});
        statement({"goto", end});
        continue;
      }
      for (size_t i = 0; i < line.size(); ++i) {
        bool is_target = (line[0] == "goto" && i == 1) || ((line[0] == "if" || line[0] == "ifnot") && i == 3);
        r.push_back(is_target ? label_of(line[i]) : name_of(line[i]));
      }
      statement(r);
    }
    statement({end + ":"});
  }

  size_t inline_sites_ = 0;
  std::string name_;
  bool entry_;
  size_t params_ = 0;
  std::map<std::string, size_t> regs_;
  std::set<std::string> arrays_;
  size_t scratch_ = 0, max_scratch_ = 0;
  std::vector<std::string> lines_;
  // The literal operands by their load ("LOAD_CONST 5"), numbered in order of first use, and
  // how many got registers of their own.
  std::map<std::string, size_t> constant_ids_;
  size_t constant_count_ = 0;
};

// Replaces each "@tokencodes D A B C E" line by code building the map text -> code in D,
// and each "@tokentexts D A B C E" line by code building the array code -> text.
std::string expand_token_tables(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("@token", 0) != 0) {
      out += line + "\n";
      continue;
    }
    std::vector<std::string> t = tokenize(line);
    const std::string &dest = t[1], &a = t[2], &b = t[3], &c = t[4], &d = t[5];
    if (t[0] == "@tokencodes") {
      out += "HOST_CALL map_new " + dest + " 0 " + dest + "\n";
      for (const auto& [word, code] : g_codes) {
        out += "MOVE " + a + " " + dest + "\nLOAD_STRING " + b + " " + hex(word) + "\nLOAD_CONST " + c + " " +
               std::to_string(code) + "\nHOST_CALL map_set " + a + " 3 " + d + "\n";
      }
    } else {
      out += "LOAD_CONST " + a + " 0\nHOST_CALL array_new " + a + " 1 " + dest + "\n";
      for (const auto& word : g_code_texts) {
        out += "MOVE " + a + " " + dest + "\nLOAD_STRING " + b + " " + hex(word) + "\nHOST_CALL array_push " + a +
               " 2 " + d + "\n";
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tuvo-expand OUTPUT INPUT...\n");
    return 2;
  }
  std::string entry, functions;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 1;
    }
    std::string line;
    size_t number = 0;
    std::unique_ptr<Function> current;
    // The inline function being read (.inline), and the current function's name and parameters.
    InlineBody* recording = nullptr;
    std::string current_name;
    std::vector<std::string> current_params;
    try {
      while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> t = tokenize(line);
        if (t.empty()) continue;
        if (t[0] == ".main" || t[0] == ".fn") {
          if (current) throw Failure{"nested function"};
          bool is_entry = t[0] == ".main";
          if (!is_entry && t.size() < 2) throw Failure{".fn needs a name"};
          current = std::make_unique<Function>(is_entry ? "main" : t[1], is_entry);
          for (size_t k = is_entry ? 1 : 2; k < t.size(); ++k) current->add_register(t[k]);
          current->set_params(is_entry ? 0 : t.size() - 2);
          current_name = is_entry ? "" : t[1];
          current_params.assign(t.begin() + (is_entry ? 1 : 2), t.end());
          continue;
        }
        if (t[0] == ".const") {
          if (t.size() != 3) throw Failure{".const needs a name and a value"};
          g_constants[t[1]] = t[2];
          continue;
        }
        if (!current) throw Failure{"statement outside a function"};
        if (t[0] == ".inline") {
          if (current_params.empty() && current_name.empty()) throw Failure{".inline outside a function"};
          recording = &g_inline[current_name];
          recording->params = current_params;
          continue;
        }
        if (t[0] == ".arrays") {
          for (size_t k = 1; k < t.size(); ++k) current->add_array(t[k]);
          if (recording) recording->arrays.insert(t.begin() + 1, t.end());
          continue;
        }
        if (t[0] == ".var") {
          for (size_t k = 1; k < t.size(); ++k) current->add_register(t[k]);
          if (recording) recording->vars.insert(recording->vars.end(), t.begin() + 1, t.end());
          continue;
        }
        if (t[0] == ".end") {
          std::string text = current->finish();
          bool is_entry = text.rfind(".function", 0) != 0;
          (is_entry ? entry : functions) += text;
          current.reset();
          recording = nullptr;
          continue;
        }
        current->statement(t);
        if (recording) {
          recording->body.push_back(t);
          if (t.size() >= 3 && t[1] == "=") recording->assigned.insert(t[0]);
        }
      }
      if (current) throw Failure{"missing .end"};
    } catch (const Failure& f) {
      std::fprintf(stderr, "%s:%zu: %s\n", argv[i], number, f.message.c_str());
      return 1;
    }
  }
  std::string text = ".version 5\n" + entry + functions;
  text = expand_token_tables(text);
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}

// tuvo-host-call-docs: writes docs/host-calls.md from the host-call list
// (src/bytecode/host_calls.hpp) and the table of descriptions beside it
// (src/bytecode/host_call_docs.txt), checks the committed page against it, and runs the
// page's snippets.
//
//   tuvo-host-call-docs TABLE                      print the page
//   tuvo-host-call-docs --check TABLE PAGE         fail unless PAGE is the page, byte for byte
//   tuvo-host-call-docs --run-snippets TABLE TUVO DIR
//                                                  run each group's snippet with TUVO in DIR
//                                                  and compare what it prints
//   tuvo-host-call-docs --run-examples TABLE TUVO DIR [--change-value NAME]
//                                                  run every call's example and failure cases
//                                                  (--change-value runs NAME's example alone
//                                                  with its stated value changed, and succeeds
//                                                  only when the difference is reported)
//
// The table is read line by line; a line's first word says what it is:
//   # ...                 a comment
//   intro TEXT            a paragraph of the page's opening (consecutive lines join)
//   group TITLE           starts a group of host calls
//   text TEXT             a paragraph about the group
//   call NAME | ARGUMENTS | RESULT | EXAMPLE | CODES | CAPABILITY | SOURCE
//                         one host call; CODES are error-code numbers separated by spaces
//                         ("-" for none), CAPABILITY is "-" when none is needed
//   snippet tuvo|tusm     the group's runnable snippet, its lines following as "| LINE"
//   prints                what the snippet prints, its lines following as "| LINE"
//   setup                 source lines (following as "| LINE") that the group's examples
//                         run after; shown on the page, printing nothing
//   fails CODE | EXPR     a bad call of the call line above it: a program of the group's
//                         setup and EXPR must compile and then stop with that code
//   fails-alone CODE | EXPR  the same, EXPR making the program alone (no setup)
// An example is "`EXPR` → `VALUE`" (the value compared with what print(EXPR) shows, after the
// group's setup), "`EXPR`" or "`EXPR` → words" (EXPR must run), or
// says "not run alone:" and why. Every code of a call's CODES needs a fails line.
// Every name of the host-call list needs exactly one call line, and no other name may have
// one: that is what keeps the page whole when a host call is added.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "platform/error_code.hpp"

namespace {

// A bad call of a host call: the code it stops with, and whether it runs after the group's
// setup or in a program of its own (for the codes a missing setup gives).
struct BadCall {
  std::string code, expr;
  bool alone = false;
};

struct Call {
  std::string name;
  std::string args, result, example, codes, capability, source;
  int line = 0;
  std::vector<BadCall> fails;
};

struct Group {
  std::string title;
  std::vector<std::string> text;
  std::vector<Call> calls;
  std::string snippet_kind;
  std::vector<std::string> snippet;
  std::vector<std::string> prints;
  std::vector<std::string> setup;
};

struct Table {
  std::vector<std::string> intro;
  std::vector<Group> groups;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split_bars(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '|') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(trim(cur));
  return out;
}

bool fail(const std::string& where, const std::string& what) {
  std::cerr << where << ": " << what << "\n";
  return false;
}

bool read_table(const std::string& path, Table& table) {
  std::ifstream in(path);
  if (!in) return fail(path, "cannot read the table");
  std::string line;
  int n = 0;
  // Where "| LINE" lines go: the snippet or the printed lines of the current group.
  std::vector<std::string>* block = nullptr;
  bool ok = true;
  while (std::getline(in, line)) {
    ++n;
    std::string where = path + ":" + std::to_string(n);
    if (line.empty() || line[0] == '#') {
      block = nullptr;
      continue;
    }
    if (line[0] == '|') {
      if (block == nullptr) {
        ok = fail(where, "a \"|\" line outside a snippet or prints block");
        continue;
      }
      block->push_back(line.size() > 2 ? line.substr(2) : "");
      continue;
    }
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
    block = nullptr;
    if (word == "intro") {
      table.intro.push_back(rest);
    } else if (word == "group") {
      table.groups.push_back(Group{rest, {}, {}, {}, {}, {}, {}});
    } else if (table.groups.empty()) {
      ok = fail(where, "\"" + word + "\" before the first group");
    } else if (word == "text") {
      table.groups.back().text.push_back(rest);
    } else if (word == "call") {
      std::vector<std::string> f = split_bars(rest);
      if (f.size() != 7) {
        ok = fail(where, "a call line needs 7 fields separated by \"|\", found " +
                             std::to_string(f.size()));
        continue;
      }
      table.groups.back().calls.push_back(Call{f[0], f[1], f[2], f[3], f[4], f[5], f[6], n, {}});
    } else if (word == "fails" || word == "fails-alone") {
      size_t bar = rest.find('|');
      if (bar == std::string::npos || table.groups.back().calls.empty()) {
        ok = fail(where, "a fails line is \"fails CODE | EXPR\" after a call line");
        continue;
      }
      table.groups.back().calls.back().fails.push_back(
          BadCall{trim(rest.substr(0, bar)), trim(rest.substr(bar + 1)), word == "fails-alone"});
    } else if (word == "setup") {
      block = &table.groups.back().setup;
    } else if (word == "snippet") {
      if (rest != "tuvo" && rest != "tusm") ok = fail(where, "a snippet is tuvo or tusm");
      table.groups.back().snippet_kind = rest;
      block = &table.groups.back().snippet;
    } else if (word == "prints") {
      block = &table.groups.back().prints;
    } else {
      ok = fail(where, "unknown line kind \"" + word + "\"");
    }
  }
  return ok;
}

// Every name of the list described exactly once, nothing else described, every entry whole.
bool check_table(const std::string& path, const Table& table) {
  bool ok = true;
  std::map<std::string, int> described;
  for (const Group& g : table.groups) {
    if (g.snippet.empty() || g.prints.empty())
      ok = fail(path, "group \"" + g.title + "\" needs a snippet and what it prints");
    for (const Call& c : g.calls) {
      std::string where = path + ":" + std::to_string(c.line);
      if (described.count(c.name))
        ok = fail(where, c.name + " is described twice (first on line " +
                             std::to_string(described[c.name]) + ")");
      described[c.name] = c.line;
      if (!tuvo::bytecode::host_call_index(c.name))
        ok = fail(where, c.name + " is not in the host-call list (src/bytecode/host_calls.hpp)");
      if (c.args.empty() || c.result.empty() || c.example.empty() || c.codes.empty() ||
          c.capability.empty() || c.source.empty())
        ok = fail(where, c.name + " has an empty field (write \"-\" for none)");
      std::vector<std::string> listed;
      if (c.codes != "-") {
        std::istringstream codes(c.codes);
        std::string code;
        while (codes >> code) {
          char* end = nullptr;
          unsigned long v = std::strtoul(code.c_str(), &end, 10);
          tuvo::ErrorCode ec;
          if (*end != '\0' || v == 0 || !tuvo::error_code_from_u32(static_cast<uint32_t>(v), &ec))
            ok = fail(where, c.name + ": \"" + code + "\" is not an error-code number");
          listed.push_back(code);
        }
      }
      // The page lists a code only where a bad call shows it, and shows every code it lists.
      for (const std::string& code : listed) {
        bool shown = false;
        for (const BadCall& f : c.fails) shown = shown || f.code == code;
        if (!shown) ok = fail(where, c.name + " lists code " + code + " but no fails line gives it");
      }
      for (const BadCall& f : c.fails) {
        bool is_listed = false;
        for (const std::string& code : listed) is_listed = is_listed || f.code == code;
        if (!is_listed)
          ok = fail(where, c.name + " has a fails line for code " + f.code + ", which it does not list");
      }
      if (c.example.find("not run alone:") == std::string::npos && c.example.rfind("`", 0) != 0)
        ok = fail(where, c.name + ": an example starts with `EXPR` or says \"not run alone:\" and why");
    }
  }
  for (std::string_view name : tuvo::bytecode::HOST_CALL_NAMES) {
    if (!described.count(std::string(name)))
      ok = fail(path, "host call " + std::string(name) +
                          " has no description: add a call line for it to the table");
  }
  return ok;
}

std::string anchor(const std::string& title) {
  std::string a;
  for (char c : title) {
    if (c >= 'A' && c <= 'Z') a += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') a += c;
    else if (c == ' ') a += '-';
  }
  return a;
}

std::string code_names(const std::string& codes) {
  if (codes == "-") return "-";
  std::istringstream in(codes);
  std::string code, out;
  while (in >> code) {
    tuvo::ErrorCode ec;
    error_code_from_u32(static_cast<uint32_t>(std::stoul(code)), &ec);
    if (!out.empty()) out += ", ";
    out += code + " `" + std::string(tuvo::error_code_name(ec)) + "`";
  }
  return out;
}

std::string render(const Table& table) {
  std::ostringstream o;
  o << "# Host calls\n\n"
    << "<!-- Generated by tuvo-host-call-docs from src/bytecode/host_call_docs.txt and the\n"
    << "     host-call list in src/bytecode/host_calls.hpp. Edit those, then regenerate:\n"
    << "     build/bin/tuvo-host-call-docs src/bytecode/host_call_docs.txt > docs/host-calls.md -->\n\n";
  for (const std::string& p : table.intro) o << p << "\n";
  o << "\n";
  for (const Group& g : table.groups) {
    o << "- [" << g.title << "](#" << anchor(g.title) << "):";
    for (size_t i = 0; i < g.calls.size(); ++i) o << (i ? ", " : " ") << "`" << g.calls[i].name << "`";
    o << "\n";
  }
  for (const Group& g : table.groups) {
    o << "\n## " << g.title << "\n\n";
    if (!g.text.empty()) {
      for (const std::string& p : g.text) o << p << "\n";
      o << "\n";
    }
    o << "| # | Call | Arguments | Result | Example | Fails most often with | Capability | From source |\n"
      << "|---|---|---|---|---|---|---|---|\n";
    for (const Call& c : g.calls) {
      o << "| " << *tuvo::bytecode::host_call_index(c.name) << " | `" << c.name << "` | " << c.args
        << " | " << c.result << " | " << c.example << " | " << code_names(c.codes) << " | "
        << (c.capability == "-" ? "-" : "\"" + c.capability + "\"") << " | " << c.source << " |\n";
    }
    std::string file = "snippet." + g.snippet_kind;
    o << "\n```\n";
    for (const std::string& l : g.snippet) o << l << "\n";
    o << "```\n\n";
    if (g.snippet_kind == "tuvo")
      o << "`tuvo run " << file << "` prints:\n\n";
    else
      o << "`tuvo asm " << file << " -o snippet.tubc && tuvo run snippet.tubc` prints:\n\n";
    o << "```\n";
    for (const std::string& l : g.prints) o << l << "\n";
    o << "```\n";
    if (!g.setup.empty()) {
      o << "\nThe examples of the table run after these lines:\n\n```\n";
      for (const std::string& l : g.setup) o << l << "\n";
      o << "```\n";
    }
  }
  return o.str();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a shell command; its standard output, and its standard error when `err` is given.
int run_command(const std::string& cmd, std::string& out, std::string* err = nullptr) {
  std::string full = cmd;
  std::string err_path;
  if (err != nullptr) {
    char tmpl[] = "/tmp/tuvo-host-call-docs-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    err_path = tmpl;
    full = "{ " + cmd + "; } 2>" + shell_quote(err_path);
  }
  out.clear();
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  int status = pclose(p);
  if (err != nullptr) {
    *err = slurp(err_path);
    std::remove(err_path.c_str());
  }
  return status;
}

// A fresh directory below `root` (programs that open a store start from none).
bool fresh_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir, "cannot make the directory: " + ec.message());
  return true;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream f(path, std::ios::binary);
  for (const std::string& l : lines) f << l << "\n";
}

// Runs each group's snippet in a fresh directory below `dir` and compares its standard
// output with the printed lines.
bool run_snippets(const Table& table, const std::string& tuvo, const std::string& root) {
  bool ok = true;
  int n = 0;
  for (const Group& g : table.groups) {
    std::string dir = root + "/group" + std::to_string(++n);
    if (!fresh_dir(dir)) return false;
    std::string base = dir + "/snippet";
    std::string src = base + "." + g.snippet_kind;
    write_lines(src, g.snippet);
    std::string cmd = "cd " + shell_quote(dir) + " && ";
    if (g.snippet_kind == "tuvo") {
      cmd += shell_quote(tuvo) + " run " + shell_quote(src);
    } else {
      cmd += shell_quote(tuvo) + " asm " + shell_quote(src) + " -o " + shell_quote(base + ".tubc") +
             " >/dev/null && " + shell_quote(tuvo) + " run " + shell_quote(base + ".tubc");
    }
    std::string out;
    int status = run_command(cmd, out);
    std::string want;
    for (const std::string& l : g.prints) want += l + "\n";
    if (status != 0 || out != want) {
      ok = fail("group \"" + g.title + "\"", "the snippet " + src + " exited with " +
                                                 std::to_string(status) + " and printed\n" + out +
                                                 "where the table says\n" + want);
    }
  }
  return ok;
}

// An example split into its expression and, when the page states one, the printed value.
struct Example {
  bool runs = false;
  std::string expr;
  bool has_value = false;
  std::string value;
};

Example parse_example(const std::string& text) {
  Example e;
  if (text.find("not run alone:") != std::string::npos || text.rfind("`", 0) != 0) return e;
  size_t close = text.find('`', 1);
  if (close == std::string::npos) return e;
  e.runs = true;
  e.expr = text.substr(1, close - 1);
  const std::string arrow = " \xe2\x86\x92 `";  // " → `"
  if (text.compare(close + 1, arrow.size(), arrow) == 0) {
    size_t vstart = close + 1 + arrow.size();
    size_t vend = text.find('`', vstart);
    if (vend != std::string::npos) {
      e.has_value = true;
      e.value = text.substr(vstart, vend - vstart);
    }
  }
  return e;
}

// Runs every call's example (after its group's setup lines) and compares the printed
// value with the page; then runs every fails line, which must compile and stop at run time
// with the listed code. With `spoil`, only that call's example runs, its stated value
// changed, to show that a wrong page is caught.
bool run_examples(const Table& table, const std::string& tuvo, const std::string& root,
                  const std::string& spoil) {
  bool ok = true;
  int n = 0;
  for (const Group& g : table.groups) {
    const std::vector<std::string>& prefix = g.setup;
    for (const Call& c : g.calls) {
      if (!spoil.empty() && c.name != spoil) continue;
      std::string where = "line " + std::to_string(c.line) + " (" + c.name + ")";
      Example e = parse_example(c.example);
      if (!spoil.empty()) {
        if (!e.has_value) return fail(where, "--change-value needs an example with a stated value");
        e.value += " (changed)";
      }
      if (e.runs) {
        std::string dir = root + "/example" + std::to_string(++n);
        if (!fresh_dir(dir)) return false;
        std::vector<std::string> lines = prefix;
        lines.push_back(e.has_value ? "print(" + e.expr + ");" : e.expr + ";");
        write_lines(dir + "/example.tuvo", lines);
        std::string out, err;
        int status = run_command("cd " + shell_quote(dir) + " && " + shell_quote(tuvo) +
                                     " run example.tuvo",
                                 out, &err);
        std::string want = e.has_value ? e.value + "\n" : "";
        if (status != 0 || out != want)
          ok = fail(where, "the example " + dir + "/example.tuvo exited with " +
                               std::to_string(status) + " and printed\n" + out + err +
                               "where the page says\n" + want);
      }
      for (const BadCall& bad : spoil.empty() ? c.fails : std::vector<BadCall>{}) {
        const std::string& code = bad.code;
        const std::string& expr = bad.expr;
        std::string dir = root + "/fails" + std::to_string(++n);
        if (!fresh_dir(dir)) return false;
        std::vector<std::string> lines;
        if (!bad.alone) lines = prefix;
        lines.push_back(expr + ";");
        write_lines(dir + "/fails.tuvo", lines);
        tuvo::ErrorCode ec;
        error_code_from_u32(static_cast<uint32_t>(std::stoul(code)), &ec);
        std::string name(tuvo::error_code_name(ec));
        std::string out, err;
        std::string cd = "cd " + shell_quote(dir) + " && ";
        int status = run_command(cd + shell_quote(tuvo) + " compile fails.tuvo -o fails.tubc",
                                 out, &err);
        if (status != 0) {
          ok = fail(where, "the bad call `" + expr + "` does not compile: " + err);
          continue;
        }
        status = run_command(cd + shell_quote(tuvo) + " run fails.tubc", out, &err);
        if (status == 0 || err.find("/" + name + "]") == std::string::npos)
          ok = fail(where, "the bad call `" + expr + "` should stop with " + name +
                               " but exited with " + std::to_string(status) + ": " + err);
      }
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  bool check = !a.empty() && a[0] == "--check";
  bool run = !a.empty() && a[0] == "--run-snippets";
  bool examples = !a.empty() && a[0] == "--run-examples";
  bool spoil = examples && a.size() == 6 && a[4] == "--change-value";
  if (!((a.size() == 1 && !check && !run && !examples) || (check && a.size() == 3) ||
        (run && a.size() == 4) || (examples && (a.size() == 4 || spoil)))) {
    std::cerr << "usage: tuvo-host-call-docs TABLE | --check TABLE PAGE | --run-snippets TABLE TUVO DIR\n"
                 "       | --run-examples TABLE TUVO DIR [--change-value NAME]\n";
    return 2;
  }
  const std::string& table_path = a.size() == 1 ? a[0] : a[1];
  Table table;
  if (!read_table(table_path, table)) return 1;
  bool whole = check_table(table_path, table);
  // The examples run even when the table is not whole, so one run reports every difference.
  if (examples && spoil) {
    // The spoiled value must be reported; a run that finds no difference is the failure.
    if (run_examples(table, a[2], a[3], a[5])) {
      std::cerr << "changing the stated value of " << a[5] << " went unnoticed\n";
      return 1;
    }
    return 0;
  }
  if (examples) return run_examples(table, a[2], a[3], "") && whole ? 0 : 1;
  if (!whole) return 1;
  if (run) return run_snippets(table, a[2], a[3]) ? 0 : 1;
  std::string page = render(table);
  if (!check) {
    std::cout << page;
    return 0;
  }
  if (slurp(a[2]) != page) {
    std::cerr << a[2] << " is not the page the table and the host-call list give. Regenerate it:\n"
              << "  build/bin/tuvo-host-call-docs src/bytecode/host_call_docs.txt > docs/host-calls.md\n";
    return 1;
  }
  return 0;
}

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
// Every name of the host-call list needs exactly one call line, and no other name may have
// one: that is what keeps the page whole when a host call is added.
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

struct Call {
  std::string name;
  std::string args, result, example, codes, capability, source;
  int line = 0;
};

struct Group {
  std::string title;
  std::vector<std::string> text;
  std::vector<Call> calls;
  std::string snippet_kind;
  std::vector<std::string> snippet;
  std::vector<std::string> prints;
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
      table.groups.push_back(Group{rest, {}, {}, {}, {}, {}});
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
      table.groups.back().calls.push_back(Call{f[0], f[1], f[2], f[3], f[4], f[5], f[6], n});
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
      if (c.codes != "-") {
        std::istringstream codes(c.codes);
        std::string code;
        while (codes >> code) {
          char* end = nullptr;
          unsigned long v = std::strtoul(code.c_str(), &end, 10);
          tuvo::ErrorCode ec;
          if (*end != '\0' || v == 0 || !tuvo::error_code_from_u32(static_cast<uint32_t>(v), &ec))
            ok = fail(where, c.name + ": \"" + code + "\" is not an error-code number");
        }
      }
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

// Runs each group's snippet in a fresh directory below `dir` (snippets that open a store
// start from none) and compares its standard output with the printed lines.
bool run_snippets(const Table& table, const std::string& tuvo, const std::string& root) {
  bool ok = true;
  int n = 0;
  for (const Group& g : table.groups) {
    std::string dir = root + "/group" + std::to_string(++n);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(dir, "cannot make the directory: " + ec.message());
    std::string base = dir + "/snippet";
    std::string src = base + "." + g.snippet_kind;
    {
      std::ofstream f(src, std::ios::binary);
      for (const std::string& l : g.snippet) f << l << "\n";
    }
    std::string cmd = "cd " + shell_quote(dir) + " && ";
    if (g.snippet_kind == "tuvo") {
      cmd += shell_quote(tuvo) + " run " + shell_quote(src);
    } else {
      cmd += shell_quote(tuvo) + " asm " + shell_quote(src) + " -o " + shell_quote(base + ".tubc") +
             " >/dev/null && " + shell_quote(tuvo) + " run " + shell_quote(base + ".tubc");
    }
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return fail(dir, "cannot start " + tuvo);
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    int status = pclose(p);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  bool check = !a.empty() && a[0] == "--check";
  bool run = !a.empty() && a[0] == "--run-snippets";
  if (!((a.size() == 1 && !check && !run) || (check && a.size() == 3) || (run && a.size() == 4))) {
    std::cerr << "usage: tuvo-host-call-docs TABLE | --check TABLE PAGE | --run-snippets TABLE TUVO DIR\n";
    return 2;
  }
  const std::string& table_path = a.size() == 1 ? a[0] : a[1];
  Table table;
  if (!read_table(table_path, table) || !check_table(table_path, table)) return 1;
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

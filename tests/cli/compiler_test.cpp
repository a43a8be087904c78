// The bundled compiler end to end: source programs run with `tuvo run x.tuvo`, source errors
// and their placement, the project skeleton, a large source, and the symbols mode.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bytecode/chunk.hpp"
#include "cli/cli_run.hpp"
#include "cli/compile_pipeline.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::testing::compiler_test {
namespace {

namespace fs = std::filesystem;

class Compiler : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::canonical(make_temp_dir("compiler")).string(); }
  void TearDown() override { fs::remove_all(dir_); }

  CliResult run_source(const std::string& name, const std::string& text) {
    spill(dir_ + "/" + name, text);
    return run_tuvo({"run", name}, dir_);
  }

  // Compiles `text` as NAME.tuvo into NAME.tubc and gives the disassembly (empty, with a
  // failure recorded, when the compile or the listing fails).
  std::string listing_of(const std::string& name, const std::string& text) {
    spill(dir_ + "/" + name + ".tuvo", text);
    CliResult r = run_tuvo({"compile", name + ".tuvo", "-o", name + ".tubc"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return "";
    r = run_tuvo({"dis", name + ".tubc"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? r.out : "";
  }
  // The instruction lines of a listing, in order.
  static std::vector<std::string> instruction_lines(const std::string& listing) {
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) lines.push_back(line);
    }
    return lines;
  }

  // How many instructions of each opcode the loops of a listing hold (from each jump back to
  // its target).
  static std::map<std::string, int> loop_opcodes(const std::vector<std::string>& listing) {
    std::map<std::string, int> in_loop;
    for (size_t at = 0; at < listing.size(); ++at) {
      if (listing[at].compare(5, 5, "JUMP ") != 0) continue;
      const size_t target = std::stoul(listing[at].substr(listing[at].find("-> ") + 3));
      for (size_t i = target; i <= at; ++i) ++in_loop[listing[i].substr(5, listing[i].find(' ', 5) - 5)];
    }
    return in_loop;
  }

  // A program as main.tuvo, its standard error (empty: it runs and exits 0, else it exits 1)
  // and its output.
  struct SourceCase {
    std::string source;
    std::string err;
    std::string out;
  };
  void expect_outcomes(const std::vector<SourceCase>& cases) {
    for (const SourceCase& c : cases) {
      SCOPED_TRACE(c.source);
      CliResult r = run_source("main.tuvo", c.source);
      EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }

  std::string dir_;
};

TEST_F(Compiler, ProgramsRunWithTheirOutput) {
  struct Case {
    std::string name;
    std::string source;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"precedence", "print(1 + 2 * 3);\nprint((1 + 2) * 3);\nprint(10 - 4 - 3);\nprint(-2 * -(3));\nprint(8 / 2 / 2);\n",
       "7\n9\n3\n6\n2\n"},
      {"escapes", "print(\"a\\tb\\\"c\\\\d\");\nprint(\"x\\ny\\r\");\nprint(\"\");\n", "a\tb\"c\\d\nx\ny\r\n\n"},
      {"comparisons",
       "print(1 < 2);\nprint(2 <= 1);\nprint(3 > 2 == true);\nprint(\"a\" == \"a\");\nprint(1 != 1);\n"
       "print(!(2 >= 3));\n",
       "true\nfalse\ntrue\ntrue\nfalse\ntrue\n"},
      {"short_circuit",
       "fn loud(v) { print(\"evaluated\"); return v; }\nprint(false && loud(true));\nprint(true || loud(false));\n"
       "print(true && loud(false));\nprint(false || loud(true));\n",
       "false\ntrue\nevaluated\nfalse\nevaluated\ntrue\n"},
      {"if_else",
       "fn size(n) {\n  if (n < 10) { return \"small\"; } else if (n < 100) { return \"medium\"; } else { return \"large\"; }\n}\n"
       "print(size(3));\nprint(size(42));\nprint(size(500));\nif (false) { print(\"no\"); }\n",
       "small\nmedium\nlarge\n"},
      {"while", "let i = 0;\nlet sum = 0;\nwhile (i < 5) {\n  sum = sum + i;\n  i = i + 1;\n}\nprint(sum);\n", "10\n"},
      {"recursion", "fn fib(n) {\n  if (n < 2) { return n; }\n  return fib(n - 1) + fib(n - 2);\n}\nprint(fib(15));\n",
       "610\n"},
      {"call_before_definition", "print(twice(4));\nfn twice(x) { return x * 2; }\n", "8\n"},
      {"arrays",
       "let a = [1, 2, 3];\na[1] = 20;\narray_push(a, 4);\nprint(a);\nprint(a[1] + a[3]);\nprint(array_length(a));\n"
       "let grid = [[1, 2], [3, 4]];\ngrid[1][0] = 30;\nprint(grid);\nprint([]);\n",
       "[1, 20, 3, 4]\n24\n4\n[[1, 2], [30, 4]]\n[]\n"},
      {"maps", "let m = map_new(\"a\", 1);\nm[\"b\"] = 2;\nprint(m[\"a\"] + m[\"b\"]);\nprint(map_has(m, \"c\"));\n",
       "3\nfalse\n"},
      {"scopes",
       "let x = 1;\nif (true) { let x = 2; print(x); }\nprint(x);\nfn f(x) { x = x + 10; return x; }\nprint(f(5));\n"
       "print(x);\n",
       "2\n1\n15\n1\n"},
      {"fall_off_returns_null", "fn nothing() { let a = 1; }\nfn early() { return; }\nprint(nothing());\nprint(early());\n",
       "null\nnull\n"},
      {"host_calls", "print(string_concat(\"ab\", \"cd\"));\nprint(string_length(\"hello\"));\n"
                     "print(type_of([1]));\n// a comment\nprint(floor(2.5)); // trailing\n",
       "abcd\n5\narray\n2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = run_source(c.name + ".tuvo", c.source);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Compiler, ProgramArgumentsAndOptionsFollowTheSource) {
  spill(dir_ + "/args.tuvo", "print(args());\n");
  CliResult r = run_tuvo({"run", "args.tuvo", "--seed", "3", "--", "one", "two"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[one, two]\n");
}

TEST_F(Compiler, AliasedImportsAndTheirOwnImports) {
  spill(dir_ + "/lib/util.tuvo", "import \"./deep.tuvo\" as deep;\nfn double(x) { return deep.add(x, x); }\n");
  spill(dir_ + "/lib/deep.tuvo", "/// adds\nfn add(a, b) { return a + b; }\n");
  spill(dir_ + "/other/util.tuvo", "fn double(x) { return 0; }\n");
  CliResult r = run_source("main.tuvo",
                           "import \"./lib/util.tuvo\" as u;\nimport \"./other/util.tuvo\" as o;\n"
                           "import \"./lib/util.tuvo\" as again;\nprint(u.double(21));\nprint(o.double(1));\n"
                           "print(again.double(1));\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "42\n0\n2\n");
}

TEST_F(Compiler, FailingAssertGivesTheRuntimeReport) {
  CliResult r = run_source("check.tuvo", "let a = 1;\n\nassert(a == 2, \"a is two\");\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "<bytecode>:3:1-3:1: error[assertion/TUVO_ERR_ASSERTION]: a is two (operation HOST_CALL) (instruction 4, "
            "opcode HOST_CALL)\n");
}

TEST_F(Compiler, SourceErrorsArePlaced) {
  struct Case {
    std::string source;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"let a = 1;\nlet b = 2;\na = 1 b = 2;\n",
       "main.tuvo:3:7-3:7: error[parse/TUVO_ERR_PARSE]: parse error at line 3 column 7: expected \";\"\n"},
      {"print(1);\n  print(missing);\n",
       "main.tuvo:2:9-2:9: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 9: unknown name missing\n"},
      {"print(\"open);\n", "main.tuvo:1:7-1:7: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 7: "
                           "unterminated string\n"},
      {"print(\"a\\qb\");\n", "main.tuvo:1:9-1:9: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 9: "
                              "invalid escape in string\n"},
      {"fn f(a) { return a; }\nf(1, 2);\n",
       "main.tuvo:2:1-2:1: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 1: function f takes 1 "
       "argument but was given 2\n"},
      {"nosuch(1);\n",
       "main.tuvo:1:1-1:1: error[validation/TUVO_ERR_TYPE]: type error at line 1 column 1: unknown function nosuch\n"},
      {"let class = 1;\n",
       "main.tuvo:1:5-1:5: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 5: expected identifier\n"},
      {"fn f() { return g; }\n",
       "main.tuvo:1:17-1:17: error[validation/TUVO_ERR_TYPE]: type error at line 1 column 17: unknown name g\n"},
      {"fn f() { }\nfn f() { }\n",
       "main.tuvo:2:4-2:4: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 4: function f is defined "
       "twice\n"},
      {"if (true) { print(1);\n",
       "main.tuvo:2:1-2:1: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 1: expected \"}\"\n"},
      {"let x = 1 @ 2;\n",
       "main.tuvo:1:11-1:11: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 11: unexpected "
       "character \"@\"\n"},
      {"import \"./nope.tuvo\" as n;\n",
       "main.tuvo:1:8-1:8: error[validation/TUVO_ERR_TYPE]: type error at line 1 column 8: cannot find module "
       "\"./nope.tuvo\"\n"},
      {"print(x.f());\n", "main.tuvo:1:7-1:7: error[validation/TUVO_ERR_TYPE]: type error at line 1 column 7: "
                          "unknown name x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    CliResult r = run_source("main.tuvo", c.source);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The compiler lexes a file twice, once whole for its functions and lexical errors and then
// token by token as the parser reads: a lexical error anywhere comes first, then a function
// defined twice, then the parser's errors, and the edges of the text lex as elsewhere.
TEST_F(Compiler, LexicalErrorsComeFirstAndTheEndOfTheTextLexesAlike) {
  using Case = SourceCase;
  const std::string parse = "error[parse/TUVO_ERR_PARSE]: parse error at line ";
  const std::vector<Case> cases = {
      {"let s = \"abc", "main.tuvo:1:9-1:9: " + parse + "1 column 9: unterminated string\n", ""},
      {"let s = \"ab\\", "main.tuvo:1:9-1:9: " + parse + "1 column 9: unterminated string\n", ""},
      {"let x = 1;\nlet y = x +", "main.tuvo:2:12-2:12: " + parse + "2 column 12: expected expression\n", ""},
      {"let x = 1;\nprint(x);\n  &", "main.tuvo:3:3-3:3: " + parse + "3 column 3: unexpected character \"&\"\n", ""},
      {"fn f() { }\nfn f() { }\nlet x = $;\n",
       "main.tuvo:3:9-3:9: " + parse + "3 column 9: unexpected character \"$\"\n", ""},
      {"let = 1;\nprint(\"a\\qb\");\n", "main.tuvo:2:9-2:9: " + parse + "2 column 9: invalid escape in string\n", ""},
      {"print(nope);\n\"open\n", "main.tuvo:2:1-2:1: " + parse + "2 column 1: unterminated string\n", ""},
      {"fn f() { }\nfn f(",
       "main.tuvo:2:4-2:4: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 4: function f is defined "
       "twice\n",
       ""},
      {"print(1);\n// done", "", "1\n"},
      {"", "", ""},
  };
  expect_outcomes(cases);
  // The main file's lexical error comes before an error in a module it imports.
  spill(dir_ + "/m.tuvo", "fn f() { return nope; }\n");
  CliResult r = run_source("main.tuvo", "import \"./m.tuvo\" as m;\nprint(m.f());\nlet x = \"\\q\";\n");
  EXPECT_EQ(r.err, "main.tuvo:3:10-3:10: " + parse + "3 column 10: invalid escape in string\n");
}

// The lexer tests for the end of the text only at a newline (a newline follows the text):
// every kind of token and run ends there as elsewhere.
TEST_F(Compiler, TokensThatEndTheText) {
  using Case = SourceCase;
  const std::string parse = "error[parse/TUVO_ERR_PARSE]: parse error at line ";
  const std::vector<Case> cases = {
      {"let a = 1.25", "main.tuvo:1:13-1:13: " + parse + "1 column 13: expected \";\"\n", ""},
      {"print(1 ==", "main.tuvo:1:11-1:11: " + parse + "1 column 11: expected expression\n", ""},
      {"print(12.5e);", "main.tuvo:1:11-1:11: " + parse + "1 column 11: expected \")\"\n", ""},
      {"print(2.)", "main.tuvo:1:8-1:8: error[validation/TUVO_ERR_TYPE]: type error at line 1 column 8: only "
                    "functions and imported modules can be called\n",
       ""},
      {"print(1);\r\n\tprint(2 >= 2);", "", "1\ntrue\n"},
      {"print(1); // end", "", "1\n"},
  };
  expect_outcomes(cases);
}

// The first pass over a file's functions runs only when it is needed: a call to a name not
// defined before it (when the text may define it further on), an unknown function (whose
// suggestion names every function), an import back into a file being compiled, or an error.
// Calls, shadowing and the order of errors are as if it had run first.
TEST_F(Compiler, FunctionsDefinedFurtherOnAndTheOrderOfErrors) {
  using Case = SourceCase;
  const std::string parse = "error[parse/TUVO_ERR_PARSE]: parse error at line ";
  const std::string type = "error[validation/TUVO_ERR_TYPE]: type error at line ";
  const std::vector<Case> cases = {
      // A program function defined later shadows the host call of its name.
      {"print(floor(2.5));\nprint(g(2));\nfn g(x) { return h(x) + 1; }\nfn h(y) { return y * 2; }\n"
       "fn floor(x) { return 7; }\n",
       "", "7\n5\n"},
      // A definition the search finds only in a string or a comment leaves the host call.
      {"// fn floor(x)\nlet s = \"fn string_length(\";\nprint(floor(2.5));\nprint(string_length(s));\n", "",
       "2\n17\n"},
      {"print(q(2));\nfn // why\nq\n(z) { return z; }\n", "", "2\n"},
      {"print(q(2));\nfn q // why\n// not yet\n  (z) { return z + 1; }\n", "", "3\n"},
      {"print(floor(2.5));\r\nfn\r\n\tfloor\r\n(z) { return 9; }\r\n", "", "9\n"},
      {"print(g(1, 2));\nfn g(x) { return x; }\n",
       "main.tuvo:1:7-1:7: " + type + "1 column 7: function g takes 1 argument but was given 2\n", ""},
      {"print(gg(1));\nfn g(x) { return x; }\n",
       "main.tuvo:1:7-1:7: " + type + "1 column 7: unknown function gg; did you mean g?\n", ""},
      // The first pass's errors come before an error the parser met first.
      {"print(1 +);\nfn a() { return 1; }\nfn a() { return 2; }\n",
       "main.tuvo:3:4-3:4: " + type + "3 column 4: function a is defined twice\n", ""},
      {"fn a() { return 1; }\nfn a() { return 2; }\nlet x = \"oops;\n",
       "main.tuvo:3:9-3:9: " + parse + "3 column 9: unterminated string\n", ""},
      {"let x = (1;\nlet z = @;\n", "main.tuvo:2:9-2:9: " + parse + "2 column 9: unexpected character \"@\"\n",
       ""},
      // A name and a newline before the "(" are no function header.
      {"fn ba\nd(x) { return x; }\n", "main.tuvo:2:1-2:1: " + parse + "2 column 1: expected \"(\"\n", ""},
  };
  expect_outcomes(cases);
  // The importing file's own first pass comes before its module's error, and an import back
  // into a file being compiled finds that file's functions defined after the import.
  spill(dir_ + "/bad.tuvo", "fn f() { return 1 }\n");
  CliResult r = run_source("main.tuvo", "import \"./bad.tuvo\" as b;\nfn k() { }\nfn k() { }\n");
  EXPECT_EQ(r.err, "main.tuvo:3:4-3:4: " + type + "3 column 4: function k is defined twice\n");
  spill(dir_ + "/b.tuvo", "import \"./a.tuvo\" as a;\nfn two() { return a.one() + 1; }\n");
  spill(dir_ + "/a.tuvo", "import \"./b.tuvo\" as b;\nfn go() { return b.two(); }\nfn one() { return 1; }\n");
  r = run_source("main.tuvo", "import \"./a.tuvo\" as a;\nprint(a.go());\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "2\n");
  spill(dir_ + "/a.tuvo", "import \"./b.tuvo\" as b;\nfn go() { return b.two(); }\nfn one() { return 1; }\nlet s = \"x\n");
  r = run_source("main.tuvo", "import \"./a.tuvo\" as a;\nprint(a.go());\n");
  EXPECT_EQ(r.err, dir_ + "/a.tuvo:4:9-4:9: " + parse + "4 column 9: unterminated string\n");
}

// Reads that look further ahead than the few tokens the parser keeps: a loop's literals over
// a body of many hundred tokens, an index that long, and a call to a function defined
// hundreds of lines later, whose header lies far from the start.
TEST_F(Compiler, LongLookaheadsReadPastTheHeldTokens) {
  std::string body;
  for (int i = 0; i < 150; ++i) body += "x = x + 1; ";
  std::string zeros = "0";
  for (int i = 0; i < 299; ++i) zeros += " + 0";
  std::string steps;
  for (int i = 0; i < 300; ++i) steps += "y = y + 1;\n";
  const std::string source = "let x = 0;\nlet n = 0;\nlet s = \"a\";\nwhile (n < 3) { " + body +
                             "if (s == \"a\") { x = x + 1000; } n = n + 1; }\nprint(x);\n"
                             "let a = [[7, 8]];\nprint(a[" + zeros + "][1]);\n"
                             "let y = 0;\n" + steps + "print(late(2, 3));\n" + steps +
                             "fn late(a, b) { return a * b; }\nprint(y);\n";
  CliResult r = run_source("ahead.tuvo", source);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "3450\n8\n6\n600\n");
}

TEST_F(Compiler, ErrorsInAnImportedFileNameIt) {
  spill(dir_ + "/lib.tuvo", "fn ok() { return 1; }\nprint(2);\n");
  CliResult r = run_source("main.tuvo", "import \"./lib.tuvo\" as lib;\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir_ + "/lib.tuvo:2:1-2:1: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 1: an "
                          "imported file holds only imports and functions\n");
}

// Diagnostics a user can act on: the file that cannot be read and why, the imported file
// where the error is, the character that starts no token, the name meant, and the number
// of arguments given, for program functions and for host calls whose count is fixed.
TEST_F(Compiler, DiagnosticsNameTheCause) {
  spill(dir_ + "/lib/util.tuvo", "import \"./deep.tuvo\" as deep;\nfn double(x) { return deep.add(x, x); }\n");
  spill(dir_ + "/lib/deep.tuvo", "fn add(a, b) {\n  return a + b;\n}\n\nfn bad() {\n  let x = 1 +;\n}\n");
  spill(dir_ + "/good.tuvo", "fn double(x) { return x * 2; }\n");
  fs::create_directories(dir_ + "/folder.tuvo");
  struct Case {
    std::string source;
    std::string err;
  };
  const std::string type = "main.tuvo:2:1-2:1: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 1: ";
  const std::vector<Case> cases = {
      {"import \"./lib/util.tuvo\" as u;\nprint(u.double(1));\n",
       dir_ + "/lib/deep.tuvo:6:14-6:14: error[parse/TUVO_ERR_PARSE]: parse error at line 6 column 14: expected "
              "expression\n"},
      {"print(1);\nimport \"./folder.tuvo\" as f;\n",
       "main.tuvo:2:8-2:8: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 8: cannot read source file " +
           dir_ + "/folder.tuvo: Is a directory\n"},
      {"let a = 10;\nlet b = a % 3;\n",
       "main.tuvo:2:11-2:11: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 11: unexpected character "
       "\"%\"\n"},
      {"let a = 1;\nlet \xc3\xa9 = 2;\n",
       "main.tuvo:2:5-2:5: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 5: unexpected character "
       "\"\xc3\xa9\"\n"},
      {"let a = 1;\nlet b\x01 = 2;\n",
       "main.tuvo:2:6-2:6: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 6: unexpected byte 0x01\n"},
      {"let a = 1;\nread_file(\"x\");\n", type + "unknown function read_file; did you mean read_text?\n"},
      {"fn compute(x) { return x; }\ncomputr(1);\n", type + "unknown function computr; did you mean compute?\n"},
      {"let a = 1;\nprnt(a);\n", type + "unknown function prnt; did you mean print?\n"},
      {"let total = 1;\ntotl = 2;\n", type + "unknown name totl; did you mean total?\n"},
      {"let total = 1;\nprint(totl);\n",
       "main.tuvo:2:7-2:7: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 7: unknown name totl; did "
       "you mean total?\n"},
      {"import \"./good.tuvo\" as good;\nprint(goo.double(1));\n",
       "main.tuvo:2:7-2:7: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 7: unknown name goo; did "
       "you mean good?\n"},
      {"import \"./good.tuvo\" as good;\nprint(good.doubl(1));\n",
       "main.tuvo:2:12-2:12: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 12: unknown function "
       "doubl; did you mean double?\n"},
      {"fn f(a, b) { return a; }\nf(1);\n", type + "function f takes 2 arguments but was given 1\n"},
      {"fn f() { return 1; }\nf(1);\n", type + "function f takes 0 arguments but was given 1\n"},
      {"let a = 1;\nrandom(1);\n", type + "host call random takes 0 arguments but was given 1\n"},
      {"let a = 1;\nstring_slice(\"abc\");\n", type + "host call string_slice takes 3 arguments but was given 1\n"},
      {"let a = 1;\ntensor_sum();\n", type + "host call tensor_sum takes 1 to 2 arguments but was given 0\n"},
      {"let a = 1;\nformat();\n", type + "host call format takes at least 1 argument but was given 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    CliResult r = run_source("main.tuvo", c.source);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Host calls whose count is right, or left to the call itself, still compile.
  CliResult ok = run_source("ok.tuvo", "print(format(\"{}\", 1));\nprint(map_new(\"a\", 1)[\"a\"]);\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, "1\n1\n");

  for (const std::string name : {"nofile.tuvo", "./nofile.tuvo", "folder.tuvo"}) {
    SCOPED_TRACE(name);
    CliResult r = run_tuvo({"run", name}, dir_);
    EXPECT_EQ(r.status, 1);
    const std::string reason = name == "folder.tuvo" ? "Is a directory" : "No such file or directory";
    EXPECT_EQ(r.err, name + ":1:1-1:1: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 1: cannot read "
                            "source file " + name + ": " + reason + "\n");
  }
}

// Every failure a source can cause is reported at the user's file and line, with its cause:
// never at a place inside the compiler program. An unreadable import (a FIFO, a link loop,
// a path too long to follow) is refused at the import, naming the path; a name too long to
// suggest for gets no suggestion; a source too large for one chunk names the limit.
TEST_F(Compiler, FailuresArePlacedInTheUsersFile) {
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.tuvo").c_str(), 0600), 0);
  fs::create_symlink("loop_b.tuvo", dir_ + "/loop_a.tuvo");
  fs::create_symlink("loop_a.tuvo", dir_ + "/loop_b.tuvo");
  spill(dir_ + "/lib/uses_pipe.tuvo", "fn f() { return 1; }\nimport \"../pipe.tuvo\" as p;\n");
  const std::string long_name(1200, 'q');
  std::string long_path = "./";
  while (long_path.size() < 100000) long_path += "d/";
  long_path += "x.tuvo";
  std::string big = "let i = 0;\n";
  for (int k = 0; k < 1000000; ++k) big += "i = i + 1;\n";
  struct Case {
    std::string source;
    std::string err;
  };
  const std::string at = "main.tuvo:2:8-2:8: error[";
  const std::vector<Case> cases = {
      {"let a = 1;\n" + long_name + "(a);\n",
       "main.tuvo:2:1-2:1: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 1: unknown function " +
           long_name + "\n"},
      {"let a = 1;\nprint(" + long_name + ");\n",
       "main.tuvo:2:7-2:7: error[validation/TUVO_ERR_TYPE]: type error at line 2 column 7: unknown name " +
           long_name + "\n"},
      {"print(1);\nimport \"./pipe.tuvo\" as p;\n",
       at + "parse/TUVO_ERR_PARSE]: parse error at line 2 column 8: cannot read source file " + dir_ +
           "/pipe.tuvo: not a regular file\n"},
      {"print(1);\nimport \"./lib/uses_pipe.tuvo\" as u;\n",
       dir_ + "/lib/uses_pipe.tuvo:2:8-2:8: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 8: cannot "
              "read source file " + dir_ + "/pipe.tuvo: not a regular file\n"},
      {"print(1);\nimport \"./loop_a.tuvo\" as l;\n",
       at + "validation/TUVO_ERR_TYPE]: type error at line 2 column 8: cannot import \"./loop_a.tuvo\": Too many "
            "levels of symbolic links\n"},
      {"print(1);\nimport \"" + long_path + "\" as l;\n",
       at + "validation/TUVO_ERR_TYPE]: type error at line 2 column 8: cannot import \"" + long_path +
           "\": File name too long\n"},
      {big, "main.tuvo:100001: error[TUVO_ERR_LIMIT]: source too large: its bytecode passes the limit of one "
            "chunk, 100000 constants\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 80));
    CliResult r = run_source("main.tuvo", c.source);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A loop whose body holds more tokens than one array_new makes (about 1.2 million) compiles:
// the compiler's token arrays grow past that size.
TEST_F(Compiler, LoopBodiesOfAnyLength) {
  std::string text = "let i = 0;\nlet n = 0;\nwhile (n < 1) {\n";
  for (int k = 0; k < 200000; ++k) text += "i = i + 1;\n";
  text += "n = n + 1;\n}\nprint(i);\n";
  CliResult r = run_source("loop.tuvo", text);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "200000\n");
}

// Function names of any length compile, in the file and in an imported one; a run-time
// report names a long one by its first 48 bytes, "~" and a number.
TEST_F(Compiler, FunctionNamesOfAnyLength) {
  for (size_t n : {63u, 64u, 70u, 2000u}) {
    const std::string name(n, 'f');
    SCOPED_TRACE(n);
    spill(dir_ + "/long.tuvo", "fn " + name + "(a) { return a + 1; }\n");
    CliResult r = run_source("main.tuvo", "import \"./long.tuvo\" as long;\nfn " + name +
                                              "(a) { return long." + name + "(a) * 2; }\nprint(" + name + "(1));\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "4\n");
  }
  CliResult r = run_source("main.tuvo", "fn " + std::string(70, 'g') + "() { assert(false, \"boom\"); }\n" +
                                            std::string(70, 'g') + "();\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find(':')), std::string(48, 'g') + "~1");
}

// `fmt` needs a project, as `doc` does; it formats every file before it replaces any, so a
// failure on a later file leaves the earlier ones as they were.
TEST_F(Compiler, FormatNeedsAProjectAndIsAllOrNothing) {
  const std::string unformatted = "fn  a() {return 1;}\n";
  spill(dir_ + "/loose/src/a.tuvo", unformatted);
  CliResult loose = run_tuvo({"fmt"}, dir_ + "/loose");
  EXPECT_EQ(loose.status, 1);
  EXPECT_EQ(loose.out, "");
  EXPECT_EQ(loose.err, "fmt: tuvo.toml not found\n");
  EXPECT_EQ(slurp(dir_ + "/loose/src/a.tuvo"), unformatted);

  spill(dir_ + "/p/tuvo.toml", "schema = 1\nname = \"p\"\nversion = \"0.1.0\"\nentry = \"src/a.tuvo\"\n");
  spill(dir_ + "/p/src/a.tuvo", unformatted);
  spill(dir_ + "/p/src/b.tuvo", "let x = \"open;\n");
  CliResult failed = run_tuvo({"fmt"}, dir_ + "/p");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "./src/b.tuvo:1:9-1:9: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 9: unterminated string\n");
  EXPECT_EQ(slurp(dir_ + "/p/src/a.tuvo"), unformatted);
  fs::remove(dir_ + "/p/src/b.tuvo");
  CliResult wrote = run_tuvo({"fmt"}, dir_ + "/p");
  EXPECT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "formatted 1 files\n");
  EXPECT_EQ(slurp(dir_ + "/p/src/a.tuvo"), "fn a() { return 1; }\n");
  // A file that cannot be read is named.
  ASSERT_EQ(::mkfifo((dir_ + "/p/src/pipe.tuvo").c_str(), 0600), 0);
  for (const std::string mode : {"fmt", "doc"}) {
    CliResult r = run_tuvo({mode}, dir_ + "/p");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, mode + ": src/pipe.tuvo: error[TUVO_ERR_IO]: TUVO_ERR_IO\n");
  }
}

// A project that builds can be formatted, documented and analysed in symbols mode: every
// mode's limits grow with the project's sources (here about 1.8 MB in eight files, past
// what the machine's default limits let the formatter and the documentation mode read).
TEST_F(Compiler, EveryModeOfAProjectThatBuilds) {
  const std::string project = dir_ + "/big";
  spill(project + "/tuvo.toml", "schema = 1\nname = \"big\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n");
  std::string main = "import \"./lib0.tuvo\" as lib;\n\n";
  for (int i = 0; i < 4500; ++i) {
    main += "fn main_number_" + std::to_string(i) + "(a) { return lib.f0_" + std::to_string(i) + "(a); }\n";
  }
  main += "\nprint(main_number_7(1));\n";
  spill(project + "/src/main.tuvo", main);
  nlohmann::json overlay = nlohmann::json::object();
  overlay[project + "/src/main.tuvo"] = main;
  for (int k = 0; k < 7; ++k) {
    std::string lib;
    for (int i = 0; i < 4500; ++i) {
      lib += "fn f" + std::to_string(k) + "_" + std::to_string(i) + "(a) { return a + " + std::to_string(i) + "; }\n";
    }
    spill(project + "/src/lib" + std::to_string(k) + ".tuvo", lib);
    overlay[project + "/src/lib" + std::to_string(k) + ".tuvo"] = lib;
  }
  CliResult built = run_tuvo({"build"}, project);
  ASSERT_EQ(built.status, 0) << built.err;
  CliResult check = run_tuvo({"fmt", "--check"}, project);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.status, 0);
  CliResult doc = run_tuvo({"doc"}, project);
  EXPECT_EQ(doc.err, "");
  EXPECT_EQ(doc.status, 0);
  EXPECT_TRUE(doc.out.ends_with("## fn main_number_4499(a)\n")) << doc.out.substr(doc.out.size() - 100);

  std::optional<std::string> compiler = cli::find_compiler_bytecode();
  ASSERT_TRUE(compiler);
  spill(dir_ + "/source.tuvo", main);
  spill(dir_ + "/overlay.json", overlay.dump());
  std::optional<cli::CompileError> err = cli::run_compiler(
      *compiler, {"--symbols", dir_ + "/source.tuvo", dir_ + "/symbols.json", project + "/src/main.tuvo",
                  dir_ + "/overlay.json"});
  EXPECT_FALSE(err) << (err ? cli::format_compile_diagnostics(*err) : "");
  auto symbols = nlohmann::json::parse(slurp(dir_ + "/symbols.json"));
  EXPECT_GT(symbols["definitions"].size(), 4500u);
}

// `tuvo test` blames the imported file that holds the error, not the test.
TEST_F(Compiler, TestRunsBlameTheImportedFile) {
  spill(dir_ + "/tuvo.toml", "schema = 1\nname = \"t\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n\n[dependencies]\n");
  spill(dir_ + "/src/stats.tuvo", "fn mean(xs) {\n  return xs[0] +;\n}\n");
  spill(dir_ + "/tests/stats_test.tuvo", "import \"../src/stats.tuvo\" as stats;\n\nprint(stats.mean([1]));\n");
  CliResult r = run_tuvo({"test"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir_ + "/src/stats.tuvo:2:17-2:17: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column "
                          "17: expected expression\n");
}

TEST_F(Compiler, TooManyRegistersIsATypeError) {
  std::string body = "fn wide() {\n";
  for (int i = 0; i < 260; ++i) body += "  let v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  body += "}\n";
  CliResult r = run_source("wide.tuvo", body);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wide.tuvo:258:14-258:14: error[validation/TUVO_ERR_TYPE]: type error at line 258 column 14: function "
                   "needs more than 256 registers\n");
}

// Nesting deeper than the compiler's own call depth allows is a placed parse error, not a
// failed compiler run.
TEST_F(Compiler, DeepNestingIsAParseError) {
  CliResult r = run_source("deep.tuvo", "print(" + std::string(40, '(') + "1" + std::string(40, ')') + ");\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "deep.tuvo:1:18-1:18: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 18: nesting is too "
                   "deep\n");
  r = run_source("ok.tuvo", "print(" + std::string(10, '(') + "1" + std::string(10, ')') + ");\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

// The starter project: its program prints "confirmed" and its test passes.
TEST_F(Compiler, ProjectSkeleton) {
  spill(dir_ + "/tuvo.toml",
        "schema = 1\nname = \"hello-tuvo\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n\n[dependencies]\n");
  spill(dir_ + "/src/belief.tuvo", "fn label() { return \"confirmed\"; }\n");
  spill(dir_ + "/src/main.tuvo", "import \"./belief.tuvo\" as belief;\n\nprint(belief.label());\n");
  spill(dir_ + "/tests/main_test.tuvo",
        "import \"../src/belief.tuvo\" as belief;\n\nassert(belief.label() == \"confirmed\", \"belief label\");\n");
  CliResult r = run_tuvo({"run", "src/main.tuvo"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "confirmed\n");
  r = run_tuvo({"run", "tests/main_test.tuvo"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Compiler, CompileWritesAVerifiedBytecodeFile) {
  spill(dir_ + "/p.tuvo", "print(40 + 2);\n");
  CliResult r = run_tuvo({"compile", "p.tuvo", "-o", "p.tubc"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_tuvo({"verify", "p.tubc"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_tuvo({"run", "p.tubc"}, dir_);
  EXPECT_EQ(r.out, "42\n");
}

// The compiler makes only host calls that keep to the machine (no regular expression, task
// or shared cell), so the loop reads its arrays' locks instead of taking them.
TEST_F(Compiler, TheCompilerKeepsItsArraysPrivate) {
  const std::string bytes = slurp((fs::path(TUVO_BINARY).parent_path() / "tuvo-compiler.tubc").string());
  auto chunk = bytecode::decode_chunk(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(vm::fast_forms_for(std::make_shared<const bytecode::Chunk>(std::move(*chunk)))->private_arrays);
}

// The expander loads a literal operand once on every path: after a join it is loaded again
// unless each path into the join has loaded it (`probe`'s 7 is loaded on one path only).
TEST_F(Compiler, TheExpanderLoadsALiteralOnceOnEveryPath) {
  const std::string expand = (fs::path(TUVO_BINARY).parent_path().parent_path() / "compiler" / "tuvo-expand").string();
  spill(dir_ + "/m.tusm",
        ".main a\n  a = call probe 5\n  print a\n  a = call probe 1\n  print a\n.end\n"
        ".fn probe x\n.var t\n  t = x == 5\n  if t goto skip\n  t = x < 7\nskip:\n  t = x < 7\n"
        "  ifnot t goto no\n  t = x == 5\n  return t\nno:\n  return null\n.end\n");
  ASSERT_EQ(std::system((expand + " " + dir_ + "/out.tusm " + dir_ + "/m.tusm").c_str()), 0);
  std::istringstream text(slurp(dir_ + "/out.tusm"));
  std::map<std::string, int> loads;
  bool in_probe = false;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(".function ", 0) == 0) in_probe = line.rfind(".function probe ", 0) == 0;
    if (in_probe && line.rfind("LOAD_CONST ", 0) == 0) ++loads[line.substr(line.rfind(' ') + 1)];
  }
  EXPECT_EQ(loads["5"], 1);
  EXPECT_EQ(loads["7"], 2);
  CliResult r = run_tuvo({"asm", "out.tusm", "-o", "out.tubc"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tuvo({"run", "out.tubc"}, dir_);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "true\nfalse\n");
}

// The literals a loop's condition and body operate with are loaded once, before the loop, and
// nested loops share them: from the inner loop's start to its jump back nothing is loaded, and
// the outer loop loads only the inner counter's first value (`let k = 0`).
TEST_F(Compiler, LoopLiteralsAreLoadedBeforeTheLoop) {
  const std::string text = listing_of(
      "loop", "let a = [1, 2, 3];\nlet s = 0;\nlet i = 0;\nwhile (i < 2) {\n  let k = 0;\n  while (k < 3) {\n"
              "    s = s + a[k] * 2;\n    k = k + 1;\n  }\n  i = i + 1;\n}\nprint(s);\n");
  const std::vector<std::string> listing = instruction_lines(text);
  ASSERT_FALSE(listing.empty());
  // The loads within each loop, inner loop first (its jump back comes first).
  std::vector<int> loads;
  for (size_t at = 0; at < listing.size(); ++at) {
    const std::string& line = listing[at];
    if (line.compare(5, 5, "JUMP ") != 0) continue;
    const size_t target = std::stoul(line.substr(line.find("-> ") + 3));
    if (target >= at) continue;
    int n = 0;
    for (size_t i = target; i <= at; ++i) n += listing[i].find("LOAD_CONST") != std::string::npos;
    loads.push_back(n);
  }
  EXPECT_EQ(loads, (std::vector<int>{0, 1})) << text;
  CliResult r = run_tuvo({"run", "loop.tubc"}, dir_);
  EXPECT_EQ(r.out, "24\n");
}

// A local bound to an array literal and not assigned since is indexed by whole-number
// literals with ARRAY_GET and ARRAY_SET; where that is not known (another key, an
// assignment on some path, a loop that assigns it later, a shadowing name, a value that is
// not the literal alone, a parameter) the index host calls stay.
TEST_F(Compiler, ArrayLocalsUseTheArrayInstructions) {
  struct Case {
    std::string name;
    std::string source;
    std::string out;
    int gets, sets, host_gets, host_sets;
  };
  const Case cases[] = {
      {"literal keys", "let a = [1, 2, 3];\na[0] = a[2];\nprint(a[0] + a[1.0]);\n", "5\n", 3, 1, 0, 0},
      {"other keys", "let a = [1, 2];\nlet i = 1;\nprint(a[i]);\na[i] = 5;\nprint(a[0 + 1]);\n", "2\n5\n", 0, 0, 2, 1},
      {"assigned", "let a = [1, 2];\na = [3, 4];\nprint(a[0]);\na[1] = 0;\n", "3\n", 0, 0, 1, 1},
      {"assigned in a branch", "let a = [1, 2];\nif (false) { a = 0; }\nprint(a[1]);\n", "2\n", 0, 0, 1, 0},
      {"assigned later in the loop",
       "let a = [1, 2];\nlet i = 0;\nwhile (i < 2) { print(a[0]); a = [5]; i = i + 1; }\nprint(a[0]);\n",
       "1\n5\n5\n", 0, 0, 2, 0},
      {"a loop that does not assign it",
       "let a = [1, 2];\nlet i = 0;\nwhile (i < 2) { a[1] = a[1] + a[0]; i = i + 1; }\nprint(a[1]);\n", "4\n", 3,
       1, 0, 0},
      {"bound in the loop", "let i = 0;\nwhile (i < 2) { let r = [i, 2]; print(r[0] + r[1]); i = i + 1; }\n",
       "2\n3\n", 2, 0, 0, 0},
      {"shadowed",
       "let a = [1, 2];\nif (true) { let a = map_new(\"x\", 3); print(a[\"x\"]); }\nprint(a[1]);\n", "3\n2\n", 1,
       0, 1, 0},
      {"not the literal alone", "let a = [[1, 2]][0];\nprint(a[1]);\nlet b = false && [1];\nprint(b);\n",
       "2\nfalse\n", 0, 0, 2, 0},
      {"parameter", "fn f(a) { return a[0]; }\nprint(f([7]));\n", "7\n", 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listing = listing_of("p", c.source);
    ASSERT_FALSE(listing.empty());
    int gets = 0, sets = 0, host_gets = 0, host_sets = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      gets += line.find(" ARRAY_GET ") != std::string::npos;
      sets += line.find(" ARRAY_SET ") != std::string::npos;
      const bool host = line.find(" HOST_CALL ") != std::string::npos;
      host_gets += host && line.find(" b=11 ") != std::string::npos;
      host_sets += host && line.find(" b=12 ") != std::string::npos;
    }
    EXPECT_EQ(gets, c.gets) << listing;
    EXPECT_EQ(sets, c.sets) << listing;
    EXPECT_EQ(host_gets, c.host_gets) << listing;
    EXPECT_EQ(host_sets, c.host_sets) << listing;
    CliResult r = run_tuvo({"run", "p.tubc"}, dir_);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

// The keys of a loop's array reads are loaded before it, like its operands: the churn loop
// of an array made and read each turn loads nothing in the loop and reads the array where
// it is, as the hand-written loop does.
TEST_F(Compiler, ArrayKeysInALoopAreLoadedBeforeIt) {
  const std::string text = listing_of(
      "churn", "let i = 0;\nlet kept = 0;\nwhile (i < 4) {\n  let a = [i, i + 1, i + 2];\n"
               "  kept = kept + a[2] - a[0];\n  i = i + 1;\n}\nprint(kept);\n");
  const std::vector<std::string> listing = instruction_lines(text);
  ASSERT_FALSE(listing.empty());
  std::map<std::string, int> in_loop = loop_opcodes(listing);
  EXPECT_EQ(in_loop["LOAD_CONST"], 0) << text;
  EXPECT_EQ(in_loop["MOVE"], 1) << text;  // the array's first element
  EXPECT_EQ(in_loop["ARRAY_GET"], 2) << text;
  EXPECT_EQ(in_loop["HOST_CALL"], 0) << text;
  CliResult r = run_tuvo({"run", "churn.tubc"}, dir_);
  EXPECT_EQ(r.out, "8\n");
}

// Literal loads in a loop whose register nothing else in the loop writes are made once
// before it (a call whose row of argument copies holds a string literal gets a row of its
// own for that), and a string literal's load that stays in the loop copies one made before
// it: the compiled map churn (map_new with three string keys, map_get of one) counts no more
// than 5% more instructions than the hand-written assembly, which loads its keys once. Loops that
// assign a local a literal, run no turn, or nest keep their results.
TEST_F(Compiler, LoopLiteralsLoadOnce) {
  const std::string churn =
      "let i = 0;\nlet sum = 0;\nwhile (i < 1000) {\n  let m = map_new(\"a\", i, \"b\", i + 1, \"c\", i);\n"
      "  sum = sum + map_get(m, \"b\");\n  i = i + 1;\n}\nprint(sum);\n";
  const std::vector<std::string> listing = instruction_lines(listing_of("churn", churn));
  ASSERT_FALSE(listing.empty());
  std::map<std::string, int> in_loop = loop_opcodes(listing);
  EXPECT_EQ(in_loop["LOAD_CONST"], 0);
  // The hand-written loop of the same work, its keys loaded once.
  spill(dir_ + "/hand.tusm",
        "LOAD_CONST R0 0\nLOAD_CONST R1 1000\nLOAD_CONST R2 1\nLOAD_CONST R3 0\nLOAD_CONST R10 a\n"
        "LOAD_CONST R12 b\nLOAD_CONST R14 c\nloop:\nCOMPARE R0 < R1 R9\nJUMP_IF_FALSE R9 done\nMOVE R11 R0\n"
        "BINARY R0 + R2 R13\nMOVE R15 R0\nHOST_CALL map_new R10 6 R20\nMOVE R21 R20\nMOVE R22 R12\n"
        "HOST_CALL map_get R21 2 R23\nBINARY R3 + R23 R3\nBINARY R0 + R2 R0\nJUMP loop\ndone:\nPRINT R3\nHALT\n");
  ASSERT_EQ(run_tuvo({"asm", "hand.tusm", "-o", "hand.tubc"}, dir_).status, 0);
  auto counted = [&](const std::string& file, std::string* out) {
    CliResult r = run_tuvo({"run", file, "--stats"}, dir_);
    *out = r.out;
    const size_t at = r.err.find("\"instructions\":");
    return at == std::string::npos ? 0.0 : std::stod(r.err.substr(at + 15));
  };
  std::string compiled_out, hand_out;
  const double compiled = counted("churn.tubc", &compiled_out), hand = counted("hand.tubc", &hand_out);
  EXPECT_EQ(compiled_out, "500500\n");
  EXPECT_EQ(hand_out, compiled_out);
  ASSERT_GT(hand, 0);
  EXPECT_LE(compiled / hand, 1.05) << compiled << " against " << hand;

  expect_outcomes({
      {"let x = 1;\nlet k = 0;\nwhile (k < 0) {\n  x = 5;\n  k = k + 1;\n}\nprint(x);\n", "", "1\n"},
      {"let k = 0;\nwhile (k < 2) {\n  let s = \"v\";\n  let j = 0;\n  while (j < 2) {\n    let t = \"w\";\n"
       "    print(string_concat(s, t));\n    j = j + 1;\n  }\n  s = \"u\";\n  print(s);\n  k = k + 1;\n}\n",
       "", "vw\nvw\nu\nvw\nvw\nu\n"},
      {"let k = 0;\nlet a = \"\";\nwhile (k < 3) {\n  let b = \"x\";\n  a = string_concat(a, b);\n  b = \"y\";\n"
       "  a = string_concat(a, b);\n  k = k + 1;\n}\nprint(a);\n",
       "", "xyxyxy\n"},
  });
}

// A compile's peak resident memory stays within 64 MiB plus 100 bytes per source byte for a
// source of 5,000 small functions: the compiler run starts under that much memory, which
// keeps the collector's heap near it. (Measured in a child of its own, whose only child is
// the compile; the sanitizers' shadow memory would count too, so they skip it.)
TEST_F(Compiler, CompileMemoryGrowsWithTheSource) {
#if defined(TUVO_SANITIZED)
  GTEST_SKIP() << "resident memory includes the sanitizer's";
#endif
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "fn function_number_" + std::to_string(i) + "(a) { return a + " + std::to_string(i) + "; }\n";
  }
  text += "print(function_number_7(1));\n";
  spill(dir_ + "/fns.tuvo", text);
  const long bound_kib = static_cast<long>(((uint64_t{64} << 20) + 100 * text.size()) / 1024);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    CliResult r = run_tuvo({"compile", "fns.tuvo", "-o", "fns.tubc"}, dir_);
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long peak = r.status == 0 ? usage.ru_maxrss : -1;
    ssize_t written = ::write(fds[1], &peak, sizeof peak);
    ::_exit(written == sizeof peak ? 0 : 1);
  }
  ::close(fds[1]);
  long peak = 0;
  ASSERT_EQ(::read(fds[0], &peak, sizeof peak), static_cast<ssize_t>(sizeof peak));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GT(peak, 0) << "the compile failed";
  EXPECT_LE(peak, bound_kib) << "peak " << peak << " KiB";
}

// A generated source of some 3,000 lines compiles within the compiler's default limits.
TEST_F(Compiler, LargeSourceWithinDefaultLimits) {
  std::string text = "fn add(a, b) { return a + b; }\nlet total = 0;\n";
  for (int i = 0; i < 2998; ++i) {
    text += i % 3 == 0 ? "if (total > 1) { total = total + 0; } else { total = total; }\n"
                       : "total = add(total, " + std::to_string(i) + ") * 1 - (2 - 2);\n";
  }
  text += "print(total);\n";
  CliResult r = run_source("big.tuvo", text);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2994003\n");
}

// A source of 20,000 lines that needs more instructions and memory than the machine's
// defaults compiles too: the compiler run's limits grow with the source. (Its lines hold
// no numbers and calls, so the chunk's constant and reference bounds are far off.)
TEST_F(Compiler, LongSourceCompilesPastTheDefaultLimits) {
  std::string text = "let total = 0;\nlet one = 1;\nlet two = 2;\n";
  for (int i = 0; i < 19996; ++i) {
    text += i % 12 == 0 ? "if (total > one) { total = total + two; } else { total = total - one; }\n"
                        : "total = total + one * two - (two - two) + one * (two - one) - two;\n";
  }
  text += "print(total);\n";
  CliResult r = run_source("long.tuvo", text);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "21660\n");
}

// Arguments that are locals in a row, in the parameters' order, are read where they are,
// by program calls, host calls and index reads; any other argument list is copied, the
// copies of a row's first locals made once an argument breaks it. The values are the same
// either way.
TEST_F(Compiler, ArgumentsInARowAreReadInPlace) {
  struct Case {
    std::string name;
    std::string source;
    std::string out;
    int moves;  // MOVE instructions in the listing
  };
  const std::string f = "fn f(a, b, c) { return a * 100 + b * 10 + c; }\n";
  const Case cases[] = {
      {"in a row", f + "let x = 1;\nlet y = 2;\nlet z = 3;\nprint(f(x, y, z));\n", "123\n", 0},
      {"out of order", f + "let x = 1;\nlet y = 2;\nlet z = 3;\nprint(f(y, x, z));\n", "213\n", 3},
      {"broken by a sum", f + "let x = 1;\nlet y = 2;\nlet z = 3;\nprint(f(x, y, z + 1));\n", "124\n", 2},
      {"broken by a literal", f + "let x = 1;\nlet y = 2;\nprint(f(x, y, 7));\n", "127\n", 2},
      {"a local twice", f + "let x = 1;\nlet y = 2;\nprint(f(x, x, y));\n", "112\n", 3},
      {"host call", "let s = \"abcdef\";\nlet i = 1;\nlet j = 4;\nprint(string_slice(s, i, j));\n",
       "bcd\n", 0},
      // The push's result is its receiver, so `a` is still known to hold an array: a[1] is
      // read with ARRAY_GET, without a copy of `a`.
      {"push in place keeps the array",
       "let a = [];\nlet v = 5;\narray_push(a, v);\narray_push(a, v);\nprint(array_length(a));\nprint(a[1]);\n",
       "2\n5\n", 0},
      {"index read in place", "let a = [4, 5, 6];\nlet i = 2;\nlet s = a[i];\nprint(s + a[i]);\n", "12\n", 0},
      {"index read copied", "let a = [4, 5, 6];\nlet t = 0;\nlet i = 1;\nprint(a[i] + a[i + 1]);\n", "11\n", 3},
      {"rows read in place", "let m = [[1, 2], [3, 4]];\nlet i = 1;\nlet k = 0;\nprint(m[i][k]);\n", "3\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listing = listing_of("p", c.source);
    ASSERT_FALSE(listing.empty());
    int moves = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) moves += line.find(" MOVE ") != std::string::npos;
    EXPECT_EQ(moves, c.moves) << listing;
    CliResult r = run_tuvo({"run", "p.tubc"}, dir_);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Compiler, TemporaryFilesGoAfterRunsOfSources) {
  fs::create_directory(dir_ + "/tmp");
  spill(dir_ + "/ok.tuvo", "print(1);\n");
  spill(dir_ + "/fails.tuvo", "assert(false, \"no\");\n");
  spill(dir_ + "/bad.tuvo", "print(;\n");
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"compile", "ok.tuvo", "-o", "ok.tubc"}, 0}, {{"compile", "bad.tuvo", "-o", "bad.tubc"}, 1},
      {{"run", "ok.tuvo"}, 0},   {{"run", "fails.tuvo"}, 1}, {{"run", "bad.tuvo"}, 1}};
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    CliResult r = run_tuvo(args, dir_);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
  }
  EXPECT_TRUE(fs::exists(dir_ + "/ok.tubc"));
  EXPECT_FALSE(fs::exists(dir_ + "/bad.tubc"));
}

// Symbols mode: definitions and references of the document (analysed as the file at the
// document's path) and of its imports, the overlay's text winning over the disk.
TEST_F(Compiler, SymbolsMode) {
  const std::string doc = dir_ + "/main.tuvo";
  const std::string lib = dir_ + "/belief.tuvo";
  spill(lib, "fn label() { return \"disk\"; }\n");
  const std::string lib_text = "fn label() { return \"over\"; }\nfn pick(a, b) { return b; }\n";
  const std::string text =
      "import \"./belief.tuvo\" as belief;\nfn twice(x) {\n  let y = x + x;\n  return y;\n}\nlet z = twice(2);\n"
      "print(belief.label());\n";
  spill(dir_ + "/work/source.tuvo", text);
  spill(doc, "this text is not read");
  nlohmann::json overlay = {{lib, lib_text}};
  spill(dir_ + "/work/overlay.json", overlay.dump());
  CliResult r = run_tuvo({"run", std::string(TUVO_BINARY).substr(0, std::string(TUVO_BINARY).rfind('/')) +
                                     "/tuvo-compiler.tubc",
                          "--", "--symbols", "work/source.tuvo", "work/symbols.json", doc, "work/overlay.json"},
                         dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json got = nlohmann::json::parse(slurp(dir_ + "/work/symbols.json"));

  auto sym = [](std::string id, std::string name, std::string kind, std::string path, int line, int column) {
    nlohmann::json j = {{"identity", id}, {"name", name}, {"kind", kind}, {"path", path}, {"line", line},
                        {"column", column}};
    return j;
  };
  const std::string fn_twice = "function:" + doc + ":twice", fn_label = "function:" + lib + ":label";
  const std::string x = "local:" + doc + ":2:10:x", y = "local:" + doc + ":3:7:y";
  const std::string alias = "module:" + doc + ":belief";
  nlohmann::json definitions = nlohmann::json::array({
      sym(fn_twice, "twice", "function", doc, 2, 4),
      sym(fn_label, "label", "function", lib, 1, 4),
      sym("function:" + lib + ":pick", "pick", "function", lib, 2, 4),
      sym("local:" + lib + ":2:9:a", "a", "parameter", lib, 2, 9),
      sym("local:" + lib + ":2:12:b", "b", "parameter", lib, 2, 12),
      sym(alias, "belief", "module", doc, 1, 27),
      sym(x, "x", "parameter", doc, 2, 10),
      sym(y, "y", "variable", doc, 3, 7),
      sym("local:" + doc + ":6:5:z", "z", "variable", doc, 6, 5),
  });
  nlohmann::json references = nlohmann::json::array({
      sym("local:" + lib + ":2:12:b", "b", "", lib, 2, 24),
      sym(x, "x", "", doc, 3, 11),
      sym(x, "x", "", doc, 3, 15),
      sym(y, "y", "", doc, 4, 10),
      sym(fn_twice, "twice", "", doc, 6, 9),
      sym(alias, "belief", "", doc, 7, 7),
      sym(fn_label, "label", "", doc, 7, 14),
  });
  EXPECT_EQ(got["definitions"], definitions) << got.dump(1);
  EXPECT_EQ(got["references"], references) << got.dump(1);
  ASSERT_EQ(got["reserved"].size(), 43u);
  EXPECT_EQ(got["reserved"][0], "fn");
  EXPECT_EQ(got["reserved"][42], "print");

  // Every span holds the symbol's name in the file's text.
  std::map<std::string, std::string> texts = {{doc, text}, {lib, lib_text}};
  for (const auto& list : {got["definitions"], got["references"]}) {
    for (const auto& s : list) {
      std::istringstream in(texts.at(s["path"].get<std::string>()));
      std::string line;
      for (int i = 0; i < s["line"].get<int>(); ++i) std::getline(in, line);
      EXPECT_EQ(line.substr(s["column"].get<size_t>() - 1, s["name"].get<std::string>().size()), s["name"]) << s;
    }
  }
}

TEST_F(Compiler, SymbolsModeReportsSourceErrors) {
  spill(dir_ + "/source.tuvo", "let = 1;\n");
  spill(dir_ + "/overlay.json", "{}");
  const std::string compiler = std::string(TUVO_BINARY).substr(0, std::string(TUVO_BINARY).rfind('/')) +
                               "/tuvo-compiler.tubc";
  CliResult r = run_tuvo({"run", compiler, "--", "--symbols", "source.tuvo", "syms.json", dir_ + "/doc.tuvo",
                          "overlay.json"},
                         dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parse error at line 1 column 5: expected identifier"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/syms.json"));
}

}  // namespace
}  // namespace tuvo::testing::compiler_test

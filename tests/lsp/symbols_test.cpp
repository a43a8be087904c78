// Compiler symbols, span checks, ranges and diagnostics, with a stand-in for the compiler.
#include "lsp/symbols.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lsp/json_bridge.hpp"
#include "lsp/temp_dir.hpp"

namespace tuvo::lsp::symbols_test {
namespace {

using nlohmann::json;
using testing::TempDir;

// Builds an LSP range: lines and characters count from 0 and the end is exclusive, so `range(2, 4,
// 2, 5)` covers one character on the third line.
json range(uint64_t l0, uint64_t c0, uint64_t l1, uint64_t c1) {
  return json{{"start", {{"line", l0}, {"character", c0}}}, {"end", {{"line", l1}, {"character", c1}}}};
}

TEST(CompilerDiagnostics, PlacesPrefixedFailuresAndFallsBackToTheFileStart) {
  struct Case {
    std::string failure, text;
    json range;
    std::string message;
  } cases[] = {
      {"parse error at line 3 column 5: d", "a\nb\nabcdefg\n", range(2, 4, 2, 5), "d"},
      {"type error at line 0 column 0: t", "x", range(0, 0, 0, 1), "t"},
      {"lex error at line 1 column 99: past", "abc", range(0, 3, 0, 4), "past"},
      // Column 3 falls inside the two-byte "é" that starts at byte 1.
      {"parse error at line 1 column 3: mid", "aéb", range(0, 1, 0, 2), "mid"},
      {"parse error at line 9 column 2: beyond", "a", range(8, 0, 8, 1), "beyond"},
      {"parse error at line +2 column 1: plus", "a\nb", range(1, 0, 1, 1), "plus"},
      {"parse error at line x column 1: bad", "a", range(0, 0, 0, 1), "parse error at line x column 1: bad"},
      {"compiler analysis failed", "a", range(0, 0, 0, 1), "compiler analysis failed"},
      {"source unavailable", "", range(0, 0, 0, 1), "source unavailable"},
  };
  for (const Case& c : cases) {
    json d = library_value(parse_compiler_diagnostics(c.failure, c.text));
    // Comparing the whole object also fails on a member that is added or lost, not just on a wrong
    // range.
    EXPECT_EQ(d, (json{{"range", c.range}, {"severity", 1}, {"message", c.message}})) << c.failure;
  }
}

Symbol sym(std::string name, uint64_t line, uint64_t column) {
  Symbol s;
  // The identity must be built before the next statement moves `name` away.
  s.identity = "id:" + name;
  s.name = std::move(name);
  s.path = "/w/a.tuvo";
  s.line = line;
  s.column = column;
  return s;
}

TEST(SymbolSpan, ChecksLineColumnAndName) {
  // The span is a pair of byte offsets, end exclusive: "é" takes two bytes, hence {0, 2}.
  // `symbol_range` turns the same span into characters, where "é" counts as one, hence 0 to 1.
  auto two = check_symbol_span("é = 1", sym("é", 1, 1));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(library_value(*symbol_range("é = 1", sym("é", 1, 1))), range(0, 0, 0, 1));

  struct Case {
    Symbol symbol;
    std::string error;
  } cases[] = {
      {sym("a", 0, 1), "invalid symbol line"},
      {sym("a", 3, 1), "invalid symbol line"},
      {sym("a", 1, 0), "invalid symbol column"},
      {sym("b", 1, 1), "compiler source span disagrees for b"},
      {sym("ab", 2, 1), "compiler source span disagrees for ab"},
      {sym("\xA9", 1, 2), "compiler source span disagrees for \xA9"},
  };
  for (const Case& c : cases) {
    auto r = check_symbol_span("aé\nx", c.symbol);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The start offset would be UINT64_MAX - 1, and adding the two bytes of "ab" wraps round to 0.
  // Such a span gets an error of its own instead of being compared with the text.
  Symbol huge = sym("ab", 1, UINT64_MAX);
  EXPECT_EQ(check_symbol_span("ab", huge).error(), "invalid symbol span");
}

TEST(SymbolLocation, NeedsTheSourceOfItsPath) {
  SourceSet set{{"/w/a.tuvo", "let a = 1;"}};
  // Column 5 is byte offset 4, the "a" after "let ", so the range runs from 4 to 5.
  EXPECT_EQ(library_value(lsp_symbol_location(set, sym("a", 1, 5)).value()),
            (json{{"uri", "file:///w/a.tuvo"}, {"range", range(0, 4, 0, 5)}}));
  // The same name and place under a path that is not a key of the set must fail, even though the
  // text of the other file would match.
  Symbol other = sym("a", 1, 5);
  other.path = "/w/b.tuvo";
  EXPECT_EQ(lsp_symbol_location(set, other).error(), "symbol source is unavailable");
}

TEST(DecodeSymbols, OptionalMembersAndReaderErrors) {
  // `kind` and `reserved` are left out and come back empty, the unknown `extra` is ignored, and
  // blanks around the object are accepted.
  auto ok = decode_symbols(
      R"( {"definitions":[{"identity":"i","name":"n","path":"/p","line":1,"column":2,"extra":0}],"references":[]} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->reserved.empty());
  // Stops the test here on a wrong size, since the next checks index element 0.
  ASSERT_EQ(ok->definitions.size(), 1u);
  EXPECT_EQ(ok->definitions[0].kind, "");
  EXPECT_EQ(ok->definitions[0].column, 2u);

  // `definitions` is required, unlike `reserved`. The error must name the member and still carry a
  // place.
  auto missing = decode_symbols("{\"references\":[]}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("definitions"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find(" at line 1 column "), std::string::npos) << missing.error();

  // The stray comma sits on the second line, which shows that the reported line follows newlines
  // in the input.
  auto malformed = decode_symbols("{\n  \"references\": [,]}");
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().find(" at line 2 column "), std::string::npos) << malformed.error();

  // Lines are unsigned, so -1 is refused instead of wrapping to a huge number.
  auto wrong = decode_symbols(R"({"definitions":[{"identity":"i","name":"n","path":"/p","line":-1,"column":2}],"references":[]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("line"), std::string::npos);
}

// Syntax errors carry the JSON library's own text with the place appended, so these strings depend
// on its wording. A wrong type is found after parsing and is placed one past the end: the third
// text has 50 bytes, hence column 51. That text also shows that the later of two equal keys
// counts, because the list is replaced by 5.
TEST(DecodeSymbols, ReaderTextsAndPlaces) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      // The text ended early: the place is one past its last byte.
      {"{", "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
            "object key - unexpected end of input; expected string literal at line 1 column 2"},
      {"[1,\n x]", "[json.exception.parse_error.101] parse error at line 2, column 2: syntax error while parsing "
                   "value - invalid literal; last read: '1,<U+000A> x' at line 2 column 2"},
      {"{\"references\":[],\"definitions\":[],\"definitions\":5}",
       "invalid type for `definitions`, expected a list at line 1 column 51"},
      // A number beyond the floats is refused like any other reader fault.
      {"1e400", "[json.exception.out_of_range.406] number overflow parsing '1e400' at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto r = decode_symbols(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes;
  }
}

// A stand-in compiler: writes the symbols text prepared for the document path and records
// what it saw of its temporary files.
struct FakeCompiler {
  std::string dir;
  std::map<std::string, std::string> answers;  // document path -> symbols JSON
  CompilerRun::Outcome outcome = CompilerRun::Outcome::Finished;
  std::string message;
  std::vector<std::vector<std::string>> calls;
  // Three values a run: permission bits of the source file, then of the overlays file (0 if
  // missing), then 1 or 0 for whether the symbols file existed already.
  std::vector<unsigned> modes;
  std::vector<std::string> overlays;
  // Keeps temporary names distinct when one prefix is asked for again.
  int counter = 0;

  // The callbacks capture `this`, so the fake must outlive the host it returns.
  CompilerHost host() {
    return CompilerHost{
        "/compiler.tubc",
        [this](const std::string&, const std::vector<std::string>& args) {
          calls.push_back(args);
          struct stat st{};
          // Arguments 1 and 4 are the input files, 2 is where the symbols go and 3 is the document
          // path.
          for (size_t i : {size_t{1}, size_t{4}}) {
            modes.push_back(::stat(args[i].c_str(), &st) == 0 ? (st.st_mode & 0777) : 0);
          }
          modes.push_back(::stat(args[2].c_str(), &st) == 0 ? 1 : 0);  // the symbols file is not made
          // The overlays have to be read during the run, because the caller removes its temporary
          // files afterwards.
          std::ifstream in(args[4]);
          overlays.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          // A path without an answer still gets a file, an empty one, because `answers[...]`
          // inserts an empty string. Other outcomes write nothing.
          if (outcome == CompilerRun::Outcome::Finished) std::ofstream(args[2]) << answers[args[3]];
          return CompilerRun{outcome, message};
        },
        [this](std::string_view prefix) { return dir + "/" + std::string(prefix) + "-" + std::to_string(counter++); }};
  }
};

TEST(CompilerSymbols, RunsWithPrivateFilesAndRemovesThem) {
  TempDir tmp;
  FakeCompiler fake;
  fake.dir = tmp.path();
  fake.answers["/w/a.tuvo"] = R"({"definitions":[],"references":[],"reserved":["fn"]})";
  SourceSet set{{"/w/a.tuvo", "a"}, {"/w/b/c.tuvo", "é\"\n"}};
  auto r = compiler_symbols(fake.host(), "/w/a.tuvo", set);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->reserved, std::vector<std::string>{"fn"});
  ASSERT_EQ(fake.calls.size(), 1u);
  const auto& args = fake.calls[0];
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--symbols");
  EXPECT_EQ(args[3], "/w/a.tuvo");
  EXPECT_NE(args[1].find("tuvo-lsp-source"), std::string::npos);
  EXPECT_NE(args[2].find("tuvo-lsp-symbols"), std::string::npos);
  EXPECT_NE(args[4].find("tuvo-lsp-overlays"), std::string::npos);
  // Both input files are readable and writable by the owner alone, and the symbols file did not
  // exist before the run.
  EXPECT_EQ(fake.modes, (std::vector<unsigned>{0600, 0600, 0}));
  // The overlays form one JSON object from path to text, holding every file of the set. The quote
  // and the newline are escaped while "é" stays as raw UTF-8.
  EXPECT_EQ(fake.overlays[0], "{\"/w/a.tuvo\":\"a\",\"/w/b/c.tuvo\":\"é\\\"\\n\"}");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(CompilerSymbols, FailureOutcomes) {
  TempDir tmp;
  FakeCompiler fake;
  fake.dir = tmp.path();
  SourceSet set{{"/w/a.tuvo", "a"}};
  // A document missing from the set is refused before the compiler is started, as the empty call
  // list shows.
  EXPECT_EQ(compiler_symbols(fake.host(), "/w/other.tuvo", set).error(), "source unavailable");
  EXPECT_TRUE(fake.calls.empty());
  // Overlay texts go to the compiler as JSON, which a text that is not UTF-8 cannot be.
  SourceSet raw{{"/w/a.tuvo", "a"}, {"/w/b.tuvo", "b\xff"}};
  // The bad text belongs to another file than the requested one, yet it stops the run, since the
  // whole set is sent. "b" is index 0, so FF is at index 1.
  EXPECT_EQ(compiler_symbols(fake.host(), "/w/a.tuvo", raw).error(),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_TRUE(fake.calls.empty());

  fake.outcome = CompilerRun::Outcome::RuntimeError;
  fake.message = "parse error at line 1 column 1: x";
  EXPECT_EQ(compiler_symbols(fake.host(), "/w/a.tuvo", set).error(), fake.message);
  // `fake.message` is still set here, but a failed outcome reports the fixed text, while a runtime
  // error passes its message through.
  fake.outcome = CompilerRun::Outcome::Failed;
  EXPECT_EQ(compiler_symbols(fake.host(), "/w/a.tuvo", set).error(), "compiler analysis failed");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // A finished run that wrote nothing: the system's text for the missing file.
  fake.outcome = CompilerRun::Outcome::Finished;
  fake.answers.clear();
  CompilerHost host = fake.host();
  // Copies the callback before `host.run` is replaced; the wrapper would otherwise end up calling
  // itself.
  auto inner = host.run;
  host.run = [&](const std::string& c, const std::vector<std::string>& a) {
    CompilerRun r = inner(c, a);
    // The fake creates the output even without an answer, so it has to be deleted to get a missing
    // file and not an empty one.
    std::filesystem::remove(a[2]);
    return r;
  };
  auto missing = compiler_symbols(host, "/w/a.tuvo", set);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tuvo::lsp::symbols_test

// Regular expressions: compile messages, the matching rules, the one-pass search against the
// restart algorithm, and search against glibc's POSIX matcher.
#include <regex.h>

#include <fstream>
#include <random>
#include <string>

#include "vm/builtins/regex.hpp"
#include "vm/collector/collector.hpp"
#include "fixtures/peak_resident.hpp"
#include "text_call_fixture.hpp"

namespace tuvo::vm::testing::regex_test {
namespace {

using builtins::regex_compile_pattern;
using builtins::RegexMatcher;

class RegexTest : public TextCallTest {
 protected:
  // Compiles through the host call; the regex value, or the failure message in *message.
  Slot compile(std::string_view pattern, std::string* message = nullptr) {
    Slot out;
    EXPECT_EQ(call("regex_compile", {str(pattern)}, &out), ErrorCode::Ok);
    auto pair = elements(out);
    EXPECT_EQ(pair.size(), 2u);
    if (!pair[0].value.as_bool()) {
      if (message) {
        *message = std::string(pair[1].value.string_view());
      } else {
        ADD_FAILURE() << pattern << ": " << pair[1].value.string_view();
      }
      return Slot();
    }
    EXPECT_TRUE(pair[1].value.is(Variant::Regex));
    return pair[1];
  }
  std::string error_of(std::string_view pattern) {
    std::string m;
    Slot r = compile(pattern, &m);
    EXPECT_TRUE(r.value.is_null()) << pattern << " compiled";
    return m;
  }
  // "start,end,text" of a search or match, or "none".
  std::string run(std::string_view op, std::string_view pattern, std::string_view text) {
    Slot re = compile(pattern);
    Slot out;
    EXPECT_EQ(call(op, {re, str(text)}, &out), ErrorCode::Ok);
    auto pair = elements(out);
    if (!pair[0].value.as_bool()) {
      EXPECT_EQ(pair[1].value.string_view(), "no match");
      return "none";
    }
    SharedMap& m = *pair[1].value.get<Variant::Map>();
    const auto& e = m.object.entries;
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].key->view(), "start");
    EXPECT_EQ(e[1].key->view(), "end");
    EXPECT_EQ(e[2].key->view(), "text");
    return std::to_string(int64_t(e[0].value.value.as_number())) + "," +
           std::to_string(int64_t(e[1].value.value.as_number())) + "," +
           std::string(e[2].value.value.string_view());
  }
  std::string replace(std::string_view pattern, std::string_view text, std::string_view with) {
    return this->text("regex_replace", {compile(pattern), str(text), str(with)});
  }
};

TEST_F(RegexTest, CompileMessages) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  for (const Case& c : {Case{"a)", "unmatched ')'"}, Case{"(a", "unterminated group"},
                        Case{"a**", "dangling metacharacter"}, Case{"*a", "dangling metacharacter"},
                        Case{"a|*", "dangling metacharacter"}, Case{"()+*", "dangling metacharacter"},
                        Case{"(*a)", "dangling metacharacter"}, Case{"a\\", "trailing backslash"},
                        Case{"[abc", "unterminated character class"},
                        Case{"[]", "unterminated character class"},
                        Case{"[z-a]", "invalid range in character class"},
                        Case{"(a))(", "unmatched ')'"}, Case{"(a**", "dangling metacharacter"}}) {
    EXPECT_EQ(error_of(c.pattern), c.message) << c.pattern;
  }
  EXPECT_EQ(error_of(std::string(1001, '(') + "a" + std::string(1001, ')')),
            "pattern nests too deeply");
  compile(std::string(1000, '(') + "a" + std::string(1000, ')'));
  compile("x[ab]");
  EXPECT_EQ(call("regex_compile", {num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("regex_match", {str("a"), str("a")}), ErrorCode::Type);
  EXPECT_EQ(call("regex_replace", {compile("a"), str("a")}), ErrorCode::Type);
}

TEST_F(RegexTest, MatchingRules) {
  struct Case {
    const char* op;
    const char* pattern;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"regex_match", "", "", "0,0,"},
      {"regex_search", "", "abc", "0,0,"},
      {"regex_match", "a*", "aaa", "0,3,aaa"},
      {"regex_match", "a*", "aab", "none"},
      {"regex_search", "a*", "baa", "0,0,"},
      {"regex_search", "ab|abcd", "xabcde", "1,5,abcd"},
      {"regex_search", "abcd|ab", "xabcde", "1,5,abcd"},
      {"regex_search", "^b", "ab", "none"},
      {"regex_search", "a$", "a\n", "none"},
      {"regex_search", "a$", "ba", "1,2,a"},
      {"regex_search", ".", "\n", "none"},
      {"regex_search", "[^a]", "\n", "0,1,\n"},
      {"regex_search", "\\d", "1d", "1,2,d"},
      {"regex_search", "\\.", "a.", "1,2,."},
      {"regex_match", "[a-]", "-", "0,1,-"},
      {"regex_match", "[a-]", "a", "0,1,a"},
      {"regex_match", "[]a]", "]", "0,1,]"},
      {"regex_match", "[]a]", "a", "0,1,a"},
      {"regex_match", "[^]a]", "b", "0,1,b"},
      {"regex_match", "[a\\]", "\\", "0,1,\\"},
      {"regex_match", "(a|b)*", "abba", "0,4,abba"},
      {"regex_match", "(ab)+", "abab", "0,4,abab"},
      {"regex_match", "(ab)+", "aba", "none"},
      {"regex_match", "a*|b", "", "0,0,"},
      {"regex_match", "a*|b", "b", "0,1,b"},
      {"regex_match", "a*|b", "aa", "0,2,aa"},
      {"regex_match", "a{2}", "a{2}", "0,4,a{2}"},
      {"regex_match", "a|b|c", "c", "0,1,c"},
      {"regex_match", "(a|)+b", "aab", "0,3,aab"},
      {"regex_match", "x(a|bc)?y", "xbcy", "0,4,xbcy"},
      {"regex_match", "x(a|bc)?y", "xy", "0,2,xy"},
      {"regex_search", "^*", "b", "0,0,"},
      {"regex_search", "$", "ab", "2,2,"},
      {"regex_search", "(^a|b)+", "abab", "0,2,ab"},
      {"regex_search", ".", "\xC3\xA9", "0,1,\xEF\xBF\xBD"},
      {"regex_search", "b+", "aabbbcbb", "2,5,bbb"},
      {"regex_search", "abc|bcd", "abcd", "0,3,abc"},
      {"regex_search", "xyz", std::string(10000, 'x') + "xyz", "10000,10003,xyz"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.op, c.pattern, c.text), c.want) << c.pattern;
}

TEST_F(RegexTest, Replace) {
  EXPECT_EQ(replace("a", "banana", "xy"), "bxynxynxy");
  EXPECT_EQ(replace("x*", "ab", "-"), "-a-b-");
  EXPECT_EQ(replace("x*", "", "-"), "-");
  EXPECT_EQ(replace("an", "banana", "$1"), "b$1$1a");
  EXPECT_EQ(replace("q", "banana", "z"), "banana");
  EXPECT_EQ(replace("^a", "aaa", "b"), "baa");
  EXPECT_EQ(replace("a*", "baaac", "-"), "-b--c-");
  // A lone byte of a character replaced gives U+FFFD for the other byte.
  EXPECT_EQ(replace("\xA9", "\xC3\xA9", "e"), "\xEF\xBF\xBD" "e");
}

TEST_F(RegexTest, ResultsOverTheBudgetFail) {
  Slot re = compile("a+");
  Slot text = str(std::string(5000, 'a'));
  ASSERT_EQ(heap_set_limit(*vm().heap, heap_used(*vm().heap) + 64), ErrorCode::Ok);
  EXPECT_EQ(call("regex_search", {re, text}), ErrorCode::Oom);
  EXPECT_EQ(call("regex_replace", {re, text, str("b")}), ErrorCode::Oom);
}

using ::tuvo::testing::peak_resident;
using ::tuvo::testing::reset_peak_resident;

// Compiling keeps scratch outside the budget: a pattern whose scratch could exceed what the
// budget has left is refused with 16 before any of it is made, and what a compile that fits
// makes stays within the bound it is checked against, for every shape of pattern.
TEST_F(RegexTest, CompileScratchIsBoundedByTheRemainingBudget) {
  const uint64_t n = 400'000;
  struct Shape {
    const char* name;
    std::string unit;  // repeated up to about n bytes
  };
  const Shape shapes[] = {{"literals", "a"},    {"groups", "()"},  {"alternatives", "a|"},
                          {"stars", "a*"},      {"classes", "[a]"}, {"quantified groups", "(a|b)*"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string pattern;
    while (pattern.size() + shape.unit.size() <= n) pattern += shape.unit;
    if (pattern.back() == '|') pattern += 'a';
    Slot arg = str(pattern);
    const uint64_t bound = pattern.size() * builtins::kRegexCompileBytesPerPatternByte;

    // One byte short of the bound: refused, nothing charged or kept. (What earlier shapes
    // left is collected first, so the room is exactly what is set.)
    ASSERT_EQ(collect_garbage(vm()), ErrorCode::Ok);
    heap_sweep(*vm().heap);
    const uint64_t used = heap_used(*vm().heap);
    ASSERT_EQ(heap_set_limit(*vm().heap, used + bound - 1), ErrorCode::Ok);
    EXPECT_EQ(call("regex_compile", {arg}), ErrorCode::Oom);
    EXPECT_EQ(heap_used(*vm().heap), used);

    // With room for the bound it compiles, and the process grows by less than the bound.
    ASSERT_EQ(heap_set_limit(*vm().heap, used + bound), ErrorCode::Ok);
    const bool measured = reset_peak_resident();
    const uint64_t before = peak_resident();
    Slot out;
    ASSERT_EQ(call("regex_compile", {arg}, &out), ErrorCode::Ok);
    if (measured && before != 0) {
      EXPECT_LT(peak_resident() - before, bound);
    }
    EXPECT_TRUE(elements(out)[0].value.as_bool());
    ASSERT_EQ(heap_set_limit(*vm().heap, kDefaultHeapLimit), ErrorCode::Ok);
  }
}

// A random pattern over the syntax both engines read the same way: letters, '.', letter
// classes, groups, alternation and the three quantifiers; no empty alternatives, no anchors.
std::string random_pattern(std::mt19937_64& rng, int depth) {
  std::string out;
  const int alternatives = rng() % 4 == 0 ? 2 : 1;
  for (int a = 0; a < alternatives; ++a) {
    if (a > 0) out += '|';
    const int pieces = 1 + int(rng() % 3);
    for (int i = 0; i < pieces; ++i) {
      const int kind = int(rng() % 10);
      if (kind < 5) {
        out += char('a' + rng() % 3);
      } else if (kind == 5) {
        out += '.';
      } else if (kind == 6) {
        out += rng() % 2 ? "[ab]" : "[^a]";
      } else if (kind == 7) {
        out += "[a-b]";
      } else if (depth < 3) {
        out += "(" + random_pattern(rng, depth + 1) + ")";
      } else {
        out += 'b';
      }
      const int q = int(rng() % 6);
      if (q == 0) out += '*';
      if (q == 1) out += '+';
      if (q == 2) out += '?';
    }
  }
  return out;
}

std::string random_text(std::mt19937_64& rng) {
  std::string t;
  const int n = int(rng() % 12);
  for (int i = 0; i < n; ++i) t += char('a' + rng() % 4);
  return t;
}

// The search by restarting the anchored run at every offset: the reference.
bool restart_search(RegexMatcher& m, std::string_view text, uint64_t from, uint64_t* s,
                    uint64_t* e) {
  for (uint64_t start = from; start <= text.size(); ++start) {
    if (m.find(text, start, e)) {
      *s = start;
      return true;
    }
  }
  return false;
}

TEST(RegexSearch, OnePassEqualsRestarts) {
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 4000; ++i) {
    std::string pattern = random_pattern(rng, 0);
    // Anchors and empty alternatives too: this comparison is ours alone.
    if (rng() % 4 == 0) pattern = "^" + pattern;
    if (rng() % 4 == 0) pattern += "$";
    if (rng() % 8 == 0) pattern += "|";
    auto compiled = regex_compile_pattern(pattern);
    ASSERT_TRUE(compiled.ok) << pattern << ": " << compiled.message;
    RegexMatcher m(compiled.program);
    for (int k = 0; k < 5; ++k) {
      const std::string text = random_text(rng);
      const uint64_t from = text.empty() ? 0 : rng() % (text.size() + 1);
      uint64_t s1 = 0, e1 = 0, s2 = 0, e2 = 0;
      const bool f1 = m.search(text, from, &s1, &e1);
      const bool f2 = restart_search(m, text, from, &s2, &e2);
      ASSERT_EQ(f1, f2) << pattern << " on " << text << " from " << from;
      if (f1) {
        ASSERT_EQ(s1, s2) << pattern << " on " << text;
        ASSERT_EQ(e1, e2) << pattern << " on " << text;
      }
    }
  }
}

// Texts long enough for the pair skip, with matches rare: the skip must never pass over a
// position where a match begins, nor one where a one-byte match ends at the text's last byte.
TEST(RegexSearch, PairSkipOverLongTextsEqualsRestarts) {
  std::mt19937_64 rng(4242);
  const char* fixed[] = {"ab", "a", "a$", "ba|c", "(ab|cd)[a-d]+a", "b.", "[bc]a?", "d*", "ad|a"};
  for (int i = 0; i < 600; ++i) {
    std::string pattern = i < int(std::size(fixed)) ? fixed[i] : random_pattern(rng, 0);
    if (i >= int(std::size(fixed)) && rng() % 4 == 0) pattern += "$";
    auto compiled = regex_compile_pattern(pattern);
    ASSERT_TRUE(compiled.ok) << pattern << ": " << compiled.message;
    RegexMatcher m(compiled.program);
    // The matcher builds its pair table once its skips have passed enough bytes.
    uint64_t ws = 0, we = 0;
    (void)m.search(std::string(builtins::kRegexPairBuildAfterSkipped + 2, 'x'), 0, &ws, &we);
    for (int k = 0; k < 3; ++k) {
      // Mostly a byte no pattern names, so the skip runs long.
      std::string text(300 + rng() % 200, 'x');
      const int planted = int(rng() % 4);
      for (int j = 0; j < planted; ++j) text[rng() % text.size()] = char('a' + rng() % 4);
      if (rng() % 2) text.back() = char('a' + rng() % 4);
      uint64_t from = 0, s1 = 0, e1 = 0, s2 = 0, e2 = 0;
      for (int round = 0; round < 4 && from <= text.size(); ++round) {
        const bool f1 = m.search(text, from, &s1, &e1);
        const bool f2 = restart_search(m, text, from, &s2, &e2);
        ASSERT_EQ(f1, f2) << pattern << " on " << text << " from " << from;
        if (!f1) break;
        ASSERT_EQ(s1, s2) << pattern << " on " << text << " from " << from;
        ASSERT_EQ(e1, e2) << pattern << " on " << text << " from " << from;
        from = e1 > s1 ? e1 : s1 + 1;
      }
    }
  }
}

// A search that finds its match a few bytes in costs the same whatever follows: on two fresh
// machines, the same heap figures (no scratch sized by the rest) and the same match.
TEST(RegexSearch, CostsWhatItsMatchCostsWhateverFollows) {
  struct Figures {
    uint64_t allocations = 0;  // growth steps of the heap during the call
    uint64_t peak = 0;         // the most the call had charged at once
    std::string first;
  };
  auto search = [](const std::string& text) {
    auto vm = machine(make_chunk({ins(Opcode::HALT)}));
    auto call = [&](std::string_view name, std::vector<Slot> args, Slot& out) {
      return dispatch_host_call(*vm, *bytecode::host_call_index(name), args.data(), args.size(),
                                out);
    };
    auto str = [&](std::string_view t) { return Slot(Value::string(*new_string(*vm->heap, t))); };
    Slot re, out;
    EXPECT_EQ(call("regex_compile", {str("[a-z]+")}, re), ErrorCode::Ok);
    Slot arg = str(text);
    Heap& heap = *vm->heap;
    const uint64_t allocations = heap.allocations;
    const uint64_t used = heap_used(heap);
    heap.peak = used;
    EXPECT_EQ(call("regex_search", {TextCallTest::elements(re)[1], arg}, out), ErrorCode::Ok);
    Figures f{heap.allocations - allocations, heap.peak - used, ""};
    SharedMap& match = *TextCallTest::elements(out)[1].value.get<Variant::Map>();
    f.first = std::string(match.object.entries[2].value.value.string_view());
    return f;
  };
  std::string rest;
  while (rest.size() < 200'000) rest += " the rest of the text";
  const Figures shortly = search("  word ends");
  const Figures long_rest = search("  word ends" + rest);
  EXPECT_EQ(shortly.first, "word");
  EXPECT_EQ(long_rest.first, "word");
  EXPECT_EQ(long_rest.allocations, shortly.allocations);
  EXPECT_EQ(long_rest.peak, shortly.peak);
}

TEST(RegexSearch, AgreesWithGlibc) {
  std::mt19937_64 rng(77);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string pattern = random_pattern(rng, 0);
    auto compiled = regex_compile_pattern(pattern);
    ASSERT_TRUE(compiled.ok) << pattern;
    regex_t posix;
    ASSERT_EQ(regcomp(&posix, pattern.c_str(), REG_EXTENDED), 0) << pattern;
    RegexMatcher m(compiled.program);
    for (int k = 0; k < 5; ++k) {
      const std::string text = random_text(rng);
      regmatch_t match[1];
      const bool theirs = regexec(&posix, text.c_str(), 1, match, 0) == 0;
      uint64_t s = 0, e = 0;
      const bool ours = m.search(text, 0, &s, &e);
      ASSERT_EQ(ours, theirs) << pattern << " on " << text;
      if (ours) {
        EXPECT_EQ(int64_t(s), int64_t(match[0].rm_so)) << pattern << " on " << text;
        EXPECT_EQ(int64_t(e), int64_t(match[0].rm_eo)) << pattern << " on " << text;
      }
      ++compared;
    }
    regfree(&posix);
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace tuvo::vm::testing::regex_test

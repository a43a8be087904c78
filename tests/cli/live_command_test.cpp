// `tuvo live`: the line commands and the requests they stand for, and the command end to end
// over its standard streams.
#include "cli/live_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"
#include "cli/cli_run.hpp"
#include "cli/live_test_support.hpp"

namespace tuvo::cli::live_command_test {
namespace {

// Checks the line commands at two levels. The LiveCommandLines tests call the splitter and the
// parser directly and compare the request text that a line turns into; the LiveCommand tests feed
// whole sessions to the tool's standard input and compare the reply lines. A session's first reply
// belongs to the start of the program given on the command line, so start_reply() separates it
// from the replies to the input. kTail is the ending that the expected failure replies share, and
// it has to match the engine and version fields the tool prints.
const std::string kTail =
    R"(,"stderr":"","execution":{"engine":"tuvo-register-vm","tuvo_version":"4.1.0"}})";
const std::string kInvalid =
    R"({"schema":1,"ok":false,"phase":"protocol","error":{"code":"TUVO_ERR_SCHEMA","message":"invalid live command"},"stdout":"")" +
    kTail + "\n";

TEST(LiveCommandLines, WordsSplitAtUnicodeWhiteSpace) {
  // U+3000 and U+00A0 separate words like a space; U+200B (not white space) does not.
  const std::string line = "  pause\xE3\x80\x80h1\xC2\xA0 x\xE2\x80\x8By\t";
  std::vector<std::string> words;
  // A span holds byte offsets with an exclusive end: "pause" is 2 to 7, and after the three bytes
  // of U+3000 "h1" is 10 to 12.
  for (const WordSpan& w : split_live_words(line)) words.push_back(line.substr(w.start, w.end - w.start));
  EXPECT_EQ(words, (std::vector<std::string>{"pause", "h1", "x\xE2\x80\x8By"}));
}

TEST(LiveCommandLines, RequestsOfEachCommand) {
  // Requests come out with sorted keys and no added spaces, inside the evidence too, where b, a
  // becomes a, b. For load the rest of the line is the path, with inner spaces kept and outer ones
  // trimmed; an ending of exactly .tubc picks start_live_tubc.
  const std::pair<std::string, std::string> rows[] = {
      {"pause h", R"({"handle":"h","op":"pause_live","schema":1})"},
      {" resume\th ", R"({"handle":"h","op":"resume_live","schema":1})"},
      {"delete h", R"({"handle":"h","op":"delete_live","schema":1})"},
      {"inspect h n", R"({"handle":"h","name":"n","op":"inspect_live","schema":1})"},
      {"observe h n true", R"({"evidence":true,"handle":"h","name":"n","op":"observe_live","schema":1})"},
      {"observe h n  {\"b\": [1, 2],\"a\":null} ",
       R"({"evidence":{"a":null,"b":[1,2]},"handle":"h","name":"n","op":"observe_live","schema":1})"},
      {"load my dir/p.tubc ", R"({"op":"start_live_tubc","path":"my dir/p.tubc","schema":1})"},
      {"load .tubc", R"({"op":"start_live_tubc","path":".tubc","schema":1})"},
      {"load tubc", R"({"op":"start_live","path":"tubc","schema":1})"},
      {"load a.TUBC", R"({"op":"start_live","path":"a.TUBC","schema":1})"},
      {"load a.tuvo", R"({"op":"start_live","path":"a.tuvo","schema":1})"},
  };
  for (const auto& [line, request] : rows) {
    LiveCommand c = parse_live_command(line);
    EXPECT_FALSE(c.invalid) << line;
    EXPECT_EQ(c.request, request) << line;
  }
  // Wrong word counts, unknown or capitalised names, cut-off JSON, a second JSON value and an
  // empty path are refused at parsing, before a handle is looked up.
  const std::string invalid[] = {"pause", "pause x y", "bogus", "inspect h", "inspect h n m",
                                 "observe h n", "observe h n [1,", "observe h n 1 2", "load",
                                 "load   ", "Pause h"};
  for (const std::string& line : invalid) EXPECT_TRUE(parse_live_command(line).invalid) << line;
  EXPECT_TRUE(parse_live_command(" \t ").blank);
  EXPECT_TRUE(parse_live_command("quit extra words").quit);
}

class LiveCommand : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::make_temp_dir("live_command"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string program(const std::string& name, std::string_view text) {
    return testing::write_assembled(dir + "/" + name, text);
  }

  std::string dir;
};

// The first line with its newline. Without a newline, npos + 1 wraps to 0 and the result is empty.
std::string start_reply(const std::string& out) { return out.substr(0, out.find('\n') + 1); }

TEST_F(LiveCommand, InvalidLinesAreAnsweredAndBlankLinesAreSkipped) {
  const std::string path = program("t.tubc", "LOAD_STRING R0 7265616479\nPRINT R0\nHALT\n");
  testing::CliResult r = testing::run_tuvo({"live", path}, dir, "pause\npause x y\nbogus\n\nquit extra\npause\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string first = start_reply(r.out);
  EXPECT_EQ(first.rfind(R"({"schema":1,"ok":true,"result":{"handle":"tuvoprog_)", 0), 0u) << first;
  EXPECT_NE(first.find(R"(_1","names":[],"state":"QUIESCENT"},"stdout":"ready\n",)"), std::string::npos) << first;
  // Six input lines give three replies: the blank one is passed over, and quit ends the session
  // before the last pause is answered.
  EXPECT_EQ(r.out.substr(first.size()), kInvalid + kInvalid + kInvalid);
}

TEST_F(LiveCommand, RequestsReachTheRegistryAndFailuresGoOn) {
  const std::string path = program("p q.tubc", "HALT\n");
  const std::string input = "observe nope n true\nload " + path + "\nobserve nope n [1,\ndelete nope\n";
  testing::CliResult r = testing::run_tuvo({"live", path}, dir, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string not_found =
      R"({"schema":1,"ok":false,"phase":"live","error":{"code":"TUVO_ERR_NOT_FOUND","message":"TUVO_ERR_NOT_FOUND"},"stdout":"")" +
      kTail + "\n";
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // A well-formed request for an unknown handle fails in the live phase, a line that does not
  // parse in the protocol phase; neither ends the session or changes status 0.
  EXPECT_EQ(lines[1], not_found);
  // The second start, of a path holding a space, is the registry's second instance.
  EXPECT_NE(lines[2].find(R"(_2","names":[],"state":"QUIESCENT"})"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], kInvalid);
  EXPECT_EQ(lines[4], not_found);
}

TEST_F(LiveCommand, AFailedFirstStartEndsWithoutReadingInput) {
  const std::string path = program("f.tubc", "LOAD_CONST R0 false\nLOAD_STRING R1 6e6f\nHOST_CALL assert R0 2 R2\nHALT\n");
  testing::CliResult r = testing::run_tuvo({"live", path}, dir, "bogus\n");
  EXPECT_EQ(r.status, 1);
  // Had the input been handled, "bogus" would add kInvalid to this output; the exact match shows
  // that it was not.
  EXPECT_EQ(r.out,
            R"({"schema":1,"ok":false,"phase":"live","error":{"code":"TUVO_ERR_ASSERTION","message":"no"},"stdout":"")" +
                kTail + "\n");
  testing::CliResult missing = testing::run_tuvo({"live", dir + "/none.tuvo"}, dir, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            R"({"schema":1,"ok":false,"phase":"live","error":{"code":"TUVO_ERR_IO","message":"program file not found"},"stdout":"")" +
                kTail + "\n");
}

TEST_F(LiveCommand, InputThatIsNotUtf8EndsWithStatusOne) {
  const std::string path = program("t.tubc", "HALT\n");
  testing::CliResult r = testing::run_tuvo({"live", path}, dir, "bogus\n\xff\nbogus\n");
  EXPECT_EQ(r.status, 1);
  // The byte 0xff cannot occur in UTF-8. The line before it is answered, the bad line gets no
  // reply, and neither does the line after it.
  EXPECT_EQ(r.out.substr(start_reply(r.out).size()), kInvalid);
}

}  // namespace
}  // namespace tuvo::cli::live_command_test

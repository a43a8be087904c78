// `tuvo inspect` end to end: the rendered graphs of small programs, the argument rules, the
// result and load failures, and source files compiled through a temporary file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_main.hpp"
#include "cli/cli_run.hpp"
#include "cli/compile_pipeline.hpp"

namespace tuvo::testing::inspect_command_test {
namespace {

namespace fs = std::filesystem;

const std::string kHalves = "STATE_NEW R0 0.5 0 0\nSTATE_NEW R1 0.5 0 0\nAPPEND R0 R1 R2\nRETURN R2\n";
// States are written inline in their parent, not as nodes: two states under one append give
// node_count 1 and max_depth 1.
const std::string kHalvesJson =
    "{\"kind\":\"state_dist\",\"node_count\":1,\"max_depth\":1,\"append_count\":1,\"transform_count\":0,"
    "\"dirac_count\":0,\"exact_measurement\":true,\"sampling_required\":false,\"provenance\":{},\"root\":0,"
    "\"nodes\":[{\"id\":0,\"kind\":\"append\",\"left\":{\"inline\":{\"p\":0.5,\"d_re\":0,\"d_im\":0}},"
    "\"right\":{\"inline\":{\"p\":0.5,\"d_re\":0,\"d_im\":0}},\"sigma\":0}]}\n";
// An inline state gets a node of its own here, named after its parent's id and side, as in
// i0_left. The text ends in an empty line, while the JSON ends in a single newline.
const std::string kHalvesDot =
    "digraph state_dist {\n"
    "  n0 [label=\"append\\nsigma=0\"];\n"
    "  n0 -> i0_left [label=\"left: state(p=0.5)\"];\n"
    "  i0_left [label=\"state(p=0.5)\"];\n"
    "  n0 -> i0_right [label=\"right: state(p=0.5)\"];\n"
    "  i0_right [label=\"state(p=0.5)\"];\n"
    "}\n\n";

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::canonical(make_temp_dir("inspect")).string(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Assembles `text` into `{dir}/{name}` and answers that path.
  std::string program(const std::string& name, const std::string& text) {
    spill(dir_ + "/" + name + ".tusm", text);
    CliResult r = run_tuvo({"asm", name + ".tusm", "-o", name}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_ + "/" + name;
  }
  CliResult inspect(std::vector<std::string> words) {
    words.insert(words.begin(), "inspect");
    return run_tuvo(words, dir_);
  }

  std::string dir_;
};

TEST_F(Inspect, PrintsTheGraphAsJsonOrDot) {
  program("t.tubc", kHalves);
  CliResult r = inspect({"t.tubc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kHalvesJson);
  r = inspect({"--format", "dot", "t.tubc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHalvesDot);
  // The last --format wins, before or after the path.
  EXPECT_EQ(inspect({"--format", "dot", "--format", "json", "t.tubc"}).out, kHalvesJson);
  EXPECT_EQ(inspect({"t.tubc", "--format", "json", "--format", "dot"}).out, kHalvesDot);
}

// A sub-graph shared by both children of an append, a transform and an attenuate over it.
TEST_F(Inspect, SharedSubGraphTransformAndAttenuate) {
  program("g.tubc",
          "STATE_NEW R0 0.5 0 0\nAPPEND R0 R0 R1\nAPPEND R1 R1 R2\nTRANSFORM R3 R2 invert\n"
          "LOAD_CONST R4 0.25\nATTENUATE R5 R3 R4\nRETURN R5\n");
  CliResult r = inspect({"g.tubc"});
  EXPECT_EQ(r.status, 0) << r.err;
  // R1 is both children of R2 but is counted and listed once, so attenuate, transform, outer and
  // inner append make 4 nodes, numbered from the root down as 0 to 3. transform_count is 2 because
  // the attenuate is counted as a transform too.
  EXPECT_EQ(r.out,
            "{\"kind\":\"state_dist\",\"node_count\":4,\"max_depth\":4,\"append_count\":2,\"transform_count\":2,"
            "\"dirac_count\":0,\"exact_measurement\":true,\"sampling_required\":false,\"provenance\":{},\"root\":0,"
            "\"nodes\":[{\"id\":0,\"kind\":\"attenuate\",\"factor\":0.25,\"child\":1},{\"id\":1,\"kind\":\"transform\","
            "\"transform_id\":0,\"child\":2},{\"id\":2,\"kind\":\"append\",\"left\":{\"node\":3},\"right\":{\"node\":3},"
            "\"sigma\":0},{\"id\":3,\"kind\":\"append\",\"left\":{\"inline\":{\"p\":0.5,\"d_re\":0,\"d_im\":0}},"
            "\"right\":{\"inline\":{\"p\":0.5,\"d_re\":0,\"d_im\":0}},\"sigma\":0}]}\n");
  r = inspect({"--format", "dot", "g.tubc"});
  // The shared append shows as two edges from n2 to the same n3. The transform is labelled by its
  // name here, where the JSON gives transform_id 0.
  EXPECT_EQ(r.out,
            "digraph state_dist {\n"
            "  n0 [label=\"attenuate\\nfactor=0.25\"];\n"
            "  n1 [label=\"transform\\ninvert\"];\n"
            "  n2 [label=\"append\\nsigma=0\"];\n"
            "  n3 [label=\"append\\nsigma=0\"];\n"
            "  n0 -> n1 [label=\"child\"];\n"
            "  n1 -> n2 [label=\"child\"];\n"
            "  n2 -> n3 [label=\"left\"];\n"
            "  n2 -> n3 [label=\"right\"];\n"
            "  n3 -> i3_left [label=\"left: state(p=0.5)\"];\n"
            "  i3_left [label=\"state(p=0.5)\"];\n"
            "  n3 -> i3_right [label=\"right: state(p=0.5)\"];\n"
            "  i3_right [label=\"state(p=0.5)\"];\n"
            "}\n\n");
}

// Only the stored sigma of each append node decides exact_measurement.
TEST_F(Inspect, SigmaDecidesExactMeasurement) {
  struct Case {
    std::string name, text, flags;
  };
  // Opposite coherences, 1 and -1, leave the append a sigma of 1, which rules out exact
  // measurement; with both at 0, as in kHalves, sigma is 0. In the last case the sampled append
  // sits under another append, and the whole graph still needs sampling.
  const std::vector<Case> cases = {
      {"opposite_coherences", "STATE_NEW R0 0.5 1 0\nSTATE_NEW R1 0.5 -1 0\nAPPEND R0 R1 R2\nRETURN R2\n",
       "\"exact_measurement\":false,\"sampling_required\":true,"},
      {"graphs_of_exact_appends",
       "STATE_NEW R0 0.5 0 0\nAPPEND R0 R0 R1\nSTATE_NEW R2 0.25 0 0\nAPPEND R2 R0 R3\nAPPEND R1 R3 R4\nRETURN R4\n",
       "\"exact_measurement\":true,\"sampling_required\":false,"},
      {"graph_over_a_sampled_append",
       "STATE_NEW R0 0.5 1 0\nSTATE_NEW R1 0.5 -1 0\nAPPEND R0 R1 R2\nAPPEND R2 R2 R3\nRETURN R3\n",
       "\"exact_measurement\":false,\"sampling_required\":true,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program(c.name, c.text);
    CliResult r = inspect({c.name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.flags), std::string::npos) << r.out;
  }
  // Uses the file the loop has assembled. The closing brackets in the pattern pin sigma to exactly
  // 1 in the last node of the list.
  EXPECT_NE(inspect({"opposite_coherences"}).out.find(",\"sigma\":1}]}"), std::string::npos);
}

TEST_F(Inspect, ArgumentRules) {
  program("t.tubc", kHalves);
  struct Case {
    std::vector<std::string> words;
    std::string err;
    int status;
  };
  const std::string& usage = cli::usage_text();
  // A missing, empty or unknown format value has its own message, and the value is case-sensitive.
  // Other mistakes print the usage text: a good format without a path, two paths, an unknown
  // option or a lone "-".
  const std::vector<Case> cases = {
      {{"--format", "xml", "t.tubc"}, "invalid inspect format\n", 2},
      {{"t.tubc", "--format"}, "invalid inspect format\n", 2},
      {{"--format", "JSON", "t.tubc"}, "invalid inspect format\n", 2},
      {{"--format", "", "t.tubc"}, "invalid inspect format\n", 2},
      {{}, usage, 2},
      {{"--format", "dot"}, usage, 2},
      {{"t.tubc", "t.tubc"}, usage, 2},
      {{"-v", "t.tubc"}, usage, 2},
      {{"t.tubc", "--stats"}, usage, 2},
      {{"-"}, usage, 2},
      // The empty word is a path.
      {{""}, ": error[TUVO_ERR_IO]: No such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0] + " ...");
    CliResult r = inspect(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Inspect, ResultsThatAreNoGraphAndLoadFailures) {
  program("three.tubc", "LOAD_CONST R0 3\nRETURN R0\n");
  program("halt.tubc", "HALT\n");
  program("array.tubc", "LOAD_CONST R0 1\nARRAY_NEW R1 R0 1\nRETURN R1\n");
  program("state.tubc", "STATE_NEW R0 0.5 0 0\nRETURN R0\n");
  spill(dir_ + "/junk.tubc", "hello");
  struct Case {
    std::string path, err;
  };
  // HALT ends a program without a result, which is reported as null, and a bare state is not yet a
  // graph. Read failures are reported under the path alone, while a bad format adds ":0" after it.
  const std::vector<Case> cases = {
      {"three.tubc", "inspect: program did not return a state_dist (got number)\n"},
      {"halt.tubc", "inspect: program did not return a state_dist (got null)\n"},
      {"array.tubc", "inspect: program did not return a state_dist (got array)\n"},
      {"state.tubc", "inspect: program did not return a state_dist (got state)\n"},
      {"missing.tubc", "missing.tubc: error[TUVO_ERR_IO]: No such file or directory\n"},
      {".", ".: error[TUVO_ERR_IO]: Is a directory\n"},
      {"junk.tubc", "junk.tubc:0: error[TUVO_ERR_INCOMPATIBLE_FORMAT]: invalid TUBC magic\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CliResult r = inspect({c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A failing program gives the same report as `tuvo run`, and what it printed first.
TEST_F(Inspect, FailingProgramGivesTheRuntimeReport) {
  program("fails.tubc",
          "LOAD_CONST R0 1\nPRINT R0\nSTATE_NEW R1 0.5 0 0\nLOAD_CONST R2 \"x\"\nAPPEND R1 R2 R3\nRETURN R3\n");
  CliResult r = inspect({"fails.tubc"});
  CliResult run = run_tuvo({"run", "fails.tubc"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(run.status, 1);
  // Guards the comparison that follows: two empty error texts would be equal as well.
  EXPECT_NE(r.err.find("error["), std::string::npos) << r.err;
  EXPECT_EQ(r.err, run.err);
}

// Bytecode is never compiled, whatever its name, unless the name ends in ".tuvo" exactly.
TEST_F(Inspect, OnlyTuvoNamesAreCompiled) {
  const std::string tubc = program("t.tubc", kHalves);
  // Case, dot and position all matter: X.TUVO has the wrong case, tuvo has no dot, and x.tuvo.bak
  // has the ending in the middle.
  for (const std::string name : {"x.txt", "X.TUVO", "tuvo", "x.tuvo.bak"}) {
    SCOPED_TRACE(name);
    fs::copy_file(tubc, dir_ + "/" + name);
    CliResult r = inspect({name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHalvesJson);
  }
  // A bytecode file named as source goes to the compiler, which cannot read it as source.
  fs::copy_file(tubc, dir_ + "/bytes.tuvo");
  CliResult r = inspect({"bytes.tuvo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("bytes.tuvo"), std::string::npos) << r.err;
}

TEST_F(Inspect, SourcesCompileThroughATemporaryFileThatGoes) {
  fs::create_directory(dir_ + "/tmp");
  spill(dir_ + "/three.tuvo", "return 3;\n");
  spill(dir_ + "/bad.tuvo", "print(;\n");
  spill(dir_ + "/fails.tuvo", "assert(false, \"no\");\n");
  struct Case {
    std::string path, err;
  };
  // The cases leave the command at different points: after a full run, in the compiler, while the
  // program runs, and with no source to read. An empty err means the text is not compared, just
  // required to be non-empty.
  const std::vector<Case> cases = {
      {"three.tuvo", "inspect: program did not return a state_dist (got number)\n"},
      {"bad.tuvo", "bad.tuvo:1:7-1:7: error[parse/TUVO_ERR_PARSE]: parse error at line 1 column 7: expected expression\n"},
      {"fails.tuvo",
       "<bytecode>:1:1-1:1: error[assertion/TUVO_ERR_ASSERTION]: no (operation HOST_CALL) (instruction 2, opcode "
       "HOST_CALL)\n"},
      {"missing.tuvo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    CliResult r = inspect({c.path});
    ::unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // Nothing in this test empties the directory between cases, so one leftover file fails the
    // later cases too.
    EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
  }
}

// With no compiler anywhere the tool looks, a source path fails before anything runs; a
// bytecode path does not need one.
TEST_F(Inspect, SourceWithoutACompiler) {
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  std::error_code ec;
  // The tool gets a place of its own in bin, away from whatever lies beside the built binary. A
  // hard link cannot cross file systems; such an error goes to ec instead of being thrown, and a
  // copy is made.
  fs::create_hard_link(TUVO_BINARY, bin + "/tuvo", ec);
  if (ec) fs::copy_file(TUVO_BINARY, bin + "/tuvo");
  spill(dir_ + "/three.tuvo", "return 3;\n");
  program("t.tubc", kHalves);
  auto run_alone = [&](const std::string& path) {
    // env -i drops the inherited environment, and PATH is a relative directory that the test does
    // not create, so neither can lead to a compiler. bin/tuvo holds a slash and is therefore
    // started without a PATH search.
    const std::string command = "cd '" + dir_ + "' && env -i PATH=rel bin/tuvo inspect " + path +
                                " >out.txt 2>err.txt";
    const int raw = std::system(command.c_str());
    CliResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ + "/out.txt");
    r.err = slurp(dir_ + "/err.txt");
    return r;
  };
  CliResult r = run_alone("three.tuvo");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(cli::kCompilerNotFound));
  r = run_alone("t.tubc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHalvesJson);
}

}  // namespace
}  // namespace tuvo::testing::inspect_command_test

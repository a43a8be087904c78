// The programs of examples/, run the way their top comments say, with their whole output
// checked: an example that stops working or prints something else fails here. Every example
// must also be listed in this table and in examples/README.md, and name its command.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "cli/cli_run.hpp"
#include "vm/objects/effects.hpp"

namespace tuvo::testing::examples_test {
namespace {

namespace fs = std::filesystem;

// Runs the programs of examples/ through the tuvo tool and compares what they print with a fixed
// table. The table from examples() drives two tests: one runs its steps in a scratch copy, the
// other holds its file names against the directory and examples/README.md. The steps of an example
// run in order in one scratch directory, so a later step can use bytecode or data that an earlier
// one left there. A separate test reads the top README.md and checks its prose against the
// capability that the virtual machine reports for each host call.
const std::string kExamples = std::string(TUVO_SOURCE_DIR) + "/examples";

// One command of an example: the tool's arguments, the directory below the scratch copy it
// runs in, and what it prints.
struct Step {
  // Passed to the tool as they stand, so paths in them are relative to `cwd`.
  std::vector<std::string> args;
  // Empty means the scratch root, the parent of examples/, which is why arguments can say
  // "examples/hello.tusm".
  std::string cwd;
  // Compared byte for byte with standard output; an empty string means the step must print nothing
  // there.
  std::string out;
};

struct Example {
  // Must equal the name of the directory entry, since the list test looks entries up by file name;
  // for the project example that is the directory's name.
  const char* file;  // below examples/
  std::vector<Step> steps;
};

// The two steps of an assembly example: assemble it, then run the bytecode.
std::vector<Step> assembled(const std::string& name, const std::string& out) {
  // For "hello" this gives `tuvo asm examples/hello.tusm -o hello.tubc` and then `tuvo run
  // hello.tubc`. The bytecode lands in the scratch root, not beside the source, and the second
  // step fails without the first.
  return {{{"asm", "examples/" + name + ".tusm", "-o", name + ".tubc"}, "", ""},
          {{"run", name + ".tubc"}, "", out}};
}

const std::string kStateGraphJson =
    "{\"kind\":\"state_dist\",\"node_count\":2,\"max_depth\":2,\"append_count\":1,"
    "\"transform_count\":1,\"dirac_count\":0,\"exact_measurement\":true,"
    "\"sampling_required\":false,\"provenance\":{},\"root\":0,\"nodes\":[{\"id\":0,"
    "\"kind\":\"transform\",\"transform_id\":0,\"child\":1},{\"id\":1,\"kind\":\"append\","
    "\"left\":{\"inline\":{\"p\":0.5,\"d_re\":0,\"d_im\":0}},\"right\":{\"inline\":{\"p\":0.9,"
    "\"d_re\":0,\"d_im\":0}},\"sigma\":0}]}\n";

// The same graph as the JSON above, but here the inline operands get boxes of their own, named
// after their parent: i1_left and i1_right belong to n1. The text ends with an empty line.
const std::string kStateGraphDot =
    "digraph state_dist {\n"
    "  n0 [label=\"transform\\ninvert\"];\n"
    "  n1 [label=\"append\\nsigma=0\"];\n"
    "  n0 -> n1 [label=\"child\"];\n"
    "  n1 -> i1_left [label=\"left: state(p=0.5)\"];\n"
    "  i1_left [label=\"state(p=0.5)\"];\n"
    "  n1 -> i1_right [label=\"right: state(p=0.9)\"];\n"
    "  i1_right [label=\"state(p=0.9)\"];\n"
    "}\n\n";

std::vector<Example> examples() {
  // Running this program prints nothing; its result shows in the two inspect steps added below,
  // which read the state_graph.tubc that the asm step wrote.
  std::vector<Step> graph = assembled("state_graph", "");
  graph.push_back({{"inspect", "state_graph.tubc"}, "", kStateGraphJson});
  graph.push_back({{"inspect", "state_graph.tubc", "--format", "dot"}, "", kStateGraphDot});
  // Order matters inside an entry. store.tuvo runs the same command twice: the first run commits
  // revision 1, and the second finds that store on disk and prints that it was reopened.
  return {
      {"hello.tusm", assembled("hello", "Hello, Tuvo!\n42\n")},
      {"squares.tusm", assembled("squares", "1\n4\n9\n16\n25\n")},
      {"text_json.tuvo",
       {{{"run", "examples/text_json.tuvo"},
         "",
         "Zoë has 3 characters in 4 bytes\nZOË\na, b, c\nOslo\nmean 3.17\nfalse\n"
         "{\"a\":true,\"b\":[1,2]}\n"}}},
      {"files_csv.tuvo",
       {{{"run", "examples/files_csv.tuvo"},
         "",
         // csv_write ends its lines with CR LF.
         "first line\nsecond line\n\nitem,price\r\npear,1.5\r\nfig,3\r\n\n"
         "[{\"name\": notes.txt, \"kind\": file}, {\"name\": prices.csv, \"kind\": file}]\n"
         "fig\nstring\n4.5\nfalse\n"}}},
      {"two_level.tusm",
       assembled("two_level",
                 "state(p=0.2, d_re=0, d_im=0)\nstate(p=0.8, d_re=0, d_im=0)\n0.2\n"
                 "distribution(p0=0.8, p1=0.2)\n0\n0\n0.5\n")},
      {"joint.tusm",
       assembled("joint",
                 "joint_state{rain: <finite-law>, wet: <finite-law>}\n0.881290899231\n"
                 "0.289986047033\njoint_state{rain: <finite-law>}\n[false]\n12\ntrue\n")},
      {"infer_mcmc.tusm",
       assembled("infer_mcmc",
                 "inference_algorithm(name=mcmc, family=, samples=2000, burn_in=500, "
                 "iterations=0)\nposterior(steps=2000)\n[1.86107427179]\n")},
      {"tensors_training.tusm",
       {{{"asm", "examples/tensors_training.tusm", "-o", "tensors_training.tubc"}, "", ""},
        {{"run", "tensors_training.tubc"},
         "",
         "[3, 6, 9]\n[-84]\n"
         "optimizer(name=adam, learning_rate=0.5, momentum=0, beta1=0.9, beta2=0.999, "
         "epsilon=1e-08)\ntraining_result(steps=5)\n[2.40309254654]\n"
         "training_result(steps=55)\n[2.86594260717]\n"}}},
      {"datasets.tuvo",
       {{{"run", "examples/datasets.tuvo"},
         "",
         "[{\"customer\": c1, \"sum\": 20}, {\"customer\": c2, \"sum\": 4}, "
         "{\"customer\": c3, \"sum\": 10}]\n"
         "[{\"customer\": c1, \"count\": 2}, {\"customer\": c2, \"count\": 1}, "
         "{\"customer\": c3, \"count\": 1}]\n"
         "[{\"id\": c1, \"name\": Ada, \"city\": Oslo}, {\"id\": c3, \"name\": Cy, \"city\": Oslo}]\n"
         "[{\"id\": o1, \"city\": Oslo, \"amount\": 12.5}, {\"id\": o3, \"city\": Oslo, "
         "\"amount\": 7.5}, {\"id\": o4, \"city\": Oslo, \"amount\": 10}]\n"}}},
      {"tree_model.tuvo",
       {{{"run", "examples/tree_model.tuvo"},
         "",
         "family tree with 1 tree\nsplit: days le 5.5\ngreen\nripe\n"
         "[aggregation, contributions, prediction]\n"}}},
      {"store.tuvo",
       {{{"run", "examples/store.tuvo"}, "", "committed revision 1\n"},
        {{"run", "examples/store.tuvo"},
         "",
         "reopened at revision 1\n{\"price\": 3}\nfruit/fig\nfruit/pear\n"}}},
      {"shared_cells.tuvo",
       {{{"run", "examples/shared_cells.tuvo"},
         "",
         "[20, 0]\ntrue\n[21, 1]\n[20, 0]\nread true observe false admin false\nfalse\ntrue\n"}}},
      {"state_graph.tusm", graph},
      {"project",
       {{{"build"}, "examples/project", "built build/mean-project.tubc\n"},
        {{"run"}, "examples/project", "built build/mean-project.tubc\nsum 12 mean 3\n"},
        {{"test"}, "examples/project", "2 project tests passed\n"},
        {{"fmt", "--check"}, "examples/project", ""}}},
  };
}

class Examples : public ::testing::Test {
 protected:
  // A scratch copy of examples/, so that what the examples write stays out of the checkout.
  void SetUp() override {
    // canonical() throws when the path does not exist, so the directory has to be made first.
    root_ = fs::canonical(make_temp_dir("examples")).string();
    // Without the recursive option the subdirectories, and with them the project example, would
    // not be copied.
    fs::copy(kExamples, root_ + "/examples", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

TEST_F(Examples, EachRunsAsItsCommentSaysAndPrintsWhatItShould) {
  // The examples share one scratch root, so the files they write there must not get in each
  // other's way.
  for (const Example& e : examples()) {
    for (const Step& s : e.steps) {
      // Only for the failure messages, which show the command as it would be typed.
      std::string words;
      for (const std::string& a : s.args) words += " " + a;
      // A failed step does not stop the loop, so one run reports each example that broke.
      CliResult r = run_tuvo(s.args, root_ + "/" + s.cwd);
      EXPECT_EQ(r.status, 0) << e.file << ": tuvo" << words << "\n" << r.err;
      EXPECT_EQ(r.out, s.out) << e.file << ": tuvo" << words;
    }
  }
}

TEST(ExamplesList, EveryExampleIsTestedListedAndNamesItsCommand) {
  std::set<std::string> tested;
  for (const Example& e : examples()) tested.insert(e.file);
  const std::string readme = slurp(kExamples + "/README.md");
  // Looks at the top level only; the files inside project/ count as part of that one example.
  for (const auto& entry : fs::directory_iterator(kExamples)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    const bool example = ext == ".tuvo" || ext == ".tusm" || name == "project";
    if (!example) continue;
    EXPECT_TRUE(tested.count(name)) << name << " has no case in this test";
    // Looks for the start of a Markdown link, such as "[hello.tusm", so a bare mention in the text
    // is not enough.
    EXPECT_NE(readme.find("[" + name), std::string::npos) << name << " is not in examples/README.md";
    if (entry.is_directory()) continue;
    // The top comment says how to run it: a `tuvo run` or `tuvo asm` line naming the file.
    const std::string text = slurp(entry.path().string());
    // The top comment ends at the first empty line. When there is none, find() gives npos and the
    // whole file is taken.
    const std::string head = text.substr(0, text.find("\n\n"));
    EXPECT_NE(head.find("tuvo "), std::string::npos) << name << ": no command in its top comment";
    EXPECT_NE(head.find(name), std::string::npos) << name << ": its command does not name it";
  }
}

// The README names, for each capability, every host call it guards, and the calls that
// reach the network without "net".
TEST(Readme, NamesTheCallsEachCapabilityGuards) {
  // A copy that is changed in place, so that phrases broken across lines in the README can be
  // found by a plain search.
  std::string readme = slurp(std::string(TUVO_SOURCE_DIR) + "/README.md");
  // Paragraphs end at an empty line; within one, a line break is a space.
  for (size_t i = 0; i + 1 < readme.size(); ++i) {
    if (readme[i] == '\n' && readme[i + 1] == '\n') {
      // Steps over the second newline so that the pair survives: "a\nb\n\nc" becomes "a b\n\nc".
      ++i;
    } else if (readme[i] == '\n') {
      readme[i] = ' ';
    }
  }
  for (uint32_t call = 0; call < bytecode::kHostCallCount; ++call) {
    const auto capability = vm::host_call_capability(call);
    // Calls without a capability need no entry in a "guards" list.
    if (!capability) continue;
    const std::string name(bytecode::HOST_CALL_NAMES[call]);
    const size_t at = readme.find("\"" + std::string(*capability) + "\" guards ");
    ASSERT_NE(at, std::string::npos) << *capability;
    // The list runs from the phrase to the first semicolon or full stop, so a call named under
    // another capability does not count.
    const std::string list = readme.substr(at, readme.find_first_of(";.", at) - at);
    // The backticks on both sides keep a name from matching inside a longer one.
    EXPECT_NE(list.find("`" + name + "`"), std::string::npos) << name << " needs " << *capability;
  }
  const size_t unguarded = readme.find("\"net\" does not guard every call that reaches the network");
  ASSERT_NE(unguarded, std::string::npos);
  const std::string paragraph = readme.substr(unguarded, readme.find("\n\n", unguarded) - unguarded);
  for (const char* call : {"adapter_fetch", "execution_execute"}) {
    // Both halves are needed: the code must report no capability for the call, and the paragraph
    // must name it. Giving one of these calls a capability fails here until the README is changed
    // too.
    EXPECT_FALSE(vm::host_call_capability(*bytecode::host_call_index(call))) << call;
    EXPECT_NE(paragraph.find(std::string("`") + call), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace tuvo::testing::examples_test

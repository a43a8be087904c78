// The bundled compiler against a recorded table: each source program of
// tests/fixtures/compiler must print the same output, end with the same status and, when it
// fails, fail with the same error code at the same source line as the compiler the table was
// recorded with. Changes to the code the compiler emits are checked against it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/cli_run.hpp"

namespace tuvo::testing::compiler_differential_test {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/compiler";

struct Expected {
  std::string name;
  int status = 0;
  std::string code;  // "-" when the program succeeds
  std::string line;
  std::string out;
};

// The table: a line "== NAME STATUS CODE LINE", then the program's output up to the next.
std::vector<Expected> read_table() {
  std::istringstream in(slurp(kFixtures + "/expected.txt"));
  std::vector<Expected> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      std::istringstream words(line.substr(3));
      Expected e;
      words >> e.name >> e.status >> e.code >> e.line;
      rows.push_back(e);
    } else if (!rows.empty()) {
      rows.back().out += line + "\n";
    }
  }
  return rows;
}

// The error code and line of the first report line, "PLACE:LINE:COL-...: error[KIND/CODE]".
std::pair<std::string, std::string> code_and_line(const std::string& err) {
  std::string first = err.substr(0, err.find('\n'));
  size_t colon = first.find(':');
  if (colon == std::string::npos) return {"?", "?"};
  size_t next = first.find(':', colon + 1);
  std::string line = first.substr(colon + 1, next - colon - 1);
  size_t open = first.find("error[");
  size_t close = first.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return {"?", line};
  std::string kind = first.substr(open + 6, close - open - 6);
  size_t slash = kind.find('/');
  return {slash == std::string::npos ? kind : kind.substr(slash + 1), line};
}

TEST(CompilerDifferential, ProgramsBehaveAsRecorded) {
  std::vector<Expected> rows = read_table();
  ASSERT_FALSE(rows.empty());
  const std::string dir = fs::canonical(make_temp_dir("compiler_diff")).string();
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".tuvo") fs::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
  }
  for (const Expected& e : rows) {
    SCOPED_TRACE(e.name);
    CliResult r = run_tuvo({"run", e.name + ".tuvo"}, dir);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.status, e.status) << r.err;
    if (e.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      auto [code, line] = code_and_line(r.err);
      EXPECT_EQ(code, e.code) << r.err;
      EXPECT_EQ(line, e.line) << r.err;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tuvo::testing::compiler_differential_test

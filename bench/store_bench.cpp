// Store commits against SQLite on the same file system: N commits of one 100-byte put each,
// here (one journal record, manifest replacement and directory flush per commit) and in
// SQLite through python3's sqlite3 module (WAL, synchronous=FULL, one transaction per
// commit). Prints both times per commit and their ratio.
// Usage: store_bench [commits] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"
#include "vm/values/value.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char kSqlite[] = R"PY(
import sqlite3, sys, time
path, n = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)")
value = "x" * 98
start = time.perf_counter()
for i in range(n):
    db.execute("BEGIN")
    db.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", ("key%d" % (i % 100), value))
    db.execute("COMMIT")
print(time.perf_counter() - start)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string dir = base + "/tuvo-store-bench-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto host = tuvo::runtime::new_runtime_host();
  if (tuvo::runtime::store_open(*host, dir + "/store") != tuvo::ErrorCode::Ok) {
    std::fprintf(stderr, "store_open failed\n");
    return 1;
  }
  // A 98-character string is 100 bytes of canonical JSON.
  auto text = tuvo::vm::new_string(*host->heap, std::string(98, 'x'));
  const tuvo::vm::Value value = tuvo::vm::Value::string(std::move(*text));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < commits; ++i) {
    if (tuvo::runtime::store_put(*host, "key" + std::to_string(i % 100), value) != tuvo::ErrorCode::Ok ||
        !tuvo::runtime::store_commit(*host)) {
      std::fprintf(stderr, "commit %d failed\n", i);
      return 1;
    }
  }
  const double ours = seconds_since(start);
  host.reset();

  const std::string script = dir + "/sqlite_bench.py";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kSqlite, f);
    std::fclose(f);
  }
  const std::string command = "python3 " + script + " " + dir + "/kv.db " + std::to_string(commits);
  double theirs = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &theirs) != 1) theirs = -1;
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  std::printf("store commits: %d, %.1f us each\n", commits, ours * 1e6 / commits);
  if (theirs <= 0) {
    std::printf("sqlite: not run (python3 with sqlite3 missing)\n");
    return 0;
  }
  std::printf("sqlite (WAL, synchronous=FULL): %.1f us each\n", theirs * 1e6 / commits);
  std::printf("ratio store/sqlite: %.2f (target at most 3)\n", ours / theirs);
  return 0;
}

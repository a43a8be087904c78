// The time a program takes to reach its memory limit, at limits of 16, 32, 64 and 128 MiB:
// `json_parse` of an array of zeros a little too long for the budget (600,000 at 64 MiB,
// scaled with the limit), a loop of `array_push` and a loop of `map_set` with a new key each
// time, each run until it fails with TUVO_ERR_OOM (16). Filling memory is linear work, so the
// time per MiB of limit should be the same at every size: the table prints each case's
// median time over the rounds and its time per MiB against the 16 MiB one (target 1.0; a
// growth that turns quadratic near the limit shows as a ratio that doubles with the limit).
// Rounds are interleaved: each round runs every case at every limit once.
//
// Given the tuvo executable, it also prints the peak resident memory of whole `tuvo run`
// processes at the same limits, beside the bound 3 x limit + 64 MiB: `csv_read` of a 400 MB
// file, `json_stringify` (the model), `store_put`, `trees_fit` and `rules_learn` of an array
// of 1,000 references to one array of 10,000 short strings (about 550 MB of text), and
// `ledger_append` with a reason of about a third of the limit. Each is run once per round and
// the largest peak of the rounds is printed.
// Usage: limits_bench [rounds, default 3] [path of tuvo]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/host_calls.hpp"
#include "vm/values/heap.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/exec/vm.hpp"

namespace {

using namespace tuvo;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kLimits[] = {16, 32, 64, 128};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "limits_bench: %s\n", what.c_str());
  std::exit(1);
}

// array_push of a number until the limit.
constexpr const char* kPushProgram =
    "LOAD_CONST R0 0\n"
    "HOST_CALL array_new R0 1 R1\n"
    "LOAD_CONST R2 1\n"
    "loop:\n"
    "MOVE R3 R1\n"
    "MOVE R4 R0\n"
    "HOST_CALL array_push R3 2 R5\n"
    "BINARY R0 + R2 R0\n"
    "JUMP loop\n";

// map_set of a new key (the counter's text) until the limit.
constexpr const char* kMapProgram =
    "HOST_CALL map_new R0 0 R1\n"
    "LOAD_CONST R0 0\n"
    "LOAD_CONST R2 1\n"
    "loop:\n"
    "MOVE R7 R0\n"
    "HOST_CALL number_to_string R7 1 R4\n"
    "MOVE R3 R1\n"
    "MOVE R5 R0\n"
    "HOST_CALL map_set R3 3 R6\n"
    "BINARY R0 + R2 R0\n"
    "JUMP loop\n";

std::unique_ptr<vm::Vm> machine(const char* program, uint64_t limit_mib) {
  auto chunk = bytecode::assemble(program);
  if (!chunk) fail("assembly failed: " + chunk.error().message);
  auto m = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  m->instruction_limit = uint64_t{1} << 50;
  m->workers_enabled = false;
  if (vm::set_memory_limit(*m, limit_mib * kMiB) != ErrorCode::Ok) fail("memory limit");
  return m;
}

// Seconds for the program to stop at its memory limit.
double run_program(const char* program, uint64_t limit_mib) {
  auto m = machine(program, limit_mib);
  const auto t0 = Clock::now();
  const ErrorCode code = vm::run_vm(*m);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (code != ErrorCode::Oom) fail("program ended with " + std::to_string(to_u32(code)));
  return s;
}

// Seconds for json_parse of "[0,0,...]" to fail with 16.
double run_json(uint64_t limit_mib) {
  auto m = machine("HALT\n", limit_mib);
  const uint64_t zeros = 600'000 * limit_mib / 64;
  std::string text = "[";
  text.reserve(2 * zeros + 1);
  for (uint64_t i = 0; i + 1 < zeros; ++i) text += "0,";
  text += "0]";
  auto s = vm::new_string(*m->heap, text);
  if (!s) fail("text");
  vm::Slot arg(vm::Value::string(std::move(*s)));
  vm::Slot out;
  const uint32_t index = bytecode::host_call_number(bytecode::HostCall::json_parse);
  const auto t0 = Clock::now();
  const ErrorCode code = vm::dispatch_host_call(*m, index, &arg, 1, out);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (code != ErrorCode::Oom) fail("json_parse ended with " + std::to_string(to_u32(code)));
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- Peak resident memory of whole processes ----

extern "C" char** environ;

// Runs argv with its output in `err_path` (standard output dropped); its exit status and its
// peak resident bytes.
struct Ran {
  int status = -1;
  uint64_t peak = 0;
};
Ran run_process(const std::vector<std::string>& argv, const std::string& err_path) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Ran ran;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) fail("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) fail("wait");
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return ran;
}

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// R12: an array of 1,000 references to one array (R1) of 10,000 references to one string.
std::string shared_rows_program(uint64_t refs) {
  return "LOAD_CONST R0 0\n"
         "HOST_CALL array_new R0 1 R1\n"
         "LOAD_CONST R2 1\n"
         "LOAD_CONST R3 10000\n"
         "inner:\n"
         "COMPARE R0 < R3 R4\n"
         "JUMP_IF_FALSE R4 built\n"
         "LOAD_CONST R6 abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz\n"
         "MOVE R8 R1\n"
         "MOVE R9 R6\n"
         "HOST_CALL array_push R8 2 R10\n"
         "BINARY R0 + R2 R0\n"
         "JUMP inner\n"
         "built:\n"
         "LOAD_CONST R0 0\n"
         "LOAD_CONST R11 0\n"
         "HOST_CALL array_new R11 1 R12\n"
         "LOAD_CONST R3 " + std::to_string(refs) + "\n"
         "outer:\n"
         "COMPARE R0 < R3 R4\n"
         "JUMP_IF_FALSE R4 done\n"
         "MOVE R8 R12\n"
         "MOVE R9 R1\n"
         "HOST_CALL array_push R8 2 R10\n"
         "BINARY R0 + R2 R0\n"
         "JUMP outer\n"
         "done:\n";
}

struct PeakCase {
  const char* name;
  // The program for a limit, given the work directory.
  std::string (*program)(uint64_t limit_mib, const std::string& dir);
};

std::string open_store(const std::string& dir) {
  return "LOAD_STRING R20 " + hex(dir + "/store") + "\nHOST_CALL store_open R20 1 R21\n";
}

const PeakCase kPeakCases[] = {
    {"csv_read 400 MB",
     [](uint64_t, const std::string& dir) {
       return "LOAD_STRING R0 " + hex(dir + "/rows.csv") + "\nHOST_CALL csv_read R0 1 R1\nHALT\n";
     }},
    {"json_stringify",
     [](uint64_t, const std::string&) {
       return shared_rows_program(1000) + "MOVE R30 R12\nHOST_CALL json_stringify R30 1 R31\nHALT\n";
     }},
    {"store_put",
     [](uint64_t, const std::string& dir) {
       return shared_rows_program(1000) + open_store(dir) +
              "LOAD_CONST R22 k\nMOVE R23 R12\nHOST_CALL store_put R22 2 R24\nHALT\n";
     }},
    {"trees_fit",
     [](uint64_t, const std::string&) {
       return shared_rows_program(1000) +
              "MOVE R30 R12\nHOST_CALL array_new R11 1 R31\nHOST_CALL array_new R11 1 R32\n"
              "HOST_CALL map_new R11 0 R33\nHOST_CALL trees_fit R30 4 R34\nHALT\n";
     }},
    {"rules_learn",
     [](uint64_t, const std::string&) {
       return shared_rows_program(1000) +
              "MOVE R30 R12\nHOST_CALL array_new R11 1 R31\nHOST_CALL array_new R11 1 R32\n"
              "HOST_CALL map_new R11 0 R33\nHOST_CALL rules_learn R30 4 R34\nHALT\n";
     }},
    {"ledger_append",
     [](uint64_t limit_mib, const std::string& dir) {
       // A reason of about a third of the limit: the stringified rows (550,001 bytes each).
       const uint64_t refs = std::max<uint64_t>(1, limit_mib * kMiB / 3 / 550001);
       return shared_rows_program(refs) + "MOVE R30 R12\nHOST_CALL json_stringify R30 1 R31\n" +
              open_store(dir) +
              "LOAD_CONST R40 entity\nLOAD_CONST R41 doc/1\nLOAD_CONST R42 actor\n"
              "LOAD_CONST R43 svc\nLOAD_CONST R44 action\nLOAD_CONST R45 approve\n"
              "LOAD_CONST R46 timestamp\nLOAD_CONST R47 100\nLOAD_CONST R48 correction_of\n"
              "LOAD_CONST R49 0\nLOAD_CONST R50 reason\nMOVE R51 R31\n"
              "HOST_CALL map_new R40 12 R60\nHOST_CALL ledger_append R60 1 R61\nHALT\n";
     }},
};

// How a run ended: "16" for the memory limit, "ok", or the exit status.
std::string ending(const Ran& ran, const std::string& err_path) {
  if (ran.status == 0) return "ok";
  std::ifstream in(err_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.find("TUVO_ERR_OOM") != std::string::npos) return "16";
  return "exit " + std::to_string(ran.status);
}

double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

void peaks(const std::string& tuvo, int rounds) {
  char templ[] = "/tmp/tuvo-limits-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) fail("mkdtemp");
  const std::string dir = templ;
  {
    // 400 MB of short rows, written in pieces.
    std::ofstream out(dir + "/rows.csv", std::ios::binary);
    out << "id,name\n";
    std::string block;
    while (block.size() < (1 << 20)) block += "123456,abcdefgh\n";
    for (uint64_t n = 0; n < 400'000'000; n += block.size()) out << block;
  }
  constexpr size_t kCases = sizeof kPeakCases / sizeof kPeakCases[0];
  constexpr size_t kSizes = sizeof kLimits / sizeof kLimits[0];
  uint64_t peak[kCases][kSizes] = {};
  std::string ended[kCases][kSizes];
  const std::string err = dir + "/stderr";
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < kSizes; ++k) {
      for (size_t c = 0; c < kCases; ++c) {
        const std::string source = dir + "/p.tusm", bytecode = dir + "/p.tubc";
        std::ofstream(source) << kPeakCases[c].program(kLimits[k], dir);
        if (run_process({tuvo, "asm", source, "-o", bytecode}, err).status != 0) {
          fail(std::string("assembly failed: ") + kPeakCases[c].name);
        }
        std::filesystem::remove_all(dir + "/store");
        const Ran ran =
            run_process({tuvo, "run", bytecode, "--memory-limit-mib", std::to_string(kLimits[k])}, err);
        peak[c][k] = std::max(peak[c][k], ran.peak);
        ended[c][k] = ending(ran, err);
      }
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("peak resident memory of tuvo run (largest of %d rounds; load %.2f)\n", rounds,
              load_average());
  std::printf("%-22s %6s %10s %10s %7s %6s\n", "case", "MiB", "peak MiB", "bound MiB", "ended", "within");
  for (size_t c = 0; c < kCases; ++c) {
    for (size_t k = 0; k < kSizes; ++k) {
      const double mib = double(peak[c][k]) / double(kMiB);
      const uint64_t bound = 3 * kLimits[k] + 64;
      std::printf("%-22s %6llu %10.1f %10llu %7s %6s\n", kPeakCases[c].name,
                  static_cast<unsigned long long>(kLimits[k]), mib,
                  static_cast<unsigned long long>(bound), ended[c][k].c_str(),
                  mib < double(bound) ? "yes" : "NO");
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // First, while this process is small: a spawned child's peak counts what it shared with
  // its parent before it ran the program.
  if (argc > 2) peaks(argv[2], rounds);
  const char* names[] = {"json_parse of zeros", "array_push loop", "map_set of new keys"};
  constexpr size_t kCases = 3, kSizes = sizeof kLimits / sizeof kLimits[0];
  std::vector<double> times[kCases][kSizes];
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < kSizes; ++k) {
      times[0][k].push_back(run_json(kLimits[k]));
      times[1][k].push_back(run_program(kPushProgram, kLimits[k]));
      times[2][k].push_back(run_program(kMapProgram, kLimits[k]));
    }
  }
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("time to the memory limit (median of %d rounds; load %.2f)\n", rounds, load[0]);
  std::printf("%-22s %6s %10s %14s %8s\n", "case", "MiB", "seconds", "per MiB / 16's", "target");
  for (size_t c = 0; c < kCases; ++c) {
    const double base = median(times[c][0]) / double(kLimits[0]);
    for (size_t k = 0; k < kSizes; ++k) {
      const double t = median(times[c][k]);
      std::printf("%-22s %6llu %10.3f %14.2f %8s\n", names[c],
                  static_cast<unsigned long long>(kLimits[k]), t,
                  base > 0 ? t / double(kLimits[k]) / base : 0.0, k == 0 ? "-" : "1.0");
    }
  }
  return 0;
}

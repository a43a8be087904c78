// The time a program takes to reach its memory limit, at limits of 16, 32, 64 and 128 MiB:
// `json_parse` of an array of zeros a little too long for the budget (600,000 at 64 MiB,
// scaled with the limit), a loop of `array_push` and a loop of `map_set` with a new key each
// time, each run until it fails with TUVO_ERR_OOM (16). Filling memory is linear work, so the
// time per MiB of limit should be the same at every size: the table prints each case's
// median time over the rounds and its time per MiB against the 16 MiB one (target 1.0; a
// growth that turns quadratic near the limit shows as a ratio that doubles with the limit).
// Rounds are interleaved: each round runs every case at every limit once.
// Usage: limits_bench [rounds, default 3]
#include <algorithm>
#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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

// What a runtime host call costs against how many came before it: a program of N
// store_current_revision calls, each in a loop of five instructions, through the runtime
// host as `tuvo run` installs it, at N = 10^3, 10^4 and 10^5. Rounds interleave the sizes;
// for each size it prints the median instructions and time per call, and beside them the
// ratio of each size's per-call figures to the smallest size's (target: flat, at most 1.5
// for time and exactly 1 for instructions), with the machine's load.
// Usage: runtime_calls_bench [rounds, default 5] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"
#include "runtime/runtime_host.hpp"
#include "vm/exec/vm.hpp"

namespace {

using namespace tuvo;
using Clock = std::chrono::steady_clock;

std::string program(const std::string& dir, uint64_t calls) {
  return "LOAD_CONST R0 0\n"
         "LOAD_CONST R1 " + std::to_string(calls) + "\n"
         "LOAD_CONST R2 1\n"
         "LOAD_CONST R5 " + dir + "\n"
         "HOST_CALL store_open R5 1 R6\n"
         "loop:\n"
         "COMPARE R0 < R1 R3\n"
         "JUMP_IF_FALSE R3 done\n"
         "HOST_CALL store_current_revision R4 0 R4\n"
         "BINARY R0 + R2 R0\n"
         "JUMP loop\n"
         "done:\n"
         "HALT\n";
}

struct Figures {
  double instructions = 0;  // per call
  double seconds = 0;       // per call
};

// One run of the program; the loop without calls is measured too and taken off, so the
// figures are the calls' own.
Figures run_once(const std::string& dir, uint64_t calls) {
  auto measure = [&](uint64_t n, uint64_t* instructions) {
    std::filesystem::remove_all(dir);
    auto chunk = bytecode::assemble(program(dir, n));
    if (!chunk) {
      std::fprintf(stderr, "runtime_calls_bench: assembly failed\n");
      std::exit(1);
    }
    auto machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
    machine->count_opcodes = false;
    runtime::install_runtime_host(*machine, "bench");
    const auto start = Clock::now();
    if (vm::run_vm(*machine) != ErrorCode::Ok) {
      std::fprintf(stderr, "runtime_calls_bench: the run of %llu calls failed after %llu instructions\n",
                   static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(machine->instructions));
      std::exit(1);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    *instructions = machine->instructions;
    return s;
  };
  uint64_t with = 0, without = 0;
  const double t_with = measure(calls, &with);
  const double t_without = measure(0, &without);
  Figures f;
  f.instructions = double(with - without) / double(calls);
  f.seconds = std::max(0.0, t_with - t_without) / double(calls);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string dir = base + "/tuvo-runtime-calls-bench-" + std::to_string(::getpid());
  const std::vector<uint64_t> sizes = {1000, 10000, 100000};
  std::vector<std::vector<double>> instructions(sizes.size()), seconds(sizes.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Figures f = run_once(dir, sizes[i]);
      instructions[i].push_back(f.instructions);
      seconds[i].push_back(f.seconds);
    }
  }
  std::filesystem::remove_all(dir);
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  const double base_instructions = median(instructions[0]);
  const double base_seconds = median(seconds[0]);
  std::printf("store_current_revision in a five-instruction loop, median of %d rounds (load %.2f)\n",
              rounds, load);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double n = median(instructions[i]);
    const double s = median(seconds[i]);
    std::printf("  %7llu calls: %6.1f instructions and %7.2f us per call; against %llu: %.2f and %.2f"
                " (target 1 and at most 1.5)\n",
                static_cast<unsigned long long>(sizes[i]), n, s * 1e6,
                static_cast<unsigned long long>(sizes[0]), n / base_instructions,
                base_seconds > 0 ? s / base_seconds : 0.0);
  }
  return 0;
}

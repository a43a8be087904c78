// Times `transport_lower_bound` on 1,000 random 8 × 8 transportation problems (supplies and
// demands uniform in [0.01, 1] normalised to 1, costs uniform in [-1, 1], as the slopes of the
// decomposition's gap are), median of 5 passes over all of them. The problems are written to
// the directory given (a, b and c of each, f64), our bounds beside them, and our time to
// ours.txt, for the SciPy peer (bench/transport_peer.py) to solve, compare and time the same.
// Usage: transport_bench <directory>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "vm/values/heap.hpp"
#include "vm/prob/transport.hpp"
#include "vm/exec/vm.hpp"

using namespace tuvo::vm;
namespace bytecode = tuvo::bytecode;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: transport_bench <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto chunk = bytecode::assemble("HALT\n");
  if (!chunk) return 1;
  auto vm = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  vm->workers_enabled = false;
  vm->instruction_limit = ~uint64_t{0};

  constexpr int kProblems = 1000, kSide = 8;
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> mass(0.01, 1), cost(-1, 1);
  std::vector<double> problems;  // per problem: a (8), b (8), c (64)
  for (int p = 0; p < kProblems; ++p) {
    double a[kSide], b[kSide], sa = 0, sb = 0;
    for (double& v : a) sa += v = mass(rng);
    for (double& v : b) sb += v = mass(rng);
    for (double v : a) problems.push_back(v / sa);
    for (double v : b) problems.push_back(v / sb);
    for (int i = 0; i < kSide * kSide; ++i) problems.push_back(cost(rng));
  }
  const size_t stride = 2 * kSide + kSide * kSide;

  std::vector<double> bounds(kProblems);
  std::vector<double> times;
  int refused = 0;
  for (int run = 0; run < 5; ++run) {
    refused = 0;
    const uint64_t heap_before = vm->heap->peak;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < kProblems; ++p) {
      const double* base = problems.data() + p * stride;
      const TransportOutcome o =
          transport_lower_bound(*vm, base, kSide, base + kSide, kSide, base + 2 * kSide);
      if (o.status != 1) ++refused;
      bounds[p] = o.bound;
    }
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (run == 0) {
      std::printf("heap charged per problem: %llu bytes (peak growth %llu)\n",
                  static_cast<unsigned long long>(8 * kSide * kSide + 64 * 2 * kSide),
                  static_cast<unsigned long long>(vm->heap->peak - heap_before));
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("transport_lower_bound  %d problems 8x8  %.4f s (median of 5), %d without a bound\n",
              kProblems, times[2], refused);

  std::ofstream(dir + "/problems.f64", std::ios::binary)
      .write(reinterpret_cast<const char*>(problems.data()),
             static_cast<std::streamsize>(problems.size() * sizeof(double)));
  std::ofstream(dir + "/bounds.f64", std::ios::binary)
      .write(reinterpret_cast<const char*>(bounds.data()),
             static_cast<std::streamsize>(bounds.size() * sizeof(double)));
  std::ofstream(dir + "/ours.txt") << times[2] << "\n";
  return refused == 0 ? 0 : 1;
}

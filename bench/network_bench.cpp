// Times exact network inference as a program calls it (through the host-call switch): a
// one-variable joint a (weights 0.3 and 0.7 on 0 and 1) with a chain of 13 binary nodes
// n1 … n13 below it, each with seeded random kernel rows, 2^14 worlds; evidence n4 = 1 and
// n13 = 0; the law of n8. Median of 21 calls.
// The kernel rows, our law and our time are written to the directory given for the numpy peer
// (bench/network_numpy.py), which enumerates the same worlds one vectorised step per node,
// compares the laws and prints the ratio. Memory: the growth of the resident high-water mark
// during the calls beside the call's up-front world charge.
// Usage: network_bench <directory>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/host_calls.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/builtins/maps.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

using namespace tuvo::vm;
using tuvo::ErrorCode;
namespace bytecode = tuvo::bytecode;

namespace {

constexpr int kNodes = 13;
constexpr int kRuns = 21;

uint64_t peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

Slot num(double d) { return Slot(Value::number(d)); }
Slot str(const std::string& s) { return Slot(Value::string(arc_str_from(s))); }

Slot array(Vm& vm, std::vector<Slot> items) {
  SlotResult r = new_array_value(vm, std::move(items));
  if (!r.ok()) std::abort();
  return r.slot;
}

Slot map(Vm& vm, std::vector<Slot> pairs) {
  Slot out;
  if (map_new(vm, pairs.data(), pairs.size(), out) != ErrorCode::Ok) std::abort();
  return out;
}

Slot call(Vm& vm, bytecode::HostCall which, std::vector<Slot> args, ErrorCode& code) {
  Slot out;
  code = dispatch_host_call(vm, bytecode::host_call_number(which), args.data(), args.size(), out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: network_bench <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto chunk = bytecode::assemble("HALT\n");
  if (!chunk) return 1;
  auto vm = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  vm->workers_enabled = false;
  // 2 × 2^14 worlds × (104 × 14 + 32) bytes are charged up front: room for them.
  if (heap_set_limit(*vm->heap, uint64_t{1} << 30) != ErrorCode::Ok) return 1;

  // The kernels: row r of node i is (1 - p, p) with p drawn from a fixed seed.
  std::mt19937_64 rng(181);
  std::uniform_real_distribution<double> draw(0.05, 0.95);
  std::vector<double> rows_out;
  std::vector<Slot> nodes;
  Slot binary = array(*vm, {num(0), num(1)});
  for (int i = 1; i <= kNodes; ++i) {
    Kernel k;
    k.inputs = {{num(0), num(1)}};
    k.outputs = {num(0), num(1)};
    for (int r = 0; r < 2; ++r) {
      const double p = draw(rng);
      k.rows.push_back({1 - p, p});
      rows_out.push_back(1 - p);
      rows_out.push_back(p);
    }
    ManagedContext ctx = managed_context(*vm);
    auto made = alloc_kernel(ctx, std::move(k));
    if (!made) return 1;
    Slot kernel(Value::shared<Variant::Kernel>(std::move(*made)));
    const std::string parent = i == 1 ? "a" : "n" + std::to_string(i - 1);
    nodes.push_back(map(*vm, {str("name"), str("n" + std::to_string(i)), str("parents"),
                              array(*vm, {str(parent)}), str("kernel"), kernel}));
  }
  {
    std::ofstream f(dir + "/kernels.f64", std::ios::binary);
    f.write(reinterpret_cast<const char*>(rows_out.data()),
            static_cast<std::streamsize>(rows_out.size() * sizeof(double)));
  }
  Slot joint = build_finite_joint(*vm,
                                  array(*vm, {array(*vm, {num(0), num(0.3)}),
                                              array(*vm, {num(1), num(0.7)})}),
                                  "a")
                   .slot;
  ErrorCode code = ErrorCode::Ok;
  Slot network = call(*vm, bytecode::HostCall::core_network, {joint, array(*vm, nodes)}, code);
  if (code != ErrorCode::Ok) {
    std::fprintf(stderr, "core_network failed with code %d\n", static_cast<int>(code));
    return 1;
  }
  Slot queries = array(*vm, {str("n8")});
  Slot evidence = map(*vm, {str("n4"), num(1), str("n13"), num(0)});

  const uint64_t before = peak_rss_bytes();
  std::vector<double> times;
  Slot law;
  for (int run = 0; run < kRuns; ++run) {
    vm->instructions = 0;
    vm->instruction_limit = ~uint64_t{0};
    const auto start = std::chrono::steady_clock::now();
    law = call(*vm, bytecode::HostCall::core_infer, {network, queries, evidence}, code);
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (code != ErrorCode::Ok) {
      std::fprintf(stderr, "core_infer failed with code %d\n", static_cast<int>(code));
      return 1;
    }
  }
  const uint64_t after = peak_rss_bytes();
  std::sort(times.begin(), times.end());
  const double seconds = times[kRuns / 2];

  const JointState& j = *law.value.get<Variant::JointState>();
  double p[2] = {0, 0};
  for (const JointRow& r : j.rows) p[r.values[0].value.as_number() == 1 ? 1 : 0] = r.weight;
  std::ofstream ours(dir + "/ours.txt");
  ours.precision(17);
  ours << p[0] << " " << p[1] << " " << seconds << "\n";
  const uint64_t vars = kNodes + 1;
  const uint64_t charge = 2 * (uint64_t{1} << vars) * (104 * vars + 32);
  std::printf("core_infer, 2^14 worlds: %.3f ms (median of %d), law of n8 (%.15f, %.15f), "
              "%llu units\n",
              seconds * 1e3, kRuns, p[0], p[1],
              static_cast<unsigned long long>(vm->instructions));
  std::printf("memory: world charge %.1f MiB; peak resident grew %.1f MiB during the calls\n",
              charge / 1048576.0, (after - before) / 1048576.0);
  return 0;
}

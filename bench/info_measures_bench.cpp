// Times the information measures, median of 5, as a program calls them (through the
// host-call switch), on a table joint of 10^6 rows over three columns a, b, c of small
// integers (10 × 10 × 10 possible triples) with random positive weights normalised to 1:
// H(a), H(a, b, c), H(a | b) and I(a; b, c).
// The rows are written to the directory given (three i64 columns and the f64 weights), and
// our values and times to a text file of "name value seconds" lines, for the numpy/scipy peer
// (bench/info_measures_peer.py) to compute, compare and time the same.
// Peak memory: the growth of the resident high-water mark while the measures run, per row,
// beside the joint's own footprint.
// Usage: info_measures_bench <directory>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/host_calls.hpp"
#include "vm/values/heap.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

using namespace tuvo::vm;
using tuvo::ErrorCode;
namespace bytecode = tuvo::bytecode;

namespace {

double median_seconds(const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

uint64_t peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

Slot names(Vm& vm, std::vector<const char*> list) {
  std::vector<Slot> items;
  for (const char* n : list) items.emplace_back(Value::string(arc_str_from(n)));
  SlotResult r = new_array_value(vm, std::move(items));
  if (!r.ok()) std::abort();
  return r.slot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: info_measures_bench <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto chunk = bytecode::assemble("HALT\n");
  if (!chunk) return 1;
  auto vm = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  vm->workers_enabled = false;

  const uint64_t rows = 1'000'000;
  const uint64_t before_joint = peak_rss_bytes();
  Slot joint;
  {
    JointState j;
    for (const char* n : {"a", "b", "c"}) j.names.push_back(arc_str_from(n));
    j.kinds = {1, 1, 1};
    j.dependency = 1;
    j.flags = 15;
    j.rows.resize(rows);
    std::mt19937_64 rng(165);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_real_distribution<double> weight(0.1, 1.0);
    double total = 0;
    for (JointRow& row : j.rows) {
      row.values.reserve(3);
      for (int c = 0; c < 3; ++c) row.values.emplace_back(Value::number(digit(rng)));
      row.weight = weight(rng);
      total += row.weight;
    }
    for (JointRow& row : j.rows) row.weight /= total;
    // The rows for the peer, streamed out a block at a time.
    std::ofstream cells(dir + "/cells.i64", std::ios::binary);
    std::ofstream weights(dir + "/weights.f64", std::ios::binary);
    std::vector<int64_t> cell_block;
    std::vector<double> weight_block;
    for (uint64_t i = 0; i < rows; ++i) {
      for (const Slot& v : j.rows[i].values) {
        cell_block.push_back(static_cast<int64_t>(v.value.as_number()));
      }
      weight_block.push_back(j.rows[i].weight);
      if (weight_block.size() == 4096 || i + 1 == rows) {
        cells.write(reinterpret_cast<const char*>(cell_block.data()),
                    static_cast<std::streamsize>(cell_block.size() * sizeof(int64_t)));
        weights.write(reinterpret_cast<const char*>(weight_block.data()),
                      static_cast<std::streamsize>(weight_block.size() * sizeof(double)));
        cell_block.clear();
        weight_block.clear();
      }
    }
    // The joint is charged to the heap like any other; the default limit is far below it.
    if (heap_set_limit(*vm->heap, uint64_t{8} << 30) != ErrorCode::Ok) return 1;
    ManagedContext ctx = managed_context(*vm);
    auto rc = alloc_joint_state(ctx, std::move(j));
    if (!rc) {
      std::fprintf(stderr, "the joint could not be allocated (code %d)\n",
                   static_cast<int>(rc.error()));
      return 1;
    }
    joint = Slot(Value::shared<Variant::JointState>(std::move(*rc)));
  }
  const uint64_t with_joint = peak_rss_bytes();

  struct Measure {
    const char* name;
    bytecode::HostCall call;
    std::vector<Slot> args;
  } measures[] = {
      {"H(a)", bytecode::HostCall::core_entropy, {joint, names(*vm, {"a"})}},
      {"H(a,b,c)", bytecode::HostCall::core_entropy, {joint, names(*vm, {"a", "b", "c"})}},
      {"H(a|b)", bytecode::HostCall::core_conditional_entropy,
       {joint, names(*vm, {"a"}), names(*vm, {"b"})}},
      {"I(a;b,c)", bytecode::HostCall::core_mutual_information,
       {joint, names(*vm, {"a"}), names(*vm, {"b", "c"})}},
  };
  std::ofstream figures(dir + "/ours.txt");
  figures.precision(17);
  int status = 0;
  for (Measure& m : measures) {
    double value = 0;
    ErrorCode code = ErrorCode::Ok;
    const double seconds = median_seconds([&] {
      // r × r × k units for each entropy the measure takes: room for them all.
      vm->instructions = 0;
      vm->instruction_limit = ~uint64_t{0};
      Slot out;
      code = dispatch_host_call(*vm, bytecode::host_call_number(m.call), m.args.data(),
                                m.args.size(), out);
      value = out.value.is_number() ? out.value.as_number() : 0;
    });
    if (code != ErrorCode::Ok) {
      std::printf("%-9s failed with code %d\n", m.name, static_cast<int>(code));
      status = 1;
      continue;
    }
    std::printf("%-9s %.15f  %.4f s\n", m.name, value, seconds);
    figures << m.name << " " << value << " " << seconds << "\n";
  }
  const uint64_t after = peak_rss_bytes();
  std::printf("memory: joint %.1f MiB (%.0f bytes per row); measures added %.1f MiB at peak "
              "(%.1f bytes per row, target at most 32)\n",
              (with_joint - before_joint) / 1048576.0,
              static_cast<double>(with_joint - before_joint) / rows,
              (after - with_joint) / 1048576.0, static_cast<double>(after - with_joint) / rows);
  return status;
}

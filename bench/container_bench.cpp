// The cost of making and dropping containers: arrays of one number, maps of a few string
// keys and sets of one number, made through the same constructors the host calls use, held
// in a batch while alive and then dropped (without and then with a collection), in one
// machine with its collector owner. Prints nanoseconds per container for each phase, and
// the heap's figures after each phase so a change of speed can be checked for an unchanged
// accounting.
// Usage: container_bench [containers per batch, default 200000] [rounds, default 5]
//
// Two further modes measure, each in a fresh process, what a dataset join's output costs at
// the least: `container_bench join_maps N` makes N maps of four entries the way the join
// makes its rows (exact capacity, shared key strings, values copied in, one barrier),
// held in one vector of slots reserved up front; `container_bench touch N` only allocates
// and writes the same blocks with malloc (a cell block, an entry buffer and a result slot a
// row). Each prints seconds (wall and processor), minor page faults and resident growth.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bytecode/chunk.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace {

using namespace tuvo;
using Clock = std::chrono::steady_clock;

double ns_per(Clock::time_point t, uint64_t n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t).count() / double(n);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "container_bench: %s failed\n", what);
  std::exit(1);
}

vm::Slot one_array(vm::Vm& m, double x) {
  auto a = vm::new_array_with_capacity(m.heap, 1);
  if (!a) fail("new array");
  if (vm::push_value(a->slots(), vm::Slot(vm::Value::number(x))) != ErrorCode::Ok) fail("push");
  return vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*a)));
}

vm::Slot one_map(vm::Vm& m, const std::vector<std::string>& keys, double x) {
  auto map = vm::new_map(m.heap, keys.size());
  if (!map) fail("new map");
  for (const std::string& k : keys) {
    if (vm::map_insert(*map, k, vm::Slot(vm::Value::number(x)), true) != ErrorCode::Ok) {
      fail("map insert");
    }
  }
  return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
}

vm::Slot one_set(vm::Vm& m, double x) {
  auto s = vm::new_set(m.heap, 1);
  if (!s) fail("new set");
  if (vm::push_value(s->values, vm::Slot(vm::Value::number(x))) != ErrorCode::Ok) fail("push");
  return vm::set_slot_from_object(vm::make_rc<vm::SharedSet>(std::move(*s)));
}

struct Phase {
  std::vector<double> make, drop, collect;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Make>
void run(vm::Vm& m, const char* name, uint64_t n, int rounds, Make make) {
  Phase p;
  std::vector<vm::Slot> batch;
  batch.reserve(n);
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    for (uint64_t i = 0; i < n; ++i) batch.push_back(make(double(i)));
    p.make.push_back(ns_per(t, n));
    t = Clock::now();
    batch.clear();
    p.drop.push_back(ns_per(t, n));
    t = Clock::now();
    if (vm::collect_garbage(m) != ErrorCode::Ok) fail("collection");
    p.collect.push_back(ns_per(t, n));
  }
  std::printf("%-22s make %8.1f ns   drop %8.1f ns   collect %8.1f ns   (per container)\n", name,
              median(p.make), median(p.drop), median(p.collect));
  std::printf("%-22s heap used %llu peak %llu growth steps %llu\n", "",
              static_cast<unsigned long long>(vm::heap_used(*m.heap)),
              static_cast<unsigned long long>(m.heap->peak),
              static_cast<unsigned long long>(vm::heap_allocation_count(*m.heap, 0)));
}

// Processor seconds, minor faults and peak resident KiB of the process so far.
struct Usage {
  double cpu = 0;
  long faults = 0;
  long peak_kib = 0;
  static Usage now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    Usage u;
    u.cpu = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
            double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    u.faults = r.ru_minflt;
    u.peak_kib = r.ru_maxrss;
    return u;
  }
};

void report(const char* what, uint64_t n, Clock::time_point t0, const Usage& before) {
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage after = Usage::now();
  std::printf("%s %llu rows: wall %.3f s  cpu %.3f s  minor faults %ld  peak RSS growth %.0f B/row\n",
              what, static_cast<unsigned long long>(n), wall, after.cpu - before.cpu,
              after.faults - before.faults,
              double(after.peak_kib - before.peak_kib) * 1024.0 / double(n));
}

// N joined rows {id, k, v, name}: each made as the join's laid-out rows are.
int join_maps(vm::Vm& m, uint64_t n) {
  std::vector<vm::Rc<vm::StringObject>> keys;
  for (const char* k : {"id", "k", "v", "name"}) {
    auto s = vm::new_string(*m.heap, k);
    if (!s) fail("key string");
    keys.push_back(std::move(*s));
  }
  auto k_text = vm::new_string(*m.heap, "k17");
  auto name_text = vm::new_string(*m.heap, "name17");
  if (!k_text || !name_text) fail("value string");
  const vm::Slot k_value(vm::Value::string(*k_text));
  const vm::Slot name_value(vm::Value::string(*name_text));
  std::vector<vm::Slot> rows;
  rows.reserve(n);
  const Usage before = Usage::now();
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    auto map = vm::new_shared_map(m.heap, 4);
    if (!map) fail("new map");
    vm::AccountedVec<vm::MapEntry>& entries = (*map)->object.entries;
    vm::Rc<vm::CollectorCell> cell = std::move(entries.cell);
    entries.fill_to_capacity();
    entries.cell = std::move(cell);
    const vm::Slot values[4] = {vm::Slot(vm::Value::number(double(i))), k_value,
                                vm::Slot(vm::Value::number(double(i % 1000))), name_value};
    for (int e = 0; e < 4; ++e) {
      entries[e].key = keys[e];
      entries[e].value.value = values[e].value;
    }
    vm::collector_write_barrier_of(entries.cell);
    rows.push_back(vm::map_slot_from_object(std::move(*map)));
  }
  report("join_maps", n, t0, before);
  return 0;
}

// The same rows' memory with nothing but malloc: per row a 344-byte cell block and a
// 320-byte entry buffer, each written once, and a 72-byte result slot.
int touch(uint64_t n) {
  std::vector<std::array<uint64_t, 9>> rows;
  rows.reserve(n);
  std::vector<void*> blocks;
  blocks.reserve(2 * n);
  const Usage before = Usage::now();
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    void* cell = std::malloc(344);
    void* entries = std::malloc(320);
    if (!cell || !entries) fail("malloc");
    std::memset(cell, int(i), 344);
    std::memset(entries, int(i), 320);
    blocks.push_back(cell);
    blocks.push_back(entries);
    rows.push_back({i});
  }
  report("touch", n, t0, before);
  for (void* b : blocks) std::free(b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "touch") return touch(uint64_t(std::atoll(argv[2])));
  const bool floor_mode = argc > 2 && std::string(argv[1]) == "join_maps";
  const uint64_t n = argc > 1 && !floor_mode ? uint64_t(std::atoll(argv[1])) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto m = vm::new_vm(std::make_shared<bytecode::Chunk>());
  m->workers_enabled = false;
  m->memory_limit = uint64_t{8} << 30;
  if (vm::heap_set_limit(*m->heap, m->memory_limit) != ErrorCode::Ok) return 1;
  if (floor_mode) return join_maps(*m, uint64_t(std::atoll(argv[2])));

  const std::vector<std::string> two = {"id", "name"};
  const std::vector<std::string> six = {"id", "name", "city", "age", "score", "group"};
  const std::vector<std::string> twelve = {"k0", "k1", "k2", "k3", "k4",  "k5",
                                           "k6", "k7", "k8", "k9", "k10", "k11"};
  run(*m, "array of 1 number", n, rounds, [&](double x) { return one_array(*m, x); });
  run(*m, "set of 1 number", n, rounds, [&](double x) { return one_set(*m, x); });
  run(*m, "map of 2 keys", n, rounds, [&](double x) { return one_map(*m, two, x); });
  run(*m, "map of 6 keys", n, rounds, [&](double x) { return one_map(*m, six, x); });
  run(*m, "map of 12 keys", n / 4, rounds, [&](double x) { return one_map(*m, twelve, x); });
  return 0;
}

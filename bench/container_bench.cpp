// The cost of making and dropping containers: arrays of one number, maps of a few string
// keys and sets of one number, made through the same constructors the host calls use, held
// in a batch while alive and then dropped (without and then with a collection), in one
// machine with its collector owner. Prints nanoseconds per container for each phase, and
// the heap's figures after each phase so a change of speed can be checked for an unchanged
// accounting.
// Usage: container_bench [containers per batch, default 200000] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytecode/chunk.hpp"
#include "vm/collector.hpp"
#include "vm/managed_objects.hpp"
#include "vm/vm.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? uint64_t(std::atoll(argv[1])) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto m = vm::new_vm(std::make_shared<bytecode::Chunk>());
  m->workers_enabled = false;
  m->memory_limit = uint64_t{8} << 30;
  if (vm::heap_set_limit(*m->heap, m->memory_limit) != ErrorCode::Ok) return 1;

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

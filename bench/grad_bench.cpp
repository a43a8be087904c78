// Times differentiation against PyTorch autograd (bench/grad_torch.py), median of 5:
//   chain    the backward pass of y = y + c applied 10,000 times to a [1000] tensor, timed
//            from the result (seeded with ones) to the leaf's gradient; the tape is recorded
//            untimed through the tensor_add host call.
//   softmax  grad of sum(softmax(x · W)) with x [64, 256] and W [256, 256], recording the
//            tape through the host calls and the backward pass together.
// (b) runs once untimed first to warm up, as the peer does. Both follow grad's own steps (record_under_tape's leaf, backward, collect_gradients) without
// the interpreter around them. The heap in use during each walk above its start is reported.
// Usage: grad_bench [file of peer timings, lines "name seconds"]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "vm/values/heap.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/tensor/backward.hpp"
#include "vm/tensor/grad_calls.hpp"
#include "vm/tensor/tensor_arith_calls.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_map_calls.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/exec/vm.hpp"

using namespace tuvo;
using namespace tuvo::vm;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void check(ErrorCode e, const char* what) {
  if (e != ErrorCode::Ok) {
    std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(e));
    std::exit(1);
  }
}

Tensor filled(const Rc<Heap>& heap, std::vector<uint64_t> shape, uint64_t seed, double scale) {
  auto t = tensor_new(heap, shape.size(), shape, DType::F64);
  if (!t) std::exit(1);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(0, scale);
  const uint64_t n = tensor_element_count(*t);
  for (uint64_t i = 0; i < n; ++i) tensor_set_real(t->buffer, DType::F64, i, dist(rng));
  return std::move(*t);
}

// The "input" leaf and the copy of x carrying it, as record_under_tape makes them.
Slot leaf_input(Vm& vm, const Tensor& x, Rc<Derivation>& leaf) {
  auto node = new_derivation(vm, kDerivationOperation, "input", {}, "", 0, kExact, "autodiff",
                             kOutcomeSuccess, "none");
  if (!node) std::exit(1);
  auto copy = tensor_share(vm.heap, x), shared = tensor_share(vm.heap, x);
  if (!copy || !shared) std::exit(1);
  node->tape_lhs = make_rc<Tensor>(std::move(*copy));
  auto made = alloc_derivation(vm, std::move(*node));
  if (!made) std::exit(1);
  leaf = *made;
  Slot s = tensor_slot(std::move(*shared));
  s.derivation = std::move(*made);
  return s;
}

template <class Call>
Slot call(Vm& vm, Call host, std::vector<Slot> args, const char* what) {
  Slot out;
  check(host(vm, args.data(), args.size(), out), what);
  return out;
}

std::map<std::string, double> read_peers(const char* path) {
  std::map<std::string, double> peers;
  if (!path) return peers;
  std::ifstream in(path);
  std::string name;
  double s;
  while (in >> name >> s) peers[name] = s;
  return peers;
}

void line(const std::map<std::string, double>& peers, const char* name, double ours,
          double heap_mib) {
  std::printf("%-8s %.6f s  heap during the walk +%.1f MiB", name, ours, heap_mib);
  auto it = peers.find(name);
  if (it != peers.end()) std::printf("  pytorch %.6f s  ratio %.2f", it->second, ours / it->second);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto peers = read_peers(argc > 1 ? argv[1] : nullptr);
  auto chunk = bytecode::assemble("HALT\n");
  if (!chunk) return 1;
  auto vm = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  check(heap_set_limit(*vm->heap, uint64_t{8} << 30), "heap limit");
  const Rc<Heap>& heap = vm->heap;

  {
    const Tensor x = filled(heap, {1000}, 1, 1);
    const Slot c = tensor_slot(filled(heap, {1000}, 2, 1));
    std::vector<double> times;
    double grown = 0;
    for (int rep = 0; rep < 5; ++rep) {
      Rc<Derivation> leaf;
      vm->recording = true;
      Slot y = leaf_input(*vm, x, leaf);
      for (int i = 0; i < 10'000; ++i) y = call(*vm, host_tensor_add, {y, c}, "tensor_add");
      vm->recording = false;
      const std::vector<uint64_t> shape = {1000};
      auto seed = tensor_new(heap, 1, shape, DType::F64);
      if (!seed) return 1;
      for (uint64_t i = 0; i < 1000; ++i) tensor_set_real(seed->buffer, DType::F64, i, 1.0);
      const uint64_t before = heap->used;
      heap->peak = before;
      const auto start = Clock::now();
      check(backward(*vm, y.derivation, std::move(*seed)), "backward");
      Slot g;
      check(collect_gradients(*vm, leaf, "grad", g), "collect_gradients");
      times.push_back(seconds_since(start));
      grown = static_cast<double>(heap->peak - before) / (1 << 20);
    }
    line(peers, "chain", median(times), grown);
  }
  {
    const Tensor x = filled(heap, {64, 256}, 3, 1);
    const Slot w = tensor_slot(filled(heap, {256, 256}, 4, 0.1));
    std::vector<double> times;
    double grown = 0;
    for (int rep = 0; rep < 6; ++rep) {  // the first run warms up, untimed
      const uint64_t before = heap->used;
      heap->peak = before;
      const auto start = Clock::now();
      Rc<Derivation> leaf;
      vm->recording = true;
      Slot xs = leaf_input(*vm, x, leaf);
      Slot m = call(*vm, host_tensor_matmul, {xs, w}, "tensor_matmul");
      Slot s = call(*vm, host_tensor_softmax, {m}, "tensor_softmax");
      Slot loss = call(*vm, host_tensor_sum, {s}, "tensor_sum");
      vm->recording = false;
      auto seed = tensor_new(heap, 0, {}, DType::F64);
      if (!seed) return 1;
      tensor_set_real(seed->buffer, DType::F64, 0, 1.0);
      check(backward(*vm, loss.derivation, std::move(*seed)), "backward");
      Slot g;
      check(collect_gradients(*vm, leaf, "grad", g), "collect_gradients");
      if (rep > 0) times.push_back(seconds_since(start));
      grown = static_cast<double>(heap->peak - before) / (1 << 20);
    }
    line(peers, "softmax", median(times), grown);
  }
  return 0;
}

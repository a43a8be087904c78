// Times the map, reduction and indexing kernels on 10^7 contiguous f64 elements (exp also on
// f16; softmax on [10^4, 10^3] along the last axis), median of 5. exp, log, softmax, sum and mean are also
// timed as plain C++ loops over the same buffer calling the same C library functions (the
// floor the element rules allow; each loop writes a freshly allocated result, as the
// kernels do); with a file of numpy timings (lines "name seconds") every
// ratio to numpy is printed too. Usage: tensor_maps_bench [numpy timings file]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vm/heap.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_indexing.hpp"
#include "vm/tensor/tensor_maps.hpp"
#include "vm/tensor/tensor_reduce.hpp"

using namespace tuvo::vm;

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

Tensor uniform(const Rc<Heap>& heap, std::vector<uint64_t> shape, double lo, double hi,
               uint64_t seed) {
  auto t = tensor_new(heap, shape.size(), shape, DType::F64);
  if (!t) std::abort();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  double* p = reinterpret_cast<double*>(t->buffer->bytes.data());
  const uint64_t n = tensor_element_count(*t);
  for (uint64_t i = 0; i < n; ++i) p[i] = dist(rng);
  return std::move(*t);
}

const double* elements(const Tensor& t) {
  return reinterpret_cast<const double*>(t.buffer->bytes.data()) + t.offset;
}

std::map<std::string, double> read_peers(const char* path) {
  std::map<std::string, double> peers;
  if (!path) return peers;
  std::ifstream in(path);
  std::string name;
  double seconds;
  while (in >> name >> seconds) peers[name] = seconds;
  return peers;
}

struct Report {
  std::map<std::string, double> numpy;
  void line(const std::string& name, double ours, double loop = 0) const {
    std::printf("%-10s %.4f s", name.c_str(), ours);
    if (loop > 0) std::printf("  C loop %.4f s  ratio %.2f", loop, ours / loop);
    auto it = numpy.find(name);
    if (it != numpy.end()) std::printf("  numpy %.4f s  ratio %.2f", it->second, ours / it->second);
    std::printf("\n");
  }
};

volatile double sink;

}  // namespace

int main(int argc, char** argv) {
  Report report{read_peers(argc > 1 ? argv[1] : nullptr)};
  rusage at_start{};
  getrusage(RUSAGE_SELF, &at_start);
  auto heap = new_heap(uint64_t{16} << 30);
  const uint64_t n = 10'000'000;
  Tensor x = uniform(heap, {n}, -1, 1, 1);
  Tensor y = uniform(heap, {n}, -1, 1, 2);
  Tensor positive = uniform(heap, {n}, 0.5, 2, 3);
  Tensor index = uniform(heap, {n}, 0, static_cast<double>(n), 4);
  {
    double* p = const_cast<double*>(elements(index));
    for (uint64_t i = 0; i < n; ++i) p[i] = std::floor(p[i]);
  }
  // A fresh result per run from the blocks a kernel's result comes from, left unwritten as a
  // kernel's is when it writes every element.
  const auto fresh = [&] {
    auto bytes = std::make_unique<TensorBytes>();
    if (!bytes->allocate_uninitialised(n * sizeof(double))) std::abort();
    return bytes;
  };
  const auto exp_loop = [&] {
    const double* in = elements(x);
    auto out = fresh();
    double* scratch = reinterpret_cast<double*>(out->data());
    bool ok = true;
    for (uint64_t i = 0; i < n; ++i) {
      scratch[i] = std::exp(in[i]);
      ok &= std::isfinite(scratch[i]);
    }
    sink = ok;
  };
  const auto log_loop = [&] {
    const double* in = elements(positive);
    auto out = fresh();
    double* scratch = reinterpret_cast<double*>(out->data());
    bool ok = true;
    for (uint64_t i = 0; i < n; ++i) {
      ok &= in[i] > 0;
      scratch[i] = std::log(in[i]);
      ok &= std::isfinite(scratch[i]);
    }
    sink = ok;
  };
  report.line("exp", median_seconds([&] { (void)tensor_unary_map(heap, x, UnaryMap::Exp); }),
              median_seconds(exp_loop));
  report.line("log",
              median_seconds([&] { (void)tensor_unary_map(heap, positive, UnaryMap::Log); }),
              median_seconds(log_loop));
  report.line("relu", median_seconds([&] { (void)tensor_unary_map(heap, x, UnaryMap::Relu); }));
  {
    auto half = tensor_new(heap, 1, std::vector<uint64_t>{n}, DType::F16);
    if (!half) std::abort();
    for (uint64_t i = 0; i < n; ++i) tensor_set_real(half->buffer, DType::F16, i, elements(x)[i]);
    report.line("exp_f16",
                median_seconds([&] { (void)tensor_unary_map(heap, *half, UnaryMap::Exp); }));
  }
  report.line("max", median_seconds([&] { (void)tensor_reduce_all(heap, x, ReduceKind::Max); }));
  report.line("compare", median_seconds([&] { (void)tensor_compare(heap, x, y, "lt"); }));
  report.line("select", median_seconds([&] { (void)tensor_select(heap, x, x, y); }));
  report.line("gather", median_seconds([&] {
                auto axis = Value::number(0);
                (void)tensor_gather(heap, x, index, axis);
              }));
  // The plainest sequential sum (its finiteness is one test of the result: an infinite or
  // NaN element or an overflow leaves the sum infinite or NaN).
  const auto sum_loop = [&] {
    const double* in = elements(x);
    double s = 0;
    for (uint64_t i = 0; i < n; ++i) s += in[i];
    sink = std::isfinite(s) ? s : 0;
  };
  const double sum_floor = median_seconds(sum_loop);
  report.line("sum", median_seconds([&] { (void)tensor_reduce_all(heap, x, ReduceKind::Sum); }),
              sum_floor);
  report.line("mean",
              median_seconds([&] { (void)tensor_reduce_all(heap, x, ReduceKind::Mean); }),
              sum_floor);
  Tensor rows = uniform(heap, {10'000, 1'000}, -1, 1, 5);
  const auto softmax_loop = [&] {
    const double* in = elements(rows);
    auto result = fresh();
    double* scratch = reinterpret_cast<double*>(result->data());
    for (uint64_t r = 0; r < 10'000; ++r) {
      const double* row = in + r * 1'000;
      double* out = scratch + r * 1'000;
      double m = -INFINITY;
      for (uint64_t k = 0; k < 1'000; ++k) m = row[k] > m ? row[k] : m;
      double s = 0;
      for (uint64_t k = 0; k < 1'000; ++k) s += out[k] = std::exp(row[k] - m);
      for (uint64_t k = 0; k < 1'000; ++k) out[k] /= s;
    }
  };
  report.line("softmax",
              median_seconds([&] { (void)tensor_softmax_logsumexp(heap, rows, nullptr, false); }),
              median_seconds(softmax_loop));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "peak resident memory %.1f MiB (operands %.1f MiB, one result %.1f MiB, at start %.1f MiB)\n",
      usage.ru_maxrss / 1024.0, (5.0 * n * 8) / (1 << 20), (n * 8.0) / (1 << 20),
      at_start.ru_maxrss / 1024.0);
  return 0;
}

// Times the map, reduction and indexing kernels on 10^7 contiguous f64 elements (exp also on
// f16; softmax on [10^4, 10^3] along the last axis), median of 5. exp, log, softmax, sum and mean are also
// timed as plain C++ loops over the same buffer calling the same C library functions (the
// floor the element rules allow; each loop writes a freshly allocated result, as the
// kernels do). Given a python and the numpy script, numpy runs as a peer process and its
// runs alternate with ours: each of the 5 rounds runs the kernel, its loop and numpy's
// operation once each, starting with a different one every round, so the load of the moment
// and the caches left behind weigh on all of them alike. The figures are seconds of CPU time
// of the running thread (on a machine shared with other work, wall-clock time also measures
// how long the thread waited for a processor); the wall-clock ratios print after them. Each
// ratio is the median of the five rounds' ratios.
// Usage: tensor_maps_bench [python tensor_maps_numpy.py]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_indexing.hpp"
#include "vm/tensor/tensor_maps.hpp"
#include "vm/tensor/tensor_reduce.hpp"

using namespace tuvo::vm;

namespace {

struct Seconds {
  double cpu = 0, wall = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Seconds seconds_of(const std::function<void()>& run) {
  const double cpu = thread_cpu_seconds();
  const auto wall = std::chrono::steady_clock::now();
  run();
  return {thread_cpu_seconds() - cpu,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count()};
}

// The medians of the CPU and of the wall-clock seconds.
Seconds median(const std::vector<Seconds>& runs) {
  std::vector<double> cpu, wall;
  for (const Seconds& s : runs) {
    cpu.push_back(s.cpu);
    wall.push_back(s.wall);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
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

// numpy's side, a process reading benchmark names and answering with the seconds of one run.
struct Peer {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  bool ready = false;

  // Started before anything is allocated here: the peer's memory is its own process's.
  Peer(const char* python, const char* script) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      close(down[0]); close(down[1]); close(up[0]); close(up[1]);
      execlp(python, python, script, "--serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
      close(down[1]);
      close(up[0]);
      return;
    }
    to = fdopen(down[1], "w");
    from = fdopen(up[0], "r");
  }
  // Waits for the peer's arrays (made while ours are); false when it cannot run.
  bool wait_ready() {
    if (!ready && from) {
      char line[64];
      ready = std::fgets(line, sizeof line, from) && std::string(line) == "ready\n";
    }
    return ready;
  }
  // The seconds of one run of numpy's `name`, negative when it did not run.
  Seconds run(const std::string& name) {
    Seconds s{-1, -1};
    if (!wait_ready()) return s;
    std::fprintf(to, "%s\n", name.c_str());
    std::fflush(to);
    char line[64];
    if (std::fgets(line, sizeof line, from)) (void)std::sscanf(line, "%lf %lf", &s.cpu, &s.wall);
    return s;
  }
  ~Peer() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// The median of each round's ratio of two sides' seconds (CPU and wall-clock): the two runs
// of a round are close in time, so a change in the machine's load between rounds weighs on
// both sides of a ratio alike.
Seconds median_ratio(const std::vector<Seconds>& num, const std::vector<Seconds>& den) {
  std::vector<Seconds> ratios;
  for (size_t r = 0; r < num.size() && r < den.size(); ++r) {
    ratios.push_back({num[r].cpu / den[r].cpu, num[r].wall / den[r].wall});
  }
  return median(ratios);
}

struct Bench {
  Peer* peer = nullptr;
  bool quiet = false;  // one run of each kernel and loop, nothing printed
  // Five rounds of the kernel, its loop (when given) and numpy's operation (when the peer
  // runs); the medians of the seconds print, and as ratios the medians of the rounds' ratios.
  void run(const std::string& name, const std::function<void()>& ours,
           const std::function<void()>& loop = nullptr) const {
    if (quiet) {
      ours();
      if (loop) loop();
      return;
    }
    std::vector<Seconds> t_ours, t_loop, t_numpy;
    bool numpy = peer && peer->wait_ready();
    std::vector<std::function<void()>> steps;
    steps.push_back([&] { t_ours.push_back(seconds_of(ours)); });
    if (loop) steps.push_back([&] { t_loop.push_back(seconds_of(loop)); });
    if (numpy) {
      steps.push_back([&] {
        const Seconds s = peer->run(name);
        if (s.cpu >= 0) t_numpy.push_back(s);
        else numpy = false;
      });
    }
    for (size_t round = 0; round < 5; ++round) {
      for (size_t k = 0; k < steps.size(); ++k) steps[(round + k) % steps.size()]();
    }
    numpy = numpy && t_numpy.size() == 5;
    const Seconds o = median(t_ours);
    std::printf("%-10s %.4f s", name.c_str(), o.cpu);
    Seconds to_loop, to_numpy;
    if (loop) {
      to_loop = median_ratio(t_ours, t_loop);
      std::printf("  C loop %.4f s  ratio %.2f", median(t_loop).cpu, to_loop.cpu);
    }
    if (numpy) {
      to_numpy = median_ratio(t_ours, t_numpy);
      std::printf("  numpy %.4f s  ratio %.2f", median(t_numpy).cpu, to_numpy.cpu);
    }
    if (loop || numpy) {
      std::printf("  (wall-clock ratios");
      if (loop) std::printf(" %.2f to the loop", to_loop.wall);
      if (numpy) std::printf(" %.2f to numpy", to_numpy.wall);
      std::printf(")");
    }
    std::printf("\n");
    std::fflush(stdout);
  }
};

// The resident bytes of the process now, in all and of them the anonymous and the file-backed
// ones (the latter two zero, the first its peak so far, where /proc is missing).
struct Resident {
  double all = 0, anonymous = 0, file = 0;
};
Resident resident_mib() {
  Resident r;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) r.all = kib / 1024.0;
      if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) r.anonymous = kib / 1024.0;
      if (std::sscanf(line, "RssFile: %ld", &kib) == 1) r.file = kib / 1024.0;
    }
    std::fclose(f);
    if (r.all > 0) return r;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  r.all = usage.ru_maxrss / 1024.0;
  return r;
}

volatile double sink;

// Every benchmark, on inputs of n elements (softmax on rows of 1000). The warm-up runs them
// once on small inputs, quiet, so that the code and the per-process tables they use are
// resident before the memory baseline is read.
void run_all(const Rc<Heap>& heap, uint64_t n, const Bench& bench) {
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
  const auto fresh = [&](uint64_t count) {
    auto bytes = std::make_unique<TensorBytes>();
    if (!bytes->allocate_uninitialised(count * sizeof(double))) std::abort();
    return bytes;
  };
  const auto exp_loop = [&] {
    const double* in = elements(x);
    auto out = fresh(n);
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
    auto out = fresh(n);
    double* scratch = reinterpret_cast<double*>(out->data());
    bool ok = true;
    for (uint64_t i = 0; i < n; ++i) {
      ok &= in[i] > 0;
      scratch[i] = std::log(in[i]);
      ok &= std::isfinite(scratch[i]);
    }
    sink = ok;
  };
  bench.run("exp", [&] { (void)tensor_unary_map(heap, x, UnaryMap::Exp); }, exp_loop);
  bench.run("log", [&] { (void)tensor_unary_map(heap, positive, UnaryMap::Log); }, log_loop);
  bench.run("relu", [&] { (void)tensor_unary_map(heap, x, UnaryMap::Relu); });
  {
    // At least the size from which 16-bit maps look their results up in a table.
    const uint64_t m = n < 65536 ? 65536 : n;
    auto half = tensor_new(heap, 1, std::vector<uint64_t>{m}, DType::F16);
    if (!half) std::abort();
    for (uint64_t i = 0; i < m; ++i) {
      tensor_set_real(half->buffer, DType::F16, i, elements(x)[i % n]);
    }
    bench.run("exp_f16", [&] { (void)tensor_unary_map(heap, *half, UnaryMap::Exp); });
  }
  bench.run("max", [&] { (void)tensor_reduce_all(heap, x, ReduceKind::Max); });
  bench.run("compare", [&] { (void)tensor_compare(heap, x, y, "lt"); });
  bench.run("select", [&] { (void)tensor_select(heap, x, x, y); });
  bench.run("gather", [&] {
    auto axis = Value::number(0);
    (void)tensor_gather(heap, x, index, axis);
  });
  // The plainest sequential sum (its finiteness is one test of the result: an infinite or
  // NaN element or an overflow leaves the sum infinite or NaN).
  const auto sum_loop = [&] {
    const double* in = elements(x);
    double s = 0;
    for (uint64_t i = 0; i < n; ++i) s += in[i];
    sink = std::isfinite(s) ? s : 0;
  };
  bench.run("sum", [&] { (void)tensor_reduce_all(heap, x, ReduceKind::Sum); }, sum_loop);
  bench.run("mean", [&] { (void)tensor_reduce_all(heap, x, ReduceKind::Mean); }, sum_loop);
  const uint64_t cols = 1'000, row_count = n / cols;
  Tensor rows = uniform(heap, {row_count, cols}, -1, 1, 5);
  const auto softmax_loop = [&] {
    const double* in = elements(rows);
    auto result = fresh(row_count * cols);
    double* scratch = reinterpret_cast<double*>(result->data());
    for (uint64_t r = 0; r < row_count; ++r) {
      const double* row = in + r * cols;
      double* out = scratch + r * cols;
      double m = -INFINITY;
      for (uint64_t k = 0; k < cols; ++k) m = row[k] > m ? row[k] : m;
      double s = 0;
      for (uint64_t k = 0; k < cols; ++k) s += out[k] = std::exp(row[k] - m);
      for (uint64_t k = 0; k < cols; ++k) out[k] /= s;
    }
  };
  bench.run("softmax",
            [&] { (void)tensor_softmax_logsumexp(heap, rows, nullptr, false); }, softmax_loop);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<Peer> peer;
  if (argc > 2) peer = std::make_unique<Peer>(argv[1], argv[2]);
  const Resident at_start = resident_mib();
  auto heap = new_heap(uint64_t{16} << 30);
  Bench quiet;
  quiet.quiet = true;
  run_all(heap, 1'000, quiet);
  // What the warm-up freed goes back to the system, so the baseline holds only what stays:
  // code, the one-time tables and the allocator's live bookkeeping.
  malloc_trim(0);
  const Resident baseline = resident_mib();
  if (peer && !peer->wait_ready()) std::printf("the numpy peer did not start: no numpy figures\n");
  const uint64_t n = 10'000'000;
  run_all(heap, n, Bench{peer.get()});
  peer.reset();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The peak comes with softmax: its operand and result, and the four other inputs, live.
  const double peak = usage.ru_maxrss / 1024.0;
  const double operands = 5.0 * n * 8 / (1 << 20), result = n * 8.0 / (1 << 20);
  std::printf(
      "peak resident memory %.1f MiB: process %.1f MiB + operands %.1f MiB + one result "
      "%.1f MiB + %.2f MiB more (target: at most 1 MiB more)\n",
      peak, baseline.all, operands, result, peak - baseline.all - operands - result);
  std::printf(
      "  the process: %.1f MiB at start (%.1f MiB of it file-backed), %.1f MiB after a warm-up "
      "run of every kernel on small tensors (%.1f MiB file-backed: code paged in; %.2f MiB "
      "more anonymous: one-time tables and live bookkeeping)\n",
      at_start.all, at_start.file, baseline.all, baseline.file,
      baseline.anonymous - at_start.anonymous);
  return 0;
}

// Times two quantum host calls, median of 5, as a program calls them (through the
// host-call switch):
//  - apply_to with four Kraus operators on a density matrix of side 256 (Σ K ρ Kᴴ through
//    the single-threaded BLAS);
//  - trace_distance on sides 16 and 128, against a plain C++ loop of the same Jacobi sweeps
//    over std::complex (the floor the fixed eigenvalue routine allows).
// The inputs (fixed seeds) and our results are written to the directory given, as raw
// interleaved f64 files and a text file of "name value seconds" lines, for the numpy peer
// (bench/quantum_numpy.py) to compute, compare and time the same.
// Usage: quantum_bench <directory>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/exec/vm.hpp"

using namespace tuvo::vm;
using tuvo::ErrorCode;
namespace bytecode = tuvo::bytecode;
using C = std::complex<double>;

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

std::vector<double> random_matrix(uint64_t count, std::mt19937_64& rng, double scale) {
  std::normal_distribution<double> g(0, scale);
  std::vector<double> v(2 * count);
  for (double& x : v) x = g(rng);
  return v;
}

// A density matrix M Mᴴ / Tr(M Mᴴ) of a random M.
std::vector<double> random_density(uint64_t n, std::mt19937_64& rng) {
  std::vector<double> m = random_matrix(n * n, rng, 1);
  std::vector<double> rho(2 * n * n, 0.0);
  double trace = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      C sum = 0;
      for (uint64_t k = 0; k < n; ++k) {
        sum += C(m[2 * (i * n + k)], m[2 * (i * n + k) + 1]) *
               std::conj(C(m[2 * (j * n + k)], m[2 * (j * n + k) + 1]));
      }
      rho[2 * (i * n + j)] = sum.real();
      rho[2 * (i * n + j) + 1] = i == j ? 0.0 : sum.imag();
    }
    trace += rho[2 * (i * n + i)];
  }
  for (double& x : rho) x /= trace;
  return rho;
}

// A value of the given quantum kind over a fresh complex tensor holding `values`.
template <Variant V>
Slot quantum_value(Vm& vm, std::vector<uint64_t> shape, const std::vector<double>& values) {
  auto t = tensor_new(vm.heap, shape.size(), shape, DType::Complex);
  if (!t) std::abort();
  std::copy(values.begin(), values.end(), reinterpret_cast<double*>(t->buffer->bytes.data()));
  using Payload = payload_t<V>;
  return Slot(Value::shared<V>(make_rc<Payload>(Payload{make_rc<Tensor>(std::move(*t))})));
}

Slot call(Vm& vm, bytecode::HostCall name, std::vector<Slot> args) {
  Slot out;
  if (dispatch_host_call(vm, host_call_number(name), args.data(), args.size(), out) !=
      ErrorCode::Ok) {
    std::fprintf(stderr, "host call refused\n");
    std::exit(1);
  }
  return out;
}

// The same cyclic Jacobi sweeps as the machine's routine, written plainly over std::complex.
std::vector<double> plain_jacobi(std::vector<C> a, uint64_t n) {
  auto at = [&](uint64_t i, uint64_t j) -> C& { return a[i * n + j]; };
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j) off += std::norm(at(i, j));
    if (off <= 1e-24) break;
    for (uint64_t l = 0; l < n; ++l) {
      for (uint64_t m = l + 1; m < n; ++m) {
        const double r = std::abs(at(l, m));
        if (r <= 1e-12) continue;
        const C u = at(l, m) / r;
        const double theta = 0.5 * std::atan2(2 * r, at(l, l).real() - at(m, m).real());
        const double c = std::cos(theta), s = std::sin(theta);
        const double all = at(l, l).real(), amm = at(m, m).real();
        at(l, l) = c * c * all + s * s * amm + 2 * c * s * r;
        at(m, m) = c * c * amm + s * s * all - 2 * c * s * r;
        at(l, m) = at(m, l) = 0;
        for (uint64_t q = 0; q < n; ++q) {
          if (q == l || q == m) continue;
          const C x = at(q, l), y = at(q, m);
          at(q, l) = c * x + s * std::conj(u) * y;
          at(q, m) = c * y - s * u * x;
          at(l, q) = std::conj(at(q, l));
          at(m, q) = std::conj(at(q, m));
        }
      }
    }
  }
  std::vector<double> w(n);
  for (uint64_t i = 0; i < n; ++i) w[i] = at(i, i).real();
  return w;
}

void write_raw(const std::string& path, const std::vector<double>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
}

const double* elements(const Slot& s) {
  return reinterpret_cast<const double*>(
      s.value.get<Variant::NqubitState>()->tensor->buffer->bytes.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quantum_bench <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto chunk = tuvo::bytecode::assemble("HALT\n");
  if (!chunk) return 1;
  auto vm = new_vm(std::make_shared<const tuvo::bytecode::Chunk>(std::move(*chunk)));
  vm->workers_enabled = false;
  std::ofstream figures(dir + "/ours.txt");
  figures.precision(17);

  // apply_to: four operators of side 256.
  {
    const uint64_t n = 256, m = 4;
    std::mt19937_64 rng(256);
    const std::vector<double> rho = random_density(n, rng);
    const std::vector<double> kraus = random_matrix(m * n * n, rng, 0.5 / std::sqrt(double(n)));
    write_raw(dir + "/rho256.f64", rho);
    write_raw(dir + "/kraus256.f64", kraus);
    Slot state = quantum_value<Variant::NqubitState>(*vm, {n, n}, rho);
    Slot channel = quantum_value<Variant::Channel>(*vm, {m, n, n}, kraus);
    Slot result;
    const double seconds = median_seconds(
        [&] { result = call(*vm, bytecode::HostCall::apply_to, {channel, state}); });
    const double* r = elements(result);
    write_raw(dir + "/apply256.f64", std::vector<double>(r, r + 2 * n * n));
    std::printf("apply_to side 256, 4 operators: %.4f s\n", seconds);
    figures << "apply_to 0 " << seconds << "\n";  // no single value to compare
  }

  // trace_distance on sides 16 and 128.
  for (uint64_t n : {16, 128}) {
    std::mt19937_64 rng(n);
    const std::vector<double> a = random_density(n, rng), b = random_density(n, rng);
    write_raw(dir + "/a" + std::to_string(n) + ".f64", a);
    write_raw(dir + "/b" + std::to_string(n) + ".f64", b);
    Slot sa = quantum_value<Variant::NqubitState>(*vm, {n, n}, a);
    Slot sb = quantum_value<Variant::NqubitState>(*vm, {n, n}, b);
    double ours = 0, loop = 0;
    const int repeat = n == 16 ? 200 : 1;
    const double seconds = median_seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        ours = call(*vm, bytecode::HostCall::trace_distance, {sa, sb}).value.as_number();
      }
    }) / repeat;
    const double loop_seconds = median_seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        std::vector<C> d(n * n);
        for (uint64_t k = 0; k < n * n; ++k) d[k] = C(a[2 * k] - b[2 * k], a[2 * k + 1] - b[2 * k + 1]);
        double sum = 0;
        for (double w : plain_jacobi(std::move(d), n)) sum += std::fabs(w);
        loop = 0.5 * sum;
      }
    }) / repeat;
    std::printf("trace_distance side %3llu: %.6f s  C loop %.6f s  ratio %.2f  |diff| %.1e\n",
                static_cast<unsigned long long>(n), seconds, loop_seconds, seconds / loop_seconds,
                std::fabs(ours - loop));
    figures << "trace_distance_" << n << " " << ours << " " << seconds << "\n";
  }
  return 0;
}

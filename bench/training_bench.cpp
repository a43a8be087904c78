// Training a 4 -> 16 (relu) -> 1 network with `train` (bench/training.tusm: 1,000 items,
// batch 100, 10 epochs, sgd(0.01)) against a plain C++ forward and backward of the same
// network on the same data and start (the interpreter-overhead ratio; no target). The data and
// start are written as binary doubles for the PyTorch peer (bench/training_torch.py).
// Usage: training_bench <training.tusm> [data file]   (default: /tmp/tuvo_training_bench.f64)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/exec/vm.hpp"

using namespace tuvo;
using namespace tuvo::vm;

namespace {

// The 97 parameters sit in one flat vector: 4 x 16 = 64 input weights at 0 to 63, 16 hidden biases
// from 64, 16 output weights from 80 and the output bias at 96. The loop below writes 64, 80 and
// 96 as literals, so a change to kIn or kHidden must change them too.
constexpr int kItems = 1000, kIn = 4, kHidden = 16, kParams = 97, kBatch = 100, kEpochs = 10;
constexpr double kRate = 0.01, kMomentum = 0.9;

// Reads consecutive positions from the tensor's offset and consults no strides, so the elements
// must lie contiguously. The slot must hold a tensor, since the pointer is dereferenced unchecked.
std::vector<double> flat(const Slot& s) {
  const Tensor& t = *s.value.get<Variant::Tensor>();
  std::vector<double> out(tensor_element_count(t));
  for (size_t i = 0; i < out.size(); ++i) out[i] = tensor_get_f64(t, t.offset + i);
  return out;
}

// The same loop by hand: per item forward and backward, each gradient scaled by 1/L, the
// batch mean, then velocity = velocity·momentum − g·lr and p = velocity + p.
std::vector<double> plain_training(const std::vector<double>& x, const std::vector<double>& y,
                                   std::vector<double> p) {
  // Velocity carries over between batches and epochs, while g is cleared for each batch.
  std::vector<double> velocity(kParams, 0), g(kParams), h(kHidden), pre(kHidden);
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    // Batches are taken in order without shuffling: 1000 / 100 gives 10 updates per epoch, 100 in
    // all. The inner loop relies on kBatch dividing kItems.
    for (int start = 0; start < kItems; start += kBatch) {
      std::fill(g.begin(), g.end(), 0);
      const double scale = 1.0 / kBatch;
      for (int i = start; i < start + kBatch; ++i) {
        const double* in = &x[i * kIn];
        for (int j = 0; j < kHidden; ++j) {
          double s = 0;
          // Input k's weight to hidden unit j is at k * 16 + j, so k = 2, j = 3 reads p[35].
          for (int k = 0; k < kIn; ++k) s += in[k] * p[k * kHidden + j];
          pre[j] = s + p[64 + j];
          h[j] = pre[j] > 0 ? pre[j] : 0;
        }
        double out = 0;
        for (int j = 0; j < kHidden; ++j) out += h[j] * p[80 + j];
        out += p[96];
        // Derivative of the squared error, already divided by the batch size, so summing over
        // items yields the mean: out 1.5 against y 1 gives 2 * 0.5 * 0.01 = 0.01.
        const double d_out = 2 * (out - y[i]) * scale;
        g[96] += d_out;
        for (int j = 0; j < kHidden; ++j) {
          g[80 + j] += h[j] * d_out;
          // The weights stay unchanged until the whole batch is summed, so this reads the same
          // p[80 + j] as the forward pass.
          const double d_pre = pre[j] > 0 ? p[80 + j] * d_out : 0;
          g[64 + j] += d_pre;
          for (int k = 0; k < kIn; ++k) g[k * kHidden + j] += in[k] * d_pre;
        }
      }
      for (int k = 0; k < kParams; ++k) {
        // With velocity 0.1 and gradient 2, the new velocity is 0.09 - 0.02 = 0.07, which is then
        // added to the parameter.
        velocity[k] = velocity[k] * kMomentum - g[k] * kRate;
        p[k] = velocity[k] + p[k];
      }
    }
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: training_bench <training.tusm> [data file]\n");
    return 2;
  }
  const std::string data_path = argc > 2 ? argv[2] : "/tmp/tuvo_training_bench.f64";
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto chunk = bytecode::assemble(text.str());
  if (!chunk) {
    std::fprintf(stderr, "assembly failed: %s\n", chunk.error().message.c_str());
    return 1;
  }
  auto machine = new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  Vm& vm = *machine;
  vm.instruction_limit = 1ull << 40;
  capture_output(vm);
  const ErrorCode code = run_vm(vm);
  const std::string output = captured_output(vm).value_or("");
  if (code != ErrorCode::Ok) {
    std::fprintf(stderr, "training program failed with %u: %s\n", to_u32(code),
                 vm.error.message.c_str());
    return 1;
  }
  double ours_seconds = 0, ours_sum = 0;
  // The time is the one the program prints, not a clock around run_vm.
  std::sscanf(output.c_str(), "%lf\n%lf", &ours_seconds, &ours_sum);

  // These register numbers are tied to the program's own register use; register 6 must still hold
  // the starting parameters after the run.
  const auto& regs = vm.frames.back().registers;
  const std::vector<double> x = flat(regs[4]), y = flat(regs[5]), start = flat(regs[6]);
  {
    std::ofstream out(data_path, std::ios::binary);
    for (const auto* v : {&x, &y, &start})
      out.write(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(double));
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> plain;
  // p is passed by value, so each repeat begins from the same start; the divisor below must match
  // the count of 5.
  for (int r = 0; r < 5; ++r) plain = plain_training(x, y, start);
  const double plain_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 5;
  double plain_sum = 0;
  for (double v : plain) plain_sum += v;

  std::printf("tuvo train 1000 items x 10 epochs: %.4f s (parameter sum %.12g)\n", ours_seconds,
              ours_sum);
  std::printf("plain C++ loop:                    %.6f s (parameter sum %.12g)\n", plain_seconds,
              plain_sum);
  std::printf("interpreter overhead ratio tuvo/plain: %.1f; parameter sums differ by %.2e\n",
              ours_seconds / plain_seconds, std::fabs(ours_sum - plain_sum));
  return 0;
}

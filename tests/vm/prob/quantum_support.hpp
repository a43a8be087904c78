// Test support for the quantum host calls: a machine, tensors from rows of numbers, the
// quantum values the calls make from them, and the calls made as the dispatcher makes them.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/values/display.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_host_calls.hpp"
#include "vm/tensor/tensor_values.hpp"

namespace tuvo::vm::quantum_testing {

using namespace hostcall_testing;
using Rows = std::vector<std::vector<double>>;
using C = std::complex<double>;
using CRows = std::vector<std::vector<C>>;

class QuantumCalls : public ::testing::Test {
 protected:
  std::unique_ptr<Vm> vm = make_vm();

  // The host call by its name, through the dispatcher (count and kind checks included).
  ErrorCode call(HostCall name, std::vector<Slot> args, Slot& out) {
    return dispatch_host_call(*vm, hc(name), args.data(), args.size(), out);
  }
  Slot ok(HostCall name, std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(name, std::move(args), out), ErrorCode::Ok) << static_cast<int>(name);
    return out;
  }
  ErrorCode fails(HostCall name, std::vector<Slot> args) {
    Slot out;
    ErrorCode e = call(name, std::move(args), out);
    EXPECT_TRUE(out.value.is_null()) << "a failure left a result";
    return e;
  }

  Slot nums(const std::vector<double>& values) {
    std::vector<Slot> items;
    for (double v : values) items.push_back(num(v));
    return array_of(*vm, std::move(items));
  }
  Slot rows(const Rows& r) {
    std::vector<Slot> items;
    for (const auto& row : r) items.push_back(nums(row));
    return array_of(*vm, std::move(items));
  }
  Slot list(std::vector<Slot> items) { return array_of(*vm, std::move(items)); }
  // A real f64 tensor of the rows.
  Slot real(const Rows& r) { return ok(HostCall::tensor, {rows(r)}); }
  // A complex tensor of the rows.
  Slot complex(const CRows& r) {
    Rows re, im;
    for (const auto& row : r) {
      re.emplace_back();
      im.emplace_back();
      for (C c : row) {
        re.back().push_back(c.real());
        im.back().push_back(c.imag());
      }
    }
    return ok(HostCall::tensor_complex, {rows(re), rows(im)});
  }
  Slot state(const Rows& r) { return ok(HostCall::density_operator, {real(r)}); }
  Slot povm_of(const std::vector<Rows>& effects) {
    std::vector<Slot> items;
    for (const auto& e : effects) items.push_back(real(e));
    return ok(HostCall::povm, {list(std::move(items))});
  }
  Slot channel_of(const std::vector<Rows>& ops) {
    std::vector<Slot> items;
    for (const auto& k : ops) items.push_back(real(k));
    return ok(HostCall::channel, {list(std::move(items))});
  }

  std::string text(const Slot& s) {
    auto t = display_value(s, 1 << 22);
    return t ? *t : std::string("<refused>");
  }
  // The matrix a quantum value or tensor holds, read entry by entry.
  static C entry(const Tensor& t, uint64_t i, uint64_t j) {
    MatrixEntry e = matrix_entry(t, i, j);
    return {e.re, e.im};
  }
  static const Tensor& matrix(const Slot& s) {
    if (s.value.is(Variant::NqubitState)) return *s.value.get<Variant::NqubitState>()->tensor;
    return *s.value.get<Variant::Tensor>();
  }
};

// The n × n product of two Kronecker factors, as rows.
inline Rows kron(const Rows& a, const Rows& b) {
  const size_t na = a.size(), nb = b.size();
  Rows out(na * nb, std::vector<double>(na * nb));
  for (size_t i = 0; i < na; ++i)
    for (size_t j = 0; j < na; ++j)
      for (size_t k = 0; k < nb; ++k)
        for (size_t l = 0; l < nb; ++l) out[i * nb + k][j * nb + l] = a[i][j] * b[k][l];
  return out;
}

}  // namespace tuvo::vm::quantum_testing

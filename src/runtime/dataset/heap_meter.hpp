// Bytes that native dataset work holds on behalf of a machine (caches, walk stacks, decode
// tables), charged to that machine's heap while they live. The charge grows in steps, so a
// walk that pushes and pops does not touch the heap's lock on every step.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/error_code.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::runtime {

class HeapMeter {
 public:
  HeapMeter() = default;
  explicit HeapMeter(vm::Rc<vm::Heap> heap) : heap_(std::move(heap)) {}

  // Counts n more bytes; 16 when the heap refuses them (the count is then unchanged).
  [[nodiscard]] ErrorCode add(uint64_t n) {
    if (!heap_) return ErrorCode::Ok;
    const uint64_t need = used_ + n;
    if (need > charge_.bytes) {
      const uint64_t target = need + need / 8 + kStep;
      if (!charge_) {
        auto c = vm::heap_charge(heap_, target);
        if (!c) {
          auto exact = vm::heap_charge(heap_, need);
          if (!exact) return ErrorCode::Oom;
          charge_ = std::move(*exact);
        } else {
          charge_ = std::move(*c);
        }
      } else if (vm::heap_recharge(charge_, target) != ErrorCode::Ok &&
                 vm::heap_recharge(charge_, need) != ErrorCode::Ok) {
        return ErrorCode::Oom;
      }
    }
    used_ = need;
    return ErrorCode::Ok;
  }
  void remove(uint64_t n) noexcept { used_ = n > used_ ? 0 : used_ - n; }
  uint64_t used() const noexcept { return used_; }
  const vm::Rc<vm::Heap>& heap() const noexcept { return heap_; }

 private:
  static constexpr uint64_t kStep = 4096;
  vm::Rc<vm::Heap> heap_;
  vm::HeapCharge charge_;
  uint64_t used_ = 0;
};

}  // namespace tuvo::runtime

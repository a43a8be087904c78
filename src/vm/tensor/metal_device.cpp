// The Metal device on a platform without one.
#include "vm/tensor/metal_device.hpp"

#include "vm/values/shared_capability.hpp"

namespace tuvo::vm {

// Stands in for device work by running the checks that come first, the capability test and the
// heap charge, and then refusing the work itself.
ErrorCode check_gpu_capability(const SharedCapability& capability) {
  if (!capability.cell) return ErrorCode::Capability;
  SharedCell& cell = *capability.cell;
  // Held until return, so the string comparison and the revocation and rights tests all happen
  // under one lock.
  auto guard = cell.lock.lock("shared cell lock poisoned");
  const Slot& state = shared_cell_state(cell);
  const bool holds_gpu = state.value.is_string() && state.value.string_view() == "gpu";
  if (!holds_gpu || capability.is_revoked() || (capability.rights & kRightRead) == 0) {
    return ErrorCode::Capability;
  }
  return ErrorCode::Ok;
}

Expected<Tensor, ErrorCode> metal_upload(const Rc<Heap>&, const Tensor&) {
  return unexpected(ErrorCode::UnsupportedOperation);
}

ErrorCode metal_matmul(const Rc<Heap>& heap, uint64_t na, uint64_t nb, uint64_t nc) {
  uint64_t elements, bytes;
  // Each step is checked for overflow, which counts as out of memory; 6, 12 and 8 elements give
  // 26, then 104, then 116 bytes.
  if (!checked_add(na, nb, &elements) || !checked_add(elements, nc, &elements) ||
      !checked_mul(elements, 4, &bytes) || !checked_add(bytes, 12, &bytes)) {
    return ErrorCode::Oom;
  }
  auto work_area = heap_charge(heap, bytes);
  if (!work_area) return work_area.error();
  drop_heap_charge(std::move(*work_area));
  return ErrorCode::UnsupportedOperation;
}

}  // namespace tuvo::vm

// Stand-in handlers and services of the host calls (see host_stubs.hpp).
#include "vm/host_stubs.hpp"

#include <cstring>

#include "vm/collector.hpp"
#include "vm/managed_objects.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/vm.hpp"
#include "vm/vm_step_internal.hpp"

namespace tuvo::vm {

namespace host_stubs {

// The body leaves out untouched, which is enough for calls through dispatch_host_call, as that has
// already emptied the slot.
#define TUVO_HOST_STUB_BODY_Inline(name) \
  ErrorCode name(Vm&, const Slot*, uint64_t, Slot&) { return ErrorCode::UnsupportedOperation; }
#define TUVO_HOST_STUB_BODY_Handler(name) TUVO_HOST_STUB_BODY_Inline(name)
// Takes one more uint32_t before out, the destination register, so these handlers cannot share the
// body above.
#define TUVO_HOST_STUB_BODY_Dedicated(name)                   \
  ErrorCode name(Vm&, const Slot*, uint64_t, uint32_t, Slot&) { \
    return ErrorCode::UnsupportedOperation;                     \
  }
// Pastes the route onto the macro prefix, so a list entry must spell it Inline, Handler or
// Dedicated; any other word names no body and fails to compile.
#define TUVO_HOST_STUB_DEFINE(name, route, ...) TUVO_HOST_STUB_BODY_##route(name)
TUVO_HOST_CALL_LIST(TUVO_HOST_STUB_NONE, TUVO_HOST_STUB_DEFINE, TUVO_HOST_STUB_NONE)
#undef TUVO_HOST_STUB_DEFINE

}  // namespace host_stubs

namespace host_seams {

ErrorCode collect_garbage(Vm& vm) { return run_full_collection(vm); }

ErrorCode collect_live_roots(Vm& vm, const Slot& slot, bool force) {
  // The full qualification is needed: the bare name would find this function itself instead of the
  // collector's.
  return tuvo::vm::collect_live_roots(vm, slot, force).error();
}

ErrorCode attach_gpu_matmul_derivation(Vm&, uint32_t, const Slot&, const Slot&, uint32_t) {
  return ErrorCode::Ok;
}

SlotResult tensor_view(Vm& vm, const Tensor& t, const std::vector<uint64_t>& sizes,
                       const std::vector<uint64_t>& strides, uint64_t offset) {
  // Before :: only namespaces and types are looked up, so vm names the namespace here despite the
  // parameter vm.
  auto view = vm::tensor_view(vm.heap, t, sizes, strides, offset);
  if (!view) return view.error();
  return Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(*view))));
}

SlotResult complex_scalar_tensor(Vm& vm, double re, double im) {
  // Both charges are made before anything is built, so a refusal by the heap returns with no
  // tensor to undo.
  auto data_charge = heap_charge(vm.heap, 16);
  if (!data_charge) return data_charge.error();
  auto header_charge = heap_charge(vm.heap, kTensorHeaderBytes);
  if (!header_charge) return header_charge.error();
  auto buffer = make_rc<TensorBuffer>();
  buffer->bytes.resize(16);
  // The 16 bytes are two 8-byte doubles, the real part at offset 0 and the imaginary part at 8.
  std::memcpy(buffer->bytes.data(), &re, 8);
  std::memcpy(buffer->bytes.data() + 8, &im, 8);
  buffer->charge = std::move(*data_charge);
  Tensor t;
  t.rank = 0;
  t.buffer = std::move(buffer);
  t.header_charge = std::move(*header_charge);
  t.dtype = DType::Complex;
  t.is_complex = true;
  return Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(t))));
}

}  // namespace host_seams

}  // namespace tuvo::vm

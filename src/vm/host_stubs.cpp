// Stand-in handlers and services of the host calls (see host_stubs.hpp).
#include "vm/host_stubs.hpp"

#include <cstring>
#include <deque>
#include <unordered_map>

#include "vm/managed_objects.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/vm.hpp"
#include "vm/vm_step_internal.hpp"

namespace tuvo::vm {

namespace host_stubs {

#define TUVO_HOST_STUB_BODY_Inline(name) \
  ErrorCode name(Vm&, const Slot*, uint64_t, Slot&) { return ErrorCode::UnsupportedOperation; }
#define TUVO_HOST_STUB_BODY_Handler(name) TUVO_HOST_STUB_BODY_Inline(name)
#define TUVO_HOST_STUB_BODY_Dedicated(name)                   \
  ErrorCode name(Vm&, const Slot*, uint64_t, uint32_t, Slot&) { \
    return ErrorCode::UnsupportedOperation;                     \
  }
#define TUVO_HOST_STUB_DEFINE(name, route, ...) TUVO_HOST_STUB_BODY_##route(name)
TUVO_HOST_CALL_LIST(TUVO_HOST_STUB_NONE, TUVO_HOST_STUB_DEFINE, TUVO_HOST_STUB_NONE)
#undef TUVO_HOST_STUB_DEFINE

}  // namespace host_stubs

namespace host_seams {

ErrorCode collect_garbage(Vm& vm) { return run_full_collection(vm); }

namespace {

// One deep copy: every array, map and set reachable from the value is copied once, so shared
// parts and cycles keep their shape in the copy. Other payloads are immutable or have
// identity of their own and stay shared.
class DeepCopy {
 public:
  explicit DeepCopy(Vm& vm) : vm_(vm) {}

  SlotResult run(const Slot& root) {
    Slot out = root;
    Value copied;
    if (ErrorCode e = copy_of(root.value, &copied); e != ErrorCode::Ok) return e;
    out.value = std::move(copied);
    while (!work_.empty()) {
      Work w = std::move(work_.front());
      work_.pop_front();
      if (ErrorCode e = fill(w); e != ErrorCode::Ok) return e;
    }
    return out;
  }

 private:
  struct Work {
    Value source;
    Value copy;
  };

  static bool is_container(const Value& v) {
    return v.is(Variant::Array) || v.is(Variant::Map) || v.is(Variant::Set);
  }

  ErrorCode copy_of(const Value& v, Value* out) {
    if (!is_container(v)) {
      *out = v;
      return ErrorCode::Ok;
    }
    if (auto it = seen_.find(v.identity()); it != seen_.end()) {
      *out = it->second;
      return ErrorCode::Ok;
    }
    Value copy;
    switch (v.variant()) {
      case Variant::Array: {
        uint64_t n;
        {
          auto g = v.get<Variant::Array>()->lock.lock("array lock poisoned");
          n = v.get<Variant::Array>()->object.values.size();
        }
        auto a = new_array_with_capacity(vm_.heap, n);
        if (!a) return a.error();
        copy = array_slot_from_object(make_rc<SharedArray>(std::move(*a))).value;
        break;
      }
      case Variant::Map: {
        uint64_t n;
        {
          auto g = v.get<Variant::Map>()->lock.lock("map lock poisoned");
          n = v.get<Variant::Map>()->object.entries.size();
        }
        auto m = new_map(vm_.heap, n);
        if (!m) return m.error();
        copy = map_slot_from_object(make_rc<SharedMap>(std::move(*m))).value;
        break;
      }
      default: {
        uint64_t n;
        {
          auto g = v.get<Variant::Set>()->lock.lock("set lock poisoned");
          n = v.get<Variant::Set>()->object.values.size();
        }
        auto s = new_set(vm_.heap, n);
        if (!s) return s.error();
        copy = set_slot_from_object(make_rc<SharedSet>(std::move(*s))).value;
        break;
      }
    }
    seen_.emplace(v.identity(), copy);
    work_.push_back(Work{v, copy});
    *out = std::move(copy);
    return ErrorCode::Ok;
  }

  // Copies the source's elements into its (still private) copy.
  ErrorCode fill(const Work& w) {
    if (w.source.is(Variant::Map)) {
      std::vector<std::pair<Rc<StringObject>, Slot>> entries;
      {
        auto g = w.source.get<Variant::Map>()->lock.lock("map lock poisoned");
        for (const MapEntry& e : w.source.get<Variant::Map>()->object.entries) {
          entries.emplace_back(e.key, e.value);
        }
      }
      SharedMap& dst = *w.copy.get<Variant::Map>();
      for (auto& [key, slot] : entries) {
        if (ErrorCode e = copy_of(slot.value, &slot.value); e != ErrorCode::Ok) return e;
        auto g = dst.lock.lock("map lock poisoned");
        if (ErrorCode e = map_insert(dst.object, key->view(), std::move(slot), false);
            e != ErrorCode::Ok) {
          return e;
        }
      }
      return ErrorCode::Ok;
    }
    std::vector<Slot> elements;
    PoisonLock& src_lock = w.source.is(Variant::Array) ? w.source.get<Variant::Array>()->lock
                                                       : w.source.get<Variant::Set>()->lock;
    {
      auto g = src_lock.lock("container lock poisoned");
      const auto& values = w.source.is(Variant::Array)
                               ? w.source.get<Variant::Array>()->object.values
                               : w.source.get<Variant::Set>()->object.values;
      elements.assign(values.begin(), values.end());
    }
    for (Slot& s : elements) {
      if (ErrorCode e = copy_of(s.value, &s.value); e != ErrorCode::Ok) return e;
    }
    if (w.copy.is(Variant::Array)) {
      SharedArray& dst = *w.copy.get<Variant::Array>();
      auto g = dst.lock.lock("array lock poisoned");
      for (Slot& s : elements) {
        if (ErrorCode e = push_value(dst.object.values, std::move(s)); e != ErrorCode::Ok) return e;
      }
    } else {
      SharedSet& dst = *w.copy.get<Variant::Set>();
      auto g = dst.lock.lock("set lock poisoned");
      for (Slot& s : elements) {
        if (ErrorCode e = push_value(dst.object.values, std::move(s)); e != ErrorCode::Ok) return e;
      }
    }
    return ErrorCode::Ok;
  }

  Vm& vm_;
  std::unordered_map<const void*, Value> seen_;
  std::deque<Work> work_;
};

}  // namespace

SlotResult snapshot_copy_value(Vm& vm, const Slot& slot) { return DeepCopy(vm).run(slot); }

ErrorCode collect_live_roots(Vm&, const Slot&, bool) { return ErrorCode::Ok; }

ErrorCode attach_gpu_matmul_derivation(Vm&, uint32_t, const Slot&, const Slot&, uint32_t) {
  return ErrorCode::Ok;
}

namespace {

inline constexpr uint64_t kTensorHeaderBytes = 128;
inline constexpr uint64_t kTensorBytesPerDimension = 16;

}  // namespace

SlotResult tensor_view(Vm& vm, const Tensor& t, const std::vector<uint64_t>& sizes,
                       const std::vector<uint64_t>& strides, uint64_t offset) {
  const uint64_t rank = sizes.size();
  auto charge = heap_charge(vm.heap, kTensorHeaderBytes + kTensorBytesPerDimension * rank);
  if (!charge) return charge.error();
  Tensor view;
  view.shape = sizes;
  view.strides = strides;
  view.rank = rank;
  view.offset = offset;
  view.buffer = t.buffer;
  view.header_charge = std::move(*charge);
  view.dtype = t.dtype;
  view.is_complex = t.is_complex;
  view.device = t.device;
  view.device_buffer = t.device_buffer;
  view.device_charge = t.device_charge;
  return Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(view))));
}

SlotResult complex_scalar_tensor(Vm& vm, double re, double im) {
  auto data_charge = heap_charge(vm.heap, 16);
  if (!data_charge) return data_charge.error();
  auto header_charge = heap_charge(vm.heap, kTensorHeaderBytes);
  if (!header_charge) return header_charge.error();
  auto buffer = make_rc<TensorBuffer>();
  buffer->bytes.resize(16);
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

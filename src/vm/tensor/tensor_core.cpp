// Tensor construction, copies, the device-storage check and broadcasting.
#include "vm/tensor/tensor_core.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform/fatal.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/tensor/half_convert.hpp"

namespace tuvo::vm {

// Builds tensors whose sizes are checked and whose bytes are charged to the heap, and supplies the
// index arithmetic for reading them through strides. Construction goes through new_row_major,
// which computes strides and sizes, takes the charges and only then fills in the tensor. Copies
// pair such a tensor with an ElementWalk over the source, so a view with any strides comes out
// contiguous. The broadcast helpers align shapes at their last dimension and express repetition as
// a stride of 0.
void advise_large_block(void* data, uint64_t n) noexcept {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  if (n < 2 * kHuge) return;
  // Only whole huge pages inside the block are advised.
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // The start is rounded up and the end down: 6 MiB starting at address 3 MiB covers 3 to 9 MiB,
  // and the advice goes to 4 to 8 MiB.
  const uintptr_t first = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  const uintptr_t end = (start + n) & ~(uintptr_t{kHuge} - 1);
  if (end <= first) return;
#ifdef MADV_HUGEPAGE
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

namespace {

constexpr uint64_t kWordBytes = 8;

// The product is stored in bytes first and then enlarged in place; the && keeps the addition from
// running on a product that overflowed.
bool header_bytes(uint64_t rank, uint64_t* bytes) {
  return checked_mul(rank, kTensorBytesPerDimension, bytes) &&
         checked_add(*bytes, kTensorHeaderBytes, bytes);
}

// The charge comes before the allocation, so a heap at its limit refuses before any memory is
// requested. Until the buffer takes it over, the charge belongs to this function and is released
// if the allocation fails.
Expected<Rc<TensorBuffer>, ErrorCode> charged_buffer(const Rc<Heap>& heap, uint64_t byte_length,
                                                     bool zeroed) {
  auto charge = heap_charge(heap, byte_length);
  if (!charge) return unexpected(charge.error());
  auto buffer = make_rc<TensorBuffer>();
  if (!(zeroed ? buffer->bytes.allocate_zeroed(byte_length)
               : buffer->bytes.allocate_uninitialised(byte_length))) {
    return unexpected(ErrorCode::Oom);
  }
  buffer->charge = std::move(*charge);
  return buffer;
}

Expected<Tensor, ErrorCode> new_row_major(const Rc<Heap>& heap, uint64_t rank,
                                          std::span<const uint64_t> shape, DType type,
                                          bool zeroed) {
  // The rank is passed beside the shape, and the two must agree.
  if (rank > kMaxTensorRank || shape.size() != rank) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  Tensor t;
  uint64_t count, byte_length, header;
  // All size arithmetic is done before anything is charged, and an overflow is reported as Oom.
  // Shape [2, 3, 4] of f64 gives strides [12, 4, 1], 24 elements and 192 bytes; an empty shape
  // gives one element.
  if (!row_major_strides(shape, &t.strides) || !checked_element_count(shape, &count) ||
      !checked_mul(count, dtype_bytes(type), &byte_length) || !header_bytes(rank, &header)) {
    return unexpected(ErrorCode::Oom);
  }
  auto header_charge = heap_charge(heap, header);
  if (!header_charge) return unexpected(header_charge.error());
  auto buffer = charged_buffer(heap, byte_length, zeroed);
  if (!buffer) return unexpected(buffer.error());  // the header charge goes with it
  t.shape.assign(shape.begin(), shape.end());
  t.rank = rank;
  t.offset = 0;
  t.buffer = std::move(*buffer);
  t.header_charge = std::move(*header_charge);
  t.dtype = type;
  t.is_complex = type == DType::Complex;
  t.device = Device::Cpu;
  t.is_state = false;
  return t;
}

}  // namespace

Expected<Rc<TensorBuffer>, ErrorCode> new_tensor_buffer(const Rc<Heap>& heap,
                                                        uint64_t byte_length) {
  return charged_buffer(heap, byte_length, true);
}

// Charges room for n extents but returns an empty vector; callers either assign the extents or add
// them with shape_vec_push.
Expected<ShapeVec, ErrorCode> new_shape_vec(const Rc<Heap>& heap, uint64_t n) {
  uint64_t bytes;
  if (!checked_mul(n, kWordBytes, &bytes)) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  ShapeVec v;
  v.charge = std::move(*charge);
  v.extents.reserve(static_cast<size_t>(n));
  return v;
}

ErrorCode shape_vec_push(ShapeVec& v, uint64_t extent) {
  const uint64_t need = (v.extents.size() + 1) * kWordBytes;
  // The charge grows only once the extents outnumber what it covers: after a charge for two, 16
  // bytes, the third push needs 24. It grows before the push, so a refusal leaves the vector
  // unchanged.
  if (need > v.charge.bytes) {
    // Without a charge there is nothing for heap_recharge to enlarge.
    if (!v.charge) return ErrorCode::Oom;
    if (ErrorCode e = heap_recharge(v.charge, need); e != ErrorCode::Ok) return e;
  }
  v.extents.push_back(extent);
  return ErrorCode::Ok;
}

bool row_major_strides(std::span<const uint64_t> shape, std::vector<uint64_t>* strides) {
  strides->assign(shape.size(), 0);
  uint64_t step = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    (*strides)[d] = step;
    // The first extent is left out because no stride depends on it; checked_element_count catches
    // an overflow it causes.
    if (d > 0 && !checked_mul(step, shape[d], &step)) return false;
  }
  return true;
}

bool checked_element_count(std::span<const uint64_t> shape, uint64_t* count) {
  uint64_t n = 1;
  for (uint64_t e : shape) {
    // A zero extent helps only if it comes before the overflow: [0, 2^40, 2^40] counts 0, while
    // [2^40, 2^40, 0] fails at the second factor.
    if (!checked_mul(n, e, &n)) return false;
  }
  *count = n;
  return true;
}

Expected<Tensor, ErrorCode> tensor_new(const Rc<Heap>& heap, uint64_t rank,
                                       std::span<const uint64_t> shape, DType type) {
  return new_row_major(heap, rank, shape, type, true);
}

// For callers that write every element before reading any, as the contiguous copy does.
Expected<Tensor, ErrorCode> tensor_new_unfilled(const Rc<Heap>& heap, uint64_t rank,
                                                std::span<const uint64_t> shape, DType type) {
  return new_row_major(heap, rank, shape, type, false);
}

// Swaps the last two extents and strides without moving elements: shape [2, 3] with strides [3, 1]
// becomes [3, 2] with strides [1, 3], which is no longer row-major. Below rank 2 there is nothing
// to swap.
Expected<Tensor, ErrorCode> tensor_transposed(const Rc<Heap>& heap, const Tensor& source) {
  if (source.rank < 2) return tensor_share(heap, source);
  std::vector<uint64_t> shape = source.shape;
  std::vector<uint64_t> strides = source.strides;
  const size_t r = shape.size();
  std::swap(shape[r - 1], shape[r - 2]);
  std::swap(strides[r - 1], strides[r - 2]);
  return tensor_view(heap, source, std::move(shape), std::move(strides), source.offset);
}

Expected<Tensor, ErrorCode> tensor_copy_contiguous(const Rc<Heap>& heap, const Tensor& source) {
  // Same type: every element is copied whole.
  auto copy = tensor_new_unfilled(heap, source.rank, source.shape, source.dtype);
  if (!copy) return copy;
  if (ErrorCode e = copy_elements_in_order(heap, source, *copy); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  // A new tensor starts on the Cpu and is not state, so both are taken from the source; otherwise
  // check_device_storage would treat the copy of a device tensor as a Cpu one.
  copy->device = source.device;
  copy->is_state = source.is_state;
  return copy;
}

ErrorCode check_device_storage(const Rc<Heap>& heap, const Tensor& tensor) {
  if (tensor.device == Device::Cpu || tensor.device_buffer) return ErrorCode::Ok;
  const uint64_t length = tensor.buffer ? tensor.buffer->bytes.size() : 0;
  // The trial charge only decides which error is returned: the heap's own if the bytes do not fit,
  // else UnsupportedOperation. It is dropped at once, so the accounting ends where it began.
  auto trial = heap_charge(heap, length);
  if (!trial) return trial.error();
  drop_heap_charge(std::move(*trial));
  return ErrorCode::UnsupportedOperation;
}

Expected<ShapeVec, ErrorCode> broadcast_shape(const Rc<Heap>& heap, std::span<const uint64_t> a,
                                              std::span<const uint64_t> b) {
  const size_t rank = a.size() > b.size() ? a.size() : b.size();
  auto out = new_shape_vec(heap, rank);
  if (!out) return out;
  // Assigning directly is covered, since the charge was taken for exactly this rank.
  out->extents.assign(rank, 0);
  for (size_t k = 0; k < rank; ++k) {
    // k counts from the last dimension.
    const uint64_t ea = k < a.size() ? a[a.size() - 1 - k] : 1;
    const uint64_t eb = k < b.size() ? b[b.size() - 1 - k] : 1;
    uint64_t e;
    // Missing leading dimensions count as 1: [4, 1, 3] with [2, 3] gives [4, 2, 3]. An extent of 0
    // behaves like any other, so 0 with 1 gives 0 and 0 with 3 is refused.
    if (ea == eb || eb == 1) {
      e = ea;
    } else if (ea == 1) {
      e = eb;
    } else {
      return unexpected(ErrorCode::InvalidParameters);
    }
    out->extents[rank - 1 - k] = e;
  }
  return out;
}

std::vector<uint64_t> broadcast_strides(const Tensor& tensor, std::span<const uint64_t> result) {
  std::vector<uint64_t> strides(result.size(), 0);
  // The result must have at least the tensor's rank, or this unsigned difference wraps.
  const size_t lead = result.size() - tensor.shape.size();
  for (size_t d = 0; d < tensor.shape.size(); ++d) {
    const uint64_t extent = tensor.shape[d];
    // A stride of 0 keeps rereading the same element. Shape [3, 1] with strides [1, 1] in a result
    // of [2, 3, 4] gives [0, 1, 0].
    strides[lead + d] = (extent == 1 && result[lead + d] != 1) ? 0 : tensor.strides[d];
  }
  return strides;
}

uint64_t broadcast_offset(const Tensor& tensor, std::span<const uint64_t> result, uint64_t p) {
  uint64_t index = tensor.offset;
  const size_t lead = result.size() - tensor.shape.size();
  for (size_t d = result.size(); d-- > 0;) {
    const uint64_t extent = result[d];
    // p is peeled into indices from the last dimension; a zero extent is kept away from the
    // division. For a tensor of shape [3], stride 1 and offset 0 in a result of [2, 3], p = 5
    // gives index 2 in the last dimension and 1 in the leading one, which the tensor lacks, so the
    // element is 2.
    const uint64_t i = extent == 0 ? 0 : p % extent;
    p = extent == 0 ? 0 : p / extent;
    if (d >= lead && tensor.shape[d - lead] != 1) index += i * tensor.strides[d - lead];
  }
  return index;
}

Expected<ElementWalk, ErrorCode> ElementWalk::over(const Rc<Heap>& heap, const Tensor& tensor) {
  auto position = new_shape_vec(heap, tensor.rank);
  if (!position) return unexpected(position.error());
  ElementWalk w;
  // The walk keeps a pointer, so the tensor must outlive it and keep its shape and strides.
  w.tensor_ = &tensor;
  w.position_ = std::move(*position);
  w.position_.extents.assign(static_cast<size_t>(tensor.rank), 0);
  w.index_ = tensor.offset;
  return w;
}

// Works like an odometer and does not report the end: past the last element it wraps back to the
// tensor's offset, so callers count the steps themselves.
void ElementWalk::advance() noexcept {
  const Tensor& t = *tensor_;
  std::vector<uint64_t>& pos = position_.extents;
  for (size_t d = pos.size(); d-- > 0;) {
    index_ += t.strides[d];
    if (++pos[d] < t.shape[d]) return;
    // A full dimension gives back all its steps and carries into the one before. With shape [2, 3]
    // and strides [3, 1], index 2 steps to 3, falls back to 0, then gains 3 for the next row.
    index_ -= pos[d] * t.strides[d];
    pos[d] = 0;
  }
}

namespace {

// Zero extents need no special case here, because copy_elements_in_order returns for empty tensors
// before calling this.
bool row_major(const Tensor& t) noexcept {
  uint64_t expected = 1;
  for (uint64_t d = t.rank; d-- > 0;) {
    if (t.shape[d] != 1 && t.strides[d] != expected) return false;
    expected *= t.shape[d];
  }
  return true;
}

// n real elements from position `first` of one type to the start of another, each widened
// to f64 and rounded as tensor_get_f64 and tensor_set_real do, a run at a time.
void convert_runs(const uint8_t* from, DType from_type, uint64_t first, uint8_t* to,
                  DType to_type, uint64_t n) noexcept {
  // Runs keep the intermediate array small enough for the stack; 1000 elements take one run of 512
  // and one of 488.
  constexpr uint64_t kRun = 512;
  double wide[kRun];
  for (uint64_t at = 0; at < n; at += kRun) {
    const uint64_t m = n - at < kRun ? n - at : kRun;
    const uint64_t i = first + at;
    switch (from_type) {
      case DType::F32: {
        const float* f = reinterpret_cast<const float*>(from) + i;
        for (uint64_t k = 0; k < m; ++k) wide[k] = static_cast<double>(f[k]);
        break;
      }
      case DType::F16: f16_to_f64_run(reinterpret_cast<const uint16_t*>(from) + i, wide, m); break;
      case DType::BF16: bf16_to_f64_run(reinterpret_cast<const uint16_t*>(from) + i, wide, m); break;
      // The default case treats elements as f64, so Complex must not get here; the caller's
      // condition excludes it.
      default: std::memcpy(wide, reinterpret_cast<const double*>(from) + i, m * sizeof(double));
    }
    switch (to_type) {
      case DType::F32: {
        float* f = reinterpret_cast<float*>(to) + at;
        for (uint64_t k = 0; k < m; ++k) f[k] = static_cast<float>(wide[k]);
        break;
      }
      case DType::F16: f64_to_f16_run(wide, reinterpret_cast<uint16_t*>(to) + at, m); break;
      case DType::BF16: f64_to_bf16_run(wide, reinterpret_cast<uint16_t*>(to) + at, m); break;
      default: std::memcpy(reinterpret_cast<double*>(to) + at, wide, m * sizeof(double));
    }
  }
}

}  // namespace

// Writes the source's elements to target positions 0 to n - 1, so the target must be contiguous
// from its start and hold at least that many.
ErrorCode copy_elements_in_order(const Rc<Heap>& heap, const Tensor& source, Tensor& target) {
  const uint64_t n = tensor_element_count(source);
  if (n == 0) return ErrorCode::Ok;
  // f64 and complex elements are copied as their bytes, which is what the element-by-element
  // rule gives; the 16-bit and f32 types go through the conversions.
  const bool byte_copy = source.dtype == target.dtype &&
                         (source.dtype == DType::F64 || source.dtype == DType::Complex);
  // The walk is created before the target is touched, so a refused charge leaves the target as it
  // was.
  auto walk = ElementWalk::over(heap, source);
  if (!walk) return walk.error();
  const TensorBuffer& from = *source.buffer;
  // With only one side complex, the loop transfers no imaginary parts.
  const bool complex = source.is_complex && target.is_complex;
  if (byte_copy) {
    // The bytes are written directly below, so sole ownership, the collector's barrier and the
    // highest target index are settled once, before the loop.
    if (target.buffer.strong_count() != 1 || target.buffer.weak_count() != 0) {
      fatal("tensor_set_real on a shared buffer");
    }
    if (target.buffer->cell) collector_write_barrier(*target.buffer->cell);
    check_element_index(*target.buffer, target.dtype, n - 1);
  }
  if (!byte_copy && !source.is_complex && !target.is_complex && source.dtype != DType::Complex &&
      target.dtype != DType::Complex && row_major(source)) {
    // In a row-major source the last element has the highest index, so one check on each side
    // covers the whole run.
    check_element_index(from, source.dtype, source.offset + n - 1);
    check_element_index(*target.buffer, target.dtype, n - 1);
    if (target.buffer.strong_count() != 1 || target.buffer.weak_count() != 0) {
      fatal("tensor_set_real on a shared buffer");
    }
    if (target.buffer->cell) collector_write_barrier(*target.buffer->cell);
    convert_runs(from.bytes.data(), source.dtype, source.offset, target.buffer->bytes.data(),
                 target.dtype, n);
    return ErrorCode::Ok;
  }
  const uint64_t width = dtype_bytes(source.dtype);
  for (uint64_t p = 0; p < n; ++p, walk->advance()) {
    const uint64_t i = walk->index();
    if (byte_copy) {
      // Strides can lead anywhere in the source buffer, so its index is checked for each element,
      // unlike the target's.
      check_element_index(from, source.dtype, i);
      std::memcpy(target.buffer->bytes.data() + p * width, from.bytes.data() + i * width, width);
      continue;
    }
    tensor_set_real(target.buffer, target.dtype, p, tensor_get_f64(from, source.dtype, i));
    if (complex) tensor_set_imag(target.buffer, target.dtype, p, tensor_get_imag(from, source.dtype, i));
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm

// The batched matrix product: shapes, batch offsets, packing and write-out.
#include "vm/tensor/matmul_kernel.hpp"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "vm/tensor/half_convert.hpp"
#include "vm/tensor/matmul_shape.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

namespace {

enum class Precision { F64, F32, Complex };

Precision precision_of(const Tensor& a, const Tensor& b) {
  if (a.is_complex) return Precision::Complex;
  const auto narrow = [](DType t) { return t == DType::F16 || t == DType::BF16; };
  if ((a.dtype == DType::F32 && b.dtype == DType::F32) || narrow(a.dtype) || narrow(b.dtype)) {
    return Precision::F32;
  }
  return Precision::F64;
}

// One operand read as a stack of matrices: element (i, k) of the batch at `base` lies at
// base + i × row + k × col.
struct MatrixGeometry {
  uint64_t row = 0;
  uint64_t col = 0;
  std::vector<uint64_t> batch_strides;  // per result batch dimension, 0 when stretched
};

MatrixGeometry geometry_of(const Tensor& t, bool is_left, const std::vector<uint64_t>& batch) {
  MatrixGeometry g;
  const uint64_t r = t.rank;
  if (r == 1) {
    // a vector is one row on the left and one column on the right
    if (is_left) g.col = t.strides[0]; else g.row = t.strides[0];
  } else {
    g.row = t.strides[r - 2];
    g.col = t.strides[r - 1];
  }
  const uint64_t own = r > 2 ? r - 2 : 0;
  g.batch_strides.assign(batch.size(), 0);
  const uint64_t lead = batch.size() - own;
  for (uint64_t d = 0; d < own; ++d) {
    const bool stretched = t.shape[d] == 1 && batch[lead + d] != 1;
    g.batch_strides[lead + d] = stretched ? 0 : t.strides[d];
  }
  return g;
}

// Visits every element (i, k) of a rows × cols matrix with its place in a kernel layout:
// A's row groups (`a_group` rows; `b_panel` 0) or B's column panels (`b_panel` columns), as
// matmul_tiles.hpp lays them out, without a division per element.
template <class F>
[[gnu::always_inline]] inline void for_each_place(uint64_t rows, uint64_t cols, uint64_t a_group,
                                                  uint64_t b_panel, F&& f) {
  if (b_panel == 0) {
    const uint64_t groups = rows / a_group;
    for (uint64_t g = 0; g < groups; ++g)
      for (uint64_t r = 0; r < a_group; ++r)
        for (uint64_t k = 0; k < cols; ++k) f(g * a_group + r, k, g * a_group * cols + k * a_group + r);
    const uint64_t first = groups * a_group, left = rows - first;
    for (uint64_t i = first; i < rows; ++i)
      for (uint64_t k = 0; k < cols; ++k) f(i, k, first * cols + k * left + (i - first));
    return;
  }
  // B: rows are k, columns j.
  const uint64_t panels = cols / b_panel;
  for (uint64_t k = 0; k < rows; ++k) {
    for (uint64_t p = 0; p < panels; ++p)
      for (uint64_t c = 0; c < b_panel; ++c)
        f(k, p * b_panel + c, p * rows * b_panel + k * b_panel + c);
    const uint64_t tail = cols - panels * b_panel;
    for (uint64_t c = 0; c < tail; ++c)
      f(k, panels * b_panel + c, panels * rows * b_panel + k * b_panel + c);
  }
}

// Rows with contiguous elements (column stride 1) packed by whole runs: B's panels row by row,
// A's row groups column by column across the group's rows.
template <class T>
void pack_contiguous(const T* src, uint64_t row, uint64_t rows, uint64_t cols, uint64_t a_group,
                     uint64_t b_panel, T* out) noexcept {
  if (b_panel == 0) {
    const uint64_t groups = rows / a_group;
    const T* from[8];
    for (uint64_t g = 0; g < groups; ++g) {
      for (uint64_t r = 0; r < a_group; ++r) from[r] = src + (g * a_group + r) * row;
      T* to = out + g * a_group * cols;
      for (uint64_t k = 0; k < cols; ++k)
        for (uint64_t r = 0; r < a_group; ++r) *to++ = from[r][k];
    }
    const uint64_t first = groups * a_group, left = rows - first;
    for (uint64_t r = 0; r < left; ++r) from[r] = src + (first + r) * row;
    T* to = out + first * cols;
    for (uint64_t k = 0; k < cols; ++k)
      for (uint64_t r = 0; r < left; ++r) *to++ = from[r][k];
    return;
  }
  const uint64_t panels = cols / b_panel;
  const uint64_t tail = cols - panels * b_panel;
  for (uint64_t k = 0; k < rows; ++k) {
    const T* line = src + k * row;
    for (uint64_t p = 0; p < panels; ++p)
      std::memcpy(out + p * rows * b_panel + k * b_panel, line + p * b_panel, b_panel * sizeof(T));
    if (tail > 0)
      std::memcpy(out + panels * rows * b_panel + k * b_panel, line + panels * b_panel, tail * sizeof(T));
  }
}

// 16-bit rows with contiguous elements, each widened a run at a time (exactly, as
// tensor_get_f64 does) and placed as for_each_place would.
template <class T>
void pack_half_rows(const uint16_t* src, bool brain, uint64_t row, uint64_t rows, uint64_t cols,
                    uint64_t a_group, uint64_t b_panel, T* out) noexcept {
  constexpr uint64_t kRun = 512;
  double x[kRun];
  const auto widen = brain ? bf16_to_f64_run : f16_to_f64_run;
  const uint64_t grouped = b_panel == 0 ? rows / a_group * a_group : 0;
  const uint64_t panels = b_panel == 0 ? 0 : cols / b_panel;
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t k0 = 0; k0 < cols; k0 += kRun) {
      const uint64_t m = cols - k0 < kRun ? cols - k0 : kRun;
      widen(src + i * row + k0, x, m);
      if (b_panel == 0) {
        const bool in_group = i < grouped;
        const uint64_t step = in_group ? a_group : rows - grouped;
        T* to = in_group ? out + (i / a_group) * a_group * cols + i % a_group
                         : out + grouped * cols + (i - grouped);
        for (uint64_t t = 0; t < m; ++t) to[(k0 + t) * step] = static_cast<T>(x[t]);
        continue;
      }
      // B: column j of row i lies in panel j / b_panel, or in the block of columns left over.
      uint64_t p = k0 / b_panel, c = k0 % b_panel;
      for (uint64_t t = 0; t < m; ++t) {
        const uint64_t at = p < panels ? p * rows * b_panel + i * b_panel + c
                                       : panels * rows * b_panel + i * b_panel + c;
        out[at] = static_cast<T>(x[t]);
        if (++c == b_panel && p < panels) {
          ++p;
          c = 0;
        }
      }
    }
  }
}

template <class T>
void pack_values(const Tensor& t, uint64_t base, const MatrixGeometry& g, uint64_t rows,
                 uint64_t cols, uint64_t a_group, uint64_t b_panel, T* out) noexcept;

// One matrix packed in a kernel layout; B's last panel, when partly filled, is padded with
// zeros (its extra columns are computed and dropped).
template <class T>
void pack(const Tensor& t, uint64_t base, const MatrixGeometry& g, uint64_t rows, uint64_t cols,
          uint64_t a_group, uint64_t b_panel, T* out) noexcept {
  if (rows == 0 || cols == 0) return;
  pack_values(t, base, g, rows, cols, a_group, b_panel, out);
  const uint64_t tail = b_panel == 0 ? 0 : cols % b_panel;
  if (tail == 0) return;
  T* last = out + cols / b_panel * rows * b_panel;
  for (uint64_t k = 0; k < rows; ++k)
    for (uint64_t c = tail; c < b_panel; ++c) last[k * b_panel + c] = T(0);
}

template <class T>
void pack_values(const Tensor& t, uint64_t base, const MatrixGeometry& g, uint64_t rows,
                 uint64_t cols, uint64_t a_group, uint64_t b_panel, T* out) noexcept {
  const TensorBuffer& buf = *t.buffer;
  constexpr DType own = std::is_same_v<T, double> ? DType::F64 : DType::F32;
  if (t.dtype == own) {
    const T* src = reinterpret_cast<const T*>(buf.bytes.data()) + base;
    if (g.col == 1 && a_group <= 8) {
      pack_contiguous(src, g.row, rows, cols, a_group, b_panel, out);
      return;
    }
    for_each_place(rows, cols, a_group, b_panel, [&](uint64_t i, uint64_t k, uint64_t at) {
      out[at] = src[i * g.row + k * g.col];
    });
    return;
  }
  if ((t.dtype == DType::F16 || t.dtype == DType::BF16) && g.col == 1) {
    pack_half_rows(reinterpret_cast<const uint16_t*>(buf.bytes.data()) + base,
                   t.dtype == DType::BF16, g.row, rows, cols, a_group, b_panel, out);
    return;
  }
  for_each_place(rows, cols, a_group, b_panel, [&](uint64_t i, uint64_t k, uint64_t at) {
    out[at] = static_cast<T>(tensor_get_f64(buf, t.dtype, base + i * g.row + k * g.col));
  });
}

// A complex batch: the same order of sums, by parts. The operands' parts are first copied into
// the work vectors (A row-major, B column by column, so each sum runs over contiguous values).
struct ComplexWork {
  WorkVec<double> ar, ai, br, bi;
};

void complex_batch(const Tensor& a, uint64_t base_a, const MatrixGeometry& ga, const Tensor& b,
                   uint64_t base_b, const MatrixGeometry& gb, uint64_t x, uint64_t y, uint64_t z,
                   Tensor& out, uint64_t first, ComplexWork& w) noexcept {
  for (uint64_t i = 0; i < x; ++i) {
    for (uint64_t k = 0; k < y; ++k) {
      const uint64_t ia = base_a + i * ga.row + k * ga.col;
      w.ar[i * y + k] = tensor_get_f64(*a.buffer, a.dtype, ia);
      w.ai[i * y + k] = tensor_get_imag(*a.buffer, a.dtype, ia);
    }
  }
  for (uint64_t j = 0; j < z; ++j) {
    for (uint64_t k = 0; k < y; ++k) {
      const uint64_t ib = base_b + k * gb.row + j * gb.col;
      w.br[j * y + k] = tensor_get_f64(*b.buffer, b.dtype, ib);
      w.bi[j * y + k] = tensor_get_imag(*b.buffer, b.dtype, ib);
    }
  }
  for (uint64_t i = 0; i < x; ++i) {
    const double* are = w.ar.get() + i * y;
    const double* aim = w.ai.get() + i * y;
    for (uint64_t j = 0; j < z; ++j) {
      const double* bre = w.br.get() + j * y;
      const double* bim = w.bi.get() + j * y;
      double sr = 0, si = 0;
      for (uint64_t k = 0; k < y; ++k) {
        const double pr = are[k] * bre[k] - aim[k] * bim[k];
        const double pi = are[k] * bim[k] + aim[k] * bre[k];
        sr = sr + pr;
        si = si + pi;
      }
      tensor_set_real(out.buffer, out.dtype, first + i * z + j, sr);
      tensor_set_imag(out.buffer, out.dtype, first + i * z + j, si);
    }
  }
}

// The packed operands' storage, charged to the heap while a product runs. A thread keeps its
// last block (up to kKeptBytes) for the next product, so repeated products of one size touch
// memory already mapped instead of faulting in fresh pages every time.
class PackScratch {
 public:
  static constexpr uint64_t kKeptBytes = uint64_t{16} << 20;

  static Expected<PackScratch, ErrorCode> take(const Rc<Heap>& heap, uint64_t bytes) {
    auto charge = heap_charge(heap, bytes);
    if (!charge) return unexpected(charge.error());
    PackScratch s;
    s.charge_ = std::move(*charge);
    Kept& kept = kept_block();
    if (kept.block && kept.bytes >= bytes) {
      s.block_ = std::move(kept.block);
      s.bytes_ = kept.bytes;
    } else {
      const uint64_t rounded = bytes < 64 ? 64 : (bytes + 63) / 64 * 64;
      s.block_.reset(static_cast<std::byte*>(
          ::operator new(static_cast<size_t>(rounded), std::align_val_t{64}, std::nothrow)));
      if (!s.block_) return unexpected(ErrorCode::Oom);
      s.bytes_ = rounded;
      advise_large_block(s.block_.get(), rounded);
    }
    return s;
  }
  PackScratch(PackScratch&&) noexcept = default;
  PackScratch& operator=(PackScratch&&) = delete;
  ~PackScratch() {
    if (!block_ || bytes_ > kKeptBytes) return;
    Kept& kept = kept_block();
    if (!kept.block || kept.bytes < bytes_) {
      kept.block = std::move(block_);
      kept.bytes = bytes_;
    }
  }
  void* data() noexcept { return block_.get(); }

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{64}); }
  };
  using Block = std::unique_ptr<std::byte, Free>;
  struct Kept {
    Block block;
    uint64_t bytes = 0;
  };
  PackScratch() = default;
  static Kept& kept_block() noexcept {
    thread_local Kept kept;
    return kept;
  }
  Block block_;
  uint64_t bytes_ = 0;
  HeapCharge charge_;
};

// Packs, multiplies and writes out every batch with accumulation type T.
template <class T>
ErrorCode real_batches(const Rc<Heap>& heap, const Tensor& a, const MatrixGeometry& ga,
                       const Tensor& b, const MatrixGeometry& gb, const MatmulShape& s,
                       uint64_t batches, MatmulPath path, Tensor& out) {
  const uint64_t panel = matmul_panel_width(path, std::is_same_v<T, float>);
  const uint64_t group = matmul_row_group(path);
  // B's columns padded to whole panels.
  const uint64_t padded = s.z / panel * panel + (s.z % panel != 0 ? panel : 0);
  uint64_t na, nb, nc;
  if (!checked_mul(s.x, s.y, &na) || !checked_mul(s.y, padded, &nb) || !checked_mul(s.x, s.z, &nc)) {
    return ErrorCode::Oom;
  }
  uint64_t packed;
  if (!checked_add(na, nb, &packed)) return ErrorCode::Oom;
  auto scratch = PackScratch::take(heap, packed * sizeof(T));
  if (!scratch) return scratch.error();
  T* const pa = static_cast<T*>(scratch->data());
  T* const pb = pa + na;
  // The result's own elements take the sums directly when their type is T.
  const bool direct = (std::is_same_v<T, double> && out.dtype == DType::F64) ||
                      (std::is_same_v<T, float> && out.dtype == DType::F32);
  WorkVec<T> pc;
  if (!direct) {
    auto c = new_work_vec<T>(heap, nc);
    if (!c) return c.error();
    pc = std::move(*c);
  }
  T* result = direct ? reinterpret_cast<T*>(fresh_bytes(out.buffer)) : nullptr;
  uint16_t* half_out = out.dtype == DType::F16 || out.dtype == DType::BF16
                           ? reinterpret_cast<uint16_t*>(fresh_bytes(out.buffer))
                           : nullptr;
  const std::vector<uint64_t>& batch = s.batch.extents;
  std::vector<uint64_t> pos(batch.size(), 0);
  uint64_t base_a = a.offset, base_b = b.offset;
  uint64_t packed_a = ~uint64_t{0}, packed_b = ~uint64_t{0};
  for (uint64_t n = 0; n < batches; ++n) {
    // A stretched batch reuses the matrix already packed.
    if (base_a != packed_a) pack<T>(a, base_a, ga, s.x, s.y, group, 0, pa);
    if (base_b != packed_b) pack<T>(b, base_b, gb, s.y, s.z, 0, panel, pb);
    packed_a = base_a;
    packed_b = base_b;
    T* c = direct ? result + n * nc : pc.get();
    if constexpr (std::is_same_v<T, double>) {
      matmul_dense_f64(path, pa, pb, c, s.x, s.y, s.z);
    } else {
      matmul_dense_f32(path, pa, pb, c, s.x, s.y, s.z);
    }
    if (!direct && half_out != nullptr) {
      // Rounded from the widened sums a run at a time, as tensor_set_real rounds them.
      constexpr uint64_t kRun = 512;
      double wide[kRun];
      for (uint64_t e = 0; e < nc; e += kRun) {
        const uint64_t m = nc - e < kRun ? nc - e : kRun;
        for (uint64_t t = 0; t < m; ++t) wide[t] = static_cast<double>(c[e + t]);
        (out.dtype == DType::BF16 ? f64_to_bf16_run : f64_to_f16_run)(wide, half_out + n * nc + e, m);
      }
    } else if (!direct) {
      for (uint64_t e = 0; e < nc; ++e) {
        tensor_set_real(out.buffer, out.dtype, n * nc + e, static_cast<double>(c[e]));
      }
    }
    for (size_t d = batch.size(); d-- > 0;) {
      base_a += ga.batch_strides[d];
      base_b += gb.batch_strides[d];
      if (++pos[d] < batch[d]) break;
      base_a -= pos[d] * ga.batch_strides[d];
      base_b -= pos[d] * gb.batch_strides[d];
      pos[d] = 0;
    }
  }
  return ErrorCode::Ok;
}

}  // namespace

Expected<Tensor, ErrorCode> tensor_matmul_kernel(const Rc<Heap>& heap, const Tensor& a,
                                                 const Tensor& b, DType result_type) {
  return tensor_matmul_kernel_on(heap, a, b, result_type, matmul_best_path());
}

Expected<Tensor, ErrorCode> tensor_matmul_kernel_on(const Rc<Heap>& heap, const Tensor& a,
                                                    const Tensor& b, DType result_type,
                                                    MatmulPath path) {
  if (a.device != b.device || a.rank == 0 || b.rank == 0) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  if (a.is_complex != b.is_complex) return unexpected(ErrorCode::Type);
  if ((result_type == DType::Complex) != a.is_complex) return unexpected(ErrorCode::Type);
  auto shape = matmul_shape(heap, a, b);
  if (!shape) return unexpected(shape.error());
  const std::vector<uint64_t>& ext = shape->result.extents;
  // Every output is written: the first block of terms of each sum starts from 0 (also when
  // there are no terms), and the complex loop sets both parts of each.
  auto out = tensor_new_unfilled(heap, ext.size(), ext, result_type);
  if (!out) return out;
  out->device = a.device;
  uint64_t batches;
  if (!checked_element_count(shape->batch.extents, &batches)) return unexpected(ErrorCode::Oom);
  if (tensor_element_count(*out) > 0) {
    check_tensor_geometry(a);
    check_tensor_geometry(b);
    const MatrixGeometry ga = geometry_of(a, true, shape->batch.extents);
    const MatrixGeometry gb = geometry_of(b, false, shape->batch.extents);
    ErrorCode e = ErrorCode::Ok;
    switch (precision_of(a, b)) {
      case Precision::F64: e = real_batches<double>(heap, a, ga, b, gb, *shape, batches, path, *out); break;
      case Precision::F32: e = real_batches<float>(heap, a, ga, b, gb, *shape, batches, path, *out); break;
      case Precision::Complex: {
        uint64_t na, nb;
        if (!checked_mul(shape->x, shape->y, &na) || !checked_mul(shape->y, shape->z, &nb)) {
          return unexpected(ErrorCode::Oom);
        }
        ComplexWork work;
        for (auto [v, count] : {std::pair{&work.ar, na}, std::pair{&work.ai, na},
                                std::pair{&work.br, nb}, std::pair{&work.bi, nb}}) {
          auto made = new_work_vec<double>(heap, count);
          if (!made) return unexpected(made.error());
          *v = std::move(*made);
        }
        std::vector<uint64_t> pos(shape->batch.extents.size(), 0);
        uint64_t base_a = a.offset, base_b = b.offset;
        const std::vector<uint64_t>& batch = shape->batch.extents;
        for (uint64_t n = 0; n < batches; ++n) {
          complex_batch(a, base_a, ga, b, base_b, gb, shape->x, shape->y, shape->z, *out,
                        n * shape->x * shape->z, work);
          for (size_t d = batch.size(); d-- > 0;) {
            base_a += ga.batch_strides[d];
            base_b += gb.batch_strides[d];
            if (++pos[d] < batch[d]) break;
            base_a -= pos[d] * ga.batch_strides[d];
            base_b -= pos[d] * gb.batch_strides[d];
            pos[d] = 0;
          }
        }
        break;
      }
    }
    if (e != ErrorCode::Ok) return unexpected(e);
  }
  if (ErrorCode e = check_device_storage(heap, *out); e != ErrorCode::Ok) return unexpected(e);
  return out;
}

}  // namespace tuvo::vm

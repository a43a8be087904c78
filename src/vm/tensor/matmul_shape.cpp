// Matrix product shapes.
#include "vm/tensor/matmul_shape.hpp"

#include <span>

namespace tuvo::vm {

// Turns two operand shapes into x, y, z, the broadcast batch and the result extents, checking
// devices, ranks and inner extents before any list is requested: 5×1×2×3 by 4×3×6 gives batch 5×4,
// x = 2, y = 3, z = 6 and result 5×4×2×6.
Expected<MatmulShape, ErrorCode> matmul_shape(const Rc<Heap>& heap, const Tensor& a,
                                              const Tensor& b) {
  // Rank 0 must stop here, because the ra - 1 and rb - 2 indices below would wrap.
  if (a.device != b.device || a.rank == 0 || b.rank == 0) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  MatmulShape s;
  const uint64_t ra = a.rank, rb = b.rank;
  s.x = ra == 1 ? 1 : a.shape[ra - 2];
  s.y = a.shape[ra - 1];
  const uint64_t y_b = rb == 1 ? b.shape[0] : b.shape[rb - 2];
  s.z = rb == 1 ? 1 : b.shape[rb - 1];
  if (s.y != y_b) return unexpected(ErrorCode::InvalidParameters);
  const std::span<const uint64_t> batch_a(a.shape.data(), ra > 2 ? ra - 2 : 0);
  const std::span<const uint64_t> batch_b(b.shape.data(), rb > 2 ? rb - 2 : 0);
  auto batch = broadcast_shape(heap, batch_a, batch_b);
  if (!batch) return unexpected(batch.error());
  s.batch = std::move(*batch);
  // Sized for batch plus both x and z; two vectors add neither, leaving a rank 0 result.
  auto result = new_shape_vec(heap, s.batch.extents.size() + 2);
  if (!result) return unexpected(result.error());
  s.result = std::move(*result);
  s.result.extents = s.batch.extents;
  if (ra != 1) s.result.extents.push_back(s.x);
  if (rb != 1) s.result.extents.push_back(s.z);
  return s;
}

}  // namespace tuvo::vm

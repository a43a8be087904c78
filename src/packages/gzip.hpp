// One gzip member, written and read with zlib. Used by the package archive only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packages/failure.hpp"

namespace tuvo::packages {

// A gzip member of `data`: the fixed 10-byte header (no flags, time 0, system unknown), the
// deflate stream at level 6 and the CRC-32/length trailer. Failures are "TUVO_ERR_IO: ...".
Result<Bytes> gzip_compress(const Bytes& data);

struct GunzipOutput {
  Bytes data;             // at most output_limit + 1 bytes
  bool over_limit = false;  // more than output_limit bytes came out (decoding stopped there)
  size_t consumed = 0;    // input bytes the member took, when it ended
};

// Decodes the gzip member at the start of `input`, checking its header, its deflate data
// and its trailer; decoding stops once more than `output_limit` bytes have come out.
// Failures are "TUVO_ERR_IO: ...".
Result<GunzipOutput> gunzip_member(const uint8_t* input, size_t size, size_t output_limit);

}  // namespace tuvo::packages

// zlib behind the two gzip operations of the package archive.
#include "packages/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace tuvo::packages {
namespace {

std::string zlib_failure(const z_stream& zs, int ret) {
  std::string text = "gzip: ";
  text += zs.msg ? zs.msg : zError(ret);
  return io_failure(text);
}

void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<Bytes> gzip_compress(const Bytes& data) {
  static const uint8_t header[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  Bytes out(header, header + sizeof header);

  z_stream zs{};
  // Raw deflate (negative window bits): the gzip header and trailer are written here, so
  // that every byte of them is fixed.
  int ret = deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) return unexpected(zlib_failure(zs, ret));

  uint8_t buffer[32768];
  const uint8_t* next = data.data();
  size_t left = data.size();
  uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      uInt take = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = take;
      crc = static_cast<uint32_t>(crc32(crc, next, take));
      next += take;
      left -= take;
    }
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    ret = deflate(&zs, flush);
    if (ret == Z_STREAM_ERROR) {
      std::string err = zlib_failure(zs, ret);
      deflateEnd(&zs);
      return unexpected(err);
    }
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
    if (ret == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  put_le32(out, crc);
  put_le32(out, static_cast<uint32_t>(data.size()));
  return out;
}

Result<GunzipOutput> gunzip_member(const uint8_t* input, size_t size, size_t output_limit) {
  GunzipOutput result;
  z_stream zs{};
  // 16 + 15: a gzip wrapper only, with its header and trailer checked by zlib.
  int ret = inflateInit2(&zs, 16 + MAX_WBITS);
  if (ret != Z_OK) return unexpected(zlib_failure(zs, ret));

  const size_t cap = output_limit + 1;
  size_t fed = 0;
  Bytes& out = result.data;
  // The trailer's length field is only a hint (the data is not trusted yet), but it spares
  // the copies of a growing buffer for any honest archive; the cap bounds it.
  if (size >= 18) {
    size_t hint = static_cast<size_t>(input[size - 4]) | static_cast<size_t>(input[size - 3]) << 8 |
                  static_cast<size_t>(input[size - 2]) << 16 | static_cast<size_t>(input[size - 1]) << 24;
    // Deflate expands at most about 1032 to 1, so a larger claim is not believed.
    out.reserve(std::min({hint, cap, size * size_t{1032}}));
  }
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    if (zs.avail_in == 0 && fed < size) {
      uInt take = static_cast<uInt>(std::min<size_t>(size - fed, 1u << 30));
      zs.next_in = const_cast<Bytef*>(input + fed);
      zs.avail_in = take;
      fed += take;
    }
    if (out.size() >= cap) break;
    size_t room = std::min(cap - out.size(), chunk.size());
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(room);
    ret = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk.data(), chunk.data() + (room - zs.avail_out));
    if (ret == Z_STREAM_END) {
      result.consumed = fed - zs.avail_in;
      break;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && fed == size) {
      inflateEnd(&zs);
      return unexpected(io_failure("gzip: unexpected end of compressed data"));
    }
    if (ret == Z_BUF_ERROR) continue;
    std::string err = zlib_failure(zs, ret);
    inflateEnd(&zs);
    return unexpected(err);
  }
  inflateEnd(&zs);
  result.over_limit = out.size() > output_limit;
  return result;
}

}  // namespace tuvo::packages

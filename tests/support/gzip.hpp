#pragma once

// gzip for test servers that answer with Content-Encoding, through zlib.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::test {

// `length` bytes of `text` repeated, gzipped, without ever holding them decoded: a small answer
// that inflates to as much as a test wants.
inline std::string gzip_repeated(std::string_view text, std::size_t length) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string block;
  while (block.size() < (std::size_t{1} << 16) && !text.empty())
    block.append(text);
  std::string out;
  char buffer[1 << 16];
  std::size_t left = length;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, block.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

inline std::string gzip(std::string_view bytes) {
  return gzip_repeated(bytes, bytes.size());
}

}  // namespace zorvi::test

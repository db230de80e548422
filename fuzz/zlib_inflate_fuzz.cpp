// The inflate filter fed arbitrary bytes, cut into requests where the first byte says: it either delivers bytes
// or raises incoming_filter_error, never anything else.

#include <cstddef>
#include <cstdint>

#include "net2/zlib_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  net2::zlib_inflate_filter filter;
  try {
    for (size_t at = 1; at < size; at += piece) {
      const size_t length = size - at < piece ? size - at : piece;
      net2::request_queue in =
          net2::request_queue::request::create_cloned(data + at, length, net2::request_queue::callback_t());
      filter.transform(in);
    }
    filter.flush();
  } catch (const net2::incoming_filter_error&) {
  }
  return 0;
}

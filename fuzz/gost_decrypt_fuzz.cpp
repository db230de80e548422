// The decrypt filter fed arbitrary bytes: the first 8 bytes are the synchro, the next one the request size; it
// always gives back exactly as many bytes as it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net2/gost_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  d_uint32_t synchro[2];
  std::memcpy(synchro, data, 8);
  const size_t piece = data[8] % 128 + 1;
  net2::gost_decrypt_filter filter("fuzz key", synchro, false);
  for (size_t at = 9; at < size; at += piece) {
    const size_t length = size - at < piece ? size - at : piece;
    net2::request_queue in =
        net2::request_queue::request::create_cloned(data + at, length, net2::request_queue::callback_t());
    if (filter.transform(in).data_size() != length || !in.empty()) std::abort();
  }
  return 0;
}

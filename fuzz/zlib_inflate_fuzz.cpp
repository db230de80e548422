// The inflate filter fed arbitrary bytes, cut into requests of a size the first byte gives: it delivers requests of
// at most 512 bytes or raises incoming_filter_error naming the fault, never anything else.

#include <string>

#include "fuzz/fuzz_support.h"
#include "net2/zlib_filter.h"

namespace {

void check_output(const net2::request_queue& out) {
  for (const net2::request_queue::request& r : out) {
    const boost::asio::const_buffer bytes = r;
    fuzz_n::check(bytes.size() > 0 && bytes.size() <= 512, "an output request of " + std::to_string(bytes.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  net2::zlib_inflate_filter filter;
  try {
    for (size_t at = 1; at < size; at += piece) {
      const size_t length = size - at < piece ? size - at : piece;
      net2::request_queue in =
          net2::request_queue::request::create_cloned(data + at, length, net2::request_queue::callback_t());
      check_output(filter.transform(in));
      fuzz_n::check(in.data_size() == length, "the input left with the caller lost bytes");
    }
    check_output(filter.flush());
  } catch (const net2::incoming_filter_error& e) {
    fuzz_n::expect_documented(e, {"ZLIB inflation filter: "});
  }
  return 0;
}

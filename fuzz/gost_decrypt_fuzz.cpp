// The decrypt filter fed arbitrary bytes: the first 8 bytes are the synchro, the next one the request size. It
// gives back as many bytes as it was given, leaves its input empty, and an encrypt filter from the same key and
// synchro turns its output back into the input.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net2/gost_filter.h"

namespace {

std::string bytes_of(const net2::request_queue& q) {
  std::string out;
  for (const net2::request_queue::request& r : q) {
    const boost::asio::const_buffer b = r;
    out.append(static_cast<const char*>(b.data()), b.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  d_uint32_t synchro[2];
  std::memcpy(synchro, data, 8);
  const size_t piece = data[8] % 128 + 1;
  net2::gost_decrypt_filter decrypt("fuzz key", synchro, false);
  net2::gost_encrypt_filter encrypt("fuzz key", synchro, false);
  for (size_t at = 9; at < size; at += piece) {
    const size_t length = size - at < piece ? size - at : piece;
    net2::request_queue in =
        net2::request_queue::request::create_cloned(data + at, length, net2::request_queue::callback_t());
    net2::request_queue plain = decrypt.transform(in);
    fuzz_n::check(in.empty(), "the decrypt filter left requests in its input");
    fuzz_n::check(plain.data_size() == length, "the decrypt filter changed the length");
    const std::string again = bytes_of(encrypt.transform(plain));
    fuzz_n::check(again == std::string(reinterpret_cast<const char*>(data + at), length),
                  "encrypting the deciphered bytes does not give the input back");
  }
  return 0;
}

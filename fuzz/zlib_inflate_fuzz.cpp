// The inflate filter fed arbitrary bytes, cut into requests of a size the first byte gives: it delivers requests of
// at most 512 bytes or raises incoming_filter_error naming the fault, never anything else. A second filter reads the
// same requests a unit at a time, as the transformation layer does, each rest offered again until all is taken:
// it must deliver the same bytes, and fail where the first fails.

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

std::string bytes_of(const net2::request_queue& out) {
  check_output(out);
  std::string bytes;
  for (const net2::request_queue::request& r : out) {
    const boost::asio::const_buffer b = r;
    bytes.append(static_cast<const char*>(b.data()), b.size());
  }
  return bytes;
}

net2::request_queue piece_of(const uint8_t* data, size_t length) {
  return net2::request_queue::request::create_cloned(data, length, net2::request_queue::callback_t());
}

// Offers one piece to the filter, whole or a unit at a time with each rest offered again until all is taken.
void feed(net2::zlib_inflate_filter& filter, const uint8_t* data, size_t length, bool by_units, std::string& out) {
  if (!by_units) {
    net2::request_queue in = piece_of(data, length);
    out += bytes_of(filter.transform(in));
    fuzz_n::check(in.data_size() == length, "the input left with the caller lost bytes");
    return;
  }
  for (size_t done = 0; done < length;) {
    net2::request_queue in = piece_of(data + done, length - done);
    size_t taken = 0;
    out += bytes_of(filter.transform_unit(in, taken));
    fuzz_n::check(in.data_size() == length - done, "the input left with the caller lost bytes");
    fuzz_n::check(taken <= length - done, "a unit took more than it was given");
    fuzz_n::check(taken != 0, "a unit took nothing of what it was given");
    done += taken;
  }
}

// What the filter delivers from the pieces and its flush; false when it raised the documented error.
bool inflate(const uint8_t* data, size_t size, size_t piece, bool by_units, std::string& out) {
  net2::zlib_inflate_filter filter;
  try {
    for (size_t at = 0; at < size; at += piece) {
      feed(filter, data + at, size - at < piece ? size - at : piece, by_units, out);
    }
    out += bytes_of(filter.flush());
  } catch (const net2::incoming_filter_error& e) {
    fuzz_n::expect_documented(e, {"ZLIB inflation filter: "});
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  std::string plain;
  std::string units;
  const bool read = inflate(data + 1, size - 1, piece, false, plain);
  fuzz_n::check(inflate(data + 1, size - 1, piece, true, units) == read, "reading by units fails otherwise");
  fuzz_n::check(!read || units == plain, "reading by units delivers other bytes");
  return 0;
}

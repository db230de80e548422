// The inflate filter fed arbitrary bytes, cut into requests of a size the first byte gives: it delivers requests of
// at most 512 bytes or raises incoming_filter_error naming the fault, never anything else. A second filter reads the
// same requests a unit at a time, as the transformation layer does, each rest offered again until all is taken:
// it must deliver the same bytes, and fail where the first fails. The same bytes also go through the deflate filter,
// in pieces of that size, each followed by a sync flush when the first byte's bit 6 asks for it, and must come back
// unchanged through the inflate filter, fed whole and by units.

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

std::string joined(const net2::request_queue& out) {
  std::string bytes;
  for (const net2::request_queue::request& r : out) {
    const boost::asio::const_buffer b = r;
    bytes.append(static_cast<const char*>(b.data()), b.size());
  }
  return bytes;
}

std::string bytes_of(const net2::request_queue& out) {
  check_output(out);
  return joined(out);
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

// The deflate filter's stream of the bytes given in pieces; a piece that carries a callback is followed by a sync
// flush, and a last flush hands over what is still held.
std::string deflated(const uint8_t* data, size_t size, size_t piece, bool sync_each_piece) {
  net2::zlib_deflate_filter filter;
  std::string stream;
  for (size_t at = 0; at < size; at += piece) {
    const net2::request_queue::callback_t callback = [](bool) {};
    net2::request_queue in = net2::request_queue::request::create_cloned(
        data + at, size - at < piece ? size - at : piece,
        sync_each_piece ? callback : net2::request_queue::callback_t());
    stream += joined(filter.transform(in));
  }
  return stream + joined(filter.flush());
}

void expect_round_trip(const uint8_t* data, size_t size, size_t piece, bool sync_each_piece) {
  const std::string stream = deflated(data, size, piece, sync_each_piece);
  const std::string original = fuzz_n::text_of(data, size);
  for (const bool by_units : {false, true}) {
    std::string out;
    fuzz_n::check(inflate(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), piece, by_units, out),
                  "the deflate filter's stream is refused");
    fuzz_n::check(out == original, "the deflate filter's stream inflates to other bytes");
  }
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
  expect_round_trip(data + 1, size - 1, piece, (data[0] & 0x40) != 0);
  return 0;
}

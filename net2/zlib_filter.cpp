#include "net2/zlib_filter.h"

#include <boost/asio/buffer.hpp>

#include <cstring>

#include "kern/callstack.h"
#include "kern/kernel.h"
#include "kern/zstream.h"
#include "net2/detail/slices.h"

namespace net2 {

namespace {

// Output leaves in requests of at most this size, each a private copy of exactly its bytes.
constexpr uInt chunk_size = 512;
// zlib writes into a work area of several chunks, so that it runs its fast path and is called once per area rather
// than once per chunk; the area is then cut into chunks exactly where a 512-byte area would have ended.
constexpr uInt area_size = 8 * chunk_size;

const char* zlib_code_name(int code) {
  switch (code) {
    case Z_NEED_DICT:
      return "Z_NEED_DICT";
    case Z_DATA_ERROR:
      return "Z_DATA_ERROR";
    case Z_STREAM_ERROR:
      return "Z_STREAM_ERROR";
    case Z_MEM_ERROR:
      return "Z_MEM_ERROR";
    default:
      return "zlib error";
  }
}

void check_init(int code, const char* what) {
  if (code != Z_OK) KERN_RAISE(compress_exception, "cannot initialise the %s stream because of %s", what, zError(code));
}

void append_chunks(request_queue& result, const Bytef* area, uInt produced) {
  for (uInt at = 0; at < produced; at += chunk_size) {
    const uInt length = produced - at < chunk_size ? produced - at : chunk_size;
    result.push_back(request_queue::request::create_cloned(area + at, length, request_queue::callback_t()));
  }
}

// Runs zlib over the input set in the record until it stops filling the work area; returns the output as
// cloned requests of at most 512 bytes, and the last return code.
template <class step_t>
request_queue collect(z_stream& stream, step_t&& step, int& code) {
  request_queue result;
  Bytef area[area_size];
  do {
    stream.next_out = area;
    stream.avail_out = area_size;
    code = step();
    append_chunks(result, area, area_size - stream.avail_out);
  } while (stream.avail_out == 0 && code == Z_OK);
  return result;
}

void set_input(z_stream& stream, const Bytef* data, uInt length) {
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = length;
}

}  // namespace

// ---- deflate ----

zlib_deflate_filter::zlib_deflate_filter() {
  KERN_CATCH_POINT();
  std::memset(&stream_, 0, sizeof stream_);
  check_init(deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), "deflate");
}

zlib_deflate_filter::~zlib_deflate_filter() { deflateEnd(&stream_); }

request_queue zlib_deflate_filter::do_deflate_on_next_in(int flush) {
  int code = Z_OK;
  request_queue result = collect(stream_, [&] { return deflate(&stream_, flush); }, code);
  // Z_BUF_ERROR only says that no progress was possible (nothing new to flush).
  if (code == Z_STREAM_ERROR) KERN_RAISE(compress_exception, "cannot deflate because of %s", zError(code));
  return result;
}

request_queue zlib_deflate_filter::transform(request_queue& data) {
  KERN_CATCH_POINT();
  request_queue result;
  for (request_queue::request& r : data) {
    const bool completes = static_cast<bool>(r.callback());
    const boost::asio::const_buffer bytes = r;
    detail::for_each_slice<uInt>(static_cast<const Bytef*>(bytes.data()), bytes.size(),
                                 [&](const Bytef* start, uInt length, bool last) {
                                   set_input(stream_, start, length);
                                   const int flush = completes && last ? Z_SYNC_FLUSH : Z_NO_FLUSH;
                                   result.push_back(do_deflate_on_next_in(flush));
                                 });
    if (!completes) continue;
    // The callback must travel with the bytes that end its request, even when there are none.
    if (result.empty()) {
      result.push_back(request_queue::request::create_cloned(nullptr, 0, request_queue::callback_t()));
    }
    result.back().callback().swap(r.callback());
  }
  return result;
}

request_queue zlib_deflate_filter::flush() {
  KERN_CATCH_POINT();
  set_input(stream_, nullptr, 0);
  return do_deflate_on_next_in(Z_SYNC_FLUSH);
}

// ---- inflate ----

zlib_inflate_filter::zlib_inflate_filter() {
  KERN_CATCH_POINT();
  std::memset(&stream_, 0, sizeof stream_);
  check_init(inflateInit(&stream_), "inflate");
}

zlib_inflate_filter::~zlib_inflate_filter() { inflateEnd(&stream_); }

request_queue zlib_inflate_filter::do_inflate_on_next_in(int flush) {
  if (ended_) {
    if (stream_.avail_in == 0) return request_queue();
    throw incoming_filter_error(str_format("%s: data after the end of the compressed stream", name()));
  }
  int code = Z_OK;
  request_queue result = collect(stream_, [&] { return inflate(&stream_, flush); }, code);
  switch (code) {
    case Z_OK:
    case Z_BUF_ERROR:
      return result;
    case Z_STREAM_END:
      ended_ = true;
      if (stream_.avail_in != 0) {
        throw incoming_filter_error(str_format("%s: data after the end of the compressed stream", name()));
      }
      return result;
    default:
      throw incoming_filter_error(str_format("%s: %s (%s)", name(), zlib_code_name(code),
                                             stream_.msg != nullptr ? stream_.msg : zError(code)));
  }
}

request_queue zlib_inflate_filter::transform(request_queue& data) {
  KERN_CATCH_POINT();
  request_queue result;
  for (request_queue::request& r : data) {
    const boost::asio::const_buffer bytes = r;
    detail::for_each_slice<uInt>(static_cast<const Bytef*>(bytes.data()), bytes.size(),
                                 [&](const Bytef* start, uInt length, bool) {
                                   set_input(stream_, start, length);
                                   result.push_back(do_inflate_on_next_in(Z_NO_FLUSH));
                                 });
  }
  return result;
}

request_queue zlib_inflate_filter::flush() {
  KERN_CATCH_POINT();
  set_input(stream_, nullptr, 0);
  return do_inflate_on_next_in(Z_SYNC_FLUSH);
}

}  // namespace net2

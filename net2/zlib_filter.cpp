#include "net2/zlib_filter.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <climits>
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
  request_queue result = take_unit();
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
  request_queue result = take_unit();
  set_input(stream_, nullptr, 0);
  result.push_back(do_inflate_on_next_in(Z_SYNC_FLUSH));
  return result;
}

request_queue zlib_inflate_filter::transform_unit(request_queue& data, size_t& taken) {
  KERN_CATCH_POINT();
  taken = 0;
  for (request_queue::request& r : data) {
    const boost::asio::const_buffer bytes = r;
    const Bytef* const start = static_cast<const Bytef*>(bytes.data());
    for (size_t at = 0; at < bytes.size();) {
      const size_t rest = bytes.size() - at;
      const uInt length = rest < UINT_MAX ? static_cast<uInt>(rest) : UINT_MAX;
      set_input(stream_, start + at, length);
      const bool ended = inflate_to_unit_end();
      const size_t used = length - stream_.avail_in;
      at += used;
      taken += used;
      if (ended) return take_unit();
    }
  }
  return unit_size_ >= unit_limit ? take_unit() : request_queue();
}

// Z_BLOCK makes zlib stop at every block boundary, where the unit's end can be seen: a sync flush ends with an
// empty stored block, whose lengths 00 00 FF FF are the last bytes taken, with no bit of a later byte held.
bool zlib_inflate_filter::inflate_to_unit_end() {
  if (ended_) {
    if (stream_.avail_in == 0) return false;
    throw incoming_filter_error(str_format("%s: data after the end of the compressed stream", name()));
  }
  Bytef area[area_size];
  while (stream_.avail_in != 0) {
    const Bytef* const before = stream_.next_in;
    stream_.next_out = area;
    stream_.avail_out = area_size;
    const int code = inflate(&stream_, Z_BLOCK);
    const size_t used = static_cast<size_t>(stream_.next_in - before);
    for (const Bytef* b = stream_.next_in - std::min<size_t>(used, 4); b < stream_.next_in; ++b) {
      last_taken_ = last_taken_ << 8 | *b;
    }
    const uInt produced = area_size - stream_.avail_out;
    append_chunks(unit_, area, produced);
    unit_size_ += produced;
    if (code == Z_STREAM_END) {
      ended_ = true;
      if (stream_.avail_in != 0) {
        throw incoming_filter_error(str_format("%s: data after the end of the compressed stream", name()));
      }
      return true;
    }
    if (code != Z_OK && code != Z_BUF_ERROR) {
      throw incoming_filter_error(str_format("%s: %s (%s)", name(), zlib_code_name(code),
                                             stream_.msg != nullptr ? stream_.msg : zError(code)));
    }
    if (at_sync_flush_end()) return true;
    if (code == Z_BUF_ERROR) return false;
  }
  return false;
}

bool zlib_inflate_filter::at_sync_flush_end() const {
  const bool at_block_boundary = (stream_.data_type & 128) != 0;
  const bool no_bits_held = (stream_.data_type & 63) == 0;
  return at_block_boundary && no_bits_held && last_taken_ == 0x0000FFFFu;
}

request_queue zlib_inflate_filter::take_unit() {
  unit_size_ = 0;
  return std::move(unit_);
}

}  // namespace net2

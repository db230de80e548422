#pragma once

// The zlib stream filters of a connection. Each direction is one endless zlib stream (zlib format, default
// compression, 32 KiB window) for the life of the connection: the compressor is never finished, and every point at
// which the sender needs its data to reach the peer is marked by a sync flush. Output comes in requests of at most
// 512 bytes, all but the last of a run exactly 512, each a private copy without callback.
//
// No lock: the transformation layer calls a filter under its own lock. A failed zlib set-up raises
// compress_exception.

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "net2/layer_interfaces.h"

namespace net2 {

class zlib_deflate_filter : public outcoming_filter {
 public:
  zlib_deflate_filter();
  ~zlib_deflate_filter() override;
  zlib_deflate_filter(const zlib_deflate_filter&) = delete;
  zlib_deflate_filter& operator=(const zlib_deflate_filter&) = delete;

  // Compresses every request in order. A request that carries a callback is followed by a sync flush, and its
  // callback moves onto the last output request of this call (onto an empty output request when the call produced
  // nothing), so it completes with the bytes that end it. The input keeps its requests and their bytes.
  request_queue transform(request_queue& data) override;
  // A sync flush; empty when nothing was given since the last one.
  request_queue flush() override;
  const char* name() override { return "ZLIB deflation filter"; }

 private:
  request_queue do_deflate_on_next_in(int flush);

  z_stream stream_;
};

class zlib_inflate_filter : public incoming_filter {
 public:
  zlib_inflate_filter();
  ~zlib_inflate_filter() override;
  zlib_inflate_filter(const zlib_inflate_filter&) = delete;
  zlib_inflate_filter& operator=(const zlib_inflate_filter&) = delete;

  // Decompresses every request in order; the input keeps its requests. A damaged stream (zlib's data, dictionary,
  // stream or memory error) and bytes after the end of the stream raise incoming_filter_error naming the fault.
  request_queue transform(request_queue& data) override;
  // Decompresses up to the end of the first sync flush (or of the stream) and returns everything decompressed
  // since the previous one: the sender can change its transformation only where its data reaches the peer whole.
  // Output of a unit still open is held back, up to unit_limit bytes, then given out. Errors as transform.
  request_queue transform_unit(request_queue& data, size_t& taken) override;
  // Everything zlib can still give without new input.
  request_queue flush();
  const char* name() override { return "ZLIB inflation filter"; }

  static constexpr size_t unit_limit = 64 * 1024;

 private:
  request_queue do_inflate_on_next_in(int flush);
  // Inflates the input set in the record until it is used up or a sync flush ends; true at that end.
  bool inflate_to_unit_end();
  bool at_sync_flush_end() const;
  request_queue take_unit();

  z_stream stream_;
  bool ended_ = false;
  request_queue unit_;      // output of the unit still open
  size_t unit_size_ = 0;    // its bytes
  uint32_t last_taken_ = 0;  // the last four input bytes taken, the latest in the low byte
};

}  // namespace net2

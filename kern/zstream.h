#pragma once

// One zlib stream (zlib format, RFC 1950), compressing or decompressing, and the mapping of zlib's return codes to
// the base library's errors.

#include <zlib.h>

#include "kern/common.h"
#include "kern/exception.h"

// The compressor's error kind: failures of the environment (memory, file system, no progress) rather than of the
// data.
KERN_DECLARE_EXCEPTION(compress_exception, io_error_exception);

namespace base_n {

// Used by one thread at a time. The driver sets the record's buffer fields, reads msg and the counts, keeps the
// input count up to date and decides which return codes are failures; it passes those to check.
class z_stream_t : public virtual if_root_t, private z_stream_s {
public:
  // Compresses at level 9 when deflate is set, decompresses otherwise. Raises as check does when zlib cannot
  // initialise the stream.
  explicit z_stream_t(bool deflate);
  ~z_stream_t() override;
  z_stream_t(const z_stream_t&) = delete;
  z_stream_t& operator=(const z_stream_t&) = delete;

  // zlib's deflate or inflate on the record, the code returned unchanged. Same signature, so that a driver runs
  // one loop for both directions through a pointer to member.
  int deflate(int flush);
  int inflate(int flush);

  z_stream_s& record() { return *this; }
  d_uint32_t& input_count() { return input_count_; }
  bool is_deflating() const { return deflating_; }
  // "deflate" or "inflate": the first argument of every message.
  const char* name() const { return name_; }

  // Returns for Z_OK and raises otherwise: zstream_error_exception for stream and data errors (Z_STREAM_END
  // included), compress_exception for Z_ERRNO, Z_MEM_ERROR and Z_BUF_ERROR, BUG_exception for Z_VERSION_ERROR.
  // message (may be null) is zlib's detail text; given - left, when not negative, is printed as the position.
  static void check(int code, const char* name, char* message, d_uint32_t given, d_uint32_t left);

private:
  d_uint32_t input_count_ = 0;
  bool deflating_;
  const char* name_;
};

}  // namespace base_n

/*
 * Ties the start and end of one zlib stream to an object's life and turns zlib return codes into
 * exceptions. The constructor passes its own initialisation result to check; deflate and inflate
 * hand their codes back unjudged, and the caller sends those it counts as failures to the same
 * check, with the numbers of input bytes given and left.
 */
#include "kern/zstream.h"

#include <cstdint>
#include <string>

#include "kern/kernel.h"

namespace base_n {

namespace {

constexpr int compression_level = 9;
constexpr size_t suffix_room = 1024;

// "", " (message)", " (position #n)" or " (message, position #n)".
std::string failure_suffix(const char* message, d_uint32_t given, d_uint32_t left) {
  std::string suffix;
  suffix.reserve(suffix_room);
  if (message != nullptr) suffix.append(" (").append(message);
  // The unsigned difference is read as signed: 100 given and 20 left is position 80, while 0 given
  // and 5 left becomes -5 and prints no position.
  int32_t position = static_cast<int32_t>(given - left);
  if (position >= 0) {
    suffix.append(message != nullptr ? ", " : " (");
    suffix.append("position #").append(std::to_string(position));
  }
  if (!suffix.empty()) suffix.append(")");
  return suffix;
}

}  // namespace

z_stream_t::z_stream_t(bool deflate) : z_stream_s(), deflating_(deflate), name_(deflate ? "deflate" : "inflate") {
  KERN_CATCH_POINT();
  // Null allocators make zlib use its own; they must be set before the init call reads them.
  zalloc = Z_NULL;
  zfree = Z_NULL;
  opaque = Z_NULL;
  next_in = Z_NULL;
  avail_in = 0;
  next_out = Z_NULL;
  avail_out = 0;
  int code = deflating_ ? deflateInit(this, compression_level) : inflateInit(this);
  // A raise here ends construction, so the destructor does not run and no End call is made on a
  // stream that failed to start.
  check(code, name_, msg, input_count_, avail_in);
}

z_stream_t::~z_stream_t() {
  if (deflating_)
    deflateEnd(this);
  else
    inflateEnd(this);
}

int z_stream_t::deflate(int flush) {
  KERN_CATCH_POINT();
  // Without the :: the name would mean this member, not zlib's function.
  return ::deflate(this, flush);
}

int z_stream_t::inflate(int flush) {
  KERN_CATCH_POINT();
  return ::inflate(this, flush);
}

void z_stream_t::check(int code, const char* name, char* message, d_uint32_t given, d_uint32_t left) {
  KERN_CATCH_POINT();
  if (code == Z_OK) return;
  std::string suffix = failure_suffix(message, given, left);
  const char* tail = suffix.c_str();
  switch (code) {
    case Z_STREAM_END:
      KERN_RAISE(zstream_error_exception, "%s stream end%s", name, tail);
    case Z_NEED_DICT:
      KERN_RAISE(zstream_error_exception, "%s stream needs dictionary%s", name, tail);
    case Z_ERRNO:
      KERN_RAISE(compress_exception, "%s filesystem error%s, %s", name, tail, get_last_error().c_str());
    case Z_STREAM_ERROR:
      KERN_RAISE(zstream_error_exception, "%s stream state is inconsistent%s", name, tail);
    case Z_DATA_ERROR:
      KERN_RAISE(zstream_error_exception, "%s data stream error%s", name, tail);
    case Z_MEM_ERROR:
      KERN_RAISE(compress_exception, "no enough memory for %s init%s", name, tail);
    case Z_BUF_ERROR:
      KERN_RAISE(compress_exception, "no %s progress is possible%s", name, tail);
    case Z_VERSION_ERROR:
      KERN_RAISE(BUG_exception, "%s invalid library version%s", name, tail);
    default:
      KERN_RAISE(zstream_error_exception, "unknown %s init return code %d%s", name, code, tail);
  }
}

}  // namespace base_n

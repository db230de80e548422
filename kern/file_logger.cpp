#include "kern/file_logger.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kern/exception.h"
#include "kern/kernel.h"
#include "kern/log_guard.h"
#include "kern/time_text.h"

namespace {

const timegap_t one_second(1, timegap_t::second);
const timegap_t one_minute(1, timegap_t::minute);
constexpr size_t max_read_chunk = 0x7FFFFF;
constexpr size_t pack_chunk = 16384;
constexpr size_t header_stamp_length = 18;  // YYYYMMDD.hhmmss.cc
const char opened_text[] =
    "[Logger] Logfile has been opened by Quelt Unix Control Agent Version 6.0.2.4 Build 1310221701";

timestamp_t no_time() { return timestamp_t::from_ticks(0); }

// The current local time, as the line header shows it.
timestamp_t local_now() {
  const timestamp_t now;
  return now - local_time_offset(now.to_time_t());
}

// Appends a line to an optional collector, on a line of its own.
void append_line(std::string* collector, const std::string& line) {
  if (!collector || line.empty()) return;
  if (!collector->empty() && collector->back() != '\n') *collector += '\n';
  *collector += line;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  return retry_on_eintr([&] { return ::open(path, flags, mode); });
}

// gzip's text for the stream's last error, and the system's when gzip blames the system.
std::string gzip_error(gzFile stream, int code) {
  int error = code;
  std::string text = stream ? gzerror(stream, &error) : zError(code);
  if (error == Z_ERRNO) text += " (" + get_last_error() + ")";
  return text;
}

// The last year whose every day lies within the tick range, which ends in October 2923.
constexpr int last_whole_year_in_range = 2922;

// The time stamp at the head of an existing log file, when it is a real time. The head is outside input (a damaged
// or hand-edited log may begin with any digits), and the calendar constructor carries fields past their range into
// the next ones without limit: month 23 of the year 9991 lies far outside the tick range.
bool read_head_stamp(const char* head, timestamp_t& stamp) {
  int year, month, day, hour, minute, second, hundredths;
  if (sscanf(head, "%04d%02d%02d.%02d%02d%02d.%02d", &year, &month, &day, &hour, &minute, &second, &hundredths) != 7)
    return false;
  if (year < 1 || year > last_whole_year_in_range || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return false;
  const timestamp_t candidate(second, minute, hour, day, month, year);
  // A day past the end of its month (April 31, February 29 of a common year) moves into the next month. The very
  // first second, the tick count 0, splits as no time and counts as none.
  d_int32_t split_year, split_month, split_day;
  candidate.split_date(split_year, split_month, split_day);
  if (split_month != month || split_day != day) return false;
  stamp = candidate;
  return true;
}

struct rotation_t {
  d_uint32_t keep_count;
  bool compress;
  d_int64_t size_limit;
  d_int64_t period;
  std::string limit_text;
};

// A rotation looks for every numbered name up to the keep count under the file write lock, so a count in the
// millions stalled every writer for seconds; no log needs more copies than this.
constexpr d_uint64_t max_keep_count = 9999;

// The keep count: a decimal number up to max_keep_count, empty or 0 meaning 10.
bool parse_keep_count(const std::string& text, size_t& pos, d_uint32_t& keep) {
  d_uint64_t count = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    count = count * 10 + static_cast<d_uint64_t>(text[pos] - '0');
    if (count > max_keep_count) return false;
  }
  keep = count == 0 ? 10 : static_cast<d_uint32_t>(count);
  return true;
}

// N and its unit. An N beyond the signed 32-bit range (a "negative" one to the 32-bit original) means no limit.
bool parse_limit(const char* text, rotation_t& rotation) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  const bool unlimited = errno == ERANGE || value > INT32_MAX;
  const d_int64_t n = unlimited ? 0 : static_cast<d_int64_t>(value);
  struct unit_t {
    const char* name;
    d_int64_t amount;
    bool size;
  };
  static const unit_t units[] = {
      {"", 1048576, true},           {"m", 1048576, true},          {"k", 1024, true},
      {"g", 1073741824, true},       {"h", 360000000000LL, false},  {"d", 8640000000000LL, false},
      {"w", 60480000000000LL, false},
  };
  for (const unit_t& unit : units) {
    if (strcasecmp(end, unit.name) != 0) continue;
    if (unit.size) {
      rotation.size_limit = unlimited ? -1 : unit.amount * (n == 0 ? 10 : n);
      return true;
    }
    if (n > INT64_MAX / unit.amount) return false;
    rotation.size_limit = -1;
    rotation.period = unlimited ? 0 : unit.amount * (n == 0 ? 1 : n);
    return true;
  }
  return false;
}

bool parse_rotation_text(const std::string& text, rotation_t& rotation) {
  if (text.empty() || strcasecmp(text.c_str(), "none") == 0) {
    rotation.size_limit = -1;
    return true;
  }
  size_t pos = 0;
  if (!parse_keep_count(text, pos, rotation.keep_count)) return false;
  if (pos < text.size() && (text[pos] == 'p' || text[pos] == 'z')) rotation.compress = text[pos++] == 'z';
  if (pos >= text.size() || text[pos] != ',') return false;
  ++pos;
  if (!parse_limit(text.c_str() + pos, rotation)) return false;
  rotation.limit_text = text.substr(pos);
  return true;
}

}  // namespace

file_logger_t::file_logger_t()
    : fd_logger_t(-1),
      reopen_not_before_(no_time()),
      next_file_check_(no_time()),
      next_rotation_(no_time()) {}

file_logger_t::~file_logger_t() {
  wait_for_packing();
  close();
}

std::string file_logger_t::rotated_name(const std::string& path, unsigned number, bool compressed) {
  const std::string suffix = str_format(".%u", number);
  std::string name = path;
  const size_t mark = path.find_last_of("./\\");
  if (mark != std::string::npos && mark != 0 && path[mark] == '.')
    name.insert(mark, suffix);
  else
    name += suffix;
  if (compressed) name += ".dz";
  return name;
}

bool file_logger_t::init(const std::string& path, const std::string& rotation) {
  KERN_CATCH_POINT();
  path_ = path;
  limit_text_ = rotation;
  if (!parse_rotation(rotation)) {
    const logger_slot_t::pin_t log = if_logger_t::Log.pin();
    if (log && log->is_enabled(1)) log->error("Invalid logs rotation \"%s\"", rotation.c_str());
    return false;
  }
  return open(false);
}

bool file_logger_t::parse_rotation(const std::string& text) {
  rotation_t rotation{keep_count_, compress_, size_limit_, period_, limit_text_};
  if (!parse_rotation_text(text, rotation)) return false;
  keep_count_ = rotation.keep_count;
  compress_ = rotation.compress;
  size_limit_ = rotation.size_limit;
  period_ = rotation.period;
  limit_text_ = rotation.limit_text;
  return true;
}

bool file_logger_t::open(bool reopen, std::string* collector) {
  KERN_CATCH_POINT();
  const timestamp_t now;
  if (reopen && now < reopen_not_before_) return false;
  if (descriptor() != -1) close();
  reopen_not_before_ = now + one_minute;
  next_file_check_ = now + one_second;

  // Close-on-exec: the children the agent starts have no business with its log.
  const int flags = O_RDWR | O_CREAT | O_NOCTTY | O_LARGEFILE | O_CLOEXEC | (reopen ? O_TRUNC : O_APPEND);
  const int fd = open_retrying(path_.c_str(), flags, 0640);
  if (fd < 0) {
    const std::string error = get_last_error();
    if (reopen) {
      append_line(collector, logger_line(4, "[Logger] Cannot open logfile \"%s\" because of %s", path_.c_str(),
                                         error.c_str()));
      return false;
    }
    const logger_slot_t::pin_t log = if_logger_t::Log.pin();
    if (log && log->is_enabled(1)) log->error("Cannot open logfile \"%s\" because of %s", path_.c_str(), error.c_str());
    return false;
  }
  current_size_ = lseek(fd, 0, SEEK_END);
  exchange_descriptor(fd);
  if (period_ != 0) compute_next_rotation(reopen, local_now());
  write_line(logger_line(4, "%s", opened_text));
  return true;
}

void file_logger_t::compute_next_rotation(bool reopen, timestamp_t base) {
  char head[header_stamp_length + 1] = {};
  timestamp_t stamped = no_time();
  if (!reopen && read(head, 0, header_stamp_length) == header_stamp_length && read_head_stamp(head, stamped) &&
      stamped < base)
    base = stamped;
  // The rest of the period first: base + period alone may pass the tick range for periods of centuries. The base is
  // never negative, so the rest lies between 1 and the period.
  const d_int64_t rest_of_period = period_ - base.ticks % period_;
  const bool overflows = base.ticks > INT64_MAX - rest_of_period;
  next_rotation_ = timestamp_t::from_ticks(overflows ? INT64_MAX : base.ticks + rest_of_period);
}

void file_logger_t::close() {
  KERN_CATCH_POINT();
  if (descriptor() != -1) {
    xlocker_t<fast_mutex_t> lock(format_lock_);
    flush_repeats();
    // Not retried on EINTR: Linux has released the descriptor already, and a second close could hit a reused one.
    const int fd = exchange_descriptor(-1);
    if (fd != -1) ::close(fd);
  }
  reopen_not_before_ = no_time();
}

size_t file_logger_t::read(char* buffer, d_int64_t offset, size_t count) {
  KERN_CATCH_POINT();
  if (!buffer || count == 0) return 0;
  xlocker_t<fast_mutex_t> lock(write_lock_);
  const int fd = descriptor();
  if (fd == -1 || lseek(fd, offset, SEEK_SET) < 0) return 0;
  const ssize_t result = retry_on_eintr([&] { return ::read(fd, buffer, std::min(count, max_read_chunk)); });
  lseek(fd, 0, SEEK_END);
  return result < 0 ? 0 : static_cast<size_t>(result);
}

size_t file_logger_t::write(const char* text) {
  KERN_CATCH_POINT();
  xlocker_t<fast_mutex_t> lock(file_write_lock_);
  if (descriptor() == -1) open(true);
  if (descriptor() == -1) {
    if (!reopen_failure_reported_) {
      reopen_failure_reported_ = true;
      notify_error_handlers(0, "cannot reopen log file because of " + get_last_error());
    }
    return 0;
  }
  reopen_failure_reported_ = false;
  const timestamp_t now;
  if (now >= next_file_check_) {
    next_file_check_ = now + one_second;
    check_file();
  }
  if (need_rotation()) rotate();
  const size_t written = fd_logger_t::write(text);
  current_size_ += static_cast<d_int64_t>(written);
  return written;
}

bool file_logger_t::need_rotation() const {
  if (period_ != 0) return local_now() >= next_rotation_;
  const d_int64_t size = current_size_;
  return size_limit_ >= 0 && size != -1 && size >= size_limit_;
}

void file_logger_t::check_file() {
  struct stat info;
  if (fstat(descriptor(), &info) != 0) {
    if (errno == EOVERFLOW) current_size_ = size_limit_ + 1;
    return;
  }
  if (info.st_nlink > 0) {
    current_size_ = info.st_size;
    return;
  }
  recreate_lost_file();
}

void file_logger_t::recreate_lost_file() {
  std::string close_error;
  try {
    close();
  } catch (const d_exception_t_shell_t& e) {
    close_error = logger_line(2, "[Logger] Cannot close lost log file because of %s", e.what());
  }
  if (!open(true)) return;
  write_line(close_error);
  write_line(logger_line(2, "[Logger] Log file was suddenly lost (removed outside software?) and re-created"));
}

std::string file_logger_t::rename_failure(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::string();
  const std::string error = get_last_error();
  return logger_line(4, "[Logger] Unable to rename \"%s\" to \"%s\" because of %s", from.c_str(), to.c_str(),
                     error.c_str());
}

void file_logger_t::rotate() {
  pack_holder_t holder = std::make_shared<xlocker_t<rwlock_t>>(pack_lock_);
  if (!need_rotation()) return;
  write_line(logger_line(4, "[Logger] Logfile has grown over \"%s\" limit, rotating...", limit_text_.c_str()));
  for (d_uint32_t n = keep_count_ > 2 ? keep_count_ - 2 : 0; n >= 1; --n) {
    const std::string older = rotated_name(path_, n, compress_);
    if (path_exists(older)) write_line(rename_failure(older, rotated_name(path_, n + 1, compress_)));
  }
  close();

  std::string collected;
  const bool pack = keep_count_ > 1 && move_current_file(collected);
  std::string open_failure;
  if (!open(true, &open_failure)) notify_error_handlers(1, "Cannot reopen log file because of " + open_failure);
  append_line(&collected, open_failure);
  write_line(collected);
  if (pack) start_packing(holder, rotated_name(path_, 1, false), rotated_name(path_, 1, true));
}

bool file_logger_t::move_current_file(std::string& collected) {
  const std::string failure = rename_failure(path_, rotated_name(path_, 1, false));
  if (failure.empty()) {
    rename_failure_reported_ = false;
    return compress_;
  }
  append_line(&collected, failure);
  if (compress_)
    append_line(&collected,
                logger_line(4, "[Logger] Old log file will not be compressed because of rename operation failed"));
  if (!rename_failure_reported_) {
    rename_failure_reported_ = true;
    notify_error_handlers(1, "Cannot rename log file because of " + failure);
  }
  return false;
}

void file_logger_t::start_packing(pack_holder_t holder, const std::string& source, const std::string& target) {
  // The previous job has finished: this rotation holds the pack lock it released.
  wait_for_packing();
  try {
    packer_ = std::thread(&file_logger_t::pack, this, holder, source, target);
  } catch (const std::system_error&) {
    // No thread to be had: pack on this one rather than leave the copy uncompressed.
    pack(holder, source, target);
  }
}

void file_logger_t::wait_for_packing() {
  if (packer_.joinable()) packer_.join();
}

void file_logger_t::pack(pack_holder_t, const std::string& source, const std::string& target) {
  KERN_CATCH_POINT();
  const int in = open_retrying(source.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC, 0);
  if (in < 0) {
    const std::string error = get_last_error();
    write_line(logger_line(4, "[Logger] Cannot open file \"%s\" because of %s", source.c_str(), error.c_str()));
    return;
  }
  const int out =
      open_retrying(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_LARGEFILE | O_CLOEXEC, 0640);
  if (out < 0) {
    const std::string error = get_last_error();
    write_line(logger_line(4, "[Logger] Cannot create file \"%s\" because of %s", target.c_str(), error.c_str()));
    ::close(in);
    return;
  }
  errno = 0;
  gzFile stream = gzdopen(out, "wb9");
  if (!stream) {
    const std::string error = gzip_error(nullptr, errno != 0 ? Z_ERRNO : Z_MEM_ERROR);
    write_line(logger_line(4, "[Logger] Cannot create compressed file \"%s\" because of %s", target.c_str(),
                           error.c_str()));
    ::close(out);
    ::close(in);
    ::unlink(target.c_str());
    return;
  }
  bool failed = !copy_into(in, stream, source, target);
  ::close(in);
  const int closed = gzclose(stream);
  if (closed != Z_OK) {
    failed = true;
    const std::string error = gzip_error(nullptr, closed);
    write_line(
        logger_line(4, "[Logger] Unable to write into file \"%s\" because of %s", target.c_str(), error.c_str()));
  }
  // The copy replaces the source only when it is complete.
  const std::string& removed = failed ? target : source;
  if (::unlink(removed.c_str()) != 0) {
    const std::string error = get_last_error();
    write_line(logger_line(4, "[Logger] Unable to remove file \"%s\" because of %s", removed.c_str(), error.c_str()));
  }
}

bool file_logger_t::copy_into(int in, gzFile stream, const std::string& source, const std::string& target) {
  bool complete = true;
  char chunk[pack_chunk];
  for (;;) {
    const ssize_t count = retry_on_eintr([&] { return ::read(in, chunk, sizeof(chunk)); });
    if (count < 0) {
      const std::string error = get_last_error();
      write_line(logger_line(4, "[Logger] File \"%s\" written partially because of cannot read file \"%s\" because of %s",
                             target.c_str(), source.c_str(), error.c_str()));
      return false;
    }
    if (count == 0) return complete;
    if (!write_chunk(stream, chunk, static_cast<size_t>(count), target)) complete = false;
  }
}

bool file_logger_t::write_chunk(gzFile stream, const char* data, size_t length, const std::string& target) {
  while (length > 0) {
    const int taken = gzwrite(stream, data, static_cast<unsigned>(length));
    if (taken <= 0) {
      const std::string error = gzip_error(stream, Z_ERRNO);
      write_line(
          logger_line(4, "[Logger] Unable to write into file \"%s\" because of %s", target.c_str(), error.c_str()));
      return false;
    }
    data += taken;
    length -= static_cast<size_t>(taken);
  }
  return true;
}

std::string file_logger_t::logger_line(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  std::string line;
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  if (log) {
    const fd_logger_t::unfolded_scope_t unfolded;
    log->format(level, line, format, args);
  }
  // Without a process-wide logger, or when its format gave nothing, the plain header serves.
  if (line.empty()) if_logger_t::format(level, line, format, again);
  va_end(again);
  va_end(args);
  if (line.back() != '\n') line += '\n';
  // The logger's own lines quote paths and system errors; they pass the guard's escaping and cut, though not its
  // budget: they come at most once a rotation or once a second's check of a lost file.
  log_guard_n::clean_line(line);
  return line;
}

void file_logger_t::write_line(const std::string& line) {
  if (line.empty()) return;
  current_size_ += static_cast<d_int64_t>(write_to_descriptor(line.data(), line.size()));
}

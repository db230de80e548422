#pragma once

// A descriptor logger whose descriptor is a log file that it keeps within a size or a time period by rotation:
// the file becomes name.1.ext, older numbered files move up by one, the oldest falls away, and a fresh file is
// opened. A rotated file is compressed with gzip (into name.1.ext.dz) on a separate packing thread. A log file
// removed from outside is noticed within a second of the next write and created again.
//
// Rotation texts: "none" (any case) or the empty text for no rotation; otherwise <keep>[p|z],<N><unit>, keep being
// the number of files kept including the current one (empty or 0 means 10, at most 9999), p plain and z compressed
// copies, and the unit one of the sizes m (the default), k, g or the periods H, D, W (compared without regard to
// case). N 0 means 10 of a size unit or one period. Examples: 10,10m; 5p,1D; 3,500k.

#include <memory>
#include <string>
#include <thread>

#include "kern/fd_logger.h"
#include "kern/sync.h"
#include "kern/timestamp.h"

struct gzFile_s;

class file_logger_t : public fd_logger_t {
 public:
  // Closed, rotation at 10 MiB keeping 10 compressed files until init() says otherwise.
  file_logger_t();
  // Waits for a packing job that is still running, then closes the file.
  ~file_logger_t() override;

  // Parses the rotation text and opens the file for appending. An invalid text is logged (level 1) and returns
  // false without opening; so does a file that cannot be opened.
  bool init(const std::string& path, const std::string& rotation);
  // Opens the file: for appending initially, truncating it when reopening. A reopen is tried at most once a
  // minute after a failed attempt. In reopen mode a failure line is appended to collector (when given).
  bool open(bool reopen, std::string* collector = nullptr);
  // Writes the pending repeat line and closes the file.
  void close();
  // Reads at most count bytes at offset; 0 for a closed file or a failed seek.
  size_t read(char* buffer, d_int64_t offset, size_t count);
  // Writes the line, checking first whether the file was lost and whether it is due for rotation.
  size_t write(const char* text) override;

  // Numbered name of a rotated file: /var/log/agent.log gives /var/log/agent.1.log (and, compressed,
  // /var/log/agent.1.log.dz); a path without an extension after its last slash gets the number appended.
  static std::string rotated_name(const std::string& path, unsigned number, bool compressed);

  // The settings that init() parsed; for the ones who watch the logger.
  d_int64_t size_limit() const { return size_limit_; }
  d_int64_t period() const { return period_; }
  d_uint32_t keep_count() const { return keep_count_; }
  bool compress() const { return compress_; }
  d_int64_t current_size() const { return current_size_; }
  const std::string& path() const { return path_; }

 private:
  typedef std::shared_ptr<xlocker_t<rwlock_t>> pack_holder_t;

  bool parse_rotation(const std::string& rotation);
  void compute_next_rotation(bool reopen, timestamp_t now_local);
  bool need_rotation() const;
  void check_file();
  void recreate_lost_file();
  void rotate();
  // Renames; on failure returns the "[Logger]" line that tells why, else the empty text.
  std::string rename_failure(const std::string& from, const std::string& to);
  // Renames the log file to the first numbered name; true when the renamed copy is to be compressed.
  bool move_current_file(std::string& collected);
  void start_packing(pack_holder_t holder, const std::string& source, const std::string& target);
  // The packing job: compresses source into target and removes whichever of the two is not to be kept. Runs on
  // packer_, holding the pack lock through its copy of the holder; its lines go straight to the descriptor,
  // never through write().
  void pack(pack_holder_t holder, const std::string& source, const std::string& target);
  bool copy_into(int in, gzFile_s* stream, const std::string& source, const std::string& target);
  bool write_chunk(gzFile_s* stream, const char* data, size_t length, const std::string& target);
  void wait_for_packing();
  // A "[Logger]" line with the process-wide logger's header and a newline.
  std::string logger_line(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes straight to the descriptor and counts the bytes.
  void write_line(const std::string& line);

  // Held exclusively from the start of a rotation until the packing job it started has finished.
  rwlock_t pack_lock_;
  timestamp_t reopen_not_before_;  // guarded by file_write_lock_
  // Serialises write() with its checks and rotation.
  fast_mutex_t file_write_lock_;
  timestamp_t next_file_check_;     // guarded by file_write_lock_
  bool rename_failure_reported_ = false;
  bool reopen_failure_reported_ = false;
  std::string path_;
  std::string limit_text_;
  d_int64_t size_limit_ = 0xA00000;  // bytes; -1 for none
  d_int64_t period_ = 0;             // 10-nanosecond ticks; 0 for none
  timestamp_t next_rotation_;        // local time
  d_uint32_t keep_count_ = 10;
  bool compress_ = true;
  // The file's size as counted from the bytes written; 64-bit, as a log may grow past 2 GiB.
  std::atomic<d_int64_t> current_size_{0};
  // The packing job started last; joined before the next one starts and before the descriptor is closed.
  std::thread packer_;  // guarded by file_write_lock_
};

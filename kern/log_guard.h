#pragma once

// The guard that every log line passes before any sink, whoever made it: the base runtime's loggers (file, system
// log, standard error, the agent's own formats of them) and the IPC library's logger alike. A bound that holds only
// where a line was routed through a limiter is no bound: a text from outside that reaches any line could end it and
// forge the next one, send terminal escapes, or fill the disk from a call site that nobody thought a peer could
// drive. So, at the sink's door:
// - every raw control byte (below 0x20, and DEL) of a line becomes "\xHH", except the line's own end;
// - no line is longer than max_line bytes, its end included: a longer one is cut and says so (cut_mark);
// - each call site has a budget in bytes of the lines it writes at the levels a default configuration writes: a
//   burst of burst_bytes, then bytes_per_hour spread over the hour. A line that finds the budget spent is dropped
//   and counted; the next line that passes is preceded by one line that says how many of its site were dropped.
//   So one site writes at most burst_bytes + bytes_per_hour (1 MiB) in any hour, however it is driven, while a
//   site that writes short lines (a subsystem's start, a reload's steps) never meets it in a normal run.
//
// A call site is where the logging call stands in the source: the entry points of the loggers name it by their
// return address (line_site_t); a helper that logs for its caller (agent_log, a file's own log helper) names its
// caller's site, since the helper's own call to the logger is one place for every caller. A line whose way names no
// site is known by where it entered the logger. The site goes with the format the line was made from (a helper
// passing its caller's format through counts each format apart), so the budgets are bounded by the program's text;
// past max_sites, the rest share one budget and are still limited.
//
// Any thread may log: the budgets are guarded by one short lock, taken for a line's verdict and again for its charge,
// never across a write. A line of a level that is not written never reaches the guard.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace log_guard_n {

// Room for a line of any honest message: the longest lines of the agent quote a request or a path.
constexpr size_t max_line = 8192;
// The end of a line that was cut; the byte count is the length it would have had.
constexpr const char* cut_mark = "... [line cut from %zu bytes]";
// A site's burst: 32 lines of the full length, or thousands of the usual hundred bytes (a reload's steps).
constexpr int64_t burst_bytes = 256 * 1024;
// After the burst: about one full-length line every 37 s, one line of a hundred bytes every half second.
constexpr int64_t bytes_per_hour = 768 * 1024;
// The budgets are as many as the program's call sites; past this many, the rest share one.
constexpr size_t max_sites = 8192;

// The verdict on one line.
struct verdict_t {
  bool write;           // the line goes to its sinks
  uint64_t suppressed;  // when written: the lines of its site dropped since the site's last line written
};

// Budgets of call sites, each known by a site and a format. The process has one (limit()); tests make their own.
class site_limit_t {
 public:
  // Whether a line of the site and format may be written at now (nanoseconds of a steady clock): it may while the
  // site's budget is not spent. A line let through is charged afterwards, when its length is known.
  verdict_t admit(const void* site, const void* format, int64_t now);
  // Charges the bytes of a line admitted at now.
  void charge(const void* site, const void* format, size_t bytes, int64_t now);

 private:
  struct key_t {
    const void* site;
    const void* format;
    bool operator==(const key_t& other) const { return site == other.site && format == other.format; }
  };
  struct key_hash_t {
    size_t operator()(const key_t& key) const;
  };
  // A generic cell rate in bytes: the budget is spent while the time at which all charged bytes are paid back
  // lies more than the burst's worth of time ahead.
  struct bucket_t {
    int64_t paid_at = 0;
    uint64_t suppressed = 0;
  };

  bucket_t& bucket_of(const key_t& key);

  std::mutex mutex_;
  std::unordered_map<key_t, bucket_t, key_hash_t> buckets_;  // guarded by mutex_; at most max_sites
  bucket_t shared_;                                          // guarded by mutex_
};

// The process's budgets.
site_limit_t& limit();

// Names the call site of the lines that the calling thread is about to log, unless an outer one on the thread did
// already. Each line written under it is judged and charged on its own, also when a helper writes several (a peer
// limiter's count line and its line, an exception's pieces); only the sinks of one line share its verdict
// (shared_line_t).
class line_site_t {
 public:
  explicit line_site_t(const void* site) noexcept;
  ~line_site_t();
  line_site_t(const line_site_t&) = delete;
  line_site_t& operator=(const line_site_t&) = delete;

  // The site named by the outermost line_site_t alive on the calling thread; null when none.
  static const void* current();

 private:
  friend class shared_line_t;
  friend verdict_t admit(const void* format, bool limited);
  friend void charge(size_t bytes);

  const void* site_;
  bool outer_;
  int sharing_ = 0;  // shared_line_t scopes alive
  bool decided_ = false;
  bool charged_ = false;
  const void* format_ = nullptr;
  verdict_t verdict_{true, 0};
};

// One line on its way to several sinks (a chain's members): the first sink's verdict and charge hold for all, so
// every sink writes the same and the line is paid once. Needs a line_site_t alive on the thread.
class shared_line_t {
 public:
  shared_line_t() noexcept;
  ~shared_line_t();
  shared_line_t(const shared_line_t&) = delete;
  shared_line_t& operator=(const shared_line_t&) = delete;
};

// The verdict on the calling thread's line, made from the format; limited false (a tracing level) lets it through
// unjudged. Within a shared_line_t the first sink asks and the others get the same answer. Needs a line_site_t
// alive on the thread.
verdict_t admit(const void* format, bool limited);
// Charges the bytes of the line last admitted to its site; within a shared_line_t only the first sink's count.
void charge(size_t bytes);

// Escapes the line's raw control bytes and cuts it to limit bytes (a final line feed, the line's own end, stays
// as it is and counts).
void clean_line(std::string& line, size_t limit = max_line);

// The line written before a let-through line whose site dropped lines.
std::string suppressed_text(uint64_t count);

// Nanoseconds of the steady clock the process's budgets run on; tests move it.
typedef int64_t (*clock_t)();
int64_t now();
void set_clock(clock_t clock);

}  // namespace log_guard_n

// The calling function's call site, for the entry points and the helpers that log for their caller. Such a
// function must not be inlined, or it would name its caller's caller.
#define LOG_GUARD_CALLER() __builtin_return_address(0)

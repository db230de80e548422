#pragma once

// The guard that every log line passes before any sink, whoever made it: the base runtime's loggers (file, system
// log, standard error, the agent's own formats of them) and the IPC library's logger alike. A bound that holds only
// where a line was routed through a limiter is no bound: a text from outside that reaches any line could end it and
// forge the next one, send terminal escapes, or fill the disk from a call site that nobody thought a peer could
// drive. So, at the sink's door:
// - every byte that could drive a terminal or hide what a line says becomes "\xHH": the raw control bytes (below
//   0x20, and DEL) except the line's own end, the C1 controls (U+0080..U+009F in UTF-8, and the bytes 0x80..0x9F
//   where they are no part of a UTF-8 sequence) and the bidirectional controls (U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069), each byte of the sequence; and a backslash becomes two, so that an escape in a line always means
//   a byte that was sent;
// - no line is longer than max_line bytes, its end included: a longer one is cut between two escapes or sequences,
//   never inside one, and says so with the length it had as made (cut_mark);
// - each budget has a burst of burst_bytes, then bytes_per_hour spread over the hour, for the lines it writes at the
//   levels a default configuration writes. A line that finds its budget spent is dropped and counted; the next line
//   of that budget that passes is preceded by one line that says how many were dropped. So one budget writes at
//   most burst_bytes + bytes_per_hour (1 MiB) in any hour, however it is driven, while a site that writes short
//   lines (a subsystem's start, a reload's steps) never meets it in a normal run.
//
// Which budget a line takes is what the outermost line_site_t alive on the thread names, with the text of the
// format the line was made from:
// - a place in the source (site_t: file and line, the same in every build however the compiler copies the call):
//   where a helper that logs for its callers (agent_log, the IPC library's Write) was called from;
// - with no place named (a call of a logger's own printf-style family), the format's text alone;
// - a kind of line and the peer user it counts for (line_site_t(kind, uid)): each user's line of a kind apart;
// - a subject (subject_kind_t, such as a scheduled job): a budget for each, whose count line names it; past
//   max_subjects subjects of a kind in use, the rest of that kind share one budget;
// - a line that a limiter of its own has already let through (already_limited): no budget here.
// The places, formats and kinds are bounded by the program's text (past max_sites they share one budget and are
// still limited); the subjects by max_subjects each kind.
//
// Any thread may log: the budgets are guarded by one short lock, taken for a line's verdict and again for its
// charge, never across a write. A line of a level that is not written never reaches the guard, and a call site pays
// for naming its place only once its level is found written. The budgets are never destroyed: a thread may log
// while the process exits.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace log_guard_n {

// Room for a line of any honest message: the longest lines of the agent quote a request or a path.
constexpr size_t max_line = 8192;
// The system log puts its own header (time, host, identity) in front of a line: a line sent there leaves it the room.
constexpr size_t max_syslog_line = max_line - 256;
// The end of a line that was cut; the byte count is the length the line had as it was made.
constexpr const char* cut_mark = "... [line cut from %zu bytes]";
// A budget's burst: 32 lines of the full length, or thousands of the usual hundred bytes (a reload's steps).
constexpr int64_t burst_bytes = 256 * 1024;
// After the burst: about one full-length line every 37 s, one line of a hundred bytes every half second.
constexpr int64_t bytes_per_hour = 768 * 1024;
// The budgets of places, formats and kinds are as many as the program's call sites; past this many, the rest share
// one.
constexpr size_t max_sites = 8192;
// The subjects of one kind with a budget of their own, such as the jobs of a schedule, which has no bound of its own.
constexpr size_t max_subjects = 1024;

// A place in the source: the file and line of a logging call.
struct site_t {
  const char* file;
  unsigned line;
};

// The place of the call that this stands in, as a default argument: void log_for_caller(..., site_t place = here()).
inline site_t here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) { return site_t{file, line}; }

// A kind of subject whose lines have a budget each, a static object living as long as the process.
struct subject_kind_t {
  const char* others;  // how the count line names the subjects past max_subjects: "other jobs"
};

// The verdict on one line.
struct verdict_t {
  bool write;           // the line goes to its sinks
  uint64_t suppressed;  // when written: the lines of its budget dropped since the budget's last line written
  std::string count;    // when suppressed is not 0: the line that says so, to be written before it
  bool shared = false;  // the budget is the one the subjects past max_subjects of a kind share
};

// What names a line's budget, kept with a line that is written later (a held line).
struct line_key_t {
  enum class by_t { format, place, kind, subject, limited };
  by_t by = by_t::format;
  site_t place{nullptr, 0};
  const void* kind = nullptr;
  uint64_t number = 0;  // the kind's user
  std::string label;    // the subject, as its count line names it
};

// The budgets. The process has one (limit()); tests make their own.
class site_limit_t {
 public:
  // Whether a line of the key may be written at now (nanoseconds of a steady clock): it may while the key's budget
  // is not spent. A subject's key is looked up among its kind's. A line let through is charged afterwards, when its
  // length is known.
  verdict_t admit(uint64_t key, const subject_kind_t* subject, int64_t now);
  // Charges the bytes of a line admitted at now.
  void charge(uint64_t key, const subject_kind_t* subject, size_t bytes, int64_t now);

 private:
  // A generic cell rate in bytes: the budget is spent while the time at which all charged bytes are paid back
  // lies more than the burst's worth of time ahead.
  struct bucket_t {
    int64_t paid_at = 0;
    uint64_t suppressed = 0;
    bool shared = false;
  };
  struct subjects_t {
    std::unordered_map<uint64_t, bucket_t> buckets;  // at most max_subjects
    bucket_t others;
  };

  bucket_t& bucket_of(uint64_t key, const subject_kind_t* subject, int64_t now);

  std::mutex mutex_;
  std::unordered_map<uint64_t, bucket_t> sites_;                       // guarded by mutex_; at most max_sites
  bucket_t shared_;                                                    // guarded by mutex_
  std::unordered_map<const subject_kind_t*, subjects_t> subjects_;     // guarded by mutex_; one for each kind
};

// The process's budgets; never destroyed.
site_limit_t& limit();

// Names the budget of the lines that the calling thread is about to log, unless an outer one on the thread did
// already. Each line written under it is judged and charged on its own, also when a helper writes several (a peer
// limiter's count line and its line, an exception's pieces); only the sinks of one line share its verdict
// (shared_line_t). Cheap to make (nothing is hashed before a line is judged), but made only once a level is found
// written.
class line_site_t {
 public:
  struct already_limited_t {};
  static constexpr already_limited_t already_limited{};

  // A place; a null file names none, and the format's text alone names the budget.
  explicit line_site_t(const site_t& place) noexcept;
  // A kind of line (a static object) that counts for each user apart.
  line_site_t(const void* kind, uint64_t user) noexcept;
  // A subject of the kind, named by its label in the count line ("job \"nightly\"").
  line_site_t(const subject_kind_t& kind, std::string label);
  // A line that a limiter of its own let through.
  explicit line_site_t(already_limited_t) noexcept;
  explicit line_site_t(line_key_t key) noexcept;
  ~line_site_t();
  line_site_t(const line_site_t&) = delete;
  line_site_t& operator=(const line_site_t&) = delete;

  // What names the budget of the outermost line_site_t alive on the calling thread; by format when none.
  static line_key_t current();

 private:
  friend class shared_line_t;
  friend verdict_t admit(const char* format, bool limited);
  friend void charge(size_t bytes);

  void enter() noexcept;

  line_key_t key_;
  bool outer_ = false;
  int sharing_ = 0;  // shared_line_t scopes alive
  bool decided_ = false;
  bool charged_ = false;
  uint64_t hash_ = 0;  // of the line admitted last
  verdict_t verdict_{true, 0, std::string()};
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

// The verdict on the calling thread's line, made from the format (null: a text with no format); limited false (a
// tracing level) lets it through unjudged. Within a shared_line_t the first sink asks and the others get the same
// answer. Needs a line_site_t alive on the thread.
verdict_t admit(const char* format, bool limited);
// Charges the bytes of the line last admitted to its budget; within a shared_line_t only the first sink's count.
void charge(size_t bytes);

// Escapes the line (see the top of this file) and cuts it to limit bytes (a final line feed, the line's own end,
// stays as it is and counts).
void clean_line(std::string& line, size_t limit = max_line);

// Nanoseconds of the steady clock the process's budgets run on; tests move it.
typedef int64_t (*clock_t)();
int64_t now();
void set_clock(clock_t clock);

}  // namespace log_guard_n

// The place where this stands, for a helper that names its call's place itself (a macro that calls it).
#define LOG_GUARD_HERE() (::log_guard_n::site_t{__FILE__, static_cast<unsigned>(__LINE__)})

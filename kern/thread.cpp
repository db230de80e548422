/*
 * Keeps the process-wide list of thread objects and each thread's map of named objects, and adds
 * up processor time and page faults from /proc. Constructing a runnable_t enters it in the list
 * and destroying it takes it out, both under runnables_guard, which the walks over the list hold
 * too. The per-thread map hangs on one pthread key: the first store creates it, and cleanup_tls or
 * the thread's end destroys it with its objects. The usage calls hand a stat parser to one shared
 * summing loop. The append operators at the end stand apart.
 */
#include "kern/thread.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "kern/common.h"
#include "kern/kernel.h"
#include "kern/log_guard.h"
#include "kern/logger.h"
#include "kern/lstr.h"
#include "kern/report.h"

namespace kern_n {

namespace {

// The map's keys are bare pointers, so they are compared by text; otherwise the same key spelled
// in two places could name two entries.
struct key_less_t {
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};
typedef std::map<const char*, if_root_t*, key_less_t> tls_map_t;

// The map owns its objects, so they are deleted before it. Callers must have emptied the thread's
// slot first, or later lookups would reach freed memory.
void destroy_tls_map(tls_map_t* map) {
  for (auto& entry : *map) delete entry.second;
  delete map;
}

// A thread that ends without cleanup_tls (any std::thread that converted a code page, say) still frees its objects.
void destroy_tls_at_thread_end(void* map) { destroy_tls_map(static_cast<tls_map_t*>(map)); }

// Runs once, as the initializer of tls_key, so a failure is raised during static initialization.
pthread_key_t create_key() {
  pthread_key_t key;
  if (pthread_key_create(&key, destroy_tls_at_thread_end) != 0)
    KERN_RAISE(d_exception_t, "cannot initialize thread engine");
  return key;
}

// Probes the entry of the main thread, whose thread id equals the process id: process 1234 looks
// for /proc/1234/task/1234/stat. That entry needs no other thread to be running.
bool kernel_shows_tasks() {
  const std::string path = str_format("/proc/%lu/task/%lu/stat", static_cast<unsigned long>(get_process_id()),
                                      static_cast<unsigned long>(get_process_id()));
  return access(path.c_str(), R_OK) == 0;
}

// Only builds the set; no thread's signal mask changes here.
sigset_t library_blocked_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGURG, SIGIO, SIGWINCH, SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGQUIT, SIGINT, SIGPIPE, SIGCHLD})
    sigaddset(&set, signal);
  return set;
}

std::string read_whole_file(const char* path) {
  std::string content;
  return read_entire_file(content, path);
}

// The text after the last ")" of a stat file: the command name may itself hold ")" and blanks.
lstr_t after_command_name(const std::string& stat, const char* path) {
  lstr_t text(stat);
  const d_int32_t close = text.rfind(')');
  if (close < 0) KERN_RAISE(getrusage_exception, "cannot find ')' in \"%s\"", path);
  text.cut_head(static_cast<d_uint32_t>(close) + 1);
  return text;
}

// The next blank-separated word, or an empty slice when none is left.
lstr_t next_word(lstr_t& text) {
  text.ltrim(' ');
  return text.split(' ', false);
}

// Leaves text at the start of the word after the skipped ones. missing_word is that word's place
// after the ")", used only in the error text, so it has to be kept in step with count by hand.
void skip_words(lstr_t& text, d_uint32_t count, const char* missing_word, const char* path) {
  text.skip_fields(count, ' ');
  text.ltrim(' ');
  if (text.empty()) KERN_RAISE(getrusage_exception, "cannot find word #%s after ')' in \"%s\"", missing_word, path);
}

d_uint64_t read_count(lstr_t& text, const char* what, const char* path) {
  const lstr_t word = next_word(text);
  if (word.empty()) KERN_RAISE(getrusage_exception, "cannot find %s in \"%s\"", what, path);
  return word.tou64(10);
}

// Takes one stat text apart into two counts, which lets times and page faults share the same
// summing loop.
typedef void (*stat_reader_t)(const std::string& stat, const char* path, d_uint64_t& first, d_uint64_t& second);

// Adds one thread's counts. An unreadable file (the thread has ended) is a debug line; anything else an error.
void add_thread_counts(const std::string& path, stat_reader_t reader, const char* failure, d_uint64_t& first,
                       d_uint64_t& second) {
  try {
    // The parser fills locals first, so a file that fails halfway adds nothing: with a utime of
    // 120 read and stime missing, neither total changes.
    d_uint64_t a = 0, b = 0;
    reader(read_whole_file(path.c_str()), path.c_str(), a, b);
    first += a;
    second += b;
  } catch (const io_error_exception_shell_t& e) {
    pretty_print_exception(9, failure, e.what(), &e);
  } catch (...) {
    report_caught_exception(1, failure);
  }
}

// Sums the counts of every thread: all task entries when the kernel shows them, else the registered threads.
void sum_thread_counts(const std::string& task_dir, stat_reader_t reader, const char* failure, d_uint64_t& first,
                       d_uint64_t& second) {
  // A failed opendir also leads to the registered threads below, not just a kernel without task
  // entries.
  DIR* dir = runnable_t::NPTL ? opendir(task_dir.c_str()) : nullptr;
  if (dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
    while (const dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      add_thread_counts(task_dir + "/" + entry->d_name + "/stat", reader, failure, first, second);
    }
    // Returning here keeps the registered threads, which have task entries too, from being counted
    // twice.
    return;
  }
  // Held while the files are read, so no object can leave the list during the walk; constructors
  // and destructors of thread objects wait that long.
  xlocker_t<mutex_t> lock(runnable_t::runnables_guard);
  for (const runnable_t* thread : runnable_t::runnables)
    add_thread_counts(str_format("/proc/%lu/stat", static_cast<unsigned long>(thread->lwp)), reader, failure, first,
                      second);
}

// Known by its format, as a call of the logger's own family is.
void log_notice(const char* format, const char* text) {
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  if (log && log->is_enabled(3)) log->notice(format, text);
}

constexpr size_t threads_line_limit = 64;

// Packs the texts into lines. The length is tested after a text is added, so a line includes the
// text that crossed the limit: texts of 30 characters bring it to 32, 64 and 96, and the third one
// triggers a line of 94.
void log_running_list(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    joined += text;
    joined += ", ";
    if (joined.size() > threads_line_limit) {
      // Drops the ", " after the last text of the line.
      joined.resize(joined.size() - 2);
      log_notice("[Stat] Threads: %s", joined.c_str());
      joined.clear();
    }
  }
  // Reached with nothing pending when there were no texts or the last one ended a line; the resize
  // below would then compute a size below zero.
  if (joined.empty()) return;
  joined.resize(joined.size() - 2);
  log_notice("[Stat] Threads: %s", joined.c_str());
}

}  // namespace

std::list<runnable_t*> runnable_t::runnables;
mutex_t runnable_t::runnables_guard;
atomic32_t runnable_t::SeqIdCnt(0);
pthread_key_t runnable_t::tls_key = create_key();
const std::string runnable_t::unknown_name = unknown_thread_name;
// Probed once at startup; sum_thread_counts relies on the answer from then on.
bool runnable_t::NPTL = kernel_shows_tasks();
d_uint32_t runnable_t::MIN_STACK_SIZE = 262144;
d_uint32_t runnable_t::MAX_STACK_SIZE = 524288;
sigset_t runnable_t::blocked_signals = library_blocked_signals();

runnable_t::runnable_t() {
  KERN_CATCH_POINT();
  // Swapping 0 for 0 changes nothing and returns the current value, so this is a plain read that
  // gives the loop its first guess.
  int32_t seen = SeqIdCnt.cas(0, 0);
  for (;;) {
    // The swap succeeds only if the counter still holds the guess. With the counter at 4 and
    // another thread taking 5 first, the call finds 5, the guess becomes 5 and the next round
    // yields 6, so no number is given twice.
    const int32_t found = SeqIdCnt.cas(seen, seen + 1);
    if (found == seen) break;
    seen = found;
  }
  seq_id = seen + 1;
  // Taken after the number is drawn, so with threads constructing at once the list order can
  // differ from the order of seq_id.
  xlocker_t<mutex_t> lock(runnables_guard);
  runnables.push_back(this);
}

runnable_t::~runnable_t() {
  KERN_CATCH_POINT();
  try {
    // Locking can throw, and an exception leaving a destructor would end the program, hence the
    // catch around the whole removal.
    xlocker_t<mutex_t> lock(runnables_guard);
    for (auto it = runnables.begin(); it != runnables.end(); ++it) {
      if (*it != this) continue;
      runnables.erase(it);
      // The erased iterator must not be advanced, and the constructor entered the object just
      // once.
      break;
    }
  } catch (...) {
    report_caught_exception(1, [this](const char* error) {
      return str_format("%s: Removing self failed because of %s", name.c_str(), error);
    });
  }
}

void runnable_t::set_tls_value(const char* key, if_root_t* object) {
  tls_map_t* map = static_cast<tls_map_t*>(pthread_getspecific(tls_key));
  if (!map) {
    // Owned by the smart pointer until the slot has accepted it, so the raise below does not leak
    // the map. In that case the object has not been stored and is still the caller's.
    std::unique_ptr<tls_map_t> fresh(new tls_map_t);
    if (pthread_setspecific(tls_key, fresh.get()) != 0)
      KERN_RAISE(thread_exception, "cannot set LWP [%s] TLS value for key \"%s\" because of %s",
                 current_thread_name(), key, get_last_error().c_str());
    map = fresh.release();
  }
  auto found = map->find(key);
  if (found == map->end()) {
    map->emplace(key, object);
    return;
  }
  // The old object is destroyed before the new one is stored, so object must not be the one
  // already held under this key. The entry keeps its first key pointer; the one passed now is used
  // for the lookup alone.
  delete found->second;
  found->second = object;
}

// Never creates a map. The result still belongs to the map and lives until it is replaced or the
// thread's map is destroyed.
if_root_t* runnable_t::get_tls_value(const char* key) {
  const tls_map_t* map = static_cast<const tls_map_t*>(pthread_getspecific(tls_key));
  if (!map) return nullptr;
  const auto found = map->find(key);
  return found == map->end() ? nullptr : found->second;
}

void runnable_t::cleanup_tls() {
  KERN_CATCH_POINT();
  tls_map_t* map = static_cast<tls_map_t*>(pthread_getspecific(tls_key));
  if (!map) return;
  // The slot is cleared before the objects go: a destructor that looks up a key gets null instead
  // of a half-destroyed map, and the key's own destructor finds nothing to free again at thread
  // end.
  pthread_setspecific(tls_key, nullptr);
  destroy_tls_map(map);
}

void runnable_t::running_list(std::vector<std::string>& out) {
  xlocker_t<mutex_t> lock(runnables_guard);
  for (const runnable_t* thread : runnables) {
    // The widths are minimums. Type "Worker", lwp 42, handle 0x7f and name "db pool" give
    // Worker#000042/0000007f "db pool".
    std::string text = str_format("%s#%06d/%08lx ", thread->type_name(), thread->lwp, thread->handle);
    const bool quoted = thread->name.find(' ') != std::string::npos;
    if (quoted) text += '"';
    text += thread->name;
    if (quoted) text += '"';
    out.push_back(text);
  }
}

void runnable_t::show_threads(const char* status_path) {
  KERN_CATCH_POINT();
  d_uint32_t system_count = 0;
  try {
    // A status file that cannot be read is logged, and the report goes on with a system count of
    // 0.
    system_count = status_thread_count(read_whole_file(status_path));
  } catch (...) {
    report_caught_exception(1, "Unable to get STATUS information because of %s");
  }
  std::vector<std::string> texts;
  running_list(texts);
  // Counted from the copied texts, not from the list again, so the number agrees with the lines
  // logged after it.
  const unsigned long registered = texts.size();
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  if (log && log->is_enabled(3))
    log->notice("[Stat] There %s %lu running thread%s (%u system)", registered == 1 ? "is" : "are", registered,
                plural_suffix(static_cast<int>(registered), "s"), system_count);
  log_running_list(texts);
}

void runnable_t::cpu_usage(d_uint64_t* user, d_uint64_t* system) {
  KERN_CATCH_POINT();
  if (!user && !system) return;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second == -1)
    KERN_RAISE(getrusage_exception, "cannot determine jiffy size because of %s", get_last_error().c_str());
  d_uint64_t user_jiffies = 0, system_jiffies = 0;
  sum_thread_counts("/proc/self/task", parse_stat_times, "Unable to get CPU time information because of %s",
                    user_jiffies, system_jiffies);
  // One second is 100,000,000 units of 10 ns. At 100 jiffies a second, 250 jiffies give 250 *
  // 100000000 / 100 = 250,000,000 units, or 2.5 s. Multiplying first keeps the fraction; the
  // product fits 64 bits up to about 184 billion jiffies.
  const d_uint64_t ticks_per_jiffy_scale = 100000000;
  if (user) *user = user_jiffies * ticks_per_jiffy_scale / static_cast<d_uint64_t>(ticks_per_second);
  if (system) *system = system_jiffies * ticks_per_jiffy_scale / static_cast<d_uint64_t>(ticks_per_second);
}

void runnable_t::paging_usage(d_uint64_t* minor, d_uint64_t* major, d_uint64_t* third) {
  KERN_CATCH_POINT();
  if (!minor && !major && !third) return;
  d_uint64_t minor_faults = 0, major_faults = 0;
  sum_thread_counts(str_format("/proc/%lu/task", static_cast<unsigned long>(get_process_id())), parse_stat_faults,
                    "Unable to get paging information because of %s", minor_faults, major_faults);
  if (minor) *minor = minor_faults;
  if (major) *major = major_faults;
  if (third) *third = 0;
}

void runnable_t::io_usage(d_uint64_t* a, d_uint64_t* b) {
  KERN_CATCH_POINT();
  if (a) *a = 0;
  if (b) *b = 0;
}

void parse_stat_times(const std::string& stat, const char* path, d_uint64_t& utime, d_uint64_t& stime) {
  lstr_t text = after_command_name(stat, path);
  // utime is the 12th word after the ")" and stime the one right behind it, so the two reads must
  // stay in this order.
  skip_words(text, 11, "12", path);
  utime = read_count(text, "utime", path);
  stime = read_count(text, "stime", path);
}

void parse_stat_faults(const std::string& stat, const char* path, d_uint64_t& minflt, d_uint64_t& majflt) {
  lstr_t text = after_command_name(stat, path);
  skip_words(text, 7, "8", path);
  minflt = read_count(text, "minflt", path);
  // minflt is the 8th word and already consumed; the 9th, the faults of waited-for children, is
  // passed over to reach majflt, the 10th.
  skip_words(text, 1, "10", path);
  majflt = read_count(text, "majflt", path);
}

d_uint32_t status_thread_count(const std::string& status) {
  lstr_t text(status);
  while (!text.empty()) {
    lstr_t line = text.split('\n', false);
    const lstr_t key = line.split(':', true);
    // The whole key must match. For "Threads:", a tab and "12", the key is "Threads", the tab is
    // trimmed and 12 is returned.
    if (!key.data || key != lstr_t("Threads")) continue;
    line.ltrim(lstr_t(" \t\r\n"));
    const lstr_t value = line.split_any(lstr_t(" \t\r\n"), false);
    try {
      return value.toul(10);
    } catch (const number_format_exception_shell_t&) {
      // A bad number ends the search; later lines are not tried.
      return 0;
    }
  }
  return 0;
}

}  // namespace kern_n

// Zero takes the suffix as well, as in "0 threads".
const char* plural_suffix(int count, const char* suffix) { return count == 1 ? "" : suffix; }

std::string& operator<<(std::string& out, const void* value) {
  // Keeps the low 32 bits only: 0x7F12ABCD0010 is written as 0xABCD0010, so two addresses can
  // share one text.
  const unsigned long low_word = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)) & 0xFFFFFFFFUL;
  return out += str_format("0x%08lX", low_word);
}

std::string& operator<<(std::string& out, double value) { return out += str_format("%f", value); }
std::string& operator<<(std::string& out, float value) { return out << static_cast<double>(value); }
std::string& operator<<(std::string& out, unsigned long long value) { return out += str_format("%llu", value); }
std::string& operator<<(std::string& out, unsigned long value) { return out += str_format("%lu", value); }
std::string& operator<<(std::string& out, unsigned int value) { return out += str_format("%u", value); }
std::string& operator<<(std::string& out, unsigned short value) { return out << static_cast<unsigned int>(value); }
std::string& operator<<(std::string& out, long long value) { return out += str_format("%lld", value); }
std::string& operator<<(std::string& out, long value) { return out += str_format("%ld", value); }
// Among these overloads a char or bool also lands here by promotion, so 'A' is appended as 65,
// while a C string would go to the pointer overload and append its address.
std::string& operator<<(std::string& out, int value) { return out += str_format("%d", value); }
std::string& operator<<(std::string& out, short value) { return out << static_cast<int>(value); }

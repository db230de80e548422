/*
 * Turns log calls into single finished lines and sends them to the one output the loggers share:
 * an open file, or syslog when there is none, with an optional copy on stderr. Write, Printf and
 * the error helpers all end in WriteLine, which asks the guard for a verdict, lets Emit build and
 * deliver the line, and charges the bytes. Printf and the error helpers check the level first;
 * Write leaves that to its caller. Settings are held per logger, the file is shared under
 * output_mutex, and the context stack belongs to the calling thread. LocalLog stands apart: it
 * fills strings supplied by a callback and passes neither guard nor output.
 */
#include "ipc/qu_log.h"

#include <pthread.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kern/log_guard.h"

namespace {

struct level_entry_t {
  const char* name;  // accepted by Configure; null when no name selects the level
  const char* label;
  // Or-ed with the logger's facility when the line goes to syslog.
  int priority;
};

// Indexed by LogClass::Level, so the rows must keep the order of that enum: row 2 is kError, row 5
// kDebug. A row inserted in the middle would shift the labels and priorities of those after it.
const level_entry_t level_table[] = {
    {"quiet", " OFF ", LOG_EMERG},    {nullptr, " FATAL ", LOG_CRIT}, {"error", " ERROR ", LOG_ERR},
    {"alert", " WARN ", LOG_WARNING}, {"info", " INFO ", LOG_INFO},   {"debug", " DEBUG ", LOG_DEBUG},
    {nullptr, " ALL ", LOG_DEBUG},
};

const int level_count = sizeof(level_table) / sizeof(level_table[0]);

struct file_output_t {
  std::ofstream stream;
  std::string path;
};

// The output every logger shares; none means syslog. Guarded by output_mutex.
std::mutex output_mutex;
// Replaced as a whole by Configure, whichever logger it is called on, so one call redirects the
// lines of every logger.
std::unique_ptr<file_output_t> file_output;

// The ctime form in front of a line in the file, and its end: a line with both stays within the guard's bound, and
// the system log's header (time, host, identity) finds its room too.
constexpr size_t kTimeTextLength = 25;
constexpr size_t kMaxLine = std::min(log_guard_n::max_line - kTimeTextLength - 1, log_guard_n::max_syslog_line);

// Clamps instead of failing, since Write takes any int: -3 gives the " OFF " row and 9 the " ALL "
// row.
const level_entry_t& entry_of(int level) {
  return level_table[level < 0 ? 0 : (level >= level_count ? level_count - 1 : level)];
}

// The 24-character ctime form of now, its newline turned into a blank.
std::string ctime_text() {
  const time_t now = time(nullptr);
  char buffer[32] = {0};
  ctime_r(&now, buffer);
  std::string text(buffer);
  // A blank in place of the newline keeps the text at 25 characters, the length kTimeTextLength
  // stands for in kMaxLine and in Emit's count.
  if (!text.empty() && text.back() == '\n') text.back() = ' ';
  return text;
}

std::unique_ptr<file_output_t> open_file_output(const std::string& path) {
  std::unique_ptr<file_output_t> output(new file_output_t);
  output->path = path;
  output->stream.open(path.c_str(), std::ios::out | std::ios::app);
  if (!output->stream) {
    // Saved before the message is put together, as building the string may change errno.
    const int error = errno;
    throw std::domain_error("error in open log file " + path + " for writing: " + std::strerror(error));
  }
  return output;
}

// The error helpers' own formatting: "%s", "%u", "%i"; "%" and any other character gives that character; a "%"
// at the very end ends the text.
std::string format_args(const char* format, va_list args) {
  std::string text;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    ++p;
    if (*p == '\0') break;
    if (*p == 's') {
      const char* arg = va_arg(args, const char*);
      text += arg != nullptr ? arg : "(null)";
    } else if (*p == 'u') {
      text += std::to_string(va_arg(args, unsigned int));
    } else if (*p == 'i') {
      text += std::to_string(va_arg(args, int));
    } else {
      // No argument is taken here: "%d" gives the letter d and leaves its int for the next
      // directive to read. Callers must therefore write "%i" for an int.
      text += *p;
    }
  }
  return text;
}

// Formats into 1,024 bytes first and a second time only if that was too small. Each pass works on
// its own copy of args, because a va_list that vsnprintf has walked through cannot be used again.
std::string vformat(const char* format, va_list args) {
  std::vector<char> buffer(1024);
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  if (length >= 0 && static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
  // The length leaves out the closing null: 1,023 characters fit the first buffer, while 1,024
  // need a second pass with 1,025 bytes. After an error, the second pass gets 1 MiB; if it fails
  // too, the result is empty.
  buffer.resize(length >= 0 ? static_cast<size_t>(length) + 1 : 1048576);
  va_copy(copy, args);
  length = vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  return std::string(buffer.data(), std::min(static_cast<size_t>(length), buffer.size() - 1));
}

// One stack for each thread, made on the thread's first use, so the QuNDC methods need no lock.
std::vector<std::string>& ndc_stack() {
  thread_local std::vector<std::string> stack;
  return stack;
}

}  // namespace

// The atomics let settings change while other threads log. The name is a plain string and must not
// change once other threads use the logger.
struct LogClass::Pimpl {
  explicit Pimpl(const std::string& own_name) : level(kDebug), facility(LOG_MAIL), console(false), name(own_name) {}
  std::atomic<int> level;
  std::atomic<int> facility;
  std::atomic<bool> console;
  std::string name;
};

LogClass::local_callback_t LogClass::m_local_callback = nullptr;

LogClass::LogClass(const std::string& name) : m_pimpl(new Pimpl(name)) {}

// Defined here, where Pimpl is complete, because scoped_ptr needs the whole type to delete it.
LogClass::~LogClass() = default;

boost::shared_ptr<LogClass> LogClass::Create(const std::string& name) {
  return boost::shared_ptr<LogClass>(new LogClass(name));
}

int LogClass::ParseLevel(const std::string& text) {
  for (int level = 0; level < level_count; ++level) {
    // Rows without a name are passed over, so "fatal" and "all" are refused although both levels
    // exist.
    if (level_table[level].name && strcasecmp(text.c_str(), level_table[level].name) == 0) return level;
  }
  throw std::invalid_argument("Error in level value " + text + ". Use Quiet | Error | Alert | Info | Debug");
}

int LogClass::ParseFacility(const std::string& text) {
  if (strcasecmp(text.c_str(), "daemon") == 0) return LOG_DAEMON;
  if (strcasecmp(text.c_str(), "mail") == 0) return LOG_MAIL;
  for (int i = 0; i < 8; ++i) {
    // Syslog facilities lie 8 apart, as the low three bits hold the priority: "local3" gives
    // LOG_LOCAL0 + 24, which is LOG_LOCAL3.
    if (strcasecmp(text.c_str(), ("local" + std::to_string(i)).c_str()) == 0) return LOG_LOCAL0 + i * 8;
  }
  throw std::invalid_argument("Error in SyslogFacility value " + text + ". Use Daemon | Mail | Local0-7\n");
}

int LogClass::LevelFromPriority(int priority) {
  switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
      return kFatal;
    case LOG_ERR:
      return kError;
    case LOG_WARNING:
      return kWarn;
    case LOG_DEBUG:
      return kDebug;
    default:
      return kInfo;
  }
}

bool LogClass::Configure(const std::string& target, const std::string& level, const std::string& facility, bool console,
                         bool unused_flag, const std::string& unused_layout) {
  const int new_facility = ParseFacility(facility);
  const int new_level = ParseLevel(level);
  return Configure(target, new_level, new_facility, console, unused_flag, unused_layout);
}

bool LogClass::Configure(const std::string& target, int level, int facility, bool console, bool, const std::string&) {
  m_pimpl->facility = facility;
  m_pimpl->level = level;
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::unique_ptr<file_output_t> output;
    // The new file is opened before the old output is given up. If opening throws, the loggers go
    // on with the output they had, and this logger's console flag stays as it was.
    if (!target.empty() && target != "syslog") output = open_file_output(target);
    // After the swap, output holds the former file and closes it at the end of this block, still
    // under the lock, so no line can be on its way into it.
    file_output.swap(output);
  }
  m_pimpl->console = console;
  return true;
}

int LogClass::GetLevel() const { return m_pimpl->level; }
int LogClass::GetFacility() const { return m_pimpl->facility; }
bool LogClass::GetConsole() const { return m_pimpl->console; }
const std::string& LogClass::GetName() const { return m_pimpl->name; }

void LogClass::SetLevel(int level) { m_pimpl->level = level; }
void LogClass::SetLevel(const std::string& name) { m_pimpl->level = ParseLevel(name); }
void LogClass::SetConsole(bool console) { m_pimpl->console = console; }
void LogClass::SetName(const std::string& name) { m_pimpl->name = name; }

void LogClass::Inherit(const LogClass& parent, const std::string& level) {
  m_pimpl->level = parent.GetLevel();
  m_pimpl->facility = parent.GetFacility();
  m_pimpl->console = parent.GetConsole();
  const std::string& parent_name = parent.GetName();
  std::string& name = m_pimpl->name;
  if (name.empty()) {
    // With the parent "ipc", an empty name becomes "ipc", "pool" becomes "ipc.pool", and
    // "ipc.pool" stays, so inheriting twice from the same parent does not double the prefix.
    name = parent_name;
  } else if (name.compare(0, parent_name.size(), parent_name) != 0) {
    name = parent_name + "." + name;
  }
  // Comes last so that the named level wins over the parent's. A bad name throws here, with the
  // parent's settings and the prefix already taken over.
  if (!level.empty()) SetLevel(level);
}

void LogClass::Write(int level, const std::string& text, log_guard_n::site_t place) {
  // A named object, as it has to last until WriteLine has asked the guard; a temporary would be
  // gone before that call.
  const log_guard_n::line_site_t line_site(place);
  WriteLine(level, text, nullptr);
}

void LogClass::WriteLine(int level, const std::string& text, const char* format) {
  // Tells the guard whether the line counts against a budget: true for levels up to kInfo (4),
  // false for kDebug and kAll.
  const log_guard_n::verdict_t verdict = log_guard_n::admit(format, level <= kInfo);
  if (!verdict.write) return;
  size_t written = 0;
  // The guard's note on suppressed lines goes out ahead of the line that was admitted, at the same
  // level, and its bytes are charged as well.
  if (verdict.suppressed != 0) written += Emit(level, verdict.count);
  written += Emit(level, text);
  log_guard_n::charge(written);
}

size_t LogClass::Emit(int level, const std::string& text) {
  const level_entry_t& entry = entry_of(level);
  const std::string prefix = "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "] ";
  const std::string* context = QuNDC::Top();
  std::string line = prefix + m_pimpl->name + entry.label + (context != nullptr ? *context + " " + text : text);
  // Cleaned after the parts are joined, so that the name and the context are escaped and count
  // towards the limit just as the text does.
  log_guard_n::clean_line(line, kMaxLine);
  bool written = false;
  {
    const std::string time_text = ctime_text();
    std::lock_guard<std::mutex> lock(output_mutex);
    if (file_output) {
      // The lock keeps lines of different threads from mixing, and endl flushes each line, so it
      // has left the stream's buffer even if abort() follows.
      file_output->stream << time_text << line << std::endl;
      written = true;
    }
  }
  if (!written) Syslog(m_pimpl->facility | entry.priority, line);
  if (m_pimpl->console) std::fprintf(stderr, "%s%s\n", ctime_text().c_str(), line.c_str());
  // Counted as for the file even when the line went to syslog: a line of 100 bytes gives 25 + 100
  // + 1 = 126. The charge thus does not depend on the output.
  return kTimeTextLength + line.size() + 1;
}

// The line is passed as an argument, not as the format, since it may contain percent signs.
void LogClass::Syslog(int priority, const std::string& line) { syslog(priority, "%s", line.c_str()); }

// Its callers are known by their formats. Nothing but the level's check comes before a line is found written.
void LogClass::Printf(int level, const char* format, ...) {
  if (!IsEnabled(level)) return;
  va_list args;
  va_start(args, format);
  WriteFormatted(level, format, args);
  va_end(args);
}

void LogClass::WriteFormatted(int level, const char* format, va_list args) {
  // The text is made before the guard is asked, so a line the guard holds back has still cost its
  // formatting.
  const std::string text = vformat(format, args);
  const log_guard_n::line_site_t site(log_guard_n::site_t{nullptr, 0});
  WriteLine(level, text, format);
}

namespace {

// The error helpers' callers are known by the text of their formats, as if it were a place.
void log_errno(LogClass* log, const char* format, const std::string& text, int error) {
  // A null log is accepted and writes nothing, which the static LogErrno relies on.
  if (log == nullptr || !log->IsError()) return;
  log->Write(LogClass::kError, error != 0 ? text + ": " + std::strerror(error) : text + ": See above",
             log_guard_n::site_t{format, 0});
}

// Returns whether or not it wrote anything; ending the process is left to the caller, so a quiet
// or null logger does not keep FatalAbort or FatalExit from doing so.
void log_fatal(LogClass* log, const char* format, const std::string& text, int error) {
  if (log != nullptr && log->IsFatal()) {
    log->Write(LogClass::kFatal, text + ": " + std::strerror(error), log_guard_n::site_t{format, 0});
  }
}

}  // namespace

// Each helper reads errno before formatting, so that the message names the failure its caller saw.
void LogClass::LogErrno(const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  const std::string text = format_args(format, args);
  va_end(args);
  log_errno(this, format, text, error);
}

void LogClass::LogErrno(LogClass* log, const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  const std::string text = format_args(format, args);
  va_end(args);
  log_errno(log, format, text, error);
}

void LogClass::FatalAbort(const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  log_fatal(this, format, format_args(format, args), error);
  va_end(args);
  // Ends the process without running exit handlers or static destructors; FatalExit, which calls
  // exit(1), runs both.
  abort();
}

void LogClass::FatalAbort(LogClass* log, const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  log_fatal(log, format, format_args(format, args), error);
  va_end(args);
  abort();
}

void LogClass::FatalExit(const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  log_fatal(this, format, format_args(format, args), error);
  va_end(args);
  exit(1);
}

void LogClass::FatalExit(LogClass* log, const char* format, ...) {
  const int error = errno;
  va_list args;
  va_start(args, format);
  log_fatal(log, format, format_args(format, args), error);
  va_end(args);
  exit(1);
}

// The two flags are independent, and 0x30 does both. A null first string switches off both parts,
// a null second one only the collected log. Nothing is locked here, so the callback must hand out
// strings that no other thread uses at the same time.
void LogClass::LocalLog(int flags, const std::string& text) {
  if (m_local_callback == nullptr) return;
  const std::pair<std::string*, std::string*> target = m_local_callback();
  if (target.first == nullptr) return;
  if (flags & 0x10) *target.first = text;
  if ((flags & 0x20) && target.second != nullptr) {
    const time_t now = time(nullptr);
    struct tm local;
    char buffer[32] = {0};
    localtime_r(&now, &local);
    asctime_r(&local, buffer);
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line += " ";
    if (const std::string* context = QuNDC::Top()) line += *context + " ";
    *target.second += line + text + "\r\n";
  }
}

void QuNDC::Push(const std::string& text) { ndc_stack().push_back(text); }

void QuNDC::Pop() {
  if (!ndc_stack().empty()) ndc_stack().pop_back();
}

size_t QuNDC::GetDepth() { return ndc_stack().size(); }

bool QuNDC::IsEmpty() { return ndc_stack().empty(); }

// Gives the innermost text alone, not the whole stack: after pushing "a" and "b" lines carry "b",
// and after one Pop "a" again. The pointer goes into the thread's vector and holds only until its
// next Push or Pop.
const std::string* QuNDC::Top() { return ndc_stack().empty() ? nullptr : &ndc_stack().back(); }

namespace quelt {
namespace ipc {

LogClass& GetLog() {
  // Built on the first call, which the language makes safe for several threads at once, so static
  // initialisers elsewhere can log too.
  static LogClass log("ipc");
  return log;
}

std::string Printable(const std::string& text) {
  if (text.size() <= kMaxPrintable) return text;
  // A text of 3,000 bytes gives its first 1,024 followed by "... (3000 bytes)", so the result can
  // be somewhat longer than kMaxPrintable. The cut counts bytes and may fall inside a multi-byte
  // character.
  return text.substr(0, kMaxPrintable) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace ipc
}  // namespace quelt

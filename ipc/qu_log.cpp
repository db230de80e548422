#include "ipc/qu_log.h"

#include <pthread.h>
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

struct level_entry_t {
  const char* name;  // accepted by Configure; null when no name selects the level
  const char* label;
  int priority;
};

const level_entry_t level_table[] = {
    {"quiet", " OFF ", LOG_EMERG}, {nullptr, " FATAL ", LOG_CRIT}, {"error", " ERROR ", LOG_ERR},
    {"alert", " WARN ", LOG_WARNING}, {"info", " INFO ", LOG_INFO}, {"debug", " DEBUG ", LOG_DEBUG},
    {nullptr, " ALL ", LOG_DEBUG},
};

const int level_count = sizeof(level_table) / sizeof(level_table[0]);

struct file_output_t {
  std::ofstream stream;
  std::string path;
};

// The output every logger shares; none means syslog. Guarded by output_mutex.
std::mutex output_mutex;
std::unique_ptr<file_output_t> file_output;

const level_entry_t& entry_of(int level) {
  return level_table[level < 0 ? 0 : (level >= level_count ? level_count - 1 : level)];
}

std::string ctime_text() {
  const time_t now = time(nullptr);
  char buffer[32] = {0};
  ctime_r(&now, buffer);
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') text.back() = ' ';
  return text;
}

std::unique_ptr<file_output_t> open_file_output(const std::string& path) {
  std::unique_ptr<file_output_t> output(new file_output_t);
  output->path = path;
  output->stream.open(path.c_str(), std::ios::out | std::ios::app);
  if (!output->stream) {
    const int error = errno;
    throw std::domain_error("error in open log file " + path + " for writing: " + std::strerror(error));
  }
  return output;
}

}  // namespace

LogClass::LogClass(const std::string& name) : level_(kDebug), facility_(LOG_MAIL), console_(false), name_(name) {}

LogClass::~LogClass() = default;

int LogClass::ParseLevel(const std::string& text) {
  for (int level = 0; level < level_count; ++level) {
    if (level_table[level].name && strcasecmp(text.c_str(), level_table[level].name) == 0) return level;
  }
  throw std::invalid_argument("Error in level value " + text + ". Use Quiet | Error | Alert | Info | Debug");
}

int LogClass::ParseFacility(const std::string& text) {
  if (strcasecmp(text.c_str(), "daemon") == 0) return LOG_DAEMON;
  if (strcasecmp(text.c_str(), "mail") == 0) return LOG_MAIL;
  static const int local_facilities[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                         LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
  for (int i = 0; i < 8; ++i) {
    if (strcasecmp(text.c_str(), ("local" + std::to_string(i)).c_str()) == 0) return local_facilities[i];
  }
  throw std::invalid_argument("Error in SyslogFacility value " + text + ". Use Daemon | Mail | Local0-7\n");
}

bool LogClass::Configure(const std::string& target, const std::string& level, const std::string& facility,
                         bool console, bool, const std::string&) {
  const int new_facility = ParseFacility(facility);
  const int new_level = ParseLevel(level);
  facility_ = new_facility;
  level_ = new_level;
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::unique_ptr<file_output_t> output;
    if (!target.empty() && target != "syslog") output = open_file_output(target);
    file_output.swap(output);
  }
  console_ = console;
  return true;
}

void LogClass::Write(int level, const std::string& text) {
  const level_entry_t& entry = entry_of(level);
  const std::string prefix = "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "] ";
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    if (file_output) {
      file_output->stream << ctime_text() << prefix << name_ << entry.label << text << std::endl;
    } else {
      syslog(facility_ | entry.priority, "%s%s%s%s", prefix.c_str(), name_.c_str(), entry.label, text.c_str());
    }
  }
  if (console_) {
    std::fprintf(stderr, "%s%s%s%s%s\n", ctime_text().c_str(), prefix.c_str(), name_.c_str(), entry.label,
                 text.c_str());
  }
}

namespace quelt {
namespace ipc {

LogClass& GetLog() {
  static LogClass log("ipc");
  return log;
}

}  // namespace ipc
}  // namespace quelt

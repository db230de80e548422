#include "agent/log_mgr.h"

#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <boost/thread/tss.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "ipc/session/qu_session.h"
#include "kern/fd_logger.h"
#include "kern/file_logger.h"
#include "kern/kernel.h"
#include "kern/log_guard.h"
#include "kern/syslog_logger.h"

const char lm_name[] = "Log manager";

namespace {

std::atomic<int32_t> agent_level{0};
boost::thread_specific_ptr<std::string> thread_log_name;
// The lines of the outermost log_after_unlock_t alive on the thread, null when there is none.
thread_local std::vector<log_after_unlock_t::held_line_t>* held_lines = nullptr;
// The time a held line was made, while the thread writes it; null otherwise.
thread_local const time_t* held_line_time = nullptr;

const char* agent_level_name(int level) {
  switch (level) {
    case 0:
      return "FATAL";
    case 1:
      return "ERROR";
    case 2:
    case 3:
      return "WARN";
    case 4:
      return "INFO";
    default:
      return "DEBUG";
  }
}

std::string formatted_line(int level, const char* format, va_list args) {
  std::string message;
  str_vformat_to(message, format, args);
  return agent_log_line(level, message);
}

// "2024-Mar-05 07:09:03 " in local time.
std::string file_time_stamp() {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local = {};
  safe_localtime(held_line_time ? *held_line_time : time(nullptr), &local);
  return str_format("%04d-%s-%02d %02d:%02d:%02d ", local.tm_year + 1900, months[local.tm_mon % 12], local.tm_mday,
                    local.tm_hour, local.tm_min, local.tm_sec);
}

class cons_logger_t : public fd_logger_t {
 public:
  cons_logger_t() : fd_logger_t(2) {}

  void format(int level, std::string& out, const char* format, va_list args) override {
    out = formatted_line(level, format, args) + "\n";
  }
};

class agnt_file_logger_t : public file_logger_t {
 public:
  void format(int level, std::string& out, const char* format, va_list args) override {
    out = file_time_stamp() + formatted_line(level, format, args) + "\n";
  }
};

class sys_logger_t : public syslog_logger_t {
 public:
  explicit sys_logger_t(int facility) : syslog_logger_t(facility) {}

  void format(int level, std::string& out, const char* format, va_list args) override {
    out = formatted_line(level, format, args);
  }
};

void warn_through_current(const char* format, const std::string& text) {
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(2)) if_logger_t::Log->warning(format, text.c_str());
}

std::unique_ptr<if_logger_t> make_target_logger(const std::string& target, int facility) {
  if (target == "syslog") return std::unique_ptr<if_logger_t>(new sys_logger_t(facility));
  std::unique_ptr<agnt_file_logger_t> logger(new agnt_file_logger_t);
  if (!logger->init(target, "none")) throw std::runtime_error("Failed to initialize file log");
  return std::unique_ptr<if_logger_t>(logger.release());
}

// Where the agent's logger writes. A reload with the same output keeps the installed logger and changes only its
// level: replacing it would wait for every log call under way and reopen the same file for nothing.
struct output_t {
  std::string target;
  int facility;
  bool console;

  bool operator==(const output_t& other) const {
    return target == other.target && facility == other.facility && console == other.console;
  }
};

constexpr int default_logger_level = 4;

// The logger make_logger installed last, and its target logger (the one that takes the level; the console copy
// stays at level 4). Touched only by the thread that starts or reloads the agent.
struct installed_t {
  output_t output;
  if_logger_t* published = nullptr;
  if_logger_t* target = nullptr;
  agnt_file_logger_t* file = nullptr;  // the target logger when it writes a file
};
installed_t installed;

// False when the log file was moved away (rotated from outside): a reload then opens the path afresh.
bool still_writes_its_path(const agnt_file_logger_t& file) {
  struct stat open_file;
  struct stat at_path;
  if (fstat(file.descriptor(), &open_file) != 0 || stat(file.path().c_str(), &at_path) != 0) return false;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

bool reuse_installed(const output_t& output) {
  if (!installed.published || installed.published != if_logger_t::Log.get() || !(installed.output == output)) {
    return false;
  }
  return !installed.file || still_writes_its_path(*installed.file);
}

void install(const output_t& output) {
  std::unique_ptr<if_logger_t> logger = make_target_logger(output.target, output.facility);
  if_logger_t* target = logger.get();
  agnt_file_logger_t* file = dynamic_cast<agnt_file_logger_t*>(target);
  if (output.console) {
    std::unique_ptr<if_logger_t> console_logger(new cons_logger_t);
    console_logger->set_level(default_logger_level);
    logger.reset(new chain_logger_t(logger.release(), console_logger.release()));
  }
  if_logger_t* published = logger.release();
  // The replaced logger is closed and deleted once no thread is inside it any more.
  if_logger_t::Log.replace(published);
  installed = installed_t{output, published, target, file};
}

}  // namespace

std::string agent_log_line(int level, const std::string& message) {
  std::string line = str_format("[%lx] agent", get_lwp_id());
  if (thread_log_name.get()) line += "." + *thread_log_name;
  line += " ";
  line += agent_level_name(level);
  line += " ";
  return line + message;
}

std::string map_level_name(const std::string& level) {
  static const struct {
    const char* agent_name;
    const char* base_name;
  } table[] = {
      {"info", "info"},   {"error", "error"}, {"debug", "debug3"}, {"alert", "notice"},
      {"warn", "warning"}, {"quiet", "crit"}, {"fatal", "crit"},
  };
  for (const auto& entry : table) {
    if (strcasecmp(level.c_str(), entry.agent_name) == 0) return entry.base_name;
  }
  return std::string();
}

void make_logger(const std::string& target, const std::string& level, const std::string& facility,
                 const std::string& ipc_level, bool console) {
  int syslog_facility = -1;
  if (target == "syslog") {
    syslog_facility = parse_syslog_facility(facility.c_str());
    if (syslog_facility == -1) throw std::runtime_error("syslog facility invalid");
  }
  int parsed_level = 0;
  const std::string base_name = map_level_name(level);
  const bool known_level = !base_name.empty() && parse_log_level(base_name.c_str(), parsed_level);
  if (!known_level) warn_through_current("cannot recognize logging level \"%s\"", level);
  const output_t output{target, syslog_facility, console};
  if (!reuse_installed(output)) install(output);
  if (known_level) agent_level = parsed_level;
  installed.target->set_level(known_level ? parsed_level : default_logger_level);
  if (target == "syslog") {
    closelog();
    openlog("quelt-agent", LOG_CONS, syslog_facility);
  }
  quelt::ipc::GetLog().Configure(target, ipc_level, facility, false, false, std::string());
}

void set_thread_log_name(const std::string& name) { thread_log_name.reset(new std::string(name)); }

void agent_peer_log(int level, const quelt::ipc::QuPeerLineKind& kind, const quelt::ipc::QuPeerUid& uid,
                    const char* format, ...) {
  {
    const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
    if (!logger || !logger->is_enabled(level)) return;
  }
  // The kind and the user name the budget: every kind's line goes out through the one agent_log below.
  const log_guard_n::line_site_t site = quelt::ipc::PeerLineSite(kind, uid);
  // The line is formatted only when the budget lets it be written, and at most once: the arguments are read once.
  va_list args;
  va_start(args, format);
  quelt::ipc::WritePeerLine(
      kind, uid, [&] { return str_vformat(format, args); },
      [level](const std::string& text) { agent_log(level, "%s", text.c_str()); });
  va_end(args);
}

quelt::ipc::QuPeerUid served_peer() {
  return quelt::ipc::QuServerSession::ServedPeer().value_or(quelt::ipc::QuPeerUid());
}

void agent_server_log(int level, const quelt::ipc::QuRemoteLineKind& kind, const char* format, ...) {
  {
    const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
    if (!logger || !logger->is_enabled(level)) return;
  }
  // The kind's budget in the limiter is the line's.
  const log_guard_n::line_site_t site(log_guard_n::line_site_t::already_limited);
  va_list args;
  va_start(args, format);
  quelt::ipc::WriteRemoteLine(
      kind, [&] { return str_vformat(format, args); },
      [level](const std::string& text) { agent_log(level, "%s", text.c_str()); });
  va_end(args);
}

void agent_log_at(log_guard_n::site_t place, int level, const char* format, ...) {
  const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
  if (!logger || !logger->is_enabled(level)) return;
  const log_guard_n::line_site_t site(place);
  va_list args;
  va_start(args, format);
  if (held_lines) {
    std::string message;
    str_vformat_to(message, format, args);
    held_lines->push_back(
        log_after_unlock_t::held_line_t{level, time(nullptr), std::move(message), log_guard_n::line_site_t::current()});
  } else {
    logger->log(level, format, args);
  }
  va_end(args);
}

namespace {

// Straight to the logger, whatever holder lives on the thread, stamped with the time the line was made. A line
// whose writing throws (no memory, a logger's lock) is lost alone: the destructor that writes must not throw.
void write_lines(const std::vector<log_after_unlock_t::held_line_t>& lines) noexcept {
  for (const log_after_unlock_t::held_line_t& line : lines) {
    try {
      const log_guard_n::line_site_t site(line.budget);
      const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
      if (!logger || !logger->is_enabled(line.level)) continue;
      held_line_time = &line.made;
      logger->print(line.level, "%s", line.message.c_str());
    } catch (...) {
    }
    held_line_time = nullptr;
  }
}

}  // namespace

log_after_unlock_t::log_after_unlock_t() {
  if (!held_lines) held_lines = &lines_;
}

log_after_unlock_t::~log_after_unlock_t() {
  if (held_lines != &lines_) return;
  held_lines = nullptr;
  write_lines(lines_);
}

bool log_after_unlock_t::holds_lines() const { return held_lines == &lines_ && !lines_.empty(); }

void log_after_unlock_t::write_held() noexcept {
  if (held_lines != &lines_) return;
  std::vector<held_line_t> lines;
  lines.swap(lines_);
  write_lines(lines);
}

bool log_debug_enabled() { return agent_level > 8; }

log_mgr_t::log_mgr_t(agent_t* agent) : agent_(agent) {}

void log_mgr_t::configure(const config_t& config) {
  std::string level;
  std::string facility;
  std::string ipc_level;
  std::string file_name;
  config.get_string_or("Logging/Level", level, "info");
  config.get_string_or("Logging/SyslogFacility", facility, "daemon");
  config.get_string_or("Logging/IPCLevel", ipc_level, "Alert");
  config.get_string_or("Logging/FileName", file_name, "syslog");
  make_logger(file_name, level, facility, ipc_level, agent_->mode() != run_mode_t::daemon);
}

log_mgr_t* create_log_mgr(agent_t* agent) { return new log_mgr_t(agent); }

/*
 * Sends log lines to the system log, fans single calls out to pairs of loggers, and installs the
 * process-wide logger held in if_logger_t::Log. Chains are built as linked nodes: the first member
 * is a logger, the second is usually the rest of the chain, and a node deletes whatever it still
 * holds when it is destroyed. Code that takes a node out therefore unlinks first and retires
 * afterwards, so that a logger meant to survive is not destroyed with it. A replaced logger goes
 * through Log.retire() instead of a plain delete, because another thread may still be logging
 * through it.
 */
#include "kern/syslog_logger.h"

#include <strings.h>
#include <syslog.h>

#include <typeinfo>

#include "kern/exception.h"
#include "kern/fd_logger.h"
#include "kern/file_logger.h"
#include "kern/kernel.h"
#include "kern/log_guard_step.h"

namespace {

struct facility_entry_t {
  const char* name;
  int code;
};

const facility_entry_t facilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
    {"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
    {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

using log_guard_n::max_syslog_line;

// The chain operations name the pointer type they walk, as the library always has.
std::string logger_pointer_type() {
  // The demangler may yield no text; the raw type name then stands in, so the exception messages
  // built from this are never left without a type.
  const demangled_name_t name(typeid(if_logger_t*).name());
  return name.text() ? name.text() : typeid(if_logger_t*).name();
}

// Recurses through nested chains by way of has_stderr_again(). A null logger fails both casts and
// gives false, so callers need not test for it.
bool writes_to_stderr(const if_logger_t* logger) {
  if (const fd_logger_t* fd = dynamic_cast<const fd_logger_t*>(logger)) return fd->descriptor() == 2;
  if (const chain_logger_t* chain = dynamic_cast<const chain_logger_t*>(logger)) return chain->has_stderr_again();
  return false;
}

// Clears every chain member that is the given logger, so that retiring the chain does not take it along.
void detach_member(if_logger_t* tree, if_logger_t* member);

void log_if_enabled(int level, const char* format, const char* text) {
  // One pin covers both the level check and the print, so both act on the same logger even if Log
  // is exchanged in between.
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  if (log && log->is_enabled(level)) log->print(level, format, text);
}

// The logger a set-up replaced: retired, unless it lives on as the extra logger (which it gives up first).
void retire_replaced(if_logger_t* old, if_logger_t* extra) {
  // When old is still the current Log, the set-up kept it because it already writes to standard
  // error. When old is the extra logger itself, the new chain now owns it. Retiring it in either
  // case would destroy a logger in use.
  if (!old || old == extra || old == if_logger_t::Log.get()) return;
  // A chain deletes its members when destroyed, so extra must be unlinked from the old tree before
  // that tree is retired; otherwise the new chain would point at a destroyed logger.
  if (extra) detach_member(old, extra);
  if_logger_t::Log.retire(old);
}

}  // namespace

int parse_syslog_facility(const char* name) {
  if (!name) return -1;
  for (const facility_entry_t& entry : facilities)
    if (strcasecmp(name, entry.name) == 0) return entry.code;
  return -1;
}

int syslog_priority(int level) {
  switch (level) {
    case 0:
      return LOG_EMERG;
    case 1:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    case 3:
      return LOG_NOTICE;
    case 4:
      return LOG_INFO;
    default:
      return LOG_DEBUG;
  }
}

syslog_logger_t::syslog_logger_t(int facility) : facility_(facility) {
  // openlog() may keep the pointer to the identity instead of copying the text, so it has to be a
  // string that outlives the logger, such as this literal.
  openlog("divodu", LOG_PID | LOG_CONS, facility);
}

syslog_logger_t::~syslog_logger_t() { closelog(); }

void syslog_logger_t::log(int level, const char* format, va_list args) {
  if (level > get_level()) return;
  send_guarded(level, format, args);
}

void syslog_logger_t::send_guarded(int level, const char* format, va_list args) {
  const log_guard_n::line_site_t site(log_guard_n::site_t{nullptr, 0});
  std::string count_line;
  std::string line;
  // A false answer means that nothing is to be sent for this call, not even a count line.
  // Otherwise a non-empty count_line goes out ahead of the line itself, with the same priority.
  if (!guarded_format(*this, level, count_line, line, format, args, max_syslog_line)) return;
  if (!count_line.empty()) send(syslog_priority(level) | facility_, count_line);
  send(syslog_priority(level) | facility_, line);
}

void syslog_logger_t::format(int level, std::string& out, const char* format, va_list args) {
  std::string message;
  str_vformat_to(message, format, args);
  // The remainder keeps the thread id within six digits: id 1234567 prints as 234567, and id 42 as
  // 000042. Long ids can therefore coincide in the log.
  out += str_format("%06lu%s; %s; ", get_lwp_id() % 1000000, kern_n::current_thread_name(), level_tag(level));
  out += message;
}

size_t syslog_logger_t::write(const char* text) {
  send(LOG_ERR | facility_, "misuse syslog!");
  std::string line = text ? text : "";
  log_guard_n::clean_line(line, max_syslog_line);
  send(LOG_DEBUG | facility_, line);
  return 0;
}

// The line is passed as an argument, not as the format, so a percent sign inside a message is not
// taken for a conversion.
void syslog_logger_t::send(int priority, const std::string& line) { syslog(priority, "%s", line.c_str()); }

// Were the same logger kept in both places, each line would be written twice and the destructor
// would delete the logger twice.
chain_logger_t::chain_logger_t(if_logger_t* first, if_logger_t* second)
    : first_(first), second_(second == first ? nullptr : second) {}

chain_logger_t::~chain_logger_t() {
  delete first_.exchange(nullptr);
  delete second_.exchange(nullptr);
}

void chain_logger_t::log(int level, const char* format, va_list args) {
  if (!is_enabled(level)) return;
  // Both members write the line or neither: it is judged once, for the chain's caller.
  const log_guard_n::line_site_t site(log_guard_n::site_t{nullptr, 0});
  const log_guard_n::shared_line_t one_line;
  for (if_logger_t* member : {first(), second()}) {
    if (!member) continue;
    va_list copy;
    // A va_list is used up by the member that formats from it, so each member gets its own copy
    // and the caller's list stays untouched.
    va_copy(copy, args);
    member->log(level, format, copy);
    va_end(copy);
  }
}

void chain_logger_t::set_level(int level) {
  if_logger_t::set_level(level);
  for (if_logger_t* member : {first(), second()})
    if (member) member->set_level(level);
}

bool chain_logger_t::is_enabled(int level) const {
  for (const if_logger_t* member : {first(), second()})
    if (member && member->is_enabled(level)) return true;
  return false;
}

size_t chain_logger_t::write(const char*) {
  KERN_CATCH_POINT();
  KERN_RAISE(BUG_exception, "chain_logger_t::write( const char* ) called");
}

void chain_logger_t::add_key(if_logger_error_t* handler) {
  if_logger_t::add_key(handler);
  for (if_logger_t* member : {first(), second()})
    if (member) member->add_key(handler);
}

void chain_logger_t::remove_key(if_logger_error_t* handler) {
  if_logger_t::remove_key(handler);
  for (if_logger_t* member : {first(), second()})
    if (member) member->remove_key(handler);
}

void chain_logger_t::forget(if_logger_t* member) {
  if_logger_t* expected = member;
  first_.compare_exchange_strong(expected, nullptr);
  // A failed compare_exchange_strong overwrites expected with the value it found, so it is set
  // again before the second member is tested.
  expected = member;
  second_.compare_exchange_strong(expected, nullptr);
}

bool chain_logger_t::has_stderr_again() const {
  for (const if_logger_t* member : {first(), second()})
    if (member && writes_to_stderr(member)) return true;
  return false;
}

void chain_logger_t::add(if_logger_t* logger) {
  KERN_CATCH_POINT();
  // With no logger installed the new chain has an empty second member. Otherwise the chain takes
  // over ownership of the previous Log, which stays in use and so is not retired here.
  if_logger_t::Log.exchange(new chain_logger_t(logger, if_logger_t::Log.get()));
}

void chain_logger_t::remove(if_logger_t* logger) {
  KERN_CATCH_POINT();
  if (!logger) return;
  if_logger_t* root = if_logger_t::Log.get();
  if (!root) KERN_RAISE(BUG_exception, "zero logger");
  chain_logger_t* node = dynamic_cast<chain_logger_t*>(root);
  if (!node) KERN_RAISE(BUG_exception, "bad root: %s", logger_pointer_type().c_str());
  chain_logger_t* previous = nullptr;
  // Follows the second links until a node has the logger as its first member. With Log as chain(a,
  // chain(b, file)), removing b makes it chain(a, file), and removing a makes it chain(b, file). A
  // logger that sits only in a second place, like file here, is not found and ends in "bad chain".
  while (node->first() != logger) {
    if_logger_t* next = node->second();
    if (!next) KERN_RAISE(BUG_exception, "zero chain");
    previous = node;
    node = dynamic_cast<chain_logger_t*>(next);
    if (!node) KERN_RAISE(BUG_exception, "bad chain: %s", logger_pointer_type().c_str());
  }
  if (previous) {
    previous->second_.store(node->second());
  } else {
    // The rest of the chain becomes the new Log, so the last remaining logger cannot be removed
    // this way: Log would be left null.
    if (!node->second()) KERN_RAISE(BUG_exception, "zero new root");
    if_logger_t::Log.exchange(node->second());
  }
  // Both links are cleared before the node is retired, so that destroying it deletes neither the
  // logger handed back to the caller nor the rest of the chain, which is now linked elsewhere.
  node->second_.store(nullptr);
  node->first_.store(nullptr);
  if_logger_t::Log.retire(node);
}

void chain_logger_t::collect_info(std::string& out) {
  KERN_CATCH_POINT();
  const logger_slot_t::pin_t root = if_logger_t::Log.pin();
  if (!root) {
    out = "zero logger";
    return;
  }
  const std::string type = logger_pointer_type();
  const chain_logger_t* node = dynamic_cast<const chain_logger_t*>(root.get());
  if (!node) {
    out = "root is not chain: " + type;
    return;
  }
  // Ends at the first second member that is null or not a chain. Nodes are joined by "; ", and
  // each member shows as the pointer type or "null", not as its actual class.
  for (; node; node = dynamic_cast<const chain_logger_t*>(node->second())) {
    if (!out.empty()) out += "; ";
    out += type + "( " + (node->first() ? type : "null") + ", " + (node->second() ? type : "null") + " )";
  }
}

namespace {

void detach_member(if_logger_t* tree, if_logger_t* member) {
  chain_logger_t* chain = dynamic_cast<chain_logger_t*>(tree);
  if (!chain) return;
  // Goes down into both members before unlinking at this node, so the logger is found at any
  // depth. Null members and plain loggers return at the failed cast.
  for (if_logger_t* child : {chain->first(), chain->second()}) detach_member(child, member);
  chain->forget(member);
}

}  // namespace

bool setup_logging(const char* level_name, const std::string& path, const std::string& rotation,
                   if_logger_t* extra) {
  KERN_CATCH_POINT();
  int level = 0;
  if (!parse_log_level(level_name, level)) {
    log_if_enabled(1, "Illegal loglevel -- %s", level_name ? level_name : "");
    return false;
  }
  // Remembered before anything is installed: comparing it with Log later tells whether the file
  // logger took over.
  if_logger_t* const old = if_logger_t::Log.get();
  if (path != "-") {
    file_logger_t* file = new file_logger_t;
    if (file->init(path, rotation)) {
      file->set_level(level);
      if_logger_t::Log.exchange(extra ? static_cast<if_logger_t*>(new chain_logger_t(file, extra)) : file);
    } else {
      // Log has not been exchanged yet, so this warning reaches the logger that was in place
      // before the set-up.
      log_if_enabled(2, "Using stderr instead of \"%s\"", path.c_str());
      delete file;
    }
    // Still equal to old when the file could not be opened; control then falls through to the
    // standard-error case below, just as for the path "-".
    if (if_logger_t::Log.get() != old) {
      retire_replaced(old, extra);
      return true;
    }
  }
  if (!writes_to_stderr(old)) {
    fd_logger_t* stderr_logger = new fd_logger_t(2);
    stderr_logger->set_level(level);
    if_logger_t::Log.exchange(new chain_logger_t(stderr_logger, extra));
  }
  retire_replaced(old, extra);
  return true;
}

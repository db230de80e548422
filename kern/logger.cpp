/*
 * Carries a printf-style call to a logger's write() and keeps the process-wide logger alive while
 * calls are inside it. The call family enters log(), which stops at the level; a line that passes
 * goes to write_guarded, where guarded_format asks the guard, then formats, cleans and charges the
 * text before write() gets it. The slot counts pins on two sides, and a replaced logger is deleted
 * only after the side in use until then has drained.
 */
#include "kern/logger.h"

#include <strings.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "kern/kernel.h"
#include "kern/log_guard_step.h"

namespace {

struct level_entry_t {
  const char* name;
  const char* tag;
};

constexpr int level_count = 13;

// The row index is the level number, so the order must agree with the numbers the call family
// passes: info() passes 4 and prints inf, debug() passes 9 and prints db0.
const level_entry_t levels[level_count] = {
    {"CRIT", "FTL"},   {"ERROR", "ERR"},  {"WARNING", "wrn"}, {"NOTICE", "ntc"}, {"INFO", "inf"},
    {"TRACE", "tr0"},  {"TRACE1", "tr1"}, {"TRACE2", "tr2"},  {"TRACE3", "tr3"}, {"DEBUG", "db0"},
    {"DEBUG1", "db1"}, {"DEBUG2", "db2"}, {"DEBUG3", "db3"},
};

// The reverse lookup knows one tag more than the levels have.
const char* const unknown_tag = "unk";

bool level_in_table(int level) { return level >= 0 && level < level_count; }

}  // namespace

logger_slot_t if_logger_t::Log;

// Members are initialized in the order the class declares them, and side_ must come before
// logger_: a pointer read before the pin is counted could be deleted by a replacement that saw no
// pin.
logger_slot_t::pin_t::pin_t(const logger_slot_t& slot) noexcept
    : slot_(slot), side_(slot.enter()), logger_(slot.current_.load(std::memory_order_seq_cst)) {}

logger_slot_t::pin_t::~pin_t() { slot_.leave(side_); }

logger_slot_t::~logger_slot_t() { delete current_.exchange(nullptr); }

// The side is read again after counting: a pin counted on a side that a grace period has just left behind goes to
// the new side instead, so a waiting grace period sees its side drain.
unsigned logger_slot_t::enter() const noexcept {
  for (;;) {
    const unsigned side = side_.load(std::memory_order_seq_cst) & 1u;
    pins_[side].fetch_add(1, std::memory_order_seq_cst);
    if ((side_.load(std::memory_order_seq_cst) & 1u) == side) return side;
    pins_[side].fetch_sub(1, std::memory_order_seq_cst);
  }
}

void logger_slot_t::leave(unsigned side) const noexcept { pins_[side].fetch_sub(1, std::memory_order_seq_cst); }

// The calling thread must hold no pin: its own count would sit on the old side and the loop would
// never end.
void logger_slot_t::wait_for_pins_before() {
  // Without this lock a second grace period could turn new pins back to the side the first is
  // still draining, and would itself wait on the other side only, missing older pins.
  std::lock_guard<std::mutex> serial(grace_mutex_);
  const unsigned old_side = side_.fetch_add(1, std::memory_order_seq_cst) & 1u;
  // A call is short unless its thread lost the processor; then the waiter steps aside rather than compete for it.
  for (unsigned spins = 0; pins_[old_side].load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The old logger leaves the slot before the wait begins, so a pin taken after the exchange reads
// the new one and only earlier pins can hold the old.
void logger_slot_t::replace(if_logger_t* logger) { retire(exchange(logger)); }

if_logger_t* logger_slot_t::exchange(if_logger_t* logger) noexcept {
  return current_.exchange(logger, std::memory_order_seq_cst);
}

void logger_slot_t::retire(if_logger_t* logger) {
  if (!logger) return;
  wait_for_pins_before();
  delete logger;
}

// Level 4 lets INFO through and stops TRACE; 11 is the starting bucket count of the set, not a
// number of handlers.
if_logger_t::if_logger_t() : level_(4), handlers_(11) {}

if_logger_t::~if_logger_t() = default;

namespace {

// The way of a line whose level is written, apart from the level's check, so that a call at a level that is not
// written pays for none of what this one needs (its frame, its strings).
__attribute__((noinline)) void write_guarded(if_logger_t& logger, int level, const char* format, va_list args) {
  // A caller that named no place is known by its format.
  const log_guard_n::line_site_t site(log_guard_n::site_t{nullptr, 0});
  std::string count_line;
  std::string line;
  if (!guarded_format(logger, level, count_line, line, format, args)) return;
  if (!count_line.empty()) logger.write(count_line.c_str());
  logger.write(line.c_str());
}

}  // namespace

void if_logger_t::log(int level, const char* format, va_list args) {
  if (level > get_level()) return;
  write_guarded(*this, level, format, args);
}

namespace {

// format() takes a va_list, so this wrapper lets guarded_format hand it ready-made text as an
// ordinary argument.
void format_to(if_logger_t& logger, int level, std::string& out, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void format_to(if_logger_t& logger, int level, std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.format(level, out, format, args);
  va_end(args);
}

}  // namespace

// args can be walked only once, so it is kept for the message, and the count line brings its own
// arguments. count_line is set only when lines were dropped: the caller must pass it empty, or its
// old text would be charged and written.
bool guarded_format(if_logger_t& logger, int level, std::string& count_line, std::string& line, const char* format,
                    va_list args, size_t limit) {
  const log_guard_n::verdict_t verdict = log_guard_n::admit(format, level <= max_guarded_level);
  if (!verdict.write) return false;
  if (verdict.suppressed != 0) {
    format_to(logger, level, count_line, "%s", verdict.count.c_str());
    log_guard_n::clean_line(count_line, limit);
  }
  logger.format(level, line, format, args);
  log_guard_n::clean_line(line, limit);
  log_guard_n::charge(count_line.size() + line.size());
  return true;
}

void if_logger_t::set_level(int level) { level_.store(level, std::memory_order_relaxed); }

int if_logger_t::get_level() const { return level_.load(std::memory_order_relaxed); }

bool if_logger_t::is_enabled(int level) const { return get_level() >= level; }

const char* if_logger_t::level_tag(int level) const {
  return level_in_table(level) ? levels[level].tag : levels[level_count - 1].tag;
}

void if_logger_t::format(int level, std::string& out, const char* format, va_list args) {
  build_header(level, out);
  std::string message;
  str_vformat_to(message, format, args);
  out += message;
}

void if_logger_t::build_header(int level, std::string& out) {
  struct timeval now;
  safe_gettimeofday(&now);
  struct tm local;
  safe_localtime(now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0. 987654 microseconds give 98 hundredths, and thread
  // id 1200042 gives 00042.
  str_format_to(out, "%04d%02d%02d.%02d%02d%02d.%02d %3s [%5lu %05lu] %-6s ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 10000),
                level_tag(level), static_cast<unsigned long>(get_process_id()), get_lwp_id() % 100000,
                kern_n::current_thread_name());
}

void if_logger_t::add_key(if_logger_error_t* handler) {
  if (!handler) return;
  xlocker_t<fast_mutex_t> lock(handlers_lock_);
  handlers_.insert(handler);
}

void if_logger_t::remove_key(if_logger_error_t* handler) {
  xlocker_t<fast_mutex_t> lock(handlers_lock_);
  handlers_.erase(handler);
}

// The handlers run under handlers_lock_, so they must not add or remove handlers of this logger.
// The level is shared by all threads, so lines from other threads are held back too until it is
// restored.
void if_logger_t::notify_error_handlers(int level, const std::string& error) {
  xlocker_t<fast_mutex_t> lock(handlers_lock_);
  const int saved = get_level();
  set_level(-1);
  for (if_logger_error_t* handler : handlers_) handler->on_logger_error(this, level, error);
  set_level(saved);
}

// Nothing of the guard here: a line whose level is not written costs the call and the level's check.
#define KERN_LOGGER_FORWARD(level) \
  va_list args;                    \
  va_start(args, format);          \
  log((level), format, args);      \
  va_end(args)

void if_logger_t::crit(const char* format, ...) { KERN_LOGGER_FORWARD(0); }
void if_logger_t::error(const char* format, ...) { KERN_LOGGER_FORWARD(1); }
void if_logger_t::warning(const char* format, ...) { KERN_LOGGER_FORWARD(2); }
void if_logger_t::notice(const char* format, ...) { KERN_LOGGER_FORWARD(3); }
void if_logger_t::info(const char* format, ...) { KERN_LOGGER_FORWARD(4); }
void if_logger_t::trace(const char* format, ...) { KERN_LOGGER_FORWARD(5); }
// Levels 6 and 7 have no method of their own and are reached through print().
void if_logger_t::trace3(const char* format, ...) { KERN_LOGGER_FORWARD(8); }
void if_logger_t::debug(const char* format, ...) { KERN_LOGGER_FORWARD(9); }
void if_logger_t::debug1(const char* format, ...) { KERN_LOGGER_FORWARD(10); }
void if_logger_t::debug2(const char* format, ...) { KERN_LOGGER_FORWARD(11); }
void if_logger_t::debug3(const char* format, ...) { KERN_LOGGER_FORWARD(12); }
void if_logger_t::print(int level, const char* format, ...) { KERN_LOGGER_FORWARD(level); }

#undef KERN_LOGGER_FORWARD

const char* log_level_name(int level) { return level_in_table(level) ? levels[level].name : "ALL"; }

bool parse_log_level(const char* name, int& level) {
  if (!name) return false;
  // ALL is the same number as DEBUG3, so log_level_name gives it back as DEBUG3.
  if (strcasecmp(name, "ALL") == 0) {
    level = level_count - 1;
    return true;
  }
  for (int i = 0; i < level_count; ++i) {
    if (strcasecmp(name, levels[i].name) == 0) {
      level = i;
      return true;
    }
  }
  return false;
}

bool log_level_by_tag(const char* tag, int& level) {
  if (!tag) return false;
  for (int i = 0; i < level_count; ++i) {
    if (strcasecmp(tag, levels[i].tag) == 0) {
      level = i;
      return true;
    }
  }
  // The result, 13, lies outside the table: level_tag(13) gives db3, so this tag does not survive
  // a round trip.
  if (strcasecmp(tag, unknown_tag) == 0) {
    level = level_count;
    return true;
  }
  return false;
}

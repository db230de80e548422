#pragma once

// "Log manager" and the agent's own loggers. The agent's lines are "[<kernel thread id in hex>] agent", "." and the
// thread's log name when it has one, a blank, the level name (FATAL, ERROR, WARN, INFO, DEBUG), a blank and the
// message; the file logger puts the local time ("2024-Mar-05 07:09:03 ") in front. No folding of repeated lines.

#include <ctime>
#include <string>
#include <vector>

#include "agent/subsystem.h"
#include "kern/log_guard.h"
#include "ipc/qu_peer_user.h"

namespace quelt {
namespace ipc {
struct QuPeerLineKind;
struct QuRemoteLineKind;
}  // namespace ipc
}  // namespace quelt

extern const char lm_name[];

class log_mgr_t : public subsystem_base_t<&lm_name> {
 public:
  explicit log_mgr_t(agent_t* agent);

  // Reads "Logging/Level" (info), "Logging/SyslogFacility" (daemon), "Logging/IPCLevel" (Alert) and
  // "Logging/FileName" (syslog) and installs the logger; a copy goes to standard error in every run mode but the
  // daemon's. Throws what make_logger throws.
  void configure(const config_t& config) override;

 private:
  agent_t* agent_;
};

log_mgr_t* create_log_mgr(agent_t* agent);

// Builds the logger for the target ("syslog", compared with case, or a file path), installs it as
// if_logger_t::Log and configures the IPC library's log alongside. Throws std::runtime_error "syslog facility
// invalid" or "Failed to initialize file log" with the previous logger still installed, or the IPC library's
// std::invalid_argument after the new logger was installed. An unknown level name is warned about through the
// previous logger; the new one then runs at level 4.
void make_logger(const std::string& target, const std::string& level, const std::string& facility,
                 const std::string& ipc_level, bool console);

// The base library's level name for an agent level name ("debug" -> "debug3"), empty when not recognised.
std::string map_level_name(const std::string& level);

// The calling thread's name in the agent's log lines, until it names itself again or ends.
void set_thread_log_name(const std::string& name);

// Writes the message through if_logger_t::Log when one is installed and enabled at the level; while a
// log_after_unlock_t lives on the calling thread, it is kept there and written when the outermost one ends. The line's
// budget in the guard (kern/log_guard.h) is the place of the call, which the macro agent_log names.
void agent_log_at(log_guard_n::site_t place, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define agent_log(level, ...) agent_log_at(LOG_GUARD_HERE(), (level), __VA_ARGS__)

// agent_log of a line that a local peer of the uid (none: unknown) caused, such as a failed request's: within the
// budget of its kind for that user (ipc/qu_peer_log_limit.h), so that a peer failing requests without pause fills no
// disk and hides no other daemon's failure.
void agent_peer_log(int level, const quelt::ipc::QuPeerLineKind& kind, const quelt::ipc::QuPeerUid& uid,
                    const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The user of the daemon whose request the calling thread serves, none when none is known: whose budget a line its
// request caused is counted in.
quelt::ipc::QuPeerUid served_peer();

// agent_log of a line that a remote peer (the central server, the statistics server) caused, within the budget of its
// kind (ipc/qu_peer_log_limit.h): such a peer may repeat what causes it without pause, impersonated or merely broken.
void agent_server_log(int level, const quelt::ipc::QuRemoteLineKind& kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Holds the calling thread's agent_log lines while it lives; the outermost one alive on the thread writes them all,
// in order and as they were made, when it ends. Declared just before the guard of a lock that the reload's or the
// stop's way takes, in the same block, it keeps every line made under the lock, those of whatever runs under it
// included, until the lock is let go: a log write may wait on the file system (a stuck disk), and every other taker
// of the lock would wait behind it. Lines wait in it as long as it lives, so its scope is the lock's; a wait with no
// bound of its own (another thread's disk write, a peer) writes them first (write_held), since the watch may end the
// process around that wait, and they would be lost with it.
//
// A held line keeps the time it was made: the file logger stamps it with that time (syslog stamps what it gets by
// its own clock). Holding never ends the process: a line whose writing throws is lost alone, and the others are
// written.
class log_after_unlock_t {
 public:
  log_after_unlock_t();
  ~log_after_unlock_t();
  log_after_unlock_t(const log_after_unlock_t&) = delete;
  log_after_unlock_t& operator=(const log_after_unlock_t&) = delete;

  // Whether write_held would write anything: this is the outermost holder on the thread and holds lines.
  bool holds_lines() const;
  // Writes the lines held so far when this is the outermost holder on the thread; the caller holds no lock of the
  // reload's or the stop's way. An inner holder's lines belong to the outer one, whose lock may still be held: they
  // stay held. Later lines are held again.
  void write_held() noexcept;

  struct held_line_t {
    int level;
    time_t made;
    std::string message;
    log_guard_n::line_key_t budget;  // what named its budget when it was made, whose budget it takes when written
  };

 private:
  std::vector<held_line_t> lines_;  // the outermost one's
};

// True when the agent's configured level is above 8.
bool log_debug_enabled();

// The agent's line without time stamp and newline, as all three agent loggers write it.
std::string agent_log_line(int level, const std::string& message);

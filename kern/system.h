#pragma once

// Thin wrappers around the operating system: user and group names with a one-entry cache each, the host name,
// weekday names, character helpers, an owning list of objects and a command runner.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "kern/common.h"
#include "kern/sync.h"

namespace unxs_n {

// The last user id looked up ((uid_t)-1: none) and its text, guarded by unx_sec_user_guard.
extern uid_t unx_sec_uid;
extern std::string unx_sec_user;
extern mutex_t unx_sec_user_guard;
// The same for groups, guarded by unx_sec_group_guard.
extern gid_t unx_sec_gid;
extern std::string unx_sec_group;
extern mutex_t unx_sec_group_guard;

// Append the name of the user or group, or its decimal number when there is no such entry or the look-up fails.
// Never fail towards the caller, except that a failing cache mutex raises its mutex_exception.
std::string& user_name(uid_t uid, std::string& text);
std::string& group_name(gid_t gid, std::string& text);
// Appends "user:group".
std::string& append_owner(uid_t uid, gid_t gid, std::string& text);

// True and the id when the account or group exists.
bool uid_by_name(const char* name, uid_t& uid);
bool gid_by_name(const char* name, gid_t& gid);

// Runs a reentrant account-database look-up (getpwuid_r and its kin) with a buffer of 2048 bytes, doubled while
// the look-up answers ERANGE and the buffer stays within 1 MiB. Returns the look-up's last answer.
int with_growing_buffer(const std::function<int(char* buffer, size_t size)>& lookup);

}  // namespace unxs_n

// The node name with every white-space byte replaced by "_".
std::string get_host_name();
// The working directory ("." when it cannot be read) with a trailing "/".
std::string& current_dir_path(std::string& path);

// 0 "Monday" ... 6 "Sunday"; anything else "Error".
const char* weekday_name(unsigned day);
// 0 to 6 for the two-letter, three-letter and full names in any case ("Mo", "Mon", "Monday"), else -1.
int weekday_from_name(const char* name);

// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
// Length of the text up to its terminating zero, but never more than maximum.
size_t bounded_strlen(const char* text, size_t maximum);

// Owns the objects it holds.
class removing_root_list_t : public std::deque<if_root_t*>, public virtual if_root_t, public virtual noncopyable_t {
 public:
  removing_root_list_t() = default;
  ~removing_root_list_t() override;

  // Destroys the held objects, the last added first (null entries are skipped), then empties the list.
  void reset();
};

// Runs path with the arguments split at runs of white space (one blank alone counts as none).
// Not waiting: the child's process id, or -1 when fork fails.
// Waiting: the exit code (0 to 255; 255 also when the program cannot be started); the negated signal number of a
// child killed by a signal, except SIGKILL: -1 with errno ENOENT; -1 with errno set when fork or waitpid fails
// (ECHILD included: a child reaped elsewhere has not reported success).
int run_command(const char* path, const char* arguments, bool wait);

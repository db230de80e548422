#pragma once

// Pid files accepted as session addresses ("pid:<path>"): a running program's pid file whose first line is its
// process id and every further line one address, "host:port" (split at the last colon) or a unix socket path.

#include <string>
#include <vector>

namespace quelt {
namespace ipc {

// False when spec does not name a pid file. True when it does, whatever the file held: the address specs found
// are appended to specs; a file that cannot be read is logged at ERROR and adds nothing more.
bool ParsePidFile(std::vector<std::string>& specs, const std::string& spec);

// The address spec of one address line of a pid file.
std::string PidFileLineToSpec(const std::string& line);

}  // namespace ipc
}  // namespace quelt

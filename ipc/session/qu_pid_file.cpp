#include "ipc/session/qu_pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "ipc/qu_log.h"
#include "kern/log_guard.h"

namespace quelt {
namespace ipc {

namespace {

// Writes for its caller: the line's budget is the caller's place.
void Log(int level, const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  GetLog().Write(level, text, place);
}

[[noreturn]] void FailToOpen(const std::string& reason) {
  throw std::runtime_error("can not open file for reading:" + reason);
}

// The whole content of a regular file. The open never waits: a FIFO put in the place of a pid file would otherwise
// hold the thread that connects, whatever signal comes; it is refused like a directory or a device.
std::string ReadRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) FailToOpen(std::strerror(errno));
  std::string failure;
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    failure = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    failure = "not a regular file";
  }
  std::string content;
  char chunk[4096];
  while (failure.empty()) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got > 0) {
      content.append(chunk, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      failure = std::strerror(errno);
    }
  }
  ::close(fd);
  if (!failure.empty()) FailToOpen(failure);
  return content;
}

// Appends the addresses of the file after its pid line; returns how many. Raises std::runtime_error with the
// reason when the file cannot be read, is not a regular file or holds no pid line.
size_t ReadAddresses(std::vector<std::string>& specs, const std::string& path) {
  std::istringstream file(ReadRegularFile(path));
  std::string line;
  if (!std::getline(file, line)) throw std::runtime_error("can not find pid number");
  size_t added = 0;
  while (std::getline(file, line)) {
    const std::string spec = PidFileLineToSpec(line);
    specs.push_back(spec);
    ++added;
    if (GetLog().IsDebug()) Log(LogClass::kDebug, "ParsePidFile: add address '" + spec + "' from pid file");
  }
  return added;
}

}  // namespace

std::string PidFileLineToSpec(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) return "local:" + line;
  return "inet:" + line.substr(colon + 1) + "@" + line.substr(0, colon);
}

bool ParsePidFile(std::vector<std::string>& specs, const std::string& spec) {
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  if (boost::algorithm::trim_copy(boost::algorithm::to_lower_copy(spec.substr(0, colon))) != "pid") return false;
  const std::string path = spec.substr(colon + 1);
  if (GetLog().IsDebug()) Log(LogClass::kDebug, "ParsePidFile: parse pid file '" + path + "'...");
  try {
    if (ReadAddresses(specs, path) > 0) {
      if (GetLog().IsDebug()) Log(LogClass::kDebug, "ParsePidFile: success parse pid file");
    } else if (GetLog().IsWarn()) {
      Log(LogClass::kWarn, "Can not find any address in pid file '" + path + "'");
    }
  } catch (const std::exception& error) {
    if (GetLog().IsError()) {
      Log(LogClass::kError, "Error during load and parse pid file '" + path + "':" + error.what());
    }
  }
  return true;
}

}  // namespace ipc
}  // namespace quelt

#include "ipc/session/qu_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace base {

using ipc::HexText;
using ipc::LogIf;

QuControl::QuControl(const std::string& name) : m_pipe{-1, -1}, m_name(name) {
  if (::pipe2(m_pipe, O_CLOEXEC) != 0 || ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    LogIf(LogClass::kFatal, [&] {
      return "QuControl(" + m_name + ")::ctor - cannot create control pipe - " + std::strerror(error);
    });
    for (int& end : m_pipe) {
      if (end != -1) ::close(end);
    }
    throw QuSystemError("QuControl(" + m_name + ")::ctor - cannot create pipe", error);
  }
}

QuControl::~QuControl() {
  for (int& end : m_pipe) {
    if (end == -1 || ::close(end) == 0) continue;
    const int error = errno;
    LogIf(LogClass::kError, [&] {
      return "QuControl(" + m_name + ")::dtor - cannot delete control pipe - " + std::strerror(error);
    });
  }
}

bool QuControl::Set(const unsigned& command) {
  LogIf(LogClass::kDebug, [&] { return "QuControl(" + m_name + "): set cmd to 0x" + HexText(command) + "..."; });
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (!m_queue.empty() && m_queue.back() == command) {
    LogIf(LogClass::kDebug, [&] {
      return "QuControl(" + m_name + "): skip sending 0x" + HexText(command) + ": already in queue";
    });
    return true;
  }
  const char byte = 0;
  for (;;) {
    if (::write(m_pipe[1], &byte, 1) == 1) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) return true;  // full: the reader has as many cycles pending as the pipe holds bytes
    LogIf(LogClass::kFatal, [&] {
      return "QuControl(" + m_name + "): - can`t write command to control pipe - " + std::strerror(error);
    });
    throw QuSystemError("QuControl(" + m_name + "): - can`t write command to control pipe", error);
  }
  m_queue.push_back(command);
  return true;
}

unsigned QuControl::TakeCommand() {
  if (m_queue.empty()) throw QuThreadCanceled("QuPersistentPoolManager::Maintain terminate by emty queue");
  const unsigned command = m_queue.front();
  m_queue.pop_front();
  char byte = 0;
  for (;;) {
    if (::read(m_pipe[0], &byte, 1) == 1) return command;
    const int error = errno;
    if (error == EINTR || error == EAGAIN) continue;
    LogIf(LogClass::kFatal, [&] {
      return "QuControl(" + m_name + "): - can`t read command to control pipe - " + std::strerror(error);
    });
    m_queue.push_front(command);
    throw QuSystemError("QuControl(" + m_name + "): - can`t read command to control pipe", error);
  }
}

unsigned QuControl::Read() {
  LogIf(LogClass::kDebug, [] { return std::string("QuControl: read command..."); });
  unsigned command = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    command = TakeCommand();
  }
  LogIf(LogClass::kDebug, [&] { return "QuControl(" + m_name + "): got cmd = 0x" + HexText(command); });
  return command;
}

void QuControl::Clear() {
  LogIf(LogClass::kDebug, [&] { return "QuControl(" + m_name + "): clear..."; });
  boost::lock_guard<boost::mutex> lock(m_mutex);
  while (!m_queue.empty()) TakeCommand();
}

}  // namespace base
}  // namespace quelt

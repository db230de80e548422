/*
 * Passes command codes to a polling reader, with a deque for the codes and a pipe whose bytes
 * match them one for one. Set goes through Queue, which writes a byte and then appends the code;
 * Read and Clear go through TakeCommand, which takes a byte and then drops the code. Both run
 * under m_mutex, so the two counts agree whenever it is free. The read end is blocking, and this
 * match is what lets TakeCommand read with the mutex held.
 */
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
    // Saved first, because the logging and close calls below may change errno.
    const int error = errno;
    LogIf(LogClass::kFatal, [&] {
      return "QuControl(" + m_name + ")::ctor - cannot create control pipe - " + std::strerror(error);
    });
    // A constructor that throws gets no destructor call, so the ends are closed here; -1 marks an
    // end that pipe2 never made.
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

// The lines are written with m_mutex let go: a stop's StopMaintainer clears and sets the control.
bool QuControl::Set(const unsigned& command) {
  LogIf(LogClass::kDebug, [&] { return "QuControl(" + m_name + "): set cmd to 0x" + HexText(command) + "..."; });
  bool queued_already = false;
  int error = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // Only the newest code is compared: with 0x102, 0x10a queued, another 0x102 is still added,
    // but with 0x10a, 0x102 queued it is skipped.
    queued_already = !m_queue.empty() && m_queue.back() == command;
    if (!queued_already) error = Queue(command);
  }
  if (queued_already) {
    LogIf(LogClass::kDebug, [&] {
      return "QuControl(" + m_name + "): skip sending 0x" + HexText(command) + ": already in queue";
    });
    return true;
  }
  if (error == 0) return true;
  LogIf(LogClass::kFatal, [&] {
    return "QuControl(" + m_name + "): - can`t write command to control pipe - " + std::strerror(error);
  });
  throw QuSystemError("QuControl(" + m_name + "): - can`t write command to control pipe", error);
}

int QuControl::Queue(unsigned command) {
  const char byte = 0;
  for (;;) {
    // The byte goes first, so a failed write or a full pipe leaves the deque untouched and no code
    // is queued without its byte.
    if (::write(m_pipe[1], &byte, 1) == 1) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) return 0;  // full: the reader has as many cycles pending as the pipe holds bytes
    return error;
  }
  m_queue.push_back(command);
  return 0;
}

bool QuControl::TakeCommand(unsigned& command, int& error) {
  if (m_queue.empty()) throw QuThreadCanceled("QuPersistentPoolManager::Maintain terminate by emty queue");
  char byte = 0;
  for (;;) {
    if (::read(m_pipe[0], &byte, 1) == 1) break;
    error = errno;
    if (error == EINTR || error == EAGAIN) continue;
    return false;
  }
  command = m_queue.front();
  m_queue.pop_front();
  return true;
}

void QuControl::ThrowReadError(int error) const {
  LogIf(LogClass::kFatal, [&] {
    return "QuControl(" + m_name + "): - can`t read command to control pipe - " + std::strerror(error);
  });
  throw QuSystemError("QuControl(" + m_name + "): - can`t read command to control pipe", error);
}

unsigned QuControl::Read() {
  LogIf(LogClass::kDebug, [] { return std::string("QuControl: read command..."); });
  unsigned command = 0;
  int error = 0;
  bool taken = false;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    taken = TakeCommand(command, error);
  }
  if (!taken) ThrowReadError(error);
  LogIf(LogClass::kDebug, [&] { return "QuControl(" + m_name + "): got cmd = 0x" + HexText(command); });
  return command;
}

void QuControl::Clear() {
  LogIf(LogClass::kDebug, [&] { return "QuControl(" + m_name + "): clear..."; });
  unsigned command = 0;
  int error = 0;
  bool taken = true;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    while (taken && !m_queue.empty()) taken = TakeCommand(command, error);
  }
  // Raised once the lock is gone; the codes not yet taken stay queued.
  if (!taken) ThrowReadError(error);
}

}  // namespace base
}  // namespace quelt

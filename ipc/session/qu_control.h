#pragma once

// A queue of command codes paired with a pipe that holds one byte per queued command, so that a thread sleeping in
// poll() on the read end wakes whenever a command waits. Any thread may Set; one thread Reads; Clear comes from the
// thread that stops the reader. Set never blocks: when the pipe is full the command is not queued (the reader has
// cycles pending anyway). Both ends are close-on-exec.

#include <boost/noncopyable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>
#include <string>

namespace quelt {
namespace base {

const unsigned kCmdStop = 0x101;
const unsigned kCmdWakeUp = 0x102;
const unsigned kCmdConnectionReleased = 0x10a;
const unsigned kCmdConnectionClosed = 0x10b;

class QuControl : private boost::noncopyable {
 public:
  // QuSystemError when the pipe cannot be made.
  explicit QuControl(const std::string& name);
  ~QuControl();

  // Queues the command unless it equals the newest queued one or the pipe is full; QuSystemError on a failed write.
  bool Set(const unsigned& command);
  // The oldest command; QuThreadCanceled on an empty queue.
  unsigned Read();
  void Clear();
  int ReadHandle() const { return m_pipe[0]; }

 private:
  // m_mutex is held. Writes the command's byte and queues the command; 0, or the write's errno. A full pipe queues
  // nothing.
  int Queue(unsigned command);
  // m_mutex is held. Takes the oldest command with its byte; QuThreadCanceled on an empty queue. False when the read
  // fails: the command stays queued, and error holds the read's errno.
  bool TakeCommand(unsigned& command, int& error);
  // Logs a failed read at FATAL and raises it.
  [[noreturn]] void ThrowReadError(int error) const;

  int m_pipe[2];
  std::string m_name;
  std::deque<unsigned> m_queue;  // guarded by m_mutex
  boost::mutex m_mutex;
};

}  // namespace base
}  // namespace quelt

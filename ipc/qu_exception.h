#pragma once

// The IPC library's exceptions. Every failure of the library is one of these, thrown by value; what() carries the
// whole description.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <stdexcept>
#include <string>

namespace quelt {
namespace base {

class QuTimeout;
class QuDeadline;

class QuException : public std::logic_error {
 public:
  explicit QuException(const std::string& text) : std::logic_error(text) {}
};

// A caller passed an invalid argument; nothing was done.
class QuParameterError : public QuException {
 public:
  // "<where>: the '<parameter>' parameter is invalid"
  QuParameterError(const std::string& where, const std::string& parameter);
  // "<where>: the '<parameter>' parameter contains invalid value '<value>'"
  QuParameterError(const std::string& where, const std::string& parameter, const std::string& value);
};

// A system call failed: "<text>: [<errno>] <strerror>".
class QuSystemError : public QuException {
 public:
  QuSystemError(const std::string& text, int error);
  virtual int Errno() const { return errno_; }

 private:
  int errno_;
};

// A wait or an operation ran past its time-out or deadline.
class QuTimedOut : public QuException {
 public:
  // "a waiting of <what>: timed out (timeout=<time-out text>)"
  QuTimedOut(const std::string& what, const QuTimeout& timeout);
  // "<what>: timed out (deadline=<deadline text>)"
  QuTimedOut(const std::string& what, const QuDeadline& deadline);
  // "a waiting of <what>: timed out (timeout=<duration>)"
  QuTimedOut(const std::string& what, const boost::posix_time::time_duration& duration);
};

// The caller's wait was cancelled: stop what you were doing.
class QuThreadCanceled : public QuException {
 public:
  QuThreadCanceled();
  explicit QuThreadCanceled(const std::string& where);

 protected:
  struct text_tag_t {};
  QuThreadCanceled(const std::string& text, text_tag_t) : QuException(text) {}
};

class QuSessionClosed : public QuThreadCanceled {
 public:
  QuSessionClosed();
};

class QuSessionDestroyed : public QuThreadCanceled {
 public:
  // "<where>session has been deleted: thread has been canceled"
  explicit QuSessionDestroyed(const std::string& where);
};

// The session's state changed while the caller waited; the same call is to be made again.
class QuNeedRecall : public QuException {
 public:
  QuNeedRecall();
};

}  // namespace base

namespace ipc {

class QuIfIPC;

// An IPC connection failed. The text is the where text, the connection's description (when a connection is
// given) and the text, joined without separators.
class QuIpcError : public base::QuException {
 public:
  QuIpcError(const std::string& where, const QuIfIPC* connection, const std::string& text);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The connection was found closed.
class QuIpcErrorClosed : public QuIpcError {
 public:
  using QuIpcError::QuIpcError;
};

// The peer closed the connection (end of stream).
class QuIpcErrorClosedByPeer : public QuIpcErrorClosed {
 public:
  using QuIpcErrorClosed::QuIpcErrorClosed;
};

// A wait for the peer was cut (QuIfIPC::CutPeerWaits): the server stops, and no peer may hold it.
class QuIpcErrorCut : public QuIpcError {
 public:
  using QuIpcError::QuIpcError;
};

}  // namespace ipc
}  // namespace quelt

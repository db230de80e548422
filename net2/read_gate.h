#pragma once

// How much of the work that a connection's received commands started is still waiting, counted so that the
// connection reads no more of the peer's stream while too much waits. A command's handler that hands work on to
// another thread or strand takes a ticket and keeps it with the work until the work is done or dropped; while more
// than hold_mark tickets are out, open() is false and the transport holds reading back (the kernel's window then
// holds the peer back), and once they are down to resume_mark the gate calls its resume function, which asks the
// transport to read again. Nothing received is dropped for it: what the peer sent waits in the kernel until it is
// read.
//
// Threads: take and the release of a ticket may run on any thread; open is asked on the connection's strand. The
// resume function is set once, before the first ticket is taken, and is called without a lock of the gate, on the
// thread that released the ticket that brought the count down; it must only post.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>

namespace net2 {

class read_gate : public boost::enable_shared_from_this<read_gate> {
 public:
  // A few pieces of work waiting keep the peer's commands flowing while one is being done; more than that means the
  // peer sends faster than the agent works, and what it sends is better left in the kernel than in memory.
  static constexpr size_t hold_mark = 8;
  static constexpr size_t resume_mark = 2;

  // One piece of work; released when the last copy is destroyed.
  typedef boost::shared_ptr<void> ticket_t;

  static boost::shared_ptr<read_gate> create(boost::function<void()> resume);
  read_gate(const read_gate&) = delete;
  read_gate& operator=(const read_gate&) = delete;

  ticket_t take();
  // False while more than hold_mark tickets are out; a false answer arms the resume.
  bool open();
  size_t taken() const { return taken_; }

 private:
  explicit read_gate(boost::function<void()> resume) : resume_(std::move(resume)) {}
  void release();

  const boost::function<void()> resume_;
  std::atomic<size_t> taken_{0};
  // Set by an open() that said no, cleared by the release that calls resume_.
  std::atomic<bool> held_{false};
};

}  // namespace net2

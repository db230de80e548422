#pragma once

// The server protocol client's command machine: it decides for each command handed in whether it is written at
// once, held back, or dropped.
//
//   disconnected:        every command is dropped (its completion says not_delivered).
//   connected, ready:    a command awaiting no reply is written and counts as delivered; a command awaiting a reply
//                        is written and becomes the current command, and the machine is busy.
//   connected, busy:     every command is held back; the reply ends the wait (the current command counts as
//                        delivered) and the held-back commands are released, one delivery at a time.
//   connected, leaving:  STOP was written ahead (send_ahead), busy or not: the server reads nothing after it, so
//                        every command is held back for the next connection, and a reply that still comes ends
//                        the wait and releases none of them.
//
// The held-back queue takes entries at the front and releases them from the back; a delivery that is itself held
// back puts the entry it took aside back at the back. Commands awaiting replies, held back as A, B, C, D behind X,
// are therefore written X, A, C, B, D, one per reply; commands awaiting no reply all go at X's reply, in order.
// A command handed in again while it is still held back is held once, and so is a request equal to one held back
// (async_cmd::request_key: asked for on the server's notice of a change; held_key: asked for by the agent at every
// connection, held back since an earlier one): the later one counts as delivered unsent. A notice of a state told
// whole (held_key: CSTART and CEND of one process, INSTALLED, VIRUSBASES, BASESTATUS, AGENTSTATUS, ANF_STATE) takes
// the place of the one of its key held back, which counts as delivered unsent: what the server is told last is the
// same, and the re-reports of every connection hold nothing more. Requests made on notices held back are at most
// kMaxHeldNoticeRequests, whatever ids the server's notices name while its reply is awaited; and all commands held
// back at most kMaxHeldCommands of kMaxHeldBytes of wire text together, whatever local users have the agent report
// while the server withholds a reply. Past a bound the machine refuses the command: it is never sent, and its
// completion says not_delivered, so that a report of the message queue stays queued for the next connection (a
// CSTART is made again at each connection too; a refused CEND or state notice is not). Across ordinary reconnects
// the queue is kept and released in the next connection, and discard_held_back drops everything held (a new
// identity must not send the old one's reports).
//
// Threads: every operation may be called from any thread; all hold one recursive mutex, so an action may deliver
// further events on the same thread. Commands released during a delivery are destroyed only after the outermost
// delivery has unlocked, so no completion ever runs under the mutex: creators may hand commands in under locks
// of their own that their completions also take. Exceptions from a command's build or from the sink propagate to
// the caller; the state stays as it was before the event, and a held-back command that the delivery had taken out
// to run after it goes back to where it was.

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "net2/proto/a2s/async_cmd.h"
#include "net2/request_queue.h"

namespace net2 {
namespace proto {
namespace a2s {

// Far more than the applications a server configures; a server naming ever new ones while its reply is awaited
// would otherwise grow the held-back queue, and the scan each notice makes of it, without end.
constexpr std::size_t kMaxHeldNoticeRequests = 256;
// Far more than the agent holds on its own while a reply is awaited (a connection's requests and re-reports, a
// report of each queue of the message queue, a job report of each job of a schedule); releasing them at the reply
// takes a nested delivery each, so the count bounds that depth too. Their bytes: twice the largest report a queue
// keeps (an item of 16 MiB), so that such a report is held beside everything else the agent has to say.
constexpr std::size_t kMaxHeldCommands = 1024;
constexpr std::size_t kMaxHeldBytes = 32u << 20;

// What became of a command handed in.
enum class hand_in_t {
  taken,                 // written, held back, merged with one held back, or dropped while disconnected
  notice_requests_full,  // a request on a notice, refused at kMaxHeldNoticeRequests
  held_full,             // refused at kMaxHeldCommands or kMaxHeldBytes
};

// What the machine needs of the client.
class command_sink {
 public:
  virtual unsigned server_proto_major() = 0;
  virtual unsigned server_proto_minor() = 0;
  virtual void async_send(request_queue data) = 0;

 protected:
  ~command_sink() = default;
};

class command_machine {
 public:
  typedef boost::shared_ptr<async_cmd> cmd_ptr;

  // The sink must outlive the machine.
  explicit command_machine(command_sink& sink);
  // Releases the current and the held-back commands; their completions run here.
  ~command_machine();
  command_machine(const command_machine&) = delete;
  command_machine& operator=(const command_machine&) = delete;

  // The session was authorised; ignored while connected.
  void connected();
  // The authorised session ended: the current command is released, the held-back ones are kept.
  void disconnected();
  hand_in_t send_simple(const cmd_ptr& cmd);
  hand_in_t send_with_reply(const cmd_ptr& cmd);
  // Writes a command awaiting no reply at once, even while a reply is awaited, and leaves the connection: the
  // smart disconnect's STOP, since the reply may wait behind anything the server chose to send first. Dropped
  // while disconnected.
  void send_ahead(const cmd_ptr& cmd);
  // A reply handler has dealt with the reply to the current command; ignored while nothing is awaited.
  void got_reply();
  // Drops every held-back command unsent.
  void discard_held_back();

  // The command awaiting its reply when it is a T; empty otherwise (nothing awaited, or another kind).
  template <class T>
  boost::shared_ptr<T> get_cur_cmd() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return boost::dynamic_pointer_cast<T>(op_);
  }

 private:
  enum class event_t { connected, disconnected, simple, with_reply, got_reply };
  struct entry_t {
    event_t event;
    cmd_ptr cmd;
    std::size_t bytes;    // of its wire text, once held back; 0 before
    unsigned connection;  // the connection it was handed in during
  };
  class delivery_t;

  hand_in_t deliver(event_t event, const cmd_ptr& cmd);
  hand_in_t dispatch(const entry_t& entry);
  hand_in_t deliver_to_connected(entry_t entry);
  // True when the entry is to be held back as a new one, its bytes counted; false when it was refused (result says
  // why) or merged with one held back (result taken). Throws what the command's build throws.
  bool admit_to_held(entry_t& entry, hand_in_t& result);
  void hold_while_leaving(const entry_t& entry);
  // False when the entry was held back.
  bool handle(const entry_t& entry);
  bool is_held(const cmd_ptr& cmd) const;
  bool holds_same_request(const std::string& key) const;
  // The entry held back that the entry's held_key merges it with (see the text above), if any.
  std::deque<entry_t>::iterator held_same(const entry_t& entry);
  // The bytes of the command's wire text, built as it would be written now; throws what the build throws.
  std::size_t wire_bytes(async_cmd& cmd);
  void hold(const entry_t& entry, bool newest);
  entry_t take_oldest();
  std::size_t held_notice_requests() const;
  void write(async_cmd& cmd);
  void leave_connected();
  void release(cmd_ptr& cmd);

  command_sink& sink_;
  boost::recursive_mutex mutex_;
  // Everything below is guarded by mutex_.
  int depth_ = 0;
  bool connected_ = false;
  bool busy_ = false;
  bool leaving_ = false;
  unsigned connection_ = 0;  // counts the connections
  cmd_ptr op_;
  std::deque<entry_t> held_;
  std::size_t held_bytes_ = 0;  // the sum of the bytes of held_
  // References dropped during the current delivery, destroyed once the outermost delivery has unlocked.
  std::vector<cmd_ptr> released_;
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2

#pragma once

// The outgoing commands of the server protocol client. A command object keeps its values until the client's
// command machine sends it; only then does build make its wire text, after the machine stamped the server's
// protocol version into the object, so version-dependent texts and the current time are read at send time.
//
// Commands are held by boost::shared_ptr only. The creator holds the first reference, the client further ones while
// the command is queued, held back, sent or awaiting its reply. A command with a completion runs it exactly once,
// from its destructor, on whichever thread drops the last reference, with the outcome its flags give:
//   never finished (dropped while disconnected, lost with its connection, still held back) -> not_delivered;
//   written (no reply awaited), answered, or made unnecessary by a server capability         -> delivered;
//   answered with a refusal that a reply handler marked with refuse()                        -> refused.
// An exception thrown by a completion is logged at ERROR and goes no further.
//
// Threads: factories run on any thread; after the hand-over only the client touches the command, under its command
// mutex (stamping, build, the flags).

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

#include "net2/request_queue.h"

namespace net2 {
namespace proto {
namespace a2s {

enum class cmd_outcome { not_delivered, delivered, refused };

typedef boost::function<void(cmd_outcome)> completion_t;

class async_cmd {
 public:
  virtual ~async_cmd() = default;

  // The complete wire text, made anew at every call (a command may be sent again).
  virtual request_queue build() = 0;
  // True when no further command may be written before the server's reply to this one.
  virtual bool waits_for_reply() = 0;
  // The name of the reply the server sends; "" when any reply ends the wait, or none is awaited.
  virtual std::string reply_name() { return std::string(); }
  // A word of the server's capabilities that makes this command unnecessary; "" for none.
  virtual std::string suppressing_capability() { return std::string(); }
  // What a request for the server's current data made on the server's notice of a change asks for (its name and
  // parameters): an equal request still held back fetches the same data later, so the command machine holds it
  // once. "" for every other command.
  virtual std::string request_key() const { return std::string(); }
  // What a command that the machine may hold back stands for, such that one of that key held back says all that a
  // later one would: a notice of a state that a later notice tells whole (CSTART and CEND of one process, the
  // installed components, the bases and their status, the agent's status, the products' states), in whose place
  // the later one is held; a request for data that the agent makes at every connection, which the one held back
  // fetches when its turn comes (requests on notices have request_key instead). "" for every other command.
  virtual std::string held_key() const { return std::string(); }

  // Marks a negative answer of the server; the command still counts as finished once its reply is handled.
  void refuse() { refused_ = true; }
  cmd_outcome outcome() const;

  // True once the client has finished with the command; never goes back to false.
  bool done = false;
  // The server's protocol version, written just before each build; 10.10 selects the newest formats.
  unsigned int server_major = 10;
  unsigned int server_minor = 10;

 protected:
  // True when the stamped server version is newer than major.minor.
  bool server_newer_than(unsigned int major, unsigned int minor) const;

 private:
  bool refused_ = false;
};

// Base of the commands that report back to their creator: runs the completion from its destructor. The name is
// the one the failure line gives ("end", "virus", ...).
class completed_async_cmd : public async_cmd {
 public:
  completed_async_cmd(const char* name, completion_t completion);
  ~completed_async_cmd() override;

 private:
  const char* name_;
  completion_t completion_;
};

// A parameter the command writes byte for byte must already be in wire form. A CR or LF in it would end the command
// line early and turn the rest into a forged command, so it goes out escaped ("%L", "%R", "%N") and the error is
// logged naming the command.
std::string wire_verbatim(const char* command, const std::string& text);

}  // namespace a2s

// A command made of a name and one parameter text in wire form, written as "NAME text", awaiting no reply.
class simple_async_cmd : public a2s::async_cmd {
 public:
  simple_async_cmd(const char* name, std::string params, const char* capability, std::string held_key = "");

  request_queue build() override;
  bool waits_for_reply() override { return false; }
  std::string suppressing_capability() override { return capability_; }
  std::string held_key() const override { return held_key_; }

 private:
  const char* name_;
  std::string params_;
  const char* capability_;
  std::string held_key_;
};

}  // namespace proto
}  // namespace net2

#include "net2/proto/a2s/command_machine.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <utility>

namespace net2 {
namespace proto {
namespace a2s {

// Holds the mutex for one delivery. The outermost one hands the references released under the lock to its
// caller's vector, which is destroyed after the unlock.
class command_machine::delivery_t {
 public:
  delivery_t(command_machine& machine, std::vector<cmd_ptr>& released)
      : machine_(machine), released_(released), lock_(machine.mutex_) {
    ++machine_.depth_;
  }
  ~delivery_t() {
    if (--machine_.depth_ == 0) released_.swap(machine_.released_);
  }

 private:
  command_machine& machine_;
  std::vector<cmd_ptr>& released_;
  boost::lock_guard<boost::recursive_mutex> lock_;
};

command_machine::command_machine(command_sink& sink) : sink_(sink) {}

command_machine::~command_machine() = default;

void command_machine::connected() { deliver(event_t::connected, cmd_ptr()); }

void command_machine::disconnected() { deliver(event_t::disconnected, cmd_ptr()); }

hand_in_t command_machine::send_simple(const cmd_ptr& cmd) { return deliver(event_t::simple, cmd); }

hand_in_t command_machine::send_with_reply(const cmd_ptr& cmd) { return deliver(event_t::with_reply, cmd); }

void command_machine::send_ahead(const cmd_ptr& cmd) {
  std::vector<cmd_ptr> released;
  delivery_t delivery(*this, released);
  released_.push_back(cmd);
  if (!connected_) return;
  write(*cmd);
  cmd->done = true;
  leaving_ = true;
}

void command_machine::got_reply() { deliver(event_t::got_reply, cmd_ptr()); }

void command_machine::discard_held_back() {
  std::vector<cmd_ptr> released;
  delivery_t delivery(*this, released);
  for (entry_t& entry : held_) release(entry.cmd);
  held_.clear();
  held_bytes_ = 0;
}

hand_in_t command_machine::deliver(event_t event, const cmd_ptr& cmd) {
  std::vector<cmd_ptr> released;
  delivery_t delivery(*this, released);
  if (cmd) released_.push_back(cmd);
  return dispatch(entry_t{event, cmd, 0, connection_});
}

hand_in_t command_machine::dispatch(const entry_t& entry) {
  if (!connected_) {
    if (entry.event != event_t::connected) return hand_in_t::taken;
    connected_ = true;
    ++connection_;
    busy_ = false;
    leaving_ = false;
    return hand_in_t::taken;
  }
  if (entry.event == event_t::connected) return hand_in_t::taken;
  if (entry.event == event_t::disconnected) {
    leave_connected();
    return hand_in_t::taken;
  }
  return deliver_to_connected(entry);
}

hand_in_t command_machine::deliver_to_connected(entry_t entry) {
  const bool holding = busy_ || leaving_;
  // An entry taken from the queue to go after this delivery was admitted when it was held first (its bytes say so).
  hand_in_t result = hand_in_t::taken;
  if (holding && entry.event != event_t::got_reply && entry.bytes == 0 && !admit_to_held(entry, result)) {
    return result;
  }
  if (leaving_) {
    hold_while_leaving(entry);
    return hand_in_t::taken;
  }
  boost::optional<entry_t> taken;
  if (!held_.empty()) {
    taken = take_oldest();
    released_.push_back(taken->cmd);
  }
  bool handled;
  try {
    handled = handle(entry);
  } catch (...) {
    if (taken) hold(*taken, false);
    throw;
  }
  if (!taken) return hand_in_t::taken;
  // An action that ended the connection leaves the entry for the next one.
  if (!handled || !connected_) {
    hold(*taken, false);
    return hand_in_t::taken;
  }
  // Never refused: the entry taken was counted within the bounds while it was held.
  deliver_to_connected(*taken);
  return hand_in_t::taken;
}

bool command_machine::admit_to_held(entry_t& entry, hand_in_t& result) {
  // The client hands the same request objects in at every connection; one whose link dropped before its turn is
  // still held, and holding it twice would send it twice and grow the queue with every lost connection.
  if (is_held(entry.cmd)) return false;
  // The server's notices of a change (CONFIGCHANGED, RIGHTSCHANGED, ...) each ask for the current data again; one
  // request held back fetches it for all of them, so a server that repeats a notice without pause holds one
  // request, not one a notice. So does one that the agent made in an earlier connection for a request it makes at
  // every connection (within one connection each maker's request goes as made). The request not held counts as
  // delivered, as one a capability makes unnecessary.
  const std::string request = entry.cmd->request_key();
  const auto same = held_same(entry);
  if ((!request.empty() && holds_same_request(request)) ||
      (same != held_.end() && entry.event == event_t::with_reply)) {
    entry.cmd->done = true;
    return false;
  }
  if (!request.empty() && held_notice_requests() >= kMaxHeldNoticeRequests) {
    result = hand_in_t::notice_requests_full;
    return false;
  }
  const std::size_t bytes = wire_bytes(*entry.cmd);
  const std::size_t replaced = same != held_.end() ? same->bytes : 0;
  const std::size_t count = held_.size() + (same != held_.end() ? 0 : 1);
  if (count > kMaxHeldCommands || held_bytes_ - replaced + bytes > kMaxHeldBytes) {
    result = hand_in_t::held_full;
    return false;
  }
  if (same == held_.end()) {
    entry.bytes = bytes;
    return true;
  }
  // A notice of the state the one held back tells: the later one goes in its place.
  same->cmd->done = true;
  release(same->cmd);
  same->cmd = entry.cmd;
  same->bytes = bytes;
  held_bytes_ = held_bytes_ - replaced + bytes;
  return false;
}

void command_machine::hold_while_leaving(const entry_t& entry) {
  if (entry.event != event_t::got_reply) {
    hold(entry, true);
    return;
  }
  if (!busy_) return;
  op_->done = true;
  release(op_);
  busy_ = false;
}

bool command_machine::handle(const entry_t& entry) {
  if (busy_) {
    if (entry.event != event_t::got_reply) {
      hold(entry, true);
      return false;
    }
    op_->done = true;
    release(op_);
    busy_ = false;
    return true;
  }
  if (entry.event == event_t::simple) {
    write(*entry.cmd);
    entry.cmd->done = true;
  } else if (entry.event == event_t::with_reply) {
    release(op_);
    op_ = entry.cmd;
    write(*entry.cmd);
    busy_ = true;
  }
  return true;
}

bool command_machine::is_held(const cmd_ptr& cmd) const {
  return std::any_of(held_.begin(), held_.end(), [&cmd](const entry_t& entry) { return entry.cmd == cmd; });
}

bool command_machine::holds_same_request(const std::string& key) const {
  return std::any_of(held_.begin(), held_.end(), [&key](const entry_t& entry) {
    return entry.event == event_t::with_reply && entry.cmd->request_key() == key;
  });
}

std::deque<command_machine::entry_t>::iterator command_machine::held_same(const entry_t& entry) {
  const std::string key = entry.cmd->held_key();
  if (key.empty()) return held_.end();
  return std::find_if(held_.begin(), held_.end(), [&entry, &key](const entry_t& held) {
    const bool merges = entry.event == event_t::simple || held.connection != entry.connection;
    return merges && held.event == entry.event && held.cmd->held_key() == key;
  });
}

std::size_t command_machine::wire_bytes(async_cmd& cmd) {
  cmd.server_major = sink_.server_proto_major();
  cmd.server_minor = sink_.server_proto_minor();
  return std::max<std::size_t>(1, cmd.build().data_size());
}

void command_machine::hold(const entry_t& entry, bool newest) {
  if (newest) {
    held_.push_front(entry);
  } else {
    held_.push_back(entry);
  }
  held_bytes_ += entry.bytes;
}

command_machine::entry_t command_machine::take_oldest() {
  entry_t entry = std::move(held_.back());
  held_.pop_back();
  held_bytes_ -= entry.bytes;
  return entry;
}

std::size_t command_machine::held_notice_requests() const {
  return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const entry_t& entry) {
    return entry.event == event_t::with_reply && !entry.cmd->request_key().empty();
  }));
}

void command_machine::write(async_cmd& cmd) {
  cmd.server_major = sink_.server_proto_major();
  cmd.server_minor = sink_.server_proto_minor();
  sink_.async_send(cmd.build());
}

void command_machine::leave_connected() {
  connected_ = false;
  busy_ = false;
  leaving_ = false;
  release(op_);
}

void command_machine::release(cmd_ptr& cmd) {
  if (!cmd) return;
  released_.push_back(std::move(cmd));
  cmd.reset();
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2

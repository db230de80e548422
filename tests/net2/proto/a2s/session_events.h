#pragma once

// The session's outward events as one line each, the form the session probe prints:
//   result <code> <text> | progress <n> | credentials <id> <pw> | newbie_id <x> | violation <text> | disconnected
// Lines go to a sink function (called under the recorder's lock, in the order the events were raised) and are kept
// for the tests.

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net2/proto/a2s/session_layer.h"

namespace session_test_n {

class session_events_t {
 public:
  typedef std::function<void(const std::string&)> sink_t;

  explicit session_events_t(net2::proto::a2s::session_layer& session, sink_t sink = sink_t()) : sink_(sink) {
    using net2::proto::a2s::connection_errors;
    using net2::proto::a2s::connection_event;
    keep(session.on_connect_result.connect([this](connection_errors code, const char* text) {
      add("result " + std::to_string(code) + " " + text);
    }));
    keep(session.on_connection_state_changed.connect(
        [this](connection_event event) { add("progress " + std::to_string(event)); }));
    keep(session.on_credentials.connect(
        [this](const char* id, const char* password) { add(std::string("credentials ") + id + " " + password); }));
    keep(session.on_newbie_id.connect([this](const char* id) { add(std::string("newbie_id ") + id); }));
    keep(session.sig_violation.connect([this](const char* text) { add(std::string("violation ") + text); }));
    keep(session.sig_disconnected.connect([this]() { add("disconnected"); }));
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // The lines that start with the prefix, in order.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  void keep(const boost::signals2::connection& connection) { connections_.emplace_back(connection); }
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    if (sink_) sink_(line);
  }

  sink_t sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  // Declared last: the slots are disconnected first when the recorder goes.
  std::vector<boost::signals2::scoped_connection> connections_;
};

}  // namespace session_test_n

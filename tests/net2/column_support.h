#pragma once

// What the tests of the layer column share: a sink that records every event of the transformation layer (with
// hooks to act from inside one), a record of the producers' callbacks, and a way to hold the io_service's only
// thread so that no completion runs until the test lets it.

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net2/layer_interfaces.h"
#include "net2/request_queue.h"
#include "tests/peers/stream_peer.h"

namespace column_test_n {

typedef boost::system::error_code error_code_t;
typedef std::pair<size_t, size_t> counts_t;

class sink_t : public net2::transformation_layer_events {
 public:
  void on_connected(const error_code_t& error) override {
    std::function<void(const error_code_t&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_.push_back(error);
      connect_threads_.push_back(std::this_thread::get_id());
      hook = on_connect_;
    }
    if (hook) hook(error);
  }
  void on_disconnected() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++disconnected_;
  }
  void on_data_arrived(net2::request_queue& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const net2::request_queue::request& r : data) {
      const boost::asio::const_buffer b = r;
      data_.append(static_cast<const char*>(b.data()), b.size());
    }
  }
  void on_violation(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    violations_.push_back(text);
  }
  void on_data_rcv(size_t received, size_t delivered) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rcv_.emplace_back(received, delivered);
  }
  void on_data_snd(size_t taken, size_t handed_down) override {
    std::function<void(size_t, size_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      snd_.emplace_back(taken, handed_down);
      hook = on_snd_;
    }
    if (hook) hook(taken, handed_down);
  }

  // A test clears the hooks it set before the objects they use go away.
  void set_on_connect(std::function<void(const error_code_t&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_connect_ = std::move(hook);
  }
  void set_on_snd(std::function<void(size_t, size_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_snd_ = std::move(hook);
  }

  std::vector<error_code_t> connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  std::vector<std::thread::id> connect_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connect_threads_;
  }
  int disconnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }
  std::string data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<std::string> violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
  }
  std::vector<counts_t> rcv() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rcv_;
  }
  // Each batch raises its event after handing the batch down, so a batch that completes at once may report
  // before the one that started it: in the order of the batches' sizes where several are in one test.
  std::vector<counts_t> snd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snd_;
  }
  std::vector<counts_t> sorted_snd() const {
    std::vector<counts_t> out = snd();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(const error_code_t&)> on_connect_;  // guarded by mutex_
  std::function<void(size_t, size_t)> on_snd_;            // guarded by mutex_
  std::vector<error_code_t> connected_;
  std::vector<std::thread::id> connect_threads_;
  int disconnected_ = 0;
  std::string data_;
  std::vector<std::string> violations_;
  std::vector<counts_t> rcv_;
  std::vector<counts_t> snd_;
};

// What each producer's callback reported, in order; written on any thread.
class outcomes_t {
 public:
  net2::request_queue::callback_t callback(int id) {
    return [this, id](bool sent) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.emplace_back(id, sent);
    };
  }
  std::vector<std::pair<int, bool>> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, bool>> values_;  // guarded by mutex_
};

inline net2::request_queue cloned(const std::string& text,
                                  net2::request_queue::callback_t callback = net2::request_queue::callback_t()) {
  return net2::request_queue::request::create_cloned(text.data(), text.size(), std::move(callback));
}

// Blocks the io_service's only thread until release (or destruction), so that nothing completes meanwhile.
class io_hold_t {
 public:
  explicit io_hold_t(boost::asio::io_service& io) {
    std::promise<void> started;
    std::shared_future<void> gate = gate_.get_future().share();
    boost::asio::post(io, [&started, gate] {
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
  }
  ~io_hold_t() { release(); }
  io_hold_t(const io_hold_t&) = delete;
  io_hold_t& operator=(const io_hold_t&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

inline bool wait_for(const std::function<bool()>& condition, int milliseconds = 5000) {
  return peers::stream_peer_t::wait_until(condition, std::chrono::milliseconds(milliseconds));
}

inline std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace column_test_n

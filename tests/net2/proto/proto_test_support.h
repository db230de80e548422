#pragma once

// Helpers of the text protocol tests: a column stand-in that records what is sent and lets the test deliver bytes
// as received, and a recorder of the text protocol layer's signals.

#include <boost/make_shared.hpp>
#include <boost/signals2/connection.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net2/proto/lower_layer.h"
#include "tests/net2/queue_bytes.h"
#include "net2/proto/text_protocol_layer.h"
#include "net2/request_queue.h"

namespace proto_test_n {

using net2_test_n::bytes_of;

// Records sends and the layer's requests to close the connection; the rest of connection management is not used by
// the tests that take it.
class recording_lower_t : public net2::proto::lower_layer_iface {
 public:
  void set_events(const boost::shared_ptr<net2::transformation_layer_events>& events) override { events_ = events; }
  void async_send(net2::request_queue data) override { record(bytes_of(data)); }
  void async_send_add_filter(net2::request_queue data, const boost::shared_ptr<net2::outcoming_filter>&) override {
    record(bytes_of(data));
  }
  void async_connect(const std::string&) override { refuse(); }
  void async_connect_current() override { refuse(); }
  void async_connect_next() override { refuse(); }
  void attach(const net2::stream_socket_ptrs_variant&) override { refuse(); }
  void disconnect() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++disconnects_;
  }
  void add_incoming_filter(const boost::shared_ptr<net2::incoming_filter>&) override { refuse(); }
  void add_outcoming_filter(const boost::shared_ptr<net2::outcoming_filter>&) override { refuse(); }
  void pop_incoming_filter() override { refuse(); }
  void pop_outcoming_filter() override { refuse(); }
  void remove_all_filters() override { refuse(); }
  void set_idle_timeout(const boost::posix_time::time_duration&) override { refuse(); }
  void set_explore_settings(const net2::discovery::explorer_settings&) override { refuse(); }
  void get_stat(uint32_t&, uint32_t&, uint32_t&, uint32_t&) override { refuse(); }
  boost::shared_ptr<strand_t> get_strand() override { return boost::shared_ptr<strand_t>(); }
  std::string get_name() override { return "test"; }
  std::string get_name(bool, bool, bool) override { return "test"; }

  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t disconnects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }

 private:
  [[noreturn]] static void refuse() { throw std::logic_error("not used by this test"); }
  void record(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(bytes);
  }

  boost::weak_ptr<net2::transformation_layer_events> events_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;  // guarded by mutex_
  size_t disconnects_ = 0;         // guarded by mutex_
};

// The layer's signals as lines: "H seq name size params", "P expected received", "A seq name body",
// "V text", "C", "D". A body size that was not given is "-".
class recorder_t {
 public:
  explicit recorder_t(net2::proto::text_protocol_layer& layer) {
    typedef net2::proto::text_protocol_layer::params_range_t range_t;
    layer.sig_header_arrived.connect(
        [this](uint32_t seq, const std::string& name, boost::optional<unsigned int> size, const range_t& params) {
          add("H " + std::to_string(seq) + " " + name + " " + (size ? std::to_string(*size) : "-") + " " +
              std::string(params.begin(), params.end()));
        });
    layer.sig_body_piece_arrived.connect(
        [this](size_t expected, size_t received) {
          add("P " + std::to_string(expected) + " " + std::to_string(received));
        });
    layer.sig_all_arrived.connect([this](uint32_t seq, const std::string& name, boost::optional<unsigned int>,
                                         const range_t&, std::vector<char>& body) {
      add("A " + std::to_string(seq) + " " + name + " " + std::string(body.begin(), body.end()));
    });
    layer.sig_violation.connect([this](const char* text) { add(std::string("V ") + text); });
    layer.sig_connected.connect([this](const boost::system::error_code&) { add("C"); });
    layer.sig_disconnected.connect([this]() { add("D"); });
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Every line but the body pieces, whose count depends on how the stream was cut.
  std::vector<std::string> without_pieces() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line[0] != 'P') out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Delivers bytes to the layer as one received block.
inline void deliver(net2::proto::text_protocol_layer& layer, const std::string& bytes) {
  net2::request_queue data = net2::request_queue::request::create_cloned(bytes.data(), bytes.size(),
                                                                          net2::request_queue::callback_t());
  layer.on_data_arrived(data);
}

// Delivers bytes as deliver does; returns the text of the violation for which the layer closed the connection, or ""
// when it did not close it.
inline std::string deliver_to_violation(net2::proto::text_protocol_layer& layer, const recording_lower_t& lower,
                                        const recorder_t& recorder, const std::string& bytes) {
  const size_t closed = lower.disconnects();
  deliver(layer, bytes);
  if (lower.disconnects() == closed) return "";
  const std::vector<std::string> lines = recorder.lines();
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->compare(0, 2, "V ") == 0) return line->substr(2);
  }
  return "closed without a violation";
}

}  // namespace proto_test_n

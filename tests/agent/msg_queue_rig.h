#pragma once

// One run of the agent as far as the message queue sees it: a real cache directory, a real server protocol client
// (connected to tests/peers/fake_server.py when a test wants a server), and the queue. Shared by the queue's tests.

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/weak_ptr.hpp>

#include "agent/config.h"
#include "agent/connector.h"
#include "agent/hq_cache.h"
#include "agent/item_archive.h"
#include "agent/msg_queue.h"
#include "agent/msg_queue_journal.h"
#include "agent/msg_queue_records.h"
#include "fake_agent.h"
#include "fake_connector.h"
#include "net2/proto/a2s/client.h"
#include "tests/net2/queue_bytes.h"
#include "tests/peers/fake_server_process.h"
#include "tests/support/io_runner.h"
#include "tests/support/temp_dir.h"

namespace msg_queue_rig_n {

using peers::fake_server_process_t;
using test_support_n::temp_dir_t;

typedef stat_records_t stat_queue_t;
typedef conf_records_t conf_queue_t;
typedef jobx_records_t jobx_queue_t;

// Stands in for the connector: hands out a real client, for the tests that connect it, and lets the test raise the
// signals the queue listens to.
class test_connector_t : public fake_connector_t {
 public:
  explicit test_connector_t(boost::asio::io_service& io)
      : fake_connector_t(status_not_connected, net2::proto::a2s::client::create(io)) {}
};

inline std::string wire_of(const cmd_t& record) {
  const cmd_t::command_ptr command = record.make_command(net2::proto::a2s::completion_t());
  command->server_major = 2;
  command->server_minor = 18;
  std::string wire = net2_test_n::bytes_of(command->build());
  return wire.substr(0, wire.size() - 2);
}

inline bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

inline app_config_t config_of(const char* name, const char* value) {
  app_config_t config;
  config[name] = value;
  return config;
}

// The queue's waits made short: stop's bound as given, a line about failing writes at most every 400 ms, a held
// record written again every 20 ms.
inline msg_queue_options_t short_waits(std::chrono::milliseconds stop_wait = std::chrono::milliseconds(500)) {
  msg_queue_options_t options;
  options.stop_wait = stop_wait;
  options.failure_lines = std::chrono::milliseconds(400);
  options.store_retry = std::chrono::milliseconds(20);
  return options;
}

// One run of the agent as far as the queue sees it: the cache in dir, a client, the queue. A second run on the
// same directory is a restart.
class run_t {
 public:
  explicit run_t(const temp_dir_t& dir, const msg_queue_options_t& options = short_waits(),
                 run_mode_t mode = run_mode_t::daemon)
      : dir_(dir.path() + "/"), agent_(mode, true), connector_(new test_connector_t(agent_.io_service())) {
    config_.set_param("EnterpriseMode/CacheDir", "test", dir.path());
    cache_.reset(create_cache(&agent_, std::chrono::milliseconds(300)));
    queue_.reset(create_msg_queue(&agent_, options));
    agent_.attach<cache_t>(cache_.get());
    agent_.attach<connector_t>(connector_.get());
    agent_.attach<msg_queue_t>(queue_.get());
    cache_->configure(config_);
    queue_->init();
    queue_->configure(config_);
    queue_->set_started(true);
    runner_.reset(new test_support_n::io_runner_t(agent_.io_service()));
  }

  ~run_t() {
    if (!stopped_) stop();
    runner_.reset();
    // The stores the queue posted last hold references to it; they run before the io_service goes.
    agent_.io_service().restart();
    agent_.io_service().poll();
  }

  // The queue stops before the connector, so that the connection is still up during its wait, as in the agent.
  void stop() {
    stopped_ = true;
    queue_->stop();
    connector_->client()->disconnect();
    // The disconnect runs on the io thread and ends the connection once its STOP is answered or timed out; a run
    // torn down before that keeps the STOP, and through it the session, the client and the queue, alive forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client_ready() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Connects the client to the server and raises on_connected as the connector does after a success.
  void connect(const fake_server_process_t& server) {
    net2::proto::a2s::session_layer::connect_opts options;
    options.id = "station";
    options.password = "secret";
    options.compression = false;
    options.crypting = false;
    connector_->client()->async_connect(server.address(), options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connector_->client()->is_ready()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the client did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    agent_.io_service().post([this] { connector_->on_connected(); });
  }

  // Each returns once the queue's handler has run on the io thread, as the connector raises them.
  void drop_server_data() {
    on_io([this] { connector_->on_drop_server_data(); });
  }
  void logged_in() {
    on_io([this] { connector_->on_connected(); });
  }

  bool client_ready() const { return connector_->client()->is_ready(); }
  boost::weak_ptr<net2::proto::a2s::client> client() const { return connector_->client(); }
  msg_queue_t& queue() { return *queue_; }
  cache_t& cache() { return *cache_; }
  boost::asio::io_service& io() { return agent_.io_service(); }

  // The wire texts of the records a start would load from the item and its journal, in the container's order;
  // empty when there is neither. A journal that does not replay cleanly fails the test.
  template <class T>
  std::vector<std::string> stored(const char* name) {
    T container;
    std::string text;
    try {
      cache_->load(name, text);
      decode_item(text, container);
    } catch (const cache_item_missing_t&) {
    }
    drop_null_records(container);
    const journal_replay_t replay = replay_journal(dir_key_text(dir_), text,
                                                   read_journal_file(dir_ + name + journal_suffix), container);
    if (replay.torn || replay.stale || !replay.damage.empty()) {
      throw std::runtime_error(std::string("the journal of ") + name + " does not replay cleanly: " + replay.damage);
    }
    std::vector<std::string> out;
    for (const auto& record : container) out.push_back(wire_of(*record_of(record)));
    return out;
  }

 private:
  void on_io(const std::function<void()>& call) {
    std::promise<void> done;
    agent_.io_service().post([&] {
      call();
      done.set_value();
    });
    done.get_future().wait();
  }

  template <class P>
  static const P& record_of(const P& pointer) {
    return pointer;
  }
  static const boost::intrusive_ptr<conf_cmd_t>& record_of(const conf_queue_t::value_type& entry) {
    return entry.second;
  }

  const std::string dir_;
  config_t config_;
  fake_agent_t agent_;
  boost::intrusive_ptr<connector_t> connector_;
  boost::intrusive_ptr<cache_t> cache_;
  boost::intrusive_ptr<msg_queue_t> queue_;
  std::unique_ptr<test_support_n::io_runner_t> runner_;
  bool stopped_ = false;
};

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int count_starting(const std::vector<std::string>& texts, const std::string& prefix) {
  int count = 0;
  for (const std::string& text : texts) count += text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return count;
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace msg_queue_rig_n

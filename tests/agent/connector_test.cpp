/*
 * Drives a connector from configuration to shutdown with no real server behind it. The fixture
 * joins it to a fake agent, a memory cache and metaconfig data, and raises the signals of its
 * client and session by hand; ports that refuse and peers that stay silent give real attempts
 * something to meet. What the connector raises is noted as text in events_, partly from the io
 * thread, so tests usually configure, then call run(), then wait for a condition. The connector's
 * second is shortened to two milliseconds, which turns an hour's wait into 7.2 seconds.
 */
#include "agent/connector.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/exceptions.hpp>

#include "agent/amc_data.h"
#include "agent/config.h"
#include "agent/file_utils.h"
#include "agent/hq_cache.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s/client.h"
#include "tests/agent/fake_agent.h"
#include "tests/agent/memory_cache.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace a2s = net2::proto::a2s;
using peers::stream_peer_t;
using test_support_n::io_runner_t;
using test_support_n::temp_dir_t;

const std::string key_file = QUELT_TEST_SOURCE_DIR "/tests/peers/test_server.pub";
// The connector's "second" in these tests.
constexpr std::chrono::milliseconds unit(2);

// The text form in which the cache items are stored. A string is written with its length in front,
// as the 22 is for the word that follows it.
std::string archive_text(const std::string& fields) { return "22 serialization::archive 18 " + fields + "\n"; }
std::string string_archive(const std::string& text) {
  return archive_text(std::to_string(text.size()) + " " + text);
}
// Both strings carry their lengths: station-1 and secret-1 become "0 0 9 station-1 8 secret-1"
// after the header.
std::string login_archive(const std::string& id, const std::string& password) {
  return archive_text("0 0 " + std::to_string(id.size()) + " " + id + " " + std::to_string(password.size()) + " " +
                      password);
}
std::string expiry_archive(long long ticks) { return archive_text(std::to_string(ticks)); }

// A millisecond has 100000 ticks, so one tick is 10 nanoseconds. A negative argument gives a
// moment in the past.
long long now_plus_ms(long long ms) { return timestamp_t().ticks + ms * 100000; }

// The limit is real time, not scaled by unit, and only bounds a failing test: a condition that
// comes true earlier ends the wait.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return stream_peer_t::wait_until(condition, limit);
}

// A loopback port bound without listening: every connection to it is refused at once.
class refusing_port_t {
 public:
  refusing_port_t() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed structure leaves the port at 0, which asks the kernel for a free one;
    // getsockname() then tells which it chose, in network byte order.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  // Gives the port back. In configure(settings(refusing_port_t().port())) the temporary lives to
  // the end of the full expression, so the port stays reserved until configure() has returned.
  ~refusing_port_t() { ::close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_ = 0;
};

// Connector with a memory cache and metaconfig data declaring application 7 ("daemon"), driven through the signals
// of its client and session as the network would raise them.
class connector_test : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = install_capture_logger();
    make(run_mode_t::daemon);
  }
  void TearDown() override {
    // The runner goes before the connector that its handlers work on. The logger goes last,
    // because the connector may write to it until it is gone.
    runner_.reset();
    connector_.reset();
    if_logger_t::Log.replace(nullptr);
  }

  // Application 8 ("mail", components "mail" and "Other") is no scanner application; with_scanner adds one.
  void make(run_mode_t mode, bool with_scanner = false, thread_starter_t start_thread = start_detached_thread) {
    // Tests also call this midway to start over with a new agent and connector. The cache and the
    // logger are kept, so a test that needs a clean cache clears it, and log counts run on across
    // calls.
    runner_.reset();
    connector_.reset();
    clear_events();
    agent_.reset(new fake_agent_t(mode, true));
    // Has to be written before amc_->configure() below is pointed at the directory. With a
    // scanner, one file declares both applications.
    amc_dir_.write("suite.amc", std::string("application mail id 8 components mail Mail Other Other endcomponents "
                                            "endapplication\n") +
                                    (with_scanner ? "application scanner id 7 components scanner Scan endcomponents "
                                                    "endapplication\n"
                                                  : ""));
    amc_.reset(create_amc_data(agent_.get()));
    agent_->attach<amc_data_t>(amc_.get());
    agent_->attach<cache_t>(&cache_);
    config_t amc_config;
    amc_config.set_param("Agent/MetaConfigDir", "test", amc_dir_.path());
    amc_->configure(amc_config);
    connector_options_t options;
    // These options are what make the tests quick and controllable: every wait is counted in
    // units, and a test can pass its own way of starting threads in order to refuse one.
    options.second = unit;
    options.start_thread = std::move(start_thread);
    connector_.reset(create_connector(agent_.get(), options));
    agent_->attach<connector_t>(connector_.get());
    // Connected before configure() is called, since some signals are raised from within it.
    connector_->on_status.connect([this](connector_t::status_code code) { note("status " + std::to_string(code)); });
    connector_->on_drop_server_data.connect([this] { note("drop"); });
    connector_->on_first_connect_failed.connect([this] { note("first failed"); });
    connector_->on_connected.connect([this] { note("connected"); });
  }

  // The settings of a station that reaches the port; the warnings of the configuration are collected.
  config_t settings(unsigned port) {
    config_t config;
    config.set_param("EnterpriseMode/PublicKeyFile", "test", key_file);
    config.set_param("EnterpriseMode/ServerHost", "test", "127.0.0.1");
    config.set_param("EnterpriseMode/ServerPort", "test", std::to_string(port));
    config.set_param("EnterpriseMode/ComputerName", "test", "station");
    config.set_param("EnterpriseMode/CryptTraffic", "test", "no");
    config.set_param("EnterpriseMode/CompressTraffic", "test", "no");
    // The handler points at the fixture, so a configuration must not outlive it; the tests keep
    // theirs as locals.
    config.set_warning_handler([this](const std::string& text) { warnings_.push_back(text); });
    return config;
  }

  // A station known to this server: login, key digest and an expiry a day ahead.
  void known_station() {
    // With all of these in place configure() finds nothing to drop and no id to generate. A test
    // then removes or damages just the item it is about.
    cache_.items["pwd"] = login_archive("station-1", "secret-1");
    cache_.items["servers"] = string_archive(file_md5_hex(key_file));
    cache_.items["expiration"] = expiry_archive(now_plus_ms(24LL * 3600 * 1000));
    cache_.items["newbie-id"] = string_archive("0f0e0d0c-0b0a-0908-0706-050403020100");
  }

  // Until this is called nothing serves the io_service, so posted signals and attempts stay
  // queued. Tests use the gap to see what configure() raises by itself.
  void run() { runner_.reset(new io_runner_t(agent_->io_service())); }

  // Called on the test's thread for signals raised within configure() and on the io thread for
  // posted ones, hence the lock.
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy, so the caller compares without holding the lock. Two calls give two different
  // vectors: take begin and end from one held copy.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Waits for at least this many events; more may have arrived by the time the caller looks.
  bool wait_events(size_t count) {
    return wait_until([&] { return events().size() >= count; });
  }

  size_t logged(const std::string& text) const {
    size_t count = 0;
    // Adds 1 for each line that contains the text, however often it occurs in that line.
    for (const std::string& line : logger_->texts()) count += line.find(text) != std::string::npos;
    return count;
  }

  std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // The reference belongs to the current connector and must be fetched again after make().
  a2s::client& client() { return *connector_->client(); }
  a2s::session_layer& session() { return *connector_->client()->session(); }

  // Refers to the logger from install_capture_logger(). Tests that put a hook_logger_t in its
  // place do not call logged() afterwards.
  capture_logger_t* logger_ = nullptr;
  temp_dir_t amc_dir_;
  memory_cache_t cache_;
  // Declared before amc_ and connector_, which are built on it: members are destroyed in reverse
  // order, so the agent goes last of the three.
  std::unique_ptr<fake_agent_t> agent_;
  boost::intrusive_ptr<amc_data_t> amc_;
  boost::intrusive_ptr<connector_t> connector_;
  std::unique_ptr<io_runner_t> runner_;
  std::vector<std::string> warnings_;
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(connector_test, server_port_that_is_missing_zero_too_large_or_no_number_warns_and_takes_2193) {
  struct case_t {
    const char* value;  // nullptr: the key is missing
    const char* warning;
  };
  // 65535 is the highest port and passes without a warning, while 0 and 65536 lie just outside on
  // either side. The texts are searched for within the warning, so a row may give only part of it.
  const case_t cases[] = {
      {"0", "in test at parameter \"EnterpriseMode/ServerPort\": Value \"0\" out of range. Default value (2193) used."},
      {"65536",
       "in test at parameter \"EnterpriseMode/ServerPort\": Value \"65536\" out of range. Default value (2193) used."},
      {"x",
       "in test at parameter \"EnterpriseMode/ServerPort\": Value \"x\" is not a number. Default value (2193) used."},
      {"1,2", "Multiple values are not allowed. Default value (2193) used."},
      {nullptr, "Parameter not found: EnterpriseMode/ServerPort. Default value (2193) used."},
      {"65535", nullptr},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "missing");
    known_station();
    warnings_.clear();
    config_t config = settings(1);
    if (c.value) {
      // Replaces the port that settings() put in; "1,2" is split at the comma into two values.
      config.set_param("EnterpriseMode/ServerPort", "test", c.value);
    } else {
      config.entries().erase("EnterpriseMode/ServerPort");
    }
    connector_->configure(config);
    // Only the reading of the port matters here, so no attempt is wanted.
    connector_->stop_reconnecting();
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings_.empty());
      continue;
    }
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(c.warning), std::string::npos) << warnings_[0];
    make(run_mode_t::daemon);
  }
}

TEST_F(connector_test, missing_or_repeated_required_keys_fail_configure) {
  struct case_t {
    const char* key;
    const char* value;  // nullptr: missing
    const char* error;
  };
  // Host and key file have no default, so unlike a bad port they make configure() throw.
  const case_t cases[] = {
      {"EnterpriseMode/PublicKeyFile", nullptr, "Parameter not found: EnterpriseMode/PublicKeyFile"},
      {"EnterpriseMode/PublicKeyFile", "a,b", "Multiple values are not allowed"},
      {"EnterpriseMode/ServerHost", nullptr, "Parameter not found: EnterpriseMode/ServerHost"},
      {"EnterpriseMode/ServerHost", "a,b", "Multiple values are not allowed"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.value ? " twice" : " missing"));
    known_station();
    config_t config = settings(1);
    if (c.value) {
      // The comma in "a,b" makes two values of one key, which is what a key repeated in the file
      // leads to.
      config.set_param(c.key, "test", c.value);
    } else {
      config.entries().erase(c.key);
    }
    const std::string error = error_of([&] { connector_->configure(config); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(connector_test, unloadable_key_fails_a_daemon_without_scanner_and_otherwise_gives_status_5) {
  struct case_t {
    run_mode_t mode;
    bool with_scanner;
    bool fails;
  };
  // Only a daemon whose metaconfig data lacks a scanner application gives up. The other two rows
  // go on without a server connection.
  const case_t cases[] = {
      {run_mode_t::daemon, false, true}, {run_mode_t::daemon, true, false}, {run_mode_t::check_only, false, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.with_scanner ? " with scanner" : ""));
    make(c.mode, c.with_scanner);
    // The logger outlives make(), so lines of earlier rows have to be discounted.
    const size_t logged_before = logged("[Connector] Failed to load public key");
    known_station();
    config_t config = settings(1);
    config.set_param("EnterpriseMode/PublicKeyFile", "test", amc_dir_ / "no-such.pub");
    const std::string error = error_of([&] { connector_->configure(config); });
    const std::string text = "Failed to load public key (" + (amc_dir_ / "no-such.pub") + "): ";
    if (c.fails) {
      // Only the start is compared, up to the colon; the reason that follows comes from the failed
      // load.
      EXPECT_EQ(error.compare(0, text.size(), text), 0) << error;
      continue;
    }
    EXPECT_EQ(error, "no error");
    EXPECT_EQ(connector_->status(), connector_t::status_no_public_key);
    EXPECT_EQ(logged("[Connector] " + text), logged_before + 1);
    // The status is already set when configure() returns, but its signal is posted and needs the
    // io thread.
    run();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events(), std::vector<std::string>{"status 5"});
  }
}

TEST_F(connector_test, configure_drops_server_data_when_the_server_changed_the_login_is_missing_or_expiry_passed) {
  struct case_t {
    const char* name;
    std::function<void(memory_cache_t&)> change;
    bool drops;
    const char* log;
  };
  // A stored expiry of 0 and a missing one both mean that nothing expires. Doubt counts against
  // the cached data: a missing digest or an unreadable expiry leads to the drop just as a changed
  // key or a passed date does.
  const case_t cases[] = {
      {"same server, login, expiry ahead", [](memory_cache_t&) {}, false, nullptr},
      {"no expiry stored", [](memory_cache_t& cache) { cache.items.erase("expiration"); }, false, nullptr},
      {"expiry 0", [](memory_cache_t& cache) { cache.items["expiration"] = expiry_archive(0); }, false, nullptr},
      {"other key digest",
       [](memory_cache_t& cache) { cache.items["servers"] = string_archive(std::string(32, '0')); }, true, nullptr},
      {"no servers item", [](memory_cache_t& cache) { cache.items.erase("servers"); }, true,
       "[Connector] Was unable to verify if server changed: "},
      {"expiry passed", [](memory_cache_t& cache) { cache.items["expiration"] = expiry_archive(now_plus_ms(-1000)); },
       true, nullptr},
      {"damaged expiry", [](memory_cache_t& cache) { cache.items["expiration"] = "6666666666"; }, true,
       "[Connector] Failed to check expiration date, caches will be flushed"},
      {"no login", [](memory_cache_t& cache) { cache.items.erase("pwd"); }, true,
       "[Connector] Cannot read id and password (No such file: pwd). Agent starting in newbie mode"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    make(run_mode_t::daemon);
    cache_.items.clear();
    known_station();
    c.change(cache_);
    connector_->configure(settings(refusing_port_t().port()));
    connector_->stop_reconnecting();
    const std::vector<std::string> seen = events();
    // The drop is raised inside configure(), so it is there without run(), and it must come once
    // however many reasons apply.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "drop"), c.drops ? 1 : 0);
    // Whatever the row, the digest of the present key is left in the cache, ready for the next
    // comparison.
    EXPECT_EQ(cache_.items["servers"], string_archive(file_md5_hex(key_file)));
    if (c.log) {
      EXPECT_EQ(logged(c.log), 1u);
    }
  }
}

TEST_F(connector_test, passed_expiry_posts_status_12_and_still_connects_at_once) {
  refusing_port_t port;
  known_station();
  cache_.items["expiration"] = expiry_archive(now_plus_ms(-1000));
  connector_->configure(settings(port.port()));
  EXPECT_EQ(connector_->status(), connector_t::status_expired);
  // The drop has happened by now, while status 12 is still waiting in the queue.
  EXPECT_EQ(events(), std::vector<std::string>{"drop"});
  run();
  ASSERT_TRUE(wait_events(4));
  // The attempt after the expiry meets the refusing port, which accounts for the last two events.
  EXPECT_EQ(events(), (std::vector<std::string>{"drop", "status 12", "first failed", "status 4"}));
}

TEST_F(connector_test, expiry_timer_expires_a_disconnected_station_but_leaves_a_connected_one) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    // The attempt hangs on a silent peer, so only the test decides whether the station is connected.
    stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
    make(run_mode_t::daemon);
    known_station();
    connector_->configure(settings(peer.port()));
    run();
    // The raised result takes the place of a login granted by a server.
    if (connected) client().on_connect_result(a2s::conn_err_none, "connected successfully");
    // The expiry is a moment of the real clock, so these 300 milliseconds are not scaled by unit.
    // The 800 below leave ample time for a timer that should not act.
    client().on_expiration(static_cast<unsigned long long>(now_plus_ms(300)));
    const auto count = [&](const std::string& event) {
      const std::vector<std::string> seen = events();
      return std::count(seen.begin(), seen.end(), event);
    };
    // Unconnected, the expiry is waited for; connected, nothing may come in the time it would have taken.
    if (connected) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const long expected = connected ? 0 : 1;
    EXPECT_TRUE(wait_until([&] { return count("status 12") == expected && count("drop") == expected; }))
        << ::testing::PrintToString(events());
    EXPECT_EQ(connector_->status() == connector_t::status_expired, !connected);
  }
}

TEST_F(connector_test, expiration_is_stored_as_ticks_and_a_far_one_expires_nothing) {
  known_station();
  connector_->configure(settings(refusing_port_t().port()));
  client().on_expiration(6623804159900000000ULL);
  // The number goes into the cache unchanged, in ticks.
  EXPECT_EQ(cache_.items["expiration"], "22 serialization::archive 18 6623804159900000000\n");
  client().on_expiration(0);
  EXPECT_EQ(cache_.items["expiration"], expiry_archive(0));
  // Past the tick range: a timer this far ahead must not overflow into firing at once.
  client().on_expiration(~0ULL);
  // From here on the cache refuses the item. The connector may only log that, and the check at the
  // end covers this call too: no status 12 may come of it.
  cache_.failing_item = "expiration";
  client().on_expiration(5);
  EXPECT_EQ(logged("[Connector] Failed to store expiration data in cache: "), 1u);
  run();
  // Time for a timer that was wrongly set to fire at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<std::string> seen = events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "status 12"), 0);
}

TEST_F(connector_test, newbie_id_is_generated_once_and_a_refused_store_is_logged_not_thrown) {
  known_station();
  cache_.items.erase("newbie-id");
  connector_->configure(settings(refusing_port_t().port()));
  const std::string stored = cache_.items["newbie-id"];
  // The id is generated, so only its length can be checked: 36 characters behind their length.
  ASSERT_EQ(stored.size(), archive_text("36 " + std::string(36, 'x')).size()) << stored;
  // The second configure() finds the id in the cache and keeps it, so the item has been stored
  // once.
  connector_->configure(settings(refusing_port_t().port()));
  EXPECT_EQ(cache_.items["newbie-id"], stored);
  EXPECT_EQ(cache_.stores["newbie-id"], 1);

  cache_.items.erase("newbie-id");
  // Now the id can be generated but not saved, and configure() must go on regardless.
  cache_.failing_item = "newbie-id";
  EXPECT_EQ(error_of([&] { connector_->configure(settings(refusing_port_t().port())); }), "no error");
  EXPECT_EQ(logged("[Connector] Failed to store newbie id in cache: Failed to write file newbie-id"), 1u);
}

TEST_F(connector_test, export_run_without_login_fails) {
  make(run_mode_t::export_config);
  known_station();
  cache_.items.erase("pwd");
  // In the daemon a missing login only leads to newbie mode; an export has no use for that and
  // stops.
  EXPECT_EQ(error_of([&] { connector_->configure(settings(refusing_port_t().port())); }),
            "Cannot read id and password, config export is impossible in newbie mode");
}

TEST_F(connector_test, each_attempt_result_gives_its_status_and_raises_on_change_only) {
  struct case_t {
    uint32_t code;
    connector_t::status_code status;
    std::vector<std::string> raised;
  };
  // The rows build on each other, because a signal depends on the status before it. Code 2 maps to
  // the status that code 1 has just set and so raises nothing, whereas 99 maps to it again after
  // other statuses and does raise status 4. The first failure is reported once, with code 1. Codes
  // 4, 5, 6 and 8 also drop the server data, before the status is raised.
  const std::vector<case_t> cases = {
      {0, connector_t::status_connected, {"status 2", "connected"}},
      {1, connector_t::status_connect_error, {"first failed", "status 4"}},
      {2, connector_t::status_connect_error, {}},
      {3, connector_t::status_bad_signature, {"status 10"}},
      {4, connector_t::status_newbie_rejected, {"drop", "status 9"}},
      {5, connector_t::status_expired, {"drop", "status 12"}},
      {6, connector_t::status_blocked, {"drop", "status 13"}},
      {7, connector_t::status_already_logged_in, {"status 7"}},
      {8, connector_t::status_auth_failed, {"drop", "status 6"}},
      {99, connector_t::status_connect_error, {"status 4"}},
  };
  known_station();
  connector_->configure(settings(refusing_port_t().port()));
  connector_->stop_reconnecting();
  make(run_mode_t::daemon);  // a connector that never attempted by itself
  run();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.code);
    clear_events();
    // The cast lets 99 through, a value that has to be treated as an ordinary connect error.
    client().on_connect_result(static_cast<a2s::connection_errors>(c.code), "text");
    EXPECT_EQ(connector_->status(), c.status);
    // The signals are raised on the io thread. An event raised where none is due shows in the next case's list.
    EXPECT_TRUE(wait_until([&] { return events() == c.raised; })) << ::testing::PrintToString(events());
  }
  EXPECT_EQ(logged("[Connector] Unknown connection status"), 1u);
  // Ten rows less the successful one with code 0.
  EXPECT_EQ(logged("[Connector]: Connect error: text."), 9u);
}

TEST_F(connector_test, failed_attempts_are_retried_after_30_seconds_and_refusals_after_3600) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  known_station();
  connector_->configure(settings(peer.port()));
  run();
  ASSERT_TRUE(wait_until([&] { return peer.accepted() == 1; }));
  // Nothing comes: the attempt times out after 30 seconds, and only its own end brings the next one.
  ASSERT_TRUE(wait_until([&] { return logged("[Connector] Connection attempt timed out") == 1; }));
  // The line is logged before the status changes.
  EXPECT_TRUE(wait_until([&] { return connector_->status() == connector_t::status_connect_error; }));
  // Taken before the connections are closed, so the measured time cannot come out too short. The
  // tests check lower limits only, as a busy machine may always be later.
  const auto closed = std::chrono::steady_clock::now();
  peer.close_connections();
  ASSERT_TRUE(wait_until([&] { return peer.accepted() == 2; }));
  // 30 units are 60 milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 30 * unit);
  EXPECT_EQ(logged("[Connector] Will reconnect in 30 seconds."), 1u);

  // The second attempt still hangs when the refusal is raised, and the next attempt ends it: that attempt's own
  // end then comes as a result of its own, so the refusal's wait shows in when the next attempt starts.
  client().on_connect_result(a2s::conn_err_auth_failed, "authorization failed");
  const auto refused = std::chrono::steady_clock::now();
  // One such line is logged per attempt, so the third marks the start after the refusal. The wait
  // is 3600 units, 7.2 seconds, too close to the usual limit of ten.
  ASSERT_TRUE(wait_until([&] { return logged("[Connector] Connecting...") >= 3; }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - refused, 3600 * unit);
  EXPECT_EQ(logged("[Connector] Will reconnect in 3600 seconds."), 1u);
}

// Under a process limit no thread may be had for a lookup. Neither the reconfigure nor an attempt may end the agent
// for it: the check at configure is a failed lookup, and so is an attempt's, which is retried as a failed attempt is.
TEST_F(connector_test, a_lookup_that_gets_no_thread_fails_as_a_lookup_and_is_retried) {
  struct case_t {
    const char* name;
    std::function<void()> refuse;
  };
  const case_t cases[] = {
      {"std::system_error",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
      {"boost::thread_resource_error", [] { throw boost::thread_resource_error(EAGAIN, "no thread"); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The configure's check and the first attempt's lookup get no thread; the next attempt gets one.
    auto refusals = std::make_shared<std::atomic<int>>(2);
    make(run_mode_t::daemon, false, [refusals, refuse = c.refuse](std::function<void()> body) {
      // fetch_sub() returns the value before the subtraction: 2 and 1 refuse, and from 0 on the
      // thread is started.
      if (refusals->fetch_sub(1) > 0) refuse();
      start_detached_thread(std::move(body));
    });
    // A fresh logger per row keeps the counts below at exactly 1.
    logger_ = install_capture_logger();
    stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
    known_station();
    EXPECT_NO_THROW(connector_->configure(settings(peer.port())));
    EXPECT_EQ(logged("Cannot resolve address <127.0.0.1:" + std::to_string(peer.port()) +
                     ">: no thread for the lookup: "),
              1u);
    run();
    EXPECT_TRUE(wait_until([&] { return peer.accepted() == 1; })) << "no attempt after the failed one";
    EXPECT_EQ(logged("[Connector] Connect attempt failed: "), 1u);
    // Ends the io thread before the peer, a local of this round, is destroyed.
    runner_.reset();
  }
}

TEST_F(connector_test, lost_session_reconnects_after_one_second_and_registration_cancels_the_time_out) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  known_station();
  connector_->configure(settings(peer.port()));
  run();
  ASSERT_TRUE(wait_until([&] { return peer.accepted() == 1; }));
  // Raised by hand in place of a server's answer; for the connector it means that a registration
  // is under way, which shows as newbie status.
  session().on_connection_state_changed(a2s::conn_ev_verified);
  EXPECT_EQ(connector_->status(), connector_t::status_newbie);
  const size_t time_outs = logged("[Connector] Connection attempt timed out");
  // The same event again must raise nothing more, which the counts of 1 below confirm.
  session().on_connection_state_changed(a2s::conn_ev_verified);
  const auto count = [&](const std::string& event) {
    const std::vector<std::string> seen = events();
    return std::count(seen.begin(), seen.end(), event);
  };
  EXPECT_TRUE(wait_until([&] { return count("status 3") == 1 && count("drop") == 1; }))
      << ::testing::PrintToString(events());
  // Past the attempt's time-out, which the registration cancelled.
  std::this_thread::sleep_for(40 * unit);
  EXPECT_EQ(count("status 3"), 1);
  EXPECT_EQ(count("drop"), 1);
  EXPECT_EQ(logged("[Connector] Connection attempt timed out"), time_outs);
  EXPECT_EQ(connector_->status(), connector_t::status_newbie);

  // From here on only the events of the lost session count.
  clear_events();
  const auto lost = std::chrono::steady_clock::now();
  session().sig_disconnected();
  EXPECT_EQ(connector_->status(), connector_t::status_disconnected);
  ASSERT_TRUE(wait_until([&] { return peer.accepted() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, unit);
  // The new attempt then ends the registration that was still under way, whose failure follows.
  ASSERT_FALSE(events().empty());
  // Only the first event is fixed. What follows depends on how far the new attempt has got.
  EXPECT_EQ(events().front(), "status 1");
}

TEST_F(connector_test, after_stop_reconnecting_no_attempt_starts_and_results_raise_nothing) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  known_station();
  connector_->configure(settings(peer.port()));
  // Called before run(), so not even the attempt that configure() queued may go ahead.
  connector_->stop_reconnecting();
  run();
  client().on_connect_result(a2s::conn_err_transport, "refused");
  // The failed result is ignored altogether, whereas the lost session below still changes the
  // status but raises no signal.
  EXPECT_EQ(connector_->status(), connector_t::status_not_connected);
  session().sig_disconnected();
  EXPECT_EQ(connector_->status(), connector_t::status_disconnected);
  // A reconnect would come after one unit, so 100 units would show it.
  std::this_thread::sleep_for(100 * unit);
  EXPECT_EQ(peer.accepted(), 0u);
  EXPECT_TRUE(events().empty());
}

// Runs an action on the thread that logs a line containing the text, at the moment it is logged.
class hook_logger_t : public capture_logger_t {
 public:
  hook_logger_t(std::string text, std::function<void()> action) : text_(std::move(text)), action_(std::move(action)) {}
  void log(int level, const char* format, va_list args) override {
    std::string line;
    va_list copy;
    // Formatting uses up a va_list, and the base class needs args afterwards, so the search text
    // is made from a copy.
    va_copy(copy, args);
    str_vformat_to(line, format, copy);
    va_end(copy);
    // The line is recorded first, so it is in the log by the time the action runs.
    capture_logger_t::log(level, format, args);
    if (line.find(text_) != std::string::npos) action_();
  }

 private:
  const std::string text_;
  const std::function<void()> action_;
};

// The agent stops from its main thread while a worker starts an attempt. Here the stop comes at the worst moment:
// after the attempt passed its checks and before the client was asked to connect, and the disconnect it posts has
// already run on the other io thread, finding no connection yet.
TEST_F(connector_test, a_stop_while_an_attempt_starts_leaves_no_connection_behind) {
  stream_peer_t peer("127.0.0.1", stream_peer_t::silent);
  known_station();
  std::atomic<bool> hooked{false};
  std::atomic<bool> stopped{false};
  if_logger_t::Log.replace(new hook_logger_t("[Connector] Connecting...", [&] {
    // The action belongs to the first matching line only. The flag is atomic because two io
    // threads may log.
    if (hooked.exchange(true)) return;
    connector_->stop_reconnecting();
    connector_->stop();
    std::atomic<bool> disconnect_ran{false};
    // Queued behind the disconnect that stop() posted. Once this has run on the other io thread,
    // the disconnect has been taken from the queue too. The wait also keeps the local flag alive
    // for as long as the handler refers to it.
    agent_->io_service().post([&] { disconnect_ran = true; });
    while (!disconnect_ran) std::this_thread::yield();
    stopped = true;
  }));
  connector_->configure(settings(peer.port()));
  run();
  // The hook blocks one io thread inside the log call, so a second one has to run the posted
  // disconnect; without it the wait in the hook would not end.
  io_runner_t second_thread(agent_->io_service());
  ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
  // Gives a connection begun after the stop time to reach the peer, and one being closed time to
  // go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer.open_connections(), 0u) << "an attempt started after the stop still holds the server";
}

// A log write held by the file system (a stuck disk) must not hold the stop's first step: the reconnect's line is
// written once the connector's lock is let go.
TEST_F(connector_test, a_held_reconnect_line_does_not_hold_the_stop_of_reconnecting) {
  known_station();
  std::thread stopping;
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> returned_while_held{false};
  // The hook runs within the log call and so holds it up, as a stuck disk would, while another
  // thread tries to stop. If the connector's lock were held during the write, stop_reconnecting()
  // could return only after the hook's five seconds, and returned_while_held would stay false.
  if_logger_t::Log.replace(new hook_logger_t("[Connector] Will reconnect in 1 seconds.", [&] {
    stopping = std::thread([&] {
      connector_->stop_reconnecting();
      stop_returned = true;
    });
    returned_while_held = wait_until([&] { return stop_returned.load(); }, std::chrono::seconds(5));
  }));
  connector_->configure(settings(1));
  // No runner is started, so the handler, the log line and the hook all run on this thread, inside
  // this call. The thread object is therefore set when the next line looks at it.
  session().sig_disconnected();
  ASSERT_TRUE(stopping.joinable()) << "no reconnect line";
  // Needed before stopping goes out of scope, since destroying a joinable std::thread ends the
  // process.
  stopping.join();
  EXPECT_TRUE(returned_while_held.load()) << "the stop waited for the log write";
}

TEST_F(connector_test, an_ipv6_literal_host_is_connected_in_brackets) {
  stream_peer_t peer("::1", stream_peer_t::silent);
  known_station();
  config_t config = settings(peer.port());
  // An address with colons of its own cannot simply be followed by a colon and the port, so it has
  // to become [::1] first.
  config.set_param("EnterpriseMode/ServerHost", "test", "::1");
  connector_->configure(config);
  run();
  EXPECT_TRUE(wait_until([&] { return peer.accepted() == 1; }));
}

TEST_F(connector_test, granted_credentials_are_stored_in_the_daemon_only_and_goaway_changes_nothing) {
  struct case_t {
    run_mode_t mode;
    const char* id;
    bool stored;
  };
  // An id of GoAway is not taken as a login even in the daemon, and a check-only run leaves the
  // cache alone.
  const case_t cases[] = {
      {run_mode_t::daemon, "GoAway", false},
      {run_mode_t::daemon, "granted-7", true},
      {run_mode_t::check_only, "granted-7", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.id);
    make(c.mode);
    cache_.items.clear();
    known_station();
    // The station starts without a login, so an item found below can only come from
    // on_credentials().
    cache_.items.erase("pwd");
    connector_->configure(settings(refusing_port_t().port()));
    connector_->stop_reconnecting();
    session().on_credentials(c.id, "pass-7");
    // count() is used because operator[] would create the item it is asked for.
    EXPECT_EQ(cache_.items.count("pwd"), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(cache_.items["pwd"], login_archive("granted-7", "pass-7"));
    }
  }
  // Affects what is stored through the cache. known_station() below writes to the map directly and
  // still works.
  cache_.failing_item = "pwd";
  make(run_mode_t::daemon);
  known_station();
  connector_->configure(settings(refusing_port_t().port()));
  session().on_credentials("granted-8", "pass-8");
  EXPECT_EQ(logged("[Connector] Failed to store new credentials in cache: "), 1u);
}

TEST_F(connector_test, configurations_become_one_parameter_map_for_every_component) {
  std::vector<std::pair<std::set<app_comp_id_t>, app_config_t>> received;
  connector_->on_config.connect([&](const std::set<app_comp_id_t>& pairs, const app_config_t& config) {
    received.emplace_back(pairs, config);
  });
  known_station();
  connector_->configure(settings(refusing_port_t().port()));
  // Of the five calls only the second and the fourth reach on_config. The list holds names and
  // values in turn.
  client().on_config(0, 30, {"A", "1"});
  // Names are matched without regard to letter case: a repeats A, so one entry remains, with the
  // first spelling and the last value, 2.
  client().on_config(0, 8, {"A", "1", "a", "2"});
  // Three strings leave B without a value. The whole configuration is refused, including the
  // complete pair before it.
  client().on_config(0, 8, {"A", "1", "B"});
  // An empty list is valid and is passed on as an empty map.
  client().on_config(0, 8, {});
  client().on_config(0, 99, {"A", "1"});
  ASSERT_EQ(received.size(), 2u);
  const std::set<app_comp_id_t> mail = {{8, "mail"}, {8, "other"}};
  EXPECT_TRUE(received[0].first == mail);
  ASSERT_EQ(received[0].second.size(), 1u);
  EXPECT_EQ(to_plain_string(received[0].second.begin()->first), "A");
  EXPECT_EQ(received[0].second.begin()->second, "2");
  EXPECT_TRUE(received[1].second.empty());
  EXPECT_EQ(logged("[Connector] Invalid number of strings int config."), 1u);
  EXPECT_EQ(logged("[Connector] Failed to apply new config: Application id not found: 99"), 1u);
}

TEST_F(connector_test, scan_requests_pass_after_stop_reconnecting_but_rights_schedules_and_configs_do_not) {
  std::vector<std::string> seen;
  connector_->on_rights.connect([&](const rights_t&) { seen.push_back("rights"); });
  connector_->on_schedule.connect([&](const std::string& text) { seen.push_back("schedule " + text); });
  connector_->on_unix_escan.connect([&](const std::string& text) { seen.push_back("escan " + text); });
  connector_->on_interrupt_scan.connect([&](unsigned pid) { seen.push_back("interrupt " + std::to_string(pid)); });
  connector_->on_config.connect([&](const std::set<app_comp_id_t>&, const app_config_t&) { seen.push_back("config"); });
  known_station();
  connector_->configure(settings(refusing_port_t().port()));
  // Calls the client's signals directly; no runner is started, so everything lands in seen on this
  // thread and no lock is needed.
  const auto deliver = [&] {
    client().on_rights(rights_t());
    client().on_schedule("s");
    client().on_unix_escan("e");
    client().on_interrupt_scan(12);
    client().on_config(0, 8, {});
  };
  deliver();
  connector_->stop_reconnecting();
  deliver();
  // Five entries from the first delivery, then two from the one after the stop: both concern
  // scans.
  EXPECT_EQ(seen, (std::vector<std::string>{"rights", "schedule s", "escan e", "interrupt 12", "config", "escan e",
                                            "interrupt 12"}));
}

}  // namespace

#include "agent/http_stat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "fake_agent.h"
#include "tests/peers/http_peer.h"
#include "tests/support/capture_logger.h"

namespace {

using peers::http_reply;
using peers::http_request_t;
using std::chrono::milliseconds;

const char server_key[] = "StandaloneMode/StatisticsServer";
const char period_key[] = "StandaloneMode/StatisticsUpdatePeriod";
const char uuid_key[] = "StandaloneMode/UUID";

// No answer at all: the connection is closed after the request, a transport failure for the client.
const int no_answer = 0;
// The request is taken and never answered, until the test sets another code.
const int silent = 1;

std::string reason_of(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 500:
      return "Internal Server Error";
    case 593:
      return "Interval Too Short";
    default:
      return "Whatever";
  }
}

// The statistics server: records every request and answers with the code the test has set.
class stat_server_t {
 public:
  stat_server_t()
      : peer_([this](const http_request_t&) {
          while (code_ == silent) std::this_thread::sleep_for(milliseconds(5));
          const int code = code_.load();
          return code == no_answer ? std::string() : http_reply(code, reason_of(code), {}, "");
        }) {}
  ~stat_server_t() { code_ = 200; }

  void answer_with(int code) { code_ = code; }
  std::string url() const { return "http://" + peer_.address() + "/stat"; }
  std::vector<http_request_t> requests() const { return peer_.requests(); }

 private:
  std::atomic<int> code_{200};
  peers::http_peer_t peer_;
};

class http_stat_test : public ::testing::Test {
 protected:
  http_stat_test() : capture(install_capture_logger()) {
    config.set_warning_handler([this](const std::string& text) { warnings.push_back(text); });
  }

  ~http_stat_test() override { retire(); }

  // A fresh manager; the one before is stopped and its cancelled wait run, so no handler outlives it.
  void make(std::chrono::steady_clock::duration unit = milliseconds(1),
            std::chrono::milliseconds time_limit = post_time_limit) {
    retire();
    mgr.reset(create_http_stat_mgr(&agent, unit, time_limit));
  }

  void retire() {
    if (!mgr) return;
    mgr->stop();
    agent.io_service().restart();
    agent.io_service().run();
    mgr.reset();
  }

  void set(const std::string& key, const std::string& value) { config.set_param(key, "test", value); }

  // A manager posting to the test's server every 5 units, with the id "abc".
  void make_posting(std::chrono::steady_clock::duration unit = milliseconds(1)) {
    make(unit);
    set(server_key, server.url());
    set(period_key, "5");
    set(uuid_key, "abc");
    mgr->configure(config);
  }

  // Waits for the timer and runs its handler on this thread; returns the text of the error that left it, "" for
  // none. Fails the test when no wait was armed.
  std::string run_timer() {
    agent.io_service().restart();
    try {
      EXPECT_EQ(1u, agent.io_service().run_one()) << "the timer was not armed";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Runs the handler of a wait that a configure replaced; it must neither post nor fail.
  void drop_replaced_wait() {
    agent.io_service().restart();
    EXPECT_EQ(1u, agent.io_service().poll_one());
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : capture->texts())
      if (line == text) return true;
    return false;
  }

  void report(const std::vector<std::string>& names, uint32_t scanned, quelt::ipc::QuPeerUid user = 0u) {
    std::vector<quelt::velld::ObjectInfoEx> records;
    for (const std::string& name : names) records.push_back({"/obj", 0, "", name, 1, 0});
    mgr->add_viruses(records, user);
    mgr->add_scanned({{0, scanned}, {1, 1000}});
  }

  capture_logger_t* capture;
  stat_server_t server;
  fake_agent_t agent{run_mode_t::daemon};
  config_t config;
  std::vector<std::string> warnings;
  boost::intrusive_ptr<http_stat_mgr_t> mgr;
};

TEST_F(http_stat_test, posts_the_sums_of_the_period_as_one_form_and_then_starts_from_zero) {
  make_posting();
  report({"Test.Virus", "Other Name"}, 50);
  report({"Test.Virus"}, 7);
  EXPECT_EQ("", run_timer());

  const std::vector<http_request_t> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  const http_request_t& post = requests[0];
  EXPECT_EQ("POST", post.method);
  EXPECT_EQ("/stat", post.target);
  EXPECT_EQ("id=abc&total=3&list=Other%20Name,1,Test.Virus,2&scanned=57", post.body);
  EXPECT_EQ("quelt-agent/unix", post.header("User-Agent"));
  EXPECT_EQ("application/x-www-form-urlencoded", post.header("Content-Type"));
  EXPECT_EQ("no-cache", post.header("Cache-Control"));
  EXPECT_TRUE(logged("[HTTP stat mgr] http response is OK"));

  report({"Test.Virus"}, 0);
  EXPECT_EQ("", run_timer());
  ASSERT_EQ(2u, server.requests().size());
  EXPECT_EQ("id=abc&total=1&list=Test.Virus,1&scanned=0", server.requests()[1].body);
}

TEST_F(http_stat_test, nothing_is_posted_for_an_empty_period_and_the_timer_stays_armed) {
  make_posting();
  mgr->add_viruses({}, 0u);
  mgr->add_scanned({{1, 5}, {44, 9}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ("", run_timer());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(http_stat_test, without_a_server_reports_change_nothing_and_no_timer_runs) {
  make();
  set(server_key, "");
  mgr->configure(config);
  EXPECT_TRUE(logged("[HTTP stat mgr] Statistics server is not specified - will not send stat."));
  report({"Test.Virus"}, 3);
  agent.io_service().restart();
  EXPECT_EQ(0u, agent.io_service().run_one());

  set(server_key, server.url());
  set(period_key, "5");
  mgr->configure(config);
  EXPECT_EQ("", run_timer());
  EXPECT_TRUE(server.requests().empty()) << server.requests()[0].body;
}

TEST_F(http_stat_test, the_id_is_the_host_name_when_none_is_configured) {
  make();
  set(server_key, server.url());
  set(period_key, "5");
  mgr->configure(config);
  report({}, 1);
  EXPECT_EQ("", run_timer());
  ASSERT_EQ(1u, server.requests().size());
  char host[256] = {};
  ASSERT_EQ(0, gethostname(host, sizeof(host) - 1));
  EXPECT_EQ("id=" + std::string(host) + "&total=0&list=&scanned=1", server.requests()[0].body);
}

TEST_F(http_stat_test, unparsable_server_address_fails_the_configuration) {
  const std::string cases[] = {"ftp://127.0.0.1/stat", "http:///stat", "/stat"};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    make();
    set(server_key, url);
    try {
      mgr->configure(config);
      ADD_FAILURE() << "configured";
    } catch (const std::exception& e) {
      EXPECT_EQ("cannot parse url \"" + url + "\" at parameter \"StandaloneMode/StatisticsServer\"",
                std::string(e.what()));
    }
  }
}

// A failed post keeps its counts and scanned total: they ride with the next post, after the timer fired again.
TEST_F(http_stat_test, a_failed_post_loses_nothing_and_the_next_post_carries_both_periods) {
  struct case_t {
    const char* name;
    int code;
    std::string error;  // empty: any text from the client
  };
  const case_t cases[] = {
      {"server error", 500, "Server responded with code 500: Internal Server Error"},
      {"interval too short", 593, "Update interval too short. New interval: 10"},
      {"unanswered request", no_answer, ""},
      {"request held past the post's time limit", silent, "ran out of its time limit of 300 ms"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    stat_server_t failing_then_ok;
    make(std::chrono::microseconds(100), milliseconds(300));
    set(server_key, failing_then_ok.url());
    set(period_key, "5");
    set(uuid_key, "abc");
    mgr->configure(config);

    report({"Test.Virus", "Test.Virus"}, 57);
    failing_then_ok.answer_with(c.code);
    const std::string error = run_timer();
    if (c.error.empty()) {
      EXPECT_NE("", error);
    } else if (c.code == silent) {
      EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    } else {
      EXPECT_EQ(c.error, error);
    }
    const size_t failed_requests = failing_then_ok.requests().size();
    EXPECT_LE(1u, failed_requests);

    report({"Other Name", "Test.Virus"}, 3);
    failing_then_ok.answer_with(200);
    EXPECT_EQ("", run_timer());
    const std::vector<http_request_t> requests = failing_then_ok.requests();
    // The failed post may reach the peer more than once, and a copy that waited behind the held one only once the
    // peer answers again: what counts is that every request before the last is the failed post, and the last one
    // carries both periods.
    ASSERT_LE(failed_requests + 1, requests.size());
    for (size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_EQ(requests.front().body, requests[i].body) << i;
    EXPECT_EQ("id=abc&total=4&list=Other%20Name,1,Test.Virus,3&scanned=60", requests.back().body);

    EXPECT_EQ("", run_timer());
    EXPECT_EQ(requests.size(), failing_then_ok.requests().size()) << "posted again: " << requests.back().body;
  }
}

// The names are chosen by whoever reports and kept until a post gets through. However many new names one user or
// many users report, the names kept stay within their bounds, every infection reaches the total, and an honest
// user's names keep their own entries and counts.
TEST_F(http_stat_test, new_names_past_their_bounds_lose_no_count_nor_another_users_names) {
  struct flood_t {
    quelt::ipc::QuPeerUid user;
    size_t names;
  };
  struct case_t {
    const char* name;
    std::vector<flood_t> floods;
    size_t bound;  // of the flood's names kept
  };
  const quelt::ipc::QuPeerUid honest = 1000u;
  std::vector<flood_t> many_users;
  for (uid_t user = 2000; user < 2020; ++user) many_users.push_back({user, 300});
  const case_t cases[] = {
      {"one user past its own bound", {{2000u, 1000}}, stat_name_bytes_per_user},
      {"many users past the bound of all", many_users, stat_name_bytes},
      {"root past the bound of all", {{0u, 6000}}, stat_name_bytes},
      {"a peer of unknown user past the bound of all", {{quelt::ipc::QuPeerUid(), 6000}}, stat_name_bytes},
  };
  const std::string padding(1000, 'x');
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    stat_server_t posted;
    make(milliseconds(1));
    set(server_key, posted.url());
    set(period_key, "5");
    set(uuid_key, "abc");
    mgr->configure(config);

    report({"Test.Virus", "Test.Virus"}, 1, honest);
    uint64_t flooded = 0;
    for (const flood_t& flood : c.floods) {
      for (size_t first = 0; first < flood.names; first += 150) {
        std::vector<std::string> names;
        for (size_t i = first; i < std::min(flood.names, first + 150); ++i)
          names.push_back("flood-" + std::to_string(flood.user.value_or(99999)) + "-" + std::to_string(i) + padding);
        report(names, 0, flood.user);
        flooded += names.size();
      }
      report({"flood-" + std::to_string(flood.user.value_or(99999)) + "-0" + padding}, 0, flood.user);
      ++flooded;
    }
    report({"Test.Virus"}, 0, honest);
    EXPECT_EQ("", run_timer());
    ASSERT_EQ(1u, posted.requests().size());
    const std::string body = posted.requests()[0].body;

    EXPECT_NE(std::string::npos, body.find("&total=" + std::to_string(3 + flooded) + "&")) << body.substr(0, 80);
    const std::string list = body.substr(body.find("&list=") + 6, body.find("&scanned=") - body.find("&list=") - 6);
    EXPECT_EQ("Test.Virus,3,", list.substr(0, 13)) << "the honest user's count lost its name";
    size_t kept = 0;
    uint64_t listed = 0;
    for (size_t at = 0; at < list.size();) {
      const size_t comma = list.find(',', at);
      const size_t end = std::min(list.find(',', comma + 1), list.size());
      if (list.compare(at, 6, "flood-") == 0) ++kept;
      listed += std::stoull(list.substr(comma + 1, end - comma - 1));
      at = end + 1;
    }
    EXPECT_LT(0u, kept);
    EXPECT_LE(kept * (padding.size() + stat_name_entry_bytes), c.bound);
    EXPECT_TRUE(logged("[HTTP stat mgr] " + std::to_string(3 + flooded - listed) +
                       " infections are posted without their names: more new names were reported than are kept"));
  }
}

// The server chooses its reason phrase, length and bytes: the failed post's error, which the worker's line quotes,
// shows at most a line's share of it, as sent; the log's guard escapes its control bytes where the line is written.
TEST_F(http_stat_test, the_servers_reason_phrase_reaches_the_error_cut) {
  struct case_t {
    const char* name;
    std::string reason;
    std::string error;
  };
  const case_t cases[] = {
      {"90,000 bytes ending in a terminal escape", std::string(89996, 'R') + "\x1b[2J",
       "Server responded with code 500: " + std::string(1024, 'R') + "... (90000 bytes)"},
      {"control bytes and a backslash", "Bad \x1b[2J\x07 \\ end",
       "Server responded with code 500: Bad \x1b[2J\x07 \\ end"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    peers::http_peer_t peer([&c](const http_request_t&) { return http_reply(500, c.reason, {}, ""); });
    make();
    set(server_key, "http://" + peer.address() + "/stat");
    set(period_key, "5");
    set(uuid_key, "abc");
    mgr->configure(config);
    report({"Test.Virus"}, 1);
    EXPECT_EQ(c.error, run_timer());
  }
}

TEST_F(http_stat_test, interval_too_short_doubles_the_period_each_time) {
  const auto unit = milliseconds(20);
  make(unit);
  set(server_key, server.url());
  set(period_key, "10");
  mgr->configure(config);
  server.answer_with(593);
  report({"Test.Virus"}, 1);
  EXPECT_EQ("Update interval too short. New interval: 20", run_timer());

  // Timers never fire early: a wait of 15 units or more cannot be the old period of 10.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ("Update interval too short. New interval: 40", run_timer());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 15 * unit);

  // A configure replaces the doubled period by the configured one.
  mgr->configure(config);
  drop_replaced_wait();
  EXPECT_EQ("Update interval too short. New interval: 20", run_timer());
}

// The period shows in the doubled value that a 593 answer reports.
TEST_F(http_stat_test, update_period_outside_5_to_1000000_warns_and_gives_10) {
  struct case_t {
    const char* value;  // null: the key is missing
    bool warns;
    std::string warning;  // empty: any text ending as a default's warning does
    std::string doubled;
  };
  const std::string where = "in test at parameter \"StandaloneMode/StatisticsUpdatePeriod\": ";
  const case_t cases[] = {
      {"4", true, where + "Value \"4\" out of range. Default value (10) used.", "20"},
      {"5", false, "", "10"},
      {"1000000", false, "", "2000000"},
      {"1000001", true, where + "Value \"1000001\" out of range. Default value (10) used.", "20"},
      {"ten", true, "", "20"},
      {"6,7", true, "", "20"},
      {nullptr, true, "Parameter not found: StandaloneMode/StatisticsUpdatePeriod. Default value (10) used.", "20"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "missing" : c.value);
    make(std::chrono::nanoseconds(1));
    config.clear();
    set(server_key, server.url());
    if (c.value != nullptr) set(period_key, c.value);
    warnings.clear();
    mgr->configure(config);
    std::vector<std::string> period_warnings;
    for (const std::string& text : warnings)
      if (text.find("StatisticsProxy") == std::string::npos && text.find("UUID") == std::string::npos)
        period_warnings.push_back(text);
    server.answer_with(593);
    report({}, 1);
    EXPECT_EQ("Update interval too short. New interval: " + c.doubled, run_timer());
    if (!c.warns) {
      EXPECT_TRUE(period_warnings.empty()) << period_warnings[0];
    } else {
      ASSERT_EQ(1u, period_warnings.size());
      if (!c.warning.empty()) {
        EXPECT_EQ(c.warning, period_warnings[0]);
      }
      EXPECT_NE(std::string::npos, period_warnings[0].find(". Default value (10) used.")) << period_warnings[0];
    }
  }
}

TEST_F(http_stat_test, stop_cancels_the_wait_and_nothing_is_posted) {
  make_posting();
  report({"Test.Virus"}, 1);
  mgr->stop();
  agent.io_service().restart();
  agent.io_service().run();
  EXPECT_TRUE(server.requests().empty());
}

// The agent's io threads end only when no wait is left: a stop that lands while a post is in flight must not be
// followed by the handler arming the timer again.
TEST_F(http_stat_test, stop_during_a_post_leaves_no_timer_behind) {
  std::promise<void> request_seen;
  std::promise<void> stopped;
  std::shared_future<void> stopped_future = stopped.get_future().share();
  std::atomic<bool> first{true};
  peers::http_peer_t slow_server([&](const http_request_t&) {
    if (first.exchange(false)) {
      request_seen.set_value();
      stopped_future.wait();
    }
    return http_reply(200, "OK", {}, "");
  });
  make(milliseconds(1));
  set(server_key, "http://" + slow_server.address() + "/stat");
  set(period_key, "5");
  mgr->configure(config);
  report({"Test.Virus"}, 1);

  auto io_done = std::async(std::launch::async, [this] { agent.io_service().run(); });
  ASSERT_EQ(std::future_status::ready, request_seen.get_future().wait_for(std::chrono::seconds(20)));
  mgr->stop();
  stopped.set_value();
  const bool ran_dry = io_done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ran_dry) agent.io_service().stop();
  io_done.wait();
  EXPECT_TRUE(ran_dry) << "the timer was armed again after stop";
  EXPECT_EQ(1u, slow_server.requests().size());
}

// A loopback port whose listener never takes another connection: its queue is full, so a connection to it waits in
// the connect and no byte of a request goes out.
class unaccepting_port_t {
 public:
  unaccepting_port_t() : listener_(::socket(AF_INET, SOCK_STREAM, 0)), filler_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || filler_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::listen(listener_, 0) != 0 ||
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      throw std::runtime_error("cannot make a loopback port that takes no connection");
    }
    port_ = ntohs(address.sin_port);
  }
  ~unaccepting_port_t() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stat"; }

 private:
  int listener_;
  int filler_;
  unsigned short port_ = 0;
};

// The agent's stop and its reload wait for the io threads. A stop ends a post wherever it is; a reload ends one whose
// body has not gone out yet (a server that does not take the connection). Either gives the post's data back, with
// no error: the next post, after a configure, carries them.
TEST_F(http_stat_test, a_stop_or_a_reload_before_the_body_is_out_abandons_the_post_and_keeps_its_data) {
  struct case_t {
    const char* name;
    bool by_stop;
    const char* logged;
    size_t abandoned_posts_received;
  };
  const case_t cases[] = {
      {"stop after the body is out", true, "[HTTP stat mgr] Post abandoned: the agent is stopping", 1},
      {"reload while connecting", false, "[HTTP stat mgr] Post abandoned: the agent reloads its configuration", 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    unaccepting_port_t unaccepting;
    server.answer_with(silent);
    make_posting();
    if (!c.by_stop) {
      set(server_key, unaccepting.url());
      mgr->configure(config);
      drop_replaced_wait();
    }
    report({"Test.Virus"}, 5);
    const size_t before = server.requests().size();
    agent.io_service().restart();
    auto io_done = std::async(std::launch::async, [this] { agent.io_service().run_one(); });
    if (c.by_stop) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server.requests().size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
      ASSERT_EQ(before + 1, server.requests().size()) << "the post never reached the server";
      mgr->stop();
    } else {
      agent.set_reload_waiting(true);
    }
    const bool ended = io_done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server.answer_with(200);
    EXPECT_TRUE(ended) << "the post held its io thread";
    if (!ended) agent.io_service().stop();
    EXPECT_NO_THROW(io_done.get());
    EXPECT_TRUE(logged(c.logged));
    agent.set_reload_waiting(false);

    report({"Other Name"}, 1);
    set(server_key, server.url());
    mgr->configure(config);
    // The abandoned post armed the next wait itself, which the configure replaced.
    if (!c.by_stop) drop_replaced_wait();
    EXPECT_EQ("", run_timer());
    ASSERT_EQ(before + c.abandoned_posts_received + 1, server.requests().size());
    EXPECT_EQ("id=abc&total=2&list=Other%20Name,1,Test.Virus,1&scanned=6", server.requests().back().body);
  }
}

// A reload that comes once the server has the body would, by abandoning the post, send its counts again with the
// next one: the post runs to the server's late answer instead, and the reload's new server gets only what came since.
TEST_F(http_stat_test, a_reload_after_the_body_is_out_lets_the_post_end_and_each_count_reaches_a_server_once) {
  const auto answer_delay = std::chrono::seconds(3);
  peers::http_peer_t late_server([&](const http_request_t&) {
    std::this_thread::sleep_for(answer_delay);
    return http_reply(200, "OK", {}, "");
  });
  make_posting();
  set(server_key, "http://" + late_server.address() + "/stat");
  mgr->configure(config);
  drop_replaced_wait();
  report({"Test.Virus", "Test.Virus"}, 5);
  agent.io_service().restart();
  auto io_done = std::async(std::launch::async, [this] { agent.io_service().run_one(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (late_server.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(1u, late_server.requests().size()) << "the post never reached the server";
  agent.set_reload_waiting(true);
  const auto waiting_since = std::chrono::steady_clock::now();
  ASSERT_EQ(std::future_status::ready, io_done.wait_for(std::chrono::seconds(20))) << "the post never ended";
  EXPECT_NO_THROW(io_done.get());
  // The answer came a good while after the reload began to wait, far past the second an abandonment takes.
  EXPECT_GE(std::chrono::steady_clock::now() - waiting_since, answer_delay / 2);
  EXPECT_TRUE(logged("[HTTP stat mgr] http response is OK"));

  // The reload the post held back now configures the new server.
  agent.set_reload_waiting(false);
  set(server_key, server.url());
  mgr->configure(config);
  drop_replaced_wait();
  report({"Other Name"}, 1);
  EXPECT_EQ("", run_timer());
  ASSERT_EQ(1u, late_server.requests().size()) << "posted to the old server again";
  EXPECT_EQ("id=abc&total=2&list=Test.Virus,2&scanned=5", late_server.requests()[0].body);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("id=abc&total=1&list=Other%20Name,1&scanned=1", server.requests()[0].body);
}

TEST_F(http_stat_test, reports_from_many_threads_all_reach_the_server) {
  const int threads = 4;
  const int reports = 200;
  make_posting();
  auto io_done = std::async(std::launch::async, [this] { agent.io_service().run(); });
  std::vector<std::thread> reporters;
  for (int t = 0; t < threads; ++t) {
    reporters.emplace_back([this, t] {
      for (int i = 0; i < reports; ++i) report({"Test.Virus", "Thread" + std::to_string(t)}, 2);
    });
  }
  for (std::thread& reporter : reporters) reporter.join();

  const uint64_t expected_total = 2ull * threads * reports;
  auto sums = [this] {
    uint64_t total = 0;
    uint64_t scanned = 0;
    for (const http_request_t& request : server.requests()) {
      const std::string& body = request.body;
      total += std::stoull(body.substr(body.find("&total=") + 7));
      scanned += std::stoull(body.substr(body.find("&scanned=") + 9));
    }
    return std::make_pair(total, scanned);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sums().first < expected_total && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  mgr->stop();
  io_done.wait();
  EXPECT_EQ(std::make_pair(expected_total, expected_total), sums());
}

}  // namespace

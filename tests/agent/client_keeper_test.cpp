/*
 * Runs the client keeper inside a fake agent and checks what it tells the backend, the monitor and
 * the subscribed daemons. Calls on numbered connections go in through run() or straight to the
 * keeper; starts and ends come out in the backend's log, reload requests in the fake monitor, and
 * notices as four-byte events on real Unix sockets. The fake holder and server supply
 * configurations, rights and admissions, which the tests change between calls. make() builds
 * agent, backend and keeper anew, while holder, monitor and server keep their state for the whole
 * test.
 */
#include "agent/client_keeper.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/amc_data.h"
#include "agent/config.h"
#include "agent/data_holder.h"
#include "agent/escan.h"
#include "agent/monitor_client.h"
#include "agent/server.h"
#include "fake_agent.h"
#include "ipc/qu_peer_log_limit.h"
#include "tests/support/capture_logger.h"
#include "tests/support/listen_in_child.h"
#include "tests/support/poll_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::temp_dir_t;

// Writes "start <app> <pid> <user> k<kind> begin|again" and "end <app> <pid>" for what the keeper reports.
class recording_backend_t : public backend_t {
 public:
  void configure(const config_t&) override {}
  void check_config(uint32_t, const std::string&) override {}
  void save_config(uint32_t, const app_config_t&) override {}
  void report_infections(const std::vector<quelt::velld::ObjectInfoEx>&, const stat_source_t&) override {}
  void report_statistics(const stat_counters_t&, const stat_source_t&) override {}
  void child_started(uint32_t pid, const std::string& uuid, uint32_t app_id, const std::string& user,
                     const std::string& cmdline, bool started, int kind) override {
    // Kept by pid so that child_ended can tell whether an end names the same run as its start. A
    // mismatch puts " wrong uuid" into the log and so breaks the comparison of the whole list.
    uuids[pid] = uuid;
    claim_sizes.push_back({user.size(), cmdline.size()});
    log.push_back("start " + std::to_string(app_id) + " " + std::to_string(pid) + " " + user + " k" +
                  std::to_string(kind) + (started ? " begin" : " again"));
  }
  void child_ended(uint32_t pid, const std::string& uuid, uint32_t app_id, uint32_t value) override {
    log.push_back("end " + std::to_string(app_id) + " " + std::to_string(pid) +
                  (uuid == uuids[pid] ? "" : " wrong uuid") + (value == 0 ? "" : " value"));
    // Thrown after the entry is written, so the log shows the attempt even when the report fails.
    if (!end_error.empty()) throw std::runtime_error(end_error);
  }

  std::vector<std::string> log;
  std::vector<std::pair<size_t, size_t>> claim_sizes;  // user and command line of each start
  std::map<uint32_t, std::string> uuids;
  std::string end_error;
};

// Gives one fixed state, from which the keeper picks the kind of an enterprise scanner run; its
// other calls do nothing.
class fake_scanner_t : public scanner_t {
 public:
  explicit fake_scanner_t(int state) : state_(state) {}
  void configure(const config_t&) override {}
  int state() override { return state_; }
  void start_scan(const std::string&, const done_t&) override {}
  void abort_scan() override {}
  void on_server_scan(const std::string&) override {}
  void on_interrupt(unsigned) override {}

 private:
  int state_;
};

// The held configurations and rights, changed by the test; set_config merges as the real holder does.
class fake_holder_t : public data_holder_t {
 public:
  void configure(const config_t&) override {}
  boost::shared_ptr<const app_config_t> config(uint32_t app_id, const std::string& component) override {
    const auto found = configs.find(app_comp_id_t{app_id, to_ci_string(component)});
    // An absent pair and one made unreadable by the test fail with the same error. The lookup
    // ignores case, but unreadable is compared exactly, so it must have the spelling the keeper
    // asks with.
    if (found == configs.end() || unreadable == component) {
      throw std::runtime_error("No config for app " + std::to_string(app_id) + " and comp \"" + component + "\"");
    }
    // Each call gives a fresh copy. What the keeper got earlier stays as it was when a test edits
    // configs, and the difference between the two is what the notices depend on.
    return boost::make_shared<const app_config_t>(found->second);
  }
  void set_config(uint32_t app_id, const std::string& component, const app_config_t& parameters) override {
    configs[app_comp_id_t{app_id, to_ci_string(component)}].update(parameters);
  }
  boost::shared_ptr<const rights_t> rights() override {
    // No rights at all is an error, unlike a set of rights that is merely empty.
    if (!held_rights) throw std::runtime_error("No rights available");
    return boost::make_shared<const rights_t>(*held_rights);
  }
  void clear() override {}
  bool is_complete() override { return true; }
  void report_missing() override {}
  void load_from_cache() override {}
  void set_empty_monitor_configs() override {}
  void export_config(uint32_t) override {}

  std::map<app_comp_id_t, app_config_t> configs;
  boost::optional<rights_t> held_rights;
  std::string unreadable;
};

// Keeps each reload request as its set of pids, so a test sees both which daemons were named and
// how many requests there were.
class fake_monitor_t : public monitor_client_t {
 public:
  void configure(const config_t&) override {}
  void report_started() override {}
  void report_error() override {}
  void reload_components(const std::set<int>& pids) override { reloads.push_back(pids); }
  std::vector<std::set<int>> reloads;
};

// The local server as the keeper reaches it: its census of the peer users' connections. Counts the admissions it
// gives while they are held, refuses with refuse when that is set, and runs on_admit as it admits (outside the keeper
// lock, as the open does) and on_release as an admission is let go (where the notice socket has just been closed).
class fake_server_t : public server_t {
 public:
  void configure(const config_t&) override {}
  std::string address() const override { return std::string(); }
  bool pause() override { return true; }
  void drop_pause() override {}
  bool resume() override { return true; }
  boost::shared_ptr<void> admit_for_user(uid_t uid, std::string& refusal) override {
    // Noted before the refusal is decided, so refused requests are listed too, and an empty list
    // means that the census was not asked at all.
    uids.push_back(uid);
    if (!refuse.empty()) {
      refusal = refuse;
      return boost::shared_ptr<void>();
    }
    ++held;
    if (on_admit) on_admit();
    // The admission points at the server, but its deleter deletes nothing: it counts down and runs
    // the hook when the last copy goes. The server must therefore outlive each admission, which
    // the fixture ensures by releasing the keeper first.
    return boost::shared_ptr<void>(this, [this](void*) {
      --held;
      if (on_release) on_release();
    });
  }

  std::vector<uid_t> uids;
  std::string refuse;
  std::atomic<int> held{0};
  std::function<void()> on_admit;
  std::function<void()> on_release;
};

// A daemon's notice socket: accepts the agent's connection and reads what it writes.
class listener_t {
 public:
  explicit listener_t(const std::string& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts out zeroed and its last byte is left out of the copy, so the path always
    // ends in a zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind at " + path);
    }
    test_support_n::listen_in_child(fd_, 8);
  }
  ~listener_t() {
    close_peer();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

  // The bytes written to the accepted connection within a short wait.
  std::string received() {
    // The connection is accepted once and kept, so a later call reads on from where this one
    // stopped. An empty result means that nobody connected within 500 ms, that nothing came within
    // 100 ms, or that the connection ended without a byte.
    if (peer_ == -1 && wait_readable(fd_, 500)) peer_ = ::accept(fd_, nullptr, nullptr);
    std::string bytes;
    while (peer_ != -1 && wait_readable(peer_, 100)) {
      char buffer[64];
      const ssize_t n = ::read(peer_, buffer, sizeof buffer);
      // Zero is the end of the connection and a negative value an error. Without the break a
      // closed peer would stay readable and the loop would not end.
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }
  void close_peer() {
    // A connection still waiting to be accepted is taken and closed too; otherwise the agent's end
    // would stay open and not look dead. With peer_ back at -1, the next read accepts anew.
    if (peer_ == -1 && wait_readable(fd_, 0)) peer_ = ::accept(fd_, nullptr, nullptr);
    if (peer_ != -1) ::close(peer_);
    peer_ = -1;
  }

 private:
  static bool wait_readable(int fd, int ms) { return test_support_n::readable_within(fd, ms); }

  std::string path_;
  int fd_;
  int peer_ = -1;
};

rights_t rights_of(std::initializer_list<std::pair<d_uint64_t, d_uint64_t>> list) {
  rights_t rights;
  for (const auto& right : list) rights[right.first] = right.second;
  return rights;
}

// A notice is four bytes with the code in the last one: event(3) is 00 00 00 03. The length is
// passed because a plain C string would end at the first zero.
std::string event(uint32_t code) { return std::string("\0\0\0", 3) + static_cast<char>(code); }

app_config_t params(std::initializer_list<std::pair<const char*, const char*>> list) {
  app_config_t config;
  for (const auto& param : list) config[param.first] = param.second;
  return config;
}

// Applications 50 and 52 share the component quelt-icapd, which lets a test tell apart what
// depends on the application and what on the component. Ids 62, 110 and 111 are used by the tests
// without being declared here: an "i am" is recorded for them all the same, while a configuration
// is asked for declared pairs only.
const char amc_text[] =
    "application scanner id 7 components scan Scan quelt-monitor Monitor endcomponents endapplication\n"
    "application mail id 40 components mf Mf endcomponents endapplication\n"
    "application icap id 50 components quelt-icapd Icapd endcomponents endapplication\n"
    "application other id 52 components quelt-icapd Icapd endcomponents endapplication\n"
    "application tervin id 61 components tv Tv endcomponents endapplication\n";

// The keeper with its surroundings. Holder, monitor and server are plain members declared before
// the keeper, so they are still there when it is released, as is the temporary directory of the
// notice sockets. SetUp starts in standalone mode; a test that needs the enterprise mode calls
// make(true) itself.
class client_keeper_test : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = install_capture_logger();
    make(false);
  }
  void TearDown() override {
    // The probes are joined first, since a late one may still be inside a keeper call. The keeper
    // goes next and the logger last, so that a release can still write its lines.
    for (std::thread& probe : probes) probe.join();
    keeper.reset();
    if_logger_t::Log.replace(nullptr);
  }

  void make(bool enterprise) {
    // The old keeper is let go while the agent and the backend it works with still exist; both are
    // replaced just below.
    keeper.reset();
    agent.reset(new fake_agent_t(run_mode_t::daemon, enterprise));
    backend.reset(new recording_backend_t);
    agent->attach<backend_t>(backend.get());
    agent->attach<data_holder_t>(&holder);
    agent->attach<monitor_client_t>(&monitor);
    agent->attach<server_t>(&server);
    amc_dir.write("suite.amc", amc_text);
    amc.reset(create_amc_data(agent.get()));
    config_t config;
    config.set_param("Agent/MetaConfigDir", "test", amc_dir.path());
    amc->configure(config);
    agent->attach<amc_data_t>(amc.get());
    keeper.reset(create_client_keeper(agent.get()));
    keeper->init();
  }

  // Runs a script of keeper calls, one per line: "connect C", "close C", "iam C APP PID USER", "started APP PID",
  // "stopped APP", "reconnected", "mark" (writes "--" into the backend's log).
  void run(const std::vector<std::string>& script) {
    for (const std::string& line : script) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      int conn = 0;
      uint32_t app = 0, pid = 0;
      std::string user;
      // Each branch also needs its operands to parse, so a line with a missing number falls
      // through to the failure at the end and cannot pass as a step that did nothing.
      if (verb == "connect" && in >> conn) keeper->client_connected(conn);
      else if (verb == "close" && in >> conn) keeper->client_disconnected(conn);
      else if (verb == "iam" && in >> conn >> app >> pid >> user) keeper->identify_client(conn, app, pid, user, "cmd");
      else if (verb == "started" && in >> app >> pid) keeper->app_started(app, pid, "root", "cmd");
      else if (verb == "stopped" && in >> app) keeper->app_stopped(app);
      else if (verb == "reconnected") keeper->report_running_apps();
      else if (verb == "mark") backend->log.push_back("--");
      else FAIL() << "bad script line: " << line;
    }
  }

  // A subscription of a daemon of this process's own user.
  void subscribe(int conn, const std::string& path) {
    keeper->subscribe(conn, path, peer_credentials_t::of_this_process());
  }

  // Whether the call, made on another thread, gets through the keeper within the bound while the calling thread waits
  // for it: false when the calling thread holds the keeper lock. The other thread ends once the lock is free, and is
  // joined by TearDown.
  bool gets_through_beside(const std::function<void()>& call) {
    // The promise is shared with the thread because this function may return on its time-out while
    // the thread still waits for the lock. A local one would be gone when the thread came to set
    // it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> through = done->get_future();
    probes.emplace_back([call, done] {
      call();
      done->set_value();
    });
    // Five seconds are far more than a free lock needs. A held lock makes this return false
    // instead of hanging the test, as the caller then goes on and lets the lock go.
    return through.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : capture->texts())
      if (line == text) return true;
    return false;
  }
  // Serves lines whose end a test cannot know beforehand, such as the reason given for a dead
  // socket.
  bool logged_start(const std::string& prefix) const {
    for (const std::string& line : capture->texts())
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  capture_logger_t* capture = nullptr;
  temp_dir_t amc_dir;
  temp_dir_t dir;
  fake_holder_t holder;
  fake_monitor_t monitor;
  fake_server_t server;
  std::vector<std::thread> probes;
  std::unique_ptr<fake_agent_t> agent;
  boost::intrusive_ptr<recording_backend_t> backend;
  boost::intrusive_ptr<amc_data_t> amc;
  boost::intrusive_ptr<client_keeper_t> keeper;
};

TEST_F(client_keeper_test, running_application_records_start_and_end_once_per_run) {
  struct case_t {
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> reports;
  };
  // In the first script pids 100 and 101 are both alice, so they share the record of pid 100:
  // closing connection 1 reports nothing, and closing connection 2 ends pid 100, although that
  // instance left earlier. In the ICAP script the record comes from the monitor's report and bears
  // its user root; it ends only when the monitor and both connections have let go. Where one run
  // replaces another, the new start is reported before the old end.
  const case_t cases[] = {
      {"tervin merged per user, ended after the last instance",
       {"connect 1", "connect 2", "connect 3", "iam 1 61 100 alice", "iam 2 61 101 alice", "iam 3 61 102 bob",
        "close 1", "mark", "close 2", "close 3"},
       {"start 61 100 alice k2 begin", "start 61 102 bob k2 begin", "--", "end 61 100", "end 61 102"}},
      {"samba merged per exact id",
       {"connect 1", "connect 2", "connect 3", "iam 1 110 1 u", "iam 2 111 2 u", "iam 3 110 3 u", "close 1",
        "close 3", "close 2"},
       {"start 110 1 u k2 begin", "start 111 2 u k2 begin", "end 110 1", "end 111 2"}},
      {"ICAP before the monitor's start report gets no record, then joins it",
       {"connect 1", "iam 1 50 500 u", "mark", "started 50 500", "connect 2", "iam 2 50 501 u", "stopped 50",
        "close 1", "mark", "close 2"},
       {"--", "start 50 500 root k2 begin", "--", "end 50 500"}},
      {"a second \"i am\" replaces the run",
       {"connect 1", "iam 1 7 10 u", "iam 1 7 11 u", "close 1"},
       {"start 7 10 u k0 begin", "start 7 11 u k0 begin", "end 7 10", "end 7 11"}},
      {"two opened reports for one id keep the record",
       {"connect 1", "iam 1 7 10 u", "connect 1", "mark", "close 1"},
       {"start 7 10 u k0 begin", "--", "end 7 10"}},
      {"a second start report replaces the stored record",
       {"started 7 10", "started 7 11", "mark", "stopped 7"},
       {"start 7 10 root k2 begin", "start 7 11 root k2 begin", "end 7 10", "--", "end 7 11"}},
      {"a reconnect re-reports each live record once, without begin",
       {"started 50 9", "connect 1", "iam 1 50 10 u", "connect 2", "iam 2 7 11 u", "reconnected"},
       {"start 50 9 root k2 begin", "start 7 11 u k0 begin", "start 50 9 root k2 again", "start 7 11 u k0 again"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script needs a fresh backend, as the expected list is compared with its whole log.
    make(false);
    run(c.script);
    EXPECT_EQ(c.reports, backend->log);
  }
}

// Every connection and run record keeps its claimed texts, and every reconnection sends them again.
TEST_F(client_keeper_test, a_claimed_user_and_command_line_are_kept_cut_to_their_bounds) {
  const std::string long_cmdline(16u << 20, 'c');
  // A two-byte character across the bound is left out whole.
  const std::string cmdline_with_split_character = std::string(4095, 'c') + "\xC3\xA9" + "tail";
  struct case_t {
    const char* name;
    std::string user, cmdline;
    size_t kept_user, kept_cmdline;
    std::vector<std::string> lines;
  };
  // In the last case 4095 + 2 + 4 = 4101 bytes come in. Byte 4096 is the first half of the
  // two-byte character, so 4095 bytes are kept, while the log line names the bound of 4096.
  const case_t cases[] = {
      {"honest texts at the bounds", std::string(256, 'u'), std::string(4096, 'c'), 256, 4096, {}},
      {"a user of a mebibyte and a command line of 16 MiB", std::string(1u << 20, 'u'), long_cmdline, 256, 4096,
       {"[Client keeper] The user claimed for app 7 is cut from 1048576 to 256 bytes",
        "[Client keeper] The command line claimed for app 7 is cut from 16777216 to 4096 bytes"}},
      {"a character across the bound", "u", cmdline_with_split_character, 1, 4095,
       {"[Client keeper] The command line claimed for app 7 is cut from 4101 to 4096 bytes"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    // A new logger for each case, so that a cut logged earlier cannot count against a case that
    // expects no such line.
    capture = install_capture_logger();
    keeper->client_connected(1);
    keeper->identify_client(1, 7, 10, c.user, c.cmdline);
    // The monitor's report is the second way in for claimed texts and has to cut them just as the
    // "i am" does.
    keeper->app_started(40, 11, c.user, c.cmdline);
    keeper->report_running_apps();
    const std::pair<size_t, size_t> kept{c.kept_user, c.kept_cmdline};
    // Four claims: one start for the client of app 7, one for app 40 from the monitor, and each of
    // them again from report_running_apps. The repeated ones show that the stored copy is cut, not
    // merely the first report.
    EXPECT_EQ((std::vector<std::pair<size_t, size_t>>(4, kept)), backend->claim_sizes);
    stat_source_t source;
    keeper->get_stat_source(1, source);
    EXPECT_EQ(c.kept_user, source.user.size());
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    // The two sides must agree: a cut line appears exactly when the case expects one.
    EXPECT_EQ(c.lines.empty(), !logged_start("[Client keeper] The ")) << "a line for texts within their bounds";
  }
}

TEST_F(client_keeper_test, enterprise_scanner_kind_follows_the_scan_manager) {
  // Only state 2 gives kind 1. The other states and an agent without a scanner all give kind 3, so
  // a missing scan manager does not stop a run from being recorded.
  const struct {
    const char* name;
    int state;  // -1: no scan manager
    int kind;
  } cases[] = {{"server scan", 2, 1}, {"scheduled scan", 1, 3}, {"idle", 0, 3}, {"no scan manager", -1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    fake_scanner_t scanner(c.state);
    // make() has just built a new agent with no scanner attached, so skipping this is the case
    // without a scan manager.
    if (c.state >= 0) agent->attach<scanner_t>(&scanner);
    run({"connect 1", "iam 1 62 5 u"});
    EXPECT_EQ(std::vector<std::string>{"start 62 5 u k" + std::to_string(c.kind) + " begin"}, backend->log);
    // The scanner ends with this iteration, so the keeper that may ask it is released first.
    keeper.reset();
  }
}

TEST_F(client_keeper_test, stop_reports_every_end_in_enterprise_mode_and_nothing_in_standalone_mode) {
  for (const bool enterprise : {true, false}) {
    SCOPED_TRACE(enterprise);
    make(enterprise);
    run({"connect 1", "iam 1 7 10 u", "started 40 11"});
    // The two starts are dropped, so the comparison below sees just what stop() reports.
    backend->log.clear();
    keeper->stop();
    const std::vector<std::string> ends = {"end 7 10", "end 40 11"};
    // One run belongs to a connection and the other to the monitor's report. In enterprise mode
    // both are ended without their connection closing or the monitor reporting a stop.
    EXPECT_EQ(enterprise ? ends : std::vector<std::string>(), backend->log);
  }
}

// The stop reports the ends with the keeper lock let go: daemons closing meanwhile have their runs ended once each,
// by the one or the other.
TEST_F(client_keeper_test, clients_closing_while_the_keeper_stops_have_each_run_ended_once) {
  // The enterprise mode is needed, since in standalone mode stop() reports no ends and nothing
  // would compete with the closing thread.
  make(true);
  const int clients = 40;
  std::vector<std::string> expected;
  for (int conn = 1; conn <= clients; ++conn) {
    const std::string pid = std::to_string(100 + conn);
    run({"connect " + std::to_string(conn), "iam " + std::to_string(conn) + " 7 " + pid + " u"});
    expected.push_back("end 7 " + pid);
  }
  backend->log.clear();
  std::thread closing([&] {
    for (int conn = clients; conn >= 1; --conn) keeper->client_disconnected(conn);
  });
  keeper->stop();
  closing.join();
  std::vector<std::string> ends = backend->log;
  // The order in which the two sides end the runs differs from one test run to the next, so both
  // lists are sorted. Comparing them whole finds a lost end as well as a doubled one.
  std::sort(ends.begin(), ends.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, ends);
}

TEST_F(client_keeper_test, an_end_the_backend_refuses_is_logged_and_never_thrown_out_of_the_release) {
  run({"connect 1", "iam 1 7 10 u"});
  backend->end_error = "no server client to send CEND";
  // The end is reported as the closing connection lets go of its run. An exception there would
  // leave client_disconnected, so the backend's error has to stop at the log line.
  EXPECT_NO_THROW(run({"close 1"}));
  EXPECT_TRUE(logged("[Client keeper] Cannot report the end of app 7 (pid 10): no server client to send CEND"));
}

TEST_F(client_keeper_test, monitor_stop_of_an_application_never_started_only_warns) {
  // There is no record to end, so the backend must hear nothing; the warning is the only trace.
  run({"stopped 7"});
  EXPECT_TRUE(backend->log.empty());
  EXPECT_TRUE(logged("[Client keeper] Monitor reported application stop but no previous run was reported"));
}

TEST_F(client_keeper_test, operations_on_an_unknown_connection_throw_and_log) {
  // Connection 9 was never opened. The last call first stores a configuration for a declared pair,
  // so the unknown connection is the only thing left that can make it fail.
  const std::vector<std::function<void()>> calls = {
      [&] { keeper->identify_client(9, 7, 1, "u", "c"); },
      [&] { stat_source_t s; keeper->get_stat_source(9, s); },
      [&] { subscribe(9, "/nowhere"); },
      [&] { holder.configs[app_comp_id_t{7, "scan"}] = params({{"a", "1"}}); keeper->get_config(9, 7, "scan", false, 0); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      calls[i]();
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ("Invalid client ID requested", e.what());
    }
  }
  EXPECT_TRUE(logged("Internal error: invalid client ID"));
}

TEST_F(client_keeper_test, stat_source_comes_from_the_run_or_from_the_fetched_configurations) {
  holder.configs[app_comp_id_t{7, "scan"}] = params({{"a", "1"}});
  holder.configs[app_comp_id_t{40, "mf"}] = params({{"b", "2"}});
  // Connection 4 joins the record that connection 1 opened for alice. Connections 2 and 3 stay
  // unidentified, and only connection 2 goes on to fetch configurations.
  run({"connect 1", "connect 2", "connect 3", "iam 1 61 100 alice", "connect 4", "iam 4 61 101 alice"});
  keeper->get_config(2, 40, "mf", false, 0);
  keeper->get_config(2, 7, "scan", false, 0);

  // The same object is used for all three calls, so each call must overwrite what the one before
  // left: after alice, connection 2 has to turn the uuid into "0" and the user into "Unknown".
  stat_source_t source;
  keeper->get_stat_source(4, source);
  EXPECT_EQ(61u, source.app_id);
  EXPECT_EQ(backend->uuids[100], source.uuid) << "the shared record's run";
  EXPECT_EQ("alice", source.user);

  keeper->get_stat_source(2, source);
  // Connection 2 fetched for app 40 and then for app 7, and 7 is the one assumed. It is a guess,
  // so no run is named, and the log says so.
  EXPECT_EQ(7u, source.app_id);
  EXPECT_EQ("0", source.uuid);
  EXPECT_EQ("Unknown", source.user);
  EXPECT_TRUE(logged("No sure information about statistis source, assuming app=7 based on requested configs"));

  keeper->get_stat_source(3, source);
  EXPECT_EQ(0u, source.app_id);
  EXPECT_EQ("0", source.uuid);
  EXPECT_TRUE(logged("No information about statistics source."));
}

TEST_F(client_keeper_test, difference_is_against_what_this_connection_was_last_given) {
  holder.configs[app_comp_id_t{40, "mf"}] = params({{"A", "1"}, {"B", "2"}});
  run({"connect 1", "connect 2"});
  EXPECT_EQ(params({{"A", "1"}, {"B", "2"}}), *keeper->get_config(1, 40, "mf", true, 0)) << "first diff is whole";
  // Nothing changed since the last answer, so the difference is empty.
  EXPECT_EQ(app_config_t(), *keeper->get_config(1, 40, "mf", true, 0));
  // Against the {A=1, B=2} given before, A is unchanged and left out, C is new, and B is gone. A
  // removed parameter is sent with an empty value, since a bare omission would look like no
  // change.
  holder.configs[app_comp_id_t{40, "mf"}] = params({{"A", "1"}, {"C", "3"}});
  EXPECT_EQ(params({{"B", ""}, {"C", "3"}}), *keeper->get_config(1, 40, "mf", true, 0));
  EXPECT_EQ(params({{"A", "1"}, {"C", "3"}}), *keeper->get_config(2, 40, "mf", true, 0))
      << "the other connection was never given anything";
  EXPECT_EQ(params({{"A", "1"}, {"C", "3"}}), *keeper->get_config(1, 40, "mf", false, 0)) << "kind 1 is whole";
}

TEST_F(client_keeper_test, undeclared_pairs_are_refused_before_anything_changes) {
  run({"connect 1"});
  try {
    // The component mf is declared, but for app 40, so the pair as a whole must match. The holder
    // has nothing for it either and would complain in other words; the text expected below shows
    // that the declaration is checked first.
    keeper->get_config(1, 5, "mf", false, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Unknown application 5 or component \"mf\"", e.what());
  }
}

TEST_F(client_keeper_test, a_restarted_daemon_binds_to_the_monitors_record_but_never_its_monitor_component) {
  holder.configs[app_comp_id_t{7, "scan"}] = params({{"a", "1"}});
  holder.configs[app_comp_id_t{7, "quelt-monitor"}] = app_config_t();
  // The monitor's report opens the record of pid 70. Neither connection says "i am", so only the
  // pids 71 and 72 given with the fetches could bind them to that run.
  run({"started 7 70", "connect 1", "connect 2"});
  keeper->get_config(1, 7, "QUELT-MONITOR", false, 71);
  keeper->get_config(2, 7, "scan", false, 72);
  stat_source_t source;
  keeper->get_stat_source(1, source);
  // The upper-case name is still taken for the monitor component, so this connection stays without
  // a run although its app has a live record.
  EXPECT_EQ("0", source.uuid);
  keeper->get_stat_source(2, source);
  EXPECT_EQ(backend->uuids[70], source.uuid);
}

TEST_F(client_keeper_test, config_change_notifies_outdated_subscribers_and_reloads_through_the_monitor) {
  const app_comp_id_t mf{40, "mf"};
  holder.configs[mf] = params({{"A", "1"}, {"B", "2"}});
  listener_t a(dir.path() + "/a.sock"), b(dir.path() + "/b.sock");
  run({"connect 1", "connect 2", "connect 3"});
  keeper->get_config(1, 40, "mf", false, 0);
  keeper->get_config(2, 40, "mf", false, 0);
  // This connection gives a pid and never subscribes, so the only way to reach it is a reload
  // through the monitor. The other two give 0 and are told through their sockets.
  keeper->get_config(3, 40, "mf", false, 4242);
  subscribe(1, a.path());
  subscribe(2, b.path());

  holder.configs[mf] = params({{"A", "1"}, {"B", "5"}});
  // The second pair is neither held nor fetched by any connection; it must pass without an error
  // and without a notice.
  keeper->handle_configs_changed({mf, app_comp_id_t{7, "scan"}});
  EXPECT_EQ(event(1), a.received());
  EXPECT_EQ(event(1), b.received());
  EXPECT_EQ((std::vector<std::set<int>>{{4242}}), monitor.reloads) << "the unsubscribed daemon gave its pid";

  // Fetching the difference also brings the connection up to date, so the next change report
  // leaves it out. Connection 1 has not fetched and is told again, even though the configuration
  // did not change a second time.
  EXPECT_EQ(params({{"B", "5"}}), *keeper->get_config(2, 40, "mf", true, 0)) << "only the changed parameter";
  keeper->handle_configs_changed({mf});
  EXPECT_EQ(event(1), a.received()) << "A is still outdated";
  EXPECT_EQ("", b.received()) << "B is up to date";

  keeper->get_config(1, 40, "mf", false, 0);
  keeper->handle_configs_changed({mf});
  EXPECT_EQ("", a.received());
}

TEST_F(client_keeper_test, a_stored_config_notifies_the_others_but_not_the_sender) {
  const app_comp_id_t mf{40, "mf"};
  holder.configs[mf] = params({{"A", "1"}});
  listener_t a(dir.path() + "/a.sock"), b(dir.path() + "/b.sock");
  run({"connect 1", "connect 2"});
  keeper->get_config(1, 40, "mf", false, 0);
  keeper->get_config(2, 40, "mf", false, 0);
  subscribe(1, a.path());
  subscribe(2, b.path());
  // The sender already has A=9, as it sent it, so its stored copy must follow the change.
  // Otherwise it would be told to fetch its own values.
  keeper->set_config(2, 40, "mf", params({{"A", "9"}}));
  keeper->handle_configs_changed({mf});
  EXPECT_EQ(event(1), a.received());
  EXPECT_EQ("", b.received());
}

TEST_F(client_keeper_test, an_unreadable_pair_does_not_keep_other_daemons_from_their_notice) {
  holder.configs[app_comp_id_t{7, "scan"}] = params({{"a", "1"}});
  holder.configs[app_comp_id_t{40, "mf"}] = params({{"b", "1"}});
  listener_t a(dir.path() + "/a.sock"), b(dir.path() + "/b.sock");
  run({"connect 1", "connect 2"});
  keeper->get_config(1, 7, "scan", false, 0);
  keeper->get_config(2, 40, "mf", false, 0);
  subscribe(1, a.path());
  subscribe(2, b.path());
  holder.configs[app_comp_id_t{40, "mf"}] = params({{"b", "2"}});
  holder.unreadable = "scan";
  // Reading scan throws in the holder. The failure must end with that pair, leaving the subscriber
  // of mf with its notice and the one of scan without any.
  keeper->handle_configs_changed({app_comp_id_t{7, "scan"}, app_comp_id_t{40, "mf"}});
  EXPECT_EQ("", a.received());
  EXPECT_EQ(event(1), b.received());
}

TEST_F(client_keeper_test, rights_answer_held_ids_and_changes_notify_only_their_holders) {
  holder.held_rights = rights_t();
  (*holder.held_rights)[1] = 5;
  (*holder.held_rights)[2] = 0;
  (*holder.held_rights)[3] = 7;
  listener_t a(dir.path() + "/a.sock"), b(dir.path() + "/b.sock");
  run({"connect 1", "connect 2"});
  rights_t out;
  // Id 2 is held with the value 0 and must be in the answer, unlike id 9, which is not held at
  // all. What is given here is also what later changes are measured against.
  keeper->get_rights(1, {1, 2, 9}, out);
  EXPECT_EQ(rights_of({{1, 5}, {2, 0}}), out) << "id 9 is not held";
  rights_t other;
  keeper->get_rights(2, {3}, other);
  subscribe(1, a.path());
  subscribe(2, b.path());

  (*holder.held_rights)[2] = 1;
  // Right 2 went from 0 to 1. Connection 1 was given it and is told, while connection 2 holds only
  // right 3.
  keeper->handle_rights_changed();
  EXPECT_EQ(event(2), a.received());
  EXPECT_EQ("", b.received()) << "right 3 did not change";

  holder.held_rights->erase(3);
  keeper->handle_rights_changed();
  EXPECT_EQ("", b.received()) << "a vanished right does not count";
}

TEST_F(client_keeper_test, status_and_bases_events_reach_every_live_subscription_and_dead_ones_are_dropped) {
  listener_t a(dir.path() + "/a.sock"), b(dir.path() + "/b.sock");
  run({"connect 1", "connect 2", "connect 3"});
  subscribe(1, a.path());
  subscribe(2, b.path());
  // These codes concern every subscriber, so they go out without looking at what a connection has
  // fetched. Connection 3 has no subscription and must not disturb the others.
  keeper->common_handler(3);
  keeper->common_handler(5);
  EXPECT_EQ(event(3) + event(5), a.received());
  EXPECT_EQ(event(3) + event(5), b.received());

  // From here on writing to b fails. The first event finds that out, logs it and still reaches a;
  // the second shows that the agent has got past the loss.
  b.close_peer();
  keeper->common_handler(3);
  EXPECT_EQ(event(3), a.received());
  EXPECT_TRUE(logged_start("Socket " + b.path() + " is dead ("));
  keeper->common_handler(3);
  EXPECT_EQ(event(3), a.received()) << "the agent serves on after a dead listener";
}

TEST_F(client_keeper_test, only_a_successful_bases_update_sends_the_bases_event) {
  listener_t a(dir.path() + "/a.sock");
  run({"connect 1"});
  subscribe(1, a.path());
  const struct {
    bool bases_product, succeeded;
    std::string written;
  } cases[] = {{true, true, event(5)}, {true, false, ""}, {false, true, ""}, {false, false, ""}};
  // One socket serves all four cases. received() drains it each time, so an event sent in a wrong
  // case appears in that case and not in a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bases_product) + " " + std::to_string(c.succeeded));
    keeper->handle_update_done(c.bases_product, c.succeeded);
    EXPECT_EQ(c.written, a.received());
  }
}

TEST_F(client_keeper_test, subscribing_twice_to_one_path_keeps_one_socket) {
  listener_t a(dir.path() + "/a.sock");
  run({"connect 1"});
  subscribe(1, a.path());
  // The path is what identifies a subscription, so a second request for the same one is answered
  // by the log line alone.
  subscribe(1, a.path());
  EXPECT_TRUE(logged("[Client keeper] Requested subscription on the sameaddress: \"" + a.path() + "\", ignoring"));
}

TEST_F(client_keeper_test, a_notice_socket_is_closed_after_the_keeper_lock_and_gives_its_admission_back) {
  struct case_t {
    const char* name;
    std::function<void(const listener_t& other)> release;
    int admissions_left;
  };
  // A replaced subscription leaves one admission, that of the new socket; the other two ways leave
  // none.
  const case_t cases[] = {
      {"its connection closes", [this](const listener_t&) { run({"close 1"}); }, 0},
      {"a subscription to another path replaces it", [this](const listener_t& other) { subscribe(1, other.path()); },
       1},
      {"the keeper stops in enterprise mode", [this](const listener_t&) { keeper->stop(); }, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The enterprise mode is for the last case, where stop() has to release the socket.
    make(true);
    temp_dir_t sockets;
    listener_t a(sockets.path() + "/a.sock"), other(sockets.path() + "/other.sock");
    run({"connect 1"});
    subscribe(1, a.path());
    ASSERT_EQ(1, server.held.load());
    std::vector<bool> keeper_free;
    // Runs at the moment the admission is let go. It calls the keeper from another thread, which
    // can get through only if the releasing thread does not hold the keeper lock.
    server.on_release = [&] { keeper_free.push_back(gets_through_beside([&] { keeper->client_connected(99); })); };
    c.release(other);
    // The hook refers to locals of this iteration, and the keeper may release another admission
    // after they are gone, so it has to be removed here.
    server.on_release = nullptr;
    // A single true says two things: the release happened exactly once, and the lock was free when
    // it did.
    EXPECT_EQ(std::vector<bool>{true}, keeper_free) << "released under the keeper lock";
    EXPECT_EQ(c.admissions_left, server.held.load());
    // The next case replaces the keeper, so no probe may still be using it.
    for (std::thread& probe : probes) probe.join();
    probes.clear();
  }
}

TEST_F(client_keeper_test, a_subscription_connects_outside_the_lock_and_gets_what_was_posted_meanwhile) {
  listener_t a(dir.path() + "/a.sock"), b(dir.path() + "/b.sock");
  run({"connect 1"});
  subscribe(1, a.path());
  bool handled = false;
  // Runs while the second subscription is being opened, before it takes the place of the first,
  // and posts event 3 from another thread. If the open held the keeper lock, the post would time
  // out and handled would stay false.
  server.on_admit = [&] { handled = gets_through_beside([&] { keeper->common_handler(3); }); };
  subscribe(1, b.path());
  server.on_admit = nullptr;
  EXPECT_TRUE(handled) << "the open held the keeper lock";
  EXPECT_EQ(event(3), a.received()) << "the old subscription, live while the new one opened";
  EXPECT_EQ(event(3), b.received()) << "the event posted while it opened";
  // With the new socket in place the old one gets nothing more, so event 5 arrives at b alone.
  keeper->common_handler(5);
  EXPECT_EQ("", a.received());
  EXPECT_EQ(event(5), b.received());
}

TEST_F(client_keeper_test, a_refused_subscription_is_logged_with_the_path_and_the_peer_and_keeps_the_old_one) {
  const peer_credentials_t self = peer_credentials_t::of_this_process();
  const std::string self_text = "uid " + std::to_string(self.uid) + ", pid " + std::to_string(self.pid);
  struct case_t {
    const char* name;
    std::string census_refusal;
    peer_credentials_t subscriber;
    std::string line;  // after "Subscription to <path> refused for peer "
  };
  // The first subscriber is turned away by the census. The second has no known user, so there is
  // nobody to count connections for and the census must not be asked.
  const case_t cases[] = {
      {"over the user's connections", "64 connections of that user are open (limit 64)", self,
       self_text + ": 64 connections of that user are open (limit 64)"},
      {"a peer the kernel names no user of", "", peer_credentials_t(),
       "unknown (no kernel credentials): the kernel names no user of the peer"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    temp_dir_t sockets;
    listener_t a(sockets.path() + "/a.sock"), refused(sockets.path() + "/refused.sock");
    run({"connect 1"});
    subscribe(1, a.path());
    // The first subscription was admitted through the census as well; its entry is removed so that
    // only the refused attempt is looked at below.
    server.uids.clear();
    server.refuse = c.census_refusal;
    try {
      keeper->subscribe(1, refused.path(), c.subscriber);
      ADD_FAILURE() << "not refused";
    } catch (const subscription_refused_t&) {
    }
    server.refuse.clear();
    EXPECT_TRUE(logged("[Client keeper] Subscription to " + refused.path() + " refused for peer " + c.line));
    EXPECT_EQ(c.subscriber.known ? std::vector<uid_t>{self.uid} : std::vector<uid_t>(), server.uids);
    EXPECT_EQ("", refused.received()) << "connected";
    keeper->common_handler(3);
    EXPECT_EQ(event(3), a.received()) << "the old subscription";
    // The one admission still held belongs to the old subscription; the refused attempt must leave
    // none behind.
    EXPECT_EQ(1, server.held.load());
  }
}

// A user refused without pause writes its kind's burst and no more, while another user's refusal is still written.
TEST_F(client_keeper_test, refusals_of_one_user_without_pause_are_limited_and_leave_another_users_line) {
  make(false);
  temp_dir_t sockets;
  listener_t refused(sockets.path() + "/refused.sock");
  run({"connect 1"});
  server.refuse = "64 connections of that user are open (limit 64)";
  // Makes up kernel credentials for a given user, as a test process cannot connect under several
  // users at will.
  const auto subscriber = [](uid_t uid) {
    peer_credentials_t peer;
    peer.known = true;
    peer.uid = uid;
    peer.gid = uid;
    peer.pid = 4242;
    return peer;
  };
  const auto refuse = [&](uid_t uid) {
    try {
      keeper->subscribe(1, refused.path(), subscriber(uid));
      ADD_FAILURE() << "not refused";
    } catch (const subscription_refused_t&) {
    }
  };
  const auto refusals_of = [&](uid_t uid) {
    // The comma and the pid close the number, so one uid cannot match as the beginning of a longer
    // one.
    const std::string line = "refused for peer uid " + std::to_string(uid) + ", pid 4242";
    size_t count = 0;
    for (const std::string& text : capture->texts()) count += text.find(line) != std::string::npos;
    return count;
  };
  // The process's limiter remembers the users of an earlier run (a repeated test): each run takes users of its own.
  static uid_t unused_uid = 52001;
  const uid_t flooder = unused_uid++;
  const uid_t other = unused_uid++;
  // Forty attempts have to exceed the burst for the limit to show. The other user's refusal comes
  // last, when the first user's share is already used up, so it is written only if the shares are
  // kept apart.
  for (int i = 0; i < 40; ++i) refuse(flooder);
  refuse(other);
  EXPECT_EQ(quelt::ipc::QuPeerLogLimit::kBurst, refusals_of(flooder));
  EXPECT_EQ(1u, refusals_of(other));
}

TEST(icap_config_text, orders_logging_lines_first_and_appends_the_special_values) {
  struct case_t {
    const char* name;
    app_config_t config;
    std::string text;
  };
  // The prefix Icapd/ is dropped in any spelling: ICAPD/SysLogLevel becomes SysLogLevel and moves
  // up with LogFile, ahead of Alpha and Port. The three known underscore names add their bare
  // values in the order _MIME_RULES, _defs, _matches, whatever order they are given in; _other
  // vanishes.
  const case_t cases[] = {
      {"empty", app_config_t(), "[Icapd]\n"},
      {"logging first, prefix removed in any case",
       params({{"Icapd/Port", "1344"}, {"ICAPD/SysLogLevel", "3"}, {"LogFile", "/l"}, {"Alpha", "a"}}),
       "[Icapd]\nSysLogLevel = 3\nLogFile = /l\nAlpha = a\nPort = 1344\n"},
      {"special values after the lines, in fixed order; other underscores dropped",
       params({{"_matches", "M"}, {"_defs", "D"}, {"_MIME_RULES", "R"}, {"_other", "x"}, {"Z", "z"}}),
       "[Icapd]\nZ = z\nR\nD\nM\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const app_config_t result = icap_config_text(c.config);
    // The whole configuration becomes the single parameter _I, so the daemon must not also get the
    // separate parameters.
    ASSERT_EQ(1u, result.size());
    EXPECT_EQ(c.text, *result.find("_I"));
  }
}

TEST_F(client_keeper_test, icap_component_of_an_icap_application_gets_the_ini_text) {
  holder.configs[app_comp_id_t{50, "quelt-icapd"}] = params({{"Port", "1"}});
  holder.configs[app_comp_id_t{52, "quelt-icapd"}] = params({{"Port", "1"}});
  run({"connect 1"});
  // The component name is matched in any case, but the application decides as well: app 52 has the
  // same component and gets its parameters unchanged.
  EXPECT_EQ(params({{"_I", "[Icapd]\nPort = 1\n"}}), *keeper->get_config(1, 50, "Quelt-ICAPD", false, 0));
  EXPECT_EQ(params({{"Port", "1"}}), *keeper->get_config(1, 52, "quelt-icapd", false, 0));
}

}  // namespace

/*
 * Runs async_explore against responders on loopback and Unix sockets and checks what its handler
 * receives: a call with a record for an accepted answer, and a call without one as the end. The
 * handler runs on the io_service outside the test thread, so calls_t collects the calls under a
 * mutex while the test polls for the end. A test chooses the interval, the number of requests, the
 * request text and whether to stop at the first answer, then compares answers, timing or log
 * lines. The returned handle keeps the exploration alive, so it has to be held for as long as
 * calls are expected.
 */
#include "net2/discovery/explorer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/qu_passed_descriptors.h"
#include "kern/exception.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "tests/peers/datagram_responder.h"
#include "tests/peers/stream_peer.h"
#include "tests/support/capture_logger.h"
#include "tests/support/io_runner.h"
#include "tests/support/passed_descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using net2::discovery::explorer;
using peers::datagram_responder_t;
typedef boost::system::error_code error_code_t;
typedef datagram_responder_t::reply_t reply_t;

// One call of the handler, flattened to texts and values the tests can compare. Without a record
// it marks the end, and server, answer and asked keep their empty values.
struct call_t {
  bool has_record;
  std::string server;  // the record's endpoint text
  std::string answer;
  bool asked;  // the record's m_asked
  error_code_t error;
  std::chrono::steady_clock::time_point at;
};

// The server is a stream endpoint, TCP or Unix, although its answer came as a datagram. The
// pointer form of get returns null for the other type, which selects the Unix branch.
std::string server_text(const net2::detail::stream_endpoints_variant& server) {
  if (const auto* tcp = boost::get<net2::detail::tcp_endpoint_t>(&server)) {
    return net2::detail::ip::format_endpoint(*tcp, true, false, true);
  }
  return net2::detail::unx::format_endpoint(boost::get<net2::detail::unx_endpoint_t>(server), true, false, false);
}

// Collects every handler call of one exploration.
class calls_t {
 public:
  // The handler keeps a bare pointer to this object, so the object must outlive the exploration.
  // The tests declare it before the handle, and the handle is therefore destroyed first.
  net2::discovery::result_handler_t handler() {
    return [this](const boost::optional<explorer::record>& record, const error_code_t& error,
                  const boost::shared_ptr<explorer>&) {
      call_t call{static_cast<bool>(record), "", "", false, error, std::chrono::steady_clock::now()};
      if (record) {
        call.server = server_text(record->m_server);
        call.answer = record->m_answer;
        call.asked = record->m_asked;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    };
  }
  // Returns a copy, so callers go through it without holding the lock. The functions below use it
  // and must not lock the mutex themselves, as it is not recursive.
  std::vector<call_t> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // A call without a record counts as the end even if it carries an error, so tests that care
  // check the error separately.
  bool ended() const {
    for (const call_t& c : calls()) {
      if (!c.has_record) return true;
    }
    return false;
  }
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const call_t& c : calls()) {
      if (c.has_record) out.push_back(c.answer);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<call_t> calls_;
};

// The timeout is both the gap between requests and the wait after the last one, and retries is the
// total number of requests, the first included. Fields not set here keep their defaults.
net2::discovery::explorer_settings settings(std::chrono::milliseconds timeout, uint32_t retries,
                                            const std::string& request = std::string(), bool stop = false) {
  net2::discovery::explorer_settings s;
  s.m_timeout = boost::posix_time::milliseconds(timeout.count());
  s.m_retries = retries;
  s.m_request = request;
  s.m_stop_at_first = stop;
  return s;
}

// Five seconds leave room over the longest schedule waited for with this default, five requests
// 300 ms apart, which is 1.5 s.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  return peers::stream_peer_t::wait_until(condition, limit);
}

class explorer_test : public ::testing::Test {
 protected:
  explorer_test() : log(install_capture_logger(12)), runner(io) {}
  // The runner is stopped before the logger is removed, so that no handler is still running on it
  // and logging meanwhile.
  ~explorer_test() override {
    runner.stop();
    if_logger_t::Log.replace(nullptr);
  }
  // A case that skips or fails midway must not leave the pretended kernel to the tests after it.
  void TearDown() override { quelt::ipc::PretendKernelLacksPassRights(false); }

  // Port 0 is the index of the responder's first socket, the one the requests go to; answers from
  // other sockets come from other ports.
  net2::detail::udp_endpoint_t target(const datagram_responder_t& responder) const {
    return net2::detail::udp_endpoint_t(boost::asio::ip::make_address("127.0.0.1"), responder.port(0));
  }

  // Each exploration gets a strand of its own over the shared io_service, which keeps its handlers
  // from running at the same time.
  boost::shared_ptr<explorer> explore(const net2::detail::datagram_endpoints_variant& endpoint,
                                      const net2::discovery::explorer_settings& s, calls_t& calls) {
    return net2::discovery::async_explore(boost::make_shared<boost::asio::io_service::strand>(io), endpoint, s,
                                          calls.handler());
  }

  // Declared before the runner, which works on it, so that it is destroyed after the runner.
  boost::asio::io_service io;
  capture_logger_t* log;
  test_support_n::io_runner_t runner;
};

TEST_F(explorer_test, requests_go_out_on_schedule_and_the_end_comes_one_interval_after_the_last) {
  datagram_responder_t silent([](const std::string&, size_t) { return std::vector<reply_t>(); });
  calls_t calls;
  // Taken before the exploration starts, so the lower bounds below hold however late the first
  // request goes out.
  const auto start = std::chrono::steady_clock::now();
  auto handle = explore(target(silent), settings(200ms, 3), calls);
  ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
  const auto requests = silent.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].payload, "");
    const auto offset = requests[i].arrival - start;
    // Request i is due at i * 200 ms, that is at 0, 200 and 400 ms, and may be up to 150 ms late,
    // less than one interval. The end is due one interval after the last, at 600 ms.
    EXPECT_GE(offset, 200ms * i);
    EXPECT_LT(offset, 200ms * i + 150ms);
  }
  const std::vector<call_t> got = calls.calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].error);
  EXPECT_GE(got[0].at - start, 600ms);
  const std::string to = "udp/127.0.0.1:" + std::to_string(silent.port(0));
  std::vector<std::string> sends;
  for (const capture_logger_t::line_t& line : log->lines()) {
    // 29 is the length of the prefix compared; the two numbers have to change together.
    if (line.text.compare(0, 29, "[Discovery/Explorer] Send req") == 0) {
      EXPECT_EQ(line.level, 5);
      sends.push_back(line.text);
    }
  }
  EXPECT_EQ(sends, (std::vector<std::string>{"[Discovery/Explorer] Send request to " + to + ", 2 attemps left",
                                             "[Discovery/Explorer] Send request to " + to + ", 1 attemps left",
                                             "[Discovery/Explorer] Send request to " + to + ", 0 attemps left"}));
}

TEST_F(explorer_test, the_payload_is_exactly_the_request_text) {
  datagram_responder_t silent([](const std::string&, size_t) { return std::vector<reply_t>(); });
  calls_t calls;
  // The explicit length 4 keeps the zero byte and the x behind it, which a plain C string would
  // cut off.
  auto handle = explore(target(silent), settings(50ms, 1, std::string("Hq\0x", 4)), calls);
  ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
  ASSERT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(silent.requests()[0].payload, std::string("Hq\0x", 4));
}

TEST_F(explorer_test, answer_rules) {
  struct case_t {
    const char* name;
    std::string request;
    std::vector<reply_t> replies;  // all sent on the first request, in order
    std::vector<std::string> accepted;
    int accepted_from;  // the socket the record names
  };
  const std::string long_answer(300, 'L');
  // With an empty request, an answer is taken unless it starts with the bytes 00 00 or 00 01; a
  // lone zero byte is too short for that and passes. With a request text, the answer must equal it
  // apart from case. The first datagram decides for its sender, so a valid one after a refused one
  // from the same port changes nothing. Byte strings are built with a length because they contain
  // zeros.
  const case_t cases[] = {
      {"one zero byte", "", {{0, std::string(1, '\0')}}, {std::string(1, '\0')}, 0},
      {"00 00 is not a server", "", {{0, std::string("\0\0", 2)}}, {}, 0},
      {"00 01 is not a server", "", {{0, std::string("\0\1more", 6)}}, {}, 0},
      {"00 02 is a server", "", {{0, std::string("\0\2", 2)}}, {std::string("\0\2", 2)}, 0},
      {"01 00 is a server", "", {{0, std::string("\1\0", 2)}}, {std::string("\1\0", 2)}, 0},
      {"an empty answer to an empty request", "", {{0, ""}}, {""}, 0},
      {"the request text in another case", "hqs", {{0, "HQS"}}, {"HQS"}, 0},
      {"a longer text is another server", "hqs", {{0, "HQSX"}}, {}, 0},
      {"a shorter text is another server", "hqs", {{0, "HQ"}}, {}, 0},
      {"an empty answer is another server", "hqs", {{0, ""}}, {}, 0},
      {"a refused sender stays ignored", "", {{0, std::string("\0\0", 2)}, {0, "valid"}}, {}, 0},
      {"a repeated sender gives one record", "", {{0, "one"}, {0, "two"}}, {"one"}, 0},
      {"another port is a new sender", "", {{0, std::string("\0\0", 2)}, {1, "other"}}, {"other"}, 1},
      {"an answer over 256 bytes keeps its first 256", "", {{0, long_answer}}, {long_answer.substr(0, 256)}, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    datagram_responder_t responder([&](const std::string&, size_t index) {
      return index == 0 ? c.replies : std::vector<reply_t>();
    });
    calls_t calls;
    auto handle = explore(target(responder), settings(150ms, 1, c.request), calls);
    ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
    EXPECT_EQ(calls.answers(), c.accepted);
    for (const call_t& call : calls.calls()) {
      if (call.has_record) {
        // The record names the sender's address and port as a TCP endpoint, so the UDP port of the
        // answering socket is the one expected.
        EXPECT_EQ(call.server, "tcp/127.0.0.1:" + std::to_string(responder.port(c.accepted_from)));
      }
    }
    EXPECT_FALSE(calls.calls().back().error);
  }
}

// Hundreds of "not a server" datagrams from as many ports, ahead of the server's answer, must not use up the room
// for senders; nor may they make a server that was taken already and answers again count twice. The junk comes 100
// to a request, a burst that the explorer's receive buffer holds even before it reads any.
TEST_F(explorer_test, junk_from_more_senders_than_are_remembered_never_hides_a_server) {
  // Each of these replies leaves from a new socket and so from a new port, which makes every one a
  // sender not seen before.
  const std::vector<reply_t> junk(100, reply_t{datagram_responder_t::own_socket, std::string("\0\0", 2)});
  std::vector<reply_t> server_then_junk = {{0, "server"}};
  server_then_junk.insert(server_then_junk.end(), junk.begin(), junk.end());
  struct case_t {
    const char* name;
    std::vector<reply_t> first;  // the reply to the first request; junk follows at the second and third
    std::vector<reply_t> later;  // from the fourth request on
  };
  const case_t cases[] = {
      {"300 junk senders, then the server", junk, {{0, "server"}}},
      {"the server, 300 junk senders, the server again", server_then_junk, {{0, "server again"}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    datagram_responder_t responder([&](const std::string&, size_t index) {
      // The requests at index 0, 1 and 2 bring 100 junk datagrams apiece, 300 in all. The server's
      // later answer comes at index 3 and again at index 4, so the single record expected also
      // proves that it is not counted twice.
      return index == 0 ? c.first : index < 3 ? junk : c.later;
    });
    calls_t calls;
    auto handle = explore(target(responder), settings(300ms, 5), calls);
    ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
    EXPECT_EQ(calls.answers(), std::vector<std::string>{"server"});
  }
}

// Valid answers from more senders than an exploration takes, 100 to each request, and the server asked answering
// behind them from the second request on: one host's ports take a share of the room, many hosts take the whole room
// and no more, each sender counts once, and the endpoint asked is taken whatever came before it, once.
TEST_F(explorer_test, valid_answers_from_many_senders_take_a_bounded_room_and_the_endpoint_asked_always_has_its_place) {
  struct case_t {
    const char* name;
    int junk_socket;
    size_t junk_taken;
  };
  // From one host 8 senders are taken, from many hosts 64. The first request alone brings 100, so
  // the room is used up before the server answers.
  const case_t cases[] = {
      {"one host's ports", datagram_responder_t::own_socket, 8},
      {"as many hosts", datagram_responder_t::own_host, 64},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    datagram_responder_t responder([&](const std::string&, size_t index) {
      std::vector<reply_t> replies(100, reply_t{c.junk_socket, "junk"});
      // The server stays silent on the first request and answers the second and third, behind the
      // junk.
      if (index > 0) replies.push_back({0, "server"});
      return replies;
    });
    calls_t calls;
    auto handle = explore(target(responder), settings(300ms, 3), calls);
    ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
    // The junk taken comes first and the server last, in the order of arrival; the second answer
    // of the server adds nothing.
    std::vector<std::string> expected(c.junk_taken, "junk");
    expected.push_back("server");
    EXPECT_EQ(calls.answers(), expected);
    std::vector<std::string> asked;
    for (const call_t& call : calls.calls()) {
      // Just the record of the endpoint that was asked carries the mark, so one entry is expected
      // however much junk was taken.
      if (call.asked) asked.push_back(call.server);
    }
    EXPECT_EQ(asked, std::vector<std::string>{"tcp/127.0.0.1:" + std::to_string(responder.port(0))});
  }
}

TEST_F(explorer_test, stop_at_first_gives_the_record_then_the_end_and_no_further_request) {
  datagram_responder_t responder([](const std::string&, size_t) { return std::vector<reply_t>{{0, "here"}}; });
  calls_t calls;
  auto handle = explore(target(responder), settings(100ms, 3, "", true), calls);
  ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
  // The second and third request would go out at 100 and 200 ms. Waiting beyond the whole 300 ms
  // schedule shows that neither they nor a second end follow.
  std::this_thread::sleep_for(350ms);
  const std::vector<call_t> got = calls.calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].has_record);
  EXPECT_EQ(got[0].answer, "here");
  EXPECT_FALSE(got[1].has_record);
  EXPECT_FALSE(got[1].error);
  EXPECT_EQ(responder.requests().size(), 1u);
}

TEST_F(explorer_test, every_server_answers_once_then_the_end_at_the_end_of_the_schedule) {
  datagram_responder_t responder([](const std::string&, size_t) {
    return std::vector<reply_t>{{0, "first"}, {1, "second"}};
  });
  calls_t calls;
  auto handle = explore(target(responder), settings(100ms, 3), calls);
  ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
  EXPECT_EQ(calls.answers(), (std::vector<std::string>{"first", "second"}));
  // Three requests bring six answers, but two senders give two records, and the end makes the
  // third call.
  EXPECT_EQ(calls.calls().size(), 3u);
  EXPECT_EQ(responder.requests().size(), 3u);
}

TEST_F(explorer_test, releasing_the_handle_gives_no_end_signal) {
  datagram_responder_t silent([](const std::string&, size_t) { return std::vector<reply_t>(); });
  calls_t calls;
  auto handle = explore(target(silent), settings(100ms, 2), calls);
  ASSERT_TRUE(wait_for([&] { return silent.requests().size() == 1; }));
  handle.reset();
  // Without the release, the second request would come at 100 ms and the end at 200 ms, so 400 ms
  // of silence covers both.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(calls.calls().empty());
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(explorer_test, zero_retries_are_refused) {
  datagram_responder_t silent([](const std::string&, size_t) { return std::vector<reply_t>(); });
  calls_t calls;
  try {
    // The refusal is thrown from the call itself and does not pass through the handler, which must
    // stay unused.
    explore(target(silent), settings(100ms, 0), calls);
    FAIL() << "no error";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "retries count in settings cannot be zero");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(silent.requests().empty());
  EXPECT_TRUE(calls.calls().empty());
}

TEST_F(explorer_test, unix_datagram_exploration_is_answered_at_its_autobound_name) {
  test_support_n::temp_dir_t dir;
  datagram_responder_t responder([](const std::string&, size_t) { return std::vector<reply_t>{{0, "unix server"}}; },
                                 dir.path());
  calls_t calls;
  auto handle = explore(net2::detail::udx_endpoint_t(responder.path(0)), settings(100ms, 1, "unix server"), calls);
  ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
  EXPECT_EQ(calls.answers(), std::vector<std::string>{"unix server"});
  EXPECT_EQ(calls.calls().front().server, "unx/" + responder.path(0));
  // The directory holds the same two entries after the exploration, so the explorer's own socket
  // left no file there.
  EXPECT_TRUE(test_support_n::entries_of(dir.path()) == (std::set<std::string>{"a", "b"}));
}

// A datagram socket autobound to an abstract name, as a server's answering socket; -1 when it cannot be made.
int autobound_datagram_socket() {
  const int answering = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sa_family_t family = AF_UNIX;
  // Binding with an address that consists of the family alone makes Linux choose an abstract name.
  // If the socket could not be made, -1 falls through to the return below.
  if (answering != -1 && bind(answering, reinterpret_cast<const sockaddr*>(&family), sizeof(family)) != 0) {
    close(answering);
    return -1;
  }
  return answering;
}

// Sends the answer to the explorer from a socket of its own, as the user uid in a child where uid is not -1;
// returns the errno of the send (0 when it went).
int answer_as(uid_t uid, const sockaddr_un& explorer, socklen_t length, const std::string& answer,
              const std::vector<int>& passed) {
  if (uid == static_cast<uid_t>(-1)) {
    // Should this be -1, the send fails and its errno is returned to the caller, whose assertion
    // on the result then fails.
    const int answering = autobound_datagram_socket();
    const int sent = passed.empty() ? (sendto(answering, answer.data(), answer.size(), 0,
                                              reinterpret_cast<const sockaddr*>(&explorer), length) < 0 ? errno : 0)
                                    : test_support_n::SendWithDescriptors(
                                          answering, answer, passed, 0, reinterpret_cast<const sockaddr*>(&explorer),
                                          length);
    close(answering);
    return sent;
  }
  // Changing the user is irreversible for a process that gives up root, so it happens in a child.
  // This branch does not use the descriptors in passed; the cases with another user pass none.
  const pid_t child = fork();
  if (child == 0) {
    // The group is changed first, because after the user is given up the process may no longer
    // change its group.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(100);
    const int answering = autobound_datagram_socket();
    const bool sent = sendto(answering, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&explorer),
                             length) == static_cast<ssize_t>(answer.size());
    // The errno travels as the exit status, and _exit keeps the child from running the exit
    // handlers it inherited from the test process.
    _exit(sent ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Unix answer names the server the agent connects to and logs in at: it is taken from root or the agent's own user
// alone, and what its datagram passes never reaches the io_service's threads (the kernel refuses it, or the read
// takes it for the closer, which resets a passed socket at once).
TEST_F(explorer_test, a_unix_answer_is_taken_only_from_root_or_the_agents_user_and_passes_nothing) {
  const uid_t own = static_cast<uid_t>(-1);
  struct case_t {
    const char* name;
    uid_t sender;  // own: this process's user
    bool lacks;    // as on a kernel without SO_PASSRIGHTS
    bool passes;   // the answer passes a lingering socket
    bool taken;
  } cases[] = {
      {"the agent's user", own, false, false, true},
      {"the agent's user passing a socket, as the kernel is", own, false, true, true},
      {"the agent's user passing a socket, without the kernel's refusal", own, true, true, true},
      {"another user", 12345, false, false, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sender != own && geteuid() != 0) {
      GTEST_SKIP() << "needs root to answer as another user";
    }
    quelt::ipc::PretendKernelLacksPassRights(c.lacks);
    test_support_n::temp_dir_t dir;
    const std::string path = dir.path() + "/discovery";
    const int target = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(0, bind(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // The cases share one logger, so the lines of earlier cases are left out by starting the later
    // search here.
    const size_t lines_before = log->texts().size();
    calls_t calls;
    auto handle = explore(net2::detail::udx_endpoint_t(path), settings(1000ms, 1, "unix server"), calls);
    struct sockaddr_un explorer_address = {};
    socklen_t length = sizeof(explorer_address);
    char request[64];
    // This blocks until the request is there; 11 is the length of "unix server". It also yields
    // the explorer's abstract name, whose length must be handed on unchanged because the name
    // starts with a zero byte.
    ASSERT_EQ(11, recvfrom(target, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&explorer_address),
                           &length));

    test_support_n::lingering_t lingering;
    // Whether the kernel refuses is asked at run time: where it has no SO_PASSRIGHTS, the second
    // case runs the same way as the third.
    const bool refused = c.passes && !c.lacks && quelt::ipc::KernelRefusesPassedDescriptors();
    std::vector<int> passed;
    if (c.passes) passed.push_back(lingering.socket);
    const auto start = std::chrono::steady_clock::now();
    if (refused) {
      // A refused send delivers nothing, so the same answer is sent again below without the
      // socket, and the exploration still has one answer to judge.
      EXPECT_EQ(EPERM, answer_as(c.sender, explorer_address, length, "UNIX SERVER", passed));
      passed.clear();
    }
    ASSERT_EQ(0, answer_as(c.sender, explorer_address, length, "UNIX SERVER", passed));
    // After this, closing the received descriptor ends the connection, which the peer can observe;
    // a copy left open here would hide it.
    if (!passed.empty()) lingering.CloseOwnCopy();  // the datagram holds the last reference
    if (c.taken) {
      EXPECT_TRUE(wait_for([&] { return !calls.answers().empty(); }, 2000ms)) << "the answer was not taken at once";
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    }
    ASSERT_TRUE(wait_for([&] { return calls.ended(); }));
    // The answer text matches the request apart from case, so for the other user the sender alone
    // is the reason for refusal, as the log line below confirms.
    EXPECT_EQ(calls.answers().size(), c.taken ? 1u : 0u);
    if (!passed.empty()) {
      EXPECT_TRUE(lingering.PeerSeesTheEnd(5000ms)) << "the passed socket was not reset";
    }
    std::vector<std::string> ignored;
    const std::vector<std::string> lines = log->texts();
    for (size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].find("because of its sender is another user") != std::string::npos) ignored.push_back(lines[i]);
    }
    EXPECT_EQ(ignored.size(), c.taken ? 0u : 1u);
    if (!c.taken && !ignored.empty()) {
      EXPECT_EQ(ignored.front(), "[Discovery/Explorer] Ignore this answer, because of its sender is another user (" +
                                     std::to_string(c.sender) + ")");
    }
    handle.reset();
    close(target);
  }
}

TEST(explorer_settings, defaults_are_the_session_values_with_reserved_zero) {
  const net2::discovery::explorer_settings defaults;
  // Three requests at three-second intervals mean that an exploration with the defaults ends about
  // nine seconds after its start.
  EXPECT_EQ(defaults.m_timeout, boost::posix_time::seconds(3));
  EXPECT_EQ(defaults.m_retries, 3u);
  EXPECT_EQ(defaults.m_reserved, 0u);
  EXPECT_FALSE(defaults.m_stop_at_first);
  EXPECT_EQ(defaults.m_request, "");
}

}  // namespace

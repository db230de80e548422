/*
 * Follows a subscription from its connect, through add_event and notify, to its closing, against
 * listeners the tests make themselves. A listener_t plays the daemon: a test opens a
 * subscription_t on its path, accepts the connection and reads at that end what notify wrote.
 * add_event merely notes a code and notify sends what is noted, so the tests call them in that
 * order. The log is the second witness; it is a global slot, so a test installs its capture logger
 * just before the part whose lines it compares. The later tests cover whose rights the connect
 * uses and what the kernel tells of a peer.
 */
#include "agent/subscription.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kern/fs.h"
#include "tests/support/capture_logger.h"
#include "tests/support/descriptors.h"
#include "tests/support/listen_in_child.h"
#include "tests/support/poll_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using test_support_n::open_descriptors;
using test_support_n::temp_dir_t;

typedef subscription_t::event_type_t event_t;

// Everything here is immediate when the subscription is sound; the bound only tells a blocked caller from a slow
// machine.
const auto time_bound = std::chrono::seconds(5);
// The level at which the tests look for the subscription's lines; texts_at leaves out lines of
// other levels.
const int log_debug2 = 11;

// Builds the expected bytes by hand, highest byte first, so they do not depend on the machine's
// byte order: 3 becomes 00 00 00 03.
std::string codes(const std::vector<uint32_t>& values) {
  std::string bytes;
  for (uint32_t value : values) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  return bytes;
}

// The sun_path of an address that may fill all 108 bytes without a terminating NUL, as the kernel allows for
// bind; the subscription itself must refuse such a path.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Copies at most the size of sun_path. A shorter path is ended by the zeros set above; one of
  // 108 bytes fills the field and has no NUL.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path));
  return address;
}

int unix_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  return fd;
}

// Who listens on a test's socket: a daemon (another process, as the kernel names it), this process itself (a socket
// of the agent's own), or no one.
enum class listening_t { by_a_daemon, by_this_process, not_at_all };

// A daemon's notice socket: bound at the path, listening with the backlog.
class listener_t {
 public:
  // Who calls listen matters, not who binds: for a connected stream socket the kernel gives the
  // client the credentials of the process that called listen. A socket that listens from this
  // process therefore looks to a subscription like one of the agent's own, so the default leaves
  // that call to a child.
  explicit listener_t(const std::string& path, int backlog = 8, listening_t listening = listening_t::by_a_daemon)
      : fd_(unix_socket()) {
    const sockaddr_un address = address_of(path);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
    }
    // The child listens on the same socket, so this process can still accept on its own
    // descriptor.
    if (listening == listening_t::by_a_daemon) test_support_n::listen_in_child(fd_.get(), backlog);
    if (listening == listening_t::by_this_process && ::listen(fd_.get(), backlog) != 0) {
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
  }

  bool has_connection(milliseconds wait) const { return readable(fd_.get(), wait); }

  // The next connection, or -1 when none comes within the bound. The caller owns the descriptor.
  int accept_one(milliseconds wait = time_bound) const {
    // Waits first, so that accept4 cannot block the test when no one connects.
    if (!has_connection(wait)) return -1;
    return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  }

  int fd() const { return fd_.get(); }

  static bool readable(int fd, milliseconds wait) {
    return test_support_n::readable_within(fd, static_cast<int>(wait.count()));
  }

 private:
  fd_holder_t fd_;
};

// Reads exactly size bytes, giving up at the time bound; returns what came.
std::string read_bytes(int fd, size_t size) {
  // Returns fewer bytes when the time is up, the stream ends or recv fails, so the callers'
  // comparison of the text also notices a short answer.
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + time_bound;
  while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms, so that the loop gets to look at the deadline even if nothing
    // arrives.
    if (!listener_t::readable(fd, milliseconds(100))) continue;
    char buffer[64];
    // Never asks for more than is missing; bytes beyond size stay in the socket for the caller's
    // next look.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

// Whatever the peer can read right now, without waiting; "EOF" marks the end of the stream.
std::string read_available(int fd) {
  std::string bytes;
  char buffer[4096];
  // Reads until the socket has nothing more. An empty but open stream gives the bytes without the
  // mark, so "EOF" alone means closed with nothing left to read.
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return bytes + "EOF";
    if (got < 0) return bytes;
    bytes.append(buffer, got);
  }
}

std::vector<std::string> texts_at(const capture_logger_t& logger, int level) {
  std::vector<std::string> texts;
  for (const capture_logger_t::line_t& line : logger.lines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

bool logged(const capture_logger_t& logger, const std::string& text) {
  const std::vector<std::string> texts = texts_at(logger, log_debug2);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Gives a text that is not empty even without an error, so a missing exception shows by name in a
// failed comparison. Exceptions other than runtime_error pass through and fail the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// A path of exactly length bytes inside the directory; empty when the directory's own path is too long for it.
std::string path_of_length(const temp_dir_t& dir, size_t length) {
  const std::string prefix = dir.path() + "/s";
  if (prefix.size() >= length) return std::string();
  // Fills up with "x": a prefix of 22 bytes gets 85 of them to make 107.
  return prefix + std::string(length - prefix.size(), 'x');
}

// Keeps SIGPIPE blocked on the calling thread for the object's life, so that a SIGPIPE sent to it stays pending
// (a blocked signal is kept even when its action is to ignore it) and can be seen instead of ending the test.
class sigpipe_watch_t {
 public:
  // The mask belongs to the calling thread, and a failed write sends SIGPIPE to the thread that
  // wrote. The object must therefore be made on the thread that calls notify.
  sigpipe_watch_t() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipe_watch_t() {
    // Takes off a signal still pending before the old mask returns; otherwise it would be
    // delivered at the moment it is unblocked.
    raised();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  // Whether SIGPIPE became pending; takes it off so that it never reaches the process.
  bool raised() {
    // A zero time-out makes sigtimedwait look without waiting.
    const timespec now = {0, 0};
    return sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Runs the work on another thread and tells whether it ended within the time bound. When it did not, unblock is
// called until it ends, so that a test of a blocking fault fails instead of hanging.
bool ends_in_time(const std::function<void()>& work, const std::function<void()>& unblock) {
  // The future of std::async waits for its work in its destructor, so returning early would still
  // hang there. An exception from the work stays in the future and is not passed on, which is why
  // the callers collect results in variables.
  std::future<void> done = std::async(std::launch::async, work);
  if (done.wait_for(time_bound) == std::future_status::ready) return true;
  while (done.wait_for(milliseconds(10)) != std::future_status::ready) unblock();
  return false;
}

// sun_path holds 108 bytes, so 107 is the longest path that leaves room for the closing NUL.
TEST(subscription_test, accepts_a_path_of_107_bytes_and_refuses_108_without_connecting) {
  temp_dir_t dir;
  const std::string longest = path_of_length(dir, 107);
  if (longest.empty()) GTEST_SKIP() << "temporary directory path too long: " << dir.path();
  listener_t accepted_listener(longest);
  capture_logger_t* log = install_capture_logger();

  // The logger is already installed here, unlike in most tests, because the line about the opening
  // is wanted.
  subscription_t subscription(longest);
  EXPECT_NE(subscription.fd(), -1);
  EXPECT_EQ(subscription.path(), longest);
  EXPECT_TRUE(logged(*log, "Subscription " + longest + " opened"));
  fd_holder_t peer(accepted_listener.accept_one());
  ASSERT_NE(peer.get(), -1);
  subscription.add_event(subscription_t::status_changed);
  subscription.notify();
  EXPECT_EQ(read_bytes(peer.get(), 4), codes({3}));

  // The kernel binds a name that fills sun_path without a NUL; a subscription must not reach it all the same.
  const std::string too_long = path_of_length(dir, 108);
  // A real listener at the refused path makes sure that the refusal is about the length and not
  // about a missing socket.
  listener_t refused_listener(too_long);
  EXPECT_EQ(error_of([&] { subscription_t refused(too_long); }), "Socket path is too long");
  EXPECT_FALSE(refused_listener.has_connection(milliseconds(100)));
}

// The pending codes behave like a set: adding status_changed twice writes a single 3, and the
// order of adding does not matter. One subscription serves all the cases, so each notify also has
// to leave nothing pending for the next case.
TEST(subscription_test, notify_writes_each_pending_code_once_big_endian_in_ascending_order) {
  struct case_t {
    std::vector<event_t> added;
    std::vector<uint32_t> written;
  };
  const case_t cases[] = {
      {{subscription_t::status_changed, subscription_t::config_changed, subscription_t::status_changed}, {1, 3}},
      {{}, {}},
      {{subscription_t::bases_updated, subscription_t::rights_changed, subscription_t::config_changed,
        subscription_t::status_changed},
       {1, 2, 3, 5}},
      {{subscription_t::rights_changed, subscription_t::rights_changed}, {2}},
  };
  temp_dir_t dir;
  const std::string path = dir / "notices.sock";
  listener_t listener(path);
  subscription_t subscription(path);
  fd_holder_t peer(listener.accept_one());
  ASSERT_NE(peer.get(), -1);

  for (const case_t& c : cases) {
    std::string added = "added:";
    for (event_t event : c.added) added += " " + std::to_string(event);
    SCOPED_TRACE(added);
    // A new logger for each case, so that the lines compared below are those of this case alone.
    capture_logger_t* log = install_capture_logger();
    for (event_t event : c.added) subscription.add_event(event);
    subscription.notify();

    // Asks for exactly the expected length; the next check then catches anything written beyond
    // it. With no codes expected this returns at once.
    EXPECT_EQ(read_bytes(peer.get(), 4 * c.written.size()), codes(c.written));
    EXPECT_FALSE(listener_t::readable(peer.get(), milliseconds(50))) << "more than the pending codes written";
    std::vector<std::string> expected_lines;
    for (uint32_t code : c.written) {
      expected_lines.push_back("Subscription notification: socket " + path + ", event " + std::to_string(code));
    }
    EXPECT_EQ(texts_at(*log, log_debug2), expected_lines);
  }
  EXPECT_NE(subscription.fd(), -1);
}

TEST(subscription_test, closed_peer_makes_the_next_notify_close_the_subscription_without_sigpipe) {
  temp_dir_t dir;
  const std::string path = dir / "gone.sock";
  listener_t listener(path);
  auto subscription = std::make_shared<subscription_t>(path);
  ::close(listener.accept_one());
  capture_logger_t* log = install_capture_logger();

  // Made on the thread that calls notify, and after the peer has closed its end.
  sigpipe_watch_t watch;
  subscription->add_event(subscription_t::config_changed);
  // The second code does not show up in the log below: the write of the first one fails, and the
  // subscription closes without trying the rest.
  subscription->add_event(subscription_t::rights_changed);
  subscription->notify();
  EXPECT_FALSE(watch.raised()) << "a write to a closed peer raised SIGPIPE";

  EXPECT_EQ(texts_at(*log, log_debug2),
            std::vector<std::string>({"Subscription notification: socket " + path + ", event 1",
                                      "Socket " + path + " is dead (Broken pipe). Subscription is closed"}));
  EXPECT_EQ(subscription->fd(), -1);
  // The path is emptied with the closing, which is why the last line of this test has two blanks
  // in "Subscription  closed".
  EXPECT_EQ(subscription->path(), "");

  // Counted after the subscription has closed its socket, so the count must stay the same through
  // a further notify and the destructor. One less would mean that a descriptor number was closed
  // twice, which could by then belong to something else.
  const size_t descriptors = open_descriptors();
  subscription->add_event(subscription_t::bases_updated);
  subscription->notify();
  EXPECT_FALSE(watch.raised());
  subscription.reset();
  EXPECT_EQ(open_descriptors(), descriptors) << "a dead subscription closed a descriptor again";
  // Two lines from the first notify and one from the destructor: the notify on the closed
  // subscription logs nothing.
  EXPECT_EQ(texts_at(*log, log_debug2).size(), 3u);
  EXPECT_TRUE(logged(*log, "Subscription  closed"));
}

// Four threads meet the closed peer at about the same time. Whichever finds it first must close
// the socket, and the others must see that and neither close nor report it again.
TEST(subscription_test, closed_peer_seen_by_concurrent_notifies_closes_the_subscription_once) {
  const int notifiers_count = 4;
  temp_dir_t dir;
  const std::string path = dir / "gone.sock";
  listener_t listener(path);
  auto subscription = std::make_shared<subscription_t>(path);
  ::close(listener.accept_one());
  capture_logger_t* log = install_capture_logger();

  std::atomic<int> ready(0);
  std::vector<std::thread> notifiers;
  for (int i = 0; i < notifiers_count; ++i) {
    notifiers.emplace_back([&] {
      sigpipe_watch_t watch;
      // Counts this thread in and holds it below until all four are here, each with SIGPIPE
      // blocked, so that the notifies overlap.
      ++ready;
      while (ready < notifiers_count) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        subscription->add_event(subscription_t::status_changed);
        subscription->notify();
      }
      EXPECT_FALSE(watch.raised());
    });
  }
  for (std::thread& notifier : notifiers) notifier.join();

  EXPECT_EQ(subscription->fd(), -1);
  std::vector<std::string> texts = texts_at(*log, log_debug2);
  // Looks for part of the line, so that a second report with another reason would count as well.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find(" is dead (") != std::string::npos; }),
            1);
  EXPECT_TRUE(logged(*log, "Socket " + path + " is dead (Broken pipe). Subscription is closed"));
}

TEST(subscription_test, failed_open_names_reason_and_path_and_leaves_no_descriptor_open) {
  // A case prepares the path; a socket it must keep open while the subscription tries goes into held.
  typedef std::unique_ptr<listener_t> held_t;
  struct case_t {
    const char* what;
    std::function<std::string(const temp_dir_t&, held_t&)> make_path;
    std::string reason;
  };
  const case_t cases[] = {
      {"nothing at the path", [](const temp_dir_t& dir, held_t&) { return dir / "missing.sock"; },
       "No such file or directory"},
      {"a regular file", [](const temp_dir_t& dir, held_t&) { return dir.write("plain", "x"); }, "Connection refused"},
      {"a socket that does not listen",
       [](const temp_dir_t& dir, held_t& held) {
         const std::string path = dir / "idle.sock";
         // The listener lives in held, outside this function, so the socket is still bound when
         // the subscription tries it.
         held.reset(new listener_t(path, 0, listening_t::not_at_all));
         return path;
       },
       "Connection refused"},
      {"a listener that is gone",
       [](const temp_dir_t& dir, held_t&) {
         const std::string path = dir / "closed.sock";
         // Destroyed on return, while its file stays in the directory: the path exists but nothing
         // is behind it.
         listener_t closed(path);
         return path;
       },
       "Connection refused"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir_t dir;
    held_t held;
    const std::string path = c.make_path(dir, held);
    // Counted after the case is prepared, so a descriptor kept in held is part of both numbers.
    const size_t descriptors = open_descriptors();
    EXPECT_EQ(error_of([&] { subscription_t failed(path); }),
              "failed to connect socket: " + c.reason + " at path \"" + path + "\"");
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// A plain connect to a Unix socket waits while the listener's queue is full. The test fills the
// queue with connects of its own and then expects the subscription to fail at once with the reason
// for "try again".
TEST(subscription_test, listener_with_a_full_backlog_fails_the_open_at_once_instead_of_blocking) {
  temp_dir_t dir;
  const std::string path = dir / "busy.sock";
  listener_t listener(path, 0);
  std::vector<std::unique_ptr<fd_holder_t>> waiting;
  bool full = false;
  // How many connections fit with a backlog of 0 is left to the kernel, so the loop goes on until
  // one is turned away with EAGAIN, at most 64 times. The sockets stay open in waiting, because
  // closing them is not part of the test.
  while (!full && waiting.size() < 64) {
    waiting.emplace_back(new fd_holder_t(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    const sockaddr_un address = address_of(path);
    full = ::connect(waiting.back()->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           errno == EAGAIN;
  }
  ASSERT_TRUE(full) << "the listener's backlog never filled";

  std::string error;
  // If the connect does block, each round of the second function accepts a waiting connection.
  // That makes room in the queue, lets the connect finish and turns a hang into a failed check.
  const bool in_time = ends_in_time([&] { error = error_of([&] { subscription_t blocked(path); }); },
                                    [&] { ::close(listener.accept_one(milliseconds(10))); });
  EXPECT_TRUE(in_time) << "opening a subscription waited for the listener to accept";
  EXPECT_EQ(error, "failed to connect socket: Resource temporarily unavailable at path \"" + path + "\"");
}

// The peer stays connected but reads nothing, so the codes pile up until the socket takes no more.
// That write must end the subscription with the reason for "try again" and not wait for room.
TEST(subscription_test, peer_that_never_reads_kills_the_subscription_instead_of_blocking_notify) {
  temp_dir_t dir;
  const std::string path = dir / "deaf.sock";
  listener_t listener(path);
  subscription_t subscription(path);
  fd_holder_t peer(listener.accept_one());
  ASSERT_NE(peer.get(), -1);
  capture_logger_t* log = install_capture_logger();

  std::atomic<bool> give_up(false);
  // Written on the other thread and read here afterwards; ends_in_time returns only when that
  // thread's work is over, so a plain size_t is enough.
  size_t notices = 0;
  const bool in_time = ends_in_time(
      [&] {
        // The limit stops the loop if the socket is never found full; the check of fd() below then
        // fails.
        for (; notices < 1000000 && subscription.fd() != -1 && !give_up; ++notices) {
          subscription.add_event(subscription_t::status_changed);
          subscription.notify();
        }
      },
      [&] {
        // Ends the loop, and the read next to it makes room for a notify that is stuck in its
        // write; both are needed to get the thread back.
        give_up = true;
        read_available(peer.get());
      });

  EXPECT_TRUE(in_time) << "notify waited for a daemon that does not read";
  EXPECT_EQ(subscription.fd(), -1) << "after " << notices << " notices";
  EXPECT_TRUE(logged(*log, "Socket " + path + " is dead (Resource temporarily unavailable). Subscription is closed"));
  // What was sent before the closing can still be read, and the end of the stream comes after it.
  std::string received = read_available(peer.get());
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.substr(received.size() - 3), "EOF") << "the dead subscription kept its socket open";
  received.resize(received.size() - 3);
  // Whole codes are 4 bytes long, so a remainder would mean that the last write went through in
  // part.
  EXPECT_EQ(received.size() % 4, 0u) << "a code was cut short";
  EXPECT_EQ(received.substr(0, 4), codes({3}));
}

// Destroying the subscription closes the stream and drops a code that was added but not sent: the
// peer sees no bytes, just the end.
TEST(subscription_test, destroying_the_subscription_ends_the_peers_stream) {
  temp_dir_t dir;
  const std::string path = dir / "done.sock";
  listener_t listener(path);
  auto subscription = std::make_shared<subscription_t>(path);
  fd_holder_t peer(listener.accept_one());
  ASSERT_NE(peer.get(), -1);
  capture_logger_t* log = install_capture_logger();

  subscription->add_event(subscription_t::config_changed);
  subscription.reset();

  // Asks for more bytes than one code has; the end of the stream stops the read, so this does not
  // wait for the time bound.
  EXPECT_EQ(read_bytes(peer.get(), 8), "") << "a code left pending was written on close";
  EXPECT_EQ(read_available(peer.get()), "EOF");
  EXPECT_EQ(texts_at(*log, log_debug2), std::vector<std::string>({"Subscription " + path + " closed"}));
}

// One thread for each code, all on the same subscription. A notify sends whatever is pending, also
// what another thread has added, so a code may arrive through any of the threads, but its 4 bytes
// must stay together.
TEST(subscription_test, concurrent_notifies_deliver_every_added_code_as_whole_codes) {
  const event_t events[] = {subscription_t::config_changed, subscription_t::rights_changed,
                            subscription_t::status_changed, subscription_t::bases_updated};
  // Few enough writes to fit the socket's buffer even if the reader never ran, so that none can kill the channel.
  const int rounds = 40;
  temp_dir_t dir;
  const std::string path = dir / "busy.sock";
  listener_t listener(path);
  auto subscription = std::make_shared<subscription_t>(path);
  fd_holder_t peer(listener.accept_one());
  ASSERT_NE(peer.get(), -1);

  std::string received;
  std::thread reader([&] {
    char buffer[256];
    // Blocks in recv until the stream ends, so this thread finishes only after the subscription
    // has been destroyed.
    for (ssize_t got; (got = ::recv(peer.get(), buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
  });
  std::vector<std::thread> notifiers;
  for (event_t event : events) {
    notifiers.emplace_back([&subscription, event] {
      // rounds needs no capture, being a constant known at compile time.
      for (int round = 0; round < rounds; ++round) {
        subscription->add_event(event);
        subscription->notify();
      }
    });
  }
  for (std::thread& notifier : notifiers) notifier.join();
  EXPECT_NE(subscription->fd(), -1);
  // Has to come before the join: it closes the stream, which is what lets the reader leave its
  // loop.
  subscription.reset();
  reader.join();

  // With whole codes, cutting at each fourth byte gives the codes back; pieces mixed from two
  // threads would match none of the four.
  ASSERT_EQ(received.size() % 4, 0u);
  std::map<uint32_t, int> counts;
  for (size_t at = 0; at < received.size(); at += 4) {
    const std::string code = received.substr(at, 4);
    bool known = false;
    for (event_t event : events) {
      if (code == codes({event})) {
        ++counts[event];
        known = true;
      }
    }
    EXPECT_TRUE(known) << "bytes at " << at << " are no code";
  }
  for (event_t event : events) {
    SCOPED_TRACE("event " + std::to_string(event));
    // The exact number depends on the timing. Codes added twice before a notify are sent once, so
    // the count can be lower than 40, but each one sent stands for at least one added, so it
    // cannot be higher.
    EXPECT_GE(counts[event], 1);
    EXPECT_LE(counts[event], rounds);
  }
}

// This thread's user and group ids (real, effective, saved and file-system ones) and its supplementary groups, as
// the kernel keeps them.
std::string thread_ids() {
  // Linux keeps these ids for each thread. thread-self shows those of the caller, whereas self
  // would show the ones of the main thread.
  std::ifstream status("/proc/thread-self/status");
  std::string line, ids;
  while (std::getline(status, line)) {
    // rfind with position 0 matches at the start of the line only.
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) ids += line + "\n";
  }
  return ids;
}

const uid_t a_user = 12345;
// Differs from the user's own group id, so access to a socket of this group can come just from the
// supplementary groups.
const gid_t a_group = 4242;

peer_credentials_t user_peer(std::vector<gid_t> groups) {
  peer_credentials_t peer;
  peer.known = true;
  peer.uid = a_user;
  peer.gid = a_user;
  // No test expects this number back: a peer is shown the pid of the process that really
  // connected, as the checks further down state.
  peer.pid = 1;
  peer.groups = std::move(groups);
  return peer;
}

void make_directory(const std::string& path, uid_t owner, mode_t mode) {
  // mkdir applies the process's umask to the mode, so chmod sets it once more in full. chown comes
  // before chmod, as a change of owner may clear mode bits.
  if (::mkdir(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
  }
}

void set_owner_and_mode(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set the owner and mode of " + path + ": " + std::strerror(errno));
  }
}

// The symlink and the hard link name the same socket by other paths, so comparing path texts would
// miss them. The subscription does connect, finds its own process at the other end and closes
// again, which the listener sees as a connection with an immediate end.
TEST(subscription_test, refuses_a_socket_of_its_own_process_by_any_path_and_leaves_no_descriptor_open) {
  temp_dir_t dir;
  const std::string path = dir / "own.sock";
  listener_t own(path, 8, listening_t::by_this_process);
  const std::string symlink = dir / "symlink", hard_link = dir / "hard-link";
  ASSERT_EQ(0, ::symlink(path.c_str(), symlink.c_str()));
  ASSERT_EQ(0, ::link(path.c_str(), hard_link.c_str()));
  for (const std::string& named : {path, symlink, hard_link}) {
    SCOPED_TRACE(named);
    const size_t descriptors = open_descriptors();
    EXPECT_EQ(error_of([&] { subscription_t refused(named); }), "it is the agent's own socket");
    EXPECT_EQ(open_descriptors(), descriptors);
    // Takes this name's connection out of the queue, so the next round does not find it in place
    // of its own.
    fd_holder_t made(own.accept_one());
    ASSERT_NE(made.get(), -1);
    EXPECT_EQ(read_available(made.get()), "EOF") << "the refused connection was kept";
  }
}

// The credentials that the notice the listener reads next carries (SO_PASSCRED asked before it was written).
ucred notice_credentials(int fd) {
  char byte[4];
  iovec piece = {byte, sizeof byte};
  // The kernel writes a cmsghdr into this buffer, so it is aligned like one; CMSG_SPACE adds the
  // room for the header and its padding.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message = {};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Stays at -1 when nothing came or no credentials were attached, which matches none of the ids
  // the caller expects.
  ucred credentials = {-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  // MSG_WAITALL asks for all 4 bytes of the code; a shorter read counts as no notice.
  if (!listener_t::readable(fd, time_bound) || ::recvmsg(fd, &message, MSG_WAITALL) != sizeof byte) return credentials;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
    }
  }
  return credentials;
}

// Each case makes a socket with an owner, a group and a mode, and subscribes to it for a given
// user, while the test itself runs as root. The outcome must be what that user would get from the
// kernel, although root could reach them all. After each case the thread's ids and the open
// descriptors must be as before.
TEST(subscription_test, connects_as_the_subscriber_and_gives_the_thread_its_own_rights_back) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  temp_dir_t dir;
  // Lets other users pass through the temporary directory, so that a refusal comes from the case's
  // own modes and not from this one.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string home = dir / "home", guarded = dir / "guarded";
  make_directory(home, a_user, 0700);
  make_directory(guarded, 0, 0700);
  // A directory the agent holds open: its /proc/self/fd link leads the agent's threads past the directory above.
  const fd_holder_t held(::open(guarded.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_NE(held.get(), -1);
  const std::string held_fd = std::to_string(held.get());
  // How the subscription is given the path: as it is, through a link that the user owns, through
  // one of the three /proc names for the descriptor held above, or through the user's link to such
  // a name.
  enum way_t { by_path, users_symlink, proc_self_fd, proc_thread_self_fd, proc_pid_fd, users_symlink_to_proc };
  struct case_t {
    const char* what;
    std::string directory;
    uid_t owner;
    gid_t group;
    mode_t mode;
    way_t way;
    peer_credentials_t subscriber;
    const char* error;  // null: connects
  };
  const char* const denied = "the peer may not connect to it (Permission denied)";
  const char* const magic = "its path runs through a link of the agent's /proc or too many links (Too many levels of "
                            "symbolic links)";
  peer_credentials_t high_uid = user_peer({});
  // 3000000000 is above 2^31, so it would turn negative in a signed 32-bit number; the group id is
  // another such value, which also tells the two apart.
  high_uid.uid = 3000000000u;
  high_uid.gid = 3000000001u;
  // Connecting to a socket file needs write permission on it and search permission on the
  // directories before it. The cases in guarded have mode 0666 on the socket, so there it is the
  // directory alone that keeps the user out.
  const case_t cases[] = {
      {"a root-only socket", dir.path(), 0, 0, 0600, by_path, user_peer({}), denied},
      {"a root-only socket through the user's symlink", dir.path(), 0, 0, 0600, users_symlink, user_peer({}), denied},
      {"a socket in a directory the user cannot search", guarded, 0, 0, 0666, by_path, user_peer({}), denied},
      {"the same through the agent's /proc/self/fd", guarded, 0, 0, 0666, proc_self_fd, user_peer({}), magic},
      {"the same through the agent's /proc/thread-self/fd", guarded, 0, 0, 0666, proc_thread_self_fd, user_peer({}),
       magic},
      {"the same through the agent's /proc/<pid>/fd", guarded, 0, 0, 0666, proc_pid_fd, user_peer({}), magic},
      {"the same through the user's symlink to the agent's /proc/self/fd", guarded, 0, 0, 0666, users_symlink_to_proc,
       user_peer({}), magic},
      {"a group's socket, the group a supplementary one", dir.path(), 0, a_group, 0660, by_path, user_peer({a_group}),
       nullptr},
      {"a group's socket, the user not in the group", dir.path(), 0, a_group, 0660, by_path, user_peer({}), denied},
      {"the user's own socket", home, a_user, a_user, 0600, by_path, user_peer({}), nullptr},
      {"the user's own socket through its symlink", home, a_user, a_user, 0600, users_symlink, user_peer({}), nullptr},
      {"a socket anyone may use, for a uid of 2^31 or more", dir.path(), 0, 0, 0666, by_path, high_uid, nullptr},
      {"a root-only socket, for root", dir.path(), 0, 0, 0600, by_path, peer_credentials_t::of_this_process(),
       nullptr},
  };
  // Taken once before the first case, so a change left behind by one case also shows in those
  // after it.
  const std::string ids = thread_ids();
  int index = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The listener does not remove its socket file, and binding to an existing name fails, so each
    // case needs a new one.
    const std::string name = "notices-" + std::to_string(++index) + ".sock";
    const std::string path = c.directory + "/" + name;
    listener_t listener(path);
    set_owner_and_mode(path, c.owner, c.group, c.mode);
    // The rest of the path below a /proc directory: the held descriptor's number leads to guarded,
    // and the name picks the socket in it.
    const std::string through_held = "/fd/" + held_fd + "/" + name;
    std::string named = path;
    if (c.way == proc_self_fd || c.way == users_symlink_to_proc) named = "/proc/self" + through_held;
    if (c.way == proc_thread_self_fd) named = "/proc/thread-self" + through_held;
    if (c.way == proc_pid_fd) named = "/proc/" + std::to_string(::getpid()) + through_held;
    if (c.way == users_symlink || c.way == users_symlink_to_proc) {
      const std::string link = home + "/link-" + std::to_string(index);
      ASSERT_EQ(0, ::symlink(named.c_str(), link.c_str()));
      // lchown changes the owner of the link itself; chown would follow it to the socket.
      ASSERT_EQ(0, ::lchown(link.c_str(), a_user, a_user));
      named = link;
    }
    // The case's listener is open by now and stays so until the end of the case, so it is in both
    // counts.
    const size_t descriptors = open_descriptors();
    std::unique_ptr<subscription_t> subscription;
    const std::string error = error_of([&] { subscription.reset(new subscription_t(named, c.subscriber)); });
    if (!c.error) {
      EXPECT_EQ(error, "no error");
      fd_holder_t made(listener.accept_one());
      ASSERT_NE(made.get(), -1);
      // The listener is told who subscribed, as it would be of the subscriber's own connection, for the connection
      // and for each notice alike.
      const peer_credentials_t seen = peer_credentials_t::of_connection(made.get());
      EXPECT_EQ(seen.uid, c.subscriber.uid);
      EXPECT_EQ(seen.gid, c.subscriber.gid);
      EXPECT_EQ(seen.groups, c.subscriber.groups);
      // The ids are the subscriber's, but the pid stays that of the process that made the
      // connection.
      EXPECT_EQ(seen.pid, ::getpid());
      const int on = 1;
      ASSERT_EQ(0, ::setsockopt(made.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on));
      ASSERT_TRUE(subscription);
      // The option must be set before this notice is sent. The credentials of the connection were
      // fixed when it was made, while those of a notice come with the message, so they are checked
      // separately.
      subscription->add_event(subscription_t::config_changed);
      subscription->notify();
      const ucred notice = notice_credentials(made.get());
      EXPECT_EQ(notice.uid, c.subscriber.uid);
      EXPECT_EQ(notice.gid, c.subscriber.gid);
      EXPECT_EQ(notice.pid, ::getpid());
      // Closes the subscription's socket before the descriptors are counted below; made closes its
      // own at the end of this block.
      subscription.reset();
    } else {
      EXPECT_EQ(error, c.error);
      // No wait is needed: the subscription has already given up, so a connection it had made
      // would be in the queue by now.
      EXPECT_FALSE(listener.has_connection(milliseconds(0))) << "connected with more than the user's rights";
    }
    EXPECT_EQ(thread_ids(), ids) << "the thread kept rights of the subscriber's";
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// Subscribes for a user over and over while a second thread keeps reading its own ids. Those must
// not move: the rights are to change for the subscribing thread alone, not for the whole process.
TEST(subscription_test, only_the_subscribing_thread_takes_the_subscribers_rights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  temp_dir_t dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string path = dir / "root-only.sock";
  listener_t listener(path);
  set_owner_and_mode(path, 0, 0, 0600);
  std::atomic<bool> done(false);
  std::atomic<int> looks(0), changed(0);
  std::thread watcher([&] {
    // Read before the first subscription starts, since the main thread waits until looks has left
    // 0.
    const std::string own = thread_ids();
    for (; !done; ++looks) {
      if (thread_ids() != own) ++changed;
    }
  });
  const peer_credentials_t subscriber = user_peer({a_group, a_group + 1});
  // The watcher looks while the subscriptions run, however late a loaded machine starts it.
  while (looks.load() == 0) std::this_thread::yield();
  const int looks_before = looks.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int attempts = 0, refused = 0;
  // Makes at least 200 attempts, then goes on until the watcher has looked 200 more times or 20
  // seconds have passed. Without the second condition a slow watcher might have seen hardly any of
  // them.
  for (; attempts < 200 || (looks.load() < looks_before + 200 && std::chrono::steady_clock::now() < deadline);
       ++attempts) {
    // The comparison adds 1 for an attempt refused with this very message and 0 otherwise, so
    // equal totals below mean that all were refused for this reason.
    refused += error_of([&] { subscription_t subscription(path, subscriber); }) ==
               "the peer may not connect to it (Permission denied)";
  }
  done = true;
  watcher.join();
  EXPECT_EQ(refused, attempts);
  EXPECT_GE(looks.load(), looks_before + 200) << "the watcher hardly looked while the subscriptions ran";
  EXPECT_EQ(changed.load(), 0) << "another thread's ids changed while one subscribed for a user";
}

// The admission is a shared pointer that the subscription keeps as long as its socket is open. It
// must be let go in each way the socket can end, and also when the open fails.
TEST(subscription_test, holds_its_admission_while_its_socket_is_open) {
  enum ending_t { destroyed, found_dead, never_opened };
  const struct {
    const char* what;
    ending_t ending;
  } cases[] = {{"destroyed", destroyed}, {"found dead by a notify", found_dead}, {"the open fails", never_opened}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir_t dir;
    const std::string path = dir / "notices.sock";
    std::unique_ptr<listener_t> listener(c.ending == never_opened ? nullptr : new listener_t(path));
    bool released = false;
    // Its deleter runs when the last copy goes, so released tells exactly when no one holds the
    // admission any more.
    boost::shared_ptr<void> admission(&released, [&released](void*) { released = true; });
    std::shared_ptr<subscription_t> subscription;
    const std::string error = error_of([&] {
      subscription = std::make_shared<subscription_t>(path, peer_credentials_t::of_this_process(), admission);
    });
    // Gives up the test's own copy; from here on the subscription's copy is the one that counts.
    admission.reset();
    if (c.ending == never_opened) {
      EXPECT_NE(error, "no error");
      // The failed constructor must not leave a copy behind, for instance in something that
      // outlives it.
      EXPECT_TRUE(released);
      continue;
    }
    fd_holder_t peer(listener->accept_one());
    ASSERT_NE(peer.get(), -1);
    EXPECT_FALSE(released) << "let go while the socket is open";
    if (c.ending == destroyed) {
      subscription.reset();
    } else {
      ::close(peer.release());
      subscription->add_event(subscription_t::config_changed);
      subscription->notify();
      // The subscription object still exists here, so the check below shows that the admission
      // goes with the socket and not with the object.
      EXPECT_EQ(subscription->fd(), -1);
    }
    EXPECT_TRUE(released);
  }
}

// Asks for the credentials of four kinds of descriptor: a socket pair, an accepted TCP connection,
// a pipe, and a Unix connection made by another user's process. The last part needs root and is
// skipped without it, after the others have been checked.
TEST(subscription_test, peer_credentials_are_what_the_kernel_saw_of_the_connecting_process) {
  const peer_credentials_t self = peer_credentials_t::of_this_process();
  int pair[2];
  // Both ends of a pair are made by this process, so the peer seen from either one is the process
  // itself.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  fd_holder_t near(pair[0]), far(pair[1]);
  const peer_credentials_t paired = peer_credentials_t::of_connection(near.get());
  EXPECT_TRUE(paired.known);
  EXPECT_EQ(paired.uid, self.uid);
  EXPECT_EQ(paired.gid, self.gid);
  EXPECT_EQ(paired.pid, self.pid);
  EXPECT_EQ(paired.groups, self.groups);
  EXPECT_EQ(paired.text(), "uid " + std::to_string(self.uid) + ", pid " + std::to_string(self.pid));

  // A TCP peer and a descriptor that is no socket: the kernel names no user.
  fd_holder_t tcp_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback = {};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof loopback;
  // The port is 0, so the kernel picks a free one; getsockname below writes it back into the
  // address that the client then connects to.
  ASSERT_EQ(0, ::bind(tcp_listener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback));
  ASSERT_EQ(0, ::listen(tcp_listener.get(), 1));
  ASSERT_EQ(0, ::getsockname(tcp_listener.get(), reinterpret_cast<sockaddr*>(&loopback), &length));
  fd_holder_t tcp_client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Completes without an accept, because the kernel queues the connection; client and listener can
  // therefore share one thread.
  ASSERT_EQ(0, ::connect(tcp_client.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback));
  fd_holder_t tcp_accepted(::accept4(tcp_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  int pipe_ends[2];
  ASSERT_EQ(0, ::pipe2(pipe_ends, O_CLOEXEC));
  fd_holder_t pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  for (int fd : {tcp_accepted.get(), pipe_read.get()}) {
    const peer_credentials_t unknown = peer_credentials_t::of_connection(fd);
    EXPECT_FALSE(unknown.known);
    EXPECT_EQ(unknown.text(), "unknown (no kernel credentials)");
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a peer of another user";
  temp_dir_t dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string path = dir / "agent.sock";
  listener_t listener(path, 8, listening_t::by_this_process);
  // The child connects as an ordinary user and needs write permission on the socket file.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const gid_t groups[] = {a_group, a_group + 1};
    const sockaddr_un address = address_of(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order is needed: setuid gives up root's rights, and after it the groups and the group id
    // could no longer be set. The && stops at the first failure, so the child never connects with
    // rights it should have dropped.
    const bool connected = ::setgroups(2, groups) == 0 && ::setgid(a_user) == 0 && ::setuid(a_user) == 0 &&
                           ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::_exit(connected ? 0 : 1);
  }
  int status = 0;
  // The child has ended before its connection is accepted. The checks below still find its ids and
  // pid, because the kernel recorded them when it connected.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not connect as the user";
  fd_holder_t accepted(listener.accept_one());
  ASSERT_NE(accepted.get(), -1);
  const peer_credentials_t user = peer_credentials_t::of_connection(accepted.get());
  EXPECT_TRUE(user.known);
  EXPECT_EQ(user.uid, a_user);
  EXPECT_EQ(user.gid, a_user);
  EXPECT_EQ(user.pid, child);
  EXPECT_EQ(user.groups, (std::vector<gid_t>{a_group, a_group + 1}));
}

}  // namespace

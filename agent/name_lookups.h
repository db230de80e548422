#pragma once

// Runs name lookups, which may wait long on a name server, away from the agent's threads. A name server may take its
// time or never answer (a resolution then lasts 10 s with the default resolver settings, over half a minute with
// the server link's), and neither a reconfigure, during which no io thread runs, nor a stop may wait for it; a lookup
// cannot be cancelled. So each runs on a thread of its own that shares nothing with its owner but this runner's
// state, and may outlive it: once the runner is gone, a lookup that ends delivers nothing. There are as many threads
// as lookups under way, each bounded by its resolver's own time-out.
//
// A lookup may also outlive the process's exit, which does not wait for it: it holds the network library
// (net_n::hold_library) from before its thread starts to its end, so that the exit's clean-up never tears the
// resolver library or the DNS cache down under it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include "net/net_init.h"

// Starts the body on a new thread and lets it run on its own; throws what making the thread throws
// (std::system_error, boost::thread_resource_error) when none can be made, as under a process limit.
typedef std::function<void(std::function<void()>)> thread_starter_t;

inline void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// The first address of one host and TCP port, or the resolver's message. Waits as long as the system's resolver
// does.
struct inet_lookup_t {
  boost::optional<boost::asio::ip::tcp::endpoint> endpoint;
  std::string error;
};
inet_lookup_t lookup_inet(const std::string& host, const std::string& port);

// A lookup that did not tell within its bound, was cut by the stop, or could not begin: whether the name resolves
// is not known.
class lookup_undecided_t : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class name_lookups_t {
 public:
  explicit name_lookups_t(thread_starter_t start_thread = start_detached_thread)
      : start_thread_(std::move(start_thread)), state_(std::make_shared<state_t>()) {}
  ~name_lookups_t() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->owner_gone = true;
  }
  name_lookups_t(const name_lookups_t&) = delete;
  name_lookups_t& operator=(const name_lookups_t&) = delete;

  // deliver runs on the lookup's thread under the lock the destruction takes, so that nothing is delivered once it
  // has returned: it must be short (a log line, a post, a notification). Throws what the thread starter throws when
  // no thread can be made; nothing runs then.
  template <class result_t>
  void run(std::function<result_t()> lookup, std::function<void(const result_t&)> deliver) {
    start_thread_([state = state_, hold = net_n::hold_library(), lookup = std::move(lookup),
                   deliver = std::move(deliver)] {
      const result_t result = lookup();
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->owner_gone) deliver(result);
    });
  }

  // What a configure at a reload waits for a name server: the reload holds every io thread, and a stop asked for
  // meanwhile waits for it. The host and port are looked up on a thread of their own; the wait ends at the bound,
  // or as soon as cut() turns true (asked every cut_check). Throws lookup_undecided_t, naming why, when the lookup
  // has not told by then or no thread could be made for it; the lookup then ends on its own.
  inet_lookup_t lookup_inet_within(const std::string& host, const std::string& port, std::chrono::milliseconds bound,
                                   const std::function<bool()>& cut);
  static constexpr std::chrono::milliseconds cut_check{100};
  // The lookup of a configure: at a reload within reload_lookup_bound and until cut() (the agent's stop), at the start
  // as long as the resolver takes. A lookup_undecided_t names the address as "Cannot resolve address <PORT@HOST>".
  inet_lookup_t lookup_for_configure(const std::string& host, const std::string& port, bool at_reload,
                                     const std::function<bool()>& cut);
  // At a reload every io thread of the agent is parked while the subsystems configure, and a stop asked for
  // meanwhile waits for the reconfigure: a name server may hold neither for long. One that answers at all answers
  // within the system resolver's time-out for one query, 5 s; a stop ends the wait at once.
  static constexpr std::chrono::seconds reload_lookup_bound{5};

 private:
  struct state_t {
    std::mutex mutex;
    bool owner_gone = false;  // guarded by mutex
  };

  const thread_starter_t start_thread_;
  const std::shared_ptr<state_t> state_;
};

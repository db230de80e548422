#pragma once

// A local daemon's change-notice channel. The daemon listens on a Unix stream socket and names its path when it
// subscribes; the agent connects to it and writes each due event as a 4-byte big-endian code, nothing else, and
// never reads. The daemon then asks again for its configuration, rights or status over the local protocol.
//
// The socket is non-blocking from the connect on: a daemon that neither accepts nor reads can never hold up the
// thread that opens or notifies (a full backlog fails the open, a full socket buffer kills the subscription).
// Writes use MSG_NOSIGNAL, so a daemon that went away never raises SIGPIPE.
//
// Held by shared pointer (the client keeper's connection record, and the handler that notifies for as long as it
// does); the socket is closed when the last holder lets go. add_event and notify may be called from any thread at
// once: mutex_ serialises them, and a code added while another call writes goes out with the next notify.

#include <cstdint>
#include <set>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

class subscription_t : private boost::noncopyable {
 public:
  enum event_type_t : uint32_t {
    config_changed = 1,
    rights_changed = 2,
    status_changed = 3,
    bases_updated = 5,
  };

  // Connects to the socket at path at once, in the caller's thread. Throws std::runtime_error
  // "Socket path is too long" (more than 107 bytes), "failed to create socket: <reason>" or
  // "failed to connect socket: <reason> at path \"<path>\"" (also when the listener's backlog is full);
  // no descriptor stays open then.
  explicit subscription_t(const std::string& path);
  ~subscription_t();

  // Marks the code as due; a code already due is kept once.
  void add_event(event_type_t event);

  // Writes every due code in ascending order, one 4-byte write each, and forgets them all. A write that fails or
  // falls short (the daemon is gone, or does not read and its socket is full) closes the socket: the subscription
  // is dead from then on, its path empty, and the rest of the codes are dropped. A dead subscription writes
  // nothing and keeps what is added to it. Never throws for the daemon's faults.
  void notify();

  // The connected descriptor, -1 once the subscription is dead.
  int fd() const;
  // The path the daemon gave, empty once the subscription is dead.
  std::string path() const;

 private:
  // Writes one code; on failure turns the subscription dead and returns false. Called under mutex_.
  bool write_event(event_type_t event);
  void close_dead(const std::string& reason);

  int fd_;                           // guarded by mutex_
  std::set<event_type_t> pending_;   // guarded by mutex_
  std::string path_;                 // guarded by mutex_
  mutable boost::mutex mutex_;
};

#pragma once

// A local daemon's change-notice channel. The daemon listens on a Unix stream socket and names its path when it
// subscribes; the agent connects to it and writes each due event as a 4-byte big-endian code, nothing else, and
// never reads. The daemon then asks again for its configuration, rights or status over the local protocol.
//
// The socket is non-blocking from the connect on: a daemon that neither accepts nor reads can never hold up the
// thread that opens or notifies (a full backlog fails the open, a full socket buffer kills the subscription).
// Writes use MSG_NOSIGNAL, so a daemon that went away never raises SIGPIPE.
//
// The connect is made as the subscribing daemon, as the kernel names it (its uid, gid and supplementary groups when it
// connected to the agent): the connecting thread alone takes them as its effective and file-system ids and groups,
// with no capability in effect, for the lookup and the connect only. The lookup follows no magic link of /proc (the
// agent's /proc/self/cwd and its kin would lead past directories the daemon may not search) and the connect goes to
// the file it found. So a daemon can have notices sent only where it could connect itself by name, the agent (root)
// lends it no rights, and the listener's SO_PEERCRED and SO_PEERGROUPS name the subscriber, not root; so does every
// notice's SCM_CREDENTIALS (the agent's pid, the subscriber's uid and gid). Root and the agent's own user connect
// with the agent's rights. A socket of the agent's own is refused whatever path leads to it.
//
// Held by shared pointer (the client keeper's connection record, and the handler that notifies for as long as it
// does); the socket is closed when the last holder lets go. add_event and notify may be called from any thread at
// once: mutex_ serialises them, and a code added while another call writes goes out with the next notify.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

// A local peer as the kernel knows it from its connection, never as its messages claim: the user, group and process
// that connected (SO_PEERCRED) and the supplementary groups it had then (SO_PEERGROUPS).
struct peer_credentials_t {
  bool known = false;  // false when the kernel names no user: a TCP peer, or a descriptor that is no unix socket
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;

  // The peer of a connected unix-domain socket; unknown for any other descriptor.
  static peer_credentials_t of_connection(int fd);
  // This process itself, as the peer of its own connections would be named.
  static peer_credentials_t of_this_process();
  // "uid U, pid P" for a log line, or "unknown (no kernel credentials)".
  std::string text() const;
};

// A subscription that the subscriber's rights or limits do not allow, as opposed to one that fails (a missing or
// refusing socket). The text says why, without the path or the peer.
class subscription_refused_t : public std::runtime_error {
 public:
  explicit subscription_refused_t(const std::string& why) : std::runtime_error(why) {}
};

class subscription_t : private boost::noncopyable {
 public:
  enum event_type_t : uint32_t {
    config_changed = 1,
    rights_changed = 2,
    status_changed = 3,
    bases_updated = 5,
  };

  // Connects to the socket at path at once, in the caller's thread, with the subscriber's rights; admission is held
  // while the socket is open (the subscriber's place among the connections a server admits). Throws std::runtime_error
  // "Socket path is too long" (more than 107 bytes), "failed to create socket: <reason>" or
  // "failed to connect socket: <reason> at path \"<path>\"" (also when the listener's backlog is full), and
  // subscription_refused_t when the subscriber may not connect there, when its path runs through a magic link of /proc
  // (or too many links), when the agent cannot take the subscriber's rights or look the path up without such links,
  // or when the socket is one of the agent's own; no descriptor stays open then.
  subscription_t(const std::string& path, const peer_credentials_t& subscriber,
                 const boost::shared_ptr<void>& admission = boost::shared_ptr<void>());
  // The same with the agent's own rights.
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
  // The credentials each notice carries (SCM_CREDENTIALS), none when the kernel's own say who subscribed.
  const std::optional<ucred> credentials_;
  mutable boost::mutex mutex_;
  // The subscriber's place among the connections a server admits, held while fd_ is open. Guarded by mutex_.
  boost::shared_ptr<void> admission_;
};

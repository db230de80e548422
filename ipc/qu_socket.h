#pragma once

// IPC connections: the interface QuIfIPC, its base QuIPC (flags, addresses, idle deadline, description) and the
// stream socket QuSocket whose blocking operations run on the runner's I/O thread under time-outs (Send and Receive
// first move what the socket takes at once on the calling thread, and wait only for the rest). A connection
// holds no lock: it is used by one thread at a time (a pool hands each connection to one user at a time), and its
// blocking operations must not be called on the runner thread. Connections travel as boost::shared_ptr<QuIPC>.
// Writing to a connection whose peer has gone fails with EPIPE and raises no SIGPIPE: a peer's close is no signal
// to the process.

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "ipc/qu_asio_sync.h"
#include "ipc/qu_peer_user.h"
#include "ipc/qu_time.h"

namespace quelt {
namespace ipc {

enum QuIpcAddressDomain { kUnixDomain = 1, kInetDomain = 2 };

// A parsed address spec ("local:<path>", "unix:<path>", "inet:<port>@<host>").
class QuIpcAddress {
 public:
  QuIpcAddress(const std::string& spec, int domain) : m_spec(spec), m_domain(domain) {}
  virtual ~QuIpcAddress();

  // Reads the address spec into the socket address and sets the domain; false when the address spec is not of this form.
  virtual bool Parse() = 0;
  // Rebuilds the address spec from the stored socket address.
  virtual bool UpdateSpec() = 0;
  virtual const std::string& Text() const = 0;
  virtual const std::string& GetSpec() const { return m_spec; }
  virtual int GetDomain() const { return m_domain; }
  virtual int GetSockaddrLength() const = 0;
  virtual QuIpcAddress* Clone() const = 0;  // the caller owns the copy
  virtual bool SetSpec(const std::string& spec);
  virtual bool ReadLocalName(int handle) = 0;
  virtual bool ReadRemoteName(int handle) = 0;
  virtual bool SetFromSockaddr(const void* address, int length) = 0;

 protected:
  std::string m_spec;
  int m_domain;
};

class QuSocketAddress : public QuIpcAddress {
 public:
  using QuIpcAddress::QuIpcAddress;
  ~QuSocketAddress() override;
  virtual const struct sockaddr* GetSockaddr() const = 0;
};

class QuIPC;

class QuIfIPC {
 public:
  virtual ~QuIfIPC();
  // True once the socket exists with its options (bound on the server side); a failure closes and raises.
  virtual bool Create() = 0;
  // Creates the socket and connects it to the remote address within the time-out; raises when it cannot, and
  // QuIpcErrorCut when CutPeerWaits met the connect, under way or before it began.
  virtual bool Connect(const base::QuTimeout& timeout) = 0;
  virtual void Listen(int backlog) = 0;
  // Waits up to the time-out for a peer; binds and listens first when not yet server-side.
  virtual boost::shared_ptr<QuIPC> Accept(int backlog, const base::QuTimeout& timeout) = 0;
  // Writes the whole buffer or raises; the connection is then marked not connected.
  virtual void Send(const boost::asio::const_buffer& buffer, const base::QuTimeout& timeout) = 0;
  // Reads exactly the buffer's size or raises (QuIpcErrorClosedByPeer at end of stream); the connection is then
  // marked not connected.
  virtual void Receive(const boost::asio::mutable_buffer& buffer, const base::QuTimeout& timeout) = 0;
  // Sends length bytes of the file from start; false (and an ERROR line) when the file is too short.
  virtual bool SendFile(const char* path, long start, long length, const base::QuTimeout& timeout) = 0;
  virtual void Close() = 0;
  // Ends a listening connection's intake of new peers at once, before it is closed, while another thread may be
  // accepting on it: a TCP listener is shut down (a connect is refused, one still queued is reset, and the port is
  // free for another listener); a unix-domain one removes its socket file (a connect to the path fails, and one
  // still queued waits for an accept or for the close). The descriptor stays open for Close, which must not run
  // beside this call. Nothing for a connection that does not listen.
  virtual void StopListening() = 0;
  // Ends the connection's waits for its peer with QuIpcErrorCut: the one under way at once, and each later one
  // before it begins. Bytes the socket holds, or takes at once, still move: a request read whole is still answered
  // when the peer has room for the answer. The cut lasts for the connection's life. Callable from any thread while
  // another uses the connection.
  virtual void CutPeerWaits() = 0;
  virtual int GetHandle() const = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsServer() const = 0;
  virtual bool IsClient() const = 0;
  virtual const std::string& GetLocalAddressText() const = 0;
  virtual const std::string& GetRemoteAddressText() const = 0;
  // "[a listening ]connection (fd-><n|invalid>[, local-><text>][, client->|, server-><text>])"
  // The address texts appear Printable (ipc/qu_log.h): a client chooses the path it binds.
  virtual std::string Description() const = 0;
  virtual base::QuTime& IdleDeadline() = 0;
  // Now plus the seconds (negative: never); nothing when marked no-expiry.
  virtual void RefreshIdleDeadline(int seconds) = 0;
  virtual void SetNoExpiry() = 0;
  virtual bool IsNoExpiry() const = 0;
};

class QuIPC : public QuIfIPC {
 public:
  explicit QuIPC(const boost::shared_ptr<io_service_runner_t>& runner);
  ~QuIPC() override;

  bool IsConnected() const override { return m_connected; }
  bool IsServer() const override { return m_server; }
  bool IsClient() const override { return !m_server; }
  const std::string& GetLocalAddressText() const override { return AddressText(m_local); }
  const std::string& GetRemoteAddressText() const override { return AddressText(m_remote); }
  std::string Description() const override;
  base::QuTime& IdleDeadline() override { return m_idle_deadline; }
  void RefreshIdleDeadline(int seconds) override;
  void SetNoExpiry() override { m_no_expiry = true; }
  bool IsNoExpiry() const override { return m_no_expiry; }

  virtual bool IsListening() const { return m_listening; }
  virtual void SetServer(bool server) { m_server = server; }
  virtual void SetConnected(bool connected) { m_connected = connected; }
  virtual boost::shared_ptr<QuIpcAddress> GetLocalAddress() const { return m_local; }
  virtual boost::shared_ptr<QuIpcAddress> GetRemoteAddress() const { return m_remote; }
  // A new, unopened connection of the same class on the same runner, with the server-side, listening and connected
  // flags of this one: what Accept makes of its listener. It shares this connection's local address object (the
  // address it is accepted at: a pool closes the connections of an address it stops listening on), and gets an empty
  // remote address of its domain. Neither connection may change the shared object: a listener's address is fixed
  // once it listens, and an accepted connection has no reason to read its local name again.
  virtual boost::shared_ptr<QuIPC> CloneEmpty() const = 0;
  virtual void SetListening(bool listening) { m_listening = listening; }
  virtual void SetLocalAddress(const boost::shared_ptr<QuIpcAddress>& address) { m_local = address; }
  virtual void SetRemoteAddress(const boost::shared_ptr<QuIpcAddress>& address) { m_remote = address; }
  // "*" for an empty pointer or address spec, else the address spec.
  virtual const std::string& AddressText(const boost::shared_ptr<QuIpcAddress>& address) const;

  const boost::shared_ptr<io_service_runner_t>& GetRunner() const { return m_runner; }

  // The peer of an accepted unix-domain connection as the kernel saw it at connect time (SO_PEERCRED); none (pid -1)
  // when unknown (TCP, or not accepted). The kernel's answer cannot be forged by the peer, unlike its socket path.
  const QuPeerUid& PeerUid() const { return m_peer_uid; }
  pid_t PeerPid() const { return m_peer_pid; }
  void SetPeer(uid_t uid, pid_t pid) {
    m_peer_uid = uid;
    m_peer_pid = pid;
  }
  // When the first byte of the request being served arrived (set by the server pool); undefined until then.
  const base::QuTime& RequestStart() const { return m_request_start; }
  void MarkRequestStart() { m_request_start.SetNow(); }
  // Once defined, Receive raises QuTimedOut as soon as it has passed, whether bytes are waiting or not, and Send once
  // it would wait for the peer to read: the time-out bounds the peer's whole exchange, not each wait within it.
  const base::QuTime& ExchangeDeadline() const { return m_exchange_deadline; }
  void SetExchangeDeadline(const base::QuTime& deadline) { m_exchange_deadline = deadline; }
  // Set by the server pool at each hand-out: how long the peer may keep a thread the pool lends to this request
  // waiting (qu_limits.h), or infinite when the thread is not lent. Only the waits of Send and Receive for the peer
  // count, all of them together: the agent's own work on the request, and bytes the socket holds or takes at once,
  // never do, so a request the agent has read whole is answered whenever the peer takes the answer.
  void Lend(const base::QuTimeout& span);
  const base::QuTimeout& Lend() const { return m_lend; }
  // Whether the peer has kept the lent thread waiting for the whole lend.
  bool LendSpent() const;
  // Held while the connection is open, released by Close: the server pool counts a peer's open connections by it.
  void HoldAdmission(const boost::shared_ptr<void>& admission) { m_admission = admission; }

 protected:
  boost::shared_ptr<void> TakeAdmission() {
    boost::shared_ptr<void> admission;
    admission.swap(m_admission);
    return admission;
  }
  // Raises QuTimedOut (name, time-out) when the exchange deadline has passed.
  void CheckExchangeDeadline(const std::string& name, const base::QuTimeout& timeout) const;
  // The longest a wait for the peer may last now: the time-out, or what is left of the lend when that is less.
  boost::posix_time::time_duration PeerWait(const base::QuTimeout& timeout) const;
  // Counts a wait for the peer against the lend.
  void ChargeLend(std::chrono::steady_clock::duration waited);

 private:
  boost::shared_ptr<io_service_runner_t> m_runner;
  bool m_listening;
  bool m_server;
  bool m_connected;
  bool m_no_expiry;
  boost::shared_ptr<QuIpcAddress> m_local;
  boost::shared_ptr<QuIpcAddress> m_remote;
  base::QuTime m_idle_deadline;
  QuPeerUid m_peer_uid;
  pid_t m_peer_pid;
  base::QuTime m_request_start;
  base::QuTime m_exchange_deadline;
  base::QuTimeout m_lend;  // infinite when not lent
  std::chrono::steady_clock::duration m_lend_left;  // of a finite lend; the waits are mostly far below a millisecond
  boost::shared_ptr<void> m_admission;
};

// A stream socket registered with the runner's io_service. Subclasses create the socket (Create) and clone.
class QuSocket : public QuIPC {
 public:
  explicit QuSocket(const boost::shared_ptr<io_service_runner_t>& runner);
  ~QuSocket() override;

  bool Connect(const base::QuTimeout& timeout) override;
  void Listen(int backlog) override;
  boost::shared_ptr<QuIPC> Accept(int backlog, const base::QuTimeout& timeout) override;
  void Send(const boost::asio::const_buffer& buffer, const base::QuTimeout& timeout) override;
  void Receive(const boost::asio::mutable_buffer& buffer, const base::QuTimeout& timeout) override;
  bool SendFile(const char* path, long start, long length, const base::QuTimeout& timeout) override;
  void Close() override;
  void StopListening() override;
  void CutPeerWaits() override;
  int GetHandle() const override;

  virtual boost::shared_ptr<QuSocketAddress> GetLocalAsSocketAddress() const;
  virtual boost::shared_ptr<QuSocketAddress> GetRemoteAsSocketAddress() const;
  // Takes ownership of the descriptor; raises boost's system error "assign" on failure.
  virtual void Assign(int descriptor);
  virtual void InheritOptions(const QuSocket& listener);
  // SO_REUSEADDR and non-blocking mode; false without a socket.
  virtual bool ApplyOptions();
  virtual void SetOption(int option, int value);
  virtual void SetNonBlocking();
  virtual bool GetLocalSocketAddress();
  virtual bool GetRemoteSocketAddress();

  // Returns when the socket has data or a pending connection; raises QuIpcErrorClosed without a socket.
  void WaitReadable(const base::QuTimeout& timeout);

 protected:
  boost::asio::posix::stream_descriptor& Descriptor() { return Registered(); }
  // Closes any open socket, then opens a close-on-exec stream socket of the family and protocol and takes
  // ownership of it, closing it again if Assign fails; raises base::QuSystemError(name) when socket(2) fails. A
  // unix-domain socket refuses passed descriptors from then on where the kernel lets it.
  void OpenDescriptor(int family, int protocol, const std::string& name);
  // CloneEmpty for a subclass: its connection class and its empty address class differ, the copied state does not.
  // The local address is shared, not copied: an accept pays no copy of it.
  template <typename Socket, typename Address>
  boost::shared_ptr<QuIPC> CloneEmptyAs() const {
    boost::shared_ptr<Socket> clone(new Socket(GetRunner()));
    const boost::shared_ptr<QuIpcAddress> local = GetLocalAddress();
    clone->SetLocalAddress(local ? local : boost::shared_ptr<QuIpcAddress>(new Address(std::string())));
    clone->SetRemoteAddress(boost::shared_ptr<QuIpcAddress>(new Address(std::string())));
    clone->SetServer(IsServer());
    clone->SetListening(IsListening());
    clone->SetConnected(IsConnected());
    return clone;
  }
  // Runs the connect to the remote address on a duplicate of the descriptor; raises std::domain_error for an
  // unknown domain.
  virtual void RunConnect(asio_sync::error_code_t& ec, const base::QuTimeout& timeout);

 private:
  void ThrowOnError(const asio_sync::error_code_t& ec, const std::string& name, const base::QuTimeout& timeout);
  // Runs op, which waits for the peer, within the time-out and the lend (PeerWait), and charges the lend its time;
  // raises QuIpcErrorCut, naming where, when the wait is cut.
  template <typename Op>
  void WaitForPeer(asio_sync::error_code_t& ec, const Op& op, const base::QuTimeout& timeout, const std::string& where);
  // Marks the wait for the peer on the descriptor as under way, or raises QuIpcErrorCut; false from EndPeerWait when
  // it was not cut.
  void BeginPeerWait(int descriptor, const std::string& where);
  bool EndPeerWait();
  // accept(2) retried on EINTR; the new descriptor is close-on-exec.
  int AcceptDescriptor(struct sockaddr_storage& peer, socklen_t& length);
  // The peer's credentials of an accepted unix-domain connection.
  void ReadPeerCredentials(int family);
  // For a unix-domain descriptor not yet assigned: refuses passed descriptors, or notes that the reads and the close
  // must take them, the socket then taking a byte out of band in line (ipc/qu_passed_descriptors.h). Raises
  // base::QuSystemError.
  void RefusePassed(int descriptor, int family);
  // Receive's read of a socket that takes passed descriptors: recvmsg and poll(2) on the calling thread, never the
  // reactor's read, which would drop them on the runner thread.
  void ReceiveTakingPassed(const boost::asio::mutable_buffer& buffer, const base::QuTimeout& timeout,
                           asio_sync::error_code_t& ec);
  // Waits until the socket polls readable, within the time-out's end and the lend; returns poll's events. Raises
  // QuTimedOut (name) past either, QuIpcErrorCut when cut before it began; sets cut when the wait was cut.
  short PollForPeer(std::chrono::steady_clock::time_point end, const base::QuTimeout& timeout, bool& cut);

  // The descriptor joins the runner's reactor only when an operation has to wait there: once registered, the
  // reactor wakes its thread on every edge of the socket, and a socket whose reads and writes settle at once on
  // the caller's thread would pay that wake-up for each message.
  boost::asio::posix::stream_descriptor& Registered();
  // The admission goes with a socket handed to the closer, and is dropped here otherwise.
  void CloseDescriptor(const boost::shared_ptr<void>& admission);

  // mutable: asio reads the native handle through a non-const accessor
  mutable boost::asio::posix::stream_descriptor m_descriptor;
  int m_unregistered;  // the owned descriptor while it is not registered with the reactor, else -1
  // The descriptor Listen made listen, set before the listener is shared, -1 before and once closed: StopListening
  // reads it from another thread, which must not read the reactor's registration that an accept may make meanwhile.
  int m_listening_number;
  // A unix-domain socket that could not refuse passed descriptors: its reads take them and its close hands it to
  // the closer (ipc/qu_passed_descriptors.h). Set before the connection is shared.
  bool m_takes_passed;
  // A cut from another thread shuts the socket down only while a wait is under way on it, under this mutex, which
  // the waiting thread takes before it can close the descriptor: the cut never meets a descriptor closed, and
  // perhaps reused, since.
  std::mutex m_cut_mutex;
  bool m_peer_waits_cut;  // guarded by m_cut_mutex
  int m_waiting_on;       // guarded by m_cut_mutex; the descriptor of the wait for the peer under way, or -1
};

// Connects a temporary socket of the protocol, built over a duplicate of descriptor, to peer.
template <typename Protocol>
void connect_on_duplicate(asio_sync::error_code_t& ec, boost::asio::posix::stream_descriptor& descriptor,
                          const typename Protocol::endpoint& peer, const base::QuTimeout& timeout);

}  // namespace ipc
}  // namespace quelt

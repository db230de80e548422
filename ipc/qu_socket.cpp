/*
 * Moves bytes over stream sockets under time-outs. A connection begins in Connect or Accept, which
 * have the subclass create the socket; Send and Receive then try the socket on the calling thread
 * and wait only for what is left over. The descriptor sits unregistered until an operation needs
 * the reactor, and Registered moves it there. Waits inside Connect, Send and Receive are bracketed
 * by BeginPeerWait and EndPeerWait, so that CutPeerWaits can end them from another thread, and
 * those of Send and Receive are also charged to the lend. A failed Send or Receive marks the
 * connection not connected but leaves the descriptor open for Close.
 */
#include "ipc/qu_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ipc/qu_exception.h"
#include "ipc/qu_inet_socket.h"
#include "ipc/qu_log.h"
#include "ipc/qu_passed_descriptors.h"
#include "ipc/qu_unix_socket.h"
#include "kern/log_guard.h"

namespace quelt {
namespace ipc {

namespace {

// AddressText returns a reference, so the text for "no address" must outlive each call.
const std::string kNoAddressText = "*";
const char kCutText[] = " - its wait for the peer was cut";

// Writes for its caller: the line's budget is the caller's place.
void Log(int level, const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  GetLog().Write(level, text, place);
}

}  // namespace

QuIpcAddress::~QuIpcAddress() = default;

// The spec is stored before it is parsed: after a false return the object holds the rejected text.
bool QuIpcAddress::SetSpec(const std::string& spec) {
  m_spec = spec;
  return Parse();
}

QuSocketAddress::~QuSocketAddress() = default;

QuIfIPC::~QuIfIPC() = default;

// m_lend_left starts at zero without meaning a spent lend: LendSpent and PeerWait look at m_lend
// first.
QuIPC::QuIPC(const boost::shared_ptr<io_service_runner_t>& runner)
    : m_runner(runner),
      m_listening(false),
      m_server(false),
      m_connected(false),
      m_no_expiry(false),
      m_idle_deadline(-1, -1),
      m_peer_pid(-1),
      m_request_start(-1, -1),
      m_exchange_deadline(-1, -1),
      m_lend_left(0) {}

QuIPC::~QuIPC() = default;

// An address that is null leaves its part out, while one with an empty spec still appears, with
// the text AddressText gives for none. The word before the remote address names the peer's role,
// so a server-side connection shows its peer as the client.
std::string QuIPC::Description() const {
  std::string text = IsListening() ? "a listening " : "";
  const int handle = GetHandle();
  text += "connection (fd->" + (handle == -1 ? std::string("invalid") : std::to_string(handle));
  // A client chooses the path it binds, and the description goes into log lines and error texts.
  if (m_local) text += ", local->" + Printable(GetLocalAddressText());
  if (m_remote) text += (IsServer() ? ", client->" : ", server->") + Printable(GetRemoteAddressText());
  return text + ")";
}

void QuIPC::RefreshIdleDeadline(int seconds) {
  if (m_no_expiry) return;
  m_idle_deadline = base::QuTime(base::QuTimeout(seconds, base::QuTimeout::kSeconds));
}

// The comparison is strict, so a deadline equal to the present moment already counts as passed.
// The time-out plays no part in the test and only goes into the exception.
void QuIPC::CheckExchangeDeadline(const std::string& name, const base::QuTimeout& timeout) const {
  if (m_exchange_deadline.IsUndefined() || base::QuTime() < m_exchange_deadline) return;
  throw base::QuTimedOut(name, timeout);
}

// Starts a fresh count and forgets what earlier waits used. With a lend of 500 ms, waits of 200 ms
// and 350 ms leave -50 ms: LendSpent is then true and PeerWait gives zero.
void QuIPC::Lend(const base::QuTimeout& span) {
  m_lend = span;
  m_lend_left = span.IsInfinite() ? std::chrono::steady_clock::duration::zero()
                                  : std::chrono::milliseconds(span.AsUnit(base::QuTimeout::kMilliseconds));
}

bool QuIPC::LendSpent() const {
  return !m_lend.IsInfinite() && m_lend_left <= std::chrono::steady_clock::duration::zero();
}

// With a time-out of 30 s and 150 ms left of the lend the result is 150 ms; an overdrawn lend
// gives zero, not a negative wait. A connection that is not lent gets the time-out's duration
// unchanged, which may be one of boost's special values, so a caller doing arithmetic on it must
// test for that as PollForPeer does.
boost::posix_time::time_duration QuIPC::PeerWait(const base::QuTimeout& timeout) const {
  const boost::posix_time::time_duration wait = timeout.AsDuration();
  if (m_lend.IsInfinite()) return wait;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_lend_left).count();
  const boost::posix_time::microseconds lent(left > 0 ? left : 0);
  return lent < wait ? lent : wait;
}

void QuIPC::ChargeLend(std::chrono::steady_clock::duration waited) {
  if (!m_lend.IsInfinite()) m_lend_left -= waited;
}

const std::string& QuIPC::AddressText(const boost::shared_ptr<QuIpcAddress>& address) const {
  if (!address || address->GetSpec().empty()) return kNoAddressText;
  return address->GetSpec();
}

// The connection holds a plain stream descriptor, while the connect operation is run on a socket
// of the protocol's own type, so a temporary one is built. Both numbers refer to the same open
// socket: connecting the duplicate connects the original, and the temporary's destructor closes
// only the duplicate. A failed duplication is reported in ec, a failed assign is thrown.
template <typename Protocol>
void connect_on_duplicate(asio_sync::error_code_t& ec, boost::asio::posix::stream_descriptor& descriptor,
                          const typename Protocol::endpoint& peer, const base::QuTimeout& timeout) {
  typename Protocol::socket socket(descriptor.get_executor());
  const int duplicate = fcntl(descriptor.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (duplicate == -1) {
    ec = asio_sync::error_code_t(errno, boost::system::system_category());
    return;
  }
  asio_sync::error_code_t assign_ec;
  socket.assign(peer.protocol(), duplicate, assign_ec);
  // The temporary socket owns the duplicate only once assign has succeeded, so on failure it must
  // be closed here.
  if (assign_ec) {
    ::close(duplicate);
    boost::asio::detail::throw_error(assign_ec, "assign");
  }
  asio_sync::run_op(ec, socket, asio_sync::op_connect<Protocol>(peer), timeout.AsDuration(),
                    asio_sync::periodical_func_t(), boost::posix_time::seconds(1));
}

// The header only declares the template, so other source files link against these two instances; a
// further protocol needs its own line here.
template void connect_on_duplicate<boost::asio::local::stream_protocol>(
    asio_sync::error_code_t&, boost::asio::posix::stream_descriptor&,
    const boost::asio::local::stream_protocol::endpoint&, const base::QuTimeout&);
template void connect_on_duplicate<boost::asio::ip::tcp>(asio_sync::error_code_t&,
                                                         boost::asio::posix::stream_descriptor&,
                                                         const boost::asio::ip::tcp::endpoint&, const base::QuTimeout&);

QuSocket::QuSocket(const boost::shared_ptr<io_service_runner_t>& runner)
    : QuIPC(runner),
      m_descriptor(runner->io_service()),
      m_unregistered(-1),
      m_listening_number(-1),
      m_takes_passed(false),
      m_peer_waits_cut(false),
      m_waiting_on(-1) {}

// Also right for a connection closed earlier or never opened: CloseDescriptor then finds no
// descriptor. The admission is a temporary of this statement and lives until the close has been
// done or handed over.
QuSocket::~QuSocket() { CloseDescriptor(TakeAdmission()); }

// The owned descriptor is in m_descriptor or in m_unregistered, never in both, and the result is
// -1 when it is in neither.
int QuSocket::GetHandle() const { return m_descriptor.is_open() ? m_descriptor.native_handle() : m_unregistered; }

// Hands the descriptor to the reactor on first need; later calls return at once. m_unregistered is
// cleared only after assign has succeeded, so if assign throws the descriptor still has an owner
// that will close it.
boost::asio::posix::stream_descriptor& QuSocket::Registered() {
  if (m_unregistered == -1) return m_descriptor;
  const int flags = ::fcntl(m_unregistered, F_GETFL);
  m_descriptor.assign(m_unregistered);
  m_unregistered = -1;
  // asio keeps its own record of the non-blocking mode and assign does not take it from the
  // descriptor, so a mode set earlier through fcntl has to be told to it.
  if (flags != -1 && (flags & O_NONBLOCK) != 0) m_descriptor.native_non_blocking(true);
  return m_descriptor;
}

void QuSocket::CloseDescriptor(const boost::shared_ptr<void>& admission) {
  if (m_takes_passed) {
    // release() takes the descriptor out of the reactor without closing it, so CloseTaking
    // receives it open. Both members are empty before that call, so nothing here can close the
    // number a second time.
    const int descriptor = m_descriptor.is_open() ? m_descriptor.release() : m_unregistered;
    m_unregistered = -1;
    if (descriptor != -1) CloseTaking(descriptor, admission);
    return;
  }
  boost::system::error_code ignored;
  m_descriptor.close(ignored);
  if (m_unregistered != -1) ::close(m_unregistered);
  m_unregistered = -1;
}

void QuSocket::ThrowOnError(const asio_sync::error_code_t& ec, const std::string& name,
                            const base::QuTimeout& timeout) {
  if (!ec) return;
  // The kernel's own ETIMEDOUT, as from a TCP connect nobody answers, has the same value and
  // category as an expired wait, and so it too becomes QuTimedOut.
  if (ec.value() == ETIMEDOUT && ec.category() == boost::system::system_category()) {
    throw base::QuTimedOut(name, timeout);
  }
  throw base::QuSystemError(name, ec.value());
}

// The mark set by BeginPeerWait must be cleared on every way out, or a later cut would shut down a
// number that may since belong to another socket. That is why the catch clears it, and why
// EndPeerWait is called before ec is looked at in the last condition. The lend is charged when the
// operation returns, with an error or without, but not when it throws.
template <typename Op>
void QuSocket::WaitForPeer(asio_sync::error_code_t& ec, const Op& op, const base::QuTimeout& timeout,
                           const std::string& where) {
  boost::asio::posix::stream_descriptor& descriptor = Registered();
  BeginPeerWait(descriptor.native_handle(), where);
  const auto start = std::chrono::steady_clock::now();
  try {
    asio_sync::run_op(ec, descriptor, op, PeerWait(timeout), asio_sync::periodical_func_t(),
                      boost::posix_time::seconds(1));
  } catch (...) {
    EndPeerWait();
    throw;
  }
  ChargeLend(std::chrono::steady_clock::now() - start);
  // A wait that ended on its own just as the cut came keeps its outcome.
  if (EndPeerWait() && ec) throw QuIpcErrorCut(where, this, kCutText);
}

// Testing the flag and setting the mark under one lock leaves no gap: a cut comes either before,
// and this raises, or after, and finds the descriptor to shut down.
void QuSocket::BeginPeerWait(int descriptor, const std::string& where) {
  std::lock_guard<std::mutex> lock(m_cut_mutex);
  if (m_peer_waits_cut) throw QuIpcErrorCut(where, this, kCutText);
  m_waiting_on = descriptor;
}

// Once this returns, a cut no longer touches the descriptor, and one in the middle of its shutdown
// has been waited for. The result tells of a cut at any time in the connection's life, not just
// during this wait.
bool QuSocket::EndPeerWait() {
  std::lock_guard<std::mutex> lock(m_cut_mutex);
  m_waiting_on = -1;
  return m_peer_waits_cut;
}

// The shutdown wakes the reactor's wait on the socket, which then finds the end of the stream to read, or a
// broken pipe to write to. Bytes already in the socket stay readable.
void QuSocket::CutPeerWaits() {
  // With no wait under way only the flag is set, and the socket stays open in both directions for
  // what can move at once.
  std::lock_guard<std::mutex> lock(m_cut_mutex);
  m_peer_waits_cut = true;
  if (m_waiting_on != -1) ::shutdown(m_waiting_on, SHUT_RDWR);
}

void QuSocket::RunConnect(asio_sync::error_code_t& ec, const base::QuTimeout& timeout) {
  // The local address chooses the protocol, and the remote one must be of the same kind, else the
  // reference cast throws std::bad_cast. Without a local address the domain is 0, which ends in
  // the domain_error below.
  const int domain = GetLocalAddress() ? GetLocalAddress()->GetDomain() : 0;
  if (domain == kUnixDomain) {
    const QuUnixSocketAddress& remote = dynamic_cast<const QuUnixSocketAddress&>(*GetRemoteAddress());
    connect_on_duplicate<boost::asio::local::stream_protocol>(ec, Registered(), remote.Endpoint(), timeout);
    return;
  }
  if (domain == kInetDomain) {
    const QuInetSocketAddress& remote = dynamic_cast<const QuInetSocketAddress&>(*GetRemoteAddress());
    connect_on_duplicate<boost::asio::ip::tcp>(ec, Registered(), remote.Endpoint(), timeout);
    return;
  }
  throw std::domain_error("QuSocket::Connect: unknown domain: " + std::to_string(domain));
}

bool QuSocket::Connect(const base::QuTimeout& timeout) {
  if (!GetRemoteAddress()) {
    if (GetLog().IsDebug()) Log(LogClass::kDebug, "Socket::Connect failed because cannot get remote address");
    throw QuIpcError("Socket::Connect", this, "cannot get remote address");
  }
  // Set before Create, which binds the socket on the server side only.
  SetServer(false);
  if (!Create()) {
    Close();
    return false;
  }
  asio_sync::error_code_t ec;
  const std::string where = "QuSocket::Connect for ";
  // The connect runs on a duplicate, yet marking the original number is enough: shutdown acts on
  // the socket that both share.
  BeginPeerWait(GetHandle(), where);
  try {
    RunConnect(ec, timeout);
  } catch (...) {
    EndPeerWait();
    throw;
  }
  // Unlike a Send or Receive, a connect that the cut met fails whatever it came to: the shutdown may have ended it
  // the moment it succeeded, and every later wait of the connection is cut anyway.
  if (EndPeerWait()) throw QuIpcErrorCut(where, this, kCutText);
  ThrowOnError(ec, "QuSocket::Connect", timeout);
  // Read only now because the kernel picks an unbound TCP socket's local address and port during
  // the connect. The result is not looked at: a name that cannot be read does not fail the
  // connect.
  GetLocalSocketAddress();
  SetConnected(true);
  if (GetLog().IsDebug()) Log(LogClass::kDebug, "Socket::Connect done for " + Description());
  return true;
}

void QuSocket::Listen(int backlog) {
  if (::listen(GetHandle(), backlog) == 0) {
    SetListening(true);
    m_listening_number = GetHandle();
    return;
  }
  // Saved first, since the description and the log calls may overwrite errno.
  const int error = errno;
  if (GetLog().IsError()) {
    Log(LogClass::kError,
        "listen error for " + Description() + "/" + std::to_string(backlog) + ": " + std::strerror(error));
  }
  throw base::QuSystemError("Socket::Listen", error);
}

int QuSocket::AcceptDescriptor(struct sockaddr_storage& peer, socklen_t& length) {
  for (;;) {
    // accept4 overwrites the length with the size of the address it returns, so it is set again
    // for each retry.
    length = sizeof(peer);
    const int descriptor = ::accept4(GetHandle(), reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (descriptor != -1) return descriptor;
    const int error = errno;
    if (error == EINTR) continue;
    if (GetLog().IsError()) {
      Log(LogClass::kError, "accept at " + Description() + " failed: " + std::strerror(error));
    }
    throw base::QuSystemError("Socket::Accept", error);
  }
}

// Only the first call creates the socket and listens; it sets the server flag, and later calls go
// straight to the wait. The new connection is a clone of this one that then gets the accepted
// descriptor. An empty pointer means that Create returned false; other failures raise.
boost::shared_ptr<QuIPC> QuSocket::Accept(int backlog, const base::QuTimeout& timeout) {
  if (!IsServer()) {
    if (!GetLocalAddress()) {
      if (GetLog().IsDebug()) Log(LogClass::kDebug, "Socket::Accept failed because cannot get local address");
      throw QuIpcError("Socket::Accept", this, "cannot get local address");
    }
    SetServer(true);
    if (!Create()) {
      Close();
      return boost::shared_ptr<QuIPC>();
    }
    Listen(backlog);
  }
  WaitReadable(timeout);
  struct sockaddr_storage peer;
  socklen_t length = 0;
  const int descriptor = AcceptDescriptor(peer, length);
  boost::shared_ptr<QuSocket> accepted;
  try {
    accepted = boost::static_pointer_cast<QuSocket>(CloneEmpty());
    // Set again although the socket inherits the listener's: what the peer passed before the accept is then
    // refused all the same, and the next kernel's inheritance is not relied on.
    accepted->RefusePassed(descriptor, peer.ss_family);
    accepted->Assign(descriptor);
  } catch (...) {
    ::close(descriptor);  // Assign is the last step: nothing owns the descriptor yet
    throw;
  }
  // The clone copied the listener's flags, so both are corrected here. From this point the
  // accepted connection owns the descriptor, and an exception below closes it through the
  // destructor.
  accepted->SetConnected(true);
  accepted->SetListening(false);
  // Linux does not pass the listener's non-blocking mode on to an accepted socket, and accept4 was
  // asked for close-on-exec only.
  accepted->InheritOptions(*this);
  // The length matters as much as the bytes: for a unix-domain client that bound no path, accept
  // fills in the family alone.
  accepted->GetRemoteAddress()->SetFromSockaddr(&peer, static_cast<int>(length));
  accepted->ReadPeerCredentials(peer.ss_family);
  return accepted;
}

void QuSocket::ReadPeerCredentials(int family) {
  if (family != AF_UNIX) return;
  struct ucred credentials = {};
  socklen_t length = sizeof(credentials);
  // On failure the peer stays unknown. Storing the zeroed credentials instead would name uid 0,
  // which is root.
  if (::getsockopt(GetHandle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return;
  SetPeer(credentials.uid, credentials.pid);
}

void QuSocket::Send(const boost::asio::const_buffer& buffer, const base::QuTimeout& timeout) {
  if (buffer.size() == 0) return;
  try {
    asio_sync::error_code_t ec;
    std::size_t done = 0;
    // What the socket takes at once is written however late: the exchange's bounds are for a peer that does not
    // read, not for the time the agent took to make its answer.
    if (!asio_sync::write_now(GetHandle(), buffer, done, ec)) {
      CheckExchangeDeadline("QuSocket::Send", timeout);
      // If the socket took 4096 of 10000 bytes at once, done is 4096 and the wait is for the
      // remaining 5904.
      WaitForPeer(ec, asio_sync::op_write(buffer + done), timeout, "QuSocket::Send for ");
    }
    ThrowOnError(ec, "QuSocket::Send", timeout);
  } catch (...) {
    // Part of the buffer may already have gone out, so the peer could not tell where a next
    // message starts.
    SetConnected(false);
    throw;
  }
}

void QuSocket::Receive(const boost::asio::mutable_buffer& buffer, const base::QuTimeout& timeout) {
  if (buffer.size() == 0) return;
  try {
    CheckExchangeDeadline("QuSocket::Receive", timeout);
    asio_sync::error_code_t ec;
    std::size_t done = 0;
    if (m_takes_passed) {
      ReceiveTakingPassed(buffer, timeout, ec);
    } else if (!asio_sync::read_now(GetHandle(), buffer, done, ec)) {
      WaitForPeer(ec, asio_sync::op_read(buffer + done), timeout, "QuSocket::Receive for ");
    }
    // Must come before ThrowOnError, which passes on only the error's value: eof belongs to a
    // category of asio's own and would be read there as an errno. The end of the stream raises
    // even when part of the buffer has been filled.
    if (ec == boost::asio::error::eof) throw QuIpcErrorClosedByPeer("QuSocket::Receive for ", this, "- closed by peer");
    ThrowOnError(ec, "QuSocket::Receive", timeout);
  } catch (...) {
    SetConnected(false);
    throw;
  }
}

// Only unix-domain sockets can carry descriptors, so for other families m_takes_passed keeps its
// initial false.
void QuSocket::RefusePassed(int descriptor, int family) {
  if (family != AF_UNIX) return;
  m_takes_passed = !RefusePassedDescriptors(descriptor);
}

void QuSocket::ReceiveTakingPassed(const boost::asio::mutable_buffer& buffer, const base::QuTimeout& timeout,
                                   asio_sync::error_code_t& ec) {
  // One end is fixed for the whole read, and each poll gets only what remains. With a time-out of
  // 2 s, a first poll of 1.5 s leaves the next one 500 ms, so a peer sending byte by byte cannot
  // stretch the total.
  const auto end =
      timeout.IsInfinite()
          ? std::chrono::steady_clock::time_point::max()
          : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.AsUnit(base::QuTimeout::kMilliseconds));
  const std::string where = "QuSocket::Receive for ";
  std::size_t done = 0;
  bool cut = false;
  bool polled_ready = false;
  int empty_reads = 0;  // in a row, each after a poll that found the socket ready
  for (;;) {
    const std::size_t before = done;
    if (asio_sync::read_now(GetHandle(), buffer, done, ec, true)) break;
    // A socket that polls ready while the reads find nothing would have this loop spin.
    empty_reads = polled_ready && done == before ? empty_reads + 1 : 0;
    // A poll may report readiness once with nothing to read, so one empty read is let pass. The
    // read before the first poll does not count, and a read that brings bytes sets the count back
    // to 0.
    if (empty_reads == 2) throw QuIpcError(where, this, "- polls readable with nothing to read");
    // A byte out of band comes in line, with what it carries (RefusePassedDescriptors): read out of band, it would
    // come without them, and the next read would drop them here.
    PollForPeer(end, timeout, cut);
    polled_ready = true;
  }
  // After a cut the shutdown makes the next read meet the end of the stream, which must not be
  // reported as the peer's close. If the buffer was filled all the same, ec is clear and the data
  // is kept.
  if (cut && ec) throw QuIpcErrorCut(where, this, kCutText);
  // ReceiveTaking's own failures: only a connection whose queue carries descriptors meets them.
  if (ec.value() == ENOBUFS && ec.category() == boost::system::system_category()) {
    throw QuIpcError(where, this, "- passes more descriptors than the closer holds");
  }
  if (ec.value() == EMFILE && ec.category() == boost::system::system_category()) {
    throw QuIpcError(where, this, "- passes descriptors beyond the descriptor table");
  }
}

short QuSocket::PollForPeer(std::chrono::steady_clock::time_point end, const base::QuTimeout& timeout, bool& cut) {
  BeginPeerWait(GetHandle(), "QuSocket::Receive for ");
  const auto start = std::chrono::steady_clock::now();
  const boost::posix_time::time_duration lent = PeerWait(timeout);
  auto until = end;
  // The earlier of the two limits holds: with 7 s to the end of the read and 2 s of lend left, the
  // poll stops after 2 s. A special duration, such as infinity, cannot be turned into microseconds
  // and leaves the end as it is.
  if (!lent.is_special()) until = std::min(until, start + std::chrono::microseconds(lent.total_microseconds()));
  struct pollfd watched = {GetHandle(), POLLIN, 0};
  int ready;
  int error = 0;
  for (;;) {
    int wait = -1;
    if (until != std::chrono::steady_clock::time_point::max()) {
      // Rounded up, since 0.4 ms rounded down would become a poll of 0 and give up before the
      // limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // poll takes an int of milliseconds; the cap of 1 << 30, about 12.4 days, keeps the cast in
      // range.
      wait = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
    }
    ready = ::poll(&watched, 1, wait);
    error = errno;
    // After a signal the loop works out the remaining time afresh, so interruptions do not
    // lengthen the wait.
    if (ready >= 0 || error != EINTR) break;
  }
  ChargeLend(std::chrono::steady_clock::now() - start);
  // EndPeerWait stands first so that it runs even when cut is already true, and ahead of both
  // throws so that the mark is cleared on those ways out too.
  cut = EndPeerWait() || cut;
  if (ready < 0) throw base::QuSystemError("QuSocket::Receive", error);
  if (ready == 0) throw base::QuTimedOut("QuSocket::Receive", timeout);
  return watched.revents;
}

// Accept's wait for a pending connection. It is not marked as a peer wait, so CutPeerWaits does
// not end it, and its time is not charged to the lend.
void QuSocket::WaitReadable(const base::QuTimeout& timeout) {
  if (GetHandle() == -1) throw QuIpcErrorClosed("Socket::WaitReadable for ", this, "- closed");
  try {
    asio_sync::error_code_t ec;
    asio_sync::run_op(ec, Registered(), asio_sync::op_wait_read(), timeout.AsDuration(), asio_sync::periodical_func_t(),
                      boost::posix_time::seconds(1));
    ThrowOnError(ec, "QuSocket::WaitReadable", timeout);
  } catch (const std::exception& error) {
    if (GetLog().IsError()) Log(LogClass::kError, std::string("WaitReadable error: ") + error.what());
    throw;
  }
}

bool QuSocket::SendFile(const char* path, long start, long length, const base::QuTimeout& timeout) {
  struct stat status;
  if (::stat(path, &status) != 0) throw base::QuSystemError("QuSocket::SendFile::stat", errno);
  // A file of 100 bytes with start 60 serves a length of 40 but not of 50, since 110 is past its
  // end. The sum is made in off_t, which can be wider than long.
  if (status.st_size < static_cast<off_t>(start) + length) {
    if (GetLog().IsError()) {
      Log(LogClass::kError, "Error in QuSocket::SendFile(), requested start: " + std::to_string(start) +
                                " length: " + std::to_string(length) +
                                " actual_size:" + std::to_string(static_cast<long long>(status.st_size)));
    }
    return false;
  }
  boost::interprocess::file_mapping file(path, boost::interprocess::read_only);
  // boost aligns the mapping to a page itself, so start may be any offset. The region has to live
  // until Send returns, as the buffer points into it.
  boost::interprocess::mapped_region region(file, boost::interprocess::read_only, start, length);
  Send(boost::asio::const_buffer(region.get_address(), static_cast<size_t>(length)), timeout);
  return true;
}

void QuSocket::Close() {
  // The admission is taken before the test for an open handle, so it is given up even when there
  // is nothing left to close. It is kept past the next line only for a socket that goes to the
  // closer.
  boost::shared_ptr<void> admission = TakeAdmission();
  if (!m_takes_passed) admission.reset();
  if (GetHandle() == -1) return;
  CloseDescriptor(admission);
  m_listening_number = -1;
  SetConnected(false);
}

void QuSocket::StopListening() {
  // The number stays set until Close, and the result of shutdown is ignored, so a repeated call
  // does no harm.
  if (m_listening_number != -1) ::shutdown(m_listening_number, SHUT_RDWR);
}

// Null when there is no address and equally when the address is not a socket address.
boost::shared_ptr<QuSocketAddress> QuSocket::GetLocalAsSocketAddress() const {
  return boost::dynamic_pointer_cast<QuSocketAddress>(GetLocalAddress());
}

boost::shared_ptr<QuSocketAddress> QuSocket::GetRemoteAsSocketAddress() const {
  return boost::dynamic_pointer_cast<QuSocketAddress>(GetRemoteAddress());
}

// Raises instead of replacing an open descriptor, whose number would otherwise be lost without a
// close. When it raises, the caller still owns the one passed in, which is why Accept and
// OpenDescriptor close it themselves.
void QuSocket::Assign(int descriptor) {
  if (GetHandle() != -1) {
    boost::asio::detail::throw_error(boost::asio::error::already_open, "assign");
  }
  m_unregistered = descriptor;
}

void QuSocket::OpenDescriptor(int family, int protocol, const std::string& name) {
  if (GetHandle() != -1) Close();
  const int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (descriptor == -1) throw base::QuSystemError(name, errno);
  try {
    // Done before the socket is bound or connected, so no peer can have passed anything yet.
    RefusePassed(descriptor, family);
    Assign(descriptor);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
}

// Nothing is read from the listener here: the accepted socket gets the same fixed options as a new
// one.
void QuSocket::InheritOptions(const QuSocket&) { ApplyOptions(); }

bool QuSocket::ApplyOptions() {
  if (GetHandle() == -1) {
    if (GetLog().IsDebug()) Log(LogClass::kDebug, "Socket::ApplyOptions - handle is invalid");
    return false;
  }
  SetOption(SO_REUSEADDR, 1);
  SetNonBlocking();
  return true;
}

// Reaches only options of the SOL_SOCKET level that take an int.
void QuSocket::SetOption(int option, int value) {
  if (::setsockopt(GetHandle(), SOL_SOCKET, option, &value, sizeof(value)) < 0) {
    throw base::QuSystemError(
        "Socket::SetOption(" + std::to_string(option) + "," + std::to_string(value) + ") setsockopt failed", errno);
  }
}

// A registered descriptor is switched through asio, so that asio's record of the mode stays right;
// an unregistered one through fcntl, and Registered passes the mode on later. The flags are read
// first so that the others are kept.
void QuSocket::SetNonBlocking() {
  if (m_descriptor.is_open()) {
    m_descriptor.native_non_blocking(true);
    return;
  }
  const int flags = ::fcntl(m_unregistered, F_GETFL);
  if (flags == -1 || ::fcntl(m_unregistered, F_SETFL, flags | O_NONBLOCK) == -1) {
    boost::asio::detail::throw_error(
        boost::system::error_code(m_unregistered == -1 ? EBADF : errno, boost::system::system_category()),
        "non_blocking");
  }
}

bool QuSocket::GetLocalSocketAddress() {
  if (GetHandle() == -1) {
    if (GetLog().IsError()) Log(LogClass::kError, "GetLocalSocketAddress: handle is invalid");
    return false;
  }
  return GetLocalAddress()->ReadLocalName(GetHandle());
}

bool QuSocket::GetRemoteSocketAddress() {
  if (GetHandle() == -1) {
    if (GetLog().IsError()) Log(LogClass::kError, "GetRemoteSocketAddress: handle is invalid");
    return false;
  }
  const bool read = GetRemoteAddress()->ReadRemoteName(GetHandle());
  // A remote name that could be read is taken as the sign of a connected peer; a failed read does
  // not clear the flag.
  if (read && !IsConnected()) SetConnected(true);
  return read;
}

}  // namespace ipc
}  // namespace quelt

/*
 * Turns inet specs into TCP endpoints and makes sockets from them. Parse looks up the port and
 * then the host with getaddrinfo; both results meet in m_endpoint, which GetSockaddr and
 * GetSockaddrLength hand to bind. Names read back from a descriptor take another path, through
 * SetFromSockaddr, which also rewrites the spec. A socket picks its family from its addresses, so
 * they have to be set before Create.
 */
#include "ipc/qu_inet_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>

#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"
#include "kern/log_guard.h"

namespace quelt {
namespace ipc {

namespace {

// Writes for its caller: the line's budget is the caller's place.
void Log(int level, const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  GetLog().Write(level, text, place);
}

// Frees the lookup's list on every way out of the caller. It is passed by reference, as a copy
// would free the same list twice.
struct addrinfo_holder_t {
  ~addrinfo_holder_t() {
    if (list != nullptr) freeaddrinfo(list);
  }
  struct addrinfo* list = nullptr;
};

// getaddrinfo for TCP with the given flags; the error text on failure, empty on success.
std::string Lookup(const char* host, const char* service, int flags, addrinfo_holder_t& result) {
  struct addrinfo hints;
  // getaddrinfo requires the hint fields that are not set below to be zero or null.
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const int error = getaddrinfo(host, service, &hints, &result.list);
  // Success with an empty list counts as EAI_NONAME below, so a caller that gets an empty text may
  // read result.list without a check.
  if (error == 0 && result.list != nullptr) return std::string();
  // EAI_SYSTEM means that the real cause is in errno.
  if (error == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(error != 0 ? error : EAI_NONAME);
}

std::string Printed(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

bool HasSpace(const std::string& text) {
  // The locale form of isspace takes a plain char, so bytes above 127 need no cast, unlike with
  // the C function.
  const std::locale locale;
  return std::any_of(text.begin(), text.end(), [&locale](char c) { return std::isspace(c, locale); });
}

}  // namespace

QuInetSocketAddress::QuInetSocketAddress(const std::string& spec)
    : QuSocketAddress(spec, kInetDomain), m_endpoint(boost::asio::ip::address_v4::any(), 0) {}

QuInetSocketAddress::~QuInetSocketAddress() = default;

// Returns false in every case, so that Parse can return the result directly. The domain is cleared
// because Create binds only an address whose domain is kInetDomain.
bool QuInetSocketAddress::Fail(const std::string& text) {
  if (GetLog().IsError()) Log(LogClass::kError, "inet parser (" + m_spec + ") failed - " + text);
  m_domain = 0;
  return false;
}

bool QuInetSocketAddress::Parse() {
  // A missing prefix gets only a debug line: the factory tries one address kind after another, so
  // a foreign spec is an ordinary case here.
  if (m_spec.compare(0, 5, "inet:") != 0) {
    if (GetLog().IsDebug()) {
      Log(LogClass::kDebug, "InetSocketAddress::Parse(" + m_spec + ") failed - specifier 'inet:' was not found");
    }
    m_domain = 0;
    return false;
  }
  const size_t at = m_spec.find('@');
  if (at == std::string::npos) return Fail("separator '@' was not found");
  // In "inet:80@host" the "@" is at 7, so the port is the 2 characters from 5 on and the host
  // starts at 8. The prefix holds no "@", so at - 5 cannot wrap below zero.
  const std::string port = m_spec.substr(5, at - 5);
  if (!ResolvePort(port)) return Fail("cannot get port from " + port);
  const std::string host = m_spec.substr(at + 1);
  if (!SetHost(host, true)) return Fail("cannot get host from " + host);
  m_domain = kInetDomain;
  return true;
}

bool QuInetSocketAddress::ResolvePort(const std::string& service) {
  addrinfo_holder_t result;
  // An empty service is no service at all: with no host either, the lookup fails.
  const std::string error =
      Lookup(nullptr, service.empty() ? nullptr : service.c_str(), AI_PASSIVE | AI_ADDRCONFIG, result);
  if (!error.empty()) {
    if (GetLog().IsError()) Log(LogClass::kError, "can`t resolve port number " + service + ": " + error);
    return false;
  }
  // Only the port of the first entry is used. It is in network byte order: ntohs turns the bytes
  // 0x1F 0x90 into 8080.
  const struct sockaddr* first = result.list->ai_addr;
  const uint16_t port = first->sa_family == AF_INET6 ? reinterpret_cast<const struct sockaddr_in6*>(first)->sin6_port
                                                     : reinterpret_cast<const struct sockaddr_in*>(first)->sin_port;
  m_endpoint.port(ntohs(port));
  return true;
}

// A name with a space is refused before m_host changes; a failed lookup leaves the new name in
// m_host beside the old endpoint.
bool QuInetSocketAddress::SetHost(const std::string& host, bool resolve) {
  if (HasSpace(host)) {
    if (GetLog().IsError()) Log(LogClass::kError, "wrong host name '" + host + "'");
    return false;
  }
  m_host = host;
  return Resolve(resolve);
}

bool QuInetSocketAddress::Resolve(bool resolve) {
  if (!resolve) return true;
  addrinfo_holder_t result;
  // getaddrinfo needs a host or a service, so "0" lets an empty host through; without AI_PASSIVE
  // that yields loopback, not the wildcard address.
  const std::string error = Lookup(m_host.empty() ? nullptr : m_host.c_str(), "0", AI_ADDRCONFIG, result);
  if (!error.empty()) {
    if (GetLog().IsError()) Log(LogClass::kError, "resolve (" + m_host + ") failed: " + error);
    return false;
  }
  const unsigned short port = m_endpoint.port();
  boost::asio::ip::tcp::endpoint resolved;
  std::memcpy(resolved.data(), result.list->ai_addr, result.list->ai_addrlen);
  resolved.resize(result.list->ai_addrlen);
  m_endpoint = boost::asio::ip::tcp::endpoint(resolved.address(), port);
  if (GetLog().IsDebug()) {
    Log(LogClass::kDebug, "InetSocket::Resolve(" + m_host + ") done to " + Printed(m_endpoint));
  }
  return true;
}

bool QuInetSocketAddress::UpdateSpec() {
  m_spec = "inet:" + Printed(m_endpoint);
  return true;
}

// The sizes of sockaddr_in and sockaddr_in6.
int QuInetSocketAddress::GetSockaddrLength() const { return m_endpoint.address().is_v4() ? 16 : 28; }

QuIpcAddress* QuInetSocketAddress::Clone() const { return new QuInetSocketAddress(*this); }

bool QuInetSocketAddress::ReadName(int handle, bool local) {
  struct sockaddr_storage raw;
  socklen_t length = sizeof(raw);
  const int result = local ? ::getsockname(handle, reinterpret_cast<struct sockaddr*>(&raw), &length)
                           : ::getpeername(handle, reinterpret_cast<struct sockaddr*>(&raw), &length);
  if (result != 0) {
    // Saved first, since the logging calls may change errno.
    const int error = errno;
    if (GetLog().IsWarn()) {
      Log(LogClass::kWarn, local ? std::string("GetLocalSocketAddress: cannot get local name: ") + std::strerror(error)
                                 : "GetRemoteSocketAddress: can`t get remote name because socket does not connected");
    }
    return false;
  }
  return SetFromSockaddr(&raw, static_cast<int>(length));
}

bool QuInetSocketAddress::ReadLocalName(int handle) { return ReadName(handle, true); }

bool QuInetSocketAddress::ReadRemoteName(int handle) { return ReadName(handle, false); }

bool QuInetSocketAddress::SetFromSockaddr(const void* address, int length) {
  const struct sockaddr* raw = static_cast<const struct sockaddr*>(address);
  const size_t needed = raw->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  // The sign is tested before the cast, or -1 would become a huge size and pass. A refused address
  // leaves endpoint and spec untouched; of a longer one only the needed bytes are copied.
  if (length < 0 || static_cast<size_t>(length) < needed) return false;
  std::memcpy(m_endpoint.data(), address, needed);
  m_endpoint.resize(needed);
  return UpdateSpec();
}

const struct sockaddr* QuInetSocketAddress::GetSockaddr() const { return m_endpoint.data(); }

QuInetSocket::QuInetSocket(const boost::shared_ptr<io_service_runner_t>& runner) : QuSocket(runner) {}

// The cast gives null for a missing or non-inet address, and the family then falls back to IPv4.
int QuInetSocket::Family() const {
  const boost::shared_ptr<QuIpcAddress> address = IsServer() ? GetLocalAddress() : GetRemoteAddress();
  const QuInetSocketAddress* inet = dynamic_cast<const QuInetSocketAddress*>(address.get());
  return inet != nullptr && inet->Endpoint().address().is_v6() ? AF_INET6 : AF_INET;
}

void QuInetSocket::SetIntOption(int level, int option, int value, const std::string& name) {
  if (::setsockopt(GetHandle(), level, option, &value, sizeof(value)) != 0) {
    throw base::QuSystemError("InetSocket::SetOption(" + name + ")", errno);
  }
}

void QuInetSocket::SetReuseAddress() { SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1, "REUSEADDR"); }

bool QuInetSocket::Create() {
  const int family = Family();
  // Stands outside the try block, so the handler below deals only with failures that come after
  // this step.
  OpenDescriptor(family, IPPROTO_TCP, "InetSocket::Create");
  try {
    ApplyOptions();
    // This option and IPV6_V6ONLY act at bind time, so they must come before it. Without the
    // latter, a listener on [::] could also claim the IPv4 side of its port.
    SetReuseAddress();
    if (family == AF_INET6) SetIntOption(IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY");
    const boost::shared_ptr<QuSocketAddress> local = GetLocalAsSocketAddress();
    if (IsServer() && local && local->GetDomain() == kInetDomain &&
        ::bind(GetHandle(), local->GetSockaddr(), local->GetSockaddrLength()) != 0) {
      throw base::QuSystemError("InetSocket::Bind", errno);
    }
  } catch (const base::QuSystemError& error) {
    if (GetLog().IsError()) Log(LogClass::kError, "inet create " + Description() + " failed: " + error.what());
    Close();
    // Passes on the same exception, which holds the errno of the failed call whatever Close does
    // to errno.
    throw;
  }
  return true;
}

boost::shared_ptr<QuIPC> QuInetSocket::CloneEmpty() const {
  return CloneEmptyAs<QuInetSocket, QuInetSocketAddress>();
}

void QuInetSocket::InheritOptions(const QuSocket&) { SetReuseAddress(); }

bool QuInetSocket::GetLocalSocketAddress() {
  // An address that is already set is kept; otherwise a blank inet one is in place before the base
  // method runs.
  if (!GetLocalAddress()) SetLocalAddress(boost::shared_ptr<QuIpcAddress>(new QuInetSocketAddress(std::string())));
  return QuSocket::GetLocalSocketAddress();
}

bool QuInetSocket::GetRemoteSocketAddress() {
  if (!GetRemoteAddress()) SetRemoteAddress(boost::shared_ptr<QuIpcAddress>(new QuInetSocketAddress(std::string())));
  return QuSocket::GetRemoteSocketAddress();
}

}  // namespace ipc
}  // namespace quelt

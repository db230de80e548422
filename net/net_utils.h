#pragma once

// Socket and address helpers of the network library: text forms of socket
// addresses, socket names, ports, the host name, socket modes and options,
// waiting on one socket, the interface list and form-value encoding.
//
// Functions that report through their result (set_nonblock, get_my_name,
// get_peer_name, the waits, close_socket) raise nothing; the others raise the
// errors named at each of them.

#include "kern/lstr.h"
#include "kern/timestamp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <list>
#include <string>
#include <vector>

typedef int SOCKET;

namespace net_n {

// An owned socket address of any family; empty means no address.
class sockaddr_t {
public:
    explicit sockaddr_t(socklen_t length = 0) { reset(length); }

    // Resizes to length bytes, all zero.
    void reset(socklen_t length) { bytes.assign(length, 0); }
    bool empty() const { return bytes.empty(); }
    socklen_t length() const { return static_cast<socklen_t>(bytes.size()); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(bytes.data()); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(bytes.data()); }

private:
    std::vector<unsigned char> bytes;
};

struct ifaddr_t {
    sockaddr_t addr;
    sockaddr_t netmask;
    sockaddr_t broadaddr; // empty unless the interface has a broadcast address
    std::string name;
    bool up = false;
    bool loopback = false;
    bool multicast = false;
};

// Dotted address, then ":" and the port with with_port. resolve is not used:
// the text is always numeric.
void print_ip_addr(const sockaddr_in* address, std::string& out, bool resolve, bool with_port);
// "[address%scope]", then ":" and the port with with_port; always numeric.
void print_ip6_addr(const sockaddr_in6* address, std::string& out, bool resolve, bool with_port);
// ":unn:" for an unnamed address (len 2), the path, or ":lnx:" for the abstract namespace.
void print_unx_addr(const sockaddr_un* address, std::string& out, int len);
// Appends the text of an address by its family ("family/#N" for unknown ones); returns the family.
int decode_name(const char* address, int len, std::string& out);

// Append the text of the socket's local or peer address and return its family; -1 and nothing appended on failure.
int get_my_name(SOCKET s, std::string& out);
int get_peer_name(SOCKET s, std::string& out);

// Port of an IPv4 or IPv6 address in host order; raises network_exception for other families.
unsigned short get_port(const sockaddr_in& address);

// Non-blocking mode; on failure logs a warning with the tag (when not null) and returns false, errno kept.
bool set_nonblock(SOCKET s, const char* tag);

// The host name, "localhost" when it cannot be read or is empty.
std::string my_host_name();

// Appends text with every byte outside the unreserved set (letters, digits,
// '-', '.', '_', '~') written as '%' and two upper-case hexadecimal digits, so
// that names and values holding '&', '=', '+' or '%' survive a form post.
void url_encode(std::string& out, lstr_t text);

// Addresses of the host's interfaces; family 0 gives both IPv4 and IPv6, AF_INET or AF_INET6 one of them.
// Raises BUG_exception "proto family %u not supported" for another family, network_exception when the system
// list cannot be read.
std::list<ifaddr_t> getifaddrs(sa_family_t family);

} // namespace net_n

// "Null address", the numeric IPv4 or bracketed IPv6 text, or "Invalid address".
std::string sockaddr_text(const net_n::sockaddr_t& address);

bool set_blocking(SOCKET s, bool blocking);
// Raises socket_exception when the option cannot be set.
void set_tcp_nodelay(SOCKET s);
// Shuts both directions down and closes; returns close's result.
int close_socket(SOCKET s);
// The socket's pending error (SO_ERROR), or errno when it cannot be read.
int get_socket_error(SOCKET s);
void set_socket_error(int error);
bool connect_in_progress();

// Wait with poll until the socket is readable, writable or connected, or the
// time-out passes (errno ETIMEDOUT). An error or hang-up without the awaited
// event gives false with errno ECONNRESET; a zero or negative time-out polls once.
bool wait_readable(SOCKET s, timegap_t timeout);
bool wait_writable(SOCKET s, timegap_t timeout);
bool wait_connected(SOCKET s, timegap_t timeout);

/*
 * Answers HTTP requests from a test over loopback, one request per connection. The constructor
 * opens the listener and starts a thread that polls it until the destructor sets stopping_. That
 * thread reads a connection up to the blank line, parses the head, reads the body length the head
 * announces and sends back what the handler returns. The recorded requests are shared with callers
 * under mutex_.
 */
#include "tests/peers/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/poll_wait.h"

namespace peers {

namespace {

// Compared with the buffer before a chunk is appended, so a buffer can end up to one chunk (16384
// bytes) above it; the next read then gives up.
const size_t max_request_size = 16 * 1024 * 1024;

int loopback_listener(unsigned short& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("http peer: cannot create socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in address is still 0, so bind lets the kernel pick a free one and getsockname
    // reads it back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("http peer: cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool send_all(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the buffer holds at least `wanted` bytes or the peer stops sending.
bool read_until(int fd, std::string& buffer, const std::function<bool()>& complete)
{
    char chunk[16384];
    // The condition is tested before the first recv, so a body that came in the same segment as
    // its head needs no further read. A silence of 5 seconds counts as failure.
    while (!complete()) {
        if (!test_support_n::readable_within(fd, 5000))
            return false;
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0 || buffer.size() > max_request_size)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

http_request_t parse_head(const std::string& head)
{
    http_request_t request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> request.method >> request.target >> request.version;
    while (std::getline(lines, line)) {
        // getline cuts at the line feed and leaves the carriage return. The blank line that ends
        // the head has no colon and is skipped below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    return request;
}

} // namespace

std::string http_request_t::header(const std::string& name) const
{
    const int index = header_index(name);
    return index < 0 ? std::string() : headers[static_cast<size_t>(index)].second;
}

bool http_request_t::has_header(const std::string& name) const
{
    return header_index(name) >= 0;
}

int http_request_t::header_index(const std::string& name) const
{
    for (size_t i = 0; i < headers.size(); ++i) {
        if (strcasecmp(headers[i].first.c_str(), name.c_str()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

std::string http_reply(int code, const std::string& reason, const header_list_t& headers, const std::string& body)
{
    // An empty reason also drops the space before it: code 204 gives "HTTP/1.1 204".
    std::string reply = "HTTP/1.1 " + std::to_string(code) + (reason.empty() ? "" : " " + reason) + "\r\n";
    for (const auto& header : headers)
        reply += header.first + ": " + header.second + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return reply + body;
}

http_peer_t::http_peer_t(handler_t handler)
    : handler_(std::move(handler))
{
    // The listener and port_ are set before the thread starts, so serve() finds a valid descriptor
    // and port() needs no lock.
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this] { serve(); });
}

http_peer_t::~http_peer_t()
{
    // serve() sees the flag within its 50 ms poll, or after the connection it is serving. The
    // listener is closed after the join because the thread uses it until then.
    stopping_ = true;
    thread_.join();
    close(listener_);
}

std::string http_peer_t::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<http_request_t> http_peer_t::requests() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

void http_peer_t::serve()
{
    while (!stopping_) {
        pollfd entry = {listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            continue;
        serve_connection(connection);
        close(connection);
    }
}

void http_peer_t::serve_connection(int connection)
{
    std::string buffer;
    if (!read_until(connection, buffer, [&buffer] { return buffer.find("\r\n\r\n") != std::string::npos; }))
        return;
    const size_t head_end = buffer.find("\r\n\r\n") + 4;
    http_request_t request = parse_head(buffer.substr(0, head_end));
    // Without the header this is strtoul of an empty string, 0, and the body read below returns at
    // once.
    const size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
    // A client that sends this header may hold its body back until the interim reply, so it has to
    // go out before the body is awaited.
    if (strcasecmp(request.header("Expect").c_str(), "100-continue") == 0 &&
        !send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    if (!read_until(connection, buffer, [&] { return buffer.size() >= head_end + length; }))
        return;
    // With a head of 40 bytes and a length of 5, the read waits for 45 bytes and this takes the
    // last 5; bytes beyond them are ignored.
    request.body = buffer.substr(head_end, length);
    {
        // Recorded before the handler runs, so a client that has its reply finds the request in
        // requests(). The lock ends here, which lets the handler call requests() itself.
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
    }
    const std::string reply = handler_(request);
    if (!reply.empty())
        send_all(connection, reply);
    shutdown(connection, SHUT_WR);
}

unsigned short refused_port()
{
    unsigned short port = 0;
    const int fd = loopback_listener(port);
    close(fd);
    return port;
}

} // namespace peers

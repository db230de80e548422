#pragma once

// A small HTTP/1.x server on 127.0.0.1 for tests. It serves one connection at a
// time on its own thread: reads a request (headers and a Content-Length body),
// records it, asks the handler for the raw reply bytes, sends them and closes
// the connection. An empty reply closes the connection without an answer.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

struct http_request_t {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // The first value of the header (name without regard to case), empty when missing.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // Position of the header in arrival order, -1 when missing.
    int header_index(const std::string& name) const;
};

typedef std::vector<std::pair<std::string, std::string>> header_list_t;

// A whole reply with Content-Length and "Connection: close" added.
std::string http_reply(int code, const std::string& reason, const header_list_t& headers, const std::string& body);

class http_peer_t {
public:
    typedef std::function<std::string(const http_request_t&)> handler_t;

    explicit http_peer_t(handler_t handler);
    ~http_peer_t();
    http_peer_t(const http_peer_t&) = delete;
    http_peer_t& operator=(const http_peer_t&) = delete;

    unsigned short port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    std::vector<http_request_t> requests() const;

private:
    void serve();
    void serve_connection(int connection);

    handler_t handler_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<http_request_t> requests_; // guarded by mutex_
    std::thread thread_;
};

// A loopback TCP port on which nothing listens, so connections are refused.
unsigned short refused_port();

} // namespace peers

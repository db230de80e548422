#pragma once

// A DNS responder on 127.0.0.1 (UDP) for tests. It answers A, AAAA and PTR
// questions from its own table and "name not found" (NXDOMAIN) for any other
// name; in silent mode it records queries and never answers. Each query is
// served on the peer's own thread.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class dns_peer_t {
public:
    enum mode_t { answering, silent };

    explicit dns_peer_t(mode_t mode = answering);
    ~dns_peer_t();
    dns_peer_t(const dns_peer_t&) = delete;
    dns_peer_t& operator=(const dns_peer_t&) = delete;

    // Names are compared without regard to case and without a trailing dot.
    void add_a(const std::string& name, const std::string& address);
    void add_aaaa(const std::string& name, const std::string& address);
    // Answers the reverse name (for example "3.2.1.10.in-addr.arpa") with host.
    void add_ptr(const std::string& reverse_name, const std::string& host);

    unsigned short port() const { return port_; }
    // "127.0.0.1:<port>", the form of a resolver server list.
    std::string server() const;
    // The question names received, in order.
    std::vector<std::string> questions() const;

private:
    struct record_t {
        unsigned short type;
        std::string rdata;
    };

    void serve();
    std::string reply_to(const std::string& query);

    mode_t mode_;
    int socket_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::multimap<std::string, record_t> records_; // guarded by mutex_
    std::vector<std::string> questions_;          // guarded by mutex_
    std::thread thread_;
};

} // namespace peers

#pragma once

// A datagram server for the discovery tests: two sockets (UDP on 127.0.0.1 with free ports, or Unix datagram
// sockets at two paths), served on their own thread. Every datagram that reaches the first socket is recorded with
// its arrival time, and the script says what to answer: a list of replies, each sent from the first or the second
// socket back to the sender, or from a socket of its own (so that many replies come from as many senders).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class datagram_responder_t {
public:
    // A reply's socket: 0, 1 or this one, a socket opened for that reply alone and closed once every reply to the
    // request is out, so that no two such replies share a sender; UDP: own_host is the same on an address of
    // 127.0.0.0/8 of its own (the next of 250, in turn), as if another host sent it.
    static constexpr int own_socket = -1;
    static constexpr int own_host = -2;
    struct reply_t {
        int socket; // 0, 1, own_socket or own_host
        std::string payload;
    };
    struct request_t {
        std::string payload;
        std::chrono::steady_clock::time_point arrival;
    };
    // Given a request and its index among all requests so far, the replies to send.
    typedef std::function<std::vector<reply_t>(const std::string& payload, size_t index)> script_t;

    // UDP on 127.0.0.1 when unix_dir is empty, the first socket on first_port when it is not 0 (a port a stream
    // peer listens on, so that an answering sender names that server); else Unix datagram sockets "a" and "b" in
    // that directory.
    explicit datagram_responder_t(script_t script, const std::string& unix_dir = std::string(),
                                  unsigned short first_port = 0);
    ~datagram_responder_t();
    datagram_responder_t(const datagram_responder_t&) = delete;
    datagram_responder_t& operator=(const datagram_responder_t&) = delete;

    unsigned short port(int socket) const { return ports_[socket]; }
    const std::string& path(int socket) const { return paths_[socket]; }
    std::vector<request_t> requests() const;

private:
    void serve();
    int open_own_socket(bool own_host);

    script_t script_;
    int sockets_[2] = {-1, -1};
    unsigned short ports_[2] = {0, 0};
    std::string paths_[2];
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<request_t> requests_; // guarded by mutex_
    unsigned hosts_ = 0;              // own_host replies so far; on the thread
    std::thread thread_;
};

} // namespace peers

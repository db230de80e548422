#pragma once

// A stream server for the transport tests, on 127.0.0.1, ::1 or a Unix socket path, served on its own thread. It
// accepts every connection, records every byte received, and per its behaviour echoes them or stays silent. The
// test can send bytes to the open connections or close them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class stream_peer_t {
public:
    enum behaviour_t { echo, silent };

    // address: "127.0.0.1" or "::1" (a free port is chosen), or a Unix socket path (unix_path true).
    stream_peer_t(const std::string& address, behaviour_t behaviour, bool unix_path = false);
    ~stream_peer_t();
    stream_peer_t(const stream_peer_t&) = delete;
    stream_peer_t& operator=(const stream_peer_t&) = delete;

    unsigned short port() const { return port_; }
    const std::string& path() const { return path_; }

    std::string received() const;
    size_t accepted() const;
    size_t open_connections() const;
    void set_behaviour(behaviour_t behaviour) { behaviour_ = behaviour; }

    // Writes the bytes to every open connection (from the peer's thread, before it returns).
    void send(const std::string& bytes);
    // Closes every open connection (from the peer's thread, before it returns).
    void close_connections();

    // Polls the condition every millisecond until it holds or the time is up.
    static bool wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

private:
    struct command_t {
        bool close;
        std::string bytes;
    };

    void serve();
    void run_commands();
    void read_from(size_t index);
    void wake();
    void run(const command_t& command);

    int listener_ = -1;
    int wake_pipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::string path_;
    std::atomic<behaviour_t> behaviour_;
    std::atomic<bool> stopping_{false};
    std::vector<int> connections_; // on the peer's thread

    mutable std::mutex mutex_;
    std::string received_;             // guarded by mutex_
    size_t accepted_ = 0;              // guarded by mutex_
    size_t open_ = 0;                  // guarded by mutex_
    std::vector<command_t> commands_;  // guarded by mutex_
    size_t commands_done_ = 0;         // guarded by mutex_
    std::thread thread_;
};

} // namespace peers

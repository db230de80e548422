/*
 * Runs a stream server, on an IP address or a unix path, whose single thread polls the listener, a
 * wake pipe and the open connections. That thread alone works on the connections while it runs;
 * send() and close_connections() hand it commands through run(), which queues one, writes a byte
 * to the pipe and waits on the count of finished commands. The queue, the counters and the
 * received bytes are shared under mutex_. The destructor stops the thread first and then closes
 * what it used.
 */
#include "tests/peers/stream_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace peers {

namespace {

int listen_ip(const std::string& address, unsigned short& port)
{
    // A colon occurs in IPv6 addresses and not in dotted IPv4 ones, so it selects the family.
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("stream peer: socket failed");
    sockaddr_storage storage = {};
    socklen_t length;
    if (v6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof(*a);
    } else {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof(*a);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
        close(fd);
        throw std::runtime_error("stream peer: cannot listen on " + address);
    }
    // The port was left 0 for bind, so the kernel's choice is read back here; it lies in a
    // different structure for each family.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

int listen_unix(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    // bind creates the socket file and fails when the path already exists, so a leftover file ends
    // in the exception.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("stream peer: cannot listen on " + path);
    }
    return fd;
}

void write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. The rest of the bytes is then dropped.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

stream_peer_t::stream_peer_t(const std::string& address, behaviour_t behaviour, bool unix_path)
    : behaviour_(behaviour)
{
    if (unix_path) {
        path_ = address;
        listener_ = listen_unix(address);
    } else {
        listener_ = listen_ip(address, port_);
    }
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("stream peer: pipe failed");
    // Started last, because serve() polls both the listener and the pipe from its first round.
    thread_ = std::thread([this] { serve(); });
}

stream_peer_t::~stream_peer_t()
{
    // The flag is set before the byte is written, so the thread that wakes sees it and need not
    // sit out its 1000 ms poll. Only after the join may connections_ be touched from here.
    stopping_ = true;
    wake();
    thread_.join();
    for (int fd : connections_)
        close(fd);
    close(listener_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    if (!path_.empty())
        unlink(path_.c_str());
}

std::string stream_peer_t::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t stream_peer_t::accepted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

size_t stream_peer_t::open_connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void stream_peer_t::wake()
{
    const char byte = 0;
    if (write(wake_pipe_[1], &byte, 1) < 0)
        return;
}

void stream_peer_t::run(const command_t& command)
{
    size_t ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
        ticket = commands_done_ + commands_.size();
    }
    // The command is queued before the wake, so the thread finds it. The lock must be released by
    // now: the condition below takes it again, and run_commands() needs it to make progress.
    wake();
    wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_done_ >= ticket;
    });
}

void stream_peer_t::send(const std::string& bytes)
{
    run({false, bytes});
}

void stream_peer_t::close_connections()
{
    run({true, std::string()});
}

bool stream_peer_t::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void stream_peer_t::run_commands()
{
    std::vector<command_t> commands;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the whole queue at once lets the writes below run without the lock, so a slow
        // send does not block received() or the counters.
        commands.swap(commands_);
    }
    for (const command_t& command : commands) {
        for (int fd : connections_) {
            if (command.close)
                close(fd);
            else
                write_all(fd, command.bytes);
        }
        if (command.close)
            connections_.clear();
        // The count rises after the work and under the same lock as open_, so a caller that sees
        // its command done does not read the old number of connections.
        std::lock_guard<std::mutex> lock(mutex_);
        if (command.close)
            open_ = 0;
        ++commands_done_;
    }
}

void stream_peer_t::read_from(size_t index)
{
    const int fd = connections_[index];
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    // 0 is the end of the stream and a negative value an error; both drop the connection. The
    // erase moves later connections down by one, which serve() allows for.
    if (n <= 0) {
        close(fd);
        connections_.erase(connections_.begin() + static_cast<long>(index));
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
    }
    // The bytes are in received_ before they are echoed, so a client that has its echo can rely on
    // finding them there.
    if (behaviour_ == echo)
        write_all(fd, std::string(buffer, static_cast<size_t>(n)));
}

void stream_peer_t::serve()
{
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        for (int fd : connections_)
            fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        // One read may swallow several wake bytes, which is enough since run_commands() empties
        // the queue. The round ends here because a close command makes the connection entries in
        // fds stale; poll reports data still waiting again next time.
        if (fds[1].revents & POLLIN) {
            char drain[64];
            if (read(wake_pipe_[0], drain, sizeof(drain)) < 0)
                continue;
            run_commands();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
            connections_.push_back(fd);
            ++open_;
            continue;
        }
        // Entries 0 and 1 are the listener and the pipe, so entry i belongs to connection i - 2.
        // With 5 entries this visits connections 2, 1, 0: if 1 is erased, 2 moves into its place
        // but has already been handled, and 0 keeps its index.
        for (size_t i = fds.size(); i-- > 2;) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                read_from(i - 2);
        }
    }
}

} // namespace peers

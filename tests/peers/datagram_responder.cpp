/*
 * Answers datagrams from a script and keeps a record of what arrived. The constructor binds both
 * sockets and then starts the thread, which handles one request at a time: it records the request
 * under the mutex, calls the script with the lock released and sends the replies in the script's
 * order. Requests are read from the first socket only; the second just sends. The destructor joins
 * the thread before it closes the sockets.
 */
#include "tests/peers/datagram_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace peers {

namespace {

int bind_udp(unsigned short& port, uint32_t address = INADDR_LOOPBACK)
{
    // port: the one wanted (0 for any), then the one bound.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    socklen_t length = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0)
        throw std::runtime_error("datagram responder: cannot bind on 127.0.0.1");
    // With port 0 the kernel picks the port during bind, so the number has to be read back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

int bind_unix(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("datagram responder: cannot bind on " + path);
    return fd;
}

} // namespace

datagram_responder_t::datagram_responder_t(script_t script, const std::string& unix_dir,
                                           unsigned short first_port)
    : script_(std::move(script))
{
    // Only the first socket gets the fixed port; ports_[1] stays 0 and so takes a free one.
    ports_[0] = first_port;
    for (int i = 0; i < 2; ++i) {
        if (unix_dir.empty()) {
            sockets_[i] = bind_udp(ports_[i]);
        } else {
            paths_[i] = unix_dir + (i == 0 ? "/a" : "/b");
            sockets_[i] = bind_unix(paths_[i]);
        }
    }
    thread_ = std::thread([this] { serve(); });
}

datagram_responder_t::~datagram_responder_t()
{
    // The thread sees the flag after at most one 20 ms poll, once any request in hand is answered.
    // Closing before the join could pull a socket from under it.
    stopping_ = true;
    thread_.join();
    for (int i = 0; i < 2; ++i) {
        close(sockets_[i]);
        if (!paths_[i].empty())
            unlink(paths_[i].c_str());
    }
}

std::vector<datagram_responder_t::request_t> datagram_responder_t::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void datagram_responder_t::serve()
{
    while (!stopping_) {
        pollfd fd = {sockets_[0], POLLIN, 0};
        if (poll(&fd, 1, 20) <= 0)
            continue;
        char buffer[2048];
        sockaddr_storage sender = {};
        socklen_t sender_length = sizeof(sender);
        const ssize_t n =
            recvfrom(sockets_[0], buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (n < 0)
            continue;
        const std::string payload(buffer, static_cast<size_t>(n));
        size_t index;
        {
            // Recording before any reply goes out means that a client holding an answer finds its
            // request in requests().
            std::lock_guard<std::mutex> lock(mutex_);
            index = requests_.size();
            requests_.push_back({payload, std::chrono::steady_clock::now()});
        }
        std::vector<int> own_sockets;
        for (const reply_t& reply : script_(payload, index)) {
            int from = reply.socket;
            if (from == own_socket || from == own_host) {
                own_sockets.push_back(open_own_socket(from == own_host));
                from = own_sockets.back();
            } else {
                from = sockets_[from];
            }
            sendto(from, reply.payload.data(), reply.payload.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                   sender_length);
        }
        for (const int fd : own_sockets)
            close(fd);
    }
}

// UDP on a free port of 127.0.0.1, or of 127.0.0.2 to 127.0.0.251 in turn; Unix autobound to a fresh abstract name.
int datagram_responder_t::open_own_socket(bool own_host)
{
    if (paths_[0].empty()) {
        unsigned short port = 0;
        return bind_udp(port, own_host ? INADDR_LOOPBACK + 1 + hosts_++ % 250 : INADDR_LOOPBACK);
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Passing the length of the family alone makes Linux choose a unique abstract name; the full
    // size would bind one fixed name of zero bytes.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t)) != 0)
        throw std::runtime_error("datagram responder: cannot autobind a socket");
    return fd;
}

} // namespace peers

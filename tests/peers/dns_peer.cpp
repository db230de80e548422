/*
 * Serves DNS questions over loopback UDP from a table that tests fill, so that resolver code can
 * run without a real name server. The thread polls the socket, drops datagrams shorter than a
 * header, and has reply_to() parse the question, log it and build the answer; an empty reply means
 * that nothing is sent. The table and the question log share one mutex, so records may be added
 * while the thread is serving.
 */
#include "tests/peers/dns_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace peers {

namespace {

const unsigned short type_a = 1;
const unsigned short type_ptr = 12;
const unsigned short type_aaaa = 28;
const size_t header_size = 12;

// Applied to stored and asked names alike, so that both meet under one key: "Host.Example."
// becomes "host.example". One trailing dot is removed, not several.
std::string canonical(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// Turns a dotted name into length-prefixed labels closed by a zero byte: "a.bc" becomes 1 'a' 2
// 'b' 'c' 0. The result is in lower case, because it goes through canonical().
std::string encode_name(const std::string& name)
{
    std::string wire;
    size_t start = 0;
    const std::string plain = canonical(name);
    while (start < plain.size()) {
        // For the last label find() returns npos; min() turns that into the end of the text, and
        // start then passes the end and stops the loop.
        const size_t dot = std::min(plain.find('.', start), plain.size());
        wire += static_cast<char>(dot - start);
        wire += plain.substr(start, dot - start);
        start = dot + 1;
    }
    return wire + '\0';
}

void put16(std::string& out, unsigned value)
{
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

unsigned get16(const std::string& in, size_t at)
{
    // The casts keep bytes from 0x80 up from being sign-extended into the high bits. The caller
    // makes sure that at + 1 is inside the string.
    return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}

// The question name and the offset just past it; false for a malformed question.
bool read_question(const std::string& query, std::string& name, size_t& end)
{
    size_t at = header_size;
    while (at < query.size()) {
        const size_t length = static_cast<unsigned char>(query[at]);
        if (length == 0) {
            end = at + 1;
            // Type and class, two bytes each, must follow the name; reply_to() relies on this when
            // it reads the type and copies the question.
            return end + 4 <= query.size();
        }
        // A length above 63 is no plain label; compression pointers, which have the top two bits
        // set, are refused here too.
        if (length > 63 || at + 1 + length > query.size())
            return false;
        if (!name.empty())
            name += '.';
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    return false;
}

} // namespace

dns_peer_t::dns_peer_t(mode_t mode)
    : mode_(mode)
{
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("dns peer: cannot bind a loopback UDP socket");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

dns_peer_t::~dns_peer_t()
{
    stopping_ = true;
    thread_.join();
    close(socket_);
}

void dns_peer_t::add_a(const std::string& name, const std::string& address)
{
    in_addr bytes;
    if (inet_pton(AF_INET, address.c_str(), &bytes) != 1)
        throw std::invalid_argument("dns peer: bad IPv4 address " + address);
    std::lock_guard<std::mutex> hold(mutex_);
    // inet_pton() leaves the address in network order, so its bytes serve as record data
    // unchanged. A name added twice keeps both records, answered in the order they were added.
    records_.emplace(canonical(name), record_t{type_a, std::string(reinterpret_cast<char*>(&bytes), 4)});
}

void dns_peer_t::add_aaaa(const std::string& name, const std::string& address)
{
    in6_addr bytes;
    if (inet_pton(AF_INET6, address.c_str(), &bytes) != 1)
        throw std::invalid_argument("dns peer: bad IPv6 address " + address);
    std::lock_guard<std::mutex> hold(mutex_);
    records_.emplace(canonical(name), record_t{type_aaaa, std::string(reinterpret_cast<char*>(&bytes), 16)});
}

void dns_peer_t::add_ptr(const std::string& reverse_name, const std::string& host)
{
    std::lock_guard<std::mutex> hold(mutex_);
    records_.emplace(canonical(reverse_name), record_t{type_ptr, encode_name(host)});
}

std::string dns_peer_t::server() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> dns_peer_t::questions() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return questions_;
}

void dns_peer_t::serve()
{
    char buffer[4096];
    while (!stopping_) {
        pollfd entry = {socket_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        sockaddr_in from = {};
        socklen_t from_length = sizeof(from);
        const ssize_t n =
            recvfrom(socket_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < static_cast<ssize_t>(header_size))
            continue;
        const std::string reply = reply_to(std::string(buffer, static_cast<size_t>(n)));
        if (!reply.empty())
            sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
}

std::string dns_peer_t::reply_to(const std::string& query)
{
    std::string name;
    size_t question_end = 0;
    if (!read_question(query, name, question_end))
        return std::string();
    const unsigned type = get16(query, question_end);
    std::lock_guard<std::mutex> hold(mutex_);
    // Logged before the mode is checked, so silent mode records too, and in the letter case the
    // client sent.
    questions_.push_back(name);
    if (mode_ == silent)
        return std::string();
    const auto range = records_.equal_range(canonical(name));
    std::string answers;
    unsigned count = 0;
    for (auto record = range.first; record != range.second; ++record) {
        if (record->second.type != type)
            continue;
        // The top two bits mark a compression pointer and the rest is offset 12, where the copied
        // question begins right after the header.
        put16(answers, 0xc00c); // the question's name
        put16(answers, type);
        // Class IN, then a 32-bit time to live of 60 seconds written as two halves, high half
        // first.
        put16(answers, 1);
        put16(answers, 0);
        put16(answers, 60);
        put16(answers, static_cast<unsigned>(record->second.rdata.size()));
        answers += record->second.rdata;
        ++count;
    }
    // A name counts as known if it has a record of any type. One with just an A record, asked for
    // AAAA, gets success with no answers instead of "name not found".
    const bool known = range.first != range.second;
    std::string reply = query.substr(0, 2);
    // The low four bits hold the response code, so an unknown name yields 0x8183 and a known one
    // 0x8180.
    put16(reply, 0x8180 | (get16(query, 2) & 0x0100) | (known ? 0 : 3));
    put16(reply, 1);
    put16(reply, count);
    put16(reply, 0);
    put16(reply, 0);
    // Copies the question alone and leaves out whatever followed it, in line with the two zero
    // counts above. For "a.bc" the name takes 6 bytes, question_end is 18, and 10 bytes are
    // copied.
    reply += query.substr(header_size, question_end + 4 - header_size);
    return reply + answers;
}

} // namespace peers

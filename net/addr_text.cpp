/*
 * Turns IPv4 and IPv6 addresses into text and IPv4 text into an address. The append functions
 * build their text in local buffers with the format functions; a failed IPv6 format is told by
 * null with the reason in errno, which append_ip6 prints in place of the address.
 */
#include "net/addr_text.h"

#include "kern/kernel.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

char* format_ip4(uint32_t address, char* buffer, bool from_network_order)
{
    const uint32_t value = from_network_order ? ntohl(address) : address;
    std::snprintf(buffer, 16, "%u.%u.%u.%u", (value >> 24) & 0xffu, (value >> 16) & 0xffu, (value >> 8) & 0xffu,
                  value & 0xffu);
    return buffer;
}

bool is_link_local(const in6_addr& address)
{
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

namespace {

bool ntop6(const in6_addr& address, char* out, size_t size)
{
    while (inet_ntop(AF_INET6, &address, out, size) == nullptr) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

std::string scope_text(const in6_addr& address, int scope)
{
    char name[IF_NAMESIZE + 1] = {};
    if (is_link_local(address) && if_indextoname(static_cast<unsigned>(scope), name) != nullptr)
        return name;
    // The cast to unsigned prints a scope of -1 as 4294967295.
    return std::to_string(static_cast<unsigned long>(static_cast<unsigned>(scope)));
}

} // namespace

char* format_ip6(const in6_addr& address, int scope, char* buffer, size_t size)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!ntop6(address, text, sizeof(text)))
        return nullptr;
    const std::string scope_part = scope != 0 ? "%" + scope_text(address, scope) : std::string();
    const int written = std::snprintf(buffer, size, "[%s%s]", text, scope_part.c_str());
    // snprintf returns the length the whole text needs, so a value of size or more means it was
    // cut. errno is set because append_ip6 reports it.
    if (written < 0 || static_cast<size_t>(written) >= size) {
        errno = ENOSPC;
        return nullptr;
    }
    return buffer;
}

void append_ip4(uint32_t address, std::string& out, bool from_network_order)
{
    char text[16];
    out += format_ip4(address, text, from_network_order);
}

void append_ip6(const in6_addr& address, int scope, std::string& out)
{
    char text[ip6_text_size];
    if (format_ip6(address, scope, text, sizeof(text)) != nullptr) {
        out += text;
        return;
    }
    out += '[';
    out += get_last_error();
    out += ']';
}

bool parse_ip4(const char* text, in_addr& out)
{
    if (inet_pton(AF_INET, text, &out) == 1)
        return true;
    const in_addr_t classic = inet_addr(text);
    if (classic == INADDR_NONE)
        return false;
    out.s_addr = classic;
    return true;
}

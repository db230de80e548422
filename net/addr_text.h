#pragma once

// Text forms of IPv4 and IPv6 addresses and the numeric IPv4 parse.
// None of these functions raises.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Longest format_ip6 text: brackets, 45 address characters, '%', a 15-character
// interface name and the terminator.
constexpr size_t ip6_text_size = 2 + 45 + 1 + 15 + 1;

// Writes "a.b.c.d" of the value, most significant byte first; with
// from_network_order the value is taken as stored in an in_addr.
// The buffer holds at least 16 bytes.
char* format_ip4(uint32_t address, char* buffer, bool from_network_order);

// Writes "[address]" or "[address%scope]"; the scope is the interface name for a
// link-local address whose index is known, else the decimal number.
// Returns null when the text does not fit into size bytes or cannot be made.
char* format_ip6(const in6_addr& address, int scope, char* buffer, size_t size);

void append_ip4(uint32_t address, std::string& out, bool from_network_order);

// Appends the format_ip6 text, or "[" + the last system error + "]".
void append_ip6(const in6_addr& address, int scope, std::string& out);

// True when inet_pton accepts the text, or else when the classic inet_addr parse
// gives anything but 255.255.255.255 (so "1234" is 0.0.4.210).
bool parse_ip4(const char* text, in_addr& out);

bool is_link_local(const in6_addr& address);

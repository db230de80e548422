#pragma once

// The property machinery of the server spec parser: applying (name, value) pairs through a table, and the IP
// server's properties collected before its descriptor is built.

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "net2/server_descriptor.h"
#include "net2/address_parser.h"

namespace net2 {
namespace detail {

// Binds one property name to the function that applies its value.
struct prop_applicator {
  const char* m_name;
  boost::function<void(const std::string&)> m_apply;

  // Byte for byte, case-sensitive.
  bool is_equal(const std::string& name) const { return name == m_name; }
};

// The row of the name, or null.
const prop_applicator* find_row(const std::string& name, const prop_applicator* table, size_t row_count);

// Applies every property in order through the row of its name; a property may come more than once. Raises
// spec_parse_error "unknown property %s in server spec" for a name without a row.
template <size_t row_count>
void apply_server_props(const spec_t& properties, const prop_applicator (&table)[row_count]) {
  KERN_CATCH_POINT();
  for (const spec_t::value_type& property : properties) {
    const prop_applicator* row = find_row(property.first, table, row_count);
    if (row == nullptr) KERN_RAISE(spec_parse_error, "unknown property %s in server spec", property.first.c_str());
    row->m_apply(property.second);
  }
}

namespace ip {
namespace detail {

class preparsed_server {
 public:
  // Empty: the wildcard address. "[...]": IPv6, the text between the brackets. Each value decides the family
  // anew, so a later unbracketed address is read whole as IPv4.
  void set_ip(const std::string& value);
  // A 16-bit number; anything else (a sign included) raises boost::bad_lexical_cast.
  void set_port(const std::string& value);
  void set_name(const std::string& value);
  void set_discovery(const std::string& value);
  void set_multicast(const std::string& value);
  // Read against the family of the "ip" properties applied before it.
  void set_multicast_group(const std::string& value);

  ip_server_descriptor create_server_descriptor() const;

 private:
  static bool make_bool(const char* attribute, const char* value);
  std::string preparse_discovery_addr(const std::string& value) const;
  template <class endpoint_t>
  endpoint_t get_local_endpoint(const std::string& address) const;

  boost::optional<std::string> multicast_group_;
  std::string address_;
  std::string name_ = "rizir";
  uint16_t port_ = 2193;
  bool ipv6_ = false;
  bool discovery_ = false;
  bool multicast_ = false;
};

}  // namespace detail
}  // namespace ip

}  // namespace detail
}  // namespace net2

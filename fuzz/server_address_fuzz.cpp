// The server spec parser fed arbitrary texts, and the same texts cut into pairs at '=' and ';' for the list form:
// it gives a descriptor of one family or raises one of its documented errors, never anything else. Nothing is
// resolved and nothing is sent.

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <string>

#include "fuzz/fuzz_support.h"
#include "net/net_exception.h"
#include "net2/address_parser.h"

namespace {

const std::initializer_list<const char*> documented = {
    "empty server spec",
    "there is no opening or closing brace in clause '",
    "unknown protocol family name ",
    "unknown property ",
    "cannot process value \"",
    "discovery property specify ipv4 address, and ip property has ipv6 address",
    "cannot parse ",
};

// "name=value;name=value..."
net2::spec_t pairs_of(const std::string& text) {
  net2::spec_t pairs;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const std::string::size_type equals = item.find('=');
    pairs.emplace_back(item.substr(0, equals), equals == std::string::npos ? "" : item.substr(equals + 1));
    start = end + 1;
  }
  return pairs;
}

template <class parse_t>
void run(parse_t&& parse) {
  try {
    const net2::detail::server_descriptors_variant server = parse();
    fuzz_n::check(server.which() == 0 || server.which() == 1, "descriptor of no family");
  } catch (const net2::spec_parse_error_shell_t& e) {
    fuzz_n::expect_documented(e, documented);
  } catch (const network_exception_shell_t& e) {
    fuzz_n::expect_documented(e, {"scope id \""});
  } catch (const boost::bad_lexical_cast&) {
  } catch (const boost::system::system_error& e) {
    fuzz_n::check(e.code() == boost::system::errc::filename_too_long, std::string("undocumented error: ") + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz_n::log_everything_to_null(), true);
  (void)ready;
  const std::string text = fuzz_n::text_of(data, size);
  run([&] { return net2::parse_server_spec(text); });
  run([&] { return net2::parse_server_spec(pairs_of(text)); });
  return 0;
}

// URLs as the HTTP client takes them from configuration and from redirect headers. The split accepts every text;
// its three slices lie in the object's own copy and make up everything after the scheme (a lone '/' before an empty
// path is the one character an empty path leaves out).

#include <strings.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "net/url.h"

namespace {

bool inside(const lstr_t& slice, const std::string& text) {
  if (slice.length == 0) return true;
  return slice.data >= text.data() && slice.data + slice.length <= text.data() + text.size();
}

void check_split(const net_n::url_t& url) {
  fuzz_n::check(inside(url.host, url.text) && inside(url.path, url.text) && inside(url.query, url.text),
                "a slice lies outside the URL's text");
  fuzz_n::check(url.path.empty() || url.path.data[0] == '/', "a path that does not begin with '/'");
  fuzz_n::check(url.query.empty() || url.query.data[0] == '?', "a query that does not begin with '?'");
  const bool has_scheme = url.text.size() >= 7 && strncasecmp(url.text.c_str(), "http://", 7) == 0;
  const std::string rest = url.text.substr(has_scheme ? 7 : 0);
  const std::string joined = url.host.str() + url.path.str() + url.query.str();
  const bool lone_slash = url.path.empty() && rest == url.host.str() + "/" + url.query.str();
  fuzz_n::check(rest == joined || lone_slash, "host, path and query do not make up the URL: " + url.text);
  fuzz_n::check(url.host.str().find('/') == std::string::npos, "a host with a '/'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  const net_n::url_t whole{lstr_t(text)};
  check_split(whole);
  // The redirect code joins a host and a path: split the input at its middle into those two.
  const std::string host = text.substr(0, text.size() / 2);
  const std::string path = text.substr(text.size() / 2);
  const net_n::url_t joined{lstr_t(host), lstr_t(path)};
  check_split(joined);
  return 0;
}

#include "agent/text_utils.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "kern/text.h"
#include "kern/uuid.h"

namespace {

const char* const mask_escape_set = ".\\ [(){+|^$";
const char* const shell_escape_set = " \\&*?!;<>'\"";

// A backslash before each character of the set. A plain scan rather than a regex: the regex library hands its
// matchers' working memory between threads through a cache inside its own compiled code, which the ThreadSanitizer
// build cannot follow, and this runs on every thread that starts a process.
std::string escape(const std::string& text, const char* set) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c != '\0' && std::strchr(set, c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

char folded(char c, bool ignore_case) {
  return ignore_case ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

// Two positions and no recursion: on a mismatch only the last '*' met takes one more character. A later '*' can
// always take over what an earlier one would have swallowed, so earlier '*'s never need a retry.
bool wildcard_match(const std::string& text, const std::string& mask, bool ignore_case) {
  size_t t = 0;
  size_t m = 0;
  size_t star = std::string::npos;  // the mask position after the last '*' met
  size_t star_text = 0;             // where the text stood when that '*' began to take characters
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = ++m;
      star_text = t;
    } else if (m < mask.size() && (mask[m] == '?' || folded(mask[m], ignore_case) == folded(text[t], ignore_case))) {
      ++m;
      ++t;
    } else if (star != std::string::npos) {
      m = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool is_regular_file_followed(const boost::filesystem::path& path) {
  boost::system::error_code ignored;
  return boost::filesystem::is_regular_file(boost::filesystem::status(path, ignored));
}

}  // namespace

std::string agent_version() { return "6.0.2.4.1310141353"; }

std::string os_name() { return "Linux"; }

std::string uuid_string() { return generate_uuid(); }

std::string unix_time_text() {
  // Kept 64-bit so that the text stays right after January 2038.
  return std::to_string(static_cast<int64_t>(::time(nullptr)));
}

bool is_local(const std::string& host) { return host == "local"; }

std::string address_host(const std::string& address) {
  std::string::size_type at = address.find('@');
  if (at == std::string::npos) return "local";
  return address.substr(at + 1);
}

bool is_local_address(const std::string& address) { return is_local(address_host(address)); }

std::string trimmed(std::string text) {
  trim_string(text);
  return text;
}

void unquote(std::string& text) {
  if (text.size() < 3) return;
  char first = text.front();
  if ((first == '"' || first == '\'') && text.back() == first) text = text.substr(1, text.size() - 2);
}

std::string escape_special_chars(const std::string& text) { return escape(text, shell_escape_set); }

std::string mask_to_regex(const std::string& mask) {
  std::string expression = escape(mask, mask_escape_set);
  boost::replace_all(expression, "*", ".*");
  boost::replace_all(expression, "?", ".");
  return "^" + expression + "$";
}

bool match_mask(const std::string& text, const std::string& mask) { return wildcard_match(text, mask, true); }

void list_dir_by_mask(const std::string& dir, const std::string& mask, std::set<std::string>& out) {
  for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    const std::string path = join_path(dir, name);
    if (is_regular_file_followed(path) && wildcard_match(name, mask, false)) out.insert(path);
  }
}

void glob_files(const std::string& pattern, std::set<std::string>& out) {
  std::string::size_type slash = pattern.rfind('/');
  if (slash == std::string::npos) return list_dir_by_mask(".", pattern, out);
  std::string dir = slash == 0 ? "/" : pattern.substr(0, slash);
  list_dir_by_mask(dir, pattern.substr(slash + 1), out);
}

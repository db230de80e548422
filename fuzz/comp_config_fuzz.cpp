// A component's own configuration file (standalone mode), with the rule masks a metaconfiguration gives it.
//
// Input: a flag byte (bit 0: MIME rule blocks enabled, bit 1: the file has rules), the rules as lines
// "<parameter name>=<section mask>" up to the first NUL byte, then the file's content. Without a NUL byte
// everything after the flag byte is the content.

#include <map>
#include <string>

#include "agent/app_config.h"
#include "agent/comp_config_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

std::map<std::string, std::string> rules_of(const std::string& text) {
  std::map<std::string, std::string> rules;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) rules[line.substr(equals + 1)] = line.substr(0, equals);
    begin = end + 1;
  }
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool mime_enabled = data[0] & 1;
  const bool with_rules = data[0] & 2;
  const std::string rest = fuzz_n::text_of(data + 1, size - 1);
  const size_t split = rest.find('\0');
  const std::map<std::string, std::string> rules =
      rules_of(split == std::string::npos ? std::string() : rest.substr(0, split));
  const std::string content = split == std::string::npos ? rest : rest.substr(split + 1);
  const fuzz_n::memory_file_t file(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  app_config_t out;
  try {
    comp_config::parse_file(file.path(), with_rules ? &rules : nullptr, mime_enabled, &out);
  } catch (const std::runtime_error& e) {
    fuzz_n::expect_documented(e, {"Parse error at line "});
    return 0;
  }
  out.to_string();
  return 0;
}

// The agent's configuration file (agent.conf and the suite's common ini): the parser, then every getter the
// subsystems read values with, over every key the file defined.

#include <boost/logic/tribool.hpp>

#include "agent/config.h"
#include "agent/config_parser.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config_t config;
  try {
    parse_config_text(config, fuzz_n::text_of(data, size), "agent.conf");
  } catch (const parse_error& e) {
    fuzz_n::expect_documented(e, {"Parse error at line "});
    return 0;
  }
  for (const auto& entry : config.entries()) {
    fuzz_n::check(!entry.second.values.empty(), "a parsed key without values");
    const std::string key(entry.first.data(), entry.first.size());
    bool flag = false;
    config.get_bool_or(key, flag, true);
    uint32_t number = 0;
    config.get_number_or(key, number, 1, 65535, 7);
    fuzz_n::check(number >= 1 && number <= 65535, "get_number_or left its range");
    boost::tribool tri;
    config.get_tribool_or(key, tri, boost::indeterminate);
    std::string text;
    config.get_string_or(key, text, "default");
    std::string host, path;
    try {
      config.get_url_or(key, "", host, path);
    } catch (const std::runtime_error& e) {
      fuzz_n::expect_documented(e, {"cannot parse url "});
    }
  }
  return 0;
}

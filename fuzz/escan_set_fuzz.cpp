// The settings string of the central server's ESCAN command: the record's parser, then what it promises about a
// string it accepted: store writes a string that parses to the same record, the string converts to every version,
// and the dump lists it.

#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "net2/proto/a2s/escan_set.h"
#include "net2/proto/protocommand_exception.h"

using net2::proto::a2s::escan_settings_t;

namespace {

std::string stored(const escan_settings_t& settings) {
  std::string out;
  settings.store(out);
  return out;
}

void expect_round_trip(const escan_settings_t& settings) {
  const std::string text = stored(settings);
  const escan_settings_t again(text);
  fuzz_n::check(stored(again) == text, "a stored settings string parses to another record");
  fuzz_n::check(again.paths == settings.paths, "the paths change in a round trip");
  fuzz_n::check(again.excludes == settings.excludes, "the excludes change in a round trip");
  for (char version = '1'; version <= '5'; ++version) {
    std::string converted = text;
    escan_settings_t::to_version(version, converted);
    fuzz_n::check(converted.find(' ') == std::string::npos, "to_version left a blank in its encoded result");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

// Only the parse of the input may refuse it; a record it accepted must go through the round trip without any error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<escan_settings_t> settings;
  try {
    settings.reset(new escan_settings_t(fuzz_n::text_of(data, size)));
  } catch (const protocommand_exception_shell_t&) {
    return 0;
  } catch (const number_format_exception_shell_t&) {
    return 0;
  } catch (const quoted_format_exception_shell_t&) {
    return 0;
  }
  settings->dump();
  expect_round_trip(*settings);
  return 0;
}

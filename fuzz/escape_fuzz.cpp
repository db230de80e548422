// The percent escapes of the server's text protocol and of stored texts: the decoder on any text, and both
// encoders on any bytes, which the decoder must turn back into exactly those bytes.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "kern/text.h"

namespace {

void expect_round_trip(const std::string& bytes) {
  std::string quoted;
  quote_string(bytes.data(), bytes.size(), quoted);
  fuzz_n::check(quoted.find_first_of(" \r\n\t") == std::string::npos, "quote_string wrote a blank");
  std::string decoded;
  dequote_string(lstr_t(quoted), decoded);
  fuzz_n::check(decoded == bytes, "quote_string does not decode to its input");

  const size_t length = quoted_length(bytes.data(), bytes.size());
  std::vector<char> buffer(length + 1, '\x7f');
  const size_t written = quote_to_buffer(bytes.data(), bytes.size(), buffer.data());
  fuzz_n::check(written == length, "quote_to_buffer wrote another count than quoted_length");
  fuzz_n::check(buffer[length] == '\x7f', "quote_to_buffer wrote past quoted_length");
  const std::string header(buffer.data(), written);
  fuzz_n::check(header.find_first_of(" \r\n\t") == std::string::npos, "quote_to_buffer wrote a blank");
  dequote_string(lstr_t(header), decoded);
  fuzz_n::check(decoded == bytes, "quote_to_buffer does not decode to its input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  std::string decoded;
  try {
    dequote_string(lstr_t(text), decoded);
  } catch (const quoted_format_exception_shell_t& e) {
    fuzz_n::expect_documented(e, {"single % at end: ", "single char after %: ", "invalid quoted string "});
  }
  // The round trip covers any bytes: the raw input and what the decoder made of it.
  expect_round_trip(text);
  expect_round_trip(decoded);
  return 0;
}

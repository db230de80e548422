// The time texts that come from outside: the 17-digit YYYYMMDDhhmmssmmm of the server protocol and of stored
// records, and the RFC 1123 dates of HTTP headers. Every value read is written back in each text form; a 17-digit
// text of a year well inside the tick range reads back from its own writing as the same time.

#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "kern/text.h"
#include "kern/time_text.h"
#include "kern/timestamp.h"

namespace {

// Past the calendar's normalisation (month 99, day 99) this still stays far below the end of the tick range.
constexpr int last_round_trip_year = 2900;

void write_every_form(const timestamp_t& time) {
  time.to_string();
  time.to_text();
  std::string rfc;
  time.to_rfc1123_gmt(rfc);
  time.to_time_t();
  time.to_number();
  time.weekday();
}

void read_digit_text(const std::string& text) {
  timestamp_t time = timestamp_t::from_ticks(0);
  try {
    time = timestamp_t(text);
  } catch (const number_format_exception_shell_t& e) {
    fuzz_n::expect_documented(e, {"not timestamp "});
    return;
  }
  write_every_form(time);
  if (text.size() != 17 || std::stoi(text.substr(0, 4)) > last_round_trip_year || time.ticks <= 0) return;
  const timestamp_t again(time.to_string());
  fuzz_n::check(again == time, "17-digit text " + text + " does not read back from " + time.to_string());
}

void read_rfc1123(const std::string& text) {
  try {
    write_every_form(timestamp_t(lstr_t(text)));
  } catch (const timestamp_format_exception_shell_t& e) {
    fuzz_n::expect_documented(e, {"expected ", "invalid "});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  read_digit_text(text);
  read_rfc1123(text);
  ts17_to_dmy_text(text);
  ts17_to_ymd_text(text);
  return 0;
}

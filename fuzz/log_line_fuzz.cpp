// The guard's cleaning of a log line, on any bytes: what it writes holds nothing that could end the line, drive a
// terminal or hide what the line says, stays within its bound, and its escapes read back to exactly the bytes made
// (all of them, or the ones before the cut mark when the line was cut).

#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/log_guard.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes the cleaned text stands for: each "\\" one backslash, each "\xHH" one byte.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    fuzz_n::check(at + 1 < text.size(), "a lone backslash at the end");
    if (text[at + 1] == '\\') {
      out += '\\';
      ++at;
      continue;
    }
    fuzz_n::check(text[at + 1] == 'x' && at + 3 < text.size() && hex_value(text[at + 2]) >= 0 &&
                      hex_value(text[at + 3]) >= 0,
                  "a backslash that starts no escape");
    out += static_cast<char>(hex_value(text[at + 2]) * 16 + hex_value(text[at + 3]));
    at += 3;
  }
  return out;
}

// A byte 0x80..0x9F may stand only inside a UTF-8 sequence, after its lead byte.
void check_high_bytes(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    bool sequence = length > 1 && at + length <= text.size();
    for (size_t i = 1; sequence && i < length; ++i) {
      sequence = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    }
    if (!sequence) {
      fuzz_n::check(lead < 0x80 || lead > 0x9F, "a raw byte 0x80..0x9F");
      length = 1;
    }
    at += length;
  }
}

void check_written(const std::string& made, const std::string& written, size_t limit) {
  fuzz_n::check(written.size() <= limit, "a line past its bound");
  const bool ends = !made.empty() && made.back() == '\n';
  const std::string body = written.substr(0, written.size() - (ends ? 1 : 0));
  const std::string made_body = made.substr(0, made.size() - (ends ? 1 : 0));
  const std::string mark = " [line cut from " + std::to_string(made_body.size()) + " bytes]";
  const bool cut = body.size() >= mark.size() + 3 && body.compare(body.size() - mark.size(), mark.size(), mark) == 0 &&
                   body.compare(body.size() - mark.size() - 3, 3, "...") == 0;
  const std::string kept = cut ? body.substr(0, body.size() - mark.size() - 3) : body;
  for (size_t at = 0; at < kept.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(kept[at]);
    // A C1 or bidirectional control in UTF-8 starts with 0xC2 or 0xE2; its raw bytes 0x80..0x9F are caught here.
    fuzz_n::check(byte >= 0x20 && byte != 0x7F, "a raw control byte");
    if (byte == 0xC2 && at + 1 < kept.size()) {
      fuzz_n::check(static_cast<unsigned char>(kept[at + 1]) > 0x9F, "a C1 control in UTF-8");
    }
    if (byte == 0xE2 && at + 2 < kept.size() && static_cast<unsigned char>(kept[at + 1]) == 0x80) {
      const unsigned char third = static_cast<unsigned char>(kept[at + 2]);
      fuzz_n::check(third != 0x8E && third != 0x8F && (third < 0xAA || third > 0xAE), "a bidirectional control");
    }
  }
  check_high_bytes(kept);
  const std::string bytes = unescaped(kept);
  if (cut) {
    fuzz_n::check(made_body.compare(0, bytes.size(), bytes) == 0, "the kept part is not what was made");
  } else {
    fuzz_n::check(bytes == made_body, "the escapes do not read back to what was made");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string made = fuzz_n::text_of(data, size);
  for (const size_t limit : {log_guard_n::max_line, size_t{64}}) {
    std::string line = made;
    log_guard_n::clean_line(line, limit);
    check_written(made, line, limit);
  }
  return 0;
}

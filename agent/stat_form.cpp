/*
 * Assembles the body in a single string: the id and the names go through form_encode, while field
 * labels, separators and decimal numbers are appended as they are.
 */
#include "agent/stat_form.h"

namespace {

bool needs_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '&' || c == '=' || c == '+' || c == '%';
}

}  // namespace

void form_encode(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (const char byte : text) {
    // Where char is signed, byte 0xE9 would be negative and its shifted value would index before
    // the table; unsigned, it yields "%E9".
    const unsigned char c = static_cast<unsigned char>(byte);
    if (!needs_escape(c)) {
      out += byte;
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
}

std::string stat_request_body(const infection_counts_t& counts, uint32_t unlisted, uint32_t scanned,
                              const std::string& id) {
  uint32_t total = unlisted;
  std::string list;
  for (const auto& entry : counts) {
    // Counts {"A b": 2, "C": 1} give "A%20b,2,C,1"; with unlisted 3, total is 6.
    if (!list.empty()) list += ',';
    form_encode(list, entry.first);
    list += ',';
    list += std::to_string(entry.second);
    total += entry.second;
  }
  std::string body = "id=";
  form_encode(body, id);
  body += "&total=" + std::to_string(total);
  body += "&list=" + list;
  body += "&scanned=" + std::to_string(scanned);
  return body;
}

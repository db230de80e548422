#pragma once

// The form body of a standalone statistics post. The statistics server reads it with an ordinary form decoder, so
// everything that decoder would treat as syntax is escaped; the list keeps its own "," separators literal, and a ","
// inside an infection name stays literal as well.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Infection name (compared bytewise) to the number of times it was reported.
typedef std::map<std::string, uint32_t, std::less<>> infection_counts_t;

// Appends the text with the bytes 0x00-0x20 and 0x7F-0xFF and the form's own "&", "=", "+" and "%" written as "%"
// and two upper-case hexadecimal digits; every other byte is copied as it is.
void form_encode(std::string& out, const std::string& text);

// "id=", the id, "&total=", the sum of the counts and unlisted (infections whose names were not kept), "&list=",
// the name,count pairs in name order joined by ",", "&scanned=" and the scanned count; the id and the names encoded
// as form_encode does. Sums wrap at 2^32.
std::string stat_request_body(const infection_counts_t& counts, uint32_t unlisted, uint32_t scanned,
                              const std::string& id);

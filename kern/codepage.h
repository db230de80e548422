#pragma once

// Conversions between the host's local code page and UTF-8, and between UTF-8 and UCS-2. The local code page is
// chosen once before main from the locale variables. Each thread keeps its own converters, so conversions take no
// lock and never share an iconv descriptor. A text that cannot be converted comes back unchanged (local <-> UTF-8)
// or with '?' for every non-ASCII byte or unit (UCS-2).

#include <cstddef>
#include <string>

// The local code page's iconv name: "C99" for the C and POSIX locales, else the text after the first '.' of the
// chosen locale variable (the whole value when it has none).
const std::string& local_codepage();

// The name local_codepage() would get from the current environment. The first of LC_MESSAGES (or LC_ALL when
// LC_MESSAGES is unset or empty), LANG, LC_COLLATE and LC_CTYPE that is set, not empty and not "C" is taken.
std::string detect_local_codepage();

void utf8_to_local(std::string& out, const std::string& in);
void local_to_utf8(std::string& out, const std::string& in);

// False also when no UTF-8 to UCS-2 converter exists (logged at level 0).
bool is_valid_utf8(const std::string& text);

void utf8_to_ucs2(std::u16string& out, const char* in, size_t length);
void ucs2_to_utf8(std::string& out, const char16_t* in, size_t count);

// The library's recoding step: a plain copy that always succeeds.
bool recode_string(const std::string& in, std::string& out);
std::string recoded_copy(const std::string& in);
bool recode_ucs2(const std::u16string& in, std::u16string& out);
std::u16string recoded_ucs2_copy(const std::u16string& in);

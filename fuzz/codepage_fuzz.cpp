// Code page conversions of outside texts (names of files, users and infections): to and from the local code page
// and between UTF-8 and UCS-2. Valid UTF-8 goes through UCS-2 and back unchanged; with the 8-bit code page the
// targets run under, every text without its one unmapped byte goes through UTF-8 and back unchanged.

#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/codepage.h"

namespace {

// The code page that CTest and scripts/fuzz give the targets; 0x98 is the byte it leaves unmapped.
const char eight_bit_codepage[] = "CP1251";
const char unmapped_byte = '\x98';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);

  std::string utf8;
  local_to_utf8(utf8, text);
  std::string local;
  utf8_to_local(local, utf8);
  if (local_codepage() == eight_bit_codepage && text.find(unmapped_byte) == std::string::npos)
    fuzz_n::check(local == text, "a local text does not come back from UTF-8");
  utf8_to_local(local, text);

  std::u16string ucs2;
  utf8_to_ucs2(ucs2, text.data(), text.size());
  std::string back;
  ucs2_to_utf8(back, ucs2.data(), ucs2.size());
  if (is_valid_utf8(text)) fuzz_n::check(back == text, "valid UTF-8 does not come back from UCS-2");

  // The input read as UCS-2 units, as the other direction receives them.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  ucs2_to_utf8(back, units.data(), units.size());
  return 0;
}

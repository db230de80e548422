// The file guard's settings text. Loading never throws; a text that loads without an error is written back, and
// that text loads again into the same record.

#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/guard_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tervin_nt_settings_t settings;
  settings.load(fuzz_n::text_of(data, size));
  if (!settings.error_text.empty()) return 0;
  std::string text;
  settings.store(text);
  tervin_nt_settings_t again;
  again.load(text);
  fuzz_n::check(again.error_text.empty(), "stored settings fail to load: " + again.error_text + " in " + text);
  std::string text_again;
  again.store(text_again);
  fuzz_n::check(text_again == text, "stored settings load as another record: " + text + " / " + text_again);
  return 0;
}

// A stored item is read back from a file anyone with access to the cache directory may have changed: the bytes go
// through unscrambling and the digest check, and an item's text through the archive reader of every value the
// cache's owners keep. Any outcome but a return or a std::exception (a crash, a huge allocation, a hang) is a fault.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "agent/app_config.h"
#include "agent/item_archive.h"
#include "agent/protected_file.h"

namespace {

template <class T>
void decode_as(const std::string& text) {
  try {
    T value;
    decode_item(text, value);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    decode_as<std::string>(unprotect("c0ffe9a1", bytes));
  } catch (const std::exception&) {
  }
  decode_as<std::string>(bytes);
  decode_as<std::pair<std::string, std::string>>(bytes);
  decode_as<unsigned long long>(bytes);
  decode_as<app_config_t>(bytes);
  return 0;
}

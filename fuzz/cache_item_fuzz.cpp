// A stored cache item is read back from a file anyone with access to the cache directory may have changed. The bytes
// go through unscrambling and the digest check, and as an item's text through the archive reader of the values the
// cache's owners keep. A value that decodes is written back and must decode to the same value.

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/app_config.h"
#include "agent/item_archive.h"
#include "agent/protected_file.h"
#include "agent/rights_archive.h"
#include "fuzz/fuzz_support.h"

namespace {

template <class T>
std::string encoded(const T& value) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << value;
  }
  return text.str();
}

template <class T>
void decode_as(const std::string& text) {
  T value;
  try {
    decode_item(text, value);
  } catch (const boost::archive::archive_exception&) {
    return;
  } catch (const std::runtime_error& e) {
    fuzz_n::expect_documented(e, {"Damaged item: "});
    return;
  }
  T again;
  decode_item(encoded(value), again);
  fuzz_n::check(again == value, "a decoded value reads back as another one: " + text);
}

void unprotect_as_pwd(const std::string& bytes) {
  try {
    decode_as<std::pair<std::string, std::string>>(unprotect("c0ffe9a1", bytes));
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error& e) {
    fuzz_n::expect_documented(e, {"Stored key digest mismatch"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz_n::text_of(data, size);
  unprotect_as_pwd(bytes);
  decode_as<std::string>(bytes);
  decode_as<std::pair<std::string, std::string>>(bytes);
  decode_as<unsigned long long>(bytes);
  decode_as<app_config_t>(bytes);
  decode_as<rights_t>(bytes);
  return 0;
}

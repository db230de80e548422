// The rights text a server sends ("<count>{ <id> <value>}", %-escaped tokens). A text that loads is written back
// and loaded again into the same set.

#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "kern/rights.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rights_t rights;
  try {
    rights.load(fuzz_n::text_of(data, size));
  } catch (const parse_exception_shell_t& e) {
    fuzz_n::expect_documented(e, {"EOS before string detected", "empty quotted string", "cannot convert ",
                                  "not at EOS after all"});
    return 0;
  } catch (const quoted_format_exception_shell_t&) {
    return 0;
  }
  std::string text;
  rights.store(text);
  std::string binary;
  rights.binary(binary);
  fuzz_n::check(binary.size() == 4 + 16 * rights.size(), "binary form of another size");
  rights_t again;
  again.load(text);
  fuzz_n::check(static_cast<const std::map<d_uint64_t, d_uint64_t>&>(again) ==
                    static_cast<const std::map<d_uint64_t, d_uint64_t>&>(rights),
                "stored rights load as another set: " + text);
  for (const auto& entry : rights) rights_t::find_name(static_cast<unsigned>(entry.first));
  return 0;
}

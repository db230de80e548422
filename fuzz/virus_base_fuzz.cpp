// The header of a virus-base file, as the agent reads every installed base: the layout is chosen by the version,
// the creation time comes from the file, and the result is written in the text form the server receives.

#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/virus_base.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  virus_base_info_t info;
  const bool is_base = virus_base_info_c(lstr_t(static_cast<d_uint32_t>(size), reinterpret_cast<const char*>(data)),
                                         "/bases/fuzz.vdb", info);
  fuzz_n::check(info.md5.size() == 32, "the digest is not 32 hexadecimal digits");
  if (!is_base) return 0;
  std::string text;
  info.store(text, true);
  // The agent keeps the bases in an ordered set, which needs a strict order, also against the main base.
  virus_base_info_t main_base = info;
  main_base.name = "queltase.vdb";
  fuzz_n::check(!(info < info), "a base is newer than itself");
  fuzz_n::check(!(info < main_base && main_base < info), "two bases are each newer than the other");
  return 0;
}

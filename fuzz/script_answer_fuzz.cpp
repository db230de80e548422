// The update script's answer comes from a child process, and the names in it, like the names of a server's update
// announcement, end up as file names in the download directory. The answer's names must be non-empty single lines;
// an announced name is either refused or reduced to a plain name of that directory.

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/updater_script.h"
#include "fuzz/fuzz_support.h"
#include "kern/text.h"

namespace {

const std::string digest = "900150983cd24fb0d6963f7d28e17f72";

// The refusal names the file, reduced to its last component and encoded, and its digest; with a good digest only
// the name can be what was refused.
void expect_refusal(const std::string& text) {
  const std::string tail = ", " + digest;
  fuzz_n::check(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
                "refusal without the file's digest: " + text);
  const std::string encoded = text.substr(0, text.size() - tail.size());
  fuzz_n::check(encoded.find_first_of(" \n") == std::string::npos, "the refusal's name is not encoded: " + text);
  std::string name;
  dequote_string(lstr_t(encoded), name);
  bool bad_byte = false;
  for (unsigned char c : name) bad_byte |= c < 0x20 || c == 0x7F;
  fuzz_n::check(name.empty() || name == "." || name == ".." || bad_byte, "a plain name was refused: " + text);
  fuzz_n::check(name.find('/') == std::string::npos, "the refusal names more than the last component: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  const std::vector<std::string> names = parse_script_answer(text);
  for (const std::string& name : names) {
    fuzz_n::check(!name.empty() && name.find('\n') == std::string::npos, "answer name spans lines: " + text);
  }
  requests_nothing(names);

  file_states_t announced;
  for (const std::string& name : names) announced.push_back({name, 1, digest});
  bool refused = false;
  try {
    reduce_announced_files(announced);
  } catch (const std::runtime_error& e) {
    expect_refusal(e.what());
    refused = true;
  }
  if (refused) return 0;
  // What an accepted announcement promises is checked outside the catch: any error there is a finding.
  for (const file_state_t& file : announced) {
    fuzz_n::check(file.name.find('/') == std::string::npos && file.name != "." && file.name != "..",
                  "announced name leaves the download directory: " + file.name);
  }
  return 0;
}

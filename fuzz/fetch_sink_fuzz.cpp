// The server's download of update files is one stream that the sink cuts into files by the sizes the update
// announced. Whatever the stream's length and however it arrives in pieces, the files are complete and exact when
// the stream held exactly their bytes, the outcome says a write error otherwise, and no temporary file stays behind
// a complete download.
//
// Input: byte 0 gives the number of files (bits 0-1, plus one), the download's result (bit 2) and the piece size
// (bits 3-7, plus one); then one size byte per file; the rest is the stream.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/updater_fetch.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string download_dir;

std::vector<std::string> entries() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(download_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

void empty_download_dir() {
  for (const std::string& name : entries()) ::unlink((download_dir + "/" + name).c_str());
}

std::string content_of(const std::string& name) {
  std::ifstream stream(download_dir + "/" + name, std::ios::binary);
  if (!stream) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void check_complete_download(const file_states_t& files, const std::string& stream) {
  size_t offset = 0;
  for (const file_state_t& file : files) {
    fuzz_n::check(content_of(file.name) == stream.substr(offset, file.size), "file " + file.name + " is not its slice");
    offset += file.size;
  }
  for (const std::string& name : entries()) {
    fuzz_n::check(name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0,
                  "a complete download left " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fetch_sink_fuzz.XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) fuzz_n::finding("cannot make the download directory");
  download_dir = pattern;
  std::atexit([] {
    empty_download_dir();
    ::rmdir(download_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = (data[0] & 3u) + 1;
  const bool result = (data[0] & 4u) != 0;
  const size_t piece = (data[0] >> 3) + 1u;
  if (size < 1 + count) return 0;
  file_states_t files;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    files.push_back({"f" + std::to_string(i), data[1 + i], "900150983cd24fb0d6963f7d28e17f72"});
    total += data[1 + i];
  }
  const std::string stream = fuzz_n::text_of(data + 1 + count, size - 1 - count);

  empty_download_dir();
  fetch_sink_t sink(download_dir);
  sink.start(files);
  for (size_t offset = 0; offset < stream.size(); offset += piece) {
    const std::string part = stream.substr(offset, piece);
    sink.append(part.data(), part.size());
  }
  const fetch_sink_t::outcome_t outcome = sink.complete(result);

  if (stream.size() != total) {
    // Bytes beyond the files are a write error whatever the result; too few fail a download that claims success.
    const bool short_of_a_failed_download = stream.size() < total && !result;
    fuzz_n::check(outcome == (short_of_a_failed_download ? fetch_sink_t::download_failed : fetch_sink_t::write_failed),
                  "a stream of the wrong length ended in the wrong outcome");
    return 0;
  }
  fuzz_n::check(outcome == (result ? fetch_sink_t::fetched : fetch_sink_t::download_failed),
                "an exact stream ended in the wrong outcome");
  if (result) check_complete_download(files, stream);
  return 0;
}

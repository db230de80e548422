/*
 * Reads the version of an engine library from hand-made PE images and checks the result together
 * with the log. Most images are one good image with a single cut or overwritten field, so each
 * case leads the reader to one particular check. A damaged image, or something at the path that is
 * no regular file, must give version 0 and exactly one error line. A missing engine gives version
 * 0 without an error.
 */
#include "agent/bases_mgr_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "pe_image.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace test_support_n;

struct engine_case_t {
  const char* what;
  std::string image;
  uint32_t version;
  std::string error;  // the cause in the ERROR line; empty when none is logged
};

std::string with_u32(std::string image, size_t offset, uint32_t value) {
  put_u32(image, offset, value);
  return image;
}

// Versions come from the two halves of the file version: 0x00040007 gives 4 * 100 + 7 = 407.
// Offset 60 holds the position of the PE header. The section table starts after 120 bytes of
// headers and 16 directories of 8 bytes, so a cut 60 bytes into it falls inside the second 40-byte
// entry. An address of 0x10 lies below the section start, so subtracting that start would
// underflow.
std::vector<engine_case_t> engine_cases() {
  const std::string good = make_pe_image();
  pe_image_options_t suffixed;
  suffixed.resource_section_name = ".rsrcX";
  suffixed.file_version_ms = 0x00040007;
  pe_image_options_t other_section;
  other_section.resource_section_name = ".data";
  pe_image_options_t no_version;
  no_version.resource_type = 3;
  // The offset that follows depends on the image, so the cases name only the fixed part.
  const std::string ends = "Engine image ends before offset ";
  return {
      {"version 5.0", good, 500, ""},
      {"a longer section name beginning with .rsrc", make_pe_image(suffixed), 407, ""},
      {"no resource section", make_pe_image(other_section), 0, ""},
      {"no version resource", make_pe_image(no_version), 0, ""},
      {"not MZ", "ZM" + good.substr(2), 0, "MSDOS (MZ) header not found"},
      {"empty file", "", 0, "MSDOS (MZ) header not found"},
      {"MZ alone", "MZ", 0, "PE header not found"},
      {"PE offset to nowhere", with_u32(good, 60, 0xFFFFFFF0u), 0, "PE header not found"},
      {"section table cut", good.substr(0, pe_header + 120 + 128 + 60), 0, ends},
      {"version block cut", good.substr(0, pe_resources + 0x60 + 50), 0, ends},
      {"huge data directory count", with_u32(good, pe_header + 116, 0xFFFFFFFFu), 0, ends},
      {"second level past the end", with_u32(good, pe_resources + 20, 0xFFFFFFFFu), 0, ends},
      {"address below its section", with_u32(good, pe_resources + 0x48, 0x10), 0,
       "Version resource lies before its section"},
  };
}

TEST(read_engine_version, walks_the_version_resource_with_bounds_checks) {
  for (const engine_case_t& c : engine_cases()) {
    SCOPED_TRACE(c.what);
    capture_logger_t* log = install_capture_logger();
    temp_dir_t temp;
    const std::string path = temp.path() + "/quelt32.dll";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << c.image;
    EXPECT_EQ(c.version, read_engine_version(path));
    std::vector<std::string> errors;
    for (const auto& line : log->lines())
      if (line.level == 1) errors.push_back(line.text);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Must be fatal, since the next line reads errors[0].
      ASSERT_EQ(1u, errors.size());
      EXPECT_EQ(0u, errors[0].rfind("[Bases mgr] Failed to check engine version: " + c.error, 0)) << errors[0];
    }
  }
}

TEST(read_engine_version, a_missing_engine_is_version_0_without_error) {
  capture_logger_t* log = install_capture_logger();
  temp_dir_t temp;
  EXPECT_EQ(0u, read_engine_version(temp.path() + "/none.dll"));
  // Exactly one line in all, so an error beside the notice would fail the test too.
  ASSERT_EQ(1u, log->lines().size());
  EXPECT_EQ(11, log->lines()[0].level);
  EXPECT_EQ("[Bases mgr] Engine not found, assuming that there are no bases", log->lines()[0].text);
}

// Nothing at the engine path may hold the check: a FIFO with no writer would block an open for reading, and a
// reading of it, for ever. A hang is turned into a failure by a writer that comes at the end of a generous wait.
TEST(read_engine_version, anything_but_a_regular_file_fails_the_check_at_once) {
  struct case_t {
    const char* what;
    // Creates the thing under test at path; fifo is a spare name for a link to point to.
    std::function<void(const std::string& path, const std::string& fifo)> make;
  };
  const std::vector<case_t> cases = {
      {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
      {"a link to a FIFO",
       [](const std::string& path, const std::string& fifo) {
         ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
         ASSERT_EQ(0, ::symlink(fifo.c_str(), path.c_str()));
       }},
      {"a directory", [](const std::string& path, const std::string&) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    capture_logger_t* log = install_capture_logger();
    temp_dir_t temp;
    const std::string path = temp.path() + "/quelt32.dll";
    const std::string fifo = temp.path() + "/fifo";
    c.make(path, fifo);
    // The call runs on a thread of its own so that this one can time it. A deferred task would
    // never become ready and would count as blocked.
    std::future<uint32_t> version = std::async(std::launch::async, [&] { return read_engine_version(path); });
    if (version.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the check blocks on the engine path";
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // Waits for the call to end, so the log is complete before it is read.
    EXPECT_EQ(0u, version.get());
    std::vector<std::string> errors;
    for (const auto& line : log->lines())
      if (line.level == 1) errors.push_back(line.text);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("[Bases mgr] Failed to check engine version: " + path + " is not a regular file", errors[0]);
  }
}

}  // namespace

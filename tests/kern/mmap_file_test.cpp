/*
 * Maps small files through kmmap_t and compares what the map shows with what the file holds. The
 * constructor does all the work from a path, a read-only flag and a number of bytes to add;
 * afterwards address and length describe the map, or an exception reports the failure. Each test
 * has its own temporary directory.
 */
#include "kern/mmap_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "file_layer_support.h"
#include "kern/exception.h"

using file_layer_test::read_bytes;
using file_layer_test::temp_dir_t;
using file_layer_test::write_bytes;

namespace {

TEST(kmmap_t, maps_a_file_for_reading) {
  temp_dir_t dir;
  std::string content = file_layer_test::incompressible(1000);
  write_bytes(dir / "data", content);
  kmmap_t map((dir / "data").c_str(), true, 0);
  ASSERT_NE(MAP_FAILED, map.address);
  EXPECT_EQ(1000u, map.length);
  EXPECT_EQ(content, std::string(static_cast<const char*>(map.address), map.length));
}

TEST(kmmap_t, writes_through_a_writable_map_reach_the_file) {
  temp_dir_t dir;
  write_bytes(dir / "data", "hello world");
  {
    // The inner block destroys the map before the file is read back.
    kmmap_t map((dir / "data").c_str(), false, 0);
    ASSERT_EQ(11u, map.length);
    std::memcpy(map.address, "HELLO", 5);
  }
  EXPECT_EQ("HELLO world", read_bytes(dir / "data"));
}

TEST(kmmap_t, extend_grows_the_file_by_zero_bytes) {
  temp_dir_t dir;
  std::string content = file_layer_test::incompressible(1000);
  write_bytes(dir / "data", content);
  {
    kmmap_t map((dir / "data").c_str(), false, 108);
    // The length covers the extension too: 1000 bytes of content and 108 added ones.
    ASSERT_EQ(1108u, map.length);
    const char* bytes = static_cast<const char*>(map.address);
    EXPECT_EQ(content, std::string(bytes, 1000));
    EXPECT_EQ(std::string(108, '\0'), std::string(bytes + 1000, 108));
    std::memcpy(static_cast<char*>(map.address) + 1000, "signature", 9);
  }
  std::string after = read_bytes(dir / "data");
  ASSERT_EQ(1108u, after.size());
  EXPECT_EQ("signature", after.substr(1000, 9));
}

TEST(kmmap_t, an_empty_file_maps_to_nothing) {
  temp_dir_t dir;
  write_bytes(dir / "empty", "");
  kmmap_t map((dir / "empty").c_str(), true, 0);
  // mmap refuses a length of zero, so an empty file leaves MAP_FAILED as a regular result without
  // an exception. Callers must check for it before using the address.
  EXPECT_EQ(MAP_FAILED, map.address);
  EXPECT_EQ(0u, map.length);
}

TEST(kmmap_t, failures_raise_with_their_texts) {
  temp_dir_t dir;
  std::string missing = dir / "missing";
  try {
    kmmap_t map(missing.c_str(), true, 0);
    FAIL() << "no error";
  } catch (noent_exception_shell_t& e) {
    EXPECT_EQ("cannot open file \"" + missing + "\" because of No such file or directory (errno=2)",
              std::string(e.what()));
  }
  try {
    // The file does not exist, yet the complaint is about extending: the arguments are checked
    // before the file is opened.
    kmmap_t map(missing.c_str(), true, 5);
    FAIL() << "no error";
  } catch (noent_exception_shell_t&) {
    FAIL() << "the file was opened";
  } catch (io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot extend read only file " + missing, std::string(e.what()));
  }
  try {
    // Opening a directory for writing fails with EISDIR, which must arrive as the general I/O
    // error.
    kmmap_t map(dir.path().c_str(), false, 0);
    FAIL() << "no error";
  } catch (noent_exception_shell_t&) {
    FAIL() << "a directory is no missing file";
  } catch (io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot open file \"" + dir.path() + "\" because of Is a directory (errno=21)", std::string(e.what()));
  }
}

}  // namespace

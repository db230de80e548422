/*
 * Checks the functions that read a file into a string and replace a file's content as a whole,
 * against real files in a scratch directory. Reading is tested for its range rules and its
 * exception types. Writing is tested for what survives it: the new content takes the name in one
 * step, so a failure leaves the old file and no temporary one. The last test drives
 * replacement_file_t directly to show that state between writing and committing.
 */
#include "kern/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_layer_support.h"

using file_layer_test::exists;
using file_layer_test::mode_of;
using file_layer_test::read_bytes;
using file_layer_test::scoped_umask_t;
using file_layer_test::temp_dir_t;
using file_layer_test::write_bytes;

namespace {

const std::string no_such_file = "No such file or directory (errno=2)";

TEST(read_file, missing_file_raises_noent_that_io_error_handlers_catch) {
  temp_dir_t dir;
  std::string path = dir / "missing";
  std::string out;
  try {
    read_file(str_memreader_t(&out), path.c_str(), 0, whole_file);
    FAIL() << "no error";
  } catch (noent_exception_shell_t& e) {
    EXPECT_EQ("cannot open file \"" + path + "\" because of " + no_such_file, e.what());
  }
  // The same failure is caught here through io_error_exception_shell_t, so code that handles I/O
  // errors in general also gets the case of a missing file.
  EXPECT_THROW(read_file(str_memreader_t(&out), path.c_str(), 0, whole_file), io_error_exception_shell_t);
}

TEST(read_file, ranges_append_to_what_the_string_holds_or_are_refused) {
  temp_dir_t dir;
  std::string path = dir / "five";
  write_bytes(path, "12345");
  write_bytes(dir / "empty", "");
  struct case_t {
    std::string file;
    size_t offset;
    size_t count;
    std::string expected;  // the string after the call, which held "old:" before
    std::string error;     // the error text with %s for the path, empty when the call succeeds
  };
  // The file has 5 bytes. Offset 4 with count 1 is the last range that fits; offset 2 with count 4
  // would end at 6 and is refused, and offset 5 is already outside. whole_file is accepted from
  // offset 0, even for an empty file, but refused from offset 3.
  const case_t cases[] = {
      {path, 0, whole_file, "old:12345", ""},
      {path, 1, 3, "old:234", ""},
      {path, 4, 1, "old:5", ""},
      {dir / "empty", 0, whole_file, "old:", ""},
      {path, 0, 10, "old:", "cannot read after end of file \"%s\""},
      {path, 2, 4, "old:", "cannot read after end of file \"%s\""},
      {path, 5, 1, "old:", "read start point is out of file \"%s\""},
      {path, 3, whole_file, "old:", "cannot read after end of file \"%s\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.file + " offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
    std::string out = "old:";
    if (c.error.empty()) {
      read_file(str_memreader_t(&out), c.file.c_str(), c.offset, c.count);
    } else {
      try {
        read_file(str_memreader_t(&out), c.file.c_str(), c.offset, c.count);
        ADD_FAILURE() << "no error";
      } catch (invalid_io_range_exception_shell_t& e) {
        EXPECT_EQ(str_format(c.error.c_str(), c.file.c_str()), e.what());
      }
    }
    // This holds for refused ranges too: the string keeps "old:" and gains no partial data.
    EXPECT_EQ(c.expected, out);
  }
}

TEST(lstr2file, modes_ignore_the_umask) {
  temp_dir_t dir;
  // This mask would turn 0644 into 0600 for a file created in the usual way, so finding 0644 below
  // shows that the mode does not depend on it.
  scoped_umask_t mask(0077);
  struct case_t {
    int flags;
    mode_t mode;
  };
  const case_t cases[] = {{0, 0644}, {lstr2file_private, 0600}, {lstr2file_sync, 0644},
                          {lstr2file_sync | lstr2file_private, 0600}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.flags);
    std::string path = dir / ("file" + std::to_string(c.flags));
    lstr2file(lstr_t(path), lstr_t("content"), c.flags);
    EXPECT_EQ("content", read_bytes(path));
    EXPECT_EQ(c.mode, mode_of(path));
  }
}

TEST(lstr2file, replaces_the_path_and_leaves_other_hard_links_with_the_old_content) {
  temp_dir_t dir;
  std::string path = dir / "file";
  write_bytes(path, "old content");
  // The second name shares the old file's inode. Writing in place would change the content under
  // both names, while putting a new file under the path leaves "other" with the old one.
  ASSERT_EQ(0, link(path.c_str(), (dir / "other").c_str()));
  lstr2file(lstr_t(path), lstr_t("new"), 0);
  EXPECT_EQ("new", read_bytes(path));
  EXPECT_EQ("old content", read_bytes(dir / "other"));
  EXPECT_EQ((std::set<std::string>{"file", "other"}), dir.entries());
}

// Empty data is still a write: the old content must go and the file must remain.
TEST(lstr2file, empty_data_makes_an_empty_file) {
  temp_dir_t dir;
  std::string path = dir / "file";
  write_bytes(path, "old");
  lstr2file(lstr_t(path), lstr_t(""), 0);
  EXPECT_TRUE(exists(path));
  EXPECT_EQ("", read_bytes(path));
}

TEST(lstr2file, creates_missing_directories_only_when_asked) {
  temp_dir_t dir;
  std::string path = dir / "a/b/c/file";
  try {
    lstr2file(lstr_t(path), lstr_t("x"), 0);
    FAIL() << "no error";
  } catch (io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot open file \"" + path + "\" because of " + no_such_file, e.what());
  }
  // Without the flag the failed call must leave no directory behind, which also means that the
  // second call starts from nothing.
  EXPECT_FALSE(exists(dir / "a"));

  lstr2file(lstr_t(path), lstr_t("x"), lstr2file_create_dirs | lstr2file_private);
  EXPECT_EQ("x", read_bytes(path));
  for (const char* created : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(created);
    // lstr2file_private narrows the mode of the file, not of the directories made on the way,
    // which get 0755.
    EXPECT_EQ(0755u, mode_of(dir / created));
  }
}

// A dangling symbolic link makes the open fail with ENOENT while its name blocks the directory.
TEST(lstr2file, a_directory_that_cannot_be_created_is_the_cause_of_the_open_error) {
  temp_dir_t dir;
  ASSERT_EQ(0, symlink("nowhere", (dir / "blocker").c_str()));
  std::string path = dir / "blocker/file";
  try {
    lstr2file(lstr_t(path), lstr_t("x"), lstr2file_create_dirs);
    FAIL() << "no error";
  } catch (io_error_exception_shell_t& e) {
    std::string text = e.what();
    EXPECT_EQ(0u, text.find("cannot open file \"" + path + "\" because of "));
    // mkdir reports "File exists" because the link occupies the name, although opening through it
    // finds nothing. The message has to carry both reasons, since the open error alone would not
    // explain why the directory is missing.
    EXPECT_NE(std::string::npos, text.find("cannot create directory <" + dir.path() + "/blocker> because of File exists"));
    ASSERT_NE(nullptr, e.object());
    // The cause is also kept as an object of its own type, so a handler can recognise it without
    // parsing the text.
    EXPECT_NE(nullptr, dynamic_cast<const dir_create_exception*>(e.object()->cause()));
  }
  EXPECT_EQ((std::set<std::string>{"blocker"}), dir.entries());
}

// The writer fills the file up to the limit with a short write, then fails: the old content must survive and no
// temporary file may stay behind.
TEST(lstr2file, keeps_the_old_file_when_the_file_system_is_full) {
  temp_dir_t dir;
  std::string path = dir / "file";
  write_bytes(path, "old content");
  std::string big(64 * 1024, 'x');
  // The lambda's result tells the outcomes apart: 1 when no error came, 2 when its text was wrong
  // and 0 when it was as expected. A write beyond a file size limit fails with EFBIG, hence errno
  // 27 in the text instead of the code for a full disk.
  int status = file_layer_test::run_with_file_size_limit(4096, [&] {
    try {
      lstr2file(lstr_t(path), lstr_t(big), lstr2file_sync);
      return 1;
    } catch (io_error_exception_shell_t& e) {
      std::string expected = "cannot write into file \"" + path + "\" because of File too large (errno=27)";
      return expected == e.what() ? 0 : 2;
    }
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("old content", read_bytes(path));
  EXPECT_EQ((std::set<std::string>{"file"}), dir.entries());
}

TEST(replacement_file, is_removed_when_not_committed) {
  temp_dir_t dir;
  std::string path = dir / "file";
  write_bytes(path, "old");
  {
    // The object lives in an inner block and is not committed, so its destructor runs before the
    // checks that follow the block.
    replacement_file_t file;
    ASSERT_TRUE(file.open(path, 0644, true));
    file.write("new", 3);
    // The two entries are the old file and the unfinished one, which lies in the same directory. A
    // rename from there to the target stays within one file system, as rename requires.
    EXPECT_EQ(2u, dir.entries().size());
  }
  EXPECT_EQ("old", read_bytes(path));
  EXPECT_EQ((std::set<std::string>{"file"}), dir.entries());
}

}  // namespace

/*
 * Runs file_t on real files in a scratch directory and checks the result on disk through helpers
 * that do not use file_t, so a wrong answer from the class cannot hide itself. The first tests
 * cover how paths are split and joined, then which answers an object keeps once it has read them.
 * The rest cover operations that change the disk: remove, create, move and rename, followed by
 * links, absolute paths, digests and ranged reads. Failures are provoked with a regular file where
 * a directory is needed, or with a file size limit under which a write breaks off halfway.
 */
#include "kern/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "file_layer_support.h"
#include "kern/fs.h"

using file_layer_test::exists;
using file_layer_test::mode_of;
using file_layer_test::read_bytes;
using file_layer_test::temp_dir_t;
using file_layer_test::write_bytes;

namespace {

// A scratch directory in /dev/shm when that is another file system than path, so that rename fails there with
// EXDEV and move copies; null when there is no such place.
std::unique_ptr<test_support_n::temp_dir_t> dir_on_another_file_system(const std::string& path) {
  struct stat near, far;
  // The device numbers are compared last, so near and far are read after both stat calls have
  // filled them. Equal numbers mean one file system, where rename would succeed and the copying
  // branch of move would not run.
  if (stat(path.c_str(), &near) != 0 || stat("/dev/shm", &far) != 0 || near.st_dev == far.st_dev) return nullptr;
  try {
    return std::make_unique<test_support_n::temp_dir_t>("/dev/shm");
  } catch (const std::runtime_error&) {
    // A scratch directory that cannot be made counts as no other file system, so the tests that
    // need it are skipped instead of failing.
    return nullptr;
  }
}

// A source file in the build tree and an older target on another file system, for moves that must copy.
struct cross_device_move_t {
  // The members are initialised before this body runs, so ready() can already be asked here.
  // Without another file system nothing is written, because target is then an empty path.
  cross_device_move_t() {
    if (!ready()) return;
    write_bytes(source, content);
    write_bytes(target, "old target");
  }
  // False when there is no other file system to move to.
  bool ready() const { return other_dir != nullptr; }

  // The declaration order of these members matters: other_dir is chosen by comparing with dir, and
  // target asks ready(), which reads other_dir. Moving one above the member it reads would use it
  // before it is built.
  temp_dir_t dir;
  const std::unique_ptr<test_support_n::temp_dir_t> other_dir = dir_on_another_file_system(dir.path());
  const std::string source = dir / "source";
  const std::string target = ready() ? *other_dir / "target" : std::string();
  // 3000 bytes lie above the 1024-byte limit that a_failed_copy_keeps_the_source sets, so the copy
  // there cannot finish.
  const std::string content = file_layer_test::incompressible(3000);
};

TEST(file_t, splits_a_path_into_dir_name_and_extension) {
  struct case_t {
    std::string path, name, dir, extension;
    // The position counts within the name, not within the path: "dir/name." gives 4, although the
    // dot is at index 8 of the whole path.
    size_t dot;
  };
  const size_t none = std::string::npos;
  // The last dot decides, so "a.tar.gz" has the extension "gz" at 5. "passwd" and "name." both
  // have an empty extension, and the dot position tells them apart. For "/x" the dir is empty
  // while full_path() still has its slash, so the full path cannot be rebuilt from dir and name.
  const case_t cases[] = {
      {"/etc/passwd", "passwd", "/etc", "", none},
      {"a.tar.gz", "a.tar.gz", "", "gz", 5},
      {"/x", "x", "", "", none},
      {"/etc/", "", "/etc", "", none},
      {".profile", ".profile", "", "profile", 0},
      {"dir/name.", "name.", "dir", "", 4},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    file_t file(c.path);
    EXPECT_EQ(c.name, file.name());
    EXPECT_EQ(c.dir, file.dir());
    EXPECT_EQ(c.path, file.full_path());
    EXPECT_EQ(c.extension, file.extension());
    EXPECT_EQ(c.dot, file.dot_position());
  }
}

TEST(file_t, joins_a_name_and_a_dir) {
  struct case_t {
    std::string name, dir, full_path;
  };
  // One slash stands between the parts whether or not the dir ends with one, and none is added
  // when either part is empty. dir() returns the text as it was given, "/a/" with its slash. Two
  // empty parts are accepted here, unlike an empty path in the constructor with one argument.
  const case_t cases[] = {{"b", "/a/", "/a/b"}, {"b", "/a", "/a/b"}, {"", "/a", "/a"}, {"b", "", "b"}, {"", "", ""}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.dir);
    file_t file(c.name, c.dir);
    EXPECT_EQ(c.full_path, file.full_path());
    EXPECT_EQ(c.name, file.name());
    EXPECT_EQ(c.dir, file.dir());
  }
}

TEST(file_t, an_empty_path_is_a_bug) {
  try {
    file_t file("");
    FAIL() << "no error";
  } catch (BUG_exception_shell_t& e) {
    EXPECT_STREQ("empty fullpath", e.what());
  }
}

// The entry changes from a file to a directory behind the object's back, which separates the
// answers that are remembered from those read anew.
TEST(file_t, kind_is_cached_but_existence_is_read_again) {
  temp_dir_t dir;
  std::string path = dir / "entry";
  write_bytes(path, "12345");
  file_t file(path);
  EXPECT_TRUE(file.is_file());
  EXPECT_FALSE(file.is_dir());
  EXPECT_EQ(5u, file.size());
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  // This must come before exists(): the kind learned while the entry was a file still holds here.
  // The exists() call reads the entry again and renews the kind, so the same question then gets
  // the opposite answer.
  EXPECT_FALSE(file.is_dir());
  EXPECT_TRUE(file.exists());
  EXPECT_TRUE(file.is_dir());
}

// A size of zero is not kept, so the growth from 0 to 3 bytes is seen. Once a nonzero size has
// been read it stays: the file has 6 bytes at the end and size() still says 3.
TEST(file_t, size_of_an_empty_file_is_read_on_every_call) {
  temp_dir_t dir;
  std::string path = dir / "grows";
  write_bytes(path, "");
  file_t file(path);
  EXPECT_EQ(0u, file.size());
  write_bytes(path, "abc");
  EXPECT_EQ(3u, file.size());
  write_bytes(path, "abcdef");
  EXPECT_EQ(3u, file.size());
}

// Queries on a missing file give neutral values instead of raising, so a size of 0 does not tell a
// missing file from an empty one. The two path queries fall back to the path as given.
TEST(file_t, missing_file_reports_zero_and_unknown) {
  temp_dir_t dir;
  file_t file(dir / "missing");
  EXPECT_FALSE(file.exists());
  EXPECT_EQ(0u, file.size());
  EXPECT_EQ(0, file.mtime());
  EXPECT_EQ("Unknown", file.real_owner());
  EXPECT_EQ(dir / "missing", file.read_link());
  EXPECT_EQ(dir / "missing", file.get_abspath());
}

TEST(file_t, remove_takes_missing_files_read_only_files_and_directories) {
  temp_dir_t dir;
  write_bytes(dir / "read-only", "x");
  ASSERT_EQ(0, chmod((dir / "read-only").c_str(), 0444));
  ASSERT_EQ(0, mkdir((dir / "empty-dir").c_str(), 0755));
  // A missing name counts as removed, so remove() can be repeated. The read-only file goes as
  // well, and the empty directory shows that remove() is not limited to files.
  for (const char* name : {"missing", "read-only", "empty-dir"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(file_t(dir / name).remove());
    EXPECT_FALSE(exists(dir / name));
  }
}

TEST(file_t, remove_of_a_link_leaves_its_target_and_the_targets_mode_alone) {
  temp_dir_t dir;
  write_bytes(dir / "target", "keep");
  // Mode 0400 is the probe: a chmod through the link, meant to make the entry removable, would
  // change the target's mode and show up below.
  ASSERT_EQ(0, chmod((dir / "target").c_str(), 0400));
  ASSERT_EQ(0, symlink("target", (dir / "link").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (dir / "dangling").c_str()));
  EXPECT_TRUE(file_t(dir / "link").remove());
  EXPECT_TRUE(file_t(dir / "dangling").remove());
  // Listing the directory proves that the link names themselves are gone. A check that follows
  // links would report the dangling one as missing even while it was still there.
  EXPECT_EQ((std::set<std::string>{"target"}), dir.entries());
  EXPECT_EQ(0400u, mode_of(dir / "target"));
  EXPECT_EQ("keep", read_bytes(dir / "target"));
}

// The entry inside makes the removal fail, and the unusual mode 0750 would reveal any change of
// permissions left behind by the attempt.
TEST(file_t, a_directory_that_cannot_be_removed_keeps_its_mode) {
  temp_dir_t dir;
  ASSERT_EQ(0, mkdir((dir / "full").c_str(), 0750));
  write_bytes(dir / "full/inside", "x");
  EXPECT_FALSE(file_t(dir / "full").remove());
  EXPECT_EQ(0750u, mode_of(dir / "full"));
}

TEST(file_t, create_path_to_file_creates_the_directories_but_not_the_file) {
  temp_dir_t dir;
  // Some of the cases are relative paths, which resolve against the working directory, so the test
  // has to stand inside the scratch directory before it runs them.
  file_layer_test::scoped_chdir_t inside(dir.path());
  ASSERT_TRUE(inside.changed());
  struct case_t {
    std::string path;
    std::vector<std::string> created;
  };
  // The last component is taken as the file and is not created, even with a slash after it: "x/y/"
  // makes x but not y. Repeated slashes count as one, and a path with no directory to make
  // succeeds without doing anything.
  const case_t cases[] = {
      {"a/b/c", {"a", "a/b"}},
      {dir / "x/y/", {"x"}},
      {"p//q///r", {"p", "p/q"}},
      {"", {}},
      {"/", {}},
      {"//", {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(0, file_t::create_path_to_file(lstr_t(c.path), 0755));
    for (const std::string& created : c.created) EXPECT_EQ(0755u, mode_of(dir / created)) << created;
  }
  EXPECT_FALSE(exists(dir / "a/b/c"));
  EXPECT_FALSE(exists(dir / "x/y"));
  write_bytes(dir / "plain", "");
  // A regular file stands where a directory is needed. The caller learns the reason from errno, so
  // create_path_to_file must not let a later call overwrite it before returning.
  EXPECT_EQ(-1, file_t::create_path_to_file(lstr_t(dir / "plain/sub/file"), 0755));
  EXPECT_EQ(ENOTDIR, errno);
}

TEST(file_t, create_replaces_the_content_and_makes_the_directories) {
  temp_dir_t dir;
  file_t file(dir / "new/dir/file");
  EXPECT_TRUE(file.create("first"));
  EXPECT_EQ("first", read_bytes(dir / "new/dir/file"));
  EXPECT_TRUE(file.create(""));
  EXPECT_EQ("", read_bytes(dir / "new/dir/file"));
  // The listing shows that neither call left a temporary file beside the result.
  EXPECT_EQ((std::set<std::string>{"file"}), file_layer_test::entries_of(dir / "new/dir"));
}

TEST(file_t, create_keeps_the_mode_and_owner_of_the_file_it_replaces) {
  for (const mode_t mode : {0600u, 0640u, 0604u, 0755u}) {
    SCOPED_TRACE(mode);
    temp_dir_t dir;
    const std::string path = dir / "file";
    write_bytes(path, "old");
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    // Giving a file to another user takes root's rights. Under root the file gets ids other than
    // the caller's, which a newly made file would not have by itself, so they prove that the owner
    // was carried over. Otherwise the caller's own ids are checked.
    const bool may_give_away = geteuid() == 0;
    const uid_t owner = may_give_away ? 65534 : geteuid();
    const gid_t group = may_give_away ? 65534 : getegid();
    if (may_give_away) {
      ASSERT_EQ(0, chown(path.c_str(), owner, group));
    }
    ASSERT_TRUE(file_t(path).create("new"));
    EXPECT_EQ("new", read_bytes(path));
    EXPECT_EQ(mode, mode_of(path));
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(owner, status.st_uid);
    EXPECT_EQ(group, status.st_gid);
  }
}

TEST(file_t, a_failed_create_keeps_the_old_content) {
  temp_dir_t dir;
  write_bytes(dir / "file", "old content");
  std::string big = file_layer_test::incompressible(10000);
  // 10000 bytes cannot fit under the 1024-byte limit. The lambda turns a failed create into 0, so
  // the status 0 expected below means that create() returned false.
  int status = file_layer_test::run_with_file_size_limit(1024, [&] { return file_t(dir / "file").create(big) ? 1 : 0; });
  EXPECT_EQ(0, status);
  EXPECT_EQ("old content", read_bytes(dir / "file"));
  EXPECT_EQ((std::set<std::string>{"file"}), dir.entries());
}

TEST(file_t, move_renames_and_creates_the_target_directory) {
  temp_dir_t dir;
  write_bytes(dir / "source", "content");
  EXPECT_TRUE(file_t(dir / "source").move((dir / "deep/er/target").c_str()));
  EXPECT_EQ("content", read_bytes(dir / "deep/er/target"));
  EXPECT_FALSE(exists(dir / "source"));
}

// The regular file "blocker" cannot hold a target, so move() must give up before it touches the
// source.
TEST(file_t, move_fails_without_moving_when_the_target_directory_cannot_be_made) {
  temp_dir_t dir;
  write_bytes(dir / "source", "content");
  write_bytes(dir / "blocker", "");
  EXPECT_FALSE(file_t(dir / "source").move((dir / "blocker/target").c_str()));
  EXPECT_EQ("content", read_bytes(dir / "source"));
}

TEST(file_t, move_to_another_file_system_copies_and_removes_the_source) {
  // Building the object already writes the source and the old target, so the move must replace an
  // existing file as well as copy across file systems.
  const cross_device_move_t move;
  if (!move.ready()) GTEST_SKIP() << "no /dev/shm on another file system";
  EXPECT_TRUE(file_t(move.source).move(move.target.c_str()));
  EXPECT_EQ(move.content, read_bytes(move.target));
  EXPECT_FALSE(exists(move.source));
}

// The copy cannot reach the disk (a file size limit in a child): the source must stay and no partial target may
// be left.
TEST(file_t, a_failed_copy_keeps_the_source) {
  const cross_device_move_t move;
  if (!move.ready()) GTEST_SKIP() << "no /dev/shm on another file system";
  int status = file_layer_test::run_with_file_size_limit(1024, [&] {
    // The result is turned round as in the create test: a move that reports success yields 1 and
    // fails the check of the status.
    return file_t(move.source).move(move.target.c_str()) ? 1 : 0;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ(move.content, read_bytes(move.source));
  EXPECT_EQ("old target", read_bytes(move.target));
  EXPECT_EQ((std::set<std::string>{"target"}), move.other_dir->entries());
}

// The static rename raises an exception that carries both paths and the errno, whereas the member
// move() reports failure as false.
TEST(file_t, rename_raises_with_both_paths) {
  temp_dir_t dir;
  std::string from = dir / "missing";
  std::string to = dir / "to";
  try {
    file_t::rename(from, to);
    FAIL() << "no error";
  } catch (rename_io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot rename \"" + from + "\" to \"" + to + "\" because of No such file or directory (errno=2)",
              std::string(e.what()));
  }
}

// read_link() takes one step, from "two" to "one", while resolve_link() follows the chain to its
// end. The link "one" holds the relative text "target", which has to be joined to the link's own
// directory to give the full path. For a file that is no link both return its own path.
TEST(file_t, links_are_read_and_resolved) {
  temp_dir_t dir;
  write_bytes(dir / "target", "x");
  ASSERT_EQ(0, symlink("target", (dir / "one").c_str()));
  ASSERT_EQ(0, symlink((dir / "one").c_str(), (dir / "two").c_str()));
  file_t two(dir / "two");
  EXPECT_TRUE(two.is_link());
  EXPECT_EQ(dir / "one", two.read_link());
  EXPECT_EQ(dir / "target", two.resolve_link().full_path());
  file_t plain(dir / "target");
  EXPECT_FALSE(plain.is_link());
  EXPECT_EQ(dir / "target", plain.read_link());
  EXPECT_EQ(dir / "target", plain.resolve_link().full_path());
}

TEST(file_t, a_chain_of_fifteen_links_resolves_and_a_loop_is_refused) {
  temp_dir_t dir;
  write_bytes(dir / "end", "x");
  std::string previous = "end";
  // Each link points to the one made before it: l1 to "end", l2 to l1, up to l15. Resolving l15
  // therefore takes fifteen steps, and a limit on the steps must not be lower than that.
  for (int i = 1; i <= 15; ++i) {
    std::string name = "l" + std::to_string(i);
    ASSERT_EQ(0, symlink(previous.c_str(), (dir / name).c_str()));
    previous = name;
  }
  EXPECT_EQ(dir / "end", file_t(dir / "l15").resolve_link().full_path());
  // l16 and l16b point at each other, so resolving needs a bound on its steps to come to an end.
  ASSERT_EQ(0, symlink("l16", (dir / "l16b").c_str()));
  ASSERT_EQ(0, symlink("l16b", (dir / "l16").c_str()));
  try {
    file_t(dir / "l16").resolve_link();
    FAIL() << "no error";
  } catch (BUG_exception_shell_t& e) {
    EXPECT_EQ("too many levels of symbolic links on \"" + dir / "l16" + "\"", std::string(e.what()));
  }
}

TEST(file_t, absolute_paths) {
  temp_dir_t dir;
  file_layer_test::scoped_chdir_t inside(dir.path());
  ASSERT_TRUE(inside.changed());
  // The scratch directory's path may itself lead through a link, so the expected value is resolved
  // first. With a null buffer realpath allocates the result, which is freed once it is copied.
  char* real_dir = realpath(dir.path().c_str(), nullptr);
  std::string absolute = real_dir;
  free(real_dir);
  write_bytes("present", "x");
  EXPECT_EQ(absolute + "/present", file_t::get_absolute_path("present"));
  // A path that cannot be resolved comes back unchanged, whereas get_absolute_dir gives the
  // directory for "x" although no such file exists.
  EXPECT_EQ("missing/x", file_t::get_absolute_path("missing/x"));
  EXPECT_EQ(absolute, file_t::get_absolute_dir("x"));
  EXPECT_EQ(absolute, file_t::get_absolute_dir("present"));
}

TEST(file_t, md5_is_computed_once_and_errors_are_raised) {
  temp_dir_t dir;
  std::string path = dir / "data";
  write_bytes(path, "abc");
  file_t file(path);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", file.md5());
  write_bytes(path, "changed");
  // The digest belongs to the first content, "abc", and stays with the object after the file has
  // changed. A caller that needs the new digest has to make a new file_t.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", file.md5());
  try {
    file_t(dir / "missing").md5();
    FAIL() << "no error";
  } catch (open_io_error_exception_shell_t& e) {
    EXPECT_EQ("unable to open file \"" + dir / "missing" + "\" because of No such file or directory (errno=2)",
              std::string(e.what()));
  }
}

TEST(file_t, read_appends_a_range) {
  temp_dir_t dir;
  write_bytes(dir / "data", "0123456789");
  std::string out = ">";
  // Offset 2 and count 3 append "234" after the ">". The whole file then follows, so neither call
  // clears the string.
  file_t(dir / "data").read(out, 2, 3);
  file_t(dir / "data").read(out, 0, whole_file);
  EXPECT_EQ(">2340123456789", out);
}

TEST(file_t, owner_names_user_and_group) {
  temp_dir_t dir;
  write_bytes(dir / "mine", "x");
  file_t file(dir / "mine");
  std::string owner = file.owner();
  // The names depend on the machine, so the test checks just the separator and that both queries
  // agree on a plain file.
  EXPECT_NE(std::string::npos, owner.find(':'));
  EXPECT_EQ(owner, file.real_owner());
}

TEST(file_t, retrieve_file_name) {
  struct case_t {
    std::string path, name;
  };
  const case_t cases[] = {{"/a/b", "b"}, {"/a/", ""}, {"b", "b"}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text = c.path;
    // The argument is cut in place: what follows the last slash remains, which is nothing for
    // "/a/" and the whole text when there is no slash.
    file_t::retrieve_file_name(text);
    EXPECT_EQ(c.name, text);
  }
}

}  // namespace

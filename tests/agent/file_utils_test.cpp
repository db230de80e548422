/*
 * Exercises whole-file reading and saving, MD5 digests, path checks and file locks on real files,
 * with a new temporary directory for each fixture. Tests arrange files with put() and plain system
 * calls, run the function under test, and inspect the result through get(), entries() and
 * permissions(), which do not go through the functions being tested. Failures are expected as
 * std::runtime_error, and error_of() turns them into text so that the exact message and path can
 * be compared. Lock tests work by lifetime: the constructor takes the lock, the destructor
 * releases it and, with create_and_remove, deletes the file. Where a second thread takes part, an
 * atomic flag and the release of the holder order the steps.
 */
#include "agent/file_utils.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

using test_support_n::temp_dir_t;

namespace {

// The text of the std::runtime_error the call raises; "" when it returns normally.
std::string error_of(const std::function<void()>& call) {
  // Exceptions of other types pass through and fail the test, so a change of the thrown type is
  // noticed too.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class file_utils_test : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  void put(const std::string& name, const std::string& content) const {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and the caller can read it at once. An existing file is emptied but keeps its mode.
    std::ofstream(path(name), std::ios::binary) << content;
  }

  std::string get(const std::string& name) const {
    // A missing file reads as "" here, the same as an empty one; tests that care about the
    // difference use exists() or entries().
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

  // The order is whatever readdir gives, so compare the result only where at most one entry is
  // expected, or sort it first.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir_.path().c_str()), &closedir);
    while (dirent* e = readdir(d.get()))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    return names;
  }

  mode_t permissions(const std::string& name) const {
    struct stat status;
    EXPECT_EQ(0, stat(path(name).c_str(), &status));
    // Keeps the permission bits with set-uid, set-gid and sticky, and drops the file type bits.
    return status.st_mode & 07777;
  }

  static mode_t current_umask() {
    // The mask can only be read by setting it, so it is 0 for a moment; no other thread may create
    // files meanwhile.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
  }

  temp_dir_t dir_;
};

TEST_F(file_utils_test, load_file_returns_the_content_byte_for_byte) {
  struct case_t {
    const char* what;
    std::string content;
  };
  // The case with NULs gives its length, 7, because a string built from the bare literal would end
  // at the first NUL.
  const case_t cases[] = {
      {"empty", ""},
      {"text", "line 1\nline 2\r\n"},
      {"binary with NULs", std::string("\0\x01\xff\0abc", 7)},
      {"larger than one read", std::string(200000, 'z')},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    put("f", c.content);
    EXPECT_EQ(c.content, load_file(path("f")));
  }
}

TEST_F(file_utils_test, load_file_refuses_what_is_missing_or_not_a_regular_file) {
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open in load_file
  // would hang this test instead of failing it.
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
  for (std::string name : {"missing", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("Failed to read file " + path(name), error_of([&] { load_file(path(name)); }));
  }
  // A device that reads as empty must still be refused for its type, not returned as "".
  EXPECT_EQ("Failed to read file /dev/null", error_of([] { load_file("/dev/null"); }));
}

TEST_F(file_utils_test, load_file_refuses_a_file_past_the_limit_without_reading_it) {
  struct case_t {
    size_t size;
    size_t limit;
    bool read;
  };
  // The limit is inclusive: 10 bytes pass at limit 10 and 11 do not. A limit of 0 still admits an
  // empty file, so it does not mean unlimited.
  const case_t cases[] = {{10, 10, true}, {11, 10, false}, {0, 0, true}, {1, 0, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    put("f", std::string(c.size, 'x'));
    EXPECT_EQ(c.read ? "" : "Failed to read file " + path("f"), error_of([&] { load_file(path("f"), c.limit); }));
  }
  // A sparse giant costs nothing to make; read whole it would take gigabytes.
  put("huge", "");
  // The cast comes before the multiplication so that the size is computed in off_t.
  ASSERT_EQ(0, truncate(path("huge").c_str(), static_cast<off_t>(config_file_limit) * 16 + 1));
  EXPECT_EQ("Failed to read file " + path("huge"), error_of([&] { load_file(path("huge"), config_file_limit); }));
}

// Files under /proc report a size of 0 although they have content.
TEST_F(file_utils_test, load_file_reads_proc_files_to_their_end) {
  std::string status = load_file("/proc/self/status");
  EXPECT_EQ(0u, status.find("Name:"));
  // Pid stands on a later line than Name, so finding it shows that reading went past the start
  // although the reported size is 0.
  EXPECT_NE(std::string::npos, status.find("\nPid:"));
}

TEST_F(file_utils_test, save_file_makes_the_text_the_whole_content) {
  // Goes from longer to shorter on purpose: bytes left over from the previous text would show up
  // in the comparison.
  const std::string texts[] = {"first, longer content\n", "short", "", std::string("\0bin\xff", 5)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    save_file(path("f"), text);
    EXPECT_EQ(text, get("f"));
    EXPECT_EQ(std::vector<std::string>{"f"}, entries()) << "no temporary file may stay behind";
  }
}

TEST_F(file_utils_test, save_file_into_a_missing_directory_fails_and_creates_nothing) {
  std::string target = path("no/such/dir/f");
  // The message must name the file the caller asked for, not a temporary one.
  EXPECT_EQ("Failed to write file " + target, error_of([&] { save_file(target, "x"); }));
  EXPECT_TRUE(entries().empty());
}

TEST_F(file_utils_test, save_file_over_a_directory_fails_and_leaves_it) {
  ASSERT_EQ(0, mkdir(path("d").c_str(), 0700));
  EXPECT_EQ("Failed to write file " + path("d"), error_of([&] { save_file(path("d"), "x"); }));
  // The directory must be the sole entry left, so a temporary file made before the failure has to
  // be gone as well.
  EXPECT_EQ(std::vector<std::string>{"d"}, entries());
}

TEST_F(file_utils_test, save_file_keeps_the_mode_of_the_file_it_replaces) {
  put("private", "old");
  ASSERT_EQ(0, chmod(path("private").c_str(), 0600));
  save_file(path("private"), "new");
  EXPECT_EQ(0600u, permissions("private"));

  save_file(path("fresh"), "new");
  // A file that did not exist gets the usual creation mode: 0666 less the umask, for example 0644
  // with umask 022.
  EXPECT_EQ(0666u & ~current_umask(), permissions("fresh"));
}

TEST_F(file_utils_test, save_file_through_a_symbolic_link_replaces_the_file_it_points_to) {
  put("real", "old");
  ASSERT_EQ(0, symlink(path("real").c_str(), path("link").c_str()));
  save_file(path("link"), "new");
  struct stat status;
  // lstat looks at the link itself. stat would follow it and could not tell a kept link from one
  // overwritten by a regular file.
  ASSERT_EQ(0, lstat(path("link").c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ("new", get("real"));
}

// A file size limit makes the write fail part way, even for root: the old content must survive it.
TEST_F(file_utils_test, failed_save_leaves_the_old_content) {
  put("f", "old content");
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore = {}, previous;
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit returns an
  // error that save_file can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previous));
  struct rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. At 16 bytes the
  // 4096-byte text is cut off part way.
  small.rlim_cur = 16;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));

  // The outcome is kept in a variable and checked after the limit is restored, because the limit
  // covers the whole process, including any report the test program writes to a file.
  std::string error = error_of([&] { save_file(path("f"), std::string(4096, 'n')); });

  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ("Failed to write file " + path("f"), error);
  EXPECT_EQ("old content", get("f"));
  EXPECT_EQ(std::vector<std::string>{"f"}, entries());
}

TEST_F(file_utils_test, md5_of_texts_and_files) {
  // Known digests pin the algorithm and the lower-case hex form; the later checks only compare
  // md5_hex with file_md5_hex and would miss an error common to both.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5_hex(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5_hex("abc"));
  put("empty", "");
  EXPECT_EQ(md5_hex(""), file_md5_hex(path("empty")));
  std::string binary("a\0b\xff", 4);
  put("binary", binary);
  EXPECT_EQ(md5_hex(binary), file_md5_hex(path("binary")));
  EXPECT_NE(md5_hex("a"), md5_hex(binary)) << "the digest must cover the bytes after a NUL";
  // Read in slices: a file of several, the last one short.
  std::string sliced;
  // Running numbers make the parts of the text differ, so a slice skipped, repeated or read out of
  // order changes the digest. A run of one letter would hide a swap.
  for (int i = 0; sliced.size() < 200000; ++i) sliced += std::to_string(i);
  put("sliced", sliced);
  EXPECT_EQ(md5_hex(sliced), file_md5_hex(path("sliced")));
  ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
  EXPECT_EQ("Failed to read file " + path("dir"), error_of([&] { file_md5_hex(path("dir")); }));
  EXPECT_EQ("Failed to read file " + path("missing"), error_of([&] { file_md5_hex(path("missing")); }));
}

TEST_F(file_utils_test, file_inode_follows_links_and_names_a_missing_path) {
  put("f", "x");
  ASSERT_EQ(0, symlink(path("f").c_str(), path("link").c_str()));
  struct stat status;
  ASSERT_EQ(0, stat(path("f").c_str(), &status));
  EXPECT_EQ(status.st_ino, file_inode(path("f")));
  EXPECT_EQ(status.st_ino, file_inode(path("link")));
  EXPECT_EQ("Failed to stat file/dir \"" + path("missing") + "\": " + strerror(ENOENT),
            error_of([&] { file_inode(path("missing")); }));
}

TEST_F(file_utils_test, check_path_reports_the_first_failed_test) {
  put("file", "x");
  ASSERT_EQ(0, chmod(path("file").c_str(), 0644));
  ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink(path("dir").c_str(), path("dir_link").c_str()));
  struct case_t {
    const char* name;
    // In this table 9 is refused on a 0644 file for the execute bit 1 it contains, since 8 alone
    // passes on the same file. A mode of 0 still checks existence and kind.
    int mode;
    bool want_dir;
    std::string expected;  // prefix of the error, followed by the path; "" for a pass
  };
  // Execute permission is the one access bit that root is refused on a file without any x bit.
  const case_t cases[] = {
      {"missing", 0, false, "No such file: "},
      {"missing", 0, true, "No such file: "},
      {"file", 0, true, "Is not a directory: "},
      {"dir", 0, false, "Is a directory: "},
      {"file", 1, false, "Insufficient access rights: "},
      {"file", 9, false, "Insufficient access rights: "},
      {"file", 0, false, ""},
      {"file", 6, false, ""},
      {"file", 8, false, ""},
      {"dir", 7, true, ""},
      {"dir_link", 7, true, ""},
      {"dir_link", 0, false, "Is a directory: "},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode) + (c.want_dir ? " dir" : " file"));
    std::string target = path(c.name);
    std::string expected = c.expected.empty() ? "" : c.expected + target;
    EXPECT_EQ(expected, error_of([&] { check_path(target, c.mode, c.want_dir); }));
  }
}

TEST_F(file_utils_test, lock_with_flag_1_creates_the_file_and_removes_it_at_the_end) {
  {
    // The inner block bounds the lock's life: the file must exist inside it and be gone right
    // after.
    agent_utils::flock_t lock(path("pid"), agent_utils::flock_t::create_and_remove);
    EXPECT_TRUE(exists("pid"));
    EXPECT_EQ(0664u & ~current_umask(), permissions("pid"));
  }
  EXPECT_FALSE(exists("pid"));
}

TEST_F(file_utils_test, lock_without_flag_1_needs_the_file_and_leaves_it) {
  EXPECT_EQ("Failed to open file \"" + path("missing") + "\": " + strerror(ENOENT),
            error_of([&] { agent_utils::flock_t lock(path("missing"), 0); }));
  EXPECT_FALSE(exists("missing"));

  put("lockfile", "content stays");
  { agent_utils::flock_t lock(path("lockfile"), 0); }
  EXPECT_EQ("content stays", get("lockfile"));
}

TEST_F(file_utils_test, second_lock_is_refused_and_the_file_stays_until_the_holder_goes) {
  put("pid", "1234\n");
  {
    auto holder = std::make_unique<agent_utils::flock_t>(path("pid"), agent_utils::flock_t::create_and_remove);
    // The lock conflicts between two opens within one process, so no child process is needed to be
    // refused.
    EXPECT_EQ("Failed to lock file \"" + path("pid") + "\": " + strerror(EWOULDBLOCK),
              error_of([&] { agent_utils::flock_t second(path("pid"), agent_utils::flock_t::create_and_remove); }));
    // The refused lock asked for removal as well. It never owned the file, so its failure must not
    // delete the holder's.
    EXPECT_TRUE(exists("pid"));
    EXPECT_EQ("1234\n", get("pid")) << "locking must not empty the file";
    holder.reset();
    EXPECT_FALSE(exists("pid"));
  }
  // Once the holder has gone, the path can be locked afresh; a lock left behind would throw here.
  agent_utils::flock_t again(path("pid"), agent_utils::flock_t::create_and_remove);
}

TEST_F(file_utils_test, waiting_lock_is_taken_once_the_holder_releases_it) {
  put("f", "");
  auto holder = std::make_unique<agent_utils::flock_t>(path("f"), 0);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    agent_utils::flock_t lock(path("f"), agent_utils::flock_t::wait_for_lock);
    taken = true;
  });
  // A waiter that is slow to start can only make this check pass too easily, never fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken) << "the waiting lock must block while the holder lives";
  // Has to come before join(), which would otherwise wait for a thread that is itself waiting for
  // this lock.
  holder.reset();
  waiter.join();
  EXPECT_TRUE(taken);
}

// Paths of the files a process holds open, read from /proc.
std::vector<std::string> open_files_of(pid_t pid) {
  std::vector<std::string> targets;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(fd_dir.c_str()), &closedir);
  EXPECT_TRUE(d) << fd_dir;
  // An unopened directory gives no entries, because readdir must not be called on null.
  while (dirent* e = d ? readdir(d.get()) : nullptr) {
    char target[4096];
    ssize_t length = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // readlink writes no terminating NUL, so the length sets the end of the text. "." and "..",
    // which are not links, and descriptors closed meanwhile fail here and are skipped.
    if (length > 0) targets.emplace_back(target, static_cast<size_t>(length));
  }
  return targets;
}

// A stopping holder removes the file while a starter waits on it: the starter must not win the lock on the
// removed file (a third agent would then create a new one and run too); it locks the file that has the path.
TEST_F(file_utils_test, lock_won_on_a_removed_file_is_taken_again_on_the_file_at_the_path) {
  auto holder = std::make_unique<agent_utils::flock_t>(path("pid"), agent_utils::flock_t::create_and_remove);
  std::atomic<bool> taken{false};
  std::thread starter([&] {
    // The thread keeps this lock after setting taken and lets go only when the main thread sets it
    // back to false; the third lock below is tried in between.
    agent_utils::flock_t lock(path("pid"), agent_utils::flock_t::create_and_remove | agent_utils::flock_t::wait_for_lock);
    taken = true;
    while (taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // The starter has the old file open once the holder's file is open twice.
  ASSERT_TRUE([&] {
    // Polls for about two seconds, 400 times 5 ms, so a starter that never opens the file fails
    // the test instead of hanging it.
    for (int i = 0; i < 400; ++i) {
      const std::vector<std::string> open = open_files_of(getpid());
      if (std::count(open.begin(), open.end(), path("pid")) >= 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }());
  // Removes the file and releases the lock the starter waits for. What the starter then locks has
  // no name any more, so it must open the path again and create a new file.
  holder.reset();
  while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(exists("pid"));
  EXPECT_EQ("Failed to lock file \"" + path("pid") + "\": " + strerror(EWOULDBLOCK),
            error_of([&] { agent_utils::flock_t third(path("pid"), agent_utils::flock_t::create_and_remove); }));
  // Lets the starter's loop end, which destroys its lock and removes the file; only after join()
  // is the check for absence meaningful.
  taken = false;
  starter.join();
  EXPECT_FALSE(exists("pid"));
}

// An inherited descriptor would keep the lock alive in the child after the agent died, blocking the next agent.
TEST_F(file_utils_test, lock_is_not_inherited_by_child_processes) {
  agent_utils::flock_t lock(path("pid"), agent_utils::flock_t::create_and_remove);
  pid_t child;
  const char* argv[] = {"sleep", "30", nullptr};
  // No file actions are passed, so the child inherits any descriptor not marked close-on-exec.
  ASSERT_EQ(0, posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ));
  std::vector<std::string> child_files = open_files_of(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Without this, an unreadable /proc entry would give an empty list and the loop below would pass
  // having checked nothing.
  EXPECT_FALSE(child_files.empty());
  for (const std::string& file : child_files) EXPECT_NE(path("pid"), file);
}

TEST_F(file_utils_test, write_in_place_keeps_the_locked_file_and_its_lock) {
  agent_utils::flock_t lock(path("pid"), agent_utils::flock_t::create_and_remove);
  unsigned long inode = file_inode(path("pid"));
  lock.write_in_place("123456\n");
  EXPECT_EQ("123456\n", get("pid"));
  // Shorter than the first text on purpose: without truncation, "99\n" over "123456\n" would leave
  // "99\n456\n".
  lock.write_in_place("99\n");
  EXPECT_EQ("99\n", get("pid"));
  // A write that replaced the file would put a new, unlocked inode at the path; the same inode and
  // the refusal of a second lock rule that out.
  EXPECT_EQ(inode, file_inode(path("pid")));
  EXPECT_NE("", error_of([&] { agent_utils::flock_t second(path("pid"), 0); }));
}

}  // namespace

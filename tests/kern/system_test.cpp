/*
 * Checks small system helpers, from weekday names and hex digits to account names, the host name
 * and running a command. The simple ones are compared with tables, the others with what the live
 * system reports through calls such as uname, realpath and waitpid. Process-wide state that a test
 * changes is put back: name caches and working directory by fixtures, signal actions by hand,
 * while the host name is changed only inside a forked child. The command tests write shell scripts
 * into a temporary directory and judge run_command by their exit codes and output.
 */
#include "kern/system.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

TEST(weekdays, names_by_number) {
  const char* const expected[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  // Counting starts at Monday, unlike tm_wday in the C library, where 0 is Sunday.
  for (unsigned day = 0; day < 7; ++day) EXPECT_STREQ(weekday_name(day), expected[day]);
  EXPECT_STREQ(weekday_name(7), "Error");
  // The -1 that weekday_from_name returns for an unknown name turns into the largest unsigned
  // value here and must end at "Error" too, not outside the table.
  EXPECT_STREQ(weekday_name(static_cast<unsigned>(-1)), "Error");
}

TEST(weekdays, numbers_by_name_in_any_case) {
  struct case_t {
    const char* name;
    int day;
  };
  // A name counts with two letters, three letters or in full. Lengths in between such as "Thurs"
  // and "Mond" are refused, as are "M" and the overlong "Mondays".
  const case_t cases[] = {
      {"Mo", 0},  {"mon", 0},     {"MONDAY", 0}, {"Tu", 1},     {"Wed", 2},   {"THU", 3},  {"thursday", 3},
      {"Fr", 4},  {"sat", 5},     {"Su", 6},     {"Sunday", 6}, {"Thurs", -1}, {"M", -1},  {"", -1},
      {"Mond", -1}, {"Mondays", -1}, {"Xy", -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weekday_from_name(c.name), c.day);
  }
  EXPECT_EQ(weekday_from_name(nullptr), -1);
}

TEST(characters, hex_digit_values) {
  // All 256 byte values are tried because char may be signed: 200 then arrives as -56, which must
  // give -1 like other non-digits. For letters the offset is 10, so 'c' is 2 + 10 = 12.
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    SCOPED_TRACE(c);
    EXPECT_EQ(hex_digit_value(static_cast<char>(c)), expected);
  }
}

TEST(characters, bounded_strlen_stops_at_the_zero_or_the_maximum) {
  // Ten letters fill the array and leave no room for a closing zero, so only the maximum can stop
  // the count. A plain strlen would read past the end.
  const char unterminated[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  EXPECT_EQ(bounded_strlen(unterminated, 10), 10u);
  EXPECT_EQ(bounded_strlen("abc", 10), 3u);
  EXPECT_EQ(bounded_strlen("abc", 2), 2u);
  EXPECT_EQ(bounded_strlen("", 5), 0u);
}

// Records the order in which objects are destroyed.
class tracked_t : public if_root_t {
 public:
  tracked_t(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  ~tracked_t() override { log_.push_back(name_); }

 private:
  std::string name_;
  // The tests declare this vector before the list, so it still exists when the list's destructor
  // destroys the objects.
  std::vector<std::string>& log_;
};

TEST(removing_root_list, destroys_the_last_added_first) {
  std::vector<std::string> destroyed;
  removing_root_list_t list;
  list.push_back(new tracked_t("A", destroyed));
  // A null entry is allowed and simply passed over: four entries leave three names, in reverse
  // order.
  list.push_back(nullptr);
  list.push_back(new tracked_t("B", destroyed));
  list.push_back(new tracked_t("C", destroyed));
  list.reset();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"C", "B", "A"}));
}

TEST(removing_root_list, destructor_destroys_what_is_left) {
  std::vector<std::string> destroyed;
  {
    removing_root_list_t list;
    list.push_back(new tracked_t("A", destroyed));
    list.push_back(new tracked_t("B", destroyed));
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"B", "A"}));
}

// Saves the one-entry caches and restores them afterwards.
class name_cache_test : public testing::Test {
 protected:
  // The caches are global variables. One test plants a false name for id 0, which would answer
  // later look-ups if the old values were not put back.
  void SetUp() override {
    saved_uid_ = unxs_n::unx_sec_uid;
    saved_user_ = unxs_n::unx_sec_user;
    saved_gid_ = unxs_n::unx_sec_gid;
    saved_group_ = unxs_n::unx_sec_group;
  }
  void TearDown() override {
    unxs_n::unx_sec_uid = saved_uid_;
    unxs_n::unx_sec_user = saved_user_;
    unxs_n::unx_sec_gid = saved_gid_;
    unxs_n::unx_sec_group = saved_group_;
  }

  static std::string user(uid_t uid) {
    // The leading "<" shows that the name is appended and that text already there survives.
    std::string text = "<";
    unxs_n::user_name(uid, text);
    return text;
  }
  static std::string group(gid_t gid) {
    std::string text = "<";
    unxs_n::group_name(gid, text);
    return text;
  }

  // Ids that no account or group database on a test host holds.
  static constexpr uid_t unknown_uid = 3999999991u;
  static constexpr gid_t unknown_gid = 3999999992u;

 private:
  uid_t saved_uid_ = 0;
  std::string saved_user_;
  gid_t saved_gid_ = 0;
  std::string saved_group_;
};

TEST_F(name_cache_test, known_ids_append_their_names) {
  EXPECT_EQ(user(0), "<root");
  EXPECT_EQ(group(0), "<root");
  std::string owner;
  EXPECT_EQ(unxs_n::append_owner(0, 0, owner), "root:root");
}

TEST_F(name_cache_test, unknown_ids_append_their_numbers) {
  // The id lies above 2147483647, so this also proves unsigned printing; as a signed 32-bit number
  // it would read -294967305.
  EXPECT_EQ(user(unknown_uid), "<3999999991");
  EXPECT_EQ(group(unknown_gid), "<3999999992");
  std::string owner = "owner ";
  // The result is the caller's whole string, earlier text included, with the user before the colon
  // and the group after it.
  EXPECT_EQ(unxs_n::append_owner(unknown_uid, unknown_gid, owner), "owner 3999999991:3999999992");
}

TEST_F(name_cache_test, a_repeated_id_is_answered_from_the_cache) {
  // A cache entry no database could produce proves the database was not asked.
  unxs_n::unx_sec_uid = 0;
  unxs_n::unx_sec_user = "cached-user";
  unxs_n::unx_sec_gid = 0;
  unxs_n::unx_sec_group = "cached-group";
  EXPECT_EQ(user(0), "<cached-user");
  EXPECT_EQ(group(0), "<cached-group");
}

TEST_F(name_cache_test, another_id_replaces_the_single_entry) {
  // The first look-up fills the entry and the second overwrites it, so nothing of root remains.
  // Switching between two ids therefore gains nothing from the cache.
  user(0);
  EXPECT_EQ(unxs_n::unx_sec_uid, 0u);
  EXPECT_EQ(unxs_n::unx_sec_user, "root");
  user(unknown_uid);
  EXPECT_EQ(unxs_n::unx_sec_uid, unknown_uid);
  EXPECT_EQ(unxs_n::unx_sec_user, "3999999991");  // numbers are cached like names
  group(unknown_gid);
  EXPECT_EQ(unxs_n::unx_sec_gid, unknown_gid);
  EXPECT_EQ(unxs_n::unx_sec_group, "3999999992");
}

TEST_F(name_cache_test, the_largest_id_is_not_mistaken_for_the_empty_cache) {
  // With this id and an empty name the cache looks unused, yet the id equals the one asked for.
  // Comparing ids alone would count as a hit and append nothing, giving "<" instead of the number.
  unxs_n::unx_sec_uid = static_cast<uid_t>(-1);
  unxs_n::unx_sec_user.clear();
  EXPECT_EQ(user(static_cast<uid_t>(-1)), "<4294967295");
}

TEST(names, ids_by_name) {
  // The odd start value makes a result of 0 distinguishable from a variable that was never
  // written. It also shows below that a failed user look-up leaves the variable alone.
  uid_t uid = 12345;
  EXPECT_TRUE(unxs_n::uid_by_name("root", uid));
  EXPECT_EQ(uid, 0u);
  gid_t gid = 12345;
  EXPECT_TRUE(unxs_n::gid_by_name("root", gid));
  EXPECT_EQ(gid, 0u);
  uid = 12345;
  EXPECT_FALSE(unxs_n::uid_by_name("no-such-account-kts", uid));
  EXPECT_EQ(uid, 12345u);
  EXPECT_FALSE(unxs_n::gid_by_name("no-such-group-kts", gid));
}

TEST(names, look_up_buffer_doubles_on_erange_up_to_one_mebibyte) {
  std::vector<size_t> sizes;
  // The callback returns an errno value. ERANGE asks for another try with twice the space, and 0
  // ends the search, here on the third call.
  const int found_at_8k = unxs_n::with_growing_buffer([&](char* buffer, size_t size) {
    sizes.push_back(size);
    buffer[size - 1] = 0;  // the whole buffer is writable
    return size < 8192 ? ERANGE : 0;
  });
  EXPECT_EQ(found_at_8k, 0);
  EXPECT_EQ(sizes, (std::vector<size_t>{2048, 4096, 8192}));

  sizes.clear();
  const int never_fits = unxs_n::with_growing_buffer([&](char*, size_t size) {
    sizes.push_back(size);
    return ERANGE;
  });
  EXPECT_EQ(never_fits, ERANGE);
  ASSERT_FALSE(sizes.empty());
  // Doubling from 2048 (2 to the 11th) up to 1048576 (2 to the 20th) makes ten tries, after which
  // ERANGE itself is returned.
  EXPECT_EQ(sizes.size(), 10u);
  EXPECT_EQ(sizes.back(), 1048576u);

  sizes.clear();
  // An error other than ERANGE would not go away with more space, so it comes back after a single
  // call.
  EXPECT_EQ(unxs_n::with_growing_buffer([&](char*, size_t size) {
    sizes.push_back(size);
    return EIO;
  }),
            EIO);
  EXPECT_EQ(sizes.size(), 1u);
}

TEST(host, name_is_the_node_name_without_white_space) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  std::string expected = names.nodename;
  for (char& c : expected) {
    // isspace is undefined for negative values other than EOF, hence the cast for bytes above 127.
    if (isspace(static_cast<unsigned char>(c))) c = '_';
  }
  EXPECT_EQ(get_host_name(), expected);
}

// In a child with its own host-name namespace, so the machine's name is untouched.
TEST(host, blanks_and_tabs_become_underscores) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // A failed gtest check in the child would not reach the parent, so the exit code carries the
  // verdict: 0 for a match, 1 for a wrong name, 2 when the name could not be set. _exit also skips
  // the exit handlers and output buffers copied from the parent.
  if (child == 0) {
    if (unshare(CLONE_NEWUTS) != 0) _exit(2);
    const char name[] = "a b\tc";
    // sethostname takes a length, so the closing zero is left out.
    if (sethostname(name, sizeof(name) - 1) != 0) _exit(2);
    _exit(get_host_name() == "a_b_c" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // This must come before the comparison with 0, or a host that forbids the namespace would count
  // as a failure.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no permission for a host-name namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs in a temporary directory and returns to the original one afterwards.
class in_temp_dir_test : public testing::Test {
 protected:
  // Only the starting directory is remembered here. A test that wants the temporary one as its
  // working directory changes into it itself.
  void SetUp() override {
    char original[4096];
    ASSERT_NE(getcwd(original, sizeof(original)), nullptr);
    original_ = original;
  }
  // TearDown runs before the fixture's members are destroyed, so the process has left the
  // directory by the time dir_ goes.
  void TearDown() override { ASSERT_EQ(chdir(original_.c_str()), 0); }

  // A shell script in the directory; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the script could not be started as a program of its own.
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string read(const std::string& name) {
    // A file that cannot be opened yields an empty string, so missing script output shows up as a
    // mismatch.
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string original_;
  test_support_n::temp_dir_t dir_;
};

TEST_F(in_temp_dir_test, current_dir_path_ends_with_one_slash) {
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  char real[4096];
  // The system reports the working directory with symbolic links resolved, so the expected path
  // has to be resolved as well.
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  std::string path = "previous";
  EXPECT_EQ(current_dir_path(path), std::string(real) + "/");
  ASSERT_EQ(chdir("/"), 0);
  // The root already ends in a slash and must not become "//". The earlier content of path is
  // replaced, not extended.
  EXPECT_EQ(current_dir_path(path), "/");
}

TEST_F(in_temp_dir_test, run_command_waits_and_returns_the_exit_code) {
  struct case_t {
    const char* body;
    int expected;
  };
  // Exit codes come back unchanged, and death by a signal as its negated number, so SIGTERM (15)
  // gives -15. In the scripts $$ is the shell's own process id, so the script ends itself.
  const case_t cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM},
                          {"kill -USR1 $$", -SIGUSR1}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(run_command(script("run.sh", c.body).c_str(), "", true), c.expected);
  }
}

TEST_F(in_temp_dir_test, run_command_reports_sigkill_as_enoent) {
  // Cleared first, so that a value left by an earlier call cannot satisfy the check. SIGKILL is an
  // exception to the negated signal numbers: -1 together with ENOENT.
  errno = 0;
  EXPECT_EQ(run_command(script("killed.sh", "kill -KILL $$").c_str(), nullptr, true), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(in_temp_dir_test, run_command_of_a_missing_program_exits_255) {
  // A failed start looks the same as a script that ends with exit 255, so the caller cannot tell
  // the two apart.
  EXPECT_EQ(run_command((dir_ / "no-such-program").c_str(), "", true), 255);
}

TEST_F(in_temp_dir_test, run_command_splits_arguments_at_runs_of_white_space) {
  // The script writes its argument count and then each argument, all followed by a bar, into a
  // file beside itself. A blank string wrongly passed on as one empty argument would show as "1||"
  // instead of "0|".
  const std::string counter = script("count.sh", "printf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"");
  struct case_t {
    const char* arguments;
    const char* expected;
  };
  const case_t cases[] = {
      {"  one\t two\n\nthree  ", "3|one|two|three|"},
      {" ", "0|"},
      {"", "0|"},
      {"  ", "0|"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.arguments);
    ASSERT_EQ(run_command(counter.c_str(), c.arguments, true), 0);
    EXPECT_EQ(read("args"), c.expected);
  }
}

TEST_F(in_temp_dir_test, run_command_without_waiting_returns_the_child) {
  // Without waiting, the result is the child's process id, and collecting its exit status is left
  // to the caller.
  const pid_t child = run_command(script("later.sh", "exit 3").c_str(), "", false);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The empty body is enough: an ignored signal would not interrupt the wait, and the default action
// of SIGALRM would end the test process.
void on_alarm(int) {}

// A signal that interrupts the wait must not be taken for the child's end.
TEST_F(in_temp_dir_test, run_command_keeps_waiting_when_a_signal_interrupts) {
  struct sigaction action = {};
  action.sa_handler = on_alarm;  // no SA_RESTART: waitpid fails with EINTR
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // The alarm fires every 50 ms while the script sleeps for 300 ms, so the wait is interrupted
  // several times and has to be resumed after each.
  struct itimerval timer = {};
  timer.it_value.tv_usec = 50000;
  timer.it_interval.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const int result = run_command(script("slow.sh", "sleep 0.3; exit 4").c_str(), "", true);
  const struct itimerval stop = {};
  // The timer stops before the old action returns, since a late alarm could otherwise meet the
  // default action and end the process.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(result, 4);
}

// With SIGCHLD ignored the kernel reaps the child itself; that is no proof the program succeeded.
TEST_F(in_temp_dir_test, run_command_reports_a_child_reaped_elsewhere_as_failure) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  errno = 0;
  const int result = run_command(script("reaped.sh", "exit 0").c_str(), "", true);
  // Copied at once, because the sigaction call that follows may change errno.
  const int error = errno;
  // Left ignored, SIGCHLD would make later waits in this process fail in the same way.
  sigaction(SIGCHLD, &previous, nullptr);
  // The script itself ends with 0, but its status is lost, so the result must not be 0.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ECHILD);
}

}  // namespace

// Runs as an unprivileged user (see cmake/testing.cmake): the cache refuses to create items as root.

#include "agent/hq_cache.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/app_config.h"
#include "agent/config.h"
#include "agent/connector.h"
#include "agent/file_utils.h"
#include "agent/protected_file.h"
#include "fake_agent.h"
#include "quelt_paths.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::temp_dir_t;
using cache_ptr_t = boost::intrusive_ptr<cache_t>;

// QUELT_VAR_DIR has to be a string literal, since it is joined with "/agent" at compile time.
const std::string default_dir = QUELT_VAR_DIR "/agent";

// Catches std::exception, so errors of the archive reader come back as text along with the cache's
// own. An empty result means that the action returned normally.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool exists(const std::string& path) {
  struct stat status;
  // Any failure of stat counts as absent, including a directory that may not be searched.
  return ::stat(path.c_str(), &status) == 0;
}

// Compares whole lines, so an expected log line must match to the last character.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Holds the lock file from another process until destroyed, or for a while.
class lock_holder_t {
 public:
  // A hold of 0 means until the destructor runs. The constructor returns only after the child has
  // reported that it has the lock, so the caller may rely on it being held from then on.
  explicit lock_holder_t(const std::string& path, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // Creates the lock file if needed, so a directory that no cache has used yet can be locked
      // as well.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0664);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      char byte = 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      if (hold.count() > 0) {
        std::this_thread::sleep_for(hold);
        // Ending the process closes its descriptor and with it drops the lock.
        _exit(0);
      }
      // The child must close its own copy of the write end, or the read below would never see end
      // of file after the parent closes its copy.
      close(release_[1]);
      while (read(release_[0], &byte, 1) > 0) {
      }
      // _exit leaves out exit handlers and the flushing of buffers copied from the parent, so the
      // child adds nothing to the test output.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before locking makes the read below
    // return 0 and the constructor throw, instead of blocking it for good.
    close(ready[1]);
    close(release_[0]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) throw std::runtime_error("lock holder failed");
    close(ready[0]);
  }
  ~lock_holder_t() {
    // Closing the write end ends the child's read loop, and waitpid then makes sure the lock is
    // gone before the destructor returns. A child with a set hold is waited for until its time is
    // up.
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
  int release_[2];
};

class hq_cache_test : public ::testing::Test {
 protected:
  hq_cache_test() : log(install_capture_logger()) {}

  static config_t config_with(const std::string& value_text) {
    config_t config;
    config.set_param("EnterpriseMode/CacheDir", "test", value_text);
    return config;
  }

  // The agent is kept in the fixture, so it outlives caches local to a test, and behind a pointer,
  // so its address stays the same when the vector grows. The 300 ms bound how long an operation
  // waits for the lock file.
  cache_ptr_t make_cache(run_mode_t mode = run_mode_t::daemon) {
    agents.emplace_back(new fake_agent_t(mode, true));
    cache_ptr_t cache(create_cache(agents.back().get(), std::chrono::milliseconds(300)));
    cache->init();
    return cache;
  }

  // Caches from here share one directory, so a test can write with one run mode and act with
  // another.
  cache_ptr_t configured_cache(run_mode_t mode = run_mode_t::daemon) {
    cache_ptr_t cache = make_cache(mode);
    cache->configure(config_with(dir.path()));
    return cache;
  }

  std::string item(const std::string& name) const { return dir / name; }

  std::string load(cache_t& cache, const std::string& name) {
    std::string text;
    cache.load(name, text);
    return text;
  }

  std::set<std::string> items() const {
    std::set<std::string> names = dir.entries();
    // The lock file is present once a cache has been configured and is not an item, so comparisons
    // leave it out.
    names.erase("lock");
    return names;
  }

  capture_logger_t* log;
  temp_dir_t dir;
  std::vector<std::unique_ptr<fake_agent_t>> agents;
};

TEST_F(hq_cache_test, missing_or_repeated_directory_key_falls_back_to_the_default_with_a_warning) {
  struct case_t {
    const char* name;
    std::function<void(config_t&)> fill;
    std::string cause;
  };
  // The two paths are joined by a comma, which makes them two values of one key; that is treated
  // like a missing key, not as an error.
  const case_t cases[] = {
      {"missing", [](config_t&) {}, "Parameter not found: EnterpriseMode/CacheDir"},
      {"two values", [&](config_t& c) { c.set_param("EnterpriseMode/CacheDir", "test", dir / "a," + dir / "b"); },
       "in test at parameter \"EnterpriseMode/CacheDir\": Multiple values are not allowed"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    config_t config;
    c.fill(config);
    std::vector<std::string> warnings;
    // Set after the parameters are filled in, so what is collected here comes from configure.
    config.set_warning_handler([&](const std::string& text) { warnings.push_back(text); });
    cache_ptr_t cache = make_cache();
    const std::string error = error_of([&] { cache->configure(config); });
    EXPECT_EQ(std::vector<std::string>{c.cause + ". Default value (" + default_dir + ") used."}, warnings);
    // The default lies in the build tree, where it may or may not exist: either way it is the directory used.
    if (error.empty()) {
      EXPECT_TRUE(contains(log->texts(), "[Cache] Cache directory: " + default_dir + "/"));
    } else {
      // The error must name the default directory, which shows that the fallback was tried.
      EXPECT_NE(std::string::npos, error.find(": " + default_dir + "/")) << error;
    }
  }
}

TEST_F(hq_cache_test, directory_errors_fail_configure) {
  // "closed" gets mode 0500, readable and searchable but not writable, which is not enough for a
  // cache directory.
  dir.write("file", "");
  ::mkdir((dir / "closed").c_str(), 0500);
  struct case_t {
    std::string value;
    std::string error;
  };
  const case_t cases[] = {
      {"", "in test at parameter \"EnterpriseMode/CacheDir\": parameter shoud contain path"},
      {dir / "missing", "No such file: " + dir / "missing/"},
      // The slash is added before the check, and stat of "file/" fails as for a missing path.
      {dir / "file", "No such file: " + dir / "file/"},
      {dir / "closed", "Insufficient access rights: " + dir / "closed/"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.value);
    // A new cache per case, so that no directory from an earlier case can play a part.
    cache_ptr_t cache = make_cache();
    EXPECT_EQ(c.error, error_of([&] { cache->configure(config_with(c.value)); }));
  }
}

TEST_F(hq_cache_test, directory_with_or_without_slash_gives_one_cache_and_a_lasting_lock_file) {
  // The second round finds the lock file left by the first, so an existing one has to be accepted
  // as well.
  for (const std::string& value : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(value);
    cache_ptr_t cache = make_cache();
    cache->configure(config_with(value));
    EXPECT_TRUE(contains(log->texts(), "[Cache] Cache directory: " + dir.path() + "/"));
    // Never deleted: a deleted lock file lets two processes hold two different files' locks at once.
    EXPECT_EQ(std::set<std::string>{"lock"}, dir.entries());
    cache->store("x", "text");
    EXPECT_EQ("text", load(*cache, "x"));
    EXPECT_EQ((std::set<std::string>{"lock", "x"}), dir.entries());
    // Puts the directory back to just the lock file, which the next round expects.
    cache->remove("x");
  }
}

TEST_F(hq_cache_test, items_round_trip_and_a_missing_item_names_its_path) {
  cache_ptr_t cache = configured_cache();
  for (const std::string name : {"pwd", "registry", "expiration", "servers", "newbie-id", "rights", "7.conf",
                                  "start-schedule", "stat-queue"}) {
    SCOPED_TRACE(name);
    // Checked before the first store: the error gives the full path, not just the item name.
    EXPECT_EQ("No such file: " + item(name), error_of([&] { load(*cache, name); }));
    const std::string text = "22 serialization::archive 18 " + name + "\n";
    cache->store(name, text);
    EXPECT_EQ(text, load(*cache, name));
    EXPECT_TRUE(contains(log->texts(), "[Cache] Store \"" + item(name) + "\""));
    EXPECT_TRUE(contains(log->texts(), "[Cache] Load \"" + item(name) + "\""));
  }
}

TEST_F(hq_cache_test, failed_load_leaves_the_text_as_it_was) {
  cache_ptr_t cache = configured_cache();
  // Written straight into the directory, past the cache, to stand for a damaged item.
  dir.write("servers", "not a protected file at all, long enough");
  std::string text = "before";
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { cache->load("servers", text); }));
  // The caller's text may change only once the item has been verified.
  EXPECT_EQ("before", text);
}

TEST_F(hq_cache_test, only_pwd_and_registry_survive_a_copy_to_another_inode) {
  cache_ptr_t cache = configured_cache();
  const std::vector<std::string> names = {"pwd", "registry", "expiration", "servers", "12.conf"};
  for (const std::string& name : names) cache->store(name, "value of " + name);

  temp_dir_t copy;
  // Copies the stored bytes unchanged. Only the inode differs, and for items other than pwd and
  // registry that alone makes the digest check fail.
  for (const std::string& name : names) copy.write(name, load_file(item(name)));
  cache_ptr_t moved = make_cache();
  moved->configure(config_with(copy.path()));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (name == "pwd" || name == "registry") {
      EXPECT_EQ("value of " + name, load(*moved, name));
    } else {
      EXPECT_EQ("Stored key digest mismatch", error_of([&] { load(*moved, name); }));
    }
  }
}

TEST_F(hq_cache_test, drop_deletes_server_data_and_every_conf_and_keeps_the_rest) {
  cache_ptr_t cache = configured_cache();
  // "conf" and ".quelt-tmp.1.0" are near misses, as neither ends in ".conf". "pwd" matters in this
  // set too: without a stored login the drop would keep the queues.
  const std::set<std::string> kept = {"pwd", "expiration", "servers", "newbie-id", "registry", "other",
                                      ".quelt-tmp.1.0", "conf"};
  // The suffix matches in any case, as in 7.CONF and 12.Conf, and what stands before it need not
  // be a number, as in x.conf.
  const std::set<std::string> dropped = {"rights",     "start-schedule", "end-schedule", "periodic-schedule",
                                         "conf-queue", "stat-queue",     "jobx-queue",   "stat-queue.journal",
                                         "conf-queue.journal", "jobx-queue.journal",  "7.CONF",
                                         "9.conf",     "12.Conf",        "x.conf"};
  for (const std::string& name : kept) cache->store(name, name);
  for (const std::string& name : dropped) cache->store(name, name);
  cache->drop_server_data();
  EXPECT_EQ(kept, items());
  const std::vector<std::string> lines = log->texts();
  EXPECT_TRUE(contains(lines, "[Cache] Will drop server sensitive data."));
  // Items dropped by fixed name are logged by that name, the .conf files found in the directory by
  // their full path.
  EXPECT_TRUE(contains(lines, "[Cache] Drop \"rights\""));
  EXPECT_TRUE(contains(lines, "[Cache] Drop \"" + item("7.CONF") + "\""));
  EXPECT_TRUE(contains(lines, "[Cache] Drop \"jobx-queue\"")) << "logged also when there is no such file";
}

// The stored queue goes with the identity it was queued under: with no login stored, or with the queue marked
// cleared by an earlier drop that no login followed, it was accepted for the next identity; and the export run's
// drop must not take a daemon's queue.
TEST_F(hq_cache_test, drop_keeps_the_queue_when_no_login_is_stored_or_it_was_cleared_and_in_the_export_run) {
  const std::set<std::string> queue = {"stat-queue", "conf-queue", "jobx-queue", "stat-queue.journal",
                                       "conf-queue.journal", "jobx-queue.journal"};
  struct case_t {
    const char* name;
    run_mode_t mode;
    bool login;
    bool marked_cleared;
    bool queue_kept;
  } cases[] = {
      {"daemon with a login", run_mode_t::daemon, true, false, false},
      {"daemon with a login, queue marked cleared", run_mode_t::daemon, true, true, true},
      {"daemon without a login", run_mode_t::daemon, false, false, true},
      {"export run", run_mode_t::export_config, true, false, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the items of the previous case but leaves the lock file. items() returns a copy, so
    // deleting files during the loop does not disturb it.
    for (const std::string& name : items()) std::remove(item(name).c_str());
    cache_ptr_t writer = configured_cache();
    for (const std::string& name : queue) writer->store(name, name);
    writer->store("rights", "r");
    if (c.login) writer->store("pwd", "p");
    if (c.marked_cleared) writer->store(queue_cleared_item, "t");
    // A second cache on the same directory does the drop in the mode of the case; the items were
    // written by a daemon-mode cache.
    configured_cache(c.mode)->drop_server_data();
    // "rights" is not expected in any case: the exceptions protect the queue files only, and other
    // server data goes even in the export run.
    std::set<std::string> expected = c.queue_kept ? queue : std::set<std::string>();
    if (c.login) expected.insert("pwd");
    if (c.marked_cleared) expected.insert(queue_cleared_item);
    EXPECT_EQ(expected, items());
  }
}

TEST_F(hq_cache_test, connector_drop_signal_drops_the_server_data) {
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<connector_t> connector(create_connector(&agent));
  // Attached before the cache is created, so the connector is in place when the cache's init runs.
  agent.attach<connector_t>(connector.get());
  cache_ptr_t cache(create_cache(&agent));
  cache->init();
  cache->configure(config_with(dir.path()));
  cache->store("rights", "r");
  cache->store("pwd", "p");
  // The cache is not called directly here; the stored rights can only go if it listens to this
  // signal.
  connector->on_drop_server_data();
  EXPECT_EQ(std::set<std::string>{"pwd"}, items());
}

TEST_F(hq_cache_test, check_only_run_changes_no_item_and_still_loads) {
  cache_ptr_t writer = configured_cache();
  writer->store("rights", "r");
  writer->store("7.conf", "c");
  // The raw file is compared later, because a rewrite with the same text would not show in a
  // loaded value.
  const std::string before = load_file(item("rights"));

  cache_ptr_t check = configured_cache(run_mode_t::check_only);
  // The changing calls in this run must return quietly: an exception from one of them would fail
  // the test, since nothing catches it.
  check->store("rights", "changed");
  check->store("new-item", "n");
  check->remove("rights");
  check->set_aside("rights");
  check->drop_server_data();
  EXPECT_EQ((std::set<std::string>{"rights", "7.conf"}), items());
  EXPECT_EQ(before, load_file(item("rights")));
  EXPECT_EQ("r", load(*check, "rights"));
}

TEST_F(hq_cache_test, set_aside_keeps_the_bytes_under_the_bad_name_replacing_an_earlier_one) {
  cache_ptr_t cache = configured_cache();
  cache->store("rights", "r");
  const std::string bytes = load_file(item("rights"));
  // Occupies the target name first, so set_aside has to replace a file and not merely rename to a
  // free name.
  cache->store("rights.bad", "an earlier damaged item");
  cache->set_aside("rights");
  EXPECT_EQ((std::set<std::string>{"rights.bad"}), items());
  EXPECT_EQ(bytes, load_file(item("rights.bad")));
  EXPECT_TRUE(contains(log->texts(), "[Cache] Set aside \"" + item("rights") + "\""));
  // The item has already been moved, so a second call fails, unlike remove, which accepts a
  // missing item.
  EXPECT_EQ("Cannot rename \"" + item("rights") + "\" aside: No such file or directory",
            error_of([&] { cache->set_aside("rights"); }));
}

TEST_F(hq_cache_test, removing_a_missing_item_succeeds_and_logs_its_drop) {
  cache_ptr_t cache = configured_cache();
  cache->remove("never-stored");
  EXPECT_TRUE(contains(log->texts(), "[Cache] Drop \"never-stored\""));
}

TEST_F(hq_cache_test, item_the_agent_may_not_write_fails_to_load) {
  cache_ptr_t cache = configured_cache();
  cache->store("servers", "s");
  // Mode 0400 still allows reading, so the refusal shows that load asks for write access too.
  ASSERT_EQ(0, ::chmod(item("servers").c_str(), 0400));
  if (::access(item("servers").c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: access checks pass";
  EXPECT_EQ("Insufficient access rights: " + item("servers"), error_of([&] { load(*cache, "servers"); }));
}

TEST_F(hq_cache_test, lock_held_past_the_bound_fails_every_operation) {
  cache_ptr_t cache = configured_cache();
  cache->store("rights", "r");
  // Both caches are configured before the lock is taken, because configure itself needs the lock
  // and would fail.
  cache_ptr_t check = configured_cache(run_mode_t::check_only);
  lock_holder_t holder(item("lock"));
  const std::string error = "Failed to lock file \"" + item("lock") + "\": Resource temporarily unavailable";
  std::string text;
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"configure", [&] { make_cache()->configure(config_with(dir.path())); }},
      {"load", [&] { cache->load("rights", text); }},
      {"store", [&] { cache->store("rights", "x"); }},
      {"remove", [&] { cache->remove("rights"); }},
      {"drop", [&] { cache->drop_server_data(); }},
      {"set aside", [&] { cache->set_aside("rights"); }},
      {"remove in the check-only run", [&] { check->remove("rights"); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.first);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(error, error_of(operation.second));
    // The wait must last the full bound of 300 ms; giving up at once would yield the same message.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  }
  // Shows that the failed remove, drop and set aside touched nothing: the item is still there and
  // has no .bad copy.
  EXPECT_EQ((std::set<std::string>{"rights"}), items());
}

TEST_F(hq_cache_test, lock_held_briefly_by_another_process_is_waited_for) {
  // Made without the 300 ms bound used elsewhere, so the default applies; it has to outlast what
  // remains of the 500 ms hold.
  cache_ptr_t cache(create_cache(agents.emplace_back(new fake_agent_t(run_mode_t::daemon, true)).get()));
  cache->configure(config_with(dir.path()));
  lock_holder_t holder(item("lock"), std::chrono::milliseconds(500));
  cache->store("rights", "r");
  EXPECT_EQ("r", load(*cache, "rights"));
}

TEST_F(hq_cache_test, operations_of_many_threads_at_once_all_succeed) {
  cache_ptr_t cache = configured_cache();
  cache->store("servers", "s");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads make 240 loads of one shared item, and the four with an even number add 120
    // stores, each thread to an item of its own. Waiting for one another must not run into the 300
    // ms bound.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        try {
          std::string text;
          cache->load("servers", text);
          if (text != "s") ++failures;
          if (t % 2 == 0) cache->store("item-" + std::to_string(t), std::to_string(i));
        } catch (const std::exception&) {
          // Errors are counted here because an exception leaving a thread function would end the
          // whole program.
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
}

TEST_F(hq_cache_test, failed_reload_keeps_the_directory_lock_and_keys) {
  cache_ptr_t cache = configured_cache();
  cache->store("servers", "s");
  temp_dir_t other;
  struct case_t {
    const char* name;
    std::function<void()> prepare;
    std::string value;
  };
  // Lives outside the loop, so the other directory stays locked while the checks of its case run.
  std::unique_ptr<lock_holder_t> holder;
  const case_t cases[] = {
      {"missing directory", [] {}, dir / "missing"},
      {"other directory locked", [&] { holder.reset(new lock_holder_t(other / "lock")); }, other.path()},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_NE("", error_of([&] { cache->configure(config_with(c.value)); }));
    // The failed configure must not have switched anything: this item can be read only with the
    // old directory and its keys.
    EXPECT_EQ("s", load(*cache, "servers"));
    cache->store("newbie-id", "n");
    EXPECT_EQ("n", load(*cache, "newbie-id"));
    EXPECT_TRUE(exists(item("newbie-id")));
  }
}

// "expiration" that the server never sent means no known expiry; read as damage it would drop the server's data
// and the stored queues at every start.
TEST_F(hq_cache_test, only_an_item_without_a_file_reads_as_never_stored) {
  cache_ptr_t cache = configured_cache();
  store_cached(*cache, "expiration", static_cast<unsigned long long>(6623804159900000000ull));
  dir.write("servers", "damaged bytes, and long enough for a digest");
  // Stored through the cache, so its digest is right and the failure comes from the archive
  // reader, one step later than for "servers".
  cache->store("pwd", "not an archive\n");
  ASSERT_EQ(0, ::mkdir(item("rights").c_str(), 0700));
  struct case_t {
    const char* name;
    bool stored;
    unsigned long long value;
    std::string error;
  };
  const case_t cases[] = {
      {"expiration", true, 6623804159900000000ull, ""},
      {"newbie-id", false, 17, ""},
      {"servers", false, 17, "Stored key digest mismatch"},
      {"pwd", false, 17, "input stream error"},
      {"rights", false, 17, "Is a directory: " + item("rights")},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // 17 is a marker that must survive whenever nothing is loaded, whether the call returns false
    // or throws.
    unsigned long long value = 17;
    bool stored = false;
    EXPECT_EQ(c.error, error_of([&] { stored = load_cached_if_stored(*cache, c.name, value); }));
    EXPECT_EQ(c.stored, stored);
    EXPECT_EQ(c.value, value);
  }
  // The same absent item that gives false above is a thrown error of its own type for a plain
  // load.
  EXPECT_THROW(load(*cache, "newbie-id"), cache_item_missing_t);
}

TEST(app_config_cache_name, is_the_decimal_id_and_conf) {
  // The largest 32-bit id shows that the number is formatted as unsigned and not as -1.
  const std::pair<uint32_t, const char*> cases[] = {{0, "0.conf"}, {12, "12.conf"}, {4294967295u, "4294967295.conf"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, app_config_cache_name(c.first));
}

TEST_F(hq_cache_test, cached_values_are_default_text_archives) {
  cache_ptr_t cache = configured_cache();
  store_cached(*cache, "expiration", static_cast<unsigned long long>(6623804159900000000ull));
  // Spells out the stored text, so a change of format that would make existing caches unreadable
  // fails here. Strings are preceded by their length: 22 for serialization::archive, 9 for
  // station-7, 6 for secret.
  EXPECT_EQ("22 serialization::archive 18 6623804159900000000\n", load(*cache, "expiration"));
  store_cached(*cache, "pwd", std::make_pair(std::string("station-7"), std::string("secret")));
  EXPECT_EQ("22 serialization::archive 18 0 0 9 station-7 6 secret\n", load(*cache, "pwd"));
  store_cached(*cache, "servers", std::string("d41d8cd98f00b204e9800998ecf8427e"));

  std::string servers;
  load_cached(*cache, "servers", servers);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", servers);
  std::pair<std::string, std::string> credentials;
  load_cached(*cache, "pwd", credentials);
  EXPECT_EQ(std::make_pair(std::string("station-7"), std::string("secret")), credentials);
  app_config_t config;
  config["Key"] = "value";
  store_cached(*cache, app_config_cache_name(12), config);
  app_config_t back;
  // Loaded by the literal name, so the name built for id 12 and the file it leads to are checked
  // together.
  load_cached(*cache, "12.conf", back);
  EXPECT_EQ(config, back);
}

}  // namespace

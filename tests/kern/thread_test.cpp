/*
 * Exercises the register of runnable_t objects, the per-thread named objects, the readers of stat
 * texts, the usage counters and the << operators that append to strings. An object enters the
 * register when constructed and leaves it when destroyed, without a system thread being started,
 * so the tests simply create and drop pool_thread_t objects. Several tests expect exact or empty
 * register contents and therefore need earlier tests to have destroyed theirs. Report tests
 * install a capture logger first, call show_threads, then read the captured lines.
 */
#include "kern/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_logger.h"

namespace {

// The least a concrete runnable needs here: type_name supplies the word "pool" that begins each
// entry of the running list.
class pool_thread_t : public kern_n::runnable_t {
 public:
  // The name belongs to the base class, so it is assigned in the body; a derived class cannot put
  // it in its initializer list.
  explicit pool_thread_t(const std::string& display_name = "") { name = display_name; }
  const char* type_name() const override { return "pool"; }
};

std::vector<int> registered_seq_ids() {
  std::vector<int> ids;
  // Held for the whole walk, because objects made or destroyed on other threads change the list.
  // Only the numbers are copied out, so callers compare them without the lock.
  xlocker_t<mutex_t> lock(kern_n::runnable_t::runnables_guard);
  for (const kern_n::runnable_t* thread : kern_n::runnable_t::runnables) ids.push_back(thread->seq_id);
  return ids;
}

std::string scratch_file(const std::string& name, const std::string& content) {
  const std::string path = std::string(QUELT_TEST_BINARY_DIR) + "/thread_test_" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out. A later call with the same name overwrites the content.
  std::ofstream(path) << content;
  return path;
}

// Counts its destructions.
class tracked_t : public if_root_t {
 public:
  explicit tracked_t(int& destroyed) : destroyed_(destroyed) {}
  ~tracked_t() override { ++destroyed_; }

 private:
  // The counter must outlive the object and is not atomic, so tests read it on the thread that
  // destroys the objects or after joining it.
  int& destroyed_;
};

TEST(thread_registry, objects_are_numbered_in_turn_and_listed_in_order_of_construction) {
  auto first = std::make_unique<pool_thread_t>();
  auto second = std::make_unique<pool_thread_t>();
  auto third = std::make_unique<pool_thread_t>();
  // Numbers are compared with each other, not with constants, because earlier tests have already
  // used some up.
  EXPECT_EQ(first->seq_id + 1, second->seq_id);
  EXPECT_EQ(first->seq_id + 2, third->seq_id);
  EXPECT_EQ((std::vector<int>{first->seq_id, second->seq_id, third->seq_id}), registered_seq_ids());
  // Removing the middle object must leave the other two in their order.
  second.reset();
  EXPECT_EQ((std::vector<int>{first->seq_id, third->seq_id}), registered_seq_ids());
  first.reset();
  third.reset();
  EXPECT_TRUE(registered_seq_ids().empty());
}

TEST(thread_registry, sequence_numbers_stay_unique_across_threads) {
  const int threads = 4, per_thread = 200;
  std::vector<std::vector<int>> ids(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&ids, t] {
      // Each temporary is registered and removed within one statement, so four threads change the
      // counter and the list at the same time. Each worker fills only its own vector, which needs
      // no lock.
      for (int i = 0; i < per_thread; ++i) ids[t].push_back(pool_thread_t().seq_id);
    });
  for (std::thread& worker : workers) worker.join();
  std::set<int> all;
  for (const std::vector<int>& some : ids) all.insert(some.begin(), some.end());
  // A set drops duplicates, so 4 * 200 = 800 entries remain only if no number was given twice.
  EXPECT_EQ(static_cast<size_t>(threads * per_thread), all.size());
  EXPECT_TRUE(registered_seq_ids().empty());
}

TEST(thread_registry, running_list_shows_kind_ids_and_quotes_names_with_blanks) {
  pool_thread_t spaced("worker 1");
  spaced.lwp = 1234;
  spaced.handle = 0xbeef;
  pool_thread_t plain("main");
  std::vector<std::string> texts{"kept"};
  kern_n::runnable_t::running_list(texts);
  // An entry is the kind, the lwp padded to six digits, the handle in hex padded to eight, and the
  // name, quoted if it holds a blank. 1234 becomes 001234 and 0xbeef becomes 0000beef; the second
  // object shows the values of fields nobody set. The first element proves that the list is
  // appended to.
  EXPECT_EQ((std::vector<std::string>{"kept", "pool#001234/0000beef \"worker 1\"", "pool#000000/ffffffffffffffff main"}),
            texts);
}

TEST(thread_registry, thread_report_counts_registered_and_system_threads) {
  struct case_t {
    int registered;
    std::string status;
    std::string expected;
  };
  // The system count comes from the line that starts with "Threads:", after a tab or a blank. A
  // value that is not a number, or the word standing elsewhere, counts as zero.
  const case_t cases[] = {
      {1, "Name:\tx\nThreads:\t5\nVmRSS:\t1 kB\n", "[Stat] There is 1 running thread (5 system)"},
      {2, "Threads: 7\n", "[Stat] There are 2 running threads (7 system)"},
      {0, "Threads:\tmany\n", "[Stat] There are 0 running threads (0 system)"},
      {1, "Name:\tThreads\n", "[Stat] There is 1 running thread (0 system)"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    capture_logger_t* capture = install_capture_logger(12);
    // Declared inside the loop, so each round's objects leave the register before the next round
    // counts them.
    std::vector<std::unique_ptr<pool_thread_t>> threads;
    for (int i = 0; i < c.registered; ++i) threads.push_back(std::make_unique<pool_thread_t>("t"));
    kern_n::runnable_t::show_threads(scratch_file("status", c.status).c_str());
    const std::vector<capture_logger_t::line_t> lines = capture->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.expected, lines[0].text);
    EXPECT_EQ(3, lines[0].level);
    // With nothing registered only the count is logged. Otherwise one more line lists the threads,
    // as one or two short entries fit on it.
    EXPECT_EQ(c.registered == 0 ? 1u : 2u, lines.size());
  }
}

TEST(thread_registry, thread_report_without_status_file_logs_the_error_and_counts_zero) {
  capture_logger_t* capture = install_capture_logger(12);
  kern_n::runnable_t::show_threads((std::string(QUELT_TEST_BINARY_DIR) + "/no/such/status").c_str());
  const std::vector<capture_logger_t::line_t> lines = capture->lines();
  // Three lines describe the error and the usual count line still follows, so an unreadable file
  // does not stop the report.
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("Unable to get STATUS information because of ", lines[0].text);
  EXPECT_EQ(1, lines[0].level);
  EXPECT_EQ(0u, lines[1].text.find("  cannot open file \"")) << lines[1].text;
  EXPECT_EQ("  No such file or directory (errno=2)", lines[2].text);
  EXPECT_EQ("[Stat] There are 0 running threads (0 system)", lines[3].text);
}

TEST(thread_registry, long_running_list_is_cut_into_lines_of_about_64_characters) {
  capture_logger_t* capture = install_capture_logger(12);
  std::vector<std::unique_ptr<pool_thread_t>> threads;
  for (int i = 0; i < 7; ++i) threads.push_back(std::make_unique<pool_thread_t>("name" + std::to_string(i)));
  std::vector<std::string> texts;
  kern_n::runnable_t::running_list(texts);
  kern_n::runnable_t::show_threads();

  std::string rejoined;
  const std::vector<capture_logger_t::line_t> lines = capture->lines();
  ASSERT_GT(lines.size(), 2u);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string prefix = "[Stat] Threads: ";
    ASSERT_EQ(0u, lines[i].text.find(prefix));
    const std::string list = lines[i].text.substr(prefix.size());
    // A line may pass 64 characters by no more than one entry. The names differ only in their last
    // digit, so the first entry's length stands for the others.
    EXPECT_LE(list.size(), 64u + texts[0].size());
    rejoined += (rejoined.empty() ? "" : ", ") + list;
  }
  std::string expected;
  for (const std::string& text : texts) expected += (expected.empty() ? "" : ", ") + text;
  // Joining the lines again must give the full list, which shows that no entry is lost, repeated
  // or reordered at a cut.
  EXPECT_EQ(expected, rejoined);
}

TEST(thread_locals, equal_key_texts_replace_and_destroy_the_earlier_object) {
  int destroyed = 0;
  // A new thread starts with no stored objects, so the counts do not depend on what other tests
  // left on the main thread.
  std::thread([&destroyed] {
    EXPECT_EQ(nullptr, kern_n::runnable_t::get_tls_value("slot"));
    // Two strings with equal text at different addresses prove that keys are compared by content,
    // not by pointer.
    const std::string first_key = "slot", second_key = "slot";
    tracked_t* first = new tracked_t(destroyed);
    tracked_t* second = new tracked_t(destroyed);
    kern_n::runnable_t::set_tls_value(first_key.c_str(), first);
    EXPECT_EQ(first, kern_n::runnable_t::get_tls_value("slot"));
    kern_n::runnable_t::set_tls_value(second_key.c_str(), second);
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(second, kern_n::runnable_t::get_tls_value("slot"));
    kern_n::runnable_t::set_tls_value("other", new tracked_t(destroyed));
    EXPECT_EQ(nullptr, kern_n::runnable_t::get_tls_value("missing"));
    // Destroys the two objects still held, the second "slot" and "other"; with the one replaced
    // earlier that makes three.
    kern_n::runnable_t::cleanup_tls();
    EXPECT_EQ(3, destroyed);
    EXPECT_EQ(nullptr, kern_n::runnable_t::get_tls_value("other"));
  }).join();
  // The end of the thread must not destroy anything a second time.
  EXPECT_EQ(3, destroyed);
}

TEST(thread_locals, objects_belong_to_the_thread_that_stored_them) {
  int destroyed = 0;
  kern_n::runnable_t::set_tls_value("main-only", new tracked_t(destroyed));
  // Starts as a value that is not null, so finding null afterwards proves that the lookup ran and
  // found nothing.
  if_root_t* seen_elsewhere = reinterpret_cast<if_root_t*>(1);
  std::thread([&seen_elsewhere] { seen_elsewhere = kern_n::runnable_t::get_tls_value("main-only"); }).join();
  EXPECT_EQ(nullptr, seen_elsewhere);
  // The main thread lives on after this test, so without the cleanup the stored object would keep
  // a reference to a local counter that is gone.
  kern_n::runnable_t::cleanup_tls();
  EXPECT_EQ(1, destroyed);
}

TEST(thread_locals, a_thread_ending_without_cleanup_still_destroys_its_objects) {
  int destroyed = 0;
  std::thread([&destroyed] {
    kern_n::runnable_t::set_tls_value("first", new tracked_t(destroyed));
    kern_n::runnable_t::set_tls_value("second", new tracked_t(destroyed));
  }).join();
  // join returns after the thread's own storage has been torn down, so the count is final here.
  EXPECT_EQ(2, destroyed);
}

TEST(stat_files, counts_are_read_after_the_last_parenthesis) {
  // The name in parentheses may itself hold a blank and a parenthesis, hence the search for the
  // last one. Counting words after it from 1, with S as the first, 70 is #8, 90 is #10, 111 is #12
  // and 222 is #13.
  const std::string stat = "1234 (odd) name) S 1 2 3 4 5 6 70 8 90 10 111 222 13 14";
  d_uint64_t utime = 0, stime = 0, minflt = 0, majflt = 0;
  kern_n::parse_stat_times(stat, "/proc/x/stat", utime, stime);
  kern_n::parse_stat_faults(stat, "/proc/x/stat", minflt, majflt);
  EXPECT_EQ(111u, utime);
  EXPECT_EQ(222u, stime);
  EXPECT_EQ(70u, minflt);
  EXPECT_EQ(90u, majflt);
}

TEST(stat_files, missing_pieces_name_the_piece_and_the_path) {
  struct case_t {
    std::string stat;
    bool times;
    std::string error;
  };
  // S and ten numbers make eleven words, so #12 is missing; one more supplies it and the following
  // stime is then missed. Blanks at the end do not count as a word, as the last row shows.
  const case_t cases[] = {
      {"1234 no parenthesis", true, "cannot find ')' in \"p\""},
      {"1 (x) S 1 2 3 4 5 6 7 8 9 10", true, "cannot find word #12 after ')' in \"p\""},
      {"1 (x) S 1 2 3 4 5 6 7 8 9 10 11", true, "cannot find stime in \"p\""},
      {"1 (x) S 1 2 3 4 5 6", false, "cannot find word #8 after ')' in \"p\""},
      {"1 (x) S 1 2 3 4 5 6 7", false, "cannot find word #10 after ')' in \"p\""},
      {"1 (x) S 1 2 3 4 5 6 7 8", false, "cannot find word #10 after ')' in \"p\""},
      {"1 (x) S 1 2 3 4 5 6 7 8  ", false, "cannot find word #10 after ')' in \"p\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.stat);
    d_uint64_t a = 0, b = 0;
    try {
      if (c.times)
        kern_n::parse_stat_times(c.stat, "p", a, b);
      else
        kern_n::parse_stat_faults(c.stat, "p", a, b);
      ADD_FAILURE() << "no error";
    } catch (const getrusage_exception_shell_t& e) {
      EXPECT_STREQ(c.error.c_str(), e.what());
    }
  }
}

TEST(stat_files, a_count_that_is_not_a_number_is_an_error) {
  d_uint64_t a = 0, b = 0;
  // "1x" stands at word #12, so the piece is found and it is the conversion that fails, with a
  // different exception type.
  EXPECT_THROW(kern_n::parse_stat_times("1 (x) S 1 2 3 4 5 6 7 8 9 10 1x 2", "p", a, b), number_format_exception_shell_t);
}

long thread_cpu_microseconds() {
  // RUSAGE_THREAD is a Linux extension that counts the calling thread alone. User and system time
  // are added, in microseconds.
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

TEST(usage, processor_time_and_page_faults_of_this_process_are_counted) {
  // Burn at least 0.15 s of this thread's own processor time, however busy the machine is.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const long start = thread_cpu_microseconds();
  // volatile keeps the compiler from dropping the increments as having no effect.
  volatile unsigned long spin = 0;
  while (thread_cpu_microseconds() - start < 150000 && std::chrono::steady_clock::now() < give_up) ++spin;
  d_uint64_t user = 0, system = 0;
  kern_n::runnable_t::cpu_usage(&user, &system);
  // Asking for 0.1 s after burning 0.15 s leaves a margin for counters that advance in coarse
  // steps.
  EXPECT_GE(user + system, 10000000u);  // at least 0.1 s in 10-nanosecond ticks
  // The third value starts at 99, and the two for io_usage below at 5, so a zero afterwards shows
  // that the call wrote it.
  d_uint64_t minor = 0, major = 0, third = 99;
  kern_n::runnable_t::paging_usage(&minor, &major, &third);
  EXPECT_GT(minor, 0u);
  EXPECT_EQ(0u, third);
  d_uint64_t a = 5, b = 5;
  kern_n::runnable_t::io_usage(&a, &b);
  EXPECT_EQ(0u, a);
  EXPECT_EQ(0u, b);
  // Null pointers are accepted for values the caller does not want; the check is that the call
  // returns.
  kern_n::runnable_t::cpu_usage(nullptr, nullptr);
}

TEST(append_operators, append_the_values_text_and_chain) {
  struct case_t {
    std::string (*append)();
    std::string expected;
  };
  // Nothing is put between chained values, so 7 and 65535 run together as "765535". Floating
  // values get six decimals, and a pointer is written as 0x with at least eight upper case digits.
  const case_t cases[] = {
      {[] { std::string t = "n="; return t << 5 << -3; }, "n=5-3"},
      {[] { std::string t; return t << -3L << static_cast<short>(-2); }, "-3-2"},
      {[] { std::string t; return t << 7u << static_cast<unsigned short>(65535); }, "765535"},
      {[] { std::string t; return t << static_cast<d_uint64_t>(18446744073709551615ULL); }, "18446744073709551615"},
      {[] { std::string t; return t << static_cast<d_int64_t>(-9000000000LL); }, "-9000000000"},
      {[] { std::string t; return t << 1.5 << 2.25f; }, "1.5000002.250000"},
      {[] { std::string t; return t << reinterpret_cast<const void*>(0xABCDEF); }, "0x00ABCDEF"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.expected, c.append());
}

TEST(plural_suffix, empty_for_one_and_the_suffix_otherwise) {
  EXPECT_STREQ("", plural_suffix(1, "s"));
  EXPECT_STREQ("s", plural_suffix(0, "s"));
  EXPECT_STREQ("s", plural_suffix(2, "s"));
  // Only exactly 1 counts as singular, so -1 takes the suffix as well.
  EXPECT_STREQ("es", plural_suffix(-1, "es"));
}

}  // namespace

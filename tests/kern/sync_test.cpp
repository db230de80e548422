#include "kern/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/exception.h"

namespace {

using clock_type = std::chrono::steady_clock;

timegap_t milliseconds(d_int64_t count) {
  return timegap_t(count, timegap_t::millisecond);
}

d_int64_t elapsed_ms(clock_type::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

// Waits up to ten seconds for a condition another thread makes true: a loaded machine may hold a thread that long.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = clock_type::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (clock_type::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What happened, in order, across threads.
class journal_t {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

template <class T>
class mutexes_test : public testing::Test {};
using mutex_types = testing::Types<mutex_t, fast_mutex_t>;
TYPED_TEST_SUITE(mutexes_test, mutex_types);

TYPED_TEST(mutexes_test, try_xlock_fails_without_exception_while_another_thread_holds_it) {
  TypeParam mutex;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    xlocker_t<TypeParam> hold(mutex);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  EXPECT_FALSE(mutex.try_xlock());
  release = true;
  holder.join();
  EXPECT_TRUE(mutex.try_xlock());
  mutex.unlock();
}

TYPED_TEST(mutexes_test, xlocker_releases_when_an_exception_passes) {
  TypeParam mutex;
  try {
    xlocker_t<TypeParam> hold(mutex);
    throw std::runtime_error("passing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.try_xlock());
  mutex.unlock();
}

TEST(condvar, timed_wait_times_out_at_the_deadline) {
  mutex_t mutex;
  condvar_t cond(false);
  xlocker_t<mutex_t> hold(mutex);
  const auto start = clock_type::now();
  EXPECT_FALSE(cond.wait(mutex, timestamp_t() + milliseconds(30)));
  EXPECT_GE(elapsed_ms(start), 25);
  EXPECT_FALSE(cond.wait(mutex, timestamp_t::from_ticks(1)));  // long past
}

TEST(condvar, largest_deadline_waits_until_signalled) {
  mutex_t mutex;
  condvar_t cond(false);
  bool ready = false;  // guarded by mutex
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xlocker_t<mutex_t> hold(mutex);
    ready = true;
    cond.signal();
  });
  {
    xlocker_t<mutex_t> hold(mutex);
    while (!ready) EXPECT_TRUE(cond.wait(mutex, timestamp_t::from_ticks(timestamp_t::largest_ticks)));
  }
  signaller.join();
}

// Restores the process-wide preference after each test.
class rwlock_test : public testing::Test {
 protected:
  void TearDown() override { rwlock_t::set_write_prefered(false); }
};

TEST_F(rwlock_test, exclusive_and_shared_holds_exclude_each_other) {
  rwlock_t lock;
  lock.xlock();
  EXPECT_FALSE(lock.try_slock());
  EXPECT_FALSE(lock.try_xlock());
  lock.unlock();
  lock.slock();
  EXPECT_TRUE(lock.try_slock());
  EXPECT_FALSE(lock.try_xlock());
  lock.unlock();
  EXPECT_FALSE(lock.try_xlock());  // one shared holder is left
  lock.unlock();
  EXPECT_TRUE(lock.try_xlock());
  lock.unlock();
}

TEST_F(rwlock_test, unlock_of_a_free_lock_leaves_it_free) {
  rwlock_t lock;
  lock.unlock();
  EXPECT_TRUE(lock.try_xlock());
  lock.unlock();
  EXPECT_TRUE(lock.try_slock());
  lock.unlock();
}

TEST_F(rwlock_test, readers_preferred_pass_a_waiting_writer) {
  rwlock_t::set_write_prefered(false);
  rwlock_t lock;
  journal_t journal;
  lock.slock();
  std::thread writer([&] {
    lock.xlock();
    journal.add("writer in");
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is now waiting
  std::thread reader([&] {
    lock.slock();
    journal.add("second reader in");
    lock.unlock();
  });
  EXPECT_TRUE(eventually([&] { return !journal.entries().empty(); }));
  lock.unlock();
  reader.join();
  writer.join();
  const std::vector<std::string> expected = {"second reader in", "writer in"};
  EXPECT_EQ(journal.entries(), expected);
}

TEST_F(rwlock_test, writer_preferred_holds_back_new_readers) {
  rwlock_t::set_write_prefered(true);
  rwlock_t lock;
  journal_t journal;
  lock.slock();
  std::thread writer([&] {
    lock.xlock();
    journal.add("writer in");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    journal.add("writer out");
    lock.unlock();
  });
  // A waiting writer makes try_slock fail; until then it may still succeed.
  ASSERT_TRUE(eventually([&] {
    if (!lock.try_slock()) return true;
    lock.unlock();
    return false;
  }));
  std::thread reader([&] {
    lock.slock();
    journal.add("second reader in");
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(journal.entries().empty());
  lock.unlock();
  reader.join();
  writer.join();
  const std::vector<std::string> expected = {"writer in", "writer out", "second reader in"};
  EXPECT_EQ(journal.entries(), expected);
}

TEST_F(rwlock_test, exclusive_locker_can_be_released_by_another_thread) {
  rwlock_t lock;
  auto hold = std::make_shared<xlocker_t<rwlock_t>>(lock);
  EXPECT_FALSE(lock.try_slock());
  std::thread other([hold = std::move(hold)]() mutable { hold.reset(); });
  other.join();
  EXPECT_TRUE(lock.try_slock());
  lock.unlock();
}

TEST_F(rwlock_test, many_readers_and_writers_keep_the_data_consistent) {
  for (const bool prefered : {false, true}) {
    SCOPED_TRACE(prefered ? "writer preferred" : "readers preferred");
    rwlock_t::set_write_prefered(prefered);
    rwlock_t lock;
    d_int64_t a = 0, b = 0;  // guarded by lock; always equal outside a writer
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          xlocker_t<rwlock_t> hold(lock);
          ++a;
          ++b;
        }
      });
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          slocker_t<rwlock_t> hold(lock);
          if (a != b) ++torn;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 6000);
  }
}

TEST(semaphore, timed_wait_times_out_without_a_post) {
  semaphore_t semaphore(0);
  const auto start = clock_type::now();
  EXPECT_FALSE(semaphore.wait(milliseconds(10)));
  EXPECT_GE(elapsed_ms(start), 9);
  EXPECT_FALSE(semaphore.wait(timestamp_t::from_ticks(1)));
}

TEST(semaphore, post_before_the_deadline_releases_the_waiter_and_is_consumed) {
  semaphore_t semaphore(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    semaphore.post();
  });
  EXPECT_TRUE(semaphore.wait(timegap_t(5, timegap_t::second)));
  poster.join();
  EXPECT_FALSE(semaphore.try_wait());
}

TEST(semaphore, counts_units) {
  semaphore_t semaphore(2);
  EXPECT_TRUE(semaphore.try_wait());
  EXPECT_TRUE(semaphore.wait(timestamp_t::from_ticks(1)));  // a unit is taken even past the deadline
  EXPECT_FALSE(semaphore.try_wait());
  semaphore.post();
  EXPECT_TRUE(semaphore.wait(timegap_t(timegap_t::largest_ticks, timegap_t::tick)));
}

TEST(semaphore, negative_count_owes_units_before_any_is_taken) {
  semaphore_t semaphore(-1);
  EXPECT_FALSE(semaphore.try_wait());
  EXPECT_FALSE(semaphore.wait(milliseconds(1)));
  semaphore.post();
  EXPECT_FALSE(semaphore.try_wait());
  semaphore.post();
  EXPECT_TRUE(semaphore.try_wait());
}

TEST(semaphore, intervals_beyond_the_largest_time_stamp_wait_without_limit) {
  semaphore_t semaphore(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    semaphore.post();
  });
  EXPECT_TRUE(semaphore.wait(timegap_t(timegap_t::largest_ticks - 1, timegap_t::tick)));
  poster.join();
}

TEST(event, auto_reset_is_consumed_by_one_taker) {
  event_t event(false, false);
  EXPECT_FALSE(event.try_wait());
  event.signal();
  EXPECT_TRUE(event.try_wait());
  EXPECT_FALSE(event.try_wait());
  event_t initially(true, false);
  EXPECT_TRUE(initially.wait(milliseconds(1)));
  EXPECT_FALSE(initially.wait(milliseconds(1)));
}

TEST(event, manual_reset_stays_signalled_until_reset) {
  event_t event(false, true);
  event.signal();
  EXPECT_TRUE(event.try_wait());
  EXPECT_TRUE(event.try_wait());
  EXPECT_TRUE(event.wait(timestamp_t::from_ticks(1)));  // already signalled: a past deadline does not matter
  event.reset();
  EXPECT_FALSE(event.try_wait());
}

TEST(event, timed_wait_times_out) {
  event_t event(false, true);
  const auto start = clock_type::now();
  EXPECT_FALSE(event.wait(milliseconds(20)));
  EXPECT_GE(elapsed_ms(start), 19);
}

TEST(event, manual_reset_signal_wakes_every_waiter) {
  event_t event(false, true);
  constexpr int waiters = 3;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      ++waiting;
      if (event.wait(timegap_t(3, timegap_t::second))) ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting == waiters; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = clock_type::now();
  event.signal();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), waiters);
  EXPECT_LT(elapsed_ms(start), 2000);  // none of them sat out its time-out
}

TEST(event, auto_reset_signal_releases_exactly_one_waiter) {
  event_t event(false, false);
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      ++waiting;
      if (event.wait(milliseconds(400))) ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  event.signal();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(event.try_wait());
}

TEST(barrier, posts_once_every_size_signals) {
  barrier_t barrier(3);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    barrier.signal();
    barrier.signal();
    EXPECT_FALSE(barrier.wait(timegap_t(0, timegap_t::tick)));
    barrier.signal();
    EXPECT_TRUE(barrier.wait(timegap_t(0, timegap_t::tick)));
    EXPECT_FALSE(barrier.wait(timegap_t(0, timegap_t::tick)));
  }
}

TEST(barrier, concurrent_signals_are_all_counted) {
  barrier_t barrier(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) barrier.signal();
    });
  }
  for (std::thread& thread : threads) thread.join();
  int posts = 0;
  while (barrier.wait(timegap_t(0, timegap_t::tick))) ++posts;
  EXPECT_EQ(posts, 400);
}

TEST(barrier, size_zero_is_refused) {
  EXPECT_THROW(barrier_t barrier(0), BUG_exception_shell_t);
}

}  // namespace

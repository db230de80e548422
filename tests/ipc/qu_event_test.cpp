#include "ipc/qu_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/qu_exception.h"

using quelt::base::kDeadlineInfinite;
using quelt::base::QuDeadline;
using quelt::base::QuEventValue;
using quelt::base::QuMultiEvent;
using quelt::base::QuTimedOut;
using quelt::base::QuTimeout;

namespace {

QuDeadline In(int millis) { return QuDeadline(QuTimeout(millis, QuTimeout::kMilliseconds)); }

QuEventValue Value(int code) { return QuEventValue(code, quelt::base::kEventEmptyArg); }

// Threads that each wait once on an event and record the code they got (0 for a time-out). They stay alive until
// released (join releases them), so that a test reads their codes while all of them still exist.
class waiters_t {
 public:
  waiters_t(QuMultiEvent& event, int count, int millis, std::set<int> codes = std::set<int>()) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &event, millis, codes] {
        int code = 0;
        try {
          const QuDeadline deadline = millis < 0 ? kDeadlineInfinite : In(millis);
          code = codes.empty() ? event.Wait(deadline).code : event.Wait(codes, deadline).code;
        } catch (const QuTimedOut&) {
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          codes_.push_back(code);
        }
        released_.wait();
      });
    }
  }
  ~waiters_t() { join(); }

  // Waits until every thread has its code, keeping them alive.
  std::vector<int> wait_codes() {
    while (finished() < threads_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return codes();
  }
  void join() {
    if (!release_done_) {
      release_.set_value();
      release_done_ = true;
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  size_t finished() { return codes().size(); }

 private:
  std::mutex mutex_;
  std::vector<int> codes_;  // guarded by mutex_
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool release_done_ = false;
  std::vector<std::thread> threads_;
};

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

int Count(const std::vector<int>& codes, int code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

TEST(qu_multi_event, set_value_is_taken_by_one_waiter) {
  QuMultiEvent event("test");
  waiters_t waiters(event, 3, 1500);
  Settle();
  event.Set(QuEventValue(5, std::string("argument")));
  waiters.join();
  const std::vector<int> codes = waiters.codes();
  EXPECT_EQ(1, Count(codes, 5));
  EXPECT_EQ(2, Count(codes, 0));
}

TEST(qu_multi_event, set_value_carries_its_argument_and_is_consumed) {
  QuMultiEvent event("test");
  event.Set(QuEventValue(5, std::string("argument")));
  const QuEventValue value = event.Wait(In(0));
  EXPECT_EQ(5, value.code);
  EXPECT_EQ("argument", boost::any_cast<std::string>(value.argument));
  EXPECT_THROW(event.Wait(In(0)), QuTimedOut);
}

TEST(qu_multi_event, broadcast_reaches_every_thread_once_late_ones_too) {
  QuMultiEvent event("test");
  waiters_t early(event, 3, 3000);
  Settle();
  event.Broadcast(Value(7));
  EXPECT_EQ(3, Count(early.wait_codes(), 7));
  waiters_t late(event, 1, 3000);
  EXPECT_EQ(std::vector<int>{7}, late.wait_codes());

  // Each thread has had it once: a second wait in the same thread times out.
  EXPECT_EQ(7, event.Wait(In(0)).code);
  EXPECT_THROW(event.Wait(In(100)), QuTimedOut);
}

TEST(qu_multi_event, thread_started_after_an_ended_receiver_still_gets_the_broadcast) {
  QuMultiEvent event("test");
  event.Broadcast(Value(7));
  for (int round = 0; round < 20; ++round) {
    int code = 0;
    // Each thread ends before the next starts, so the next one may get the same thread id.
    std::thread([&] {
      try {
        code = event.Wait(In(500)).code;
      } catch (const QuTimedOut&) {
      }
    }).join();
    EXPECT_EQ(7, code) << "round " << round;
  }
}

TEST(qu_multi_event, broadcast_comes_before_a_pending_set_value) {
  QuMultiEvent event("test");
  event.Set(Value(5));
  event.Broadcast(Value(7));
  EXPECT_EQ(7, event.Wait(In(0)).code);
  EXPECT_EQ(5, event.Wait(In(0)).code);
}

TEST(qu_multi_event, filter_ignores_other_codes_and_leaves_them_pending) {
  QuMultiEvent event("test");
  event.Set(Value(5));
  event.Broadcast(Value(7));
  EXPECT_THROW(event.Wait(std::set<int>{9}, In(100)), QuTimedOut);
  EXPECT_EQ(7, event.Wait(std::set<int>{7, 5}, In(0)).code);
  EXPECT_EQ(5, event.Wait(In(0)).code);
}

TEST(qu_multi_event, set_wakes_the_waiter_that_accepts_it_even_beside_one_that_does_not) {
  QuMultiEvent event("test");
  waiters_t refusing(event, 1, 3000, {9});
  waiters_t accepting(event, 1, 3000, {5});
  Settle();
  const auto start = std::chrono::steady_clock::now();
  event.Set(Value(5));
  accepting.join();
  EXPECT_EQ(std::vector<int>{5}, accepting.codes());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  refusing.join();
  EXPECT_EQ(std::vector<int>{0}, refusing.codes());
}

// A set value wakes a single waiter when all of them accept every code; each of a row of values must still reach
// one of them at once, none lost to a waiter that had already gone or was woken for an earlier value.
TEST(qu_multi_event, each_of_a_row_of_set_values_reaches_a_waiter_promptly) {
  QuMultiEvent event("test");
  const int count = 4;
  waiters_t waiters(event, count, 3000);
  Settle();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    event.Set(Value(5));
    while (waiters.finished() < static_cast<size_t>(i) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(std::vector<int>(count, 5), waiters.wait_codes());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(qu_multi_event, code_zero_stores_nothing) {
  QuMultiEvent event("test");
  event.Set(Value(0));
  event.Broadcast(Value(0));
  EXPECT_THROW(event.Wait(In(50)), QuTimedOut);
}

TEST(qu_multi_event, deadline_time_out_has_the_exact_text) {
  QuMultiEvent event("PoolManager::GMultiEvent");
  const QuDeadline deadline = In(200);
  const auto start = std::chrono::steady_clock::now();
  try {
    event.Wait(deadline);
    FAIL() << "no time-out";
  } catch (const QuTimedOut& error) {
    EXPECT_EQ("the 'PoolManager::GMultiEvent' event: timed out (deadline=" + deadline.ToString() + ")", error.what());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(qu_multi_event, a_value_already_there_is_returned_even_after_the_deadline) {
  QuMultiEvent event("test");
  event.Set(Value(3));
  QuDeadline passed = In(0);
  passed -= QuTimeout(1, QuTimeout::kSeconds);
  EXPECT_EQ(3, event.Wait(passed).code);
  EXPECT_THROW(event.Wait(passed), QuTimedOut);
}

TEST(qu_multi_event, destruction_releases_every_waiter_with_code_one) {
  std::unique_ptr<QuMultiEvent> event(new QuMultiEvent("test"));
  waiters_t waiters(*event, 2, -1);
  Settle();
  event.reset();
  // The destructor returned only after both waiters had left the wait.
  waiters.join();
  EXPECT_EQ(2, Count(waiters.codes(), 1));
}

}  // namespace

/*
 * Checks compare-and-swap, exchange and add on the 32-bit and 64-bit atomics, running the same
 * test bodies once per implementation. The suite parameter goes to select_atomics before a test
 * body starts, so the operations inside it run on the chosen implementation. Values are read back
 * with cas(0, 0), which returns what it found and can store only a 0 over a 0.
 */
#include "kern/atomic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs each test under both implementations and leaves the processor one installed.
class atomics_test : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { select_atomics(GetParam()); }
  void TearDown() override { select_atomics(false); }
};

TEST_P(atomics_test, selection_names_the_implementation) {
  const std::string expected = GetParam() ? "giant locked" : "x86 multiprocessor";
  EXPECT_EQ(the_atomic_type, expected);
}

TEST_P(atomics_test, cas_stores_only_on_a_match_and_returns_what_it_found) {
  atomic32_t value(5);
  EXPECT_EQ(value.cas(4, 9), 5);
  EXPECT_EQ(value.cas(0, 0), 5);
  EXPECT_EQ(value.cas(5, 9), 5);
  EXPECT_EQ(value.cas(0, 0), 9);

  // The low 32 bits of this value are zero, so a compare that looked at the low half alone would
  // match 0 and overwrite it.
  atomic64_t wide(0x100000000);
  EXPECT_EQ(wide.cas(0, 0), 0x100000000);  // the exact read changes nothing
  EXPECT_EQ(wide.cas(0x100000000, -1), 0x100000000);
  EXPECT_EQ(wide.cas(0, 0), -1);
  atomic64_t zero(0);
  EXPECT_EQ(zero.cas(0, 0), 0);
}

TEST_P(atomics_test, xchg_returns_the_previous_value) {
  atomic32_t value(7);
  EXPECT_EQ(value.xchg(-3), 7);
  EXPECT_EQ(value.cas(0, 0), -3);
  atomic64_t wide(INT64_MIN);
  EXPECT_EQ(wide.xchg(INT64_MAX), INT64_MIN);
  EXPECT_EQ(wide.cas(0, 0), INT64_MAX);
}

TEST_P(atomics_test, fetch_add_wraps_around) {
  atomic32_t value(INT32_MAX);
  EXPECT_EQ(value.fetch_add(1), INT32_MAX);
  EXPECT_EQ(value.cas(0, 0), INT32_MIN);
  atomic64_t wide(INT64_MAX);
  EXPECT_EQ(wide.fetch_add(1), INT64_MAX);
  EXPECT_EQ(wide.cas(0, 0), INT64_MIN);
  // Stepping back over the same edge makes the borrow run through both 32-bit halves.
  EXPECT_EQ(wide.fetch_add(-1), INT64_MIN);
  EXPECT_EQ(wide.cas(0, 0), INT64_MAX);
}

TEST_P(atomics_test, add_test_reports_a_non_zero_result) {
  struct case_t {
    int64_t start, delta;
    bool non_zero;
  };
  const case_t cases[] = {{1, -1, false}, {2, -1, true}, {-1, 1, false}, {0, 0, false}, {0, 5, true}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " + " << c.delta);
    atomic32_t value(static_cast<int32_t>(c.start));
    EXPECT_EQ(value.add_test(static_cast<int32_t>(c.delta)), c.non_zero);
    EXPECT_EQ(value.cas(0, 0), c.start + c.delta);
    // The start moves up by 2^32 and the delta down by as much, so the sum matches the 32-bit
    // case: 1 + 2^32 plus -1 - 2^32 is 0.
    atomic64_t wide(c.start + 0x100000000);
    EXPECT_EQ(wide.add_test(c.delta - 0x100000000), c.non_zero);
  }
}

// Lost updates show up as a short count.
TEST_P(atomics_test, concurrent_updates_are_not_lost) {
  constexpr int threads = 4;
  constexpr int rounds = 20000;
  atomic32_t added(0);
  atomic64_t incremented(0x7FFFFFFF00000000);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        added.fetch_add(1);
        // The first read is only a guess. A failed cas returns the value now stored, which becomes
        // the next guess, so the loop ends only after this thread has stored its own increment.
        int64_t seen = incremented.cas(0, 0);
        for (;;) {
          const int64_t found = incremented.cas(seen, seen + 1);
          if (found == seen) break;
          seen = found;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(added.cas(0, 0), threads * rounds);
  EXPECT_EQ(incremented.cas(0, 0), 0x7FFFFFFF00000000 + threads * rounds);
}

INSTANTIATE_TEST_SUITE_P(both, atomics_test, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "giant_locked" : "processor";
                         });

TEST(atomics, this_processor_has_cmpxchg8b) {
  EXPECT_TRUE(has_cpuid_cx8());
}

}  // namespace

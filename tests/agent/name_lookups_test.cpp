// The bounded lookup a reload's configure waits for: it ends with the answer, at its bound, at the stop, or at once
// when no thread can be had, and a lookup that never answers holds none of these.

#include "agent/name_lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using std::chrono::milliseconds;

// A lookup thread that never starts: as a name server that never answers.
void never_answered(std::function<void()>) {}

void no_thread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(name_lookups_test, a_numeric_host_is_answered_within_the_bound) {
  name_lookups_t lookups;
  const inet_lookup_t found = lookups.lookup_inet_within("127.0.0.1", "4242", milliseconds(5000), [] { return false; });
  ASSERT_TRUE(found.endpoint);
  EXPECT_EQ("127.0.0.1", found.endpoint->address().to_string());
  EXPECT_EQ(4242, found.endpoint->port());
}

TEST(name_lookups_test, an_undecided_lookup_ends_at_its_bound_at_the_stop_or_with_no_thread) {
  struct case_t {
    const char* name;
    thread_starter_t start_thread;
    milliseconds cut_after;  // when cut() turns true
    std::string error;
    milliseconds least;
    milliseconds most;
  };
  const case_t cases[] = {
      {"no answer", never_answered, milliseconds(60000), "no answer from the name server within 1 s", milliseconds(1000),
       milliseconds(3000)},
      {"a stop meanwhile", never_answered, milliseconds(300), "the lookup was given up for the stop",
       milliseconds(300), milliseconds(1500)},
      {"no thread", no_thread, milliseconds(60000), "no thread for the lookup: ", milliseconds(0), milliseconds(500)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    name_lookups_t lookups(c.start_thread);
    const auto began = std::chrono::steady_clock::now();
    const auto cut = [&] { return std::chrono::steady_clock::now() - began >= c.cut_after; };
    try {
      lookups.lookup_inet_within("hq.example.test", "4242", milliseconds(1000), cut);
      ADD_FAILURE() << "no lookup_undecided_t";
    } catch (const lookup_undecided_t& e) {
      EXPECT_EQ(0u, std::string(e.what()).find(c.error)) << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
  }
}

}  // namespace

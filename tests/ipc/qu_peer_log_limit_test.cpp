#include "ipc/qu_peer_log_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using quelt::ipc::QuPeerLineKind;
using quelt::ipc::QuPeerLogLimit;
using quelt::ipc::QuPeerUid;
using std::chrono::seconds;

const QuPeerLineKind kind_a{"kind a"};
const QuPeerLineKind kind_b{"kind b"};
// Any start will do: the limiter compares only differences of times.
const QuPeerLogLimit::Clock::time_point start = QuPeerLogLimit::Clock::time_point() + std::chrono::hours(24);

// `times` lines of the kind and user at `at`: how many are written, and the suppressed count the first written one
// tells.
struct step_t {
  const QuPeerLineKind* kind;
  QuPeerUid uid;
  seconds at;
  unsigned times;
  unsigned written;
  uint64_t told;
};

struct case_t {
  const char* name;
  std::vector<step_t> steps;
};

TEST(peer_log_limit_test, a_burst_then_one_line_a_period_per_kind_and_user_with_the_suppressed_count_told) {
  const uid_t user = 12345;
  const case_t cases[] = {
      {"a burst of ten is written whole, the rest of the burst's time suppressed",
       {{&kind_a, user, seconds(0), 15, 10, 0}}},
      {"one line a period after the burst, telling how many were suppressed",
       {{&kind_a, user, seconds(0), 15, 10, 0},
        {&kind_a, user, seconds(59), 1, 0, 0},
        {&kind_a, user, seconds(60), 3, 1, 6},
        {&kind_a, user, seconds(120), 1, 1, 2}}},
      {"a count is told once",
       {{&kind_a, user, seconds(0), 12, 10, 0}, {&kind_a, user, seconds(60), 1, 1, 2},
        {&kind_a, user, seconds(120), 1, 1, 0}}},
      {"another user, an unknown user and another kind keep their whole burst beside a flood",
       {{&kind_a, user, seconds(0), 500, 10, 0},
        {&kind_a, 0, seconds(1), 10, 10, 0},
        {&kind_a, std::nullopt, seconds(1), 10, 10, 0},
        {&kind_a, 3000000000u, seconds(1), 10, 10, 0},
        {&kind_b, user, seconds(1), 10, 10, 0},
        {&kind_a, user, seconds(1), 1, 0, 0}}},
      {"ten periods of quiet give the whole burst back",
       {{&kind_a, user, seconds(0), 10, 10, 0}, {&kind_a, user, seconds(600), 11, 10, 0}}},
      {"a steady line a period is never suppressed",
       {{&kind_a, user, seconds(0), 10, 10, 0}, {&kind_a, user, seconds(60), 1, 1, 0},
        {&kind_a, user, seconds(120), 1, 1, 0}, {&kind_a, user, seconds(180), 1, 1, 0}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuPeerLogLimit limit;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const step_t& step = c.steps[s];
      unsigned written = 0;
      uint64_t told = 0;
      for (unsigned i = 0; i < step.times; ++i) {
        const QuPeerLogLimit::Verdict verdict = limit.Admit(*step.kind, step.uid, start + step.at);
        EXPECT_EQ(QuPeerLogLimit::Budget::kPeerUser, verdict.budget);
        EXPECT_EQ(step.uid, verdict.uid);
        if (!verdict.write) continue;
        if (written++ == 0) told = verdict.suppressed;
      }
      EXPECT_EQ(step.written, written);
      EXPECT_EQ(step.told, told);
    }
  }
}

// Each kind's table holds kMaxKeys budgets of its users: past them, that kind's other users share one budget, still
// limited, until budgets that are as good as new are dropped for the newcomers. Another kind's table is its own.
TEST(peer_log_limit_test, the_table_is_bounded_and_users_beyond_it_share_one_budget_per_kind) {
  QuPeerLogLimit limit;
  // Every budget has suppressed a line, so none is as good as new.
  for (uid_t uid = 0; uid < QuPeerLogLimit::kMaxKeys; ++uid) {
    for (unsigned i = 0; i <= QuPeerLogLimit::kBurst; ++i) limit.Admit(kind_a, uid, start);
  }
  unsigned written = 0;
  for (uid_t uid = 100000; uid < 100020; ++uid) {
    const QuPeerLogLimit::Verdict verdict = limit.Admit(kind_a, uid, start);
    EXPECT_EQ(QuPeerLogLimit::Budget::kOtherUsers, verdict.budget);
    written += verdict.write ? 1 : 0;
  }
  EXPECT_EQ(QuPeerLogLimit::kBurst, written) << "the users beyond the table share one burst";
  const QuPeerLogLimit::Verdict other_kind = limit.Admit(kind_b, 100000, start);
  EXPECT_TRUE(other_kind.write) << "each kind has its own users' budgets";
  EXPECT_EQ(QuPeerLogLimit::Budget::kPeerUser, other_kind.budget);
  // A user in the table tells its count when its next line comes, however long after.
  const QuPeerLogLimit::Verdict known = limit.Admit(kind_a, 7, start + std::chrono::hours(1));
  EXPECT_TRUE(known.write);
  EXPECT_EQ(1u, known.suppressed);
  EXPECT_EQ(QuPeerUid(7), known.uid);
  // Its budget is as good as new once its burst is back: a newcomer then takes a budget of its own.
  const QuPeerLogLimit::Verdict newcomer = limit.Admit(kind_a, 200000, start + std::chrono::hours(2));
  EXPECT_TRUE(newcomer.write);
  EXPECT_EQ(QuPeerUid(200000), newcomer.uid);
}

TEST(peer_log_limit_test, idle_budgets_make_room_in_a_full_table) {
  QuPeerLogLimit limit;
  for (uid_t uid = 0; uid < QuPeerLogLimit::kMaxKeys; ++uid) limit.Admit(kind_a, uid, start);
  EXPECT_EQ(QuPeerLogLimit::Budget::kOtherUsers, limit.Admit(kind_a, 100000, start).budget) << "none is idle yet";
  const QuPeerLogLimit::Verdict later = limit.Admit(kind_a, 100001, start + QuPeerLogLimit::kLinePeriod);
  EXPECT_EQ(QuPeerUid(100001), later.uid);
  EXPECT_TRUE(later.write);
}

TEST(peer_log_limit_test, threads_at_once_share_one_burst_and_one_count) {
  QuPeerLogLimit limit;
  const unsigned threads = 8;
  const unsigned each = 1000;
  std::atomic<unsigned> written{0};
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (unsigned i = 0; i < each; ++i) {
        if (limit.Admit(kind_a, 12345, start).write) ++written;
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  EXPECT_EQ(QuPeerLogLimit::kBurst, written.load());
  const QuPeerLogLimit::Verdict next = limit.Admit(kind_a, 12345, start + QuPeerLogLimit::kLinePeriod);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(threads * each - QuPeerLogLimit::kBurst, next.suppressed);
}

// Whose lines the server's limiter limits: root's and its own user's are all written, any other user's and those of a
// peer the kernel names no user for (a TCP peer) within a burst.
TEST(peer_log_limit_test, the_server_limits_every_peer_but_root_and_its_own_user) {
  static const QuPeerLineKind root_kind{"root"}, own_kind{"own"}, user_kind{"user"}, unknown_kind{"unknown"},
      high_kind{"high"};
  struct limited_case_t {
    const char* name;
    const QuPeerLineKind* kind;
    QuPeerUid uid;
    size_t written;
  };
  const limited_case_t cases[] = {
      {"root", &root_kind, 0, 40},
      {"the server's own user", &own_kind, ::geteuid(), 40},
      {"another user", &user_kind, 12345, QuPeerLogLimit::kBurst},
      {"a uid of 2^31 or more", &high_kind, 3000000000u, QuPeerLogLimit::kBurst},
      {"a peer of no known user", &unknown_kind, std::nullopt, QuPeerLogLimit::kBurst},
  };
  for (const limited_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
      quelt::ipc::WritePeerLine(*c.kind, c.uid, [] { return std::string("a failure"); },
                                [&lines](const std::string& line) { lines.push_back(line); });
    }
    EXPECT_EQ(c.written, lines.size());
  }
}

TEST(peer_log_limit_test, suppressed_text_names_the_kind_the_count_and_whose_lines) {
  typedef QuPeerLogLimit::Budget Budget;
  struct text_case_t {
    Budget budget;
    QuPeerUid uid;
    const char* text;
  };
  const text_case_t cases[] = {
      {Budget::kPeerUser, 12345, "7 lines \"kind a\" caused by user 12345 were suppressed"},
      {Budget::kPeerUser, 0, "7 lines \"kind a\" caused by user 0 were suppressed"},
      {Budget::kPeerUser, 3000000000u, "7 lines \"kind a\" caused by user 3000000000 were suppressed"},
      {Budget::kPeerUser, std::nullopt, "7 lines \"kind a\" caused by peers of an unknown user were suppressed"},
      {Budget::kOtherUsers, std::nullopt, "7 lines \"kind a\" caused by other users were suppressed"},
  };
  for (const text_case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, QuPeerLogLimit::SuppressedText(kind_a, QuPeerLogLimit::Verdict{true, 7, c.budget, c.uid}));
  }
}

// A remote peer's kind has one budget, whoever of the users floods the local kinds meanwhile, and its count line
// names the peer; the lines of all its connections come from the one peer, so nothing else divides the budget.
TEST(peer_log_limit_test, a_remote_peers_kind_has_one_budget_of_its_own_and_its_count_names_the_peer) {
  static const quelt::ipc::QuRemoteLineKind remote_a{"remote a", "the central server"};
  static const quelt::ipc::QuRemoteLineKind remote_b{"remote b", "the statistics server"};
  QuPeerLogLimit limit;
  unsigned written = 0;
  for (unsigned i = 0; i < 100; ++i) written += limit.Admit(remote_a, start).write ? 1 : 0;
  EXPECT_EQ(QuPeerLogLimit::kBurst, written);
  EXPECT_FALSE(limit.Admit(remote_a, start + seconds(59)).write);
  EXPECT_TRUE(limit.Admit(remote_b, start).write) << "another kind keeps its burst";
  EXPECT_TRUE(limit.Admit(kind_a, 12345, start).write) << "a user's kind keeps its burst";
  const QuPeerLogLimit::Verdict next = limit.Admit(remote_a, start + seconds(60));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(91u, next.suppressed);
  EXPECT_EQ(QuPeerLogLimit::Budget::kRemotePeer, next.budget);
  EXPECT_EQ("91 lines \"remote a\" caused by the central server were suppressed",
            QuPeerLogLimit::SuppressedText(remote_a, next));
}

}  // namespace

/*
 * Exercises bind_weak with a target whose method logs each call: bound arguments come first, call
 * arguments after, and a call after the object's release leaves no trace. The log belongs to the
 * test and the target only refers to it, so it can still be read once the target is destroyed.
 */
#include "net2/detail/weak_binder.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

namespace {

// Writes its calls into a log that outlives it.
struct target_t {
  explicit target_t(std::vector<std::string>& log) : log(log) {}

  void take(const std::string& bound, int argument) {
    log.push_back(bound + ":" + std::to_string(argument));
    if (watch != nullptr && watch->expired()) log.push_back("called on a dead object");
  }

  std::vector<std::string>& log;
  // Null unless a test sets it, and take then skips its check.
  boost::weak_ptr<target_t>* watch = nullptr;
};

TEST(weak_binder, calls_with_bound_then_given_arguments_and_keeps_the_object_alive_only_during_the_call) {
  std::vector<std::string> log;
  auto target = boost::make_shared<target_t>(log);
  boost::weak_ptr<target_t> watch = target;
  target->watch = &watch;
  const auto bound = sys::detail::bind_weak(&target_t::take, target, std::string("first"));
  // Only target counts here, since weak pointers add nothing to use_count.
  EXPECT_EQ(target.use_count(), 1) << "the binder must not keep its object alive";
  bound(1);
  bound(2);
  EXPECT_EQ(log, (std::vector<std::string>{"first:1", "first:2"}));
}

TEST(weak_binder, does_nothing_once_the_object_is_gone) {
  std::vector<std::string> log;
  auto target = boost::make_shared<target_t>(log);
  const auto bound = sys::detail::bind_weak(&target_t::take, target, std::string("late"));
  bound(1);
  target.reset();
  bound(2);
  EXPECT_EQ(log, std::vector<std::string>{"late:1"});
}

}  // namespace

#include "kern/req.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base_n::msg_queue_t;
using base_n::msg_t;
using base_n::req_t;

TEST(req_t, copying_and_borrowing_constructors) {
  std::string bytes = "payload";
  struct case_t {
    const char* what;
    std::string input;
    req_t::c_type how;
    bool borrowed;
  };
  const case_t cases[] = {
      {"copy", bytes, req_t::copy, false},
      {"borrow", bytes, req_t::refer, true},
      {"copy of nothing", "", req_t::copy, false},
      {"borrow of nothing", "", req_t::refer, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    req_t request(lstr_t(c.input), c.how, 7);
    EXPECT_EQ(c.borrowed, request.is_borrowed());
    EXPECT_EQ(c.input.size(), request.size);
    EXPECT_EQ(7, request.tag);
    EXPECT_EQ(c.input, std::string(request.data, request.size));
    EXPECT_EQ(c.borrowed, request.data == c.input.data());
    EXPECT_EQ(&request, request.link());
  }
}

TEST(req_t, a_copy_is_independent_of_the_callers_bytes) {
  std::string bytes = "abc";
  req_t* request = new req_t(lstr_t(bytes), req_t::copy, 0);
  bytes[0] = 'x';
  EXPECT_EQ("abc", std::string(request->data, request->size));
  delete request;
  EXPECT_EQ("xbc", bytes);
}

TEST(req_t, destroying_a_borrowing_buffer_leaves_the_bytes) {
  std::string bytes = "abc";
  delete new req_t(lstr_t(bytes), req_t::refer, 0);
  EXPECT_EQ("abc", bytes);
}

TEST(req_t, sized_and_default_buffers) {
  req_t sized(16, 3);
  EXPECT_FALSE(sized.is_borrowed());
  EXPECT_EQ(16u, sized.size);
  EXPECT_EQ(3, sized.tag);
  req_t empty(0, 0);
  EXPECT_FALSE(empty.is_borrowed());
  EXPECT_EQ(0u, empty.size);
  req_t none;
  EXPECT_TRUE(none.is_borrowed());
  EXPECT_EQ(nullptr, none.data);
  EXPECT_EQ(&none, none.link());
}

TEST(msg_queue_t, keeps_order_and_marks_popped_buffers) {
  msg_queue_t queue;
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(nullptr, queue.pop());
  req_t a(1, 1), b(1, 2), c(1, 3);
  queue.push(&a);
  queue.push(nullptr);
  queue.push(&b);
  queue.push(&c);
  EXPECT_EQ(&a, queue.top());
  EXPECT_EQ(&b, a.link());
  EXPECT_EQ(nullptr, c.link());
  for (req_t* expected : {&a, &b, &c}) {
    SCOPED_TRACE(expected->tag);
    EXPECT_FALSE(queue.empty());
    msg_t* popped = queue.pop();
    EXPECT_EQ(expected, popped);
    EXPECT_EQ(popped, popped->link());
  }
  EXPECT_TRUE(queue.empty());
  queue.push(&b);
  EXPECT_EQ(&b, queue.top());
  EXPECT_EQ(&b, queue.pop());
}

// The ends of a queue disagree only when its memory was overwritten: the process must stop rather than walk a
// corrupted chain. The test overwrites the tail the way a stray write would.
TEST(msg_queue_t, a_queue_whose_ends_disagree_ends_the_process) {
  static_assert(sizeof(msg_queue_t) == 2 * sizeof(msg_t*), "head and tail only");
  EXPECT_DEATH(
      {
        msg_queue_t queue;
        req_t a(1, 1);
        queue.push(&a);
        reinterpret_cast<msg_t**>(&queue)[1] = nullptr;
        queue.empty();
      },
      "Queue inconsistency detected!");
}

}  // namespace

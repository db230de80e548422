// Memory for a received body grows with the bytes that arrived, never with the announced length alone: a peer
// that announces 4 GiB and sends three bytes costs three bytes. This program counts its allocations to see it.

// The replaced operator new and delete below are malloc and free; g++ cannot see that they pair up once it has
// inlined a delete expression into the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "net2/proto/text_protocol_layer.h"
#include "tests/net2/proto/proto_test_support.h"

namespace {

std::atomic<size_t> largest_allocation{0};

}  // namespace

void* operator new(size_t size) {
  size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

TEST(body_memory, announced_length_alone_reserves_nothing) {
  const boost::shared_ptr<net2::proto::text_protocol_layer> layer = net2::proto::text_protocol_layer::create(
      boost::make_shared<proto_test_n::recording_lower_t>(), net2::proto::text_protocol_layer_options());
  proto_test_n::recorder_t recorder(*layer);
  largest_allocation = 0;
  proto_test_n::deliver(*layer, "0 HUGE T4294967295\r\nabc");
  EXPECT_LT(largest_allocation.load(), size_t(1) << 20);
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"H 0 HUGE 4294967295 ", "P 4294967295 3"}));
}

}  // namespace

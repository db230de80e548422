#include "kern/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "kern/sync.h"

namespace {

// The published ISAAC reference output for the all-zero seed lists the blocks after the one the initialisation
// computes: the first sixteen words of the second block, and the last word of the third.
const d_uint32_t second_block_head[16] = {
    0xf650e4c8, 0xe448e96d, 0x98db2fb4, 0xf5fad54f, 0x433f1afb, 0xedec154a, 0xd8370487, 0x46ca4f9a,
    0x5de3743e, 0x88381097, 0xf1d444eb, 0x823cedb6, 0x6a83e1e0, 0x4a5f6355, 0xc7442433, 0x25890e2e,
};
constexpr d_uint32_t third_block_last = 0x4bb5af29;

std::vector<d_uint32_t> draw(random_t& generator, size_t count) {
  std::vector<d_uint32_t> values(count);
  for (d_uint32_t& value : values) value = generator.next();
  return values;
}

TEST(random, zero_seed_reproduces_the_reference_sequence_from_the_end_of_each_block) {
  random_t generator(nullptr, random_t::seed_t{});
  const std::vector<d_uint32_t> values = draw(generator, 3 * 256);
  // Draws 257 to 512 are the second block from its last word down to its first.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[511 - i], second_block_head[i]);
  }
  // Draw 513 opens the third block with its last word.
  EXPECT_EQ(values[512], third_block_last);
}

TEST(random, the_same_seed_gives_the_same_sequence_with_or_without_a_guard) {
  random_t::seed_t seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<d_uint32_t>(i * 2654435761u);
  mutex_t guard;
  random_t locked(&guard, seed);
  random_t unlocked(nullptr, seed);
  EXPECT_EQ(draw(locked, 600), draw(unlocked, 600));
  random_t::seed_t other_seed = seed;
  other_seed[17] ^= 1;
  random_t other(nullptr, other_seed);
  random_t again(nullptr, seed);
  EXPECT_NE(draw(other, 8), draw(again, 8));
}

TEST(random, entropy_seeded_generators_differ) {
  random_t first(nullptr);
  random_t second(nullptr);
  EXPECT_NE(draw(first, 4), draw(second, 4));
}

// A race on the block or its counter shows up as repeated or skipped values.
TEST(random, guarded_generator_hands_each_value_out_once_across_threads) {
  random_t::seed_t seed{};
  seed[0] = 1;
  mutex_t guard;
  random_t shared(&guard, seed);
  constexpr int threads = 4;
  constexpr size_t per_thread = 5000;
  std::vector<std::vector<d_uint32_t>> drawn(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { drawn[t] = draw(shared, per_thread); });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<d_uint32_t> all;
  for (const auto& part : drawn) all.insert(all.end(), part.begin(), part.end());
  random_t alone(nullptr, seed);
  std::vector<d_uint32_t> expected = draw(alone, threads * per_thread);
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(random, process_wide_generator_is_ready) {
  const std::vector<d_uint32_t> values = draw(sysrnd, 16);
  EXPECT_LT(std::count(values.begin(), values.end(), values[0]), 16);
}

}  // namespace

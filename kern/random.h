#pragma once

// The base library's pseudo-random generator: ISAAC (32-bit words, blocks of 256 words). Each block is handed out
// from its last word down to its first. Not for secrets beyond what ISAAC itself offers.

#include <array>

#include "kern/amtypes.h"

class mutex_t;

class random_t {
 public:
  static constexpr int block_words = 256;
  using seed_t = std::array<d_uint32_t, block_words>;

  // Seeds from the kernel's entropy source. With a guard, next may be called from any thread; without one the
  // generator belongs to one thread. The guard must outlive the generator.
  explicit random_t(mutex_t* guard);
  // Seeds from the given words: the same seed gives the same sequence (ISAAC's reference sequence for its seed).
  random_t(mutex_t* guard, const seed_t& seed);
  random_t(const random_t&) = delete;
  random_t& operator=(const random_t&) = delete;

  d_uint32_t next();

 private:
  void init(const seed_t& seed);
  void generate();
  // next without the guard.
  d_uint32_t draw();

  int remaining_ = 0;
  d_uint32_t results_[block_words] = {};
  d_uint32_t memory_[block_words] = {};
  d_uint32_t aa_ = 0;
  d_uint32_t bb_ = 0;
  d_uint32_t cc_ = 0;
  mutex_t* guard_;
};

// The process-wide generator, seeded from the kernel's entropy during static initialisation and guarded by its
// own mutex. Usable from main on.
extern random_t sysrnd;

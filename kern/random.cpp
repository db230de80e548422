/*
 * Produces pseudo-random words in blocks of 256 from a state seeded by the kernel or by the
 * caller. Both constructors end in init, which spreads the seed over the state and generates the
 * first block. After that next takes the guard, if there is one, and draw uses up the block,
 * calling generate for a new one when nothing remains.
 */
#include "kern/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "kern/kernel.h"
#include "kern/sync.h"
#include "kern/timestamp.h"

namespace {

constexpr d_uint32_t golden_ratio = 0x9e3779b9;

// Fills the whole buffer from getrandom; false when the kernel cannot supply it.
bool read_entropy(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked for, so each round requests only the rest; a
    // result of 0 counts as failure, as the loop would otherwise make no progress.
    const ssize_t got = retry_on_eintr([&] { return getrandom(bytes + filled, size - filled, 0); });
    if (got <= 0) return false;
    filled += static_cast<size_t>(got);
  }
  return true;
}

// Only when getrandom is unavailable: process id, thread id and the clock, read afresh for every word.
void fill_weak_seed(random_t::seed_t& seed) {
  const d_uint32_t process = static_cast<d_uint32_t>(get_process_id());
  const d_uint32_t thread = static_cast<d_uint32_t>(get_lwp_id());
  for (d_uint32_t& word : seed) {
    const d_uint32_t ticks_in_second = static_cast<d_uint32_t>(timestamp_t().since_origin().get(timegap_t::tick, 8));
    // The shift keeps equal process and thread ids from cancelling out in the exclusive or.
    word = process ^ (thread << 16) ^ ticks_in_second;
  }
}

random_t::seed_t entropy_seed() {
  errno_keeper_t keep_errno;
  random_t::seed_t seed{};
  if (!read_entropy(seed.data(), sizeof(seed))) fill_weak_seed(seed);
  return seed;
}

void mix(d_uint32_t (&w)[8]) {
  w[0] ^= w[1] << 11; w[3] += w[0]; w[1] += w[2];
  w[1] ^= w[2] >> 2;  w[4] += w[1]; w[2] += w[3];
  w[2] ^= w[3] << 8;  w[5] += w[2]; w[3] += w[4];
  w[3] ^= w[4] >> 16; w[6] += w[3]; w[4] += w[5];
  w[4] ^= w[5] << 10; w[7] += w[4]; w[5] += w[6];
  w[5] ^= w[6] >> 4;  w[0] += w[5]; w[6] += w[7];
  w[6] ^= w[7] << 8;  w[1] += w[6]; w[7] += w[0];
  w[7] ^= w[0] >> 9;  w[2] += w[7]; w[0] += w[1];
}

// One pass of the seeded initialisation: adds 8 words of source into the mixer and stores the mixed words.
void mix_into(d_uint32_t (&w)[8], const d_uint32_t* source, d_uint32_t* target) {
  for (int i = 0; i < random_t::block_words; i += 8) {
    for (int k = 0; k < 8; ++k) w[k] += source[i + k];
    mix(w);
    for (int k = 0; k < 8; ++k) target[i + k] = w[k];
  }
}

}  // namespace

random_t::random_t(mutex_t* guard) : guard_(guard) {
  init(entropy_seed());
}

random_t::random_t(mutex_t* guard, const seed_t& seed) : guard_(guard) {
  init(seed);
}

void random_t::init(const seed_t& seed) {
  std::memcpy(results_, seed.data(), sizeof(results_));
  aa_ = bb_ = cc_ = 0;
  d_uint32_t w[8];
  for (d_uint32_t& word : w) word = golden_ratio;
  for (int i = 0; i < 4; ++i) mix(w);
  mix_into(w, results_, memory_);
  // Source and target may be the same array because each group of eight is read before it is
  // stored. The second pass carries the last seed words into the first memory words, which the
  // first pass filled before reaching them.
  mix_into(w, memory_, memory_);
  generate();
  remaining_ = block_words;
}

void random_t::generate() {
  cc_ += 1;
  bb_ += cc_;
  for (int i = 0; i < block_words; ++i) {
    const d_uint32_t x = memory_[i];
    switch (i % 4) {
      case 0: aa_ ^= aa_ << 13; break;
      case 1: aa_ ^= aa_ >> 6; break;
      case 2: aa_ ^= aa_ << 2; break;
      default: aa_ ^= aa_ >> 16; break;
    }
    aa_ += memory_[(i + block_words / 2) % block_words];
    const d_uint32_t y = memory_[(x >> 2) % block_words] + aa_ + bb_;
    // Stored before the next lookup, which may land on this very index.
    memory_[i] = y;
    bb_ = memory_[(y >> 10) % block_words] + x;
    results_[i] = bb_;
  }
}

d_uint32_t random_t::next() {
  if (!guard_) return draw();
  xlocker_t<mutex_t> hold(*guard_);
  return draw();
}

d_uint32_t random_t::draw() {
  if (remaining_ == 0) {
    generate();
    remaining_ = block_words;
  }
  return results_[--remaining_];
}

namespace {
// Defined ahead of sysrnd, so it is constructed first and destroyed last.
mutex_t sysrnd_guard;
}  // namespace

random_t sysrnd(&sysrnd_guard);

/*
 * Supplies two interchangeable sets of atomic operations, one built on the compiler's sequentially
 * consistent builtins and one that does plain reads and writes under a single mutex.
 * select_atomics copies one set into the tables through which atomic_t calls. Both sets return the
 * same results, but the mutex does not hold off a processor instruction, so they must not work on
 * one value at the same time.
 */
#include "kern/atomic.h"

#include <pthread.h>

#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

pthread_mutex_t giant_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds the giant lock for one atomic operation.
class giant_hold_t {
 public:
  giant_hold_t() { pthread_mutex_lock(&giant_lock); }
  ~giant_hold_t() { pthread_mutex_unlock(&giant_lock); }
  giant_hold_t(const giant_hold_t&) = delete;
  giant_hold_t& operator=(const giant_hold_t&) = delete;
};

// Addition modulo 2^N without signed overflow.
template <class T>
T wrapping_add(T a, T b) {
  using unsigned_t = typename std::make_unsigned<T>::type;
  // Unsigned arithmetic wraps by definition: for int32_t, 2147483647 + 1 becomes 0x80000000, which
  // converts back to -2147483648.
  return static_cast<T>(static_cast<unsigned_t>(a) + static_cast<unsigned_t>(b));
}

template <class T>
T giant_cas(T* target, T expected, T desired) {
  giant_hold_t hold;
  T found = *target;
  // The caller learns of success by comparing the result with expected: on a value of 5, cas(5, 9)
  // returns 5 and stores 9, while cas(4, 9) returns 5 and stores nothing.
  if (found == expected) *target = desired;
  return found;
}

template <class T>
T giant_xchg(T* target, T value) {
  giant_hold_t hold;
  T previous = *target;
  *target = value;
  return previous;
}

template <class T>
T giant_fetch_add(T* target, T delta) {
  giant_hold_t hold;
  T previous = *target;
  *target = wrapping_add(previous, delta);
  return previous;
}

template <class T>
bool giant_add_test(T* target, T delta) {
  giant_hold_t hold;
  *target = wrapping_add(*target, delta);
  return *target != 0;
}

template <class T>
T cpu_cas(T* target, T expected, T desired) {
  __atomic_compare_exchange_n(target, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;  // on failure the builtin stores the value it found here
}

template <class T>
T cpu_xchg(T* target, T value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// The builtins wrap on overflow (two's complement), unlike plain signed arithmetic.
template <class T>
T cpu_fetch_add(T* target, T delta) {
  return __atomic_fetch_add(target, delta, __ATOMIC_SEQ_CST);
}

template <class T>
bool cpu_add_test(T* target, T delta) {
  return __atomic_add_fetch(target, delta, __ATOMIC_SEQ_CST) != 0;
}

constexpr atomic32_t::ops_t giant32 = {giant_cas<int32_t>, giant_xchg<int32_t>, giant_fetch_add<int32_t>,
                                       giant_add_test<int32_t>};
constexpr atomic64_t::ops_t giant64 = {giant_cas<int64_t>, giant_xchg<int64_t>, giant_fetch_add<int64_t>,
                                       giant_add_test<int64_t>};
constexpr atomic32_t::ops_t cpu32 = {cpu_cas<int32_t>, cpu_xchg<int32_t>, cpu_fetch_add<int32_t>,
                                     cpu_add_test<int32_t>};
constexpr atomic64_t::ops_t cpu64 = {cpu_cas<int64_t>, cpu_xchg<int64_t>, cpu_fetch_add<int64_t>,
                                     cpu_add_test<int64_t>};

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned long eflags_id_bit = 0x200000;

// A processor without CPUID cannot change the ID bit of EFLAGS.
bool eflags_id_bit_toggles() {
  const auto before = __readeflags();
  // Flips the bit, reads the flags back and restores them before judging. If the bit was 0 and
  // reads back as 1, the XOR leaves 0x200000 and the result is true; a bit that stays put leaves
  // 0.
  __writeeflags(before ^ eflags_id_bit);
  const auto after = __readeflags();
  __writeeflags(before);
  return ((before ^ after) & eflags_id_bit) != 0;
}
#endif

}  // namespace

// Copying a constexpr table is constant initialisation, so the giant functions are in place before
// the constructor of a static object can use an atomic.
template <>
atomic32_t::ops_t atomic32_t::tbl = giant32;
template <>
atomic64_t::ops_t atomic64_t::tbl = giant64;
const char* the_atomic_type = "undefined";

bool has_cpuid_cx8() {
#if defined(__x86_64__) || defined(__i386__)
  // This test must come first, since executing CPUID on a processor without it raises an
  // illegal-instruction fault.
  if (!eflags_id_bit_toggles()) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  return (edx & bit_CMPXCHG8B) != 0;
#else
  return false;
#endif
}

void select_atomics(bool force_giant) {
  // Both tables switch together, so the two widths share one implementation. Other architectures
  // end in the giant-locked branch because has_cpuid_cx8 returns false there.
  if (!force_giant && has_cpuid_cx8()) {
    atomic32_t::tbl = cpu32;
    atomic64_t::tbl = cpu64;
    the_atomic_type = "x86 multiprocessor";
    return;
  }
  atomic32_t::tbl = giant32;
  atomic64_t::tbl = giant64;
  the_atomic_type = "giant locked";
}

void init_giant_lock() {
  pthread_mutex_init(&giant_lock, nullptr);
}

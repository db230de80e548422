#pragma once

// Atomic integers. Every operation goes through a class-wide table of four functions, filled once at start-up
// (select_atomics) with either the processor's locked instructions or functions that serialise every atomic
// operation of the process, of both widths, on one mutex. The tables start out giant-locked, so atomics already
// work in static initialisers that run before the start-up.
//
// An exact read is cas(0, 0): it returns the current value and changes nothing. Increments are loops of cas.

#include <cstdint>

class atomic32_t {
 public:
  struct ops_t {
    // Stores desired when the value equals expected; returns the value found before.
    int32_t (*cas)(int32_t* target, int32_t expected, int32_t desired);
    // Stores value; returns the previous value.
    int32_t (*xchg)(int32_t* target, int32_t value);
    // Adds delta modulo 2^32; returns the previous value.
    int32_t (*fetch_add)(int32_t* target, int32_t delta);
    // Adds delta modulo 2^32; returns whether the new value is non-zero.
    bool (*add_test)(int32_t* target, int32_t delta);
  };
  static ops_t tbl;

  explicit atomic32_t(int32_t initial = 0) : value_(initial) {}
  atomic32_t(const atomic32_t&) = delete;
  atomic32_t& operator=(const atomic32_t&) = delete;

  int32_t cas(int32_t expected, int32_t desired) { return tbl.cas(&value_, expected, desired); }
  int32_t xchg(int32_t value) { return tbl.xchg(&value_, value); }
  int32_t fetch_add(int32_t delta) { return tbl.fetch_add(&value_, delta); }
  bool add_test(int32_t delta) { return tbl.add_test(&value_, delta); }

 private:
  alignas(4) int32_t value_;
};

class atomic64_t {
 public:
  struct ops_t {
    int64_t (*cas)(int64_t* target, int64_t expected, int64_t desired);
    int64_t (*xchg)(int64_t* target, int64_t value);
    int64_t (*fetch_add)(int64_t* target, int64_t delta);
    bool (*add_test)(int64_t* target, int64_t delta);
  };
  static ops_t tbl;

  explicit atomic64_t(int64_t initial = 0) : value_(initial) {}
  atomic64_t(const atomic64_t&) = delete;
  atomic64_t& operator=(const atomic64_t&) = delete;

  int64_t cas(int64_t expected, int64_t desired) { return tbl.cas(&value_, expected, desired); }
  int64_t xchg(int64_t value) { return tbl.xchg(&value_, value); }
  int64_t fetch_add(int64_t delta) { return tbl.fetch_add(&value_, delta); }
  bool add_test(int64_t delta) { return tbl.add_test(&value_, delta); }

 private:
  alignas(8) int64_t value_;
};

// "undefined" until select_atomics has run, then "x86 multiprocessor" or "giant locked".
extern const char* the_atomic_type;

// Whether the processor has CPUID and CPUID reports CMPXCHG8B.
bool has_cpuid_cx8();

// Fills both tables: the processor's instructions when has_cpuid_cx8() holds and force_giant is false, else the
// giant-locked functions. Meant for the start-up, before other threads exist: a switch while atomics are in use
// on other threads mixes the two implementations.
void select_atomics(bool force_giant);

// (Re)initialises the giant lock; it is statically initialised, so this only matters to a start-up that wants a
// fresh mutex. Not to be called while any atomic is in use.
void init_giant_lock();

#pragma once

// Atomic integers. Every operation goes through a class-wide table of four functions, filled once at start-up
// (select_atomics) with either the processor's locked instructions or functions that serialise every atomic
// operation of the process, of both widths, on one mutex. The tables start out giant-locked, so atomics already
// work in static initialisers that run before the start-up.
//
// An exact read is cas(0, 0): it returns the current value and changes nothing. Increments are loops of cas.

#include <cstdint>

// One width of atomic integer; T is int32_t or int64_t.
template <class T>
class atomic_t {
 public:
  struct ops_t {
    // Stores desired when the value equals expected; returns the value found before.
    T (*cas)(T* target, T expected, T desired);
    // Stores value; returns the previous value.
    T (*xchg)(T* target, T value);
    // Adds delta modulo 2^N; returns the previous value.
    T (*fetch_add)(T* target, T delta);
    // Adds delta modulo 2^N; returns whether the new value is non-zero.
    bool (*add_test)(T* target, T delta);
  };
  static ops_t tbl;

  explicit atomic_t(T initial = 0) : value_(initial) {}
  atomic_t(const atomic_t&) = delete;
  atomic_t& operator=(const atomic_t&) = delete;

  T cas(T expected, T desired) { return tbl.cas(&value_, expected, desired); }
  T xchg(T value) { return tbl.xchg(&value_, value); }
  T fetch_add(T delta) { return tbl.fetch_add(&value_, delta); }
  bool add_test(T delta) { return tbl.add_test(&value_, delta); }

 private:
  alignas(sizeof(T)) T value_;
};

// Defined (and filled) in atomic.cpp.
template <>
atomic_t<int32_t>::ops_t atomic_t<int32_t>::tbl;
template <>
atomic_t<int64_t>::ops_t atomic_t<int64_t>::tbl;

using atomic32_t = atomic_t<int32_t>;
using atomic64_t = atomic_t<int64_t>;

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

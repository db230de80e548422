#pragma once

// Synchronisation objects over POSIX threads. Every failing call raises from the sync_exception family
// (mutex_exception, condvar_exception) with a fixed text; the object stays as it was (a failed unlock leaves the
// mutex locked). None of the locks is recursive.
//
// Waits take absolute deadlines as time stamps (the wall clock) or intervals from now. The largest value
// (timegap_t::largest_ticks) means "no limit".

#include <pthread.h>

#include "kern/atomic.h"
#include "kern/common.h"
#include "kern/timestamp.h"

class condvar_t;

// Plain pthread mutex.
class mutex_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  mutex_t();
  ~mutex_t() override;

  void xlock();
  void unlock();
  // False when another holder has it.
  bool try_xlock();

 private:
  friend class condvar_t;
  pthread_mutex_t mutex_;
};

// Adaptive mutex: spins briefly before sleeping. The lock of the loggers' hot paths.
class fast_mutex_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  fast_mutex_t();
  ~fast_mutex_t() override;

  void xlock();
  void unlock();
  bool try_xlock();

 private:
  pthread_mutex_t mutex_;
};

// Condition variable on the wall clock. signal wakes every waiter when built with broadcast, else one.
class condvar_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  explicit condvar_t(bool broadcast);
  ~condvar_t() override;

  // The caller holds the mutex.
  void wait(mutex_t& mutex);
  // True when woken, false when the deadline passed. The largest time stamp waits without a limit.
  bool wait(mutex_t& mutex, timestamp_t deadline);
  void signal();

 private:
  pthread_cond_t cond_;
  bool broadcast_;
};

// A condition variable with its mutex. Built with broadcast, signal wakes every waiter.
class condlock_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  explicit condlock_t(bool broadcast = false) : cond(broadcast) {}

  void xlock() { mutex.xlock(); }
  void unlock() { mutex.unlock(); }

  condvar_t cond;
  mutex_t mutex;
};

// Reader/writer lock. Without writer preference a steady stream of readers can keep a writer waiting; with it a
// waiting writer holds back new readers and takes the lock when the last reader leaves. The preference is
// process-wide and set once at start-up, before any thread exists; it is read without a lock.
class rwlock_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  rwlock_t();
  ~rwlock_t() override;

  void slock();
  bool try_slock();
  void xlock();
  bool try_xlock();
  // Releases a shared or the exclusive hold.
  void unlock();

  static void set_write_prefered(bool prefered) { write_prefered = prefered; }
  static bool is_write_prefered() { return write_prefered; }

 private:
  void wake_waiters();

  static bool write_prefered;

  mutex_t guard_;
  condvar_t readers_;  // broadcasts: every waiting reader retries
  condvar_t writers_;  // signals one writer
  int waiting_readers_ = 0;  // guarded by guard_
  int waiting_writers_ = 0;  // guarded by guard_
  int state_ = 0;  // guarded by guard_; > 0 shared holders, -1 held exclusively, 0 free
};

class semaphore_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  explicit semaphore_t(int count);
  ~semaphore_t() override;

  // Counts up and wakes one waiter.
  void post();
  bool try_wait();
  // Takes one unit; false when none came before the deadline. A unit posted as the deadline passes is still taken.
  bool wait(timestamp_t deadline);
  bool wait(timegap_t interval);

 private:
  condlock_t lock_;
  int count_;  // guarded by lock_
};

// An auto-reset event is consumed by the one waiter it releases; a manual-reset event stays signalled, releases
// every waiter and is cleared only by reset.
class event_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  event_t(bool signalled, bool manual_reset);
  ~event_t() override;

  void signal();
  void reset();
  bool try_wait();
  // False when the event was not signalled before the deadline; a signal that arrives as the deadline passes is
  // still seen.
  bool wait(timestamp_t deadline);
  bool wait(timegap_t interval);

 private:
  bool take();

  condlock_t lock_;
  bool signalled_;  // guarded by lock_
  bool manual_reset_;
};

// Counts arrivals: every size-th signal posts one unit to the semaphore the parties wait on.
class barrier_t : public virtual noncopyable_t, public virtual if_root_t {
 public:
  // Raises BUG_exception for a size of 0.
  explicit barrier_t(d_uint64_t size);

  void signal();
  // Takes one posted unit, waiting at most the interval.
  bool wait(timegap_t interval);

 private:
  d_uint64_t size_;
  atomic64_t counter_;
  semaphore_t posted_;
};

// Holds T exclusively for its lifetime (T: mutex_t, fast_mutex_t, rwlock_t, condlock_t).
template <class T>
class xlocker_t : public virtual noncopyable_t {
 public:
  explicit xlocker_t(T& lock) : lock_(lock) { lock_.xlock(); }
  ~xlocker_t() { lock_.unlock(); }

 private:
  T& lock_;
};

// Holds T shared for its lifetime.
template <class T>
class slocker_t : public virtual noncopyable_t {
 public:
  explicit slocker_t(T& lock) : lock_(lock) { lock_.slock(); }
  ~slocker_t() { lock_.unlock(); }

 private:
  T& lock_;
};

/*
 * Implements the locks and waiting objects on pthread mutexes and condition variables. The
 * reader/writer lock, semaphore and event share one pattern: state is changed under an internal
 * mutex, and waiters recheck that state in a loop after each wake-up. Interval waits are turned
 * into an absolute deadline once, so repeated wake-ups do not extend them. The barrier adds an
 * atomic counter in front of a semaphore.
 */
#include "kern/sync.h"

#include <cerrno>

#include "kern/callstack.h"
#include "kern/exception.h"

namespace {

// Keeps a waiting count right also when the wait throws.
class waiting_count_t {
 public:
  // Both changes happen under the lock's guard: the object is created after the guard is taken,
  // and a condition wait holds the mutex again by the time it returns.
  explicit waiting_count_t(int& count) : count_(count) { ++count_; }
  ~waiting_count_t() { --count_; }
  waiting_count_t(const waiting_count_t&) = delete;
  waiting_count_t& operator=(const waiting_count_t&) = delete;

 private:
  int& count_;
};

// Releases a pthread mutex attribute object on every path once it exists.
class mutexattr_holder_t {
 public:
  mutexattr_holder_t() {
    // If this raises, the destructor does not run, so destroy only ever sees an initialised
    // attribute.
    if (pthread_mutexattr_init(&attr_) != 0) {
      KERN_RAISE(mutex_exception, "cannot initialize fast mutex attribute");
    }
  }
  ~mutexattr_holder_t() { pthread_mutexattr_destroy(&attr_); }
  mutexattr_holder_t(const mutexattr_holder_t&) = delete;
  mutexattr_holder_t& operator=(const mutexattr_holder_t&) = delete;

  pthread_mutexattr_t* get() { return &attr_; }

 private:
  pthread_mutexattr_t attr_;
};

// The absolute wall-clock time of a deadline; deadlines before 1970 are the epoch itself.
struct timespec to_timespec(timestamp_t deadline) {
  const timegap_t since_epoch = deadline - timestamp_t(timestamp_t::from_time_t, 0);
  struct timespec result = {0, 0};
  // A zero time lies in the past, so the timed wait reports a timeout instead of rejecting a
  // negative time.
  if (since_epoch.ticks <= 0) return result;
  result.tv_sec = static_cast<time_t>(since_epoch.get(timegap_t::second, 0));
  // The fraction arrives in units of 10 ns: 25000000 of them become 250000000 ns, a quarter of a
  // second.
  result.tv_nsec = static_cast<long>(since_epoch.get(timegap_t::tick, 8) * 10);
  return result;
}

// The deadline an interval from now gives; intervals reaching past the largest time stamp mean no limit.
timestamp_t deadline_after(timegap_t interval) {
  const timestamp_t now;
  // Compares by subtraction because adding first could overflow. If the largest value were 100,
  // with now at 70 and an interval of 40, then 70 > 60 selects the unlimited deadline. A negative
  // interval skips the test and gives a deadline already past.
  if (interval.ticks > 0 && now.ticks > timegap_t::largest_ticks - interval.ticks) {
    return timestamp_t::from_ticks(timestamp_t::largest_ticks);
  }
  return now + interval;
}

}  // namespace

mutex_t::mutex_t() {
  if (pthread_mutex_init(&mutex_, nullptr) != 0) KERN_RAISE(mutex_exception, "cannot initialize mutex");
}

mutex_t::~mutex_t() {
  pthread_mutex_destroy(&mutex_);
}

void mutex_t::xlock() {
  if (pthread_mutex_lock(&mutex_) != 0) KERN_RAISE(mutex_exception, "cannot lock mutex");
}

void mutex_t::unlock() {
  if (pthread_mutex_unlock(&mutex_) != 0) KERN_RAISE(mutex_exception, "cannot unlock mutex");
}

bool mutex_t::try_xlock() {
  const int rc = pthread_mutex_trylock(&mutex_);
  if (rc == 0) return true;
  // EBUSY is the ordinary "held elsewhere" answer; other codes are errors and raise.
  if (rc == EBUSY) return false;
  KERN_RAISE(mutex_exception, "cannot try to lock mutex");
}

fast_mutex_t::fast_mutex_t() {
  KERN_CATCH_POINT();
  mutexattr_holder_t attr;
  if (pthread_mutexattr_settype(attr.get(), PTHREAD_MUTEX_ADAPTIVE_NP) != 0) {
    KERN_RAISE(mutex_exception, "cannot set fast mutex adaptive attribute");
  }
  // The mutex does not depend on the attribute object after this call, so the holder may destroy
  // it on return.
  if (pthread_mutex_init(&mutex_, attr.get()) != 0) KERN_RAISE(mutex_exception, "cannot initialize fast mutex");
}

fast_mutex_t::~fast_mutex_t() {
  pthread_mutex_destroy(&mutex_);
}

void fast_mutex_t::xlock() {
  KERN_CATCH_POINT();
  if (pthread_mutex_lock(&mutex_) != 0) KERN_RAISE(mutex_exception, "cannot lock fast mutex");
}

void fast_mutex_t::unlock() {
  KERN_CATCH_POINT();
  if (pthread_mutex_unlock(&mutex_) != 0) KERN_RAISE(mutex_exception, "cannot unlock fast mutex");
}

bool fast_mutex_t::try_xlock() {
  KERN_CATCH_POINT();
  const int rc = pthread_mutex_trylock(&mutex_);
  if (rc == 0) return true;
  if (rc == EBUSY) return false;
  KERN_RAISE(mutex_exception, "cannot try to lock fast mutex");
}

condvar_t::condvar_t(bool broadcast) : broadcast_(broadcast) {
  if (pthread_cond_init(&cond_, nullptr) != 0) {
    KERN_RAISE(condvar_exception, "cannot initialize conditional variable");
  }
}

condvar_t::~condvar_t() {
  KERN_CATCH_POINT();
  pthread_cond_destroy(&cond_);
}

void condvar_t::wait(mutex_t& mutex) {
  // Releases the mutex while sleeping and takes it back before returning. Wake-ups can be
  // spurious, so callers must retest their condition.
  if (pthread_cond_wait(&cond_, &mutex.mutex_) != 0) {
    KERN_RAISE(condvar_exception, "cannot wait on conditional variable");
  }
}

bool condvar_t::wait(mutex_t& mutex, timestamp_t deadline) {
  KERN_CATCH_POINT();
  // The "no limit" stamp is handled before conversion and never reaches to_timespec.
  if (deadline.ticks == timestamp_t::largest_ticks) {
    const int rc = pthread_cond_wait(&cond_, &mutex.mutex_);
    if (rc != 0) KERN_RAISE(condvar_exception, "pthread_cond_%swait retcode %d", "", rc);
    return true;
  }
  const struct timespec until = to_timespec(deadline);
  const int rc = pthread_cond_timedwait(&cond_, &mutex.mutex_, &until);
  if (rc == 0) return true;
  // The mutex is held again after a timeout too, so the caller can still inspect its state.
  if (rc == ETIMEDOUT) return false;
  KERN_RAISE(condvar_exception, "pthread_cond_%swait retcode %d", "timed", rc);
}

void condvar_t::signal() {
  KERN_CATCH_POINT();
  const int rc = broadcast_ ? pthread_cond_broadcast(&cond_) : pthread_cond_signal(&cond_);
  if (rc != 0) KERN_RAISE(condvar_exception, "cannot %s conditional variable", broadcast_ ? "broadcast" : "signal");
}

bool rwlock_t::write_prefered = false;

rwlock_t::rwlock_t() : readers_(true), writers_(false) {
  KERN_CATCH_POINT();
}

rwlock_t::~rwlock_t() = default;

void rwlock_t::slock() {
  KERN_CATCH_POINT();
  xlocker_t<mutex_t> hold(guard_);
  // With writer preference, a waiting writer also blocks new readers. A thread that already holds
  // the lock shared must therefore not take it again: it would wait for the writer, which waits
  // for it.
  while (state_ < 0 || (write_prefered && waiting_writers_ > 0)) {
    waiting_count_t waiting(waiting_readers_);
    readers_.wait(guard_);
  }
  ++state_;
}

bool rwlock_t::try_slock() {
  KERN_CATCH_POINT();
  xlocker_t<mutex_t> hold(guard_);
  if (state_ < 0 || (write_prefered && waiting_writers_ > 0)) return false;
  ++state_;
  return true;
}

void rwlock_t::xlock() {
  KERN_CATCH_POINT();
  xlocker_t<mutex_t> hold(guard_);
  // On a retry the waiting count drops and rises again without guard_ being released in between,
  // so readers do not see a gap in which no writer waits.
  while (state_ != 0) {
    waiting_count_t waiting(waiting_writers_);
    writers_.wait(guard_);
  }
  state_ = -1;
}

bool rwlock_t::try_xlock() {
  KERN_CATCH_POINT();
  xlocker_t<mutex_t> hold(guard_);
  if (state_ != 0) return false;
  state_ = -1;
  return true;
}

void rwlock_t::unlock() {
  KERN_CATCH_POINT();
  xlocker_t<mutex_t> hold(guard_);
  // With three readers, state_ goes 3, 2, 1, 0 over their unlocks, and only the last one makes
  // room for a writer.
  if (state_ > 0) {
    --state_;
  } else if (state_ == -1) {
    state_ = 0;
  }
  wake_waiters();
}

// Called under guard_.
void rwlock_t::wake_waiters() {
  // While a preferred writer waits, readers are not woken, since slock would send them back to
  // sleep; the writer is signalled only once the lock is free.
  if (write_prefered && waiting_writers_ > 0) {
    if (state_ == 0) writers_.signal();
    return;
  }
  // Without that preference waiting readers go first. A writer passed over here gets its signal
  // from a later unlock that finds no reader waiting and the lock free.
  if (waiting_readers_ > 0) {
    readers_.signal();
    return;
  }
  if (waiting_writers_ > 0 && state_ == 0) writers_.signal();
}

semaphore_t::semaphore_t(int count) : count_(count) {
  KERN_CATCH_POINT();
}

semaphore_t::~semaphore_t() {
  KERN_CATCH_POINT();
}

void semaphore_t::post() {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  ++count_;
  lock_.cond.signal();
}

bool semaphore_t::try_wait() {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  // The count may start below zero: a semaphore built with -1 needs two posts before a wait
  // succeeds.
  if (count_ <= 0) return false;
  --count_;
  return true;
}

bool semaphore_t::wait(timestamp_t deadline) {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  while (count_ <= 0) {
    if (!lock_.cond.wait(lock_.mutex, deadline)) break;
  }
  // The count decides the result, not the reason the loop ended.
  if (count_ <= 0) return false;
  --count_;
  return true;
}

bool semaphore_t::wait(timegap_t interval) {
  KERN_CATCH_POINT();
  return wait(deadline_after(interval));
}

event_t::event_t(bool signalled, bool manual_reset)
    : lock_(manual_reset), signalled_(signalled), manual_reset_(manual_reset) {
  KERN_CATCH_POINT();
}

event_t::~event_t() {
  KERN_CATCH_POINT();
}

void event_t::signal() {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  // Signals do not add up: two of them before any wait on an auto-reset event release a single
  // waiter.
  signalled_ = true;
  lock_.cond.signal();
}

void event_t::reset() {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  signalled_ = false;
}

// Called under lock_.
bool event_t::take() {
  if (!signalled_) return false;
  if (!manual_reset_) signalled_ = false;
  return true;
}

bool event_t::try_wait() {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  return take();
}

bool event_t::wait(timestamp_t deadline) {
  KERN_CATCH_POINT();
  xlocker_t<condlock_t> hold(lock_);
  while (!signalled_) {
    if (!lock_.cond.wait(lock_.mutex, deadline)) break;
  }
  return take();
}

bool event_t::wait(timegap_t interval) {
  KERN_CATCH_POINT();
  return wait(deadline_after(interval));
}

barrier_t::barrier_t(d_uint64_t size) : size_(size), counter_(0), posted_(0) {
  KERN_CATCH_POINT();
  // signal divides by the size, so zero has to be refused here.
  if (size == 0) KERN_RAISE(BUG_exception, "barrier size must not be 0");
}

void barrier_t::signal() {
  KERN_CATCH_POINT();
  // Exchanging 0 for 0 changes nothing and serves as an atomic read.
  int64_t seen = counter_.cas(0, 0);
  for (;;) {
    const auto next = static_cast<int64_t>((static_cast<d_uint64_t>(seen) + 1) % size_);
    // The exchange succeeds only if the counter still holds seen; otherwise the loop retries from
    // the value found. With size 3 the counter runs 0, 1, 2, 0.
    const int64_t found = counter_.cas(seen, next);
    if (found == seen) {
      // Only the thread whose exchange wrapped the counter to 0 posts, so a full round yields one
      // unit, which lets one wait through.
      if (next == 0) posted_.post();
      return;
    }
    seen = found;
  }
}

bool barrier_t::wait(timegap_t interval) {
  KERN_CATCH_POINT();
  return posted_.wait(interval);
}

#pragma once

// Time limits of the IPC library's blocking operations: a relative time-out (QuTimeout), an absolute time
// (QuTime) and a deadline (QuDeadline). Plain values: no locks, no resources; an object is not shared between
// threads without outside locking.

#include <sys/time.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>
#include <utility>

namespace quelt {
namespace base {

// Milliseconds, or infinite. Finite values lie in 0..kMaxMilliseconds; comparisons read the stored value as
// unsigned, so infinite is greater than every finite time-out.
class QuTimeout {
 public:
  enum Unit { kSeconds = 0, kMilliseconds = 1 };
  static const uint32_t kMaxMilliseconds = 14400000;  // 4 hours

  // Infinite. constexpr, so that kTimeoutInfinite is ready before any dynamic initialization uses it.
  constexpr QuTimeout() : value_(0xFFFFFFFFu) {}
  // A negative value is infinite (the unit is then not looked at); an invalid unit throws QuParameterError.
  // Finite results above 4 hours are clamped to 4 hours.
  QuTimeout(int value, int unit);
  QuTimeout(const QuTimeout&) = default;
  QuTimeout& operator=(const QuTimeout&) = default;
  virtual ~QuTimeout();

  // The constructor's rules on an existing object.
  virtual void Set(int value, int unit);
  // -1 when infinite; seconds are truncated. Throws QuParameterError for an invalid unit.
  virtual int AsUnit(int unit) const;
  // Null for a null argument and for infinite (the structure then holds {-1, -1}); otherwise fills and returns it.
  virtual struct timeval* AsTimeval(struct timeval* tv) const;
  // "inf", "0 ms", " 250 ms", "1 h  30 m 500 ms".
  virtual std::string ToString() const;
  virtual bool IsInfinite() const;
  virtual QuTimeout& operator+=(const QuTimeout& other);
  // Floors at 0: an infinite right operand gives 0.
  virtual QuTimeout& operator-=(const QuTimeout& other);
  virtual bool operator<(const QuTimeout& other) const { return value_ < other.value_; }
  virtual bool operator>(const QuTimeout& other) const { return value_ > other.value_; }
  virtual bool operator<=(const QuTimeout& other) const { return value_ <= other.value_; }
  virtual bool operator>=(const QuTimeout& other) const { return value_ >= other.value_; }
  virtual bool operator==(const QuTimeout& other) const { return value_ == other.value_; }
  virtual bool operator!=(const QuTimeout& other) const { return value_ != other.value_; }
  virtual void Clamp();

  // Positive infinity when infinite.
  boost::posix_time::time_duration AsDuration() const;

 private:
  uint32_t value_;  // 0xFFFFFFFF is infinite
};

// Seconds and nanoseconds since the epoch (UTC), or undefined ("never"): the undefined time is later than every
// defined time.
class QuTime {
 public:
  typedef std::pair<int64_t, int32_t> raw_t;

  QuTime();                                   // now
  explicit QuTime(const QuTimeout& timeout);  // now + timeout; infinite gives undefined
  QuTime(int64_t seconds, int32_t nanoseconds);
  QuTime(const QuTime&) = default;
  QuTime& operator=(const QuTime&) = default;
  virtual ~QuTime();

  // This time minus now: 0 when passed, infinite when undefined, at most 4 hours.
  virtual QuTimeout TimeLeft() const;
  // Local time "YYYY-MM-DD hh:mm:ss.<ms>" (milliseconds without leading zeros), or "undefined".
  virtual std::string ToString() const;
  virtual const raw_t& RawValue() const { return raw_; }
  virtual bool IsUndefined() const;
  virtual void SetNow();
  // An infinite time-out makes the time undefined.
  virtual QuTime& operator+=(const QuTimeout& timeout);
  virtual QuTime& operator-=(const QuTimeout& timeout);
  // Infinite when this is undefined; 0 when the other is undefined or later.
  virtual QuTimeout operator-(const QuTime& other) const;
  virtual bool operator<(const QuTime& other) const;
  virtual bool operator>(const QuTime& other) const { return other < *this; }
  virtual bool operator<=(const QuTime& other) const { return !(other < *this); }
  virtual bool operator>=(const QuTime& other) const { return !(*this < other); }
  virtual bool operator==(const QuTime& other) const { return raw_ == other.raw_; }
  virtual bool operator!=(const QuTime& other) const { return raw_ != other.raw_; }
  // Carries whole seconds so that the nanoseconds lie in 0..999,999,999.
  virtual void Normalize();
  virtual void SetUndefined();

 private:
  raw_t raw_;
};

QuTime operator+(const QuTime& time, const QuTimeout& timeout);
QuTime operator+(const QuTimeout& timeout, const QuTime& time);

// The deadline of a blocking operation. A deadline that has passed stays passed (its TimeLeft is 0); only the
// undefined deadline never expires.
class QuDeadline : public QuTime {
 public:
  explicit QuDeadline(const QuTimeout& timeout) : QuTime(timeout) {}
  QuDeadline(const QuDeadline&) = default;
  QuDeadline& operator=(const QuDeadline&) = default;
  ~QuDeadline() override;
};

extern const QuTimeout kTimeoutInfinite;
extern const QuTimeout kTimeoutNowait;
extern const QuTimeout kTimeoutMax;
extern const QuDeadline kDeadlineInfinite;

}  // namespace base
}  // namespace quelt

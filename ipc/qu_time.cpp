/*
 * Turns relative time-outs into absolute times and back, so that a blocking operation can fix its
 * end once and later ask how much is left. A time-out is held as capped milliseconds, with one
 * reserved value for infinite. Adding it to the current time gives a normalized pair of seconds
 * and nanoseconds, and infinite becomes the undefined pair. Subtracting two times leads back to a
 * time-out, with undefined turning into infinite again.
 */
#include "ipc/qu_time.h"

#include <time.h>

#include "ipc/qu_exception.h"

namespace quelt {
namespace base {

namespace {

// Must stay equal to the literal in the header's default constructor, since IsInfinite recognizes
// that value alone.
const uint32_t kInfiniteValue = 0xFFFFFFFFu;
const int64_t kNanosPerSecond = 1000000000;
const int64_t kNanosPerMilli = 1000000;

bool IsValidUnit(int unit) { return unit == QuTimeout::kSeconds || unit == QuTimeout::kMilliseconds; }

void AppendPart(std::string& text, uint32_t number, const char* before, const char* after) {
  if (number == 0) return;
  text += before;
  text += std::to_string(number);
  text += after;
}

}  // namespace

QuTimeout::QuTimeout(int value, int unit) : value_(kInfiniteValue) { Set(value, unit); }

QuTimeout::~QuTimeout() = default;

void QuTimeout::Set(int value, int unit) {
  if (value < 0) {
    value_ = kInfiniteValue;
    return;
  }
  if (!IsValidUnit(unit)) {
    value_ = static_cast<uint32_t>(value);
    throw QuParameterError("Timeout::Set", "Unit", std::to_string(unit));
  }
  // Widened before multiplying, as a large count of seconds times 1000 overflows an int. 20,000 s
  // becomes 20,000,000 ms and is then cut to 14,400,000.
  const int64_t millis = unit == kSeconds ? static_cast<int64_t>(value) * 1000 : value;
  value_ = millis > kMaxMilliseconds ? kMaxMilliseconds : static_cast<uint32_t>(millis);
}

int QuTimeout::AsUnit(int unit) const {
  if (!IsValidUnit(unit)) throw QuParameterError("Timeout::AsUnit", "Unit", std::to_string(unit));
  if (IsInfinite()) return -1;
  return static_cast<int>(unit == kSeconds ? value_ / 1000 : value_);
}

struct timeval* QuTimeout::AsTimeval(struct timeval* tv) const {
  if (tv == nullptr) return nullptr;
  tv->tv_sec = -1;
  tv->tv_usec = -1;
  // Null suits select(), which takes a null time-out as waiting without limit. A finite 1500 ms
  // gives {1, 500000}.
  if (IsInfinite()) return nullptr;
  tv->tv_sec = value_ / 1000;
  tv->tv_usec = (value_ % 1000) * 1000;
  return tv;
}

std::string QuTimeout::ToString() const {
  if (IsInfinite()) return "inf";
  // Zero needs its own text because AppendPart skips zero parts and would leave the string empty.
  if (value_ == 0) return "0 ms";
  std::string text;
  // 5,400,500 ms gives 1 h, 30 m, no seconds and 500 ms. The hour part ends with a space and the
  // minute part begins with one, hence the double space between them.
  AppendPart(text, value_ / 3600000, "", " h ");
  AppendPart(text, value_ % 3600000 / 60000, " ", " m");
  AppendPart(text, value_ % 60000 / 1000, " ", " s");
  AppendPart(text, value_ % 1000, " ", " ms");
  return text;
}

bool QuTimeout::IsInfinite() const { return value_ == kInfiniteValue; }

QuTimeout& QuTimeout::operator+=(const QuTimeout& other) {
  value_ += other.value_;
  Clamp();
  return *this;
}

QuTimeout& QuTimeout::operator-=(const QuTimeout& other) {
  // Compared first because the unsigned difference would wrap: 100 - 250 must give 0, not a huge
  // value.
  value_ = value_ < other.value_ ? 0 : value_ - other.value_;
  Clamp();
  return *this;
}

void QuTimeout::Clamp() {
  if (value_ > kMaxMilliseconds) value_ = kMaxMilliseconds;
}

boost::posix_time::time_duration QuTimeout::AsDuration() const {
  if (IsInfinite()) return boost::posix_time::pos_infin;
  return boost::posix_time::milliseconds(value_);
}

QuTime::QuTime() : raw_(0, 0) { SetNow(); }

QuTime::QuTime(const QuTimeout& timeout) : raw_(0, 0) {
  SetNow();
  QuTime::operator+=(timeout);
}

QuTime::QuTime(int64_t seconds, int32_t nanoseconds) : raw_(seconds, nanoseconds) { QuTime::Normalize(); }

QuTime::~QuTime() = default;

QuTimeout QuTime::TimeLeft() const { return *this - QuTime(); }

std::string QuTime::ToString() const {
  if (IsUndefined()) return "undefined";
  const time_t seconds = static_cast<time_t>(raw_.first);
  struct tm local;
  char buffer[64];
  if (localtime_r(&seconds, &local) == nullptr) return "undefined";
  if (strftime(buffer, sizeof(buffer), "%F %H:%M:%S", &local) == 0) return "undefined";
  return std::string(buffer) + "." + std::to_string(raw_.second / kNanosPerMilli);
}

// Normalize leaves no negative nanoseconds in a defined time, so its results cannot be mistaken
// for this pair.
bool QuTime::IsUndefined() const { return raw_.first == -1 && raw_.second == -1; }

void QuTime::SetNow() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  raw_.first = now.tv_sec;
  raw_.second = static_cast<int32_t>(now.tv_usec * 1000);
}

QuTime& QuTime::operator+=(const QuTimeout& timeout) {
  if (timeout.IsInfinite()) {
    SetUndefined();
    return *this;
  }
  const int millis = timeout.AsUnit(QuTimeout::kMilliseconds);
  raw_.first += millis / 1000;
  // Fits in 32 bits while the stored nanoseconds are normalized: at most 999,999,999 +
  // 999,000,000, below 2,147,483,647.
  raw_.second += static_cast<int32_t>(millis % 1000 * kNanosPerMilli);
  Normalize();
  return *this;
}

QuTime& QuTime::operator-=(const QuTimeout& timeout) {
  if (timeout.IsInfinite()) {
    SetUndefined();
    return *this;
  }
  const int millis = timeout.AsUnit(QuTimeout::kMilliseconds);
  raw_.first -= millis / 1000;
  raw_.second -= static_cast<int32_t>(millis % 1000 * kNanosPerMilli);
  Normalize();
  return *this;
}

QuTimeout QuTime::operator-(const QuTime& other) const {
  if (IsUndefined()) return kTimeoutInfinite;
  if (other.IsUndefined()) return kTimeoutNowait;
  // The nanosecond difference may be negative and then takes back part of the seconds: 5 s 200 ms
  // minus 4 s 900 ms is 1000 - 700 = 300 ms.
  const int64_t millis =
      (raw_.first - other.raw_.first) * 1000 + (static_cast<int64_t>(raw_.second) - other.raw_.second) / kNanosPerMilli;
  if (millis <= 0) return kTimeoutNowait;
  return millis > QuTimeout::kMaxMilliseconds ? kTimeoutMax
                                              : QuTimeout(static_cast<int>(millis), QuTimeout::kMilliseconds);
}

bool QuTime::operator<(const QuTime& other) const {
  // Tested before the other operand so that two undefined times are not less than each other. The
  // plain pair comparison would put (-1, -1) before present times.
  if (IsUndefined()) return false;
  if (other.IsUndefined()) return true;
  return raw_ < other.raw_;
}

void QuTime::Normalize() {
  // Without this return the undefined pair would turn into the defined time (-2, 999999999).
  if (IsUndefined()) return;
  int64_t nanos = raw_.second;
  int64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: (10, -250000000)
  // becomes (9, 750000000).
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  raw_.first += carry;
  raw_.second = static_cast<int32_t>(nanos);
}

void QuTime::SetUndefined() { raw_ = raw_t(-1, -1); }

QuTime operator+(const QuTime& time, const QuTimeout& timeout) {
  QuTime sum(time);
  sum += timeout;
  return sum;
}

QuTime operator+(const QuTimeout& timeout, const QuTime& time) { return time + timeout; }

QuDeadline::~QuDeadline() = default;

const QuTimeout kTimeoutInfinite;
const QuTimeout kTimeoutNowait(0, QuTimeout::kMilliseconds);
const QuTimeout kTimeoutMax(static_cast<int>(QuTimeout::kMaxMilliseconds), QuTimeout::kMilliseconds);
// Built from kTimeoutInfinite, so the constructor's addition replaces the current time with the
// undefined one.
const QuDeadline kDeadlineInfinite(kTimeoutInfinite);

}  // namespace base
}  // namespace quelt

#include "kern/log_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace log_guard_n {

namespace {

constexpr int64_t nanoseconds_per_hour = 3600LL * 1000 * 1000 * 1000;
// The time a byte of budget takes to come back.
constexpr int64_t nanoseconds_per_byte = nanoseconds_per_hour / bytes_per_hour;
constexpr int64_t burst_time = burst_bytes * nanoseconds_per_byte;

int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<clock_t> clock_in_use{&steady_now};

thread_local line_site_t* outermost = nullptr;

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a cut after count bytes falls back to so as not to split a UTF-8 sequence (of at most four bytes); text
// that is no UTF-8 there is cut where it stands.
size_t utf8_boundary(const std::string& text, size_t count) {
  for (size_t cut = count; cut > 0 && count - cut < 4; --cut)
    if (!is_continuation(text[cut])) return cut;
  return count;
}

std::string escaped(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (!is_control(byte)) {
      out += c;
      continue;
    }
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
  }
  return out;
}

void cut(std::string& body, size_t room) {
  char mark[64];
  snprintf(mark, sizeof(mark), cut_mark, body.size());
  const size_t mark_length = strlen(mark);
  const size_t kept = room > mark_length ? utf8_boundary(body, room - mark_length) : 0;
  body.resize(kept);
  body += mark;
}

}  // namespace

size_t site_limit_t::key_hash_t::operator()(const key_t& key) const {
  return std::hash<const void*>()(key.site) ^ (std::hash<const void*>()(key.format) * 0x9E3779B97F4A7C15ULL);
}

site_limit_t::bucket_t& site_limit_t::bucket_of(const key_t& key) {
  const auto found = buckets_.find(key);
  if (found != buckets_.end()) return found->second;
  if (buckets_.size() >= max_sites) return shared_;
  return buckets_[key];
}

verdict_t site_limit_t::admit(const void* site, const void* format, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket_t& bucket = bucket_of(key_t{site, format});
  if (bucket.paid_at - now > burst_time) {
    ++bucket.suppressed;
    return verdict_t{false, 0};
  }
  const verdict_t verdict{true, bucket.suppressed};
  bucket.suppressed = 0;
  return verdict;
}

void site_limit_t::charge(const void* site, const void* format, size_t bytes, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket_t& bucket = bucket_of(key_t{site, format});
  bucket.paid_at = std::max(bucket.paid_at, now) + static_cast<int64_t>(bytes) * nanoseconds_per_byte;
}

site_limit_t& limit() {
  static site_limit_t process_limit;
  return process_limit;
}

line_site_t::line_site_t(const void* site) noexcept : site_(site), outer_(outermost == nullptr) {
  if (outer_) outermost = this;
}

line_site_t::~line_site_t() {
  if (outer_) outermost = nullptr;
}

const void* line_site_t::current() { return outermost ? outermost->site_ : nullptr; }

shared_line_t::shared_line_t() noexcept {
  if (!outermost) return;
  if (outermost->sharing_++ == 0) outermost->decided_ = false;
}

shared_line_t::~shared_line_t() {
  if (outermost) --outermost->sharing_;
}

verdict_t admit(const void* format, bool limited) {
  line_site_t* const line = outermost;
  if (!line) return verdict_t{true, 0};
  if (line->sharing_ > 0 && line->decided_) return line->verdict_;
  line->decided_ = true;
  line->charged_ = !limited;  // a tracing level's line is not paid for
  line->format_ = format;
  line->verdict_ = limited ? limit().admit(line->site_, format, now()) : verdict_t{true, 0};
  return line->verdict_;
}

void charge(size_t bytes) {
  line_site_t* const line = outermost;
  if (!line || !line->decided_ || line->charged_) return;
  line->charged_ = true;
  limit().charge(line->site_, line->format_, bytes, now());
}

void clean_line(std::string& line, size_t limit) {
  const bool ends = !line.empty() && line.back() == '\n';
  const size_t body_length = line.size() - (ends ? 1 : 0);
  const auto body_end = line.begin() + static_cast<std::ptrdiff_t>(body_length);
  const bool raw = std::any_of(line.begin(), body_end, [](char c) { return is_control(static_cast<unsigned char>(c)); });
  if (!raw && line.size() <= limit) return;
  std::string body = raw ? escaped(line.substr(0, body_length)) : line.substr(0, body_length);
  const size_t room = limit - (ends ? 1 : 0);
  if (body.size() > room) cut(body, room);
  if (ends) body += '\n';
  line.swap(body);
}

std::string suppressed_text(uint64_t count) {
  return "[Logger] " + std::to_string(count) + " lines from the call site of the next one were suppressed";
}

int64_t now() { return clock_in_use.load(std::memory_order_relaxed)(); }

void set_clock(clock_t clock) { clock_in_use.store(clock ? clock : &steady_now, std::memory_order_relaxed); }

}  // namespace log_guard_n

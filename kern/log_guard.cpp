#include "kern/log_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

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

// FNV-1a: a text's hash that does not depend on where the text lies, so that every copy of one literal (one for
// each translation unit, or merged by the linker) names the same budget.
uint64_t hash_text(const char* text, uint64_t hash = 0xcbf29ce484222325ULL) {
  if (!text) return hash;
  for (; *text; ++text) hash = (hash ^ static_cast<unsigned char>(*text)) * 0x100000001b3ULL;
  return hash;
}

uint64_t mix(uint64_t hash, uint64_t value) { return (hash ^ value) * 0x9E3779B97F4A7C15ULL + (hash >> 29); }

uint64_t key_hash(const line_key_t& key, const char* format) {
  uint64_t hash = static_cast<uint64_t>(key.by);
  switch (key.by) {
    case line_key_t::by_t::place:
      hash = mix(hash_text(key.place.file, hash), key.place.line);
      break;
    case line_key_t::by_t::kind:
      hash = mix(mix(hash, reinterpret_cast<uintptr_t>(key.kind)), key.number);
      break;
    case line_key_t::by_t::subject:
      return mix(hash_text(key.label.c_str(), hash), reinterpret_cast<uintptr_t>(key.kind));
    case line_key_t::by_t::format:
    case line_key_t::by_t::limited:
      break;
  }
  return mix(hash, hash_text(format));
}

std::string count_text(const line_key_t& key, uint64_t count, bool shared) {
  const std::string number = std::to_string(count);
  if (key.by != line_key_t::by_t::subject) {
    return "[Logger] " + number + " lines from the call site of the next one were suppressed";
  }
  const char* const others = static_cast<const subject_kind_t*>(key.kind)->others;
  return "[Logger] " + number + " lines of " + (shared ? std::string(others) : key.label) + " were suppressed";
}

// What a byte or a UTF-8 sequence at the start of text (length bytes left) looks like in a line.
enum class unit_t { plain, escaped, backslash };

// The length of the well-formed UTF-8 sequence at text, 0 when none starts there.
size_t utf8_length(const unsigned char* text, size_t left) {
  const unsigned char lead = text[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if ((text[i] & 0xC0) != 0x80) return 0;
  return length;
}

// The C1 controls and the bidirectional controls, which a terminal or a viewer acts on instead of showing.
bool is_hidden_control(const unsigned char* text, size_t length) {
  if (length == 2) return text[0] == 0xC2 && text[1] <= 0x9F;
  if (length != 3 || text[0] != 0xE2) return false;
  if (text[1] == 0x80) return text[2] == 0x8E || text[2] == 0x8F || (text[2] >= 0xAA && text[2] <= 0xAE);
  return text[1] == 0x81 && text[2] >= 0xA6 && text[2] <= 0xA9;
}

bool is_raw_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F); }

// The unit at text: its length in bytes and how it is written.
std::pair<size_t, unit_t> unit_at(const unsigned char* text, size_t left) {
  if (text[0] == '\\') return {1, unit_t::backslash};
  if (text[0] < 0x80) return {1, is_raw_control(text[0]) ? unit_t::escaped : unit_t::plain};
  const size_t length = utf8_length(text, left);
  if (length == 0) return {1, is_raw_control(text[0]) ? unit_t::escaped : unit_t::plain};
  return {length, is_hidden_control(text, length) ? unit_t::escaped : unit_t::plain};
}

size_t written_length(const std::pair<size_t, unit_t>& unit) {
  switch (unit.second) {
    case unit_t::escaped:
      return unit.first * 4;
    case unit_t::backslash:
      return 2;
    case unit_t::plain:
      break;
  }
  return unit.first;
}

void append_unit(std::string& out, const unsigned char* text, const std::pair<size_t, unit_t>& unit) {
  static const char hex[] = "0123456789abcdef";
  if (unit.second == unit_t::backslash) {
    out += "\\\\";
    return;
  }
  for (size_t i = 0; i < unit.first; ++i) {
    if (unit.second == unit_t::plain) {
      out += static_cast<char>(text[i]);
      continue;
    }
    out += "\\x";
    out += hex[text[i] >> 4];
    out += hex[text[i] & 0x0F];
  }
}

// Whether a byte may need more than itself in a line: a control, a backslash, or the start of a sequence.
bool needs_care(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || byte == '\\' || byte >= 0x80;
}

// The body written into room bytes: whole units while they fit; when the whole does not, the units that leave room
// for the cut mark, then the mark.
std::string written_body(const std::string& line, size_t body_length, size_t room) {
  char mark[64];
  snprintf(mark, sizeof(mark), cut_mark, body_length);
  const size_t mark_length = strlen(mark);
  const size_t room_before_mark = room > mark_length ? room - mark_length : 0;
  const unsigned char* const text = reinterpret_cast<const unsigned char*>(line.data());
  std::string out;
  out.reserve(std::min(body_length + 16, room));
  size_t kept = 0;
  for (size_t at = 0; at < body_length;) {
    const std::pair<size_t, unit_t> unit = unit_at(text + at, body_length - at);
    const size_t length = written_length(unit);
    if (out.size() + length > room) {
      out.resize(kept);
      return out + mark;
    }
    append_unit(out, text + at, unit);
    if (out.size() <= room_before_mark) kept = out.size();
    at += unit.first;
  }
  return out;
}

}  // namespace

site_limit_t::bucket_t& site_limit_t::bucket_of(uint64_t key, const subject_kind_t* subject, int64_t now) {
  if (!subject) {
    const auto found = sites_.find(key);
    if (found != sites_.end()) return found->second;
    if (sites_.size() >= max_sites) return shared_;
    return sites_[key];
  }
  subjects_t& kind = subjects_[subject];
  const auto found = kind.buckets.find(key);
  if (found != kind.buckets.end()) return found->second;
  if (kind.buckets.size() >= max_subjects) {
    // A budget paid back whole that dropped nothing is as good as a new one: its place goes to the newcomer.
    for (auto at = kind.buckets.begin(); at != kind.buckets.end();) {
      at = at->second.paid_at <= now && at->second.suppressed == 0 ? kind.buckets.erase(at) : std::next(at);
    }
  }
  if (kind.buckets.size() >= max_subjects) {
    kind.others.shared = true;
    return kind.others;
  }
  return kind.buckets[key];
}

verdict_t site_limit_t::admit(uint64_t key, const subject_kind_t* subject, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket_t& bucket = bucket_of(key, subject, now);
  if (bucket.paid_at - now > burst_time) {
    ++bucket.suppressed;
    return verdict_t{false, 0, std::string()};
  }
  verdict_t verdict{true, bucket.suppressed, std::string(), bucket.shared};
  bucket.suppressed = 0;
  return verdict;
}

void site_limit_t::charge(uint64_t key, const subject_kind_t* subject, size_t bytes, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket_t& bucket = bucket_of(key, subject, now);
  bucket.paid_at = std::max(bucket.paid_at, now) + static_cast<int64_t>(bytes) * nanoseconds_per_byte;
}

site_limit_t& limit() {
  static site_limit_t* const process_limit = new site_limit_t;
  return *process_limit;
}

line_site_t::line_site_t(const site_t& place) noexcept {
  if (place.file) {
    key_.by = line_key_t::by_t::place;
    key_.place = place;
  }
  enter();
}

line_site_t::line_site_t(const void* kind, uint64_t user) noexcept {
  key_.by = line_key_t::by_t::kind;
  key_.kind = kind;
  key_.number = user;
  enter();
}

line_site_t::line_site_t(const subject_kind_t& kind, std::string label) {
  key_.by = line_key_t::by_t::subject;
  key_.kind = &kind;
  key_.label = std::move(label);
  enter();
}

line_site_t::line_site_t(already_limited_t) noexcept {
  key_.by = line_key_t::by_t::limited;
  enter();
}

line_site_t::line_site_t(line_key_t key) noexcept : key_(std::move(key)) { enter(); }

void line_site_t::enter() noexcept {
  outer_ = outermost == nullptr;
  if (outer_) outermost = this;
}

line_site_t::~line_site_t() {
  if (outer_) outermost = nullptr;
}

line_key_t line_site_t::current() { return outermost ? outermost->key_ : line_key_t(); }

shared_line_t::shared_line_t() noexcept {
  if (!outermost) return;
  if (outermost->sharing_++ == 0) outermost->decided_ = false;
}

shared_line_t::~shared_line_t() {
  if (outermost) --outermost->sharing_;
}

namespace {

const subject_kind_t* subject_of(const line_key_t& key) {
  return key.by == line_key_t::by_t::subject ? static_cast<const subject_kind_t*>(key.kind) : nullptr;
}

}  // namespace

verdict_t admit(const char* format, bool limited) {
  line_site_t* const line = outermost;
  if (!line) return verdict_t{true, 0, std::string()};
  if (line->sharing_ > 0 && line->decided_) return line->verdict_;
  line->decided_ = true;
  limited = limited && line->key_.by != line_key_t::by_t::limited;
  line->charged_ = !limited;  // a tracing level's line, or one limited already, is not paid for
  line->verdict_ = verdict_t{true, 0, std::string()};
  if (limited) {
    const subject_kind_t* const subject = subject_of(line->key_);
    line->hash_ = key_hash(line->key_, format);
    line->verdict_ = limit().admit(line->hash_, subject, now());
    if (line->verdict_.suppressed != 0) {
      line->verdict_.count = count_text(line->key_, line->verdict_.suppressed, line->verdict_.shared);
    }
  }
  return line->verdict_;
}

void charge(size_t bytes) {
  line_site_t* const line = outermost;
  if (!line || !line->decided_ || line->charged_) return;
  line->charged_ = true;
  limit().charge(line->hash_, subject_of(line->key_), bytes, now());
}

void clean_line(std::string& line, size_t limit) {
  const bool ends = !line.empty() && line.back() == '\n';
  const size_t body_length = line.size() - (ends ? 1 : 0);
  const auto body_end = line.begin() + static_cast<std::ptrdiff_t>(body_length);
  if (line.size() <= limit && std::none_of(line.begin(), body_end, needs_care)) return;
  std::string body = written_body(line, body_length, limit - (ends ? 1 : 0));
  if (ends) body += '\n';
  line.swap(body);
}

int64_t now() { return clock_in_use.load(std::memory_order_relaxed)(); }

void set_clock(clock_t clock) { clock_in_use.store(clock ? clock : &steady_now, std::memory_order_relaxed); }

}  // namespace log_guard_n

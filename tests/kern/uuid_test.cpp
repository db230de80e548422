/*
 * Exercises UUID generation both through the kernel's random source and through a time-based
 * fallback. A maker is built from a source path and a clock function, so a test picks the path
 * taken by naming a readable file, a missing one or a directory, and steers time through the
 * shared fake_now. make() fetches one UUID text, and fields_t takes it apart again so that time,
 * sequence and node can be checked separately. Since fake_now outlives a test, those that check
 * time-based values set it first.
 */
#include "kern/uuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

constexpr int warning_level = 2;

// A global, because the clock is passed as a plain function pointer that cannot carry state.
d_uint64_t fake_now = 0;
d_uint64_t fake_clock() { return fake_now; }

unsigned long long hex_field(const std::string& uuid, size_t from, size_t length) {
  return std::stoull(uuid.substr(from, length), nullptr, 16);
}

// The fields of a time-based UUID text, read back.
struct fields_t {
  // The time is stored with its low 32 bits first, then the middle 16, then the high 12 behind the
  // version digit, which the mask removes. A text starting 78abcdef-3456-11d2 gives
  // 0x01d2345678abcdef. The mask 0x3fff likewise drops the two variant bits.
  explicit fields_t(const std::string& uuid)
      : time_value((hex_field(uuid, 14, 4) & 0x0fff) << 48 | hex_field(uuid, 9, 4) << 32 | hex_field(uuid, 0, 8)),
        clock_sequence(hex_field(uuid, 19, 4) & 0x3fff),
        node(uuid.substr(24)) {}
  d_uint64_t time_value;
  unsigned clock_sequence;
  std::string node;
};

void expect_uuid_shape(const std::string& uuid) {
  // Stops here on a wrong length, so the loop below sees exactly 36 characters.
  ASSERT_EQ(36u, uuid.size()) << uuid;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ('-', uuid[i]) << uuid;
    else
      EXPECT_NE(std::string::npos, std::string("0123456789abcdef").find(uuid[i])) << uuid;
  }
}

std::string make(kern_n::uuid_maker_t& maker) {
  char buffer[64];
  // Filling the buffer first proves that the terminator at index 36 was written by the maker and
  // was not there by chance.
  memset(buffer, 'x', sizeof buffer);
  maker.make(buffer);
  EXPECT_EQ('\0', buffer[36]);
  return buffer;
}

TEST(generate_uuid, kernel_path_gives_distinct_random_uuids) {
  ASSERT_EQ(0, access("/proc/sys/kernel/random/uuid", R_OK)) << "this host has no kernel UUID source";
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = generate_uuid();
    expect_uuid_shape(uuid);
    EXPECT_EQ('4', uuid[14]) << uuid;
    // insert() reports false in second for a value already in the set, so a repeated UUID fails
    // here.
    EXPECT_TRUE(seen.insert(uuid).second) << uuid;
  }
  // 36 characters and the terminator are the least room the buffer form needs.
  char buffer[37];
  generate_uuid(buffer);
  EXPECT_EQ(36u, strlen(buffer));
}

TEST(uuid_maker, readable_kernel_source_gives_its_first_36_characters) {
  temp_dir_t dir;
  std::string source = dir.path() + "/uuid";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // maker reads it. The newline is the 37th character and must not reach the result.
  std::ofstream(source) << "0123abcd-4567-89ab-cdef-0123456789ab\n";
  kern_n::uuid_maker_t maker(source.c_str(), &fake_clock);
  EXPECT_EQ("0123abcd-4567-89ab-cdef-0123456789ab", make(maker));
}

TEST(uuid_maker, missing_kernel_source_gives_time_based_uuids) {
  kern_n::uuid_maker_t maker("/nonexistent/uuid", &fake_clock);
  fake_now = 0x01d2345678abcdefull;
  std::string first = make(maker);
  std::string second = make(maker);
  expect_uuid_shape(first);
  expect_uuid_shape(second);
  for (const std::string& uuid : {first, second}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ('1', uuid[14]);
    EXPECT_NE(std::string::npos, std::string("89ab").find(uuid[19]));
  }
  fields_t a(first), b(second);
  EXPECT_EQ(fake_now, a.time_value);
  // The clock stands still between the two calls, so the second value is the first plus 1; the
  // sequence also moves on, wrapping at 14 bits.
  EXPECT_EQ(a.time_value + 1, b.time_value);
  EXPECT_EQ((a.clock_sequence + 1) & 0x3fff, b.clock_sequence);
  EXPECT_EQ(a.node, b.node);
}

// Starting from a value B, the steps give B + 5, then B + 6, B + 7, B + 8 and B + 9: once the
// clock is behind, each call adds 1 to the last value instead of using the clock. The hour back is
// 36000000000 intervals, more than 32 bits can hold.
TEST(uuid_maker, time_value_never_goes_back_when_the_clock_does) {
  kern_n::uuid_maker_t maker("/nonexistent/uuid", &fake_clock);
  struct case_t {
    const char* what;
    long long step;  // added to the clock before the call
  };
  const case_t cases[] = {
      {"start", 0},
      {"clock forward", 5},
      {"clock back one second", -10000000},
      {"clock still", 0},
      {"clock back an hour, past a 32-bit counter", -36000000000ll},
      {"clock forward but below the last value", 1000},
  };
  fake_now = 0x01d2345678000000ull;
  d_uint64_t previous = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The sum is unsigned and wraps modulo 2^64, so adding a negative step subtracts it.
    fake_now += c.step;
    d_uint64_t value = fields_t(make(maker)).time_value;
    if (previous != 0) {
      EXPECT_EQ(c.step > 0 && fake_now > previous ? fake_now : previous + 1, value);
    }
    previous = value;
  }
  // Ten seconds beyond the last value, in units of 100 ns, so the clock leads again.
  fake_now = previous + 100000000;
  EXPECT_EQ(fake_now, fields_t(make(maker)).time_value) << "a clock past the last value is taken as it is";
}

// The first byte is the low byte of the process id with its top bit set, the second is the next
// byte. A process id of 0x1234 gives a node starting with b412.
TEST(uuid_maker, node_starts_with_the_process_id_and_the_multicast_bit) {
  kern_n::uuid_maker_t maker("/nonexistent/uuid", &fake_clock);
  fake_now = 0x01d2345600000000ull;
  fields_t fields(make(maker));
  unsigned pid = static_cast<unsigned>(getpid());
  EXPECT_EQ((pid & 0xff) | 0x80, std::stoul(fields.node.substr(0, 2), nullptr, 16));
  EXPECT_EQ((pid >> 8) & 0xff, std::stoul(fields.node.substr(2, 2), nullptr, 16));
}

// A directory passes the access test and then fails to read.
TEST(uuid_maker, read_failures_fall_back_and_only_ten_are_logged) {
  temp_dir_t dir;
  capture_logger_t* capture = install_capture_logger();
  kern_n::uuid_maker_t maker(dir.path().c_str(), &fake_clock);
  fake_now = 0x01d2345600000000ull;
  // Twelve calls go two past the logging limit: they still return time-based UUIDs, just without a
  // log line.
  for (int i = 0; i < 12; ++i) {
    std::string uuid = make(maker);
    expect_uuid_shape(uuid);
    EXPECT_EQ('1', uuid[14]);
  }
  const std::vector<capture_logger_t::line_t> lines = capture->lines();
  ASSERT_EQ(10u, lines.size());
  std::string expected = "[UUID] Cannot read file \"" + dir.path() + "\" because of ";
  for (const capture_logger_t::line_t& line : lines) {
    EXPECT_EQ(warning_level, line.level) << line.text;
    EXPECT_EQ(0u, line.text.find(expected)) << line.text;
  }
}

TEST(uuid_clock_now, counts_100ns_intervals_since_the_gregorian_reform) {
  d_uint64_t unix_seconds = static_cast<d_uint64_t>(time(nullptr));
  d_uint64_t clock = kern_n::uuid_clock_now();
  // The constant is the number of 100 ns intervals from 15 October 1582 to 1 January 1970;
  // 10000000 of them make a second.
  d_uint64_t clock_seconds = (clock - 0x01B21DD213814000ull) / 10000000u;
  EXPECT_LE(unix_seconds, clock_seconds);
  // One second of slack covers a second boundary passed between the two clock readings.
  EXPECT_LE(clock_seconds, unix_seconds + 1);
}

}  // namespace

/*
 * Checks how the header of a virus base is found and decoded, from a file or from bytes in memory,
 * and how the resulting records are ordered. header_t builds synthetic headers, and new_layout()
 * and old_layout() fill in the two formats whose fields the tests expect back. Files go into
 * temporary directories and log output is captured, so refusals are checked by both result and
 * message. The last test uses hand-made records, since the order depends just on a few fields.
 */
#include "kern/virus_base.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "file_layer_support.h"
#include "kern/md5.h"

using file_layer_test::scoped_capture_t;
using file_layer_test::temp_dir_t;
using file_layer_test::write_bytes;

namespace {

// A base header: the 100 bytes that follow the magic "IQLT", filled field by field, little-endian.
class header_t {
public:
  // "nayk" at offset 40 is the second magic, without which a header is refused. Offsets count from
  // the byte after "IQLT", so they are 4 less than in a file that starts with the magic.
  header_t() : bytes_(100, '\0') { bytes_.replace(40, 4, "nayk"); }
  // Returns the object itself so that calls chain; a later call on the same offset overwrites the
  // earlier one, which tests use to alter a ready-made layout.
  header_t& u8(size_t offset, unsigned value) {
    bytes_[offset] = static_cast<char>(value);
    return *this;
  }
  header_t& u16(size_t offset, unsigned value) { return u8(offset, value & 0xFF).u8(offset + 1, value >> 8); }
  header_t& u32(size_t offset, unsigned long value) {
    return u16(offset, value & 0xFFFF).u16(offset + 2, (value >> 16) & 0xFFFF);
  }
  std::string file(const std::string& before = "", const std::string& after = "") const {
    return before + "IQLT" + bytes_ + after;
  }

private:
  std::string bytes_;
};

// The time at offset 88 is in Unix seconds: 1231158896 is 2009-01-05 12:34:56 UTC. In 0x8003 the
// top bit is the type flag and the rest is type 3; 0xFFFE reads back as the signed value -2.
header_t new_layout() {
  return header_t().u16(64, 500).u32(88, 1231158896).u16(86, 0x8003).u32(60, 1234).u16(84, 0xFFFE).u8(52, 7);
}

// The date is packed as years since 1998 from bit 9, month from bit 5 and day in the low five
// bits, so 11, 3 and 15 mean 2009-03-15. Hour and minute follow as single bytes at 80 and 81.
header_t old_layout() {
  return header_t().u16(64, 432).u16(66, (11 << 9) | (3 << 5) | 15).u8(80, 8).u8(81, 30).u32(60, 99);
}

std::string md5_hex(const std::string& data) {
  // The digest needs this order: init(), the data, then final() before it can be read as hex.
  md5_t hash;
  hash.init();
  hash.update(lstr_t(data));
  hash.final();
  return hash.hex_digest();
}

TEST(virus_base_info, reads_the_new_layout) {
  temp_dir_t dir;
  std::string path = dir / "ABC.VDB";
  std::string data = new_layout().file();
  ASSERT_EQ(104u, data.size());
  write_bytes(path, data);
  virus_base_info_t info;
  ASSERT_TRUE(virus_base_info(path.c_str(), info));
  EXPECT_EQ("ABC.VDB", info.name);
  EXPECT_EQ(md5_hex(data), info.md5);
  EXPECT_EQ(500, info.version);
  EXPECT_EQ(200901051234u, info.date_time);
  EXPECT_EQ(56, info.seconds);
  EXPECT_EQ(3, info.type);
  EXPECT_EQ(1, info.type_flag);
  EXPECT_EQ(1234u, info.records);
  EXPECT_EQ(-2, info.aux_word);
  EXPECT_EQ(7, info.subtype);
  // store() appends, so the prefix must survive. It writes the name in lower case although the
  // record keeps it as found, and true adds the digest.
  std::string text = "list:";
  info.store(text, false);
  EXPECT_EQ("list:abc.vdb 500 200901051234 1234", text);
  text.clear();
  info.store(text, true);
  EXPECT_EQ("abc.vdb 500 200901051234 1234 " + md5_hex(data), text);
}

TEST(virus_base_info, reads_the_old_layout) {
  virus_base_info_t info;
  // The old layout has no seconds, and this value shows that the field is left as the caller set
  // it.
  info.seconds = 42;
  // Bit 15 of the date word is the type flag, not part of the year: it must show up in type_flag
  // and be absent from packed_date.
  std::string data = old_layout().u16(66, 0x8000 | (11 << 9) | (3 << 5) | 15).file();
  ASSERT_TRUE(virus_base_info_c(lstr_t(data), "/bases/old.vdb", info));
  EXPECT_EQ("old.vdb", info.name);
  EXPECT_EQ(432, info.version);
  EXPECT_EQ(200903150830u, info.date_time);
  // The old layout has no type or auxiliary word either; both come back with all bits set, read as
  // 65535 and -1.
  EXPECT_EQ(65535, info.type);
  EXPECT_EQ(-1, info.aux_word);
  EXPECT_EQ(1, info.type_flag);
  EXPECT_EQ(42, info.seconds);
  EXPECT_EQ(static_cast<d_uint32_t>((11 << 9) | (3 << 5) | 15), info.packed_date);
  EXPECT_EQ(99u, info.records);
}

// The first magic decides, even if another header follows. Both the 100 header bytes and "nayk"
// must be there: 99 bytes are refused, as is "Nayk". A refusal leaves the version at 0 but still
// delivers the digest of the data.
TEST(virus_base_info, finds_the_header_after_the_first_magic_only) {
  struct case_t {
    const char* what;
    std::string data;
    bool base;
    d_uint16_t version;
  };
  const case_t cases[] = {
      {"data before the magic", new_layout().file("garbage before"), true, 500},
      {"a second magic later", new_layout().file("", "IQLT" + old_layout().file()), true, 500},
      {"99 bytes after the magic", new_layout().file().substr(0, 4 + 99), false, 0},
      {"no second magic", header_t().u16(64, 500).u8(40, 'N').file(), false, 0},
      {"no magic", std::string(200, 'x'), false, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    virus_base_info_t info;
    EXPECT_EQ(c.base, virus_base_info_c(lstr_t(c.data), "name.vdb", info));
    EXPECT_EQ(c.version, info.version);
    EXPECT_EQ(md5_hex(c.data), info.md5);
  }
}

TEST(virus_base_info, unreadable_and_foreign_files_are_logged_and_refused) {
  temp_dir_t dir;
  std::string missing = dir / "missing.vdb";
  std::string empty = dir / "empty.vdb";
  write_bytes(empty, "");
  scoped_capture_t capture;
  virus_base_info_t info;
  EXPECT_FALSE(virus_base_info(missing.c_str(), info));
  // One report, cut at each " because of " into lines.
  std::vector<std::pair<int, std::string>> expected = {
      {9, "Cannot read virus base because of "},
      {9, "  cannot open file \"" + missing + "\" because of "},
      {9, "  No such file or directory (errno=2)"},
  };
  EXPECT_EQ(expected, capture.lines());
  // Nothing could be read, so the digest stays empty; the empty file below is read and hashed
  // before it is refused, so there it is set.
  EXPECT_EQ("", info.md5);

  EXPECT_FALSE(virus_base_info(empty.c_str(), info));
  // The capture keeps adding up: three lines from the missing file and one from this call.
  ASSERT_EQ(4u, capture.lines().size());
  EXPECT_EQ(9, capture.lines().back().first);
  EXPECT_EQ("File \"" + empty + "\" is not a VDB", capture.lines().back().second);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", info.md5);
  EXPECT_EQ("", info.name);
}

// A file is read a slice of 1 MiB at a time: the magic and the header may lie across the end of a slice, and the
// digest covers every slice.
TEST(virus_base_info, finds_the_header_wherever_the_file_is_cut_into_slices) {
  const size_t slice = 1 << 20;
  struct case_t {
    const char* what;
    size_t magic_at;
  };
  // With slice - 2, "IQ" ends one slice and "LT" opens the next. With slice - 50, the magic and 46
  // header bytes lie in the first slice and 54 in the second.
  const case_t cases[] = {
      {"the magic cut by a slice's end", slice - 2},
      {"the header cut by a slice's end", slice - 50},
      {"the magic right after a slice's end", slice},
      {"the magic in a later slice", 2 * slice + 7},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir_t dir;
    const std::string path = dir / "sliced.vdb";
    // The filler is the magic's own first letter, so the search meets a false start at each byte
    // and has to resume correctly. The trailing slice of 'z' checks that hashing goes on after the
    // header is found.
    const std::string data = new_layout().file(std::string(c.magic_at, 'I'), std::string(slice, 'z'));
    write_bytes(path, data);
    virus_base_info_t info;
    EXPECT_TRUE(virus_base_info(path.c_str(), info));
    EXPECT_EQ(500, info.version);
    EXPECT_EQ(1234u, info.records);
    EXPECT_EQ(md5_hex(data), info.md5);
  }
}

// A file too large for a base is refused by its size: a sparse file of more than 4 GiB is not read.
TEST(virus_base_info, a_file_beyond_4_gib_is_refused_by_its_size) {
  temp_dir_t dir;
  const std::string path = dir / "huge.vdb";
  // The header is valid, so nothing but the size can cause the refusal. The empty digest at the
  // end shows that no content was hashed.
  write_bytes(path, new_layout().file());
  // The cast comes before the shift because 1 << 32 does not fit in an int.
  ASSERT_EQ(0, ::truncate(path.c_str(), (static_cast<off_t>(1) << 32) + 1));
  scoped_capture_t capture;
  virus_base_info_t info;
  EXPECT_FALSE(virus_base_info(path.c_str(), info));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ("Cannot read virus base because of ", capture.lines()[0].second);
  EXPECT_EQ("  file \"" + path + "\" is too large for a virus base", capture.lines()[1].second);
  EXPECT_EQ("", info.md5);
}

virus_base_info_t record(const std::string& name, d_uint64_t date_time, d_uint8_t seconds, d_uint16_t type) {
  virus_base_info_t info;
  info.name = name;
  info.date_time = date_time;
  info.seconds = seconds;
  info.type = type;
  return info;
}

// Less means earlier in the list: later date first, then more seconds, then larger type, then the
// main base queltase.vdb in either case. In the first row the date wins although the other record
// has more seconds and a larger type. Other names do not count, so a.vdb and b.vdb with equal
// fields are equivalent.
TEST(virus_base_info, orders_newest_first_and_drops_duplicates) {
  struct case_t {
    const char* what;
    virus_base_info_t a, b;
    bool a_first, b_first;
  };
  const case_t cases[] = {
      {"newer date", record("a", 200901051235, 0, 0), record("b", 200901051234, 59, 9), true, false},
      {"more seconds", record("a", 200901051234, 2, 0), record("b", 200901051234, 1, 9), true, false},
      {"larger type", record("a", 200901051234, 1, 5), record("b", 200901051234, 1, 4), true, false},
      {"main base", record("QUELTASE.VDB", 1, 1, 1), record("other.vdb", 1, 1, 1), true, false},
      {"two others", record("a.vdb", 1, 1, 1), record("b.vdb", 1, 1, 1), false, false},
      {"same name", record("Same.vdb", 1, 1, 1), record("same.VDB", 1, 1, 1), false, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a_first, c.a < c.b);
    EXPECT_EQ(c.b_first, c.b < c.a);
  }
  std::set<virus_base_info_t> bases;
  bases.insert(record("b.vdb", 1, 1, 1));
  bases.insert(record("newest.vdb", 2, 0, 0));
  // The set treats this record as a duplicate of b.vdb, as just the name differs, so the one
  // inserted first stays.
  bases.insert(record("c.vdb", 1, 1, 1));
  // Equal in date, seconds and type to b.vdb, yet kept and placed before it, because the main base
  // name breaks the tie.
  bases.insert(record("queltase.vdb", 1, 1, 1));
  std::vector<std::string> names;
  for (const auto& base : bases) names.push_back(base.name);
  EXPECT_EQ((std::vector<std::string>{"newest.vdb", "queltase.vdb", "b.vdb"}), names);
}

}  // namespace

/*
 * Tests how a settings string of version 1 to 5 becomes an escan_settings_t and how that record
 * goes back to text through store, to_version and dump. Such a string is split at blanks into a
 * head with one character per member, a slash-separated group of six limits from version 4 on, and
 * two counted lists, the paths and the excludes. Small helpers turn a string into its quoted form,
 * its parse error or its stored text, so that the cases can be plain tables of strings. Log lines
 * are checked through a capture logger, which has to be installed before the call that writes
 * them.
 */
#include "net2/proto/a2s/escan_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/text.h"
#include "net2/proto/protocommand_exception.h"
#include "tests/support/capture_logger.h"

using net2::proto::a2s::escan_settings_t;

namespace {

// The head has 24 characters: the version, 13 flags and 10 actions. The two zeros behind it are
// the counts of an empty path list and an empty exclude list.
const char v1_plain[] = "1FFFFFFFFFFFFF0000000000 0 0";
// The head has 30 characters: the version, 13 flags, a power digit, three more flags (network,
// extra, rootkits) and 12 actions. The six limits stand between head and paths, so versions 4 and
// 5 need four items.
const char v5_plain[] = "5FFFFFFFFFFFFF0FFF000000000000 0/0/0/0/0/0 0 0";
// Every member differs from its default: heuristic on, packed off and so on alternating, suspend after the scan,
// network off, extra flag off, rootkits on; two paths (one with a blank) and one exclude.
const char v5_rich[] =
    "5TFTFTFTFTFTFT3TFT123014230423 100/2/3000/40/5000/6 2%S/home/user%PSdir%S/srv 1%S/tmp";

// Quoting writes a blank as %S, so a whole settings string turns into a single item without
// blanks.
std::string encoded(const std::string& text) {
  std::string out;
  quote_string(text.data(), text.size(), out);
  return out;
}

// The message of the protocommand_exception the text raises, or a marker.
std::string parse_error(const std::string& text) {
  // An exception of another type is not caught here and fails the calling test, so the marker
  // means that nothing was thrown.
  try {
    escan_settings_t settings(text);
  } catch (const protocommand_exception_shell_t& e) {
    return e.what();
  }
  return "<no protocommand_exception>";
}

std::string stored(const escan_settings_t& settings) {
  std::string out;
  settings.store(out);
  return out;
}

// A version 1 head has no place for the power mode, the network, extra and rootkits flags or the
// mail and container actions, and no limits follow it. The test therefore also pins what these
// members hold when nothing sets them: the extra flag is true, the others are false, 0 or report.
TEST(escan_settings, version_1_string_of_false_flags_and_report_actions) {
  // The line about missing excludes is written at level 12 while the record is built, so the
  // logger has to be in place before s.
  capture_logger_t* log = install_capture_logger(12);
  const escan_settings_t s(v1_plain);
  EXPECT_EQ('1', s.version);
  for (bool flag : {s.heuristic, s.packed, s.archives, s.mail, s.entire_system, s.startups, s.memory, s.fixed,
                    s.floppy, s.boot, s.fast_scan, s.idle_priority, s.interactive, s.disable_network, s.rootkits}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(s.extra_flag);
  for (int32_t action : {s.on_infected, s.on_incurable, s.on_suspicious, s.on_archive, s.on_boot, s.on_adware,
                         s.on_dialers, s.on_jokes, s.on_riskware, s.on_hacktools, s.on_mail, s.on_container}) {
    EXPECT_EQ(escan_settings_t::report, action);
  }
  EXPECT_EQ(0, s.power_mode);
  for (uint32_t limit : {s.MaxScanTime, s.MaxArchiveLevel, s.MaxArchiveSize, s.MaxCompressionRatio,
                         s.MaxSizeToExtract, s.RatioCheckThreshold}) {
    EXPECT_EQ(0u, limit);
  }
  EXPECT_TRUE(s.paths.empty());
  EXPECT_TRUE(s.excludes.empty());
  // The text members keep the raw items, count included, so an empty list leaves "0" and not an
  // empty string.
  EXPECT_EQ("0", s.paths_text);
  EXPECT_EQ("0", s.excludes_text);
  const std::vector<capture_logger_t::line_t> lines = log->lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(12, lines[0].level);
  EXPECT_EQ("[Quelt32] No excludes supplied", lines[0].text);
}

TEST(escan_settings, version_5_string_reads_every_member_at_its_position) {
  const escan_settings_t s(v5_rich);
  EXPECT_EQ('5', s.version);
  // The order is that of the letters behind the version digit. Even indexes are T and odd ones F,
  // so mixing up two neighbours shows, while mixing up two members an even distance apart does
  // not.
  const bool flags[] = {s.heuristic, s.packed, s.archives, s.mail, s.entire_system, s.startups, s.memory,
                        s.fixed,     s.floppy, s.boot,     s.fast_scan, s.idle_priority, s.interactive};
  for (size_t i = 0; i < 13; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(i % 2 == 0, flags[i]);
  }
  EXPECT_EQ(escan_settings_t::suspend, s.power_mode);
  EXPECT_TRUE(s.disable_network);
  EXPECT_FALSE(s.extra_flag);
  EXPECT_TRUE(s.rootkits);
  const std::vector<int32_t> actions = {s.on_infected, s.on_incurable, s.on_suspicious, s.on_archive,
                                        s.on_boot,     s.on_adware,    s.on_dialers,    s.on_jokes,
                                        s.on_riskware, s.on_hacktools, s.on_mail,       s.on_container};
  // These are the digits 123014230423 one by one. Mail and container come last because the
  // ten-digit heads of versions 1 and 2 end before them.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 0, 1, 4, 2, 3, 0, 4, 2, 3}), actions);
  const std::vector<uint32_t> limits = {s.MaxScanTime,         s.MaxArchiveLevel,  s.MaxArchiveSize,
                                        s.MaxCompressionRatio, s.MaxSizeToExtract, s.RatioCheckThreshold};
  EXPECT_EQ((std::vector<uint32_t>{100, 2, 3000, 40, 5000, 6}), limits);
  // The blank inside the first path is written %PS. One decoding turns %P into a percent sign and
  // leaves %S, which does not split the list; the second decoding, of the single path, makes it a
  // blank.
  EXPECT_EQ((std::vector<std::string>{"/home/user dir", "/srv"}), s.paths);
  EXPECT_EQ((std::vector<std::string>{"/tmp"}), s.excludes);
  EXPECT_EQ("2%S/home/user%PSdir%S/srv", s.paths_text);
  EXPECT_EQ("1%S/tmp", s.excludes_text);
}

TEST(escan_settings, version_5_string_of_false_flags_has_no_extra_flag) {
  const escan_settings_t s(v5_plain);
  EXPECT_EQ('5', s.version);
  // The extra flag has a letter of its own here and the F is obeyed, unlike in version 1, where it
  // comes out true for want of a letter.
  EXPECT_FALSE(s.extra_flag);
  EXPECT_FALSE(s.rootkits);
  EXPECT_FALSE(s.disable_network);
  EXPECT_EQ(0, s.power_mode);
  EXPECT_TRUE(s.paths.empty());
}

TEST(escan_settings, option_letters_and_power_position_per_version) {
  struct case_t {
    std::string text;
    bool heuristic;
    int32_t power_mode;
  };
  // Versions 2 and 3 hold the power mode as a letter, T for shutdown and F for no change, while
  // versions 4 and 5 hold a digit, 2 for reboot and 4 for hibernate. Version 1 has no such
  // position and gives 0. A lower-case t or f counts like the capital.
  const case_t cases[] = {
      {"1tffffffffffff0000000000 0 0", true, 0},
      {"2FFFFFFFFFFFFFT0000000000 0 0", false, escan_settings_t::shutdown},
      {"2FFFFFFFFFFFFFf0000000000 0 0", false, 0},
      {"3TFFFFFFFFFFFFTFF000000000000 0 0", true, escan_settings_t::shutdown},
      {"4FFFFFFFFFFFFF4FF000000000000 0/0/0/0/0/0 0 0", false, escan_settings_t::hibernate},
      {"5FFFFFFFFFFFFF2FFF000000000000 0/0/0/0/0/0 0 0", false, escan_settings_t::reboot},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    const escan_settings_t s(c.text);
    EXPECT_EQ(c.heuristic, s.heuristic);
    EXPECT_EQ(c.power_mode, s.power_mode);
  }
}

TEST(escan_settings, item_count_counts_every_blank) {
  // Items are counted as blanks plus one: v1_plain has two blanks and three items, a blank at its
  // end adds an empty fourth, and two blanks make five, which is refused.
  EXPECT_NO_THROW(escan_settings_t(std::string(v1_plain) + " "));
  EXPECT_EQ(std::string("expected 3 or 4 items, not 5 - \"") + v1_plain + "  \"",
            parse_error(std::string(v1_plain) + "  "));
  // The fourth item of versions 1 to 3 is not read.
  EXPECT_NO_THROW(escan_settings_t(std::string(v1_plain) + " anything"));
}

// The messages also pin the order of the checks: five items are refused before the version letter
// is looked at, and 6FFF fails for its version rather than for its length.
TEST(escan_settings, every_parse_error_names_its_cause) {
  struct case_t {
    std::string text;
    std::string message;
  };
  // The version and 13 flags, so the ten digits added to it fall on the action positions:
  // 4000000000 gives on_infected a 4 and 0100000000 gives on_incurable a 1. Which digits are
  // allowed depends on the member; on_boot takes the 1 of v5_rich but not the 2 tried here.
  const std::string v1_prefix = "1FFFFFFFFFFFFF";
  // A bad flag or action is reported as the hexadecimal code of its character, Y as 59 and x as
  // 78, but a bad power mode as its decimal distance from '0', so x gives 120 - 48 = 72. The byte
  // c3 has to appear without sign extension; its literal is split because the zeros after it would
  // be read as further hex digits. Where a case starts with the first 24 characters of v1_plain,
  // it takes over the head and supplies its own lists, whose counts must match the entries in both
  // directions.
  const case_t cases[] = {
      {"", "expected 3 or 4 items, not 1 - \"\""},
      {"a b c d e", "expected 3 or 4 items, not 5 - \"a b c d e\""},
      {" 0 0", "item #0 must be 1 or more chars, not 0 - \" 0 0\""},
      {"6FFF 0 0", "invalid version `6', expected 1 up to 5 - \"6FFF 0 0\""},
      {"0FFF 0 0", "invalid version `0', expected 1 up to 5 - \"0FFF 0 0\""},
      {"1FFF 0 0", "item #0 must be 24 chars, not 4 - \"1FFF 0 0\""},
      {"1FFFFFFFFFFFFF00000000000 0 0", "item #0 must be 24 chars, not 25 - \"1FFFFFFFFFFFFF00000000000 0 0\""},
      {"5FFFFFFFFFFFFF0FFF00000000000 0/0/0/0/0/0 0 0",
       "item #0 must be 30 chars, not 29 - \"5FFFFFFFFFFFFF0FFF00000000000 0/0/0/0/0/0 0 0\""},
      {"1FFFFFFYFFFFFF0000000000 0 0", "invalid boolean value 59"},
      {"1FFFFFFFFFFFF\xc3" "0000000000 0 0", "invalid boolean value c3"},
      {"3FFFFFFFFFFFFF1FF000000000000 0 0", "invalid boolean value 31"},
      {"4FFFFFFFFFFFFF5FF000000000000 0/0/0/0/0/0 0 0", "invalid power mode value 5"},
      {"5FFFFFFFFFFFFFxFFF000000000000 0/0/0/0/0/0 0 0", "invalid power mode value 72"},
      {v1_prefix + "x000000000 0 0", "invalid action value 78"},
      {v1_prefix + "4000000000 0 0", "unknown action value #4"},
      {v1_prefix + "0100000000 0 0", "unknown action value #1"},
      {v1_prefix + "0001000000 0 0", "unknown action value #1"},
      {v1_prefix + "0000200000 0 0", "unknown action value #2"},
      {v1_prefix + "0000010000 0 0", "unknown action value #1"},
      {"3FFFFFFFFFFFFFFFF000000000030 0 0", "unknown action value #3"},
      {"3FFFFFFFFFFFFFFFF000000000001 0 0", "unknown action value #1"},
      {"4FFFFFFFFFFFFF0FF000000000000 0/0/0/0/0 0 0", "expected 6 scan options, not 5 - \"0/0/0/0/0\""},
      {"4FFFFFFFFFFFFF0FF000000000000 0/0/0/0/0/0/0 0 0", "expected 6 scan options, not 7 - \"0/0/0/0/0/0/0\""},
      {"4FFFFFFFFFFFFF0FF000000000000 0/0/0/0/0/0 0",
       "expected 4 items, not 3 - \"4FFFFFFFFFFFFF0FF000000000000 0/0/0/0/0/0 0\""},
      {"5FFFFFFFFFFFFF0FFF000000000000 0/0/0/0/0/0 0",
       "expected 4 items, not 3 - \"5FFFFFFFFFFFFF0FFF000000000000 0/0/0/0/0/0 0\""},
      {std::string(v1_plain, 24) + " %Z 0", "expected `paths' length but found nothing"},
      {std::string(v1_plain, 24) + "  0", "expected `paths' length but found nothing"},
      {std::string(v1_plain, 24) + " 2%Sa 0", "invalid `paths' items number #2, expected #1"},
      {std::string(v1_plain, 24) + " 0 1", "invalid `excludes' items number #1, expected #0"},
      {std::string(v1_plain, 24) + " 0 0%S/a", "invalid `excludes' items number #0, expected #1"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.message, parse_error(c.text));
  }
}

TEST(escan_settings, list_count_that_is_no_number_carries_the_number_error_as_cause) {
  try {
    escan_settings_t settings(std::string(v1_plain, 24) + " x%Sa 0");
    FAIL() << "nothing thrown";
  } catch (const protocommand_exception_shell_t& e) {
    EXPECT_EQ("invalid `paths' number because of illegal char \\x78 in string \"x\" at position 0",
              std::string(e.what()));
    // The thrown shell carries the exception object and that object its cause; both are asserted
    // first, because the cast below reads through them.
    ASSERT_NE(nullptr, e.object());
    ASSERT_NE(nullptr, e.object()->cause());
    EXPECT_NE(nullptr, dynamic_cast<const number_format_exception*>(e.object()->cause()));
  }
}

TEST(escan_settings, errors_of_the_number_reader_and_the_decoder_pass_through) {
  // Errors in a limit reach the caller in their own type, whereas a bad list count is wrapped, as
  // the test above shows.
  EXPECT_THROW(escan_settings_t("4FFFFFFFFFFFFF0FF000000000000 0/0/1a/0/0/0 0 0"), number_format_exception_shell_t);
  // A limit is an unsigned decimal number: a sign or a fraction is refused, not wrapped or truncated.
  EXPECT_THROW(escan_settings_t("4FFFFFFFFFFFFF0FF000000000000 0/-1/0/0/0/0 0 0"), number_format_exception_shell_t);
  EXPECT_THROW(escan_settings_t("4FFFFFFFFFFFFF0FF000000000000 0/1.5/0/0/0/0 0 0"), number_format_exception_shell_t);
  // 4294967296 is 2 to the power of 32, one more than a uint32_t can hold.
  EXPECT_THROW(escan_settings_t("4FFFFFFFFFFFFF0FF000000000000 0/4294967296/0/0/0/0 0 0"),
               number_format_exception_shell_t);
  // The escape %q is unknown to the decoder, and the case below ends in a percent sign with
  // nothing to complete it.
  EXPECT_THROW(escan_settings_t(std::string(v1_plain, 24) + " 1%S%q 0"), quoted_format_exception_shell_t);
  EXPECT_THROW(escan_settings_t(std::string(v1_plain, 24) + " 0 %"), quoted_format_exception_shell_t);
}

TEST(escan_settings, excludes_are_sorted_without_case_and_keep_the_first_of_equal_ones) {
  const std::string excludes = encoded("4 /Tmp /tmp /a /TMP/x");
  const escan_settings_t s(std::string(v1_plain, 24) + " 0 " + excludes);
  // The count 4 is compared with the entries as given; /tmp is then dropped because /Tmp came
  // first, which leaves three. The raw text still names all four.
  EXPECT_EQ((std::vector<std::string>{"/a", "/Tmp", "/TMP/x"}), s.excludes);
  EXPECT_EQ(excludes, s.excludes_text);
}

TEST(escan_settings, fully_encoded_string_parses_as_the_plain_one) {
  for (const char* plain : {v1_plain, v5_rich}) {
    SCOPED_TRACE(plain);
    const escan_settings_t from_plain(plain);
    // The quoted string has no blank left and would count as one item, so it can be parsed just
    // because it is decoded before it is split.
    const escan_settings_t from_encoded(encoded(plain));
    EXPECT_EQ(stored(from_plain), stored(from_encoded));
    // The paths are compared apart, since equal stored text alone does not prove that both lists
    // were split alike.
    EXPECT_EQ(from_plain.paths, from_encoded.paths);
  }
}

TEST(escan_settings, store_writes_back_the_string_it_was_built_from) {
  const std::string texts[] = {
      v1_plain,
      v5_plain,
      v5_rich,
      "2TFTFTFTFTFTFTT1230142304 1%S/a 0",
      "3FTFTFTFTFTFTFFTF023014230424 0 1%S/b",
      "4TTTTTTTTTTTTT3FT333013333343 10/20/30/40/50/60 0 0",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // This holds for strings with capital letters and without an ignored fourth item; the case
    // below shows what becomes of the others.
    EXPECT_EQ(text, stored(escan_settings_t(text)));
  }
  // store appends; lower-case letters and the ignored fourth item are not kept.
  std::string out = "prefix:";
  escan_settings_t("1tFFFFFFFFFFFF0000000000 0 0 ignored").store(out);
  EXPECT_EQ("prefix:1TFFFFFFFFFFFF0000000000 0 0", out);
}

TEST(escan_settings, to_version_drops_or_fills_the_members_a_version_lacks) {
  struct case_t {
    std::string text;
    char version;
    std::string plain_result;
  };
  // A lower version drops what it has no place for: suspend (3) has no letter in version 3 and
  // becomes F, while shutdown (1) becomes the T of version 2. A higher version fills in defaults,
  // so the step from 1 to 5 writes a T for the extra flag and six zero limits.
  const case_t cases[] = {
      {v5_plain, '1', "1FFFFFFFFFFFFF0000000000 0 0"},
      {"4FFFFFFFFFFFFF3FF000000000000 0/0/0/0/0/0 0 0", '3', "3FFFFFFFFFFFFFFFF000000000000 0 0"},
      {"4FFFFFFFFFFFFF1FF000000000000 0/0/0/0/0/0 0 0", '2', "2FFFFFFFFFFFFFT0000000000 0 0"},
      {v1_plain, '5', "5FFFFFFFFFFFFF0FTF000000000000 0/0/0/0/0/0 0 0"},
      {v5_rich, '4', "4TFTFTFTFTFTFT3TF123014230423 100/2/3000/40/5000/6 2%S/home/user%PSdir%S/srv 1%S/tmp"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text + " to " + c.version);
    std::string text = c.text;
    // The text is converted in place and comes back quoted, even if it went in plain.
    escan_settings_t::to_version(c.version, text);
    EXPECT_EQ(encoded(c.plain_result), text);
  }
  std::string text = v5_plain;
  escan_settings_t::to_version('1', text);
  // The literal checks the quoted form without help from encoded, which the loop above relies on.
  EXPECT_EQ("1FFFFFFFFFFFFF0000000000%S0%S0", text);
}

TEST(escan_settings, to_version_refuses_an_unknown_target_version_and_keeps_the_text) {
  std::string text = v1_plain;
  EXPECT_THROW(escan_settings_t::to_version('6', text), protocommand_exception_shell_t);
  // The text is both input and output, so a refused conversion must leave the caller's string as
  // it was.
  EXPECT_EQ(v1_plain, text);
}

TEST(escan_settings, dump_lists_the_record_at_level_8) {
  const escan_settings_t s(v5_rich);
  // The logger is installed after s was built, so just the lines of dump are expected in it.
  capture_logger_t* log = install_capture_logger(8);
  s.dump();
  // The printed order differs from the order in the head: mail and container, the last two digits
  // (2 and 3), are named before boot, the fifth digit (1).
  const std::vector<std::string> expected = {
      "[QueltSE] Will scan entire system interactively on normal priority",
      "[QueltSE] Flarewalk techology is enabled",
      "[QueltSE] Will suspend system after scan",
      "[QueltSE] Network state will be disabled during scan",
      "[QueltSE] Heuristic 'yes', packed 'no', archives 'yes', mail 'no'",
      "[QueltSE] Startups 'no', memory 'yes', fixed 'no', floppy 'yes', boot 'no', rootkits 'yes'",
      "[QueltSE] Infected 'Cure', incurable 'Quarantine', suspicious 'Delete', archive 'Report', mail 'Quarantine', "
      "container 'Delete', boot 'Cure'",
      "[QueltSE] Adware 'Ignore', dialers 'Quarantine', jokes 'Delete', riskware 'Report', hacktools 'Ignore'",
      "[QueltSE] MaxScanTime: 100ms, MaxArchiveLevel: 2, MaxArchiveSize: 3000, MaxCompressionRatio: 40, "
      "MaxSizeToExtract: 5000, RatioCheckThreshold: 6",
      "[QueltSE] Will scan path \"/home/user dir\"",
      "[QueltSE] Will scan path \"/srv\"",
      "[QueltSE] Will exclude \"/tmp\"",
  };
  EXPECT_EQ(expected, log->texts());
  for (const capture_logger_t::line_t& line : log->lines()) EXPECT_EQ(8, line.level);
}

TEST(escan_settings, dump_of_the_plain_record_and_below_level_8) {
  const escan_settings_t s(v1_plain);
  capture_logger_t* log = install_capture_logger(8);
  s.dump();
  // Empty lists give no line at all, so the output ends with the limits.
  const std::vector<std::string> expected = {
      "[QueltSE] Will scan only specified pathes on normal priority",
      "[QueltSE] Flarewalk techology is disabled",
      "[QueltSE] Won't change system power state after scan",
      "[QueltSE] Network state will be unchanged during scan",
      "[QueltSE] Heuristic 'no', packed 'no', archives 'no', mail 'no'",
      "[QueltSE] Startups 'no', memory 'no', fixed 'no', floppy 'no', boot 'no', rootkits 'no'",
      "[QueltSE] Infected 'Report', incurable 'Report', suspicious 'Report', archive 'Report', mail 'Report', "
      "container 'Report', boot 'Report'",
      "[QueltSE] Adware 'Report', dialers 'Report', jokes 'Report', riskware 'Report', hacktools 'Report'",
      "[QueltSE] MaxScanTime: 0ms, MaxArchiveLevel: 0, MaxArchiveSize: 0, MaxCompressionRatio: 0, "
      "MaxSizeToExtract: 0, RatioCheckThreshold: 0",
  };
  EXPECT_EQ(expected, log->texts());
  // With the logger at 7, one below the level of the dump, nothing may arrive.
  capture_logger_t* quiet = install_capture_logger(7);
  s.dump();
  EXPECT_TRUE(quiet->lines().empty());
}

}  // namespace

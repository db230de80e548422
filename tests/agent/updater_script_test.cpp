/*
 * Checks the steps between an update offer and the choice of files to fetch, without running the
 * script. Announced names are first cut to their last component, then compared with the installed
 * files to write the list for the script; the script's answer is parsed into names, and these are
 * turned into a bitmap over the announced files. The word "timestamp" passes through all the later
 * steps as an entry that is not a file. The functions take their input as arguments, so apart from
 * the log only the choice tests need a directory on disk.
 */
#include "agent/updater_script.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/file_utils.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::temp_dir_t;

// The digest of a file holding "abc"; the choice tests write that text to make a file count as
// current.
const std::string md5_abc = "900150983cd24fb0d6963f7d28e17f72";
const std::string md5_a = "0cc175b9c0f1b6a831c399e269772661";

std::vector<std::string> lines_at(const capture_logger_t& log, int level) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.level == level) out.push_back(line.text);
  return out;
}

TEST(exclusion_masks, depend_on_the_declared_applications_and_ignore_case) {
  struct case_t {
    bool vaderetro;
    bool icap;
    const char* name;
    bool excluded;
  };
  // Each flag lifts one mask: libvaderetro.so passes only with the first, list.DWS only with the
  // second. The first two rows are excluded with both flags set, so their masks depend on neither.
  // "a.dws.bak" passes with both unset because the mask has to match up to the end of the name.
  const std::vector<case_t> cases = {
      {true, true, "x(dummy)", true},          {true, true, "MYSCRIPT.REXX", true},
      {true, true, "libvaderetro.so", false},  {false, true, "libvaderetro.so", true},
      {true, true, "list.DWS", false},         {true, false, "list.DWS", true},
      {false, false, "a.vdb", false},          {false, false, "a.dws.bak", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vaderetro << c.icap << " " << c.name);
    EXPECT_EQ(c.excluded, exclusion_masks_t(c.vaderetro, c.icap).excluded(c.name));
  }
}

TEST(reduce_announced_files, keeps_the_last_component_and_refuses_unsafe_entries) {
  file_states_t files = {{"bases/a.vdb", 1, md5_abc}, {"b.vdb", 1, md5_a}};
  reduce_announced_files(files);
  EXPECT_EQ("a.vdb", files[0].name);
  EXPECT_EQ("b.vdb", files[1].name);

  // The refusal names the file encoded, so that no byte of it cuts the text short or breaks the log line.
  struct case_t {
    file_state_t file;
    std::string refusal;
  };
  // The refusal is the reduced and encoded name, a comma and the encoded digest. An empty name
  // turns into %Z, a space into %S and control bytes into % with two hex digits. The explicit
  // length 5 keeps the zero byte inside the string. The last digest has 31 digits and a newline,
  // 32 characters in all, so checking the length alone would accept it.
  const std::vector<case_t> refused = {
      {{"", 1, md5_abc}, "%Z, " + md5_abc},
      {{"dir/", 1, md5_abc}, "., " + md5_abc},
      {{"..", 1, md5_abc}, ".., " + md5_abc},
      {{"a/..", 1, md5_abc}, ".., " + md5_abc},
      {{"a\nb", 1, md5_abc}, "a%0ab, " + md5_abc},
      {{"a\x7f", 1, md5_abc}, "a%7f, " + md5_abc},
      {{std::string("x/.\0.", 5), 1, md5_abc}, ".%00., " + md5_abc},
      {{"a.vdb", 1, "abc"}, "a.vdb, abc"},
      {{"a b.vdb", 1, md5_abc.substr(1) + "\n"}, "a%Sb.vdb, " + md5_abc.substr(1) + "%0a"},
  };
  for (const case_t& c : refused) {
    SCOPED_TRACE(c.refusal);
    file_states_t one = {c.file};
    try {
      reduce_announced_files(one);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.refusal, e.what());
    }
  }
}

TEST(write_update_list, lists_offered_files_then_removed_ones_then_the_timestamp) {
  capture_logger_t* log = install_capture_logger();
  const exclusion_masks_t masks(false, false);
  // a.vdb is not installed and b.vdb is installed with another digest, so both are listed with the
  // announced digest. old.vdb is no longer announced and is listed for removal without one.
  // sites.dws and libvaderetro.so are masked, so the first is not offered and the second not
  // removed.
  const file_states_t announced = {{"a.vdb", 3, md5_abc}, {"sites.dws", 1, md5_a}, {"b.vdb", 1, md5_a}};
  const file_states_t installed = {{"b.vdb", 1, md5_abc}, {"old.vdb", 1, md5_abc}, {"libvaderetro.so", 1, md5_a}};
  EXPECT_EQ("+a.vdb, " + md5_abc + "\n+b.vdb, " + md5_a + "\n-old.vdb,\n+timestamp, " + md5_hex("1700000000") + "\n",
            write_update_list(announced, installed, masks, "1700000000"));
  EXPECT_EQ((std::vector<std::string>{"[Updater] Skipping sites.dws", "[Updater] Skipping libvaderetro.so"}),
            lines_at(*log, 11));
}

TEST(write_update_list, all_masked_offer_leaves_removed_files_and_the_timestamp) {
  install_capture_logger();
  const file_states_t announced = {{"x(dummy)", 1, md5_a}};
  const file_states_t installed = {{"a.vdb", 1, md5_a}};
  EXPECT_EQ("-a.vdb,\n+timestamp, " + md5_hex("5") + "\n",
            write_update_list(announced, installed, exclusion_masks_t(true, true), "5"));
}

TEST(script_arguments, are_the_four_in_order) {
  // The list file has no argument of its own: its path is the download directory with
  // "/update.lst" appended.
  EXPECT_EQ((std::vector<std::string>{"--ini=/c/q.ini", "--mode=agent", "--lst=/d/cache/update.lst",
                                      "--download-dir=/d/cache"}),
            script_arguments("/c/q.ini", "/d/cache"));
}

TEST(parse_script_answer, takes_the_names_before_the_first_empty_line) {
  struct case_t {
    std::string received;
    std::vector<std::string> names;
    bool nothing;
  };
  // An answer that names only the timestamp still requests nothing, as no file would have to be
  // fetched. Text behind the first empty line, such as "zzz", is ignored.
  const std::vector<case_t> cases = {
      {"\n\n", {}, true},
      {"timestamp\n\n", {"timestamp"}, true},
      {"a.vdb\n\n", {"a.vdb"}, false},
      {"a.vdb\ntimestamp\n\n", {"a.vdb", "timestamp"}, false},
      {"a.vdb\n\nzzz\n", {"a.vdb"}, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.received);
    install_capture_logger();
    const std::vector<std::string> names = parse_script_answer(c.received);
    EXPECT_EQ(c.names, names);
    EXPECT_EQ(c.nothing, requests_nothing(names));
  }
}

TEST(parse_script_answer, logs_every_line_read_empty_ones_included) {
  capture_logger_t* log = install_capture_logger();
  parse_script_answer("a.vdb\n\n");
  EXPECT_EQ((std::vector<std::string>{"[Updater] Updater requested to download \"a.vdb\"",
                                      "[Updater] Updater requested to download \"\""}),
            lines_at(*log, 11));
}

class choose_test : public ::testing::Test {
 protected:
  temp_dir_t temp_;
  // Initialised from temp_, so it has to stay declared after it.
  const std::string dir_ = temp_.path();
  // Deliberately not in alphabetical order, so a bitmap built over sorted names would differ.
  const file_states_t announced_ = {{"c.vdb", 3, md5_abc}, {"a.vdb", 3, md5_abc}, {"b.vdb", 1, md5_a}};
};

TEST_F(choose_test, bitmap_follows_the_announced_order_whatever_the_answer_order) {
  const fetch_choice_t choice = choose_files_to_fetch(announced_, {"b.vdb", "c.vdb", "timestamp"}, dir_);
  // One digit for each announced file: c.vdb asked for, a.vdb not, b.vdb asked for. The timestamp
  // gets no digit and is not reported as unknown.
  EXPECT_EQ("101", choice.bitmap);
  ASSERT_EQ(2u, choice.requested.size());
  EXPECT_EQ("c.vdb", choice.requested[0].name);
  EXPECT_EQ("b.vdb", choice.requested[1].name);
  EXPECT_TRUE(choice.unknown.empty());
}

TEST_F(choose_test, files_present_with_their_digest_are_not_fetched) {
  std::ofstream(dir_ + "/a.vdb") << "abc";
  // Has the announced size of 3 bytes but another digest, so a size check alone would take it for
  // current.
  std::ofstream(dir_ + "/c.vdb") << "xyz";
  const fetch_choice_t choice = choose_files_to_fetch(announced_, {"a.vdb", "c.vdb"}, dir_);
  EXPECT_EQ("100", choice.bitmap) << "c.vdb differs, a.vdb is current";
}

TEST_F(choose_test, a_present_file_that_cannot_be_read_is_fetched) {
  // A directory under the file's name exists but cannot be hashed; that has to lead to a fetch,
  // not to an exception.
  ASSERT_EQ(0, mkdir((dir_ + "/a.vdb").c_str(), 0755));
  EXPECT_EQ("010", choose_files_to_fetch(announced_, {"a.vdb"}, dir_).bitmap);
}

TEST_F(choose_test, every_unknown_name_is_reported_sorted) {
  const fetch_choice_t choice = choose_files_to_fetch(announced_, {"z.vdb", "a.vdb", "x.vdb", "timestamp"}, dir_);
  EXPECT_EQ((std::vector<std::string>{"x.vdb", "z.vdb"}), choice.unknown);
  // Unknown names do not spoil the rest of the choice: a.vdb still gets its digit.
  EXPECT_EQ("010", choice.bitmap);
}

}  // namespace

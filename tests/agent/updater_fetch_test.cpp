/*
 * Drives a fetch sink as a download does: start with the list of files, append for each piece of
 * data, complete with the result of the command. The pieces carry no file boundaries, so the
 * announced sizes alone decide where one file ends and the next begins. A file grows under its
 * name plus ".tmp" and takes its final name once its last byte is in. The tests watch this through
 * the directory's entries, the file contents and the captured log lines. The last one covers the
 * removal of leftover temporary files.
 */
#include "agent/updater_fetch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::entries_of;
using test_support_n::temp_dir_t;

// Returns a marker for a file that cannot be opened, so that a missing file differs from an empty
// one; the size-0 case expects "" and depends on this.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Level and whole text must both be equal; the position of the line and how often it occurs do not
// count.
bool has_line(const capture_logger_t& log, int level, const std::string& text) {
  for (const auto& line : log.lines())
    if (line.level == level && line.text == text) return true;
  return false;
}

// Names follow the position: sizes {3, 5} give a.vdb with 3 bytes and b.vdb with 5. The letters
// last for 26 files.
file_states_t files_of_sizes(const std::vector<uint32_t>& sizes) {
  file_states_t files;
  for (size_t i = 0; i < sizes.size(); ++i) files.push_back({std::string(1, char('a' + i)) + ".vdb", sizes[i], "d"});
  return files;
}

class fetch_test : public ::testing::Test {
 protected:
  capture_logger_t* log_ = install_capture_logger();
  // The order of these members matters: dir_ copies the path of temp_, and sink_ is built from
  // dir_.
  temp_dir_t temp_;
  const std::string dir_ = temp_.path();
  fetch_sink_t sink_{dir_};
};

TEST_F(fetch_test, pieces_are_cut_into_files_moved_in_place_when_complete) {
  struct case_t {
    const char* what;
    std::vector<uint32_t> sizes;
    std::vector<std::string> pieces;
    std::vector<std::set<std::string>> entries_after_piece;
    std::vector<std::string> contents;
  };
  // entries_after_piece holds one full directory listing for each piece. With size 10, the pieces
  // of 4 and 4 leave a.vdb.tmp at 8 bytes, and the last 2 turn it into a.vdb. A size-0 file takes
  // no bytes, so "xyz" goes whole to the file after it.
  const std::vector<case_t> cases = {
      {"sizes 3 and 5 in one piece of 8", {3, 5}, {"abcdefgh"}, {{"a.vdb", "b.vdb"}}, {"abc", "defgh"}},
      {"size 10 as 4, 4 and 2",
       {10},
       {"0123", "4567", "89"},
       {{"a.vdb.tmp"}, {"a.vdb.tmp"}, {"a.vdb"}},
       {"0123456789"}},
      {"a piece ending at a file's end",
       {3, 5},
       {"abc", "defgh"},
       {{"a.vdb"}, {"a.vdb", "b.vdb"}},
       {"abc", "defgh"}},
      {"a size-0 file before another", {0, 3}, {"xyz"}, {{"a.vdb", "b.vdb"}}, {"", "xyz"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory, because files left by an earlier one would show up in the
    // compared entries.
    temp_dir_t temp;
    fetch_sink_t sink(temp.path());
    sink.start(files_of_sizes(c.sizes));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      sink.append(c.pieces[i].data(), c.pieces[i].size());
      EXPECT_EQ(c.entries_after_piece[i], entries_of(temp.path())) << "after piece " << i;
    }
    EXPECT_EQ(fetch_sink_t::fetched, sink.complete(true));
    for (size_t i = 0; i < c.contents.size(); ++i) {
      EXPECT_EQ(c.contents[i], read_file(temp.path() + "/" + files_of_sizes(c.sizes)[i].name));
    }
  }
}

TEST_F(fetch_test, an_existing_file_is_replaced_only_by_a_complete_one) {
  std::ofstream(dir_ + "/a.vdb") << "old";
  sink_.start(files_of_sizes({4}));
  // Two of four bytes are in, so the target must still read as the old file.
  sink_.append("ne", 2);
  EXPECT_EQ("old", read_file(dir_ + "/a.vdb"));
  sink_.append("w!", 2);
  EXPECT_EQ("new!", read_file(dir_ + "/a.vdb"));
  EXPECT_TRUE(has_line(*log_, 11, "[Updater] Fetch a.vdb 4 d"));
}

// Removing the old file before the rename left a moment with no file at all for a reader of the bases.
TEST_F(fetch_test, a_reader_polling_the_target_always_finds_old_or_new_content) {
  std::ofstream(dir_ + "/a.vdb") << "AAAA";
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      const std::string content = read_file(dir_ + "/a.vdb");
      // A missing file, an empty one or a part of either text all count as bad.
      if (content != "AAAA" && content != "BBBB") ++bad;
    }
  });
  // Even rounds write "BBBB" and odd ones "AAAA", so each round changes the content under the
  // reader. The same sink is started again each time without a complete in between.
  for (int i = 0; i < 300; ++i) {
    sink_.start(files_of_sizes({4}));
    sink_.append(i % 2 ? "AAAA" : "BBBB", 4);
  }
  // Must come before the join, which would otherwise wait forever for the reader's loop.
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
}

TEST_F(fetch_test, an_unopenable_temporary_file_swallows_its_bytes_and_ends_in_a_write_error) {
  // A directory under the temporary name makes opening it for writing fail for whichever user runs
  // the test. Of "ab" and "cde", the first three bytes belong to a.vdb and are dropped, which
  // leaves "de" for b.vdb.
  ASSERT_EQ(0, mkdir((dir_ + "/a.vdb.tmp").c_str(), 0755));
  sink_.start(files_of_sizes({3, 2}));
  sink_.append("ab", 2);
  sink_.append("cde", 3);
  EXPECT_EQ("de", read_file(dir_ + "/b.vdb")) << "the next file starts after the swallowed bytes";
  EXPECT_EQ("<missing>", read_file(dir_ + "/a.vdb"));
  EXPECT_TRUE(has_line(*log_, 1, "[Updater] Unable to create file " + dir_ + "/a.vdb"));
  EXPECT_TRUE(has_line(*log_, 1, "[Updater] Error fetching file " + dir_ + "/a.vdb"));
  // The command itself succeeded; the failure of one file is remembered up to here and decides the
  // outcome.
  EXPECT_EQ(fetch_sink_t::write_failed, sink_.complete(true));
  EXPECT_TRUE(has_line(*log_, 1, "[Updater] Failed to save some files due to write errors."));
}

TEST_F(fetch_test, the_end_of_a_download_gives_its_outcome) {
  struct case_t {
    const char* what;
    std::vector<uint32_t> sizes;
    std::string data;
    bool result;
    fetch_sink_t::outcome_t outcome;
    std::string error;
  };
  // A failed command decides the outcome even when all bytes came. Six bytes for a file of 3 leave
  // 3 beyond the list. The trailing empty file must appear although no data follows the last byte
  // of a.vdb.
  const std::vector<case_t> cases = {
      {"all received", {3}, "abc", true, fetch_sink_t::fetched, ""},
      {"command failed", {3}, "abc", false, fetch_sink_t::download_failed,
       "[Updater] SRS command was completed with no success."},
      {"ended with a file incomplete", {3}, "ab", true, fetch_sink_t::write_failed,
       "[Updater] Download ended before file a.vdb was complete"},
      {"bytes past the last file", {3}, "abcdef", true, fetch_sink_t::write_failed,
       "[Updater] Server sent 3 bytes beyond the requested files"},
      {"a trailing empty file is created", {3, 0}, "abc", true, fetch_sink_t::fetched, ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // A new logger for each case keeps a line from an earlier one from satisfying the checks.
    capture_logger_t* log = install_capture_logger();
    temp_dir_t temp;
    fetch_sink_t sink(temp.path());
    sink.start(files_of_sizes(c.sizes));
    sink.append(c.data.data(), c.data.size());
    EXPECT_EQ(c.outcome, sink.complete(c.result));
    EXPECT_TRUE(has_line(*log, 11, "[Updater] Finished downloading updated files."));
    if (!c.error.empty()) {
      EXPECT_TRUE(has_line(*log, 1, c.error));
    }
    if (c.outcome == fetch_sink_t::fetched) {
      // Equal counts also show that no temporary file was left.
      EXPECT_EQ(c.sizes.size(), entries_of(temp.path()).size());
      EXPECT_EQ("abc", read_file(temp.path() + "/a.vdb"));
    }
  }
}

TEST_F(fetch_test, clean_up_removes_temporary_files_in_any_case_only) {
  // The suffix must end the name, in either case, so c.tmp.bak stays.
  for (const char* name : {"A.TMP", "b.tmp", "c.tmp.bak", "d.vdb"}) std::ofstream(dir_ + "/" + name) << "x";
  clean_up_downloads(dir_);
  EXPECT_EQ((std::set<std::string>{"c.tmp.bak", "d.vdb"}), entries_of(dir_));

  // A missing directory is logged and raises nothing. Only the start of the line is compared, as
  // rfind from position 0 can match nowhere else; the reason after it is left open.
  clean_up_downloads(dir_ + "/missing");
  bool logged = false;
  for (const auto& line : log_->lines())
    logged |=
        line.level == 1 && line.text.rfind("[Updater] Failed to clean up cache at " + dir_ + "/missing: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace

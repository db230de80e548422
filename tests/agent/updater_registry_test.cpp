/*
 * Checks the registry that keeps one record for each of two products in the cache item "registry":
 * its stored text, its loading, its comparison with files and its resets. Most tests fill the
 * product pointers of a registry or write the cache item by hand, make one call or two, and then
 * look at the item, the product fields and the captured log. The log level is part of what is
 * checked: 1 for a failed store, 2 for file differences, 4 for failed loads and new starts at the
 * initial revision, 11 for debug lines. Tests that loop over cases with exact log lines install a
 * new logger for each case, so that no line counts twice. The last test needs no registry and
 * lists real files from a temporary directory.
 */
#include "agent/updater_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "memory_cache.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::temp_dir_t;

// The offered revision is set one above the revision, so a test can tell which of the two was
// stored, kept or reset: product(name, 5, 'S') offers 6.
product_ptr_t product(const std::string& name, rev_t revision, char state, file_states_t files = {}) {
  auto out = std::make_shared<product_descr_t>();
  out->name = name;
  out->revision = revision;
  out->state = state;
  out->offered_revision = revision + 1;
  out->files = std::move(files);
  return out;
}

const file_state_t a_vdb{"a.vdb", 3, "900150983cd24fb0d6963f7d28e17f72"};
// These records are compared as plain values and no such file is opened, so the size and digest
// only have to differ from those of a_vdb.
const file_state_t b_vdb{"b.vdb", 5, "0cc175b9c0f1b6a831c399e269772661"};

// Keeps the logged order and returns every line of the level, so comparing the whole vector also
// proves that nothing else was logged at that level.
std::vector<std::string> lines_at(const capture_logger_t& log, int level) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.level == level) out.push_back(line.text);
  return out;
}

class registry_test : public ::testing::Test {
 protected:
  capture_logger_t* log_ = install_capture_logger();
  // Registries made in one test body share this cache, which lets one save and another load, as
  // separate runs would.
  memory_cache_t cache_;
};

// The stored form is read back by later runs and older agents: its layout is fixed field by field.
TEST_F(registry_test, stores_the_fixed_text_archive_layout_and_reads_it_back) {
  registry_t registry(cache_, false);
  registry.bases = product(bases_product_id, 5, 'S', {a_vdb, b_vdb});
  registry.unix_product = product(unix_product_id, 7, 'F');
  registry.save();

  const std::string stored = cache_.items.at("registry");
  // Skips the 7 letters of "archive" and the space after them. The number that comes next is the
  // archive library's own version, which changes with the library, so the comparison starts behind
  // the following space: "18 0 0 2" is compared from "0 0 2" on.
  const std::string body = stored.substr(stored.find("archive") + 8);
  // Strings are preceded by their length and the state is written as its character code, so "11
  // 10-qltbases 5 83 6" is a name of 11 characters, revision 5, state S and offered revision 6.
  EXPECT_EQ(body.substr(body.find(' ') + 1),
            "0 0 2 0 0 0 0 0 11 10-qltbases 5 83 6 0 0 2 1 0 1 5 a.vdb 3 32 900150983cd24fb0d6963f7d28e17f72 5 b.vdb "
            "5 32 0cc175b9c0f1b6a831c399e269772661 10 20-qltunix 7 70 8 0 1\n");

  // A second registry over the same cache has no products of its own, so whatever it holds after
  // the load came from the stored text.
  registry_t again(cache_, false);
  again.load();
  ASSERT_TRUE(again.bases && again.unix_product);
  EXPECT_EQ(5u, again.bases->revision);
  EXPECT_EQ('S', again.bases->state);
  EXPECT_EQ(6u, again.bases->offered_revision);
  ASSERT_EQ(2u, again.bases->files.size());
  EXPECT_EQ("b.vdb", again.bases->files[1].name);
  EXPECT_EQ(5u, again.bases->files[1].size);
  EXPECT_EQ(b_vdb.digest, again.bases->files[1].digest);
  EXPECT_EQ('F', again.unix_product->state);
  EXPECT_EQ(8u, again.unix_product->offered_revision);

  const std::vector<std::string> debug = lines_at(*log_, 11);
  ASSERT_EQ(1u, debug.size());
  EXPECT_EQ("[Updater] Registry: name: 10-qltbases, revision: 5, state: S; name: 20-qltunix, revision: 7, state: F; ",
            debug[0]);
}

// The text has 0 in both places where the current layout has 1 ahead of the first file, which
// marks its entries as version 0. Such entries may hold whole paths: "/var/quelt/bases/x.vdb"
// becomes "x.vdb", while "odd/dir/" ends in a slash, has no last name and becomes ".".
TEST_F(registry_test, version_0_file_names_are_cut_to_the_last_component) {
  cache_.items["registry"] =
      "22 serialization::archive 18 0 0 1 0 0 0 0 0 11 10-qltbases 2 83 2 0 0 2 0 0 0 "
      "22 /var/quelt/bases/x.vdb 3 3 abc 8 odd/dir/ 1 3 def\n";
  registry_t registry(cache_, false);
  registry.load();
  ASSERT_TRUE(registry.bases);
  ASSERT_EQ(2u, registry.bases->files.size());
  EXPECT_EQ("x.vdb", registry.bases->files[0].name);
  EXPECT_EQ(".", registry.bases->files[1].name);
}

TEST_F(registry_test, unknown_product_keeps_earlier_records_and_the_pointers_it_did_not_name) {
  registry_t writer(cache_, false);
  writer.bases = product(bases_product_id, 4, 'S');
  // The loader goes by the stored name and not by the position, so a second record named "x" is
  // refused although it was saved from unix_product. The first record has been taken over by then
  // and stays.
  writer.unix_product = product("x", 9, 'S');
  writer.save();

  registry_t registry(cache_, false);
  const product_ptr_t held_unix = product(unix_product_id, 3, 'S');
  registry.unix_product = held_unix;
  registry.load();
  ASSERT_TRUE(registry.bases);
  EXPECT_EQ(4u, registry.bases->revision);
  // Compares the pointers, not the contents: even an equal copy in place of the held product would
  // fail here.
  EXPECT_EQ(held_unix, registry.unix_product);
  EXPECT_EQ(std::vector<std::string>{"[Updater] Failed to read registry: Unknown product in registry: x"},
            lines_at(*log_, 4));
}

TEST_F(registry_test, missing_or_damaged_item_leaves_the_products_empty) {
  // The first pass leaves the cache without the item; the second gives an archive that announces
  // 99999999 products and then ends.
  for (const char* text : {"", "22 serialization::archive 18 0 0 99999999 0"}) {
    SCOPED_TRACE(text);
    cache_.items.clear();
    if (*text) cache_.items["registry"] = text;
    registry_t registry(cache_, false);
    registry.load();
    EXPECT_FALSE(registry.bases);
    EXPECT_FALSE(registry.unix_product);
  }
  // The logger is shared by both passes, so the 2 lines are the total for both failures.
  EXPECT_EQ(2u, lines_at(*log_, 4).size());
}

TEST_F(registry_test, check_only_mode_never_writes_and_a_failed_store_is_logged_and_told) {
  registry_t check_only(cache_, true);
  check_only.bases = product(bases_product_id, 1, 'S');
  // Leaving out the store counts as success in this mode: both calls return true while the store
  // count stays 0.
  EXPECT_TRUE(check_only.save());
  EXPECT_TRUE(check_only.reset_product_states(update_all));
  EXPECT_EQ(0, cache_.stores["registry"]);

  cache_.store_error = "disk full";
  registry_t registry(cache_, false);
  registry.bases = product(bases_product_id, 1, 'F');
  EXPECT_FALSE(registry.save());
  EXPECT_FALSE(registry.reset_product_states(update_failed));
  // One line for each of the two calls, since the reset also goes through a save and returns its
  // failure.
  EXPECT_EQ(std::vector<std::string>(2, "[Updater] Failed to save registry: disk full"), lines_at(*log_, 1));
}

TEST_F(registry_test, empty_product_is_created_at_the_initial_revision_with_the_current_files) {
  product_ptr_t bases;
  // The null pointer is passed by reference and filled in. A product made here offers revision 1
  // as well, unlike those from product(), which offer one more than they have.
  registry_t::check_product_files(bases, {b_vdb, a_vdb}, bases_product_id);
  ASSERT_TRUE(bases);
  EXPECT_EQ(bases_product_id, bases->name);
  EXPECT_EQ(1u, bases->revision);
  EXPECT_EQ(1u, bases->offered_revision);
  EXPECT_EQ('S', bases->state);
  ASSERT_EQ(2u, bases->files.size());
  EXPECT_EQ("b.vdb", bases->files[0].name) << "the given order is kept";
  EXPECT_EQ(std::vector<std::string>{"[Updtater] Product \"10-qltbases\" was set to initial revision"},
            lines_at(*log_, 4));
}

TEST_F(registry_test, recorded_files_are_compared_with_the_disk) {
  // Each altered copy differs from a_vdb in one field only, which shows that either field alone is
  // enough for a mismatch.
  file_state_t a_other_digest = a_vdb;
  a_other_digest.digest = "00000000000000000000000000000000";
  file_state_t a_other_size = a_vdb;
  a_other_size.size = 4;
  struct case_t {
    const char* what;
    char state;
    file_states_t current;
    std::vector<std::string> warnings;
  };
  const std::vector<case_t> cases = {
      {"same files in another order", 'S', {b_vdb, a_vdb}, {}},
      {"a file listed twice counts once", 'S', {a_vdb, b_vdb, a_vdb}, {}},
      {"a failed product is never compared", 'F', {}, {}},
      {"a file gone", 'S', {b_vdb}, {"[Updater] File should present but it doesn't: a.vdb"}},
      {"a file added", 'S', {a_vdb, b_vdb, {"c.vdb", 1, "x"}}, {"[Updater] File shouldn't present but it does: c.vdb"}},
      {"digest differs",
       'S',
       {a_other_digest, b_vdb},
       {"[Updater] File mismatch: a.vdb", "[Updater] Size should be 3; actually is 3",
        "[Updater] Digest should be 900150983cd24fb0d6963f7d28e17f72; actually is 00000000000000000000000000000000"}},
      {"size differs",
       'S',
       {a_other_size, b_vdb},
       {"[Updater] File mismatch: a.vdb", "[Updater] Size should be 3; actually is 4",
        "[Updater] Digest should be 900150983cd24fb0d6963f7d28e17f72; actually is 900150983cd24fb0d6963f7d28e17f72"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    capture_logger_t* log = install_capture_logger();
    product_ptr_t bases = product(bases_product_id, 5, c.state, {a_vdb, b_vdb});
    registry_t::check_product_files(bases, c.current, bases_product_id);
    EXPECT_EQ(c.warnings, lines_at(*log, 2));
    // The expected warnings also decide the outcome. With none the product stays at revision 5
    // with its 2 files; with some it falls back to revision 1 and takes over the current files, so
    // "a file gone" ends with 1 file.
    const bool reset = !c.warnings.empty();
    EXPECT_EQ(reset ? 1u : 5u, bases->revision);
    EXPECT_EQ(6u, bases->offered_revision) << "the offered revision stays";
    EXPECT_EQ(c.state, bases->state);
    EXPECT_EQ(reset ? c.current.size() : 2u, bases->files.size());
    EXPECT_EQ(reset ? 1u : 0u, lines_at(*log, 4).size());
  }
}

TEST_F(registry_test, reset_selects_products_by_mode_and_always_saves) {
  struct case_t {
    update_mode_t mode;
    bool with_bases;
    std::vector<std::string> reset;
  };
  // The bases are always in state S and the unix product in state F, so update_failed picks only
  // the latter. update_none resets nothing and yet stores once.
  const std::vector<case_t> cases = {
      {update_none, true, {}},
      {update_failed, true, {"20-qltunix"}},
      {update_all, true, {"10-qltbases", "20-qltunix"}},
      {update_bases, true, {"10-qltbases"}},
      {update_bases, false, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.with_bases);
    capture_logger_t* log = install_capture_logger();
    memory_cache_t cache;
    registry_t registry(cache, false);
    if (c.with_bases) registry.bases = product(bases_product_id, 5, 'S', {a_vdb});
    registry.unix_product = product(unix_product_id, 7, 'F');
    registry.reset_product_states(c.mode);
    EXPECT_EQ(1, cache.stores["registry"]);
    std::vector<std::string> lines;
    // Saving logs the registry summary at the same level, so only the reset lines are picked out.
    for (const std::string& line : lines_at(*log, 11))
      if (line.find("was reset") != std::string::npos) lines.push_back(line);
    std::vector<std::string> expected;
    for (const std::string& name : c.reset) expected.push_back("[Updater] State for product " + name + " was reset");
    EXPECT_EQ(expected, lines);
    for (const product_ptr_t& p : {registry.bases, registry.unix_product}) {
      if (!p) continue;
      const bool was_reset = std::find(c.reset.begin(), c.reset.end(), p->name) != c.reset.end();
      // A reset product is back at 1; the others keep what they were made with, 5 for the bases
      // and 7 for the unix product.
      EXPECT_EQ(was_reset ? 1u : p->name == bases_product_id ? 5u : 7u, p->revision);
      EXPECT_EQ(was_reset ? 1u : p->revision + 1, p->offered_revision);
      EXPECT_EQ(was_reset || p->name == bases_product_id ? 'S' : 'F', p->state);
    }
    // Only the revisions and the state are reset here, whereas check_product_files also replaces
    // the recorded files when it finds a difference.
    if (registry.bases) {
      EXPECT_EQ(1u, registry.bases->files.size()) << "files stay";
    }
  }
}

TEST(make_file_states, lists_existing_paths_by_final_component_size_and_digest) {
  temp_dir_t temp;
  // The unnamed stream is closed at the end of the statement, so the bytes are on disk before the
  // file is hashed.
  std::ofstream(temp.path() + "/a.vdb") << "abc";
  std::ofstream(temp.path() + "/empty") << "";
  const file_states_t files =
      make_file_states({temp.path() + "/a.vdb", temp.path() + "/empty", temp.path() + "/missing"});
  // The missing path is left out without an error, while the empty file is listed with size 0 and
  // a digest.
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ("a.vdb", files[0].name);
  EXPECT_EQ(3u, files[0].size);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", files[0].digest);
  EXPECT_EQ("empty", files[1].name);
  EXPECT_EQ(0u, files[1].size);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", files[1].digest);
}

}  // namespace

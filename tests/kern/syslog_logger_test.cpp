/*
 * Exercises a logger that formats lines for the system log, a chain that joins two loggers into
 * one, and the set-up function that builds such chains. The syslog cases catch each finished line
 * in an override of send, so they can check its text and priority. The chain and set-up cases
 * partly work on the process-wide if_logger_t::Log, which is not restored afterwards, so a case
 * that depends on the root installs its own first. Loggers made with new pass to a chain or to
 * Log, apart from those a test deletes itself, and the raw pointers kept beside them serve to look
 * inside.
 */
#include "kern/syslog_logger.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kern/exception.h"
#include "kern/fd_logger.h"
#include "kern/file_logger.h"
#include "tests/support/capture_logger.h"

namespace {

// A syslog logger whose lines go to the test instead of the system log.
class sink_syslog_logger_t : public syslog_logger_t {
 public:
  using syslog_logger_t::syslog_logger_t;
  struct sent_t {
    int priority;
    std::string line;
  };
  std::vector<sent_t> sent;

 protected:
  void send(int priority, const std::string& line) override { sent.push_back({priority, line}); }
};

// A capture logger that counts its destructions.
class counted_logger_t : public capture_logger_t {
 public:
  counted_logger_t(int level, int& destroyed) : capture_logger_t(level), destroyed_(destroyed) {}
  ~counted_logger_t() override { ++destroyed_; }

 private:
  // The count lives outside the object because it is read after the logger has been destroyed.
  int& destroyed_;
};

// The name is only appended, so a slash in it, as in "missing/file.log", leads into a directory
// that nobody creates here.
std::string scratch(const std::string& name) { return std::string(QUELT_TEST_BINARY_DIR) + "/syslog_logger_test_" + name; }

TEST(syslog_logger, facility_names_ignore_case) {
  struct case_t {
    const char* name;
    int code;
  };
  // Only a whole name matches: "daemons" gives -1 although it begins with a known one, and so does
  // the empty name. LOCAL3 is given as a number to pin the shifted form of the codes: 19 << 3 =
  // 152.
  const case_t cases[] = {
      {"auth", LOG_AUTH},     {"AUTHPRIV", LOG_AUTHPRIV}, {"cron", LOG_CRON},     {"Daemon", LOG_DAEMON},
      {"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
      {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
      {"local0", LOG_LOCAL0}, {"LOCAL3", 152},            {"local7", LOG_LOCAL7}, {"local8", -1},
      {"", -1},               {"daemons", -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, parse_syslog_facility(c.name));
  }
}

TEST(syslog_logger, levels_map_to_priorities) {
  // The index is the logger's level. Levels are not syslog numbers: level 1 gives LOG_ERR, which
  // is 3, and LOG_ALERT and LOG_CRIT do not occur. Levels outside the table, here -1 and 12, fall
  // to LOG_DEBUG.
  const int expected[] = {LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
  for (int level = 0; level <= 6; ++level) EXPECT_EQ(expected[level], syslog_priority(level)) << level;
  EXPECT_EQ(LOG_DEBUG, syslog_priority(-1));
  EXPECT_EQ(LOG_DEBUG, syslog_priority(12));
}

TEST(syslog_logger, line_holds_thread_id_name_tag_and_message_under_the_levels_priority) {
  sink_syslog_logger_t logger(LOG_LOCAL3);
  logger.set_level(12);
  logger.debug2("cache %s", "warm");
  ASSERT_EQ(1u, logger.sent.size());
  // Severity and facility share one integer, because the facility codes leave the low three bits
  // free: 7 | 152 = 159.
  EXPECT_EQ(LOG_DEBUG | LOG_LOCAL3, logger.sent[0].priority);
  char expected[64];
  // The thread id is cut to its last six digits and padded with zeros, so 1234567 gives 234567 and
  // 42 gives 000042. The name follows without a separator.
  snprintf(expected, sizeof(expected), "%06lunoname; db2; cache warm", get_lwp_id() % 1000000);
  EXPECT_EQ(expected, logger.sent[0].line);
}

TEST(syslog_logger, levels_above_the_current_one_are_not_sent) {
  // No set_level call here: the level a new logger starts with has to let info through and stop
  // trace.
  sink_syslog_logger_t logger(LOG_DAEMON);
  logger.info("kept");
  logger.trace("dropped");
  ASSERT_EQ(1u, logger.sent.size());
  EXPECT_EQ(LOG_INFO | LOG_DAEMON, logger.sent[0].priority);
}

TEST(syslog_logger, write_is_a_misuse_reported_to_the_system_log) {
  sink_syslog_logger_t logger(LOG_USER);
  // A line handed straight to write counts as wrong use, so the result is 0. The text is still not
  // lost: an error entry announces the misuse, then the line itself follows at debug priority,
  // without thread id or tag.
  EXPECT_EQ(0u, logger.write("stray line"));
  ASSERT_EQ(2u, logger.sent.size());
  EXPECT_EQ(LOG_ERR | LOG_USER, logger.sent[0].priority);
  EXPECT_EQ("misuse syslog!", logger.sent[0].line);
  EXPECT_EQ(LOG_DEBUG | LOG_USER, logger.sent[1].priority);
  EXPECT_EQ("stray line", logger.sent[1].line);
}

TEST(chain_logger, each_member_filters_by_its_own_level) {
  capture_logger_t* info_member = new capture_logger_t(4);
  capture_logger_t* debug_member = new capture_logger_t(9);
  // The chain counts as enabled up to the more talkative member, here 9 out of 4 and 9. Each
  // member still applies its own limit, so the level 9 message reaches one member and the level 4
  // message both.
  chain_logger_t chain(info_member, debug_member);
  EXPECT_TRUE(chain.is_enabled(9));
  EXPECT_FALSE(chain.is_enabled(10));
  chain.print(9, "debug %d", 9);
  chain.print(4, "info %d", 4);
  EXPECT_EQ(std::vector<std::string>{"info 4"}, info_member->texts());
  EXPECT_EQ((std::vector<std::string>{"debug 9", "info 4"}), debug_member->texts());
}

TEST(chain_logger, set_level_reaches_both_members) {
  capture_logger_t* first = new capture_logger_t(4);
  capture_logger_t* second = new capture_logger_t(4);
  chain_logger_t chain(first, second);
  // Separate limits for the members, as in the test before, do not survive a call on the chain.
  chain.set_level(11);
  EXPECT_EQ(11, chain.get_level());
  EXPECT_EQ(11, first->get_level());
  EXPECT_EQ(11, second->get_level());
}

TEST(chain_logger, the_same_logger_twice_is_kept_and_destroyed_once) {
  int destroyed = 0;
  {
    counted_logger_t* only = new counted_logger_t(4, destroyed);
    // A chain destroys its members, so the same pointer in both slots would be deleted twice. The
    // second slot is therefore left null, and the inner block ends the chain before the count is
    // read.
    chain_logger_t chain(only, only);
    EXPECT_EQ(only, chain.first());
    EXPECT_EQ(nullptr, chain.second());
  }
  EXPECT_EQ(1, destroyed);
}

TEST(chain_logger, write_raises_a_bug) {
  chain_logger_t chain(nullptr, nullptr);
  // Returning normally reaches ADD_FAILURE, while an exception of another type would pass the
  // catch and fail the test as well.
  try {
    chain.write("x");
    ADD_FAILURE() << "no error";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ("chain_logger_t::write( const char* ) called", e.what());
  }
}

TEST(chain_logger, error_handlers_reach_the_members) {
  capture_logger_t* member = new capture_logger_t(4);
  chain_logger_t chain(member, nullptr);
  struct counting_t : if_logger_error_t {
    int calls = 0;
    void on_logger_error(if_logger_t*, int, const std::string&) override { ++calls; }
  } handler;
  // Registering with the chain also registers with its member. The first notice goes in through
  // the member and the second through the chain, and each counts once: 1 + 1 = 2, so the chain's
  // own notice is not delivered twice.
  chain.add_key(&handler);
  member->notify_error_handlers(0, "x");
  chain.notify_error_handlers(0, "y");
  EXPECT_EQ(2, handler.calls);
  // Removal has to reach the member too, or the notice after it would raise the count to 3.
  chain.remove_key(&handler);
  member->notify_error_handlers(0, "z");
  EXPECT_EQ(2, handler.calls);
}

TEST(chain_logger, add_and_remove_at_the_head_of_the_process_chain) {
  capture_logger_t* base = install_capture_logger(12);
  capture_logger_t* added = new capture_logger_t(12);
  // The new node becomes the root, with the added logger first and the former root second.
  chain_logger_t::add(added);
  chain_logger_t* root = dynamic_cast<chain_logger_t*>(if_logger_t::Log.get());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(added, root->first());
  EXPECT_EQ(base, root->second());
  if_logger_t::Log->info("both");
  EXPECT_EQ(std::vector<std::string>{"both"}, added->texts());
  EXPECT_EQ(std::vector<std::string>{"both"}, base->texts());

  std::string info;
  // The text shows only the shape of a node: both members appear as if_logger_t*, so it cannot
  // tell which loggers they are.
  chain_logger_t::collect_info(info);
  EXPECT_EQ("if_logger_t*( if_logger_t*, if_logger_t* )", info);

  // With one of its two members gone the node is no longer needed, and the other member takes its
  // place as root. The removed logger is only unlinked, so the test passes it on to retire.
  chain_logger_t::remove(added);
  EXPECT_EQ(base, if_logger_t::Log.get());
  if_logger_t::Log.retire(added);
}

TEST(chain_logger, removing_from_a_deeper_chain_relinks_the_previous_node) {
  capture_logger_t* base = install_capture_logger(12);
  capture_logger_t* middle = new capture_logger_t(12);
  capture_logger_t* top = new capture_logger_t(12);
  chain_logger_t::add(middle);
  chain_logger_t::add(top);
  // Text already present is kept, and each node is added after "; ".
  std::string info = "before";
  chain_logger_t::collect_info(info);
  EXPECT_EQ("before; if_logger_t*( if_logger_t*, if_logger_t* ); if_logger_t*( if_logger_t*, if_logger_t* )", info);

  // Before the call the chain is (top, (middle, base)). The node holding middle is dropped and its
  // remaining member moves up into the root's second slot, which gives (top, base).
  chain_logger_t::remove(middle);
  chain_logger_t* root = dynamic_cast<chain_logger_t*>(if_logger_t::Log.get());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(top, root->first());
  EXPECT_EQ(base, root->second());
  if_logger_t::Log.retire(middle);
}

TEST(chain_logger, remove_names_what_is_wrong_with_the_chain) {
  struct case_t {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the stranger is passed in
    // as an argument.
    void (*arrange)(capture_logger_t* stranger);
    std::string error;
  };
  // The cases follow the search along the chain: no root at all, a root that is a plain logger, a
  // walk ending at a plain logger, a walk ending at null, and finally a match whose removal would
  // leave no root.
  const case_t cases[] = {
      {"no logger", [](capture_logger_t*) { if_logger_t::Log.replace(nullptr); }, "zero logger"},
      {"root is no chain", [](capture_logger_t*) { install_capture_logger(); }, "bad root: if_logger_t*"},
      {"not in the chain",
       [](capture_logger_t*) {
         install_capture_logger();
         chain_logger_t::add(new capture_logger_t);
       },
       "bad chain: if_logger_t*"},
      {"chain ends in null",
       [](capture_logger_t*) {
         if_logger_t::Log.replace(nullptr);
         chain_logger_t::add(new capture_logger_t);
       },
       "zero chain"},
      {"removing the only node",
       [](capture_logger_t* stranger) {
         if_logger_t::Log.replace(nullptr);
         chain_logger_t::add(stranger);
       },
       "zero new root"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    capture_logger_t* stranger = new capture_logger_t;
    c.arrange(stranger);
    try {
      chain_logger_t::remove(stranger);
      ADD_FAILURE() << "no error";
    } catch (const BUG_exception_shell_t& e) {
      EXPECT_EQ(c.error, e.what());
    }
    // In the last case add has put the stranger into the chain, so it is no longer the test's to
    // delete. In the other four it never left the test's hands.
    if (c.error != "zero new root") delete stranger;
  }
  // Null is accepted silently; an exception here would escape and fail the test.
  chain_logger_t::remove(nullptr);
}

TEST(chain_logger, collect_info_describes_a_root_that_is_no_chain) {
  install_capture_logger();
  // Without a chain at the root the text is replaced instead of extended, so "kept?" must be gone
  // afterwards.
  std::string info = "kept?";
  chain_logger_t::collect_info(info);
  EXPECT_EQ("root is not chain: if_logger_t*", info);
  if_logger_t::Log.replace(nullptr);
  chain_logger_t::collect_info(info);
  EXPECT_EQ("zero logger", info);
}

TEST(chain_logger, stderr_is_found_in_members_and_nested_chains) {
  // Descriptor 2 sits at the innermost place, so the search has to descend through the second
  // member of each chain. Descriptor 1 does not count.
  chain_logger_t nested(new capture_logger_t, new chain_logger_t(new capture_logger_t, new fd_logger_t(2)));
  EXPECT_TRUE(nested.has_stderr_again());
  chain_logger_t other(new capture_logger_t, new fd_logger_t(1));
  EXPECT_FALSE(other.has_stderr_again());
}

TEST(setup_logging, an_unknown_level_is_refused_and_logged) {
  capture_logger_t* capture = install_capture_logger();
  EXPECT_FALSE(setup_logging("verbose", "-", "none", nullptr));
  EXPECT_EQ(capture, if_logger_t::Log.get());
  // The complaint goes to the logger that was there before, since a refused call leaves it in
  // place.
  EXPECT_EQ(std::vector<std::string>{"Illegal loglevel -- verbose"}, capture->texts());
}

TEST(setup_logging, stderr_already_in_place_changes_nothing) {
  fd_logger_t* on_stderr = new fd_logger_t(2);
  if_logger_t::Log.replace(on_stderr);
  // The call reports success, yet even the requested level is not applied: the logger stays at 4.
  EXPECT_TRUE(setup_logging("debug", "-", "none", nullptr));
  EXPECT_EQ(on_stderr, if_logger_t::Log.get());
  EXPECT_EQ(4, on_stderr->get_level());
}

TEST(setup_logging, stderr_is_chained_with_the_extra_logger_at_the_level) {
  install_capture_logger();
  capture_logger_t* extra = new capture_logger_t(4);
  EXPECT_TRUE(setup_logging("trace", "-", "none", extra));
  chain_logger_t* root = dynamic_cast<chain_logger_t*>(if_logger_t::Log.get());
  ASSERT_NE(nullptr, root);
  fd_logger_t* on_stderr = dynamic_cast<fd_logger_t*>(root->first());
  ASSERT_NE(nullptr, on_stderr);
  EXPECT_EQ(2, on_stderr->descriptor());
  // "trace" stands for level 5, one above the 4 of info.
  EXPECT_EQ(5, on_stderr->get_level());
  EXPECT_EQ(extra, root->second());
}

TEST(setup_logging, a_file_logger_at_the_level_becomes_the_process_logger) {
  const std::string path = scratch("file.log");
  // A file left by an earlier run would otherwise be opened again.
  unlink(path.c_str());
  install_capture_logger();
  EXPECT_TRUE(setup_logging("error", path, "none", nullptr));
  // Without an extra logger no chain is built, so the file logger itself is the root.
  file_logger_t* file = dynamic_cast<file_logger_t*>(if_logger_t::Log.get());
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(1, file->get_level());
  EXPECT_EQ(path, file->path());
}

TEST(setup_logging, a_file_that_cannot_be_opened_falls_back_to_stderr) {
  // The set-up replaces the capture logger, so its messages are read through the shared store,
  // which stays alive as long as this pointer holds it.
  const std::shared_ptr<const capture_logger_t::store_t> captured = install_capture_logger()->store();
  capture_logger_t* extra = new capture_logger_t(4);
  const std::string path = scratch("missing/file.log");
  EXPECT_TRUE(setup_logging("info", path, "none", extra));
  const std::vector<std::string> texts = captured->texts();
  // Of the two messages only the second, which announces the fallback, is checked word for word.
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ("Using stderr instead of \"" + path + "\"", texts[1]);
  chain_logger_t* root = dynamic_cast<chain_logger_t*>(if_logger_t::Log.get());
  ASSERT_NE(nullptr, root);
  EXPECT_NE(nullptr, dynamic_cast<fd_logger_t*>(root->first()));
  EXPECT_EQ(extra, root->second());
}

TEST(setup_logging, repeating_the_set_up_with_the_same_extra_logger_keeps_it_alive) {
  const std::string path = scratch("again.log");
  int destroyed = 0;
  counted_logger_t* extra = new counted_logger_t(4, destroyed);
  install_capture_logger();
  // From the second round on, the extra logger is already a member of the chain being replaced.
  // Tearing that chain down must not destroy it, as the new chain needs it again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(setup_logging("info", path, "none", extra));
    if_logger_t::Log->info("round %d", round);
    EXPECT_EQ(0, destroyed);
  }
  // One line for each round: the extra logger is not in the chain twice, and the set-up itself
  // writes nothing to it.
  EXPECT_EQ(3u, extra->texts().size());
}

}  // namespace

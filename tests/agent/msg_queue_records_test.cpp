// The message queue's records: the command each builds, its creation stamp, the code-page conversion of the virus
// record's texts, and the archive form the cache items keep across restarts.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>

#include "agent/item_archive.h"
#include "agent/msg_queue_records.h"
#include "kern/codepage.h"
#include "kern/timestamp.h"
#include "tests/net2/queue_bytes.h"

namespace {

using net2::proto::a2s::cmd_outcome;
using net2::proto::a2s::completion_t;

// Put in place of a record's own creation time wherever a test compares exact text. It has the 17
// characters of a real stamp, so length prefixes in archives come out as they would for one.
const char stamp[] = "20240102030405678";

template <class T>
std::string archive_text(const T& value) {
  std::ostringstream text;
  {
    // The archive writes its closing newline in its destructor, so it has to go out of scope
    // before the text is taken. Without the inner block the result would lack its last byte.
    boost::archive::text_oarchive archive(text);
    archive << value;
  }
  return text.str();
}

// The wire text of the record's command as a server of protocol 2.18 gets it.
std::string wire_of(const cmd_t& record, const completion_t& completion = completion_t()) {
  const cmd_t::command_ptr command = record.make_command(completion);
  // The version must be set before build(), which makes the text for the server it finds described
  // in the command.
  command->server_major = 2;
  command->server_minor = 18;
  return net2_test_n::bytes_of(command->build());
}

// The order of the pairs does not reach the wire: the first save below names Key before Empty, and
// Empty is sent first. A name given twice keeps its last value.
app_config_t config_of(std::initializer_list<std::pair<const char*, const char*>> params) {
  app_config_t config;
  for (const auto& param : params) config[param.first] = param.second;
  return config;
}

TEST(msg_queue_records_test, each_record_builds_its_command_with_the_stamp_where_the_command_wants_it) {
  struct case_t {
    const char* what;
    // A factory, so that each record is made inside the loop and its raw pointer goes straight
    // into the intrusive_ptr that owns it.
    std::function<cmd_t*()> make;
    std::string wire;
  };
  // The parameters show the escapes: a blank becomes %S and an empty text %Z. The statistics text
  // is the exception: it goes out as it is, so 1 2 3 keeps its blanks.
  const case_t cases[] = {
      {"statistics: stamp and text as one verbatim parameter", [] { return new statistics_cmd_t("1 2 3"); },
       "STATISTICS 20240102030405678 1 2 3\r\n"},
      {"job report: flag first, stamp third", [] { return new jobx_cmd_t(true, "night scan", "all well"); },
       "JOBEXECUTED 1 night%Sscan 20240102030405678 all%Swell\r\n"},
      {"failed job report", [] { return new jobx_cmd_t(false, "j", ""); }, "JOBEXECUTED 0 j 20240102030405678 %Z\r\n"},
      {"save: names in case-insensitive order, empty value and blank escaped, no stamp",
       [] { return new conf_cmd_t(7, config_of({{"Key", "a b"}, {"Empty", ""}})); },
       "SAVECONFIG 7 Empty %Z Key a%Sb\r\n"},
      {"save: a tab is a hex escape", [] { return new conf_cmd_t(3, config_of({{"s/t", "x\ty"}})); },
       "SAVECONFIG 3 s/t x%09y\r\n"},
      {"save of an empty configuration", [] { return new conf_cmd_t(3, app_config_t()); }, "SAVECONFIG 3 \r\n"},
      {"begin", [] { return new begin_cmd_t("run 1", 30, "u", 512, 4000000); },
       "BEGIN 20240102030405678 run%S1 30 u 512 4000000\r\n"},
      {"end", [] { return new end_cmd_t("run 1", 30, 0); }, "END 20240102030405678 run%S1 30 0\r\n"},
      {"virus", [] { return new virus_cmd_t("client 1", 2, 3, 4, 5, "Eicar", "/tmp/a b", "info", "host"); },
       "VIRUS 20240102030405678 client%S1 2 3 4 5 Eicar /tmp/a%Sb info host\r\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    const boost::intrusive_ptr<cmd_t> record(c.make());
    record->created = stamp;
    EXPECT_EQ(c.wire, wire_of(*record));
    EXPECT_EQ(c.wire, wire_of(*record)) << "a second send attempt builds the same command";
    // Building a command does not mark the record as in flight, so a caller that relies on the
    // flag has to set it itself.
    EXPECT_FALSE(record->in_flight);
  }
}

// The data holder refuses a store by this count before any save is made: it must be the header the save sends.
TEST(msg_queue_records_test, save_header_length_is_the_length_of_the_header_the_save_sends) {
  // The length has to be counted after escaping, so the values here grow on the wire: blanks, an
  // empty value, a tab, a line break, a percent sign, a comma and a character of two bytes.
  const app_config_t configs[] = {
      app_config_t(),
      config_of({{"Key", "a b"}, {"Empty", ""}}),
      config_of({{"s/t", "x\ty"}, {"crlf", "a\r\nb"}, {"percent, comma", "100%, \xC3\xA9"}}),
  };
  for (const app_config_t& config : configs) {
    SCOPED_TRACE(config.to_string());
    const std::string wire = wire_of(conf_cmd_t(4000000000u, config));
    // The two bytes taken off are the CR LF that ends the wire text. For the empty configuration
    // the header is SAVECONFIG, a blank, ten digits and a blank: 22 bytes of the 24 sent.
    EXPECT_EQ(wire.size() - 2, conf_cmd_t::header_length(4000000000u, config)) << wire;
  }
}

TEST(msg_queue_records_test, a_record_is_stamped_with_the_time_it_was_made) {
  const std::string before = timestamp_t().to_string();
  const boost::intrusive_ptr<cmd_t> record(new statistics_cmd_t("x"));
  const std::string after = timestamp_t().to_string();
  // The string comparisons below follow time only because stamps have a fixed width with the
  // largest unit first. The bounds are inclusive, since readings taken close together can give the
  // same stamp.
  ASSERT_EQ(17u, record->created.size());
  EXPECT_LE(before, record->created);
  EXPECT_GE(after, record->created);
}

TEST(msg_queue_records_test, the_completion_reaches_the_command) {
  // Starts as the opposite of what is expected, so a completion that never runs cannot pass for
  // one that reported not_delivered.
  cmd_outcome seen = cmd_outcome::delivered;
  int runs = 0;
  const boost::intrusive_ptr<cmd_t> record(new statistics_cmd_t("x"));
  // The returned command is not kept, so it is gone at the end of this statement without having
  // been sent, and the completion must have run by then. It writes to locals of the test, which
  // outlive the command.
  record->make_command([&](cmd_outcome outcome) {
    seen = outcome;
    ++runs;
  });
  EXPECT_EQ(1, runs);
  EXPECT_EQ(cmd_outcome::not_delivered, seen) << "a command never sent was reported as delivered";
}

// The test runs with a KOI8-R locale (tests/agent/CMakeLists.txt): 0xC1 there is U+0430, D0 B0 in UTF-8.
TEST(msg_queue_records_test, virus_record_converts_only_the_object_texts_and_the_origin_info_to_utf8) {
  ASSERT_EQ("KOI8-R", local_codepage()) << "the test needs the KOI8-R locale its registration sets";
  const std::string local = "\xc1";
  const std::string utf8 = "\xd0\xb0";
  // The same one-byte text goes into each text field, so a field's value alone shows whether it
  // was converted: one byte if it was left as given, two if it became UTF-8.
  const virus_cmd_t virus(local, 1, 2, 3, 4, local, local, local, local);
  EXPECT_EQ(local, virus.origin);
  EXPECT_EQ(local, virus.infection);
  EXPECT_EQ(utf8, virus.object);
  EXPECT_EQ(utf8, virus.object_info);
  EXPECT_EQ(utf8, virus.origin_info);
  const begin_cmd_t begin(local, 1, local, 2, 3);
  EXPECT_EQ(local, begin.run_id);
  EXPECT_EQ(local, begin.user);
  const end_cmd_t end(local, 1, 0);
  EXPECT_EQ(local, end.run_id);
}

TEST(msg_queue_records_test, a_text_is_cut_before_the_character_of_utf8_that_the_bound_would_split) {
  struct case_t {
    const char* name;
    std::string text;
    size_t max;
    std::string expected;
  };
  const std::string two = "\xd0\xb0";           // U+0430
  const std::string four = "\xf0\x9f\x98\x80";  // U+1F600
  // The bound counts bytes, not characters. With abc and a two-byte character, a bound of 4 would
  // keep half of the character, so the cut moves back to 3. With ab and a four-byte one, a bound
  // of 5 would keep three of its bytes, so the cut moves back to 2. Continuation bytes with no
  // first byte give nothing to move back to, and the cut stays at the bound.
  const case_t cases[] = {
      {"within the bound", "abc", 3, "abc"},
      {"plain bytes", "abcdef", 4, "abcd"},
      {"between two characters", "ab" + two, 4, "ab" + two},
      {"inside a two-byte character", "abc" + two, 4, "abc"},
      {"after the first byte of a four-byte one", "ab" + four, 3, "ab"},
      {"before the last byte of a four-byte one", "ab" + four, 5, "ab"},
      {"continuation bytes without a first one", "a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, cut_record_text(c.text, c.max));
  }
}

TEST(msg_queue_records_test, a_record_keeps_at_most_the_bound_of_each_text_a_daemon_names) {
  // 16 MiB of a one-byte character: neither the conversion nor the search for a character's start
  // shortens it, so the sizes below must equal the bounds exactly.
  const std::string huge(16 << 20, 'x');
  const virus_cmd_t virus("uuid", 1, 2, 3, 4, huge, huge, huge, huge);
  EXPECT_EQ(max_record_name, virus.infection.size());
  EXPECT_EQ(max_record_object, virus.object.size());
  EXPECT_EQ(max_record_object, virus.object_info.size());
  EXPECT_EQ(max_record_name, virus.origin_info.size());
  EXPECT_EQ("uuid", virus.origin);
  EXPECT_EQ(max_record_name, begin_cmd_t("run", 1, huge, 2, 3).user.size());
}

TEST(msg_queue_records_test, statistics_queue_archive_names_each_record_by_its_export_key) {
  std::deque<boost::intrusive_ptr<stat_cmd_t>> queue;
  queue.push_back(new statistics_cmd_t("1 2"));
  queue.push_back(new virus_cmd_t("o", 1, 2, 3, 4, "i", "ob", "oi", "or"));
  for (const auto& record : queue) record->created = stamp;
  // A string is written as its length and then its bytes: 16 before statistics_cmd_t, 17 before
  // the stamp, 3 before the text 1 2. The class names are part of the stored form, so a renamed
  // export key would leave items already in the cache unreadable.
  EXPECT_EQ(
      "22 serialization::archive 18 0 0 2 0 1 16 statistics_cmd_t 1 0\n"
      "0 0 0 0 0 17 20240102030405678 3 1 2 4 11 virus_cmd_t 1 0\n"
      "1 17 20240102030405678 1 o 1 2 3 4 1 i 2 ob 2 oi 2 or\n",
      archive_text(queue));
}

TEST(msg_queue_records_test, every_queue_reads_back_what_it_wrote_with_stamps_and_nothing_in_flight) {
  std::deque<boost::intrusive_ptr<stat_cmd_t>> stat_queue;
  stat_queue.push_back(new begin_cmd_t("r", 1, "u", 2, 3));
  stat_queue.push_back(new end_cmd_t("r", 1, 0));
  stat_queue.push_back(new virus_cmd_t("o", 1, 2, 3, 4, "i", "ob", "oi", "or"));
  stat_queue.push_back(new statistics_cmd_t("s t"));
  // A stamp far from the present shows that reading restores the stored one; a record that kept
  // the time of its own construction would fail the comparison below.
  stat_queue[1]->created = "20200101000000001";
  std::map<unsigned int, boost::intrusive_ptr<conf_cmd_t>> conf_queue;
  conf_queue[9] = new conf_cmd_t(9, config_of({{"k", "v w"}}));
  // Set so that the check after reading means something: the flag must not survive the archive, or
  // a save interrupted by a restart would look as if it were still being sent.
  conf_queue[9]->in_flight = true;
  std::set<boost::intrusive_ptr<jobx_cmd_t>> jobx_queue;
  jobx_queue.insert(new jobx_cmd_t(true, "a", "b"));
  jobx_queue.insert(new jobx_cmd_t(false, "c", "d e"));

  std::deque<boost::intrusive_ptr<stat_cmd_t>> stat_read;
  decode_item(archive_text(stat_queue), stat_read);
  ASSERT_EQ(4u, stat_read.size());
  for (size_t i = 0; i < stat_read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stat_queue[i]->created, stat_read[i]->created);
    // Comparing wire texts checks the fields of four different record types through the base
    // class, without naming any of them.
    EXPECT_EQ(wire_of(*stat_queue[i]), wire_of(*stat_read[i]));
  }

  std::map<unsigned int, boost::intrusive_ptr<conf_cmd_t>> conf_read;
  decode_item(archive_text(conf_queue), conf_read);
  // Must stop the test on failure: operator[] on a missing id would insert a null pointer, and the
  // next line would dereference it.
  ASSERT_EQ(1u, conf_read.count(9));
  EXPECT_EQ(9u, conf_read[9]->app_id);
  EXPECT_EQ("k v%Sw", conf_read[9]->config_text);
  EXPECT_EQ(conf_queue[9]->created, conf_read[9]->created);
  EXPECT_FALSE(conf_read[9]->in_flight) << "a record read back must go out again";

  std::set<boost::intrusive_ptr<jobx_cmd_t>> jobx_read;
  decode_item(archive_text(jobx_queue), jobx_read);
  // The set orders its pointers by address, so the records read back may come in another order
  // than those written. Sorted wire texts compare the contents alone, and a multiset would keep
  // two equal ones apart.
  std::multiset<std::string> written, read;
  for (const auto& job : jobx_queue) written.insert(wire_of(*job));
  for (const auto& job : jobx_read) read.insert(wire_of(*job));
  EXPECT_EQ(written, read);
}

TEST(msg_queue_records_test, empty_queues_read_back_empty) {
  // The target starts with an old record, so decoding has to replace what is there; adding to it
  // would leave one record.
  std::deque<boost::intrusive_ptr<stat_cmd_t>> stat_read(1, new statistics_cmd_t("old"));
  decode_item(archive_text(std::deque<boost::intrusive_ptr<stat_cmd_t>>()), stat_read);
  EXPECT_TRUE(stat_read.empty());
  std::map<unsigned int, boost::intrusive_ptr<conf_cmd_t>> conf_read;
  decode_item(archive_text(std::map<unsigned int, boost::intrusive_ptr<conf_cmd_t>>()), conf_read);
  EXPECT_TRUE(conf_read.empty());
}

TEST(msg_queue_records_test, damaged_archives_raise_instead_of_reading_garbage) {
  std::deque<boost::intrusive_ptr<stat_cmd_t>> written(1, new statistics_cmd_t("x"));
  const std::string good = archive_text(written);
  std::deque<boost::intrusive_ptr<stat_cmd_t>> read;
  // Shows that the unaltered text decodes, so that a failure of an altered one comes from the
  // alteration.
  ASSERT_NO_THROW(decode_item(good, read));
  std::string unknown_key = good;
  // The false name is also 16 characters long, so the length written before it still fits and only
  // the lookup of the name can fail.
  unknown_key.replace(unknown_key.find("statistics_cmd_t"), 16, "statistics_cmd_x");
  struct case_t {
    const char* what;
    std::string text;
  };
  const case_t cases[] = {
      {"unknown export key", unknown_key},
      {"more records announced than the item holds", std::string(good).replace(good.find(" 1 0 1 16 "), 3, " 999")},
      {"not an archive", "hello"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The same queue is the target in each case, and nothing is checked about what a failed decode
    // leaves in it.
    EXPECT_ANY_THROW(decode_item(c.text, read));
  }
}

}  // namespace

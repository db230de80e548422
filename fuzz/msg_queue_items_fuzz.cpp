// The message queue's cache items ("stat-queue", "conf-queue", "jobx-queue") and their journals: the bytes are read
// as each of the three archives, whose reader refuses bad input only with "Damaged item: ...", as a journal of each
// queue scrambled under journal_key over an empty item, and as one journal entry applied to each queue. A text that
// loads is written again and must load to records that build the same commands; a replay reports what it could not
// read and never throws; a refused entry changes nothing.

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>

#include "agent/item_archive.h"
#include "agent/msg_queue_journal.h"
#include "agent/msg_queue_records.h"
#include "fuzz/fuzz_support.h"
#include "net2/request_queue.h"

namespace {

std::string wire_of(const cmd_t& record) {
  const cmd_t::command_ptr command = record.make_command(net2::proto::a2s::completion_t());
  std::string out;
  for (const net2::request_queue::request& request : command->build()) {
    const boost::asio::const_buffer bytes = request;
    out.append(static_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

// An archive may hold the null pointer's tag where a record belongs.
const cmd_t* record_of(const boost::intrusive_ptr<stat_cmd_t>& record) { return record.get(); }
const cmd_t* record_of(const boost::intrusive_ptr<jobx_cmd_t>& record) { return record.get(); }
const cmd_t* record_of(const std::pair<const unsigned int, boost::intrusive_ptr<conf_cmd_t>>& entry) {
  return entry.second.get();
}

template <class T>
std::vector<std::string> wires_of(const T& container) {
  std::vector<std::string> out;
  for (const auto& element : container) {
    const cmd_t* record = record_of(element);
    out.push_back(record == nullptr ? std::string("null") : wire_of(*record));
  }
  return out;
}

// A set of jobs is ordered by the records' addresses, which differ between two readings: compare it as a multiset.
std::vector<std::string> in_stable_order(std::vector<std::string> wires, const jobx_records_t&) {
  std::sort(wires.begin(), wires.end());
  return wires;
}

template <class T>
std::vector<std::string> in_stable_order(const std::vector<std::string>& wires, const T&) {
  return wires;
}

template <class T>
void round_trip(const std::string& text) {
  T container;
  try {
    decode_item(text, container);
  } catch (const std::runtime_error& e) {
    fuzz_n::expect_documented(e, {"Damaged item: "});
    return;
  }
  std::ostringstream written;
  {
    boost::archive::text_oarchive archive(written);
    archive << container;
  }
  T again;
  decode_item(written.str(), again);
  fuzz_n::check(in_stable_order(wires_of(container), container) == in_stable_order(wires_of(again), again),
                "a queue written again reads as other records");
}

// The key text the seed journals were scrambled under.
const char journal_key[] = "1234567";

template <class T>
void replay(const std::string& bytes) {
  T records;
  const journal_replay_t replayed = replay_journal(journal_key, "", bytes, records);
  fuzz_n::check(!replayed.stale || records.empty(), "a stale journal was applied");
  for (const std::string& wire : wires_of(records)) fuzz_n::check(wire != "null", "a journal queued a null record");
}

template <class T>
void apply_once(const std::string& entry, T records) {
  const std::vector<std::string> before = wires_of(records);
  try {
    apply_entry(entry, records);
  } catch (const std::runtime_error& e) {
    fuzz_n::check(std::string(e.what()).compare(0, 23, "Damaged journal entry: ") == 0,
                  std::string("undocumented error: ") + e.what());
    fuzz_n::check(before == wires_of(records), "a refused entry changed the queue");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  round_trip<std::deque<boost::intrusive_ptr<stat_cmd_t>>>(text);
  round_trip<std::map<unsigned int, boost::intrusive_ptr<conf_cmd_t>>>(text);
  round_trip<std::set<boost::intrusive_ptr<jobx_cmd_t>>>(text);
  replay<stat_records_t>(text);
  replay<conf_records_t>(text);
  replay<jobx_records_t>(text);
  apply_once(text, stat_records_t{new statistics_cmd_t("queued")});
  apply_once(text, conf_records_t{{3, new conf_cmd_t(3, app_config_t())}});
  apply_once(text, jobx_records_t{new jobx_cmd_t(true, "job", "m")});
  return 0;
}

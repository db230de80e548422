// The message queue's cache items ("stat-queue", "conf-queue", "jobx-queue"): the bytes are read as each of the
// three archives. A text that loads is written again and must load to records that build the same commands.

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

template <class T>
void round_trip(const std::string& text) {
  T container;
  try {
    decode_item(text, container);
  } catch (const std::exception&) {
    return;
  }
  std::ostringstream written;
  {
    boost::archive::text_oarchive archive(written);
    archive << container;
  }
  T again;
  decode_item(written.str(), again);
  fuzz_n::check(wires_of(container) == wires_of(again), "a queue written again reads as other records");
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
  return 0;
}

/*
 * Builds the records that wait in the message queues, turns each into the command to be sent, and
 * defines how they are archived and read back. Writing uses Boost through the serialize methods;
 * reading does not, but walks the text with an item_reader_t, record_reader_t taking the fields in
 * the order in which serialize put them. A field added, removed or moved in one must be changed
 * likewise in the other. Each decode_item fills a local object and swaps it in after finish, so a
 * failed read leaves the caller's records as they were.
 */
#include "agent/msg_queue_records.h"

#include <cstdint>
#include <stdexcept>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>

#include "agent/item_reader.h"
#include "agent/log_mgr.h"
#include "kern/codepage.h"
#include "kern/text.h"
#include "kern/timestamp.h"

namespace commands = net2::proto::a2s::commands;
using net2::proto::a2s::completion_t;

namespace {

const int log_debug2 = 11;

// No code page takes more than four bytes for a character, nor gives less than one byte of UTF-8 for one: what lies
// past four times the cut is not converted.
std::string to_utf8(const std::string& local, size_t max) {
  std::string out;
  // With max 100, a longer text is cut to 400 local bytes: at four bytes a character these are
  // still 100 characters, enough to fill 100 bytes of UTF-8.
  local_to_utf8(out, local.size() > 4 * max ? local.substr(0, 4 * max) : local);
  return cut_record_text(out, max);
}

std::string to_utf8(const std::string& local) {
  std::string out;
  local_to_utf8(out, local);
  return out;
}

void append_escaped(const std::string& local, std::string& text) {
  const std::string utf8 = to_utf8(local);
  quote_string(utf8.data(), utf8.size(), text);
}

// Gives "name value name value", each part converted and quoted by itself, with one blank between
// parts. header_length counts this same text, so a change of format has to be made in both.
std::string config_text_of(const app_config_t& config) {
  std::string text;
  for (const auto& param : config.params()) {
    if (!text.empty()) text += ' ';
    append_escaped(std::string(param.first.data(), param.first.size()), text);
    text += ' ';
    append_escaped(param.second, text);
  }
  return text;
}

}  // namespace

std::string cut_record_text(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // Since the text is longer than max, text[max] exists and tells whether the cut would split a
  // character. For the bytes 61 62 E2 82 AC and max 4, the end moves from AC over 82 to E2, and
  // the result is the two bytes 61 62.
  size_t end = max;
  // A byte 10xxxxxx continues the character before it: the cut goes before that character's first byte.
  while (end > 0 && max - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // A UTF-8 character has at most three continuation bytes. If one is still found here, the text
  // is not UTF-8 and is cut at max exactly.
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max;
  return text.substr(0, end);
}

// The time is taken when the record is made, so a report that waits in the queue keeps the time of
// its making. A record being read gets its archived time in cmd_part instead.
cmd_t::cmd_t() : created(timestamp_t().to_string()) {}

cmd_t::~cmd_t() { agent_log(log_debug2, "[Msg queue] command destroyed."); }

// Adds no fields, but its class level still appears in the archive: stat_part has to read it
// before the cmd_t level.
template <class Archive>
void stat_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<cmd_t>(*this);
}

begin_cmd_t::begin_cmd_t(const std::string& run_id, unsigned int app_id, const std::string& user,
                         unsigned int engine_version, unsigned int virus_records)
    : run_id(run_id),
      app_id(app_id),
      user(cut_record_text(user, max_record_name)),
      engine_version(engine_version),
      virus_records(virus_records) {}

cmd_t::command_ptr begin_cmd_t::make_command(const completion_t& completion) const {
  return commands::begin(created, run_id, app_id, user, engine_version, virus_records, completion);
}

// The base goes first, then the fields; begin_record reads them in exactly this order.
template <class Archive>
void begin_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<stat_cmd_t>(*this);
  archive& run_id& app_id& user& engine_version& virus_records;
}

end_cmd_t::end_cmd_t(const std::string& run_id, unsigned int app_id, unsigned int end_code)
    : run_id(run_id), app_id(app_id), end_code(end_code) {}

cmd_t::command_ptr end_cmd_t::make_command(const completion_t& completion) const {
  return commands::end(created, run_id, app_id, end_code, completion);
}

template <class Archive>
void end_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<stat_cmd_t>(*this);
  archive& run_id& app_id& end_code;
}

// In the initialisers the names inside the parentheses are the parameters. The object and both
// info texts are converted from the local code page and then cut to their limits, while the
// infection name is cut as it stands.
virus_cmd_t::virus_cmd_t(const std::string& origin, unsigned int origin_number, unsigned int object_code,
                         unsigned int infection_type, unsigned int treatment, const std::string& infection,
                         const std::string& object, const std::string& object_info, const std::string& origin_info)
    : origin(origin),
      origin_number(origin_number),
      object_code(object_code),
      infection_type(infection_type),
      treatment(treatment),
      infection(cut_record_text(infection, max_record_name)),
      object(to_utf8(object, max_record_object)),
      object_info(to_utf8(object_info, max_record_object)),
      origin_info(to_utf8(origin_info, max_record_name)) {}

cmd_t::command_ptr virus_cmd_t::make_command(const completion_t& completion) const {
  return commands::virus(created, origin, origin_number, object_code, infection_type, treatment, infection, object,
                         object_info, origin_info, completion);
}

template <class Archive>
void virus_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<stat_cmd_t>(*this);
  archive& origin& origin_number& object_code& infection_type& treatment& infection& object& object_info&
      origin_info;
}

statistics_cmd_t::statistics_cmd_t(const std::string& text) : text(text) {}

cmd_t::command_ptr statistics_cmd_t::make_command(const completion_t& completion) const {
  // This command takes no separate time, so the time is put before the text with a blank between.
  return commands::statistics(created + " " + text, completion);
}

template <class Archive>
void statistics_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<stat_cmd_t>(*this);
  archive& text;
}

jobx_cmd_t::jobx_cmd_t(bool ok, const std::string& job_name, const std::string& message)
    : ok(ok), job_name(job_name), message(message) {}

// The flag is sent as the number 1 or 0, and the time goes between the job's name and its message.
cmd_t::command_ptr jobx_cmd_t::make_command(const completion_t& completion) const {
  return commands::job_executed(ok ? 1u : 0u, job_name, created, message, completion);
}

template <class Archive>
void jobx_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<cmd_t>(*this);
  archive& ok& job_name& message;
}

// The configuration is turned into text at once, so the record does not depend on the config
// object afterwards.
conf_cmd_t::conf_cmd_t(unsigned int app_id, const app_config_t& config)
    : app_id(app_id), config_text(config_text_of(config)) {}

// One parameter's text at a time: the whole text would cost as much again as the configuration.
uint64_t conf_cmd_t::header_length(unsigned int app_id, const app_config_t& config) {
  // Counts the command word, the id and the blank after it, then the parameters. For id 7 and 20
  // bytes of parameter text this gives 11 + 1 + 1 + 20 = 33.
  uint64_t length = std::string("SAVECONFIG ").size() + std::to_string(app_id).size() + 1;
  std::string param_text;
  for (const auto& param : config.params()) {
    param_text.clear();
    // The first parameter is recognised by its address, which needs params() to return the same
    // container on each call. It gets no blank before it, as in config_text_of.
    if (&param != &*config.params().begin()) param_text += ' ';
    append_escaped(std::string(param.first.data(), param.first.size()), param_text);
    param_text += ' ';
    append_escaped(param.second, param_text);
    length += param_text.size();
  }
  return length;
}

// The time of the record is archived but not sent: save_config gets the id and the text alone.
cmd_t::command_ptr conf_cmd_t::make_command(const completion_t& completion) const {
  return commands::save_config(app_id, config_text, completion);
}

template <class Archive>
void conf_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<cmd_t>(*this);
  archive& app_id& config_text;
}

// Registration lets a record held through a stat_cmd_t pointer be archived under its own class.
// The names in the item_class_t constants below have to agree with the registered ones, or stored
// queues can no longer be read.
BOOST_CLASS_EXPORT_IMPLEMENT(begin_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(end_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(virus_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(statistics_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(jobx_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(conf_cmd_t)

// A container of a concrete record type serialises the record directly, so the writer needs the members here,
// beside the exported ones.
#define QUELT_RECORD_ARCHIVES(type) template void type::serialize(boost::archive::text_oarchive&, unsigned int);
QUELT_RECORD_ARCHIVES(begin_cmd_t)
QUELT_RECORD_ARCHIVES(end_cmd_t)
QUELT_RECORD_ARCHIVES(virus_cmd_t)
QUELT_RECORD_ARCHIVES(statistics_cmd_t)
QUELT_RECORD_ARCHIVES(jobx_cmd_t)
QUELT_RECORD_ARCHIVES(conf_cmd_t)
#undef QUELT_RECORD_ARCHIVES

namespace {

// The classes as the archives hold them: every class version is 0.
const item_class_t cmd_class{"", 0};
const item_class_t stat_class{"", 0};
// stat_record tells these classes apart by the address of the constant, not by its name, so there
// must be one object for each class.
const item_class_t begin_class{"begin_cmd_t", 0};
const item_class_t end_class{"end_cmd_t", 0};
const item_class_t virus_class{"virus_cmd_t", 0};
const item_class_t statistics_class{"statistics_cmd_t", 0};
const item_class_t jobx_class{"jobx_cmd_t", 0};
const item_class_t conf_class{"conf_cmd_t", 0};
const item_class_t stat_queue_class{"", 0};
const item_class_t conf_queue_class{"", 0};
const item_class_t conf_entry_class{"", 0};
const item_class_t jobx_queue_class{"", 0};

// The limit passed to the reader is the largest value that the cast can hold.
unsigned int unsigned_of(item_reader_t& reader) { return static_cast<unsigned int>(reader.number(UINT32_MAX)); }

}  // namespace

// Reads each record as its serialize() writes it: the pointer's class, then the base parts, then the fields.
class record_reader_t {
 public:
  // The queue holds base pointers, so the class named in the archive decides which record is
  // built. Another kind of statistics record needs an entry in this list, a branch below and a
  // reading method.
  static boost::intrusive_ptr<stat_cmd_t> stat_record(item_reader_t& reader) {
    const item_class_t* type =
        record_class(reader.pointer(nullptr, {&begin_class, &end_class, &virus_class, &statistics_class}));
    // A null pointer in the archive is returned as null and not treated as damage; callers have to
    // expect it.
    if (type == nullptr) return nullptr;
    if (type == &begin_class) return begin_record(reader);
    if (type == &end_class) return end_record(reader);
    if (type == &virus_class) return virus_record(reader);
    // The one listed class that is left once null and the other three are ruled out.
    return statistics_record(reader);
  }

  static boost::intrusive_ptr<conf_cmd_t> conf_record(item_reader_t& reader) {
    // There is one possible class here, given both as the declared type of the pointer and as the
    // single one accepted.
    if (record_class(reader.pointer(&conf_class, {&conf_class})) == nullptr) return nullptr;
    boost::intrusive_ptr<conf_cmd_t> record(new conf_cmd_t);
    cmd_part(reader, *record);
    record->app_id = unsigned_of(reader);
    record->config_text = reader.text();
    return record;
  }

  // A jobx_cmd_t derives from cmd_t directly, so cmd_part is called without the stat_cmd_t level
  // in between.
  static boost::intrusive_ptr<jobx_cmd_t> jobx_record(item_reader_t& reader) {
    if (record_class(reader.pointer(&jobx_class, {&jobx_class})) == nullptr) return nullptr;
    boost::intrusive_ptr<jobx_cmd_t> record(new jobx_cmd_t);
    cmd_part(reader, *record);
    record->ok = reader.flag();
    record->job_name = reader.text();
    record->message = reader.text();
    return record;
  }

 private:
  // The class of the record to read, nullptr for the null pointer. A queue never holds one record twice, so a
  // reference back to an earlier one is damage.
  static const item_class_t* record_class(const item_pointer_t& pointer) {
    if (pointer.earlier) throw std::runtime_error("Damaged item: a record stored twice");
    return pointer.type;
  }

  // The class level comes before the time in the archive, as serialize writes the base object
  // before its own fields.
  static void cmd_part(item_reader_t& reader, cmd_t& record) {
    reader.object(cmd_class);
    record.created = reader.text();
  }

  // Follows the nesting of the base classes: stat_cmd_t opens first and contains the cmd_t part.
  static void stat_part(item_reader_t& reader, stat_cmd_t& record) {
    reader.object(stat_class);
    cmd_part(reader, record);
  }

  static boost::intrusive_ptr<stat_cmd_t> begin_record(item_reader_t& reader) {
    // Made by the default constructor and then filled field by field, each read moving the reader
    // on, so these statements must not be reordered.
    boost::intrusive_ptr<begin_cmd_t> record(new begin_cmd_t);
    stat_part(reader, *record);
    record->run_id = reader.text();
    record->app_id = unsigned_of(reader);
    record->user = reader.text();
    record->engine_version = unsigned_of(reader);
    record->virus_records = unsigned_of(reader);
    return record;
  }

  static boost::intrusive_ptr<stat_cmd_t> end_record(item_reader_t& reader) {
    boost::intrusive_ptr<end_cmd_t> record(new end_cmd_t);
    stat_part(reader, *record);
    record->run_id = reader.text();
    record->app_id = unsigned_of(reader);
    record->end_code = unsigned_of(reader);
    return record;
  }

  static boost::intrusive_ptr<stat_cmd_t> virus_record(item_reader_t& reader) {
    // The fields are set directly and not through the converting constructor: the text was
    // converted when the report was made, and a second conversion would spoil characters outside
    // ASCII.
    boost::intrusive_ptr<virus_cmd_t> record(new virus_cmd_t);
    stat_part(reader, *record);
    record->origin = reader.text();
    record->origin_number = unsigned_of(reader);
    record->object_code = unsigned_of(reader);
    record->infection_type = unsigned_of(reader);
    record->treatment = unsigned_of(reader);
    record->infection = reader.text();
    record->object = reader.text();
    record->object_info = reader.text();
    record->origin_info = reader.text();
    return record;
  }

  static boost::intrusive_ptr<stat_cmd_t> statistics_record(item_reader_t& reader) {
    boost::intrusive_ptr<statistics_cmd_t> record(new statistics_cmd_t);
    stat_part(reader, *record);
    record->text = reader.text();
    return record;
  }
};

void decode_item(const std::string& text, stat_records_t& records) {
  item_reader_t reader(text);
  reader.object(stat_queue_class);
  stat_records_t read;
  // Null records are kept in their places here; drop_null_records takes them out afterwards.
  for (uint64_t left = reader.count(); left > 0; --left) read.push_back(record_reader_t::stat_record(reader));
  // finish comes before the swap, so that what it rejects does not reach the caller.
  reader.finish();
  records.swap(read);
}

// As the library fills a map: an application id that occurs again keeps its first record.
void decode_item(const std::string& text, conf_records_t& records) {
  item_reader_t reader(text);
  reader.object(conf_queue_class);
  conf_records_t read;
  for (uint64_t left = reader.count(); left > 0; --left) {
    // Each map entry is an object of its own in the archive, holding the id and then the pointer.
    reader.object(conf_entry_class);
    // Read in its own statement, because the order in which function arguments are evaluated is
    // not fixed and the id comes first in the text.
    const unsigned int app_id = unsigned_of(reader);
    // The record is read even when its id is already present, which keeps the reader in step with
    // the entries that follow.
    read.emplace(app_id, record_reader_t::conf_record(reader));
  }
  reader.finish();
  records.swap(read);
}

void decode_item(const std::string& text, jobx_records_t& records) {
  item_reader_t reader(text);
  reader.object(jobx_queue_class);
  jobx_records_t read;
  for (uint64_t left = reader.count(); left > 0; --left) read.insert(record_reader_t::jobx_record(reader));
  reader.finish();
  records.swap(read);
}

// Reads one record archived by itself, as a journal entry holds it: there is no queue object and
// no count before the pointer.
void decode_item(const std::string& text, boost::intrusive_ptr<stat_cmd_t>& record) {
  item_reader_t reader(text);
  boost::intrusive_ptr<stat_cmd_t> read = record_reader_t::stat_record(reader);
  reader.finish();
  record.swap(read);
}

void decode_item(const std::string& text, boost::intrusive_ptr<conf_cmd_t>& record) {
  item_reader_t reader(text);
  boost::intrusive_ptr<conf_cmd_t> read = record_reader_t::conf_record(reader);
  reader.finish();
  record.swap(read);
}

// Also used for answers: the report decoded here is compared by content with the queued ones.
void decode_item(const std::string& text, boost::intrusive_ptr<jobx_cmd_t>& record) {
  item_reader_t reader(text);
  boost::intrusive_ptr<jobx_cmd_t> read = record_reader_t::jobx_record(reader);
  reader.finish();
  record.swap(read);
}

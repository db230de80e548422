#include "agent/msg_queue_records.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>

#include "agent/item_archive.h"
#include "agent/log_mgr.h"
#include "kern/codepage.h"
#include "kern/text.h"
#include "kern/timestamp.h"

namespace commands = net2::proto::a2s::commands;
using net2::proto::a2s::completion_t;

namespace {

const int log_debug2 = 11;

std::string to_utf8(const std::string& local) {
  std::string out;
  local_to_utf8(out, local);
  return out;
}

void append_escaped(const std::string& local, std::string& text) {
  const std::string utf8 = to_utf8(local);
  quote_string(utf8.data(), utf8.size(), text);
}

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

cmd_t::cmd_t() : created(timestamp_t().to_string()) {}

cmd_t::~cmd_t() { agent_log(log_debug2, "[Msg queue] command destroyed."); }

template <class Archive>
void stat_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<cmd_t>(*this);
}

begin_cmd_t::begin_cmd_t(const std::string& run_id, unsigned int app_id, const std::string& user,
                         unsigned int engine_version, unsigned int virus_records)
    : run_id(run_id), app_id(app_id), user(user), engine_version(engine_version), virus_records(virus_records) {}

cmd_t::command_ptr begin_cmd_t::make_command(const completion_t& completion) const {
  return commands::begin(created, run_id, app_id, user, engine_version, virus_records, completion);
}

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

virus_cmd_t::virus_cmd_t(const std::string& origin, unsigned int origin_number, unsigned int object_code,
                         unsigned int infection_type, unsigned int treatment, const std::string& infection,
                         const std::string& object, const std::string& object_info, const std::string& origin_info)
    : origin(origin),
      origin_number(origin_number),
      object_code(object_code),
      infection_type(infection_type),
      treatment(treatment),
      infection(infection),
      object(to_utf8(object)),
      object_info(to_utf8(object_info)),
      origin_info(to_utf8(origin_info)) {}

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
  return commands::statistics(created + " " + text, completion);
}

template <class Archive>
void statistics_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<stat_cmd_t>(*this);
  archive& text;
}

jobx_cmd_t::jobx_cmd_t(bool ok, const std::string& job_name, const std::string& message)
    : ok(ok), job_name(job_name), message(message) {}

cmd_t::command_ptr jobx_cmd_t::make_command(const completion_t& completion) const {
  return commands::job_executed(ok ? 1u : 0u, job_name, created, message, completion);
}

template <class Archive>
void jobx_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<cmd_t>(*this);
  archive& ok& job_name& message;
}

conf_cmd_t::conf_cmd_t(unsigned int app_id, const app_config_t& config)
    : app_id(app_id), config_text(config_text_of(config)) {}

cmd_t::command_ptr conf_cmd_t::make_command(const completion_t& completion) const {
  return commands::save_config(app_id, config_text, completion);
}

template <class Archive>
void conf_cmd_t::serialize(Archive& archive, unsigned int) {
  archive& boost::serialization::base_object<cmd_t>(*this);
  archive& app_id& config_text;
}

BOOST_CLASS_EXPORT_IMPLEMENT(begin_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(end_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(virus_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(statistics_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(jobx_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(conf_cmd_t)

// A container of a concrete record type serialises the record directly, so every archive the program uses needs
// the members here, beside the exported ones.
#define QUELT_RECORD_ARCHIVES(type)                                                          \
  template void type::serialize(boost::archive::text_oarchive&, unsigned int);               \
  template void type::serialize(boost::archive::text_iarchive&, unsigned int);               \
  template void type::serialize(item_iarchive_t&, unsigned int);
QUELT_RECORD_ARCHIVES(begin_cmd_t)
QUELT_RECORD_ARCHIVES(end_cmd_t)
QUELT_RECORD_ARCHIVES(virus_cmd_t)
QUELT_RECORD_ARCHIVES(statistics_cmd_t)
QUELT_RECORD_ARCHIVES(jobx_cmd_t)
QUELT_RECORD_ARCHIVES(conf_cmd_t)
#undef QUELT_RECORD_ARCHIVES

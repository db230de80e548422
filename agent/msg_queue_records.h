#pragma once

// The message queue's records: one report for the central server each, kept until the server has answered it. A
// record holds the report's values and the time it was queued, builds its command anew for every send attempt, and
// is written to and read from the cache items "stat-queue", "conf-queue" and "jobx-queue" as a Boost text archive.
// The class names are the archives' export keys, so they must not change. The archives are written by the Boost
// text archive and read by a strict reader of the same form (decode_item below), never by the library's reader.
//
// Threads: the fields never change after construction except in_flight, which the message queue guards with its
// mutex.

#include <cstdint>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/access.hpp>
#include <boost/serialization/assume_abstract.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/tracking.hpp>

#include "agent/app_config.h"
#include "agent/intrusive_ptr_archive.h"
#include "agent/subsystem.h"
#include "net2/proto/a2s/async_cmd.h"
#include "net2/proto/a2s/commands.h"

class cmd_t : public ref_counted_t {
 public:
  typedef net2::proto::a2s::commands::cmd_ptr command_ptr;

  // Logs "[Msg queue] command destroyed." at DEBUG2.
  ~cmd_t() override;
  // The command for one send attempt; the completion goes into it. Does not change the record.
  virtual command_ptr make_command(const net2::proto::a2s::completion_t& completion) const = 0;

  // YYYYMMDDhhmmssmmm of the construction; a record read from an archive keeps the stored stamp.
  std::string created;
  // True while its command is with the client (configuration saves and job reports only). Never archived.
  bool in_flight = false;

 protected:
  cmd_t();

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    archive& created;
  }

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
};

// The texts a local daemon names in a record (an infection, an object and its details, a user) are cut when the
// record is made, at a character of UTF-8 (cut_record_text): whatever a peer sends, a VIRUS stays far within the 4 MiB
// that the protocol's reader takes for one command line (each byte may go out as three, %-escaped), and one record
// within the share of the statistics queue that one user may hold. No honest text comes near: an infection's name is
// some tens of bytes and a user's name at most 256; an object's name is a path (4 KiB) that names the objects of the
// archives it lies in as well.
constexpr size_t max_record_name = 4096;
constexpr size_t max_record_object = 65536;

// The text's first bytes up to max, ending before a character of UTF-8 that max would cut.
std::string cut_record_text(const std::string& text, size_t max);

// The records of the statistics queue, which leave one at a time in arrival order.
class stat_cmd_t : public cmd_t {
 protected:
  stat_cmd_t() = default;

  template <class Archive>
  void serialize(Archive& archive, unsigned int);

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
};

class begin_cmd_t : public stat_cmd_t {
 public:
  begin_cmd_t(const std::string& run_id, unsigned int app_id, const std::string& user, unsigned int engine_version,
              unsigned int virus_records);
  command_ptr make_command(const net2::proto::a2s::completion_t& completion) const override;

  std::string run_id;
  unsigned int app_id = 0;
  std::string user;
  unsigned int engine_version = 0;
  unsigned int virus_records = 0;

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
  begin_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

class end_cmd_t : public stat_cmd_t {
 public:
  end_cmd_t(const std::string& run_id, unsigned int app_id, unsigned int end_code);
  command_ptr make_command(const net2::proto::a2s::completion_t& completion) const override;

  std::string run_id;
  unsigned int app_id = 0;
  unsigned int end_code = 0;

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
  end_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

// object, object_info and origin_info arrive in the local code page and are held in UTF-8; each text is cut as
// cut_record_text says, once converted.
class virus_cmd_t : public stat_cmd_t {
 public:
  virus_cmd_t(const std::string& origin, unsigned int origin_number, unsigned int object_code,
              unsigned int infection_type, unsigned int treatment, const std::string& infection,
              const std::string& object, const std::string& object_info, const std::string& origin_info);
  command_ptr make_command(const net2::proto::a2s::completion_t& completion) const override;

  std::string origin;
  unsigned int origin_number = 0;
  unsigned int object_code = 0;
  unsigned int infection_type = 0;
  unsigned int treatment = 0;
  std::string infection;
  std::string object;
  std::string object_info;
  std::string origin_info;

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
  virus_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

class statistics_cmd_t : public stat_cmd_t {
 public:
  explicit statistics_cmd_t(const std::string& text);
  // STATISTICS with "<created> <text>" as its one parameter.
  command_ptr make_command(const net2::proto::a2s::completion_t& completion) const override;

  std::string text;

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
  statistics_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

class jobx_cmd_t : public cmd_t {
 public:
  jobx_cmd_t(bool ok, const std::string& job_name, const std::string& message);
  // JOBEXECUTED with the creation stamp third, between the job name and the message.
  command_ptr make_command(const net2::proto::a2s::completion_t& completion) const override;

  bool ok = false;
  std::string job_name;
  std::string message;

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
  jobx_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

class conf_cmd_t : public cmd_t {
 public:
  // The text is every parameter's name and value in the map's (case-insensitive) order, each converted to UTF-8
  // and %-escaped, all separated by single blanks.
  conf_cmd_t(unsigned int app_id, const app_config_t& config);
  // SAVECONFIG; carries no time stamp.
  command_ptr make_command(const net2::proto::a2s::completion_t& completion) const override;

  unsigned int app_id = 0;
  std::string config_text;

  // The length of the SAVECONFIG header (name, id and text, without the sequence number) that a save of this
  // configuration would send, counted without building the text.
  static uint64_t header_length(unsigned int app_id, const app_config_t& config);

 private:
  friend class boost::serialization::access;
  friend class record_reader_t;
  conf_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

BOOST_SERIALIZATION_ASSUME_ABSTRACT(cmd_t)
BOOST_SERIALIZATION_ASSUME_ABSTRACT(stat_cmd_t)
BOOST_CLASS_EXPORT_KEY2(begin_cmd_t, "begin_cmd_t")
BOOST_CLASS_EXPORT_KEY2(end_cmd_t, "end_cmd_t")
BOOST_CLASS_EXPORT_KEY2(virus_cmd_t, "virus_cmd_t")
BOOST_CLASS_EXPORT_KEY2(statistics_cmd_t, "statistics_cmd_t")
BOOST_CLASS_EXPORT_KEY2(jobx_cmd_t, "jobx_cmd_t")
BOOST_CLASS_EXPORT_KEY2(conf_cmd_t, "conf_cmd_t")

typedef std::deque<boost::intrusive_ptr<stat_cmd_t>> stat_records_t;
typedef std::map<unsigned int, boost::intrusive_ptr<conf_cmd_t>> conf_records_t;
typedef std::set<boost::intrusive_ptr<jobx_cmd_t>> jobx_records_t;

// The queues from the texts of their cache items, and single records from the texts the journals hold. The text
// must hold exactly what the Boost text archive writes for the value; anything else throws std::runtime_error
// "Damaged item: ..." and leaves the value as it was. A null pointer's tag where a record belongs reads as a null
// record, as the library would read it.
void decode_item(const std::string& text, stat_records_t& records);
void decode_item(const std::string& text, conf_records_t& records);
void decode_item(const std::string& text, jobx_records_t& records);
void decode_item(const std::string& text, boost::intrusive_ptr<stat_cmd_t>& record);
void decode_item(const std::string& text, boost::intrusive_ptr<conf_cmd_t>& record);
void decode_item(const std::string& text, boost::intrusive_ptr<jobx_cmd_t>& record);

// A reference to a record is archived as the plain pointer it holds (polymorphic, through the export keys).
namespace boost {
namespace serialization {

// No class information of its own and no tracking: only the pointer's form is written.
template <class T>
struct implementation_level<boost::intrusive_ptr<T>> {
  typedef mpl::integral_c_tag tag;
  typedef mpl::int_<object_serializable> type;
  BOOST_STATIC_CONSTANT(int, value = type::value);
};

template <class T>
struct tracking_level<boost::intrusive_ptr<T>> {
  typedef mpl::integral_c_tag tag;
  typedef mpl::int_<track_never> type;
  BOOST_STATIC_CONSTANT(int, value = type::value);
};

}  // namespace serialization
}  // namespace boost

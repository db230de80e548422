#pragma once

// The message queue's records: one report for the central server each, kept until the server has answered it. A
// record holds the report's values and the time it was queued, builds its command anew for every send attempt, and
// is written to and read from the cache items "stat-queue", "conf-queue" and "jobx-queue" as a Boost text archive.
// The class names are the archives' export keys, so they must not change.
//
// Threads: the fields never change after construction except in_flight, which the message queue guards with its
// mutex.

#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/access.hpp>
#include <boost/serialization/assume_abstract.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>

#include "agent/app_config.h"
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
};

// The records of the statistics queue, which leave one at a time in arrival order.
class stat_cmd_t : public cmd_t {
 protected:
  stat_cmd_t() = default;

  template <class Archive>
  void serialize(Archive& archive, unsigned int);

 private:
  friend class boost::serialization::access;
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
  end_cmd_t() = default;
  template <class Archive>
  void serialize(Archive& archive, unsigned int);
};

// object, object_info and origin_info arrive in the local code page and are held in UTF-8.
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

 private:
  friend class boost::serialization::access;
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

// A reference to a record is archived as the plain pointer it holds (polymorphic, through the export keys); reading
// it back allocates the record and takes the reference.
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

template <class Archive, class T>
void save(Archive& archive, const boost::intrusive_ptr<T>& pointer, unsigned int) {
  const T* raw = pointer.get();
  archive << raw;
}

// The archive allocates the record and hands it out before reading its fields; when a field fails to read, the
// archive throws and leaves the half-read record to the pointer, which then owns and releases it.
template <class Archive, class T>
void load(Archive& archive, boost::intrusive_ptr<T>& pointer, unsigned int) {
  T* raw = nullptr;
  try {
    archive >> raw;
  } catch (...) {
    pointer.reset(raw);
    throw;
  }
  pointer.reset(raw);
}

template <class Archive, class T>
void serialize(Archive& archive, boost::intrusive_ptr<T>& pointer, unsigned int version) {
  split_free(archive, pointer, version);
}

}  // namespace serialization
}  // namespace boost

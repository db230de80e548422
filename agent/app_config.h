#pragma once

// One component's configuration as a flat parameter map (names without regard to letter case, values byte for
// byte), and the id of the component it belongs to. Both travel in the cache and to the central server as Boost text
// archives, so their serialized form must not change.

#include <cstdint>
#include <map>
#include <string>

#include <boost/optional.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "agent/config.h"

class app_config_t : public std::map<ci_string, std::string> {
 public:
  typedef std::map<ci_string, std::string> params_t;

  boost::optional<std::string> find(const ci_string& name) const;
  // Same names (letter case aside) and byte-equal values.
  bool operator==(const app_config_t& other) const;
  bool operator!=(const app_config_t& other) const { return !(*this == other); }
  // "name = value\n" per parameter in name order.
  std::string to_string() const;
  // The map to the log at level 11.
  void dump() const;
  // Stores every parameter of other, replacing values; a stored name keeps its letter case.
  app_config_t& update(const app_config_t& other);
  // Inserts other's parameters in order; throws std::logic_error "repeating parameter \"<name>\"" at the first
  // name already present, keeping what was inserted before it.
  app_config_t& merge(const app_config_t& other);
  // Stores every parameter under its name as a case-sensitive string; out is not emptied first.
  void to_map(std::map<std::string, std::string>& out) const;
  // The changes from this (old) configuration to other (new); a removed parameter gets an empty value.
  app_config_t diff(const app_config_t& other) const;
  // Takes other's values for the names present here; leaves in other only the names new to this map.
  // True when any value here changed.
  bool update_existing(app_config_t& other);
  const params_t& params() const { return *this; }

 private:
  friend class boost::serialization::access;
  template <class Archive>
  void serialize(Archive& archive, unsigned /*version*/) {
    archive& boost::serialization::base_object<params_t>(*this);
  }
};

struct app_comp_id_t {
  uint32_t app_id = 0;
  ci_string component;

  bool operator<(const app_comp_id_t& other) const {
    if (app_id != other.app_id) return app_id < other.app_id;
    return component < other.component;
  }
  bool operator==(const app_comp_id_t& other) const { return !(*this < other) && !(other < *this); }
};

// Conversions copy the characters up to the first NUL.
inline ci_string to_ci_string(const std::string& text) { return ci_string(text.c_str()); }
inline std::string to_plain_string(const ci_string& text) { return std::string(text.c_str()); }

namespace boost {
namespace serialization {

template <class Archive>
void save(Archive& archive, const ci_string& text, unsigned /*version*/) {
  const std::string plain = to_plain_string(text);
  archive << plain;
}

template <class Archive>
void load(Archive& archive, ci_string& text, unsigned /*version*/) {
  std::string plain;
  archive >> plain;
  text = to_ci_string(plain);
}

template <class Archive>
void serialize(Archive& archive, ci_string& text, unsigned version) {
  split_free(archive, text, version);
}

}  // namespace serialization
}  // namespace boost

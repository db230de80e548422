/*
 * Implements lookup, comparison, combining and logging of a parameter map whose names ignore
 * letter case. The class hides the map's own find with one that returns a copy of the value, so
 * code here that needs an iterator calls params_t::find.
 */
#include "agent/app_config.h"

#include <stdexcept>

#include "ipc/qu_log.h"
#include "kern/logger.h"

namespace {

constexpr int dump_level = 11;

// The line goes in as an argument, not as the format, so percent signs in a value are printed as
// they are.
void log_dump_line(const std::string& line) {
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(dump_level)) if_logger_t::Log->print(dump_level, "%s", line.c_str());
}

}  // namespace

boost::optional<std::string> app_config_t::find(const ci_string& name) const {
  const auto found = params_t::find(name);
  if (found == end()) return boost::none;
  return found->second;
}

bool app_config_t::operator==(const app_config_t& other) const {
  if (size() != other.size()) return false;
  // Both maps sort by the same rule, so equal maps match pair by pair; the size check above keeps
  // theirs from running past its end.
  for (auto mine = begin(), theirs = other.begin(); mine != end(); ++mine, ++theirs) {
    if (mine->first.size() != theirs->first.size() || mine->first != theirs->first) return false;
    if (mine->second != theirs->second) return false;
  }
  return true;
}

std::string app_config_t::to_string() const {
  std::string text;
  for (const auto& param : *this) text += to_plain_string(param.first) + " = " + param.second + "\n";
  return text;
}

void app_config_t::dump() const {
  log_dump_line("app_config_t:");
  // A daemon's config store request carries these keys and values.
  for (const auto& param : *this) {
    log_dump_line(quelt::ipc::Printable(to_plain_string(param.first)) + " --> " +
                  quelt::ipc::Printable(param.second));
  }
}

app_config_t& app_config_t::update(const app_config_t& other) {
  for (const auto& param : other) (*this)[param.first] = param.second;
  return *this;
}

app_config_t& app_config_t::merge(const app_config_t& other) {
  for (const auto& param : other) {
    if (!insert(param).second) throw std::logic_error("repeating parameter \"" + to_plain_string(param.first) + "\"");
  }
  return *this;
}

void app_config_t::to_map(std::map<std::string, std::string>& out) const {
  for (const auto& param : *this) out[to_plain_string(param.first)] = param.second;
}

// Old {a=1, b=2} against new {a=1, c=3} gives {b="", c=3}. A removed parameter therefore looks the
// same as one set to an empty value.
app_config_t app_config_t::diff(const app_config_t& other) const {
  app_config_t changes;
  for (const auto& param : other) {
    const auto old = params_t::find(param.first);
    if (old == end() || old->second != param.second) changes.insert(param);
  }
  for (const auto& param : *this) {
    if (other.count(param.first) == 0) changes.emplace(param.first, std::string());
  }
  return changes;
}

// With {a=1} here and {a=2, b=3} in other, this map becomes {a=2}, other keeps {b=3} and the
// result is true. New names alone give false.
bool app_config_t::update_existing(app_config_t& other) {
  bool changed = false;
  app_config_t new_names;
  for (const auto& param : other) {
    const auto mine = params_t::find(param.first);
    if (mine == end()) {
      new_names.insert(param);
    } else if (mine->second != param.second) {
      mine->second = param.second;
      changed = true;
    }
  }
  other.swap(new_names);
  return changed;
}

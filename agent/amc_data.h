#pragma once

// "Metaconfig data": the suite's applications, their numeric ids, components and configuration files, declared in
// the metaconfiguration files (*.amc in Agent/MetaConfigDir), and the rule map of every configuration file.
//
// Threads: configure runs at start and at reload while every other thread that could query is parked, so the tables
// have no lock; between reloads they are only read. A reload builds new tables and swaps them in only when every
// file was read and parsed, so a broken file leaves the previous tables in force.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/app_config.h"
#include "agent/subsystem.h"

extern const char amc_data_name[];

// Section-name mask (file-mask syntax, whole name, letter case ignored) to the parameter name under which a section
// of that name is stored whole.
typedef std::map<std::string, std::string> rule_map_t;

struct comp_info_t {
  std::set<std::string> files;
  std::set<ci_string> sections;  // section names or masks
};

struct app_info_t {
  std::set<std::string> names;  // every name the application was declared under
  std::string time_stamp;       // 17 digits, UTC last-write time of the file that added the last component
  std::map<ci_string, comp_info_t> components;
};

class amc_data_t : public subsystem_base_t<&amc_data_name> {
 public:
  virtual std::vector<uint32_t> app_ids() const = 0;
  virtual std::set<app_comp_id_t> components_by_file(const std::string& path) const = 0;
  // Throw std::runtime_error "Application id not found: <id>" for an undeclared id.
  virtual std::set<ci_string> components(uint32_t app_id) const = 0;
  // Throws std::logic_error "File not mentioned in AMC files: <path>".
  virtual rule_map_t file_rules(const std::string& path) const = 0;
  // The names joined with "/".
  virtual std::string app_name(uint32_t app_id) const = 0;
  // The lowest id declared under exactly that name; throws std::runtime_error "unknown application: <name>".
  virtual uint32_t app_id(const std::string& app_name) const = 0;
  virtual bool has_component(uint32_t app_id, const ci_string& component) const = 0;
  virtual bool has_scanner_app() const = 0;
  // Copies the source parameters the component owns into target (the whole source for the ICAP applications).
  virtual void select_component_params(uint32_t app_id, const ci_string& component, const app_config_t& source,
                                       app_config_t& target) const = 0;
  // Replaces out with the component's files; throws for an unknown id or "no such component: <name>".
  virtual void component_files(uint32_t app_id, const ci_string& component, std::set<std::string>& out) const = 0;
  // Adds every configuration file path to out.
  virtual void rule_files(std::set<std::string>& out) const = 0;
  virtual bool has_engine_app() const = 0;
  virtual bool has_icap_app() const = 0;
  // 3 when the application 40 has the component "vaderetro", else 0.
  virtual int antispam_type() const = 0;
};

amc_data_t* create_amc_data(agent_t* agent);

// True when the key ("Section/name") belongs to the component: its section part, or "/" and the whole key, matches
// one of the component's section entries as a file mask.
bool component_owns_key(const comp_info_t& component, const std::string& key);

// The first mask, in key order, that matches the name gives its value.
bool find_rule(const rule_map_t& rules, const std::string& name, std::string& value);
bool has_rule(const rule_map_t& rules, const std::string& name);
bool rule_target_exists(const rule_map_t& rules, const std::string& name);
// "mask ---> name" per entry, joined with "; ".
std::string rules_to_string(const rule_map_t& rules);
void set_rule(rule_map_t& rules, const std::string& key, const std::string& value);

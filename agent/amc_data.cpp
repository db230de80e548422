/*
 * Turns the metaconfig files of one directory into two tables: applications with their components,
 * and, per configuration file, rules that map masks to section names. configure fills a fresh pair
 * of tables through the parser's callback, derives the rules from the section entries and only
 * then swaps the pair in. The const queries read the tables in force without a lock, so they rely
 * on a reload running while the other workers are parked. In the daemon, the connector's connected
 * signal also sends out a text built from these tables. The free functions at the end look up
 * names in rule maps and in a component's sections.
 */
#include "agent/amc_data.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "agent/agent.h"
#include "agent/amc_parser.h"
#include "agent/config.h"
#include "agent/connector.h"
#include "agent/file_utils.h"
#include "agent/log_mgr.h"
#include "agent/text_utils.h"
#include "kern/text.h"
#include "kern/timestamp.h"
#include "quelt_paths.h"

const char amc_data_name[] = "Metaconfig data";

namespace {

constexpr int debug2_level = 11;
constexpr size_t dump_name_width = 23;
const char installed_dir[] = "/opt/quelt/";

// Derives from std::logic_error, while the other failed lookups here throw std::runtime_error, so
// a handler for runtime_error alone does not catch it.
class unknown_file : public std::logic_error {
 public:
  explicit unknown_file(const std::string& path) : std::logic_error("File not mentioned in AMC files: " + path) {}
};

// Applications with these ids are treated apart twice: apply_rules gives their files two fixed
// rules, and select_component_params hands over the whole configuration unfiltered.
bool is_icap_app(uint32_t id) { return id == 49 || id == 50 || id == 51; }

// A section entry "name = mask:mask..." defines rules; an entry without "=" has no name and no masks.
struct rule_definition_t {
  std::string name;
  std::vector<std::string> masks;
};

// Splits at the first "=" and then at every ":". "X=a:b" gives the name "X" and the masks "a" and
// "b"; "X=" gives "X" and one empty mask, since the loop stores a mask before it looks for the
// end.
rule_definition_t split_rule_definition(const std::string& entry) {
  rule_definition_t definition;
  const size_t equals = entry.find('=');
  if (equals == std::string::npos) return definition;
  definition.name = trimmed(entry.substr(0, equals));
  size_t begin = equals + 1;
  for (;;) {
    const size_t colon = entry.find(':', begin);
    // After a trailing ":" begin equals the entry's length, which substr accepts and answers with
    // an empty string.
    definition.masks.push_back(trimmed(entry.substr(begin, colon == std::string::npos ? colon : colon - begin)));
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  return definition;
}

// The length is compared first so that the pointer arithmetic stays inside the string. Case is
// ignored: "x.AMC" counts too.
bool has_amc_extension(const std::string& path) {
  static const char extension[] = ".amc";
  const size_t length = sizeof extension - 1;
  return path.size() >= length && strcasecmp(path.c_str() + path.size() - length, extension) == 0;
}

std::string system_error_text() { return strerror(errno); }

// The entries of one directory, in the order the file system lists them.
std::vector<std::string> list_directory(const std::string& dir) {
  // Closes the directory on every way out, the throws below included; a null handle is never
  // passed to closedir.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
  if (!handle) throw std::runtime_error("Cannot open metaconfig directory " + dir + ": " + system_error_text());
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only an error sets errno. It is
  // therefore cleared before each call, also because storing a name may change it.
  errno = 0;
  while (const dirent* entry = readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) throw std::runtime_error("Cannot read metaconfig directory " + dir + ": " + system_error_text());
  return names;
}

// stat follows symbolic links, so a linked file yields the time of its target.
time_t last_write_time(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    throw std::runtime_error("Cannot get the last-write time of " + path + ": " + system_error_text());
  }
  return status.st_mtime;
}

// The two tables belong together: file_rules is derived from apps, so they are filled and swapped
// as a pair.
struct tables_t {
  std::map<uint32_t, app_info_t> apps;
  std::map<std::string, rule_map_t> file_rules;
};

class impl_t : public amc_data_t {
 public:
  // The callback captures this and writes to the tables building_ points at, so the parser may
  // only run inside read_directory, which sets that pointer.
  explicit impl_t(agent_t* agent)
      : agent_(agent),
        parser_(create_amc_parser(
            [this](const std::string& app_name, uint32_t app_id, const std::vector<std::string>& files,
                   const std::string& component, const std::vector<std::string>& sections) {
              add_component(app_name, app_id, files, component, sections);
            },
            [](const std::string& message) { agent_log(1, "%s", message.c_str()); })) {}

  void init() override {
    // The connector is created after this subsystem, but the agent calls init only once all
    // subsystems exist, so the holder is already set here.
    connector_t* connector = agent_->holder<connector_t>();
    if (agent_->mode() != run_mode_t::daemon || !connector) return;
    // The text is built when the signal fires, not now, so a connection made after a reload
    // reports the new tables.
    connector->on_connected.connect([this, connector] { connector->send_installed(installed_text()); });
  }

  // A failed read throws only at the first load. Later it is logged and the method returns
  // normally, so the agent goes on to configure the remaining subsystems.
  void configure(const config_t& config) override {
    std::string dir;
    config.get_string_or("Agent/MetaConfigDir", dir, QUELT_METACONFIG_DIR);
    agent_log(debug2_level, "[Metaconfig data] Will search amc_files in %s", dir.c_str());
    tables_t next;
    try {
      read_directory(dir, next);
    } catch (const std::exception& e) {
      // Without tables the agent cannot start; once it runs, the tables it has serve on, as for a broken agent.conf.
      if (!loaded_) throw;
      agent_log(2, "[Metaconfig data] Reload failed, the previous tables stay in force: %s", e.what());
      return;
    }
    // Works on the new tables before the swap, so an exception here leaves those in force
    // untouched.
    build_all_rules(next);
    // The old contents move into next and are freed on return; references taken from find_app or
    // find_component must not be kept across a reload.
    tables_.apps.swap(next.apps);
    tables_.file_rules.swap(next.file_rules);
    loaded_ = true;
    agent_log(debug2_level, "[Metaconfig data] Reload finished, current state:");
    dump();
  }

  std::vector<uint32_t> app_ids() const override {
    std::vector<uint32_t> ids;
    for (const auto& app : tables_.apps) ids.push_back(app.first);
    return ids;
  }

  // An unlisted path gives an empty set, whereas file_rules throws for one.
  std::set<app_comp_id_t> components_by_file(const std::string& path) const override {
    std::set<app_comp_id_t> found;
    for (const auto& app : tables_.apps) {
      for (const auto& component : app.second.components) {
        if (component.second.files.count(path)) found.insert(app_comp_id_t{app.first, component.first});
      }
    }
    return found;
  }

  std::set<ci_string> components(uint32_t app_id) const override {
    std::set<ci_string> names;
    for (const auto& component : find_app(app_id).components) names.insert(component.first);
    return names;
  }

  // Returns a copy, which stays valid across a reload. A file has an entry only if some component
  // listing it has at least one section entry; otherwise this throws.
  rule_map_t file_rules(const std::string& path) const override {
    const auto found = tables_.file_rules.find(path);
    if (found == tables_.file_rules.end()) throw unknown_file(path);
    return found->second;
  }

  std::string app_name(uint32_t app_id) const override { return joined_names(find_app(app_id)); }

  // Compares with each single name, not with the joined form app_name returns. If several
  // applications share a name, the lowest id wins, as the map is ordered by id.
  uint32_t app_id(const std::string& app_name) const override {
    for (const auto& app : tables_.apps) {
      if (app.second.names.count(app_name)) return app.first;
    }
    throw std::runtime_error("unknown application: " + app_name);
  }

  // Answers false for an unknown application id, where components throws.
  bool has_component(uint32_t app_id, const ci_string& component) const override {
    const auto app = tables_.apps.find(app_id);
    return app != tables_.apps.end() && app->second.components.count(component) != 0;
  }

  bool has_scanner_app() const override { return has_any_app({7, 101, 109}); }
  bool has_engine_app() const override { return has_any_app({7, 101, 109, 9, 62}); }
  bool has_icap_app() const override { return has_any_app({49}); }
  int antispam_type() const override { return has_component(40, "vaderetro") ? 3 : 0; }

  // For ICAP applications target is replaced as a whole; for others the matching parameters are
  // merged into it and its other entries stay. An unknown application or component throws in both
  // cases.
  void select_component_params(uint32_t app_id, const ci_string& component, const app_config_t& source,
                               app_config_t& target) const override {
    const comp_info_t& info = find_component(app_id, component);
    if (is_icap_app(app_id)) {
      target = source;
      return;
    }
    for (const auto& param : source) {
      if (component_owns_key(info, to_plain_string(param.first))) target[param.first] = param.second;
    }
  }

  void component_files(uint32_t app_id, const ci_string& component, std::set<std::string>& out) const override {
    out = find_component(app_id, component).files;
  }

  // Adds to the set it is given, while component_files replaces it.
  void rule_files(std::set<std::string>& out) const override {
    for (const auto& file : tables_.file_rules) out.insert(file.first);
  }

 private:
  const app_info_t& find_app(uint32_t app_id) const {
    const auto app = tables_.apps.find(app_id);
    if (app == tables_.apps.end()) throw std::runtime_error("Application id not found: " + std::to_string(app_id));
    return app->second;
  }

  const comp_info_t& find_component(uint32_t app_id, const ci_string& component) const {
    const app_info_t& app = find_app(app_id);
    const auto found = app.components.find(component);
    if (found == app.components.end()) throw std::runtime_error("no such component: " + to_plain_string(component));
    return found->second;
  }

  bool has_any_app(std::initializer_list<uint32_t> ids) const {
    for (const uint32_t id : ids) {
      if (tables_.apps.count(id)) return true;
    }
    return false;
  }

  // Detects the first name by its address to leave out the separator: names "a" and "b" give
  // "a/b".
  static std::string joined_names(const app_info_t& app) {
    std::string joined;
    for (const std::string& name : app.names) joined += (&name == &*app.names.begin() ? "" : "/") + name;
    return joined;
  }

  // One unreadable or rejected file fails the whole read. Both ways out clear building_ and reset
  // the parser, so nothing of a broken read carries over into the next.
  void read_directory(const std::string& dir, tables_t& next) {
    building_ = &next;
    try {
      for (const std::string& name : list_directory(dir)) {
        const std::string path = dir + "/" + name;
        if (has_amc_extension(path)) read_file(path);
      }
    } catch (...) {
      finish_reading();
      throw;
    }
    finish_reading();
  }

  void finish_reading() {
    building_ = nullptr;
    parser_->reset();
  }

  void read_file(const std::string& path) {
    // Must be set before parsing, because add_component stamps the application with it.
    file_time_ = last_write_time(path);
    agent_log(debug2_level, "[Metaconfig data] parsing metaconfig file \"%s\"", path.c_str());
    parser_->parse(load_file(path, config_file_limit));
  }

  // An application may be spread over several files: its names and components accumulate under the
  // id, and its time stamp is that of the file parsed last. A component repeated under the same id
  // throws.
  void add_component(const std::string& app_name, uint32_t app_id, const std::vector<std::string>& files,
                     const std::string& component, const std::vector<std::string>& sections) {
    app_info_t& app = building_->apps[app_id];
    app.names.insert(app_name);
    const ci_string name = to_ci_string(component);
    if (app.components.count(name)) {
      throw std::runtime_error("Component \"" + component + "\" is duplicate in application " +
                               std::to_string(app_id));
    }
    comp_info_t& info = app.components[name];
    for (const std::string& file : files) {
      if (!file.empty()) info.files.insert(file);
    }
    for (const std::string& section : sections) info.sections.insert(to_ci_string(section));
    app.time_stamp = timestamp_t(timestamp_t::from_time_t, file_time_).to_string();
  }

  static void build_all_rules(tables_t& tables) {
    for (auto& app : tables.apps) {
      for (auto& component : app.second.components) build_rules(tables, component.second, is_icap_app(app.first));
    }
  }

  // Replaces each named definition by its bare name. With file f, the entry "X=a:b" adds the rules
  // a to X and b to X for f and leaves "X" in sections, where component_owns_key later uses it as
  // a mask.
  static void build_rules(tables_t& tables, comp_info_t& component, bool icap) {
    std::set<ci_string> new_names;
    std::set<ci_string> replaced;
    for (const ci_string& entry : component.sections) {
      const rule_definition_t definition = split_rule_definition(to_plain_string(entry));
      // Indexing creates the file's entry even when the definition has no masks, so file_rules and
      // rule_files know the file with an empty rule map.
      for (const std::string& file : component.files) apply_rules(tables.file_rules[file], definition, icap);
      if (definition.name.empty()) continue;
      new_names.insert(to_ci_string(definition.name));
      replaced.insert(entry);
    }
    // Done after the loop, since erasing entries while iterating over the same set would
    // invalidate the iterator.
    for (const ci_string& entry : replaced) component.sections.erase(entry);
    component.sections.insert(new_names.begin(), new_names.end());
  }

  // A mask already present for the file gets the later name, also when two components share the
  // file. For ICAP the definition is ignored, and repeated calls just set the same two rules.
  static void apply_rules(rule_map_t& rules, const rule_definition_t& definition, bool icap) {
    if (icap) {
      set_rule(rules, "match", "_matches");
      set_rule(rules, "def", "_defs");
      return;
    }
    for (const std::string& mask : definition.masks) set_rule(rules, mask, definition.name);
  }

  // Joins one group per application with spaces: its id, its time stamp, the word "local" and the
  // quoted directory. The size passed leaves out the terminating zero.
  std::string installed_text() const {
    std::string text;
    for (const auto& app : tables_.apps) {
      if (!text.empty()) text += ' ';
      text += std::to_string(app.first) + " " + app.second.time_stamp + " local ";
      quote_string(installed_dir, sizeof installed_dir - 1, text);
    }
    return text;
  }

  void dump() const {
    for (const auto& app : tables_.apps) {
      agent_log(debug2_level, "    Application \"%s\" (%d)", joined_names(app.second).c_str(), static_cast<int>(app.first));
      agent_log(debug2_level, "        Components");
      for (const auto& component : app.second.components) {
        std::string line = to_plain_string(component.first).substr(0, dump_name_width);
        for (const ci_string& entry : component.second.sections) line += " " + to_plain_string(entry);
        agent_log(debug2_level, "            %s", line.c_str());
      }
    }
    agent_log(debug2_level, "Config files with rules in braces:");
    for (const auto& file : tables_.file_rules) {
      agent_log(debug2_level, "%s (%s)", file.first.c_str(), rules_to_string(file.second).c_str());
    }
  }

  agent_t* agent_;
  std::unique_ptr<amc_parser_t> parser_;
  tables_t tables_;
  tables_t* building_ = nullptr;  // the tables a reload fills, during configure only
  bool loaded_ = false;           // tables were read once; a later failed reload keeps them
  time_t file_time_ = 0;          // last-write time of the file being parsed
};

}  // namespace

// The caller owns the result; the agent puts it in its subsystem list, which destroys it.
amc_data_t* create_amc_data(agent_t* agent) { return new impl_t(agent); }

// Tries two forms of the key against every section entry: "A/B/c" is tested as the section "A" and
// as the rooted path "/A/B/c". A key without "/" is its own section.
bool component_owns_key(const comp_info_t& component, const std::string& key) {
  const std::string section = key.substr(0, key.find('/'));
  const std::string rooted_key = "/" + key;
  for (const ci_string& entry : component.sections) {
    const std::string mask = to_plain_string(entry);
    if (match_mask(section, mask) || match_mask(rooted_key, mask)) return true;
  }
  return false;
}

// The first matching mask in the map's order wins, even if a later one is more specific. Without a
// match value is left unchanged.
bool find_rule(const rule_map_t& rules, const std::string& name, std::string& value) {
  for (const auto& rule : rules) {
    if (match_mask(name, rule.first)) {
      value = rule.second;
      return true;
    }
  }
  return false;
}

bool has_rule(const rule_map_t& rules, const std::string& name) {
  std::string value;
  return find_rule(rules, name, value);
}

// Looks at the section names the rules lead to, by exact comparison, not at their masks.
bool rule_target_exists(const rule_map_t& rules, const std::string& name) {
  for (const auto& rule : rules) {
    if (rule.second == name) return true;
  }
  return false;
}

std::string rules_to_string(const rule_map_t& rules) {
  std::string text;
  for (const auto& rule : rules) text += (&rule == &*rules.begin() ? "" : "; ") + rule.first + " ---> " + rule.second;
  return text;
}

void set_rule(rule_map_t& rules, const std::string& key, const std::string& value) { rules[key] = value; }

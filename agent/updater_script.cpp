/*
 * Turns announced and installed file lists into the update list for the script, and the script's
 * answer into a choice of files to fetch. reduce_announced_files has to run first: the later steps
 * put names unescaped into list lines and download paths. The answer then passes through
 * parse_script_answer, and its names go to requests_nothing and choose_files_to_fetch. The
 * functions share no state, so each result depends on the arguments and, for the choice, on the
 * files already downloaded.
 */
#include "agent/updater_script.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "agent/file_utils.h"
#include "agent/log_mgr.h"
#include "agent/text_utils.h"
#include "kern/text.h"

// Both bytes belong to the message: sizeof gives 2, while strlen would stop at the NUL and give 1.
const char script_go_ahead[2] = {'\n', '\0'};

namespace {

bool is_hex_digest(const std::string& digest) {
  return digest.size() == 32 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters,
    // so non-ASCII names would be refused without this cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The server's name and digest encoded: a refused name may hold any byte, and a NUL would cut the text short and a
// line end would start a new line in the log.
std::string refusal_text(const file_state_t& file) {
  std::string text;
  quote_string(file.name.data(), file.name.size(), text);
  text += ", ";
  quote_string(file.digest.data(), file.digest.size(), text);
  return text;
}

// "a/b.vdb" gives "b.vdb"; "dir/" gives ".", which is_plain_name then refuses.
std::string last_component(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) return name;
  return slash + 1 == name.size() ? "." : name.substr(slash + 1);
}

// Whether the file lies in the download directory with the size and the digest; an unreadable file is taken as not
// current. The size is judged first: a file of another size is not read at all.
bool is_current(const std::string& path, const file_state_t& file) {
  try {
    return boost::filesystem::is_regular_file(path) && boost::filesystem::file_size(path) == file.size &&
           file_md5_hex(path) == file.digest;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

exclusion_masks_t::exclusion_masks_t(bool has_vaderetro, bool has_icap) {
  add_exclusion_mask("*(dummy)");
  add_exclusion_mask("*script.rexx");
  if (!has_vaderetro) add_exclusion_mask("*vaderetro*so");
  if (!has_icap) add_exclusion_mask("*.dws");
}

void exclusion_masks_t::add_exclusion_mask(const std::string& mask) {
  masks_.emplace_back(mask_to_regex(mask), boost::regex::perl | boost::regex::icase);
}

bool exclusion_masks_t::excluded(const std::string& name) const {
  // regex_match must cover the whole name, so "*.dws" excludes "a.dws" but not "a.dws.bak".
  return std::any_of(masks_.begin(), masks_.end(),
                     [&](const boost::regex& mask) { return boost::regex_match(name, mask); });
}

void reduce_announced_files(file_states_t& files) {
  for (file_state_t& file : files) {
    // The name is reduced in place before the check, since is_plain_name does not look for
    // slashes. After a throw the entries up to the refused one are already changed.
    file.name = last_component(file.name);
    if (!is_plain_name(file.name) || !is_hex_digest(file.digest)) throw std::runtime_error(refusal_text(file));
  }
}

std::string write_update_list(const file_states_t& announced, const file_states_t& installed,
                              const exclusion_masks_t& masks, const std::string& timestamp) {
  std::string text;
  std::set<std::string> announced_names;
  for (const file_state_t& file : announced) {
    // Recorded before the mask test, so a masked name that is also installed is passed over below
    // without a second log line.
    announced_names.insert(file.name);
    if (masks.excluded(file.name)) {
      agent_log(11, "[Updater] Skipping %s", file.name.c_str());
      continue;
    }
    text += "+" + file.name + ", " + file.digest + "\n";
  }
  for (const file_state_t& file : installed) {
    // With a and b announced and b and c installed, only c gets a "-" line.
    if (announced_names.count(file.name)) continue;
    if (masks.excluded(file.name)) {
      agent_log(11, "[Updater] Skipping %s", file.name.c_str());
      continue;
    }
    text += "-" + file.name + ",\n";
  }
  return text + "+timestamp, " + md5_hex(timestamp) + "\n";
}

std::vector<std::string> script_arguments(const std::string& common_ini, const std::string& download_dir) {
  return {"--ini=" + common_ini, "--mode=agent", "--lst=" + download_dir + "/update.lst",
          "--download-dir=" + download_dir};
}

std::vector<std::string> parse_script_answer(const std::string& received) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  while (start < received.size()) {
    std::string::size_type end = received.find('\n', start);
    // A last line without a line end still counts; start then moves past the size and ends the
    // loop. "a\nb\n\nc" yields a and b.
    if (end == std::string::npos) end = received.size();
    const std::string line = received.substr(start, end - start);
    agent_log(11, "[Updater] Updater requested to download \"%s\"", line.c_str());
    if (line.empty()) break;
    names.push_back(line);
    start = end + 1;
  }
  return names;
}

bool requests_nothing(const std::vector<std::string>& names) {
  return names.empty() || (names.size() == 1 && names[0] == "timestamp");
}

fetch_choice_t choose_files_to_fetch(const file_states_t& announced, std::vector<std::string> names,
                                     const std::string& download_dir) {
  // binary_search below needs this order, and it also leaves the unknown names sorted. Duplicates
  // stay, so an unknown name asked for twice is reported twice.
  std::sort(names.begin(), names.end());
  fetch_choice_t choice;
  std::set<std::string> announced_names;
  for (const file_state_t& file : announced) {
    announced_names.insert(file.name);
    const bool wanted = std::binary_search(names.begin(), names.end(), file.name);
    const bool fetch = wanted && !is_current(download_dir + "/" + file.name, file);
    // With a, b, c announced, c and a asked for and a already current, the bitmap is "001" and
    // only c is requested.
    choice.bitmap += fetch ? '1' : '0';
    if (fetch) choice.requested.push_back(file);
  }
  for (const std::string& name : names) {
    if (name != "timestamp" && !announced_names.count(name)) choice.unknown.push_back(name);
  }
  return choice;
}

#pragma once

// What the updater and the update script say to each other, as texts: the update list ("update.lst") that tells the
// script what the server offers, the script's arguments, the answer in which it names the files it needs, and the
// choice of what to fetch. The script is started and fed by the updater's state machine; everything here is free
// of I/O but the digests of files already downloaded.
//
// Threads: none of its own; the functions keep no state and run in the updater's strand.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "agent/updater_registry.h"

// The answer up to its blank line may hold at most this many bytes; a longer one is a read error.
constexpr size_t max_script_answer = 1024 * 1024;

// The go-ahead that lets the script install what it has.
extern const char script_go_ahead[2];

// File names never listed to the script and never recorded as installed, matched case-insensitively on the whole
// name: "*(dummy)", "*script.rexx", then "*vaderetro*so" without the anti-spam component and "*.dws" without the
// ICAP application.
class exclusion_masks_t {
 public:
  exclusion_masks_t(bool has_vaderetro, bool has_icap);
  bool excluded(const std::string& name) const;

 private:
  void add_exclusion_mask(const std::string& mask);
  std::vector<boost::regex> masks_;
};

// Reduces every announced name to its final path component ("dir/" gives ".") and checks it: an empty name, "." or
// "..", a byte below 0x20 or 0x7F, or a digest that is not 32 hexadecimal digits raises std::runtime_error
// naming the file: its reduced name, ", " and its digest, both in the percent-escape encoding (quote_string); such an
// announcement must reach neither the list nor the disk.
void reduce_announced_files(file_states_t& files);

// The text of "update.lst": "+<name>, <digest>\n" per unmasked announced file, "-<name>,\n" per unmasked installed
// file no longer announced, and "+timestamp, <md5 of timestamp>\n". Masked names are logged "[Updater] Skipping %s".
std::string write_update_list(const file_states_t& announced, const file_states_t& installed,
                              const exclusion_masks_t& masks, const std::string& timestamp);

// The script's four arguments.
std::vector<std::string> script_arguments(const std::string& common_ini, const std::string& download_dir);

// The names of the answer: the non-empty lines before the first empty line, each line logged as read. What the
// script wrote after its blank line is not part of the answer.
std::vector<std::string> parse_script_answer(const std::string& received);

// Whether the answer asks for nothing: no name, or "timestamp" alone.
bool requests_nothing(const std::vector<std::string>& names);

struct fetch_choice_t {
  std::string bitmap;               // one '0' or '1' per announced file, in announced order
  file_states_t requested;          // the '1' entries, in the same order
  std::vector<std::string> unknown;  // requested names the announcement does not hold, "timestamp" aside; sorted
};

// A requested file is fetched unless the download directory already holds it with the announced digest; one that
// exists but cannot be read is fetched too.
fetch_choice_t choose_files_to_fetch(const file_states_t& announced, std::vector<std::string> names,
                                     const std::string& download_dir);

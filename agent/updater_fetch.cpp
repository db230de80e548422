/*
 * Cuts the downloaded byte stream into files and reports how the download ended. After start,
 * append walks the requested list, with begin_file opening a temporary and end_file closing and
 * renaming it. Errors do not stop the walk: they set write_error_, and complete turns that flag
 * and the command's result into one outcome.
 */
#include "agent/updater_fetch.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <utility>

#include "agent/log_mgr.h"

namespace fs = boost::filesystem;

// target_ and stream_ need no reset, as begin_file sets both for each file.
void fetch_sink_t::start(file_states_t requested) {
  requested_ = std::move(requested);
  current_ = 0;
  written_ = 0;
  file_begun_ = false;
  excess_reported_ = false;
  write_error_ = false;
}

void fetch_sink_t::append(const char* data, size_t length) {
  // Each pass finishes one file or uses up the piece. With sizes 3, 0, 5 and a piece of 8 bytes,
  // the passes write 3, 0 and 5 bytes. With sizes 3, 5, 0 the piece is used up after the second
  // file, and complete creates the empty one.
  for (;;) {
    if (all_received()) {
      if (length == 0 || excess_reported_) return;
      agent_log(1, "[Updater] Server sent %lu bytes beyond the requested files", static_cast<unsigned long>(length));
      excess_reported_ = true;
      write_error_ = true;
      return;
    }
    if (!file_begun_) begin_file();
    const uint64_t left = requested_[current_].size - written_;
    if (length < left) {
      write(data, length);
      written_ += length;
      return;
    }
    write(data, left);
    end_file();
    data += left;
    length -= static_cast<size_t>(left);
    if (length == 0) return;
  }
}

void fetch_sink_t::write(const char* data, uint64_t length) {
  if (length > 0) stream_.write(data, static_cast<std::streamsize>(length));
}

void fetch_sink_t::begin_file() {
  file_begun_ = true;
  written_ = 0;
  const fs::path target = fs::path(download_dir_) / requested_[current_].name;
  target_ = target.string();
  boost::system::error_code ignored;  // a missing directory shows as the failed open below
  fs::create_directory(target.parent_path(), ignored);
  stream_.exceptions(std::ios::goodbit);
  stream_.clear();
  stream_.open(target_ + ".tmp", std::ios::out | std::ios::binary | std::ios::trunc);
  // The walk goes on after a failed open: bytes are still counted, so later files are cut at the
  // right places, and end_file sees the stream's failure.
  if (!stream_.is_open()) {
    agent_log(1, "[Updater] Unable to create file %s", target_.c_str());
    write_error_ = true;
  }
}

void fetch_sink_t::end_file() {
  stream_.close();
  const file_state_t& file = requested_[current_];
  // The failure flags stay set until cleared, so this one check covers the open, every write and
  // the final flush in close.
  if (stream_.fail()) {
    agent_log(1, "[Updater] Error fetching file %s", target_.c_str());
    write_error_ = true;
    drop_temporary();
  } else {
    agent_log(11, "[Updater] Fetch %s %lu %s", file.name.c_str(), static_cast<unsigned long>(file.size),
              file.digest.c_str());
    boost::system::error_code error;
    fs::rename(target_ + ".tmp", target_, error);
    if (error) {
      agent_log(1, "[Updater] Unable to reaname file %s: %s", target_.c_str(), error.message().c_str());
      write_error_ = true;
    }
  }
  written_ = 0;
  file_begun_ = false;
  ++current_;
}

void fetch_sink_t::drop_temporary() {
  const std::string temporary = target_ + ".tmp";
  boost::system::error_code error;
  // A temporary that was never created is not an error here.
  fs::remove(temporary, error);
  if (error) {
    agent_log(1, "[Updater] Failed to delete incomplete temporary file %s: %s", temporary.c_str(),
              error.message().c_str());
  }
}

fetch_sink_t::outcome_t fetch_sink_t::complete(bool result) {
  agent_log(11, "[Updater] Finished downloading updated files.");
  if (result && !write_error_) {
    while (!all_received() && requested_[current_].size == 0) append(nullptr, 0);
    if (!all_received()) {
      agent_log(1, "[Updater] Download ended before file %s was complete", requested_[current_].name.c_str());
      write_error_ = true;
    }
  }
  // A write error outranks a failed command: the machine then marks the product failed, while
  // download_failed only cleans up.
  if (write_error_) {
    agent_log(1, "[Updater] Failed to save some files due to write errors.");
    return write_failed;
  }
  if (result) return fetched;
  agent_log(1, "[Updater] SRS command was completed with no success.");
  return download_failed;
}

void clean_up_downloads(const std::string& download_dir) {
  try {
    for (fs::directory_iterator it(download_dir), end; it != end; ++it) {
      if (boost::algorithm::iends_with(it->path().filename().string(), ".tmp")) fs::remove(it->path());
    }
  } catch (const std::exception& e) {
    agent_log(1, "[Updater] Failed to clean up cache at %s: %s", download_dir.c_str(), e.what());
  }
}

#pragma once

// The receiving end of a download of update files: the server sends the requested files back to back, and the sink
// cuts that stream into files by the announced sizes. Each file is written to "<name>.tmp" in the download directory
// and moved onto its name by one rename once it is complete, so a reader of the target finds the old or the new
// content, never a gap or a part. No file is held in memory.
//
// Threads: append and complete run on the thread that serves the server connection while the updater waits for the
// download; start runs in the updater's strand before the request goes out. Nothing else touches a sink meanwhile.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "agent/updater_registry.h"

class fetch_sink_t {
 public:
  // What the end of a download means for the update.
  enum outcome_t { fetched, download_failed, write_failed };

  explicit fetch_sink_t(std::string download_dir) : download_dir_(std::move(download_dir)) {}

  // Expects the files in the order the server sends them.
  void start(file_states_t requested);
  // One piece of the stream, in order. Bytes past the last requested file are discarded and count as a write error.
  void append(const char* data, size_t length);
  // The download command ended with result. A successful end creates the trailing empty files still due; a file
  // left incomplete is a write error. Logs the outcome's lines.
  outcome_t complete(bool result);

 private:
  void write(const char* data, uint64_t length);
  void begin_file();
  void end_file();
  void drop_temporary();
  bool all_received() const { return current_ == requested_.size(); }

  const std::string download_dir_;
  file_states_t requested_;
  size_t current_ = 0;
  uint64_t written_ = 0;  // bytes of the current file received so far
  bool file_begun_ = false;
  bool excess_reported_ = false;
  bool write_error_ = false;
  std::string target_;
  std::ofstream stream_;  // reused for every file; exceptions off
};

// Removes every entry of the download directory whose name ends in ".tmp" in any letter case; logs the first failure
// "[Updater] Failed to clean up cache at %s: %s" and stops there.
void clean_up_downloads(const std::string& download_dir);

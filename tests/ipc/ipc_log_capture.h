#pragma once

// Sends the "ipc" logger's output to a file in a fresh temporary directory for one test, at the given level, and
// reads back what the code under test logged. The output goes back to syslog when the object goes.

#include <fstream>
#include <string>
#include <vector>

#include "ipc/qu_log.h"
#include "tests/support/temp_dir.h"

class ipc_log_capture_t {
 public:
  explicit ipc_log_capture_t(const std::string& level = "debug") : path_(dir_ / "ipc.log") {
    quelt::ipc::GetLog().Configure(path_, level, "Mail", false, false, std::string());
  }
  ~ipc_log_capture_t() { quelt::ipc::GetLog().Configure("syslog", "debug", "Mail", false, false, std::string()); }

  // Every line, without the time and thread prefix: "<label> <text>" as in "ERROR unix-socket ...".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream file(path_);
    std::string line;
    const std::string name = "] ipc ";
    while (std::getline(file, line)) {
      const size_t at = line.find(name);
      out.push_back(at == std::string::npos ? line : line.substr(at + name.size()));
    }
    return out;
  }

  bool has(const std::string& line) const {
    for (const std::string& seen : lines()) {
      if (seen == line) return true;
    }
    return false;
  }

  bool has_containing(const std::string& part) const {
    for (const std::string& seen : lines()) {
      if (seen.find(part) != std::string::npos) return true;
    }
    return false;
  }

  const std::string& path() const { return path_; }
  const test_support_n::temp_dir_t& dir() const { return dir_; }

 private:
  test_support_n::temp_dir_t dir_;
  std::string path_;
};

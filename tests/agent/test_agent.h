#pragma once

// A stand-in agent for subsystem tests: it owns nothing and runs nothing, and only answers the questions a
// subsystem asks its agent (run mode and the typed holders of its peers).

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "agent/agent.h"
#include "kern/kernel.h"
#include "kern/logger.h"

class test_agent_t : public agent_t {
 public:
  explicit test_agent_t(run_mode_t mode = run_mode_t::daemon, bool enterprise = false)
      : mode_(mode), enterprise_(enterprise) {}

  template <class T>
  void attach(T* subsystem) {
    set_holder(subsystem);
  }

  boost::asio::io_service& io_service() override { return io_service_; }
  void run() override {}
  void drop_credentials() override {}
  void set_credentials(const std::string&, const std::string&) override {}
  void force_update_all() override {}
  void force_update_failed() override {}
  void export_config(const std::string&) override {}
  run_mode_t mode() const override { return mode_; }
  bool enterprise_mode() const override { return enterprise_; }
  bool check_passed() const override { return false; }

 private:
  boost::asio::io_service io_service_;
  run_mode_t mode_;
  bool enterprise_;
};

// Collects the messages logged while it is the process logger (headers stripped), at every level.
class capture_logger_t : public if_logger_t {
 public:
  capture_logger_t() { set_level(12); }
  void format(int, std::string& out, const char* format, va_list args) override { str_vformat_to(out, format, args); }
  size_t write(const char* text) override {
    lines.push_back(text);
    return strlen(text);
  }
  std::vector<std::string> lines;
};

// A temporary directory removed with the fixture.
class temp_dir_t {
 public:
  temp_dir_t() {
    char pattern[] = "/tmp/quelt_test_XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~temp_dir_t() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

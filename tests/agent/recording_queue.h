#pragma once

// A message queue that takes down what it is handed, one line per call, for the subsystems that report through it;
// the queue itself has tests of its own. With refuse_store set, every enqueue throws as the queue does when its
// cache directory cannot be written.

#include <string>
#include <vector>

#include "agent/app_config.h"
#include "agent/msg_queue.h"

class recording_queue_t : public msg_queue_t {
 public:
  void configure(const config_t&) override {}
  void add_begin(const std::string& run_id, unsigned int app_id, const std::string& user, unsigned int engine,
                 unsigned int records) override {
    take("begin " + run_id + " " + std::to_string(app_id) + " " + user + " " + std::to_string(engine) +
                    " " + std::to_string(records));
  }
  void add_end(const std::string& run_id, unsigned int app_id, unsigned int code) override {
    take("end " + run_id + " " + std::to_string(app_id) + " " + std::to_string(code));
  }
  void save_config(unsigned int app_id, const app_config_t& config) override {
    std::string line = "save " + std::to_string(app_id);
    for (const auto& param : config) line += " " + std::string(param.first.c_str()) + "=" + param.second;
    take(line);
  }
  void add_virus(const std::string& origin, unsigned int number, unsigned int object_code, unsigned int type,
                 unsigned int treatment, const std::string& infection, const std::string& object,
                 const std::string& object_info, const std::string& origin_info) override {
    take("virus " + origin + " " + std::to_string(number) + " " + std::to_string(object_code) + " " +
                    std::to_string(type) + " " + std::to_string(treatment) + " " + infection + " " + object + " " +
                    object_info + " " + origin_info);
  }
  void add_statistics(const std::string& text) override { take("statistics " + text); }
  void add_job_executed(bool, const std::string&, const std::string&) override {}
  bool configs_sent() const override { return calls.empty(); }

  std::vector<std::string> calls;
  bool refuse_store = false;

 private:
  void take(const std::string& call) {
    if (refuse_store) throw record_not_stored_t("Failed to store the report: Failed to write file stat-queue");
    calls.push_back(call);
  }
};

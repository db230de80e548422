#pragma once

// The connector as the subsystems around it see it, with no server behind it: a test raises its signals, chooses
// the status it reports and the client it hands out, and reads what it was asked to send and to request.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "agent/config.h"
#include "agent/connector.h"

class fake_connector_t : public connector_t {
 public:
  explicit fake_connector_t(status_code status = status_not_connected,
                            boost::shared_ptr<net2::proto::a2s::client> client = {})
      : status_(status), client_(std::move(client)) {}

  void configure(const config_t&) override {}
  boost::shared_ptr<net2::proto::a2s::client> client() const override { return client_; }
  status_code status() const override { return status_; }
  void stop_reconnecting() override {}
  void send_installed(const std::string& text) override { installed.push_back(text); }
  void request_config(uint32_t app_id) override { requested.push_back("GETCONFIG " + std::to_string(app_id)); }
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}

  std::vector<std::string> installed;  // every send_installed text, in order
  std::vector<std::string> requested;  // "GETCONFIG <id>" for every request_config, in order

 private:
  const status_code status_;
  const boost::shared_ptr<net2::proto::a2s::client> client_;
};

#include "agent/monitor_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

const char mc_name[] = "Monitor client";

namespace {

void write_report_byte(char byte) {
  for (;;) {
    const ssize_t written = ::write(STDOUT_FILENO, &byte, 1);
    if (written == 1) return;
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    const int error = written < 0 ? errno : EIO;
    throw std::domain_error(std::string("error incommunicate with monitor: ") + std::strerror(error));
  }
}

class impl_t : public monitor_client_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}
  void report_started() override { write_report_byte(' '); }
  void report_error() override { write_report_byte('E'); }

 private:
  agent_t* agent_;
};

}  // namespace

monitor_client_t* create_monitor_client(agent_t* agent) { return new impl_t(agent); }

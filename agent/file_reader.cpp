#include "agent/file_reader.h"

const char fr_name[] = "Config file reader";

namespace {

class impl_t : public file_reader_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 private:
  agent_t* agent_;
};

}  // namespace

file_reader_t* create_file_reader(agent_t* agent) { return new impl_t(agent); }

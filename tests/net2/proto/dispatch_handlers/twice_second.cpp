// One of two handlers of the command TWICE; the unit linked later registers later and wins.

#include "net2/proto/cmd_handler_base.h"
#include "tests/net2/proto/dispatch_app.h"

namespace proto_test_n {
namespace {

class cmd_twice_second : public net2::proto::cmd_handler_base<cmd_twice_second, journal_app_t, false> {
 public:
  static const char* command_name() { return "TWICE"; }

 private:
  void impl_execute() override { app_->note(tag(), "TWICE handled by second"); }
};

}  // namespace
}  // namespace proto_test_n

// journal_app_t's default handler: every command without a handler of its own.

#include "net2/proto/cmd_handler_base.h"
#include "tests/net2/proto/dispatch_app.h"

namespace proto_test_n {
namespace {

class cmd_unknown : public net2::proto::cmd_handler_base<cmd_unknown, journal_app_t, true> {
 private:
  void impl_execute() override {
    app_->note(tag(), "default " + cmd_name_ + " body " + std::string(body_.begin(), body_.end()));
  }
};

}  // namespace
}  // namespace proto_test_n

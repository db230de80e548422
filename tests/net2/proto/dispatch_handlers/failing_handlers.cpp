// Handlers that reject their command from parse or from execute.

#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_error.h"
#include "tests/net2/proto/dispatch_app.h"

namespace proto_test_n {
namespace {

class cmd_throw_parse : public net2::proto::cmd_handler_base<cmd_throw_parse, journal_app_t, false> {
 public:
  static const char* command_name() { return "THROWPARSE"; }
  ~cmd_throw_parse() override { app_->note(tag(), "destroy THROWPARSE"); }

 private:
  void impl_parse() override { KERN_RAISE(net2::proto::text_protocol_error, "parse refused"); }
  void impl_execute() override { app_->note(tag(), "execute THROWPARSE"); }
};

class cmd_throw_exec : public net2::proto::cmd_handler_base<cmd_throw_exec, journal_app_t, false> {
 public:
  static const char* command_name() { return "THROWEXEC"; }
  ~cmd_throw_exec() override { app_->note(tag(), "destroy THROWEXEC"); }

 private:
  void impl_execute() override { KERN_RAISE(net2::proto::text_protocol_error, "execute refused"); }
};

// Its connection ends while it runs, as when its own reply fails at once or it closes the connection itself.
class cmd_close_exec : public net2::proto::cmd_handler_base<cmd_close_exec, journal_app_t, false> {
 public:
  static const char* command_name() { return "CLOSEEXEC"; }
  ~cmd_close_exec() override { app_->note(tag(), "destroy CLOSEEXEC"); }

 private:
  void impl_execute() override {
    app_->on_disconnected();
    app_->note(tag(), "execute CLOSEEXEC after the disconnection, seq " + std::to_string(seq_num_));
  }
};

}  // namespace
}  // namespace proto_test_n

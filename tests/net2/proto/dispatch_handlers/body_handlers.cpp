// BODY reports its body's progress and adds the application's watchers; INJECT injects ECHO from its execute.

#include "net2/proto/cmd_handler_base.h"
#include "tests/net2/proto/dispatch_app.h"

namespace proto_test_n {
namespace {

class cmd_body : public net2::proto::cmd_handler_base<cmd_body, journal_app_t, false> {
 public:
  static const char* command_name() { return "BODY"; }
  ~cmd_body() override { app_->note(tag(), "destroy BODY"); }

 private:
  void impl_parse() override {
    // Filled at parse, before the body's pieces are reported, so that the watchers hear of the
    // first piece too.
    watchers_ = app_->watchers(tag());
    // The flag tells "BODY T0" (given 1 size 0) from a plain "BODY" (given 0 size 0), as the size
    // is 0 in both.
    app_->note(tag(), "parse BODY given " + std::to_string(has_body_size_) + " size " + std::to_string(body_size_));
  }
  void impl_body_piece_arrived(size_t expected, size_t received, size_t rate) override {
    // "BODY T4" with only "ab" received gives "piece 4 2 0": the rate stays 0 in the first second.
    app_->note(tag(), "piece " + std::to_string(expected) + " " + std::to_string(received) + " " +
                          std::to_string(rate));
  }
  void impl_execute() override { app_->note(tag(), "execute BODY " + std::string(body_.begin(), body_.end())); }
};

class cmd_inject : public net2::proto::cmd_handler_base<cmd_inject, journal_app_t, false> {
 public:
  static const char* command_name() { return "INJECT"; }
  ~cmd_inject() override { app_->note(tag(), "destroy INJECT"); }

 private:
  void impl_execute() override {
    app_->note(tag(), "execute INJECT start");
    // ECHO is parsed and executed inside this call, with this handler still on the stack, so its
    // lines fall between start and end.
    app_->inject(tag(), "ECHO inner");
    app_->note(tag(), "execute INJECT end");
  }
};

}  // namespace
}  // namespace proto_test_n

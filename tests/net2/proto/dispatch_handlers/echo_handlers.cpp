// ECHO writes its decoded parameters and body; KNOWN is plain_app_t's only command.

#include "net2/proto/cmd_handler_base.h"
#include "tests/net2/proto/dispatch_app.h"

namespace proto_test_n {
namespace {

// The brackets keep parameter boundaries visible: "a%Sb c" decodes to two parameters and is
// written as [a b][c]. No parameters give an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += "[" + part + "]";
  return out;
}

class cmd_echo : public net2::proto::cmd_handler_base<cmd_echo, journal_app_t, false> {
 public:
  static const char* command_name() { return "ECHO"; }

 private:
  void impl_parse() override {
    // The count includes this handler: 1 for a command fed directly, 2 when INJECT is still
    // executing around it.
    app_->note(tag(), "parse ECHO " + joined(net2::proto::split_and_dequote_params(params_)) + " stack " +
                          std::to_string(app_->handler_count(tag())));
  }
  void impl_execute() override {
    // With numbering off seq_num_ prints as 4294967295, the largest uint32_t, which stands for no
    // number.
    app_->note(tag(), "execute ECHO seq " + std::to_string(seq_num_) + " body " + std::string(body_.begin(), body_.end()));
  }
};

class cmd_known : public net2::proto::cmd_handler_base<cmd_known, plain_app_t, false> {
 public:
  static const char* command_name() { return "KNOWN"; }

 private:
  void impl_execute() override { ++app_->executed; }
};

}  // namespace
}  // namespace proto_test_n

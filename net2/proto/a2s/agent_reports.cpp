// The agent's reports and notices to the server: scan and infection events, statistics, job results,
// configuration saves, component starts and ends, product states, the quarantine and network-install notices, and
// the smart disconnect's STOP.

#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "kern/logger.h"
#include "kern/right_names.h"
#include "kern/startup.h"
#include "kern/text.h"
#include "net2/proto/a2s/commands.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace commands {

namespace {

// These go last in a call to params and govern the values of that call, so a command that mixes
// both kinds of quoting, such as ENVIRONMENT, needs a call for each. Values sent verbatim must
// already carry the quoting they need.
const cmd_builder::quote_opts escaped = cmd_builder::quote_escape;
const cmd_builder::quote_opts verbatim = cmd_builder::quote_none;

// A report whose reply is named and that may be made unnecessary by a capability word.
class report_t : public completed_async_cmd {
 public:
  report_t(const char* name, const char* reply, const char* capability, const completion_t& completion)
      : completed_async_cmd(name, completion), reply_(reply), capability_(capability) {}
  bool waits_for_reply() override { return true; }
  std::string reply_name() override { return reply_; }
  std::string suppressing_capability() override { return capability_; }

 private:
  // Both words are kept as bare pointers, so they must outlive the command; the reports below pass
  // string literals, which do.
  const char* reply_;
  const char* capability_;
};

// A notice without reply whose parameters are fixed at creation: built by a function of the builder.
class notice_t : public async_cmd {
 public:
  // The function runs in build(), after the factory that made the notice has returned, so it must
  // own what it writes. The lambdas below therefore capture their texts and numbers by value; a
  // captured reference would dangle.
  notice_t(const char* name, const char* capability, boost::function<void(cmd_builder&)> write)
      : name_(name), capability_(capability), write_(std::move(write)) {}
  request_queue build() override {
    // False as the second argument declares a command without a body; q_file has the one builder
    // here that can pass true.
    cmd_builder builder(name_, false);
    write_(builder);
    return builder.get();
  }
  bool waits_for_reply() override { return false; }
  std::string suppressing_capability() override { return capability_; }

 private:
  const char* name_;
  const char* capability_;
  boost::function<void(cmd_builder&)> write_;
};

cmd_ptr simple(const char* name, const std::string& text, const char* capability = "") {
  return boost::make_shared<simple_async_cmd>(name, text, capability);
}

// A notice that tells a state whole: a later one replaces it while both wait for the server.
cmd_ptr state_notice(const char* name, const std::string& text, const char* capability) {
  // The command name doubles as the key under which the notice is held, so notices of different
  // names do not replace one another.
  return boost::make_shared<simple_async_cmd>(name, text, capability, name);
}

// CSTART and CEND of one process: the later tells the server what it runs now.
std::string run_key(unsigned int pid) { return "RUN " + std::to_string(pid); }

// 's' only on a platform word of the one system family that has it; this system's word gives 'w'.
char tvnt_platform_char() {
  const uint32_t code = platform_t::base.code;
  // The mask keeps bits 16 to 19 and 24 to 30 and ignores the rest, the top bit included; bit 7 is
  // then tested on its own. So 0x02030080 and 0x82f30080 both give 's', while 0x02030000, with bit
  // 7 clear, gives 'w'.
  return (code & 0x7f0f0000u) == 0x2030000u && (code & 0x80u) != 0 ? 's' : 'w';
}

}  // namespace

cmd_ptr statistics(const std::string& verbatim_text, const completion_t& completion) {
  // The class copies its text because build() may run after the caller's string is gone; the other
  // commands here copy their arguments for the same reason.
  class statistics_t : public report_t {
   public:
    statistics_t(const std::string& text, const completion_t& completion)
        : report_t("statistics", "ACCEPTED", "", completion), text_(text) {}
    request_queue build() override {
      cmd_builder builder("STATISTICS", false);
      builder.params(wire_verbatim("STATISTICS", text_), verbatim);
      return builder.get();
    }

   private:
    std::string text_;
  };
  return boost::make_shared<statistics_t>(verbatim_text, completion);
}

cmd_ptr virus(const std::string& text1, const std::string& text2, unsigned int product_code, unsigned int number2,
              unsigned int number3, unsigned int result_flags, const std::string& text3, const std::string& text4,
              const std::string& text5, const std::string& text6, const completion_t& completion) {
  // Within the function this class hides the function of the same name, so the make_shared call
  // below names the class.
  class virus : public report_t {
   public:
    // Taking the arrays by reference to their exact sizes ties them to the fixed counts copied
    // below: an array of another length does not compile.
    virus(const std::string (&texts)[6], const unsigned int (&numbers)[4], const completion_t& completion)
        : report_t("virus", "ACCEPTED", "", completion) {
      std::copy(texts, texts + 6, texts_);
      std::copy(numbers, numbers + 4, numbers_);
    }
    request_queue build() override {
      cmd_builder builder("VIRUS", false);
      // On the wire the four numbers stand between the second and the third text, so the order
      // differs from the two arrays laid end to end.
      builder.params(texts_[0], texts_[1], uint32_t(numbers_[0]), uint32_t(numbers_[1]), uint32_t(numbers_[2]),
                     uint32_t(numbers_[3]), texts_[2], texts_[3], texts_[4], texts_[5], escaped);
      return builder.get();
    }
    // A server may decline reports of scan errors and of infections separately.
    std::string suppressing_capability() override {
      // Index 3 holds the result flags and index 0 the product code, as the factory fills them.
      // Reordering that array would change both the wire order and the word chosen here. This
      // override takes the place of the empty capability given to report_t.
      const bool scan_error = is_scan_error(static_cast<int32_t>(numbers_[3]), numbers_[0]);
      return scan_error ? "NOSCANERROR" : "NOINFECTION";
    }

   private:
    std::string texts_[6];
    unsigned int numbers_[4];
  };
  const std::string texts[6] = {text1, text2, text3, text4, text5, text6};
  const unsigned int numbers[4] = {product_code, number2, number3, result_flags};
  return boost::make_shared<virus>(texts, numbers, completion);
}

cmd_ptr job_executed(unsigned int number, const std::string& text1, const std::string& text2,
                     const std::string& text3, const completion_t& completion) {
  class job_executed_t : public report_t {
   public:
    job_executed_t(unsigned int number, const std::string& t1, const std::string& t2, const std::string& t3,
                   const completion_t& completion)
        : report_t("job_executed", "", "NOAJOBTRACK", completion), number_(number), t1_(t1), t2_(t2), t3_(t3) {}
    request_queue build() override {
      cmd_builder builder("JOBEXECUTED", false);
      builder.params(uint32_t(number_), t1_, t2_, t3_, escaped);
      return builder.get();
    }

   private:
    unsigned int number_;
    std::string t1_, t2_, t3_;
  };
  return boost::make_shared<job_executed_t>(number, text1, text2, text3, completion);
}

// END, BEGIN, CSTART and CEND all name NORUN as their suppressing word, so that one word covers
// the whole set of start and end messages.
cmd_ptr end(const std::string& text1, const std::string& text2, unsigned int number1, unsigned int number2,
            const completion_t& completion) {
  class end_t : public report_t {
   public:
    end_t(const std::string& t1, const std::string& t2, unsigned int n1, unsigned int n2,
          const completion_t& completion)
        : report_t("end", "ACCEPTED", "NORUN", completion), t1_(t1), t2_(t2), n1_(n1), n2_(n2) {}
    request_queue build() override {
      cmd_builder builder("END", false);
      builder.params(t1_, t2_, uint32_t(n1_), uint32_t(n2_), escaped);
      return builder.get();
    }

   private:
    std::string t1_, t2_;
    unsigned int n1_, n2_;
  };
  return boost::make_shared<end_t>(text1, text2, number1, number2, completion);
}

cmd_ptr begin(const std::string& text1, const std::string& text2, unsigned int number1, const std::string& text3,
              unsigned int number2, unsigned int number3, const completion_t& completion) {
  class begin_t : public report_t {
   public:
    begin_t(const std::string& t1, const std::string& t2, unsigned int n1, const std::string& t3, unsigned int n2,
            unsigned int n3, const completion_t& completion)
        : report_t("begin", "ACCEPTED", "NORUN", completion), t1_(t1), t2_(t2), n1_(n1), t3_(t3), n2_(n2), n3_(n3) {}
    request_queue build() override {
      cmd_builder builder("BEGIN", false);
      // The third text goes between the first and second numbers, unlike in END, where both texts
      // come before both numbers. The members follow this wire order.
      builder.params(t1_, t2_, uint32_t(n1_), t3_, uint32_t(n2_), uint32_t(n3_), escaped);
      return builder.get();
    }

   private:
    std::string t1_, t2_;
    unsigned int n1_;
    std::string t3_;
    unsigned int n2_, n3_;
  };
  return boost::make_shared<begin_t>(text1, text2, number1, text3, number2, number3, completion);
}

// This report and save_config name the same reply, CONFIGACCEPTED, so the reply name alone does
// not tell which of the two was answered.
cmd_ptr save_tvnt_reg(const std::string& text, const completion_t& completion) {
  class save_tvnt_reg_t : public report_t {
   public:
    save_tvnt_reg_t(const std::string& text, const completion_t& completion)
        : report_t("save_tvnt_reg", "CONFIGACCEPTED", "", completion), text_(text) {}
    request_queue build() override {
      cmd_builder builder("SAVETVNTREG", false);
      // The platform letter is worked out at build time and is the first parameter, ahead of the
      // text.
      builder.params(tvnt_platform_char(), text_, escaped);
      return builder.get();
    }

   private:
    std::string text_;
  };
  return boost::make_shared<save_tvnt_reg_t>(text, completion);
}

cmd_ptr save_config(unsigned int app_id, const std::string& verbatim_config, const completion_t& completion) {
  class save_config_t : public report_t {
   public:
    save_config_t(unsigned int id, const std::string& config, const completion_t& completion)
        : report_t("save_config", "CONFIGACCEPTED", "", completion), app_id_(id), config_(config) {}
    request_queue build() override {
      cmd_builder builder("SAVECONFIG", false);
      // The number can share the verbatim call with the configuration because its digits need no
      // quoting.
      builder.params(uint32_t(app_id_), wire_verbatim("SAVECONFIG", config_), verbatim);
      return builder.get();
    }

   private:
    unsigned int app_id_;
    std::string config_;
  };
  return boost::make_shared<save_config_t>(app_id, verbatim_config, completion);
}

cmd_ptr environment(const std::string& verbatim_text1, const std::string& text2, const completion_t& completion) {
  class environment_t : public report_t {
   public:
    environment_t(const std::string& t1, const std::string& t2, const completion_t& completion)
        : report_t("environment", "ENVIRONMENTACCEPTED", "NOENVIRONMENT", completion), t1_(t1), t2_(t2) {}
    request_queue build() override {
      cmd_builder builder("ENVIRONMENT", false);
      // Two calls, because the first text arrives in its wire form and the second still has to be
      // escaped. Their order is the parameter order.
      builder.params(wire_verbatim("ENVIRONMENT", t1_), verbatim);
      builder.params(t2_, escaped);
      return builder.get();
    }

   private:
    std::string t1_, t2_;
  };
  return boost::make_shared<environment_t>(verbatim_text1, text2, completion);
}

cmd_ptr product_state(const std::string& text, const std::vector<product_state_t>& products, bool anf_name) {
  // The local class below takes the name product_state_t and hides the global record type, so the
  // record needs this alias, made before the class is declared.
  typedef ::product_state_t element_t;
  class product_state_t : public async_cmd {
   public:
    product_state_t(const std::string& text, const std::vector<element_t>& products, bool anf_name)
        : text_(text), products_(products), anf_name_(anf_name) {}
    request_queue build() override {
      cmd_builder builder(anf_name_ ? "ANF_STATE" : "PRODUCTSTATUS", false);
      builder.params(text_, escaped);
      for (const element_t& product : products_) write_product(builder, product);
      return builder.get();
    }
    bool waits_for_reply() override { return false; }
    // The updater tells the state of every product it keeps each time.
    std::string held_key() const override { return anf_name_ ? "ANF_STATE" : "PRODUCTSTATUS"; }

   private:
    // Servers up to 2.9 do not know the agent's own two products.
    void write_product(cmd_builder& builder, const element_t& product) const {
      const bool own_product = product.name == "20-qltagntd" || product.name == "10-qltupgrade";
      // The version is asked while building, so the list fits the server known at that moment. A
      // skipped product leaves no gap and no placeholder: server 2.9 gets the list without these
      // two, and server 2.10 gets them.
      if (own_product && !server_newer_than(2, 9)) return;
      std::string state(1, product.state);
      // Servers after 2.17 get a digit from 0 to 3 behind the state letter, with status_bit1 worth
      // 2 and status_bit0 worth 1. State 'S' with only status_bit1 set goes out as "S2"; server
      // 2.17 gets plain "S".
      if (server_newer_than(2, 17)) state += char('0' + (product.status_bit1 ? 2 : 0) + (product.status_bit0 ? 1 : 0));
      builder.params(product.revision, state, escaped);
      // A product takes three parameters in state 'S' (revision, state, name) and four in any
      // other, with the offered revision before the name. The number of parameters per product
      // thus depends on the state letter, and the test uses the raw letter, not the text with its
      // digit.
      if (product.state != 'S') builder.params(product.offered_revision, verbatim);
      builder.params(product.name, escaped);
    }

    std::string text_;
    std::vector<element_t> products_;
    bool anf_name_;
  };
  return boost::make_shared<product_state_t>(text, products, anf_name);
}

cmd_ptr deinstalled(const std::string& text1, const std::string& text2) {
  return boost::make_shared<notice_t>(
      "DEINSTALLED", "", [text1, text2](cmd_builder& builder) { builder.params(text1, text2, escaped); });
}

cmd_ptr c_start(unsigned int number1, child_type_t kind, unsigned int number2, const std::string& text1,
                const std::string& text2) {
  class c_start_t : public async_cmd {
   public:
    c_start_t(unsigned int n1, child_type_t kind, unsigned int n2, const std::string& t1, const std::string& t2)
        : n1_(n1), kind_(kind), n2_(n2), t1_(t1), t2_(t2) {}
    request_queue build() override {
      cmd_builder builder("CSTART", false);
      // The time text is made while the command is built, not when c_start is called; user_logon,
      // by contrast, fixes its time at the call.
      builder.params(timestamp_t().to_string(), uint32_t(n1_), wire_kind(), uint32_t(n2_), t1_, t2_, escaped);
      return builder.get();
    }
    bool waits_for_reply() override { return false; }
    std::string suppressing_capability() override { return "NORUN"; }
    // c_end makes the same key from its number. For number 4711 both give "RUN 4711", so the later
    // of the two replaces the one still waiting, while other processes' notices stay.
    std::string held_key() const override { return run_key(n1_); }

   private:
    // Servers up to 2.6 know the kinds below 5 only.
    uint32_t wire_kind() const {
      if (server_newer_than(2, 6)) return kind_;
      // Kind 7 goes out as 7 to a server newer than 2.6 and as 4 to server 2.6; kind 3 stays 3 for
      // both. The comparison is signed, so a value that is negative as int32_t counts as below 5
      // and is passed on unchanged.
      return static_cast<int32_t>(kind_) < 5 ? static_cast<uint32_t>(kind_) : 4u;
    }

    unsigned int n1_;
    child_type_t kind_;
    unsigned int n2_;
    std::string t1_, t2_;
  };
  return boost::make_shared<c_start_t>(number1, kind, number2, text1, text2);
}

cmd_ptr iscan_state(const std::string& text1, const std::string& text2, const std::string& text3) {
  return boost::make_shared<notice_t>(
      "ISCANSTATE", "NOISCAN",
      [text1, text2, text3](cmd_builder& builder) { builder.params(text1, text2, text3, escaped); });
}

cmd_ptr iscan_stat(const std::string& text1, const std::string& text2) {
  return boost::make_shared<notice_t>(
      "ISCANSTAT", "NOISCAN", [text1, text2](cmd_builder& builder) { builder.params(text1, text2, escaped); });
}

cmd_ptr user_logon(const std::string& text1, unsigned long number1, timestamp_t time, unsigned long number2,
                   const std::string& text2, bool flag) {
  // Turned into text before the lambda is made, so the notice carries the time the caller gave,
  // however long it waits.
  const std::string time17 = time.to_string();
  return boost::make_shared<notice_t>("USERLOGON", "NOUSERLOGON", [=](cmd_builder& builder) {
    // The flag comes last among the arguments but goes first on the wire, as 1 or 0.
    builder.params(int(flag ? 1 : 0), text1, number1, time17, number2, text2, escaped);
  });
}

cmd_ptr q_file(const std::string& verbatim_params, const std::string& body) {
  class q_file_t : public async_cmd {
   public:
    q_file_t(const std::string& params, const std::string& body) : params_(params), body_(body) {}
    request_queue build() override {
      // The builder must learn at construction whether a body follows, so this test and the one
      // around bodyD have to agree. With an empty body the command consists of its parameters
      // alone.
      cmd_builder builder("QFILE", !body_.empty());
      builder.params(wire_verbatim("QFILE", params_), verbatim);
      if (!body_.empty()) {
        // bodyD gets a local copy, so body_ stays as given whatever the builder does with its
        // argument.
        std::string body = body_;
        builder.bodyD(body);
      }
      return builder.get();
    }
    bool waits_for_reply() override { return false; }

   private:
    std::string params_;
    std::string body_;
  };
  return boost::make_shared<q_file_t>(verbatim_params, body);
}

// The factories from here on differ in how a waiting notice is treated: simple passes no
// replacement key, whereas state_notice lets a newer text take the place of an older one. Use
// state_notice only where the newest text makes the earlier ones worthless.
cmd_ptr offline_done(const std::string& verbatim_text) { return simple("OFFLINEDONE", verbatim_text); }
cmd_ptr virus_bases(const std::string& verbatim_text) {
  return state_notice("VIRUSBASES", verbatim_text, "NOVDBTRACK");
}
// Shares the word NOVDBTRACK with VIRUSBASES but is held under its own name, so neither notice
// pushes out the other.
cmd_ptr base_status(const std::string& verbatim_text) {
  return state_notice("BASESTATUS", verbatim_text, "NOVDBTRACK");
}
cmd_ptr agent_status(const std::string& verbatim_text) {
  return state_notice("AGENTSTATUS", verbatim_text, "NOSTATUSTRACK");
}
cmd_ptr installed(const std::string& verbatim_text) {
  return state_notice("INSTALLED", verbatim_text, "NOCOMPONENTS");
}
cmd_ptr modules(const std::string& verbatim_text) { return simple("MODULES", verbatim_text, "NOMODULES"); }
cmd_ptr message_received(const std::string& verbatim_text) { return simple("MESSAGERECEIVED", verbatim_text); }
cmd_ptr q_change(const std::string& verbatim_text) { return simple("QCHANGE", verbatim_text); }
cmd_ptr q_rescan_result(const std::string& verbatim_text) { return simple("QRESCANRESULT", verbatim_text); }
cmd_ptr q_rescan_started(const std::string& verbatim_text) { return simple("QRESCANSTARTED", verbatim_text); }
cmd_ptr q_rescan_finished(const std::string& verbatim_text) { return simple("QRESCANFINISHED", verbatim_text); }
cmd_ptr q_cleanack(const std::string& verbatim_text) { return simple("QCLEANACK", verbatim_text); }
cmd_ptr q_restoreack(const std::string& verbatim_text) { return simple("QRESTOREACK", verbatim_text); }
cmd_ptr netinst_id_check(const std::string& verbatim_text) { return simple("NETINSTIDCHECK", verbatim_text); }

cmd_ptr netinst_id(const std::string& text) {
  std::string quoted;
  // Unlike the verbatim factories around it, this one takes raw text. It must be quoted here,
  // because simple hands its text on as already finished parameters.
  quote_string(text.data(), text.size(), quoted);
  return simple("NETINSTID", quoted);
}

cmd_ptr c_end(unsigned int number) {
  std::string text;
  append_uint(number, text);
  // The number must be the one given to c_start as number1, or the keys differ and a CSTART still
  // waiting is not replaced. When they match, the server hears only of the end.
  return boost::make_shared<simple_async_cmd>("CEND", text, "NORUN", run_key(number));
}

cmd_ptr q_sync_check(unsigned long number) {
  std::string text;
  // The number is an unsigned long, which has 64 bits on 64-bit Linux, so it goes through the
  // 64-bit writer and not append_uint as in c_end.
  append_u64(number, text);
  return simple("QSYNCCHECK", text);
}

// Carries no parameters and names the same suppressing word as environment, so a server that
// declines the one declines the other too.
cmd_ptr environment_clean() { return simple("ENVIRONMENTCLEAN", "", "NOENVIRONMENT"); }

namespace {

// The request's completion holds the command, and so its timer, until the STOP text has been written or dropped:
// the timer bounds a write that a server reading nothing would hold.
class stop_t : public async_cmd, public boost::enable_shared_from_this<stop_t> {
 public:
  stop_t(boost::asio::io_service& io, boost::function<void()> disconnect, std::chrono::steady_clock::duration delay)
      : timer(io), on_done(std::move(disconnect)) {
    // The delay runs from the creation of the command, not from build(), so time spent waiting to
    // be sent counts against it.
    timer.expires_from_now(delay);
    // The handler holds a copy of the function and no reference to the command. The command can
    // therefore be destroyed while the wait is pending; its timer then cancels the wait, and the
    // handler is called with an error.
    timer.async_wait(boost::bind(&on_stop_timeout, boost::placeholders::_1, on_done));
  }
  request_queue build() override {
    // Works only on an object already owned by a shared_ptr, as the make_shared in stop provides;
    // the constructor could not call it.
    const boost::shared_ptr<stop_t> self = shared_from_this();
    return cmd_builder("STOP", false, [self](bool sent) { on_stop_sent(sent, self->on_done); }).get();
  }
  bool waits_for_reply() override { return false; }

  boost::asio::steady_timer timer;
  boost::function<void()> on_done;
};

}  // namespace

// Uses a limit of five seconds; the overload below takes the limit from the caller.
cmd_ptr stop(boost::asio::io_service& io, boost::function<void()> disconnect) {
  return stop(io, std::move(disconnect), std::chrono::seconds(5));
}

cmd_ptr stop(boost::asio::io_service& io, boost::function<void()> disconnect,
             std::chrono::steady_clock::duration delay) {
  return boost::make_shared<stop_t>(io, std::move(disconnect), delay);
}

void on_stop_timeout(const boost::system::error_code& error, boost::function<void()> disconnect) {
  // A cancelled wait arrives here as an error, for instance when the command and its timer are
  // destroyed after STOP was written. Without this return, disconnect would then run as if the
  // time had passed.
  if (error) return;
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(8)) {
    if_logger_t::Log->trace3("[Client] Smart disconnect: Timeout occured, run disconnect function");
  }
  disconnect();
}

void on_stop_sent(bool sent, boost::function<void()> disconnect) {
  // False means the STOP text was dropped unwritten; disconnect is then not called from here.
  if (!sent) return;
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(8)) {
    if_logger_t::Log->trace3("[Client] Smart disconnect: STOP command successfully sent, run disconnect function");
  }
  disconnect();
}

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2

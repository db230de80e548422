/*
 * Runs the commands the server sends, one handler class per command name. A handler checks its
 * parameters, then raises a client signal, calls an optional hook, or sends a request for the data
 * a notice says has changed. Handlers of replies also settle the command that awaits them: they
 * mark it, then call got_reply, which releases it and lets held-back commands go. Most malformed
 * input either raises text_protocol_error or is logged and ignored, depending on the command.
 * OFFLINE feeds the command it carries back into the client and then acknowledges it.
 */
#include "net2/proto/a2s/client_cmd_handlers.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <limits>

#include "kern/callstack.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s/notice_requests.h"

namespace net2 {
namespace proto {
namespace a2s {

// The extern matters: a namespace-scope const is otherwise internal to its unit, and the reference
// in client::create, which keeps this unit and its handlers in the program, would not link.
extern const int client_handlers_anchor = 0;

namespace cln_cmd {

namespace {

// The logger pointer may be null, so it is tested before the level is asked for.
bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// A number the server sent that does not read as its type refuses the command, naming both.
uint64_t unsigned_param(const std::string& text, uint64_t max, const char* command) {
  // max is the largest value of the type the caller casts to, so the cast after this check loses
  // nothing.
  const boost::optional<uint64_t> value = read_unsigned(text, max);
  if (!value) KERN_RAISE(text_protocol_error, "invalid number \"%s\" in %s command", text.c_str(), command);
  return *value;
}

// Decodes the whole parameter range as one text instead of splitting it first, so the spaces
// between words stay part of the result.
std::string decoded_whole(const ch_ptr_rng& params) {
  std::string out;
  dequote_string(lstr_t(static_cast<d_uint32_t>(params.size()), params.begin()), out);
  return out;
}

std::string micro_seconds(int64_t ticks) {
  std::string out;
  append_i64(timegap_t(ticks, timegap_t::tick).get_nonzero(-6, 0), out);
  return out;
}

// Set while an OFFLINE runs the command it carries; the text layer admits one injected command at a time, and
// handlers run on the thread that delivers the data, so a carried OFFLINE finds it set on its own thread.
thread_local bool running_offline = false;

}  // namespace

void log_wrong_params(const quelt::ipc::QuRemoteLineKind& kind, const char* name) {
  // The text is put together inside the callable, so nothing is built unless log_server_line calls
  // it.
  log_server_line(1, kind, [name] { return std::string("[A2SClient] Wrong params number in command ") + name; });
}

// Accepts decimal digits only: a sign, a space or a prefix such as 0x gives none, and so does an
// empty text. Leading zeros are allowed. A value above max gives none and is never wrapped or
// clamped.
boost::optional<uint64_t> read_unsigned(const std::string& text, uint64_t max) {
  if (text.empty()) return boost::none;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return boost::none;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds max and cannot overflow. With max
    // 4294967295 and value 429496729, digit 5 gives a bound of 429496729 and passes, while digit 6
    // gives 429496728 and is refused. max must be at least 9, or max - digit could wrap.
    if (value > (max - digit) / 10) return boost::none;
    value = value * 10 + digit;
  }
  return value;
}

// Strips one leading minus and leaves the rest to read_unsigned, so "-", "--5" and "+5" all give
// none.
boost::optional<int32_t> read_int32(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  const boost::optional<uint64_t> magnitude = read_unsigned(negative ? text.substr(1) : text, limit);
  if (!magnitude) return boost::none;
  // Negated in 64 bits, because the magnitude 2147483648 does not fit an int32_t before its sign
  // is applied.
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude));
}

// Chooses what to do about a clock difference, whatever its sign. The comparison with the travel
// time comes first, so an offset below both limits is reported as within_rtt. With a mean of 2
// seconds, an offset of 1.5 seconds is within_rtt; with a mean of 0.1 seconds the same offset
// gives adjust.
time_verdict judge_time_offset(int64_t offset_ticks, int64_t mean_half_rtt_ticks) {
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude has
  // no signed form.
  const uint64_t magnitude =
      offset_ticks < 0 ? uint64_t{0} - static_cast<uint64_t>(offset_ticks) : static_cast<uint64_t>(offset_ticks);
  // The mean must be positive before the cast: a negative one would become a huge unsigned number,
  // and nearly every offset would count as within it.
  if (mean_half_rtt_ticks > 0 && magnitude < static_cast<uint64_t>(mean_half_rtt_ticks)) {
    return time_verdict::within_rtt;
  }
  if (magnitude < static_cast<uint64_t>(timegap_t(1, timegap_t::second).ticks)) return time_verdict::too_small;
  return time_verdict::adjust;
}

// ---- the default handler ----

class cmd_unknown_t : public cmd_handler_base<cmd_unknown_t, client, true> {
 private:
  // Refuses already while parsing, so the parameters of an unknown command are never looked at;
  // execution refuses in the same way.
  void impl_parse() override { refuse(); }
  void impl_execute() override { refuse(); }
  void refuse() { KERN_RAISE(text_protocol_error, "unknown command %s", cmd_name_.c_str()); }
};

// ---- administrative commands ----

class cmd_admin_message : public client_handler<cmd_admin_message> {
 public:
  static const char* command_name() { return "ADMINMESSAGE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    // The text goes to the slots as received, neither split nor decoded here.
    layer().on_admin_message(raw_params());
  }
};

class cmd_expiration : public client_handler<cmd_expiration> {
 public:
  static const char* command_name() { return "EXPIRATION"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 1) return log_wrong_params();
    // The try spans the signal as well as the parsing, so a std::exception thrown by a slot is
    // also reported as a protocol error.
    try {
      layer().on_expiration(static_cast<unsigned long long>(timestamp_t(p[0]).ticks));
    } catch (const std::exception&) {
      KERN_RAISE(text_protocol_error, "error during processing expiration time");
    }
  }
};

// ---- scan requests ----

class cmd_scan : public client_handler<cmd_scan> {
 public:
  static const char* command_name() { return "SCAN"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    // The scan request is one text to its slots, so it is not split into parameters and no count
    // is checked.
    layer().on_scan(decoded_whole(params_));
  }
};

class cmd_escan : public client_handler<cmd_escan> {
 public:
  static const char* command_name() { return "ESCAN"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 2) return log_wrong_params();
    // The settings are parsed once, and all slots share the one object.
    layer().on_escan(boost::make_shared<escan_settings_t>(p[0]));
  }
};

class cmd_unixescan : public client_handler<cmd_unixescan> {
 public:
  static const char* command_name() { return "UNIXESCAN"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    layer().on_unix_escan(decoded_whole(params_));
  }
};

class cmd_macescan : public client_handler<cmd_macescan> {
 public:
  static const char* command_name() { return "MACESCAN"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    layer().on_mac_escan(decoded_whole(params_));
  }
};

class cmd_break_scan : public client_handler<cmd_break_scan> {
 public:
  static const char* command_name() { return "BREAKSCAN"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 1) return log_wrong_params();
    try {
      // Checks only that the number fits an unsigned int; whether it names a known child type is
      // left to the slots.
      const boost::optional<uint64_t> kind = read_unsigned(p[0], std::numeric_limits<unsigned int>::max());
      // Thrown as bad_lexical_cast so that an unreadable number takes the same path as such an
      // exception coming out of a slot, since the signal is raised inside this try.
      if (!kind) throw boost::bad_lexical_cast();
      layer().on_break_scan(static_cast<child_type_t>(*kind));
    } catch (const boost::bad_lexical_cast&) {
      KERN_RAISE(text_protocol_error, "error during processing breakscan type");
    }
  }
};

class cmd_interrupt_scan : public client_handler<cmd_interrupt_scan> {
 public:
  static const char* command_name() { return "INTERRUPTSCAN"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 1) return log_wrong_params();
    try {
      // The limit is that of the signal's unsigned argument: 4294967295 passes, 4294967296 is
      // refused instead of being cut down to pid 0.
      const boost::optional<uint64_t> pid = read_unsigned(p[0], std::numeric_limits<unsigned int>::max());
      if (!pid) throw boost::bad_lexical_cast();
      layer().on_interrupt_scan(static_cast<unsigned int>(*pid));
    } catch (const boost::bad_lexical_cast&) {
      KERN_RAISE(text_protocol_error, "error during processing interrupt scan pid");
    }
  }
};

class cmd_uninstall : public client_handler<cmd_uninstall> {
 public:
  static const char* command_name() { return "UNINSTALL"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 1) return log_wrong_params();
    layer().on_uninstall(p[0]);
  }
};

class cmd_primary_group_changed : public client_handler<cmd_primary_group_changed> {
 public:
  static const char* command_name() { return "PGROUPCHANGED"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    // The requests for the new group's data are handed in before the slots run, so a slot that
    // throws cannot prevent them.
    layer().reread_all_agent_configurations(tag());
    layer().on_primary_group_changed();
  }
};

class cmd_set_agent_startup : public client_handler<cmd_set_agent_startup> {
 public:
  static const char* command_name() { return "SETAGENTSTARTUP"; }

 private:
  // Does nothing on purpose of being known: without a handler of this name the command would fall
  // to the default one, which raises.
  void impl_execute() override {}
};

class cmd_offline : public client_handler<cmd_offline> {
 public:
  static const char* command_name() { return "OFFLINE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    // The first parameter is what the acknowledgement echoes and the second is the carried
    // command; further ones are ignored.
    if (p.size() < 2) KERN_RAISE(text_protocol_error, "invalid number of parameters in OFFLINE command");
    // The inner OFFLINE returns normally and sends no acknowledgement of its own. The outer one
    // then carries on and acknowledges as usual.
    if (running_offline) {
      static const quelt::ipc::QuRemoteLineKind kind{"Nested OFFLINE command refused", central_server};
      log_server_line(1, kind, [] { return std::string("[A2SClient] Nested OFFLINE command refused"); });
      return;
    }
    // Taken before the carried command runs: it reads the same header text, which stays valid, but may end the
    // connection.
    const std::string echo = first_param_as_received();
    // The acknowledgement follows only once the carried command has returned. If it throws,
    // OFFLINEDONE is not sent.
    run_carried(p[1]);
    send(commands::offline_done(echo));
  }

  void run_carried(const std::string& text) {
    // Clears the flag on every way out, also when the carried command throws. Left set, it would
    // make this thread refuse each later OFFLINE as nested.
    struct flag_t {
      flag_t() { running_offline = true; }
      ~flag_t() { running_offline = false; }
    } flag;
    layer().inject_cmd(text);
  }

  // The parameter exactly as the server escaped it, so that nothing it decodes to (a CR LF) reaches the wire raw.
  std::string first_param_as_received() const {
    const std::string raw = raw_params();
    // Cuts at the first space: "a%Lb SCAN" gives "a%Lb", still escaped. Without a space, find
    // returns npos and the whole text is taken. An empty first parameter is answered with "%Z", so
    // the acknowledgement always carries a parameter.
    const std::string first = raw.substr(0, raw.find(' '));
    return first.empty() ? "%Z" : first;
  }
};

// ---- acknowledgements ----

class cmd_accepted : public client_handler<cmd_accepted> {
 public:
  static const char* command_name() { return "ACCEPTED"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    // done must be set before got_reply: that call releases the command, and a completion run by
    // its last release reports what the flags say at that moment.
    awaited<async_cmd>(true)->done = true;
    got_reply();
  }
};

// CONFIGACCEPTED and ENVIRONMENTACCEPTED: anything but "OK" completes the awaited report as refused, so that its
// creator never takes a refusal for a delivery.
template <class Handler>
class answered_report : public client_handler<Handler> {
 protected:
  // Guarantees that p[0] exists for the callers. They call it before they touch the awaited
  // command, so a reply without parameters raises with the command's flags unchanged.
  std::vector<std::string> checked_params() const {
    const std::vector<std::string> p = this->params();
    if (p.empty()) {
      KERN_RAISE(text_protocol_error, "invalid number of parameters in %s command", Handler::command_name());
    }
    return p;
  }
};

class cmd_config_accepted : public answered_report<cmd_config_accepted> {
 public:
  static const char* command_name() { return "CONFIGACCEPTED"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = checked_params();
    // This reference outlives got_reply, so the command, and with it any completion, cannot end
    // before the handler itself lets go.
    const boost::shared_ptr<async_cmd> cmd = awaited<async_cmd>(true);
    if (p[0] == "OK") {
      cmd->done = true;
    } else {
      cmd->refuse();
    }
    got_reply();
  }
};

class cmd_environment_accepted : public answered_report<cmd_environment_accepted> {
 public:
  static const char* command_name() { return "ENVIRONMENTACCEPTED"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = checked_params();
    const boost::shared_ptr<async_cmd> cmd = awaited<async_cmd>(true);
    if (p[0] == "OK") {
      cmd->done = true;
    } else {
      cmd->refuse();
    }
    // Only FAILED reaches the hook, with the second parameter as the reason or an empty text when
    // there is none. It runs before got_reply, so held-back commands wait until it returns.
    if (p[0] == "FAILED" && layer().environment_failed_hook) {
      layer().environment_failed_hook(p.size() > 1 ? p[1] : std::string());
    }
    got_reply();
  }
};

// ---- accepted and ignored ----

class cmd_emails : public client_handler<cmd_emails> {
 public:
  static const char* command_name() { return "EMAILS"; }

 private:
  // Has a handler so that the command is recognised; its content is not used.
  void impl_execute() override {}
};

class cmd_emails_changed : public client_handler<cmd_emails_changed> {
 public:
  static const char* command_name() { return "EMAILSCHANGED"; }

 private:
  void impl_execute() override {}
};

// ---- server data: answers ----

class cmd_config : public client_handler<cmd_config> {
 public:
  static const char* command_name() { return "CONFIG"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    std::vector<std::string> p = params();
    // Two numbers are required; whatever follows them is the configuration itself and may be
    // empty.
    if (p.size() < 2) KERN_RAISE(text_protocol_error, "invalid number of parameters in CONFIG command");
    const boost::shared_ptr<async_cmd> cmd = awaited<async_cmd>(false);
    const uint64_t max = std::numeric_limits<unsigned int>::max();
    const boost::optional<uint64_t> number = read_unsigned(p[0], max);
    const boost::optional<uint64_t> app_id = read_unsigned(p[1], max);
    // Raised before done is set, so a reply with an unreadable number does not count as a
    // delivery.
    if (!number || !app_id) KERN_RAISE(text_protocol_error, "cannot convert first two CONFIG parameters to numbers");
    // Leaves only the configuration texts: from "7", "30", "a", "b" the slots receive 7, 30 and
    // the list "a", "b".
    p.erase(p.begin(), p.begin() + 2);
    cmd->done = true;
    // The command is released before the slots run, so held-back commands need not wait for them,
    // and an exception from a slot cannot leave the reply unsettled.
    got_reply();
    layer().on_config(static_cast<unsigned>(*number), static_cast<unsigned>(*app_id), p);
  }
};

class cmd_install_list : public client_handler<cmd_install_list> {
 public:
  static const char* command_name() { return "INSTALLLIST"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    // Not const, because the signal passes the list by non-const reference and a slot may change
    // what later slots see. An empty list is passed on like any other.
    std::vector<std::string> p = params();
    awaited<async_cmd>(false)->done = true;
    got_reply();
    layer().on_install_list(p);
  }
};

class cmd_rights : public client_handler<cmd_rights> {
 public:
  static const char* command_name() { return "RIGHTS"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    // Settled before the rights are parsed, so a text that fails to load does not keep the queue
    // waiting for this reply.
    awaited<async_cmd>(false)->done = true;
    got_reply();
    rights_t rights;
    rights.load(raw_params());
    layer().on_rights(rights);
  }
};

class cmd_schedule : public client_handler<cmd_schedule> {
 public:
  static const char* command_name() { return "SCHEDULE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    awaited<async_cmd>(false)->done = true;
    got_reply();
    // Passed on undecoded; reading the schedule's format is left to the slots.
    layer().on_schedule(raw_params());
  }
};

// ---- server data: change notices ----

class cmd_config_changed : public client_handler<cmd_config_changed> {
 public:
  static const char* command_name() { return "CONFIGCHANGED"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    // Only the first parameter, the number to ask for, is used. A missing one is logged and
    // ignored, whereas one that is not an unsigned 32-bit number raises.
    if (p.empty()) return log_wrong_params();
    send(commands::get_config_on_notice(
        static_cast<unsigned>(unsigned_param(p[0], std::numeric_limits<unsigned int>::max(), command_name()))));
  }
};

class cmd_rights_changed : public client_handler<cmd_rights_changed> {
 public:
  static const char* command_name() { return "RIGHTSCHANGED"; }

 private:
  // The variant for notices carries a request key, so however often the server repeats the notice,
  // an equal request is held back only once.
  void impl_execute() override { send(commands::get_rights_on_notice()); }
};

class cmd_install_list_changed : public client_handler<cmd_install_list_changed> {
 public:
  static const char* command_name() { return "INSTALLCHANGED"; }

 private:
  void impl_execute() override { send(commands::get_install_list_on_notice()); }
};

class cmd_schedule_changed : public client_handler<cmd_schedule_changed> {
 public:
  static const char* command_name() { return "SCHEDULECHANGED"; }

 private:
  void impl_execute() override { send(commands::get_schedule_on_notice()); }
};

// ---- time synchronisation ----

class cmd_time : public client_handler<cmd_time> {
 public:
  static const char* command_name() { return "TIME"; }

 private:
  // One round of the time exchange. Each TIME reply adds a sample to the awaited time_sync, which
  // is sent again until it has enough of them; the last reply then decides whether the clock is
  // off.
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() < 2) KERN_RAISE(text_protocol_error, "invalid number of parameters in TIME command");
    const boost::shared_ptr<commands::time_sync> sync = awaited<commands::time_sync>(false);
    const boost::optional<int64_t> echoed = read_ticks(p[0]);
    const boost::optional<int64_t> server = read_ticks(p[1]);
    // Both values are checked before the sample is added, so a malformed reply leaves the samples
    // as they were.
    if (!echoed || !server) KERN_RAISE(text_protocol_error, "bad TIME command params");
    sync->add_sample(*echoed);
    if (!sync->is_complete()) {
      // The same object goes out again, so its samples add up over the rounds. It is handed in
      // while it is still the awaited command, and got_reply then ends the round just answered.
      // done stays false until the exchange is concluded.
      send(sync);
      got_reply();
      return;
    }
    conclude(*sync, *echoed, *server);
    got_reply();
  }

  // The 64-bit counterpart of read_int32: the range runs from -9223372036854775808 to
  // 9223372036854775807, and anything else gives none.
  static boost::optional<int64_t> read_ticks(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    const boost::optional<uint64_t> magnitude = read_unsigned(negative ? text.substr(1) : text, limit);
    if (!magnitude) return boost::none;
    // Negates in unsigned arithmetic, since the magnitude 2^63 has no positive int64_t. For "-1",
    // 0 - 1 wraps to 2^64 - 1, which converts to -1.
    return negative ? static_cast<int64_t>(uint64_t{0} - *magnitude) : static_cast<int64_t>(*magnitude);
  }

  void conclude(commands::time_sync& sync, int64_t echoed, int64_t server) {
    // The clock is read first, so that the work and the logging below do not add to the offset.
    const int64_t now = timestamp_t().ticks;
    const int64_t mean = sync.mean_half_rtt();
    sync.done = true;
    if (enabled(9)) {
      if_logger_t::Log->debug("[A2sClient] Timesync. Server UTC time is %s. Client UTC time is %s",
                              timestamp_t::from_ticks(server).to_text().c_str(),
                              timestamp_t::from_ticks(echoed).to_text().c_str());
    }
    // Local time minus server time, so it is positive when the local clock is ahead: 500 against
    // 200 gives 300. Subtracting unsigned avoids signed overflow when the server sends an extreme
    // value. The reply's travel time is still included, which is why an offset below the mean half
    // round trip is not acted on.
    const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(server));
    if (enabled(9)) {
      if_logger_t::Log->debug("[A2SClient] Timesync. RTT is %s mks, offset is %s mks", micro_seconds(mean).c_str(),
                              micro_seconds(offset).c_str());
    }
    switch (judge_time_offset(offset, mean)) {
      case time_verdict::within_rtt:
        if (enabled(12)) {
          if_logger_t::Log->debug3("[A2SClient] Timesync. Offset is less than half of RTT, keep time as is");
        }
        break;
      case time_verdict::too_small:
        if (enabled(12)) if_logger_t::Log->debug3("[A2SClient] Timesync. Offset is too small, keep time as is");
        break;
      case time_verdict::adjust:
        // The slots receive the signed offset and must subtract it from the local time to arrive
        // at the server's.
        layer().on_time(offset);
        break;
    }
  }
};

// ---- quarantine and station management ----

// QCLEAN, QRESCAN and QSENDFILE: two texts and an unsigned 64-bit number for their hook.
template <class Handler>
class quarantine_request : public client_handler<Handler> {
 protected:
  typedef boost::function<void(const std::string&, const std::string&, unsigned long long)> hook_t;

  // The count is checked whether or not a hook is set, but the number is read only for a set hook.
  // A bad number therefore raises only when someone would use it.
  void run(const hook_t& hook) {
    const std::vector<std::string> p = this->params();
    if (p.size() != 3) return this->log_wrong_params();
    if (!hook) return;
    hook(p[0], p[1], unsigned_param(p[2], std::numeric_limits<uint64_t>::max(), Handler::command_name()));
  }
};

class cmd_qclean : public quarantine_request<cmd_qclean> {
 public:
  static const char* command_name() { return "QCLEAN"; }

 private:
  // Passes the hook by reference, so an unset one arrives empty and run can test it.
  void impl_execute() override { run(layer().qclean_hook); }
};

class cmd_qrescan : public quarantine_request<cmd_qrescan> {
 public:
  static const char* command_name() { return "QRESCAN"; }

 private:
  void impl_execute() override { run(layer().qrescan_hook); }
};

class cmd_qsendfile : public quarantine_request<cmd_qsendfile> {
 public:
  static const char* command_name() { return "QSENDFILE"; }

 private:
  void impl_execute() override { run(layer().qsendfile_hook); }
};

class cmd_qrestore : public client_handler<cmd_qrestore> {
 public:
  static const char* command_name() { return "QRESTORE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 4) return log_wrong_params();
    // An empty boost::function throws when called, so the hook is tested first.
    if (layer().qrestore_hook) layer().qrestore_hook(p[0], p[1], p[3]);
  }
};

class cmd_qchange_ack : public client_handler<cmd_qchange_ack> {
 public:
  static const char* command_name() { return "QCHANGEACK"; }

 private:
  // Splits the parameters while parsing and keeps them in the two members for execution. A wrong
  // count is not reported: it leaves both members empty, and impl_execute then does nothing.
  void impl_parse() override {
    KERN_CATCH_POINT();
    // The base must parse first, because params() below reads what it stored.
    client_handler::impl_parse();
    const std::vector<std::string> p = params();
    if (p.size() != 2) return;
    first_ = p[0];
    second_ = p[1];
  }

  void impl_execute() override {
    KERN_CATCH_POINT();
    // Empty members stand for a wrong count as well as for parameters sent empty; neither reaches
    // the hook.
    if (!layer().qchange_ack_hook || first_.empty() || second_.empty()) return;
    layer().qchange_ack_hook(first_, second_);
  }

  std::string first_;
  std::string second_;
};

class cmd_qsyncreq : public client_handler<cmd_qsyncreq> {
 public:
  static const char* command_name() { return "QSYNCREQ"; }

 private:
  void impl_execute() override {
    if (layer().qsyncreq_hook) layer().qsyncreq_hook();
  }
};

class cmd_rate_group : public client_handler<cmd_rate_group> {
 public:
  static const char* command_name() { return "RATEGROUP"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    // Logs its own line instead of the shared one, to give the count received. The count is
    // checked before p[0] and p[1] are read.
    if (p.size() != 2) {
      static const quelt::ipc::QuRemoteLineKind kind{"Wrong params number in command RATEGROUP", central_server};
      log_server_line(1, kind, [&p] {
        return "[A2SClient] Wrong params number in command RATEGROUP: expected 2, received: " +
               std::to_string(static_cast<int>(p.size()));
      });
      return;
    }
    // Only the exact text "1" means true; "0", "01" and an empty text all give false.
    if (layer().rate_group_hook) layer().rate_group_hook(p[0], p[1] == "1");
  }
};

class cmd_netinst_id_resync : public client_handler<cmd_netinst_id_resync> {
 public:
  static const char* command_name() { return "NETINSTIDRESYNC"; }

 private:
  void impl_execute() override {
    if (layer().netinst_id_resync_hook) layer().netinst_id_resync_hook();
  }
};

class cmd_message : public client_handler<cmd_message> {
 public:
  static const char* command_name() { return "MESSAGE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    // The three texts have no defaults, so any other count drops the message, and the line tells
    // how many came.
    if (p.size() != 3) {
      static const quelt::ipc::QuRemoteLineKind kind{"Wrong params number in command MESSAGE", central_server};
      log_server_line(1, kind, [&p] {
        return "[A2SClient] Wrong params number in command MESSAGE (3 required got " +
               std::to_string(static_cast<unsigned long>(p.size())) + ")";
      });
      return;
    }
    if (layer().message_hook) layer().message_hook(p[0], p[1], p[2]);
  }
};

class cmd_reboot_system : public client_handler<cmd_reboot_system> {
 public:
  static const char* command_name() { return "REBOOTSYSTEM"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> p = params();
    if (p.size() != 2) return log_wrong_params();
    // The delay is signed and a negative one is passed on: "-5" reaches the slots as -5. A text
    // such as "5s", or a value beyond 32 bits, raises before any slot hears of the reboot.
    const boost::optional<int32_t> delay = read_int32(p[1]);
    if (!delay) KERN_RAISE(text_protocol_error, "invalid number \"%s\" in REBOOTSYSTEM command", p[1].c_str());
    layer().on_reboot_system(p[0], *delay);
  }
};

}  // namespace cln_cmd
}  // namespace a2s
}  // namespace proto
}  // namespace net2

/*
 * Answers the commands the server sends during the handshake and, once the session is ready, hands
 * application commands up through its signals. Handshake handlers first feed an event to the
 * session's machine, then decode the parameters, then act; a text_protocol_error raised on the way
 * ends the attempt as a violation. PROTOCOL settles version and capabilities, and SIGNATURE then
 * forks: a station with an id sends START and is taken through CHALLENGE and AUTHORIZE, one
 * without sends NEWBIE and waits for GOTIT. AUTHORIZE can turn a login into a registration, and an
 * approving GOTIT leads back to START. What must outlast one command lives in the session's
 * options and the machine's status_code and status_text.
 */
#include "net2/proto/a2s/session_layer_cmd_handlers.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstring>
#include <vector>

#include "crypto/gost_crypto.h"
#include "crypto/gost_sign.h"
#include "kern/callstack.h"
#include "kern/codepage.h"
#include "kern/logger.h"
#include "kern/md5.h"
#include "kern/number.h"
#include "kern/startup.h"
#include "kern/system.h"
#include "kern/timestamp.h"
#include "kern/uuid.h"
#include "net2/proto/a2s/detail/session_layer_msm_int.h"
#include "net2/proto/cmd_builder.h"
#include "net2/proto/text_protocol_error.h"

namespace net2 {
namespace proto {
namespace a2s {

// Without extern, a const at namespace scope has internal linkage and other translation units
// could not refer to it.
extern const int session_handlers_anchor = 0;

// For a server older than 2.2 the middle fields 0x0213 and 0x0223 are replaced with 0x0203, while
// the top bit and the low 16 bits stay. So 0x82130001 becomes 0x82030001, and a code with another
// middle field passes unchanged.
int32_t platform_code_for(uint32_t code, bool server_from_2_2) {
  if (!server_from_2_2) {
    const uint32_t middle_mask = 0x7fff0000u;
    for (uint32_t newer : {0x0213u, 0x0223u}) {
      if ((code & middle_mask) == newer << 16) code = (code & ~middle_mask) | (0x0203u << 16);
    }
  }
  return static_cast<int32_t>(code);
}

// HMAC-MD5 of the challenge, keyed with the password, in hex: LOGIN shows knowledge of the
// password without carrying it.
std::string login_digest(const std::string& password, const std::string& challenge) {
  hmac_md5_t hmac;
  hmac.set_key(password.data(), static_cast<ptrdiff_t>(password.size()));
  return hmac.compute(challenge.data(), static_cast<ptrdiff_t>(challenge.size())).hex_digest();
}

// Cipher feedback over 8-byte blocks, keyed with the bytes of the id, so the id must be the one
// granted together with this text. The result is as long as the input and a short last block needs
// no padding: for 10 bytes encrypt_block runs at i = 0 and i = 8, and the last two bytes use only
// part of the second gamma.
std::string decipher_granted_password(const std::string& id, const std::string& cipher_text) {
  gost_crypto_t context;
  context.set_key(id.c_str(), std::strlen(id.c_str()));
  d_uint32_t gamma[2] = {0, 0};
  unsigned char* gamma_bytes = reinterpret_cast<unsigned char*>(gamma);
  std::string plain(cipher_text.size(), '\0');
  size_t position = 0;
  for (size_t i = 0; i < cipher_text.size(); ++i) {
    if (position == 0) context.encrypt_block(gamma, gamma);
    const unsigned char c = static_cast<unsigned char>(cipher_text[i]);
    plain[i] = static_cast<char>(c ^ gamma_bytes[position]);
    // The cipher byte replaces the gamma byte just used, so after eight bytes the register holds
    // the whole previous cipher block, the input of the next encryption. Storing the plain byte
    // here would garble everything after the first block.
    gamma_bytes[position] = c;
    position = (position + 1) % 8;
  }
  return plain;
}

// The first test is a prefix match, so "Blocked from" may be followed by more text; the others
// need the whole reason in exactly this case. An unrecognised reason keeps the code the attempt
// already has.
connection_errors goaway_code(const std::string& reason, connection_errors current) {
  if (reason.compare(0, 12, "Blocked from") == 0) return conn_err_blocked;
  if (reason == "Expired") return conn_err_expired;
  if (reason == "Already logged in") return conn_err_already_logged_in;
  if (reason == "Authorization failed") return conn_err_auth_failed;
  return current;
}

namespace {

typedef session_layer::machine_fe_t fe_t;

// The logger pointer may be null, so log calls in this file go behind this test.
bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// A malformed escape is the server's protocol error: it takes the violation path with the decoder's text.
std::vector<std::string> params_of(const ch_ptr_rng& params) {
  try {
    return split_and_dequote_params(params);
  } catch (const quoted_format_exception_shell_t& e) {
    // The text goes through "%s" because it may contain percent signs, which must not be read as a
    // format.
    KERN_RAISE(text_protocol_error, "%s", e.what());
  }
}

// Turns a bad number into a protocol error, so that a malformed hex word is handled like any other
// malformed command.
d_uint32_t hex_word(const std::string& text) {
  try {
    return hex_string_to_num(lstr_t(text));
  } catch (const number_format_exception_shell_t& e) {
    KERN_RAISE(text_protocol_error, "%s", e.what());
  }
}

// The caller must have checked that words holds at least first + 8 entries; nothing is checked
// here.
void load_8hex(const std::vector<std::string>& words, size_t first, d_uint32_t* out) {
  KERN_CATCH_POINT();
  for (size_t i = 0; i < 8; ++i) out[i] = hex_word(words[first + i]);
}

// An optional sign and at least one digit, as a whole, within 32 bits (a minus wraps modulo 2^32).
bool read_version(const std::string& text, uint32_t& value) {
  // Skips one sign: "+2" is scanned from index 1, while "" and a lone "-" leave no digits and are
  // refused.
  const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits == text.size()) return false;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // Only digits are left at this point, so the exception stands for a number that does not fit,
  // such as 4294967296. The output is not touched when the result is false.
  try {
    value = kern_n::string_to_number<d_uint32_t>(lstr_t(text), true, true);
    return true;
  } catch (const number_format_exception_shell_t&) {
    return false;
  }
}

std::string agent_name(const session_layer::connect_opts& options) {
  if (!options.newbie_name.empty()) return options.newbie_name;
  std::string name;
  // The host name comes in the local code page and is converted to UTF-8; a configured name is
  // sent as it stands.
  local_to_utf8(name, get_host_name());
  return name;
}

// Depends on the server version, so it is meaningful only after PROTOCOL has stored it.
int32_t platform_code(const session_layer& session) {
  return platform_code_for(platform_t::base.code, session.server_version_at_least(2, 2));
}

// Copies the parameters without decoding them, giving a terminated string for slots that take a
// plain char pointer.
std::string raw_text(const ch_ptr_rng& params) { return std::string(params.begin(), params.end()); }

// Shared base of the handlers for named commands. Replies go through async_send_cmd because
// async_send drops data until the session is ready, and the handshake takes place before that.
template <class handler_t>
class session_handler : public cmd_handler_base<handler_t, session_layer, false> {
 protected:
  typedef cmd_handler_base<handler_t, session_layer, false> base_t;
  using base_t::tag;

  session_layer& session() { return *this->app_; }
  fe_t& machine() { return session().machine(tag()); }
  void send(cmd_builder& command) { session().async_send_cmd(tag(), command.get()); }
  void send_start() {
    cmd_builder start("START", false);
    send(start);
  }
  void progress(connection_event event) { session().emit_on_connection_progress_event_and_catch_all(tag(), event); }

  // NEWBIE with the name and platform code, and the registration id for servers from 2.15.
  void send_newbie(const std::string& newbie_id) {
    cmd_builder newbie("NEWBIE", false);
    newbie.params(agent_name(session().options()), platform_code(session()), cmd_builder::quote_escape);
    if (session().server_version_at_least(2, 15)) newbie.params(newbie_id, cmd_builder::quote_escape);
    send(newbie);
    progress(conn_ev_verified);
  }

  // A generated id is stored and announced before it is sent.
  std::string stored_or_new_newbie_id(const std::string& candidate) {
    // Servers before 2.15 take no registration id, so none is made or stored for them. Otherwise
    // the stored id wins, then the candidate, then a fresh UUID.
    if (!session().server_version_at_least(2, 15)) return std::string();
    if (!session().options().newbie_id.empty()) return session().options().newbie_id;
    // "GOAWAY" is what the GOTIT handler announces as the id of a rejected station. If it comes
    // back as the station's id, it must not become a registration id.
    const std::string chosen = candidate.empty() || candidate == "GOAWAY" ? generate_uuid() : candidate;
    session().set_newbie_id_and_emit_event(tag(), chosen);
    return chosen;
  }
};

// Later steps rest on what is stored here: the version selects the form of NEWBIE, LOGIN and PONG,
// and the compression and encryption decisions are read again when AUTHORIZE succeeds.
class cmd_protocol : public session_handler<cmd_protocol> {
 public:
  static const char* command_name() { return "PROTOCOL"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    machine().process_event(fe_t::ev_protocol());
    const std::vector<std::string> params = params_of(params_);
    // Parameters beyond the third are ignored.
    if (params.size() < 3) KERN_RAISE(text_protocol_error, "invalid parameters in PROTOCOL command");
    uint32_t major = 0;
    uint32_t minor = 0;
    if (!read_version(params[0], major) || !read_version(params[1], minor)) {
      KERN_RAISE(text_protocol_error, "error during processing protocol version");
    }
    session().set_server_version(tag(), major, minor);
    detail::capability_set& capabilities = session().server_capabilities(tag());
    capabilities.assign(params[2]);
    if (enabled(8)) if_logger_t::Log->trace3("[Layer/A2SSession] Server capabilities is %s", params[2].c_str());
    // Combines the server's offer with the options into a decision, which must be made before the
    // reply is built. If the server lists AGENT,COMP,CRYPT while compression is indeterminate and
    // crypting is false, the reply offers AGENT,COMP.
    session().set_crypting(tag(), capabilities.has("CRYPT"));
    session().set_compression(tag(), capabilities.has("COMP"));
    if (!capabilities.has("AGENT")) KERN_RAISE(text_protocol_error, "this server does not support \"AGENT\" protocol");
    session().check_proto(tag());
    std::string offer = "AGENT";
    if (session().compression_enabled(tag())) offer += ",COMP";
    if (session().crypting_enabled(tag())) offer += ",CRYPT";
    cmd_builder reply("PROTOCOL", false);
    reply.params(session_layer::IMPL_PROTO_MAJOR, session_layer::IMPL_PROTO_MINOR, offer, cmd_builder::quote_escape);
    send(reply);
    // Servers before 2.2 switch to compression right after this exchange. It starts only after the
    // reply has been handed to send, since the reply belongs to the uncompressed part. For newer
    // servers accept() does it.
    if (!session().server_version_at_least(2, 2) && session().compression_enabled(tag())) {
      session().start_compression(tag());
    }
  }
};

// Echoes the first parameter and, for servers from 2.4, adds the local clock's ticks. No event
// goes to the machine, so a PING does not move the handshake.
class cmd_ping : public session_handler<cmd_ping> {
 public:
  static const char* command_name() { return "PING"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> params = params_of(params_);
    if (params.empty()) KERN_RAISE(text_protocol_error, "invalid parameters in PING command");
    cmd_builder pong("PONG", false);
    pong.params(params[0], cmd_builder::quote_escape);
    if (session().server_version_at_least(2, 4)) {
      pong.params(static_cast<unsigned long long>(timestamp_t().ticks), cmd_builder::quote_none);
    }
    send(pong);
  }
};

class cmd_stop : public session_handler<cmd_stop> {
 public:
  static const char* command_name() { return "STOP"; }

 private:
  // Deliberately empty: having its own handler keeps STOP from being treated as an application
  // command.
  void impl_execute() override {}
};

class cmd_violation : public session_handler<cmd_violation> {
 public:
  static const char* command_name() { return "VIOLATION"; }

 private:
  // The text is stored before the close, whose notifications may report it at once.
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::string text = raw_text(params_);
    // Read before disconnect(), which may end the ready state. A ready session reports the text
    // through sig_violation, an unfinished attempt through its status.
    const bool ready = machine().is_flag_active(fe_t::fl_ready());
    if (!ready) machine().status_text = text;
    session().disconnect();
    if (ready) session().sig_violation(text.c_str());
  }
};

class cmd_signature : public session_handler<cmd_signature> {
 public:
  static const char* command_name() { return "SIGNATURE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    machine().process_event(fe_t::ev_signature_arrived());
    const std::vector<std::string> params = params_of(params_);
    // Three numbers of eight hex words each: the signed value, then r, then s.
    if (params.size() != 24) KERN_RAISE(text_protocol_error, "need 24 words in signature");
    d_uint32_t value[8];
    d_uint32_t r[8];
    d_uint32_t s[8];
    load_8hex(params, 0, value);
    load_8hex(params, 8, r);
    load_8hex(params, 16, s);
    const boost::shared_ptr<gost_signature_t> key = session().options().server_key;
    if (key && key->check(value, r, s) != 0) {
      if (enabled(8)) if_logger_t::Log->trace3("[Layer/A2SSession] Invalid server signature, rejecting it");
      // Set before raising, so that the attempt ends with this code and not with the negotiation
      // error it started with.
      machine().status_code = conn_err_bad_signature;
      KERN_RAISE(text_protocol_error, "invalid server signature");
    }
    // An id means login, an empty one registration; the machine is told which before the matching
    // command is sent.
    if (!session().options().id.empty()) {
      machine().process_event(fe_t::ev_signature());
      send_start();
      return;
    }
    machine().process_event(fe_t::ev_goto_newbie());
    send_newbie(stored_or_new_newbie_id(std::string()));
  }
};

// LOGIN grows with the server's version, each threshold appending to what older servers get. A
// 2.12 server receives platform code, id, digest, name and one empty parameter; a 2.15 server
// receives a second empty one.
class cmd_challenge : public session_handler<cmd_challenge> {
 public:
  static const char* command_name() { return "CHALLENGE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    machine().process_event(fe_t::ev_challenge());
    const std::vector<std::string> params = params_of(params_);
    if (params.size() != 1) KERN_RAISE(text_protocol_error, "unknown parameters in CHALLENGE command");
    const session_layer::connect_opts& options = session().options();
    cmd_builder login("LOGIN", false);
    login.params(platform_code(session()), options.id, login_digest(options.password, params[0]),
                 cmd_builder::quote_escape);
    if (session().server_version_at_least(2, 1)) login.params(agent_name(options), cmd_builder::quote_escape);
    if (session().server_version_at_least(2, 10)) login.params(std::string(), cmd_builder::quote_escape);
    if (session().server_version_at_least(2, 15)) login.params(std::string(), cmd_builder::quote_escape);
    send(login);
  }
};

// The answer word is compared with exact case, unlike in GOTIT.
class cmd_authorize : public session_handler<cmd_authorize> {
 public:
  static const char* command_name() { return "AUTHORIZE"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    machine().process_event(fe_t::ev_authorize_arrived());
    const std::vector<std::string> params = params_of(params_);
    const std::string raw = raw_text(params_);
    if (params.empty()) KERN_RAISE(text_protocol_error, "expected authorization response code");
    if (params[0] == "goaway") return go_away(params, raw);
    if (params[0] == "newbie") return become_newbie(raw);
    if (params[0] == "OK") return accept(params, raw);
    KERN_RAISE(text_protocol_error, "invalid server response, expected OK, newbie or goaway");
  }

  void go_away(const std::vector<std::string>& params, const std::string& raw) {
    if (params.size() < 2) KERN_RAISE(text_protocol_error, "not enough params for AUTHORIZE goaway");
    // The reason may arrive as several parameters, so it is joined again with single spaces:
    // "Already", "logged", "in" becomes the text goaway_code looks for.
    std::string reason = params[1];
    for (size_t i = 2; i < params.size(); ++i) reason += " " + params[i];
    // Code and text are set before disconnect(), because the close may report them at once.
    machine().status_code = goaway_code(reason, machine().status_code);
    machine().status_text = reason;
    session().disconnect();
    session().on_auth_reply(raw);
  }

  void become_newbie(const std::string& raw) {
    machine().process_event(fe_t::ev_goto_newbie());
    machine().status_text = "became to a newbie";
    machine().status_code = conn_err_none;
    // The refused id becomes the candidate for the registration id, so it has to be read before
    // set_credentials empties it.
    const std::string newbie_id = stored_or_new_newbie_id(session().options().id);
    session().set_credentials(tag(), std::string(), std::string());
    send_newbie(newbie_id);
    session().on_auth_reply(raw);
  }

  // Checked whole before the session becomes ready, so that a malformed answer never leaves a ready session.
  void accept(const std::vector<std::string>& params, const std::string& raw) {
    if (params.size() != 3) KERN_RAISE(text_protocol_error, "AUTHORIZE: OK requires 2 parameters");
    d_uint32_t synchro[2] = {0, 0};
    const bool crypting = session().crypting_enabled(tag());
    // Without encryption the two words must still be present, but their content is not looked at.
    if (crypting) {
      synchro[0] = hex_word(params[1]);
      synchro[1] = hex_word(params[2]);
    }
    machine().process_event(fe_t::ev_ready());
    machine().status_text = "connected successfully";
    machine().status_code = conn_err_none;
    // The version test is the opposite of the one in cmd_protocol, so compression is started in
    // one of the two places, not in both.
    if (session().server_version_at_least(2, 2) && session().compression_enabled(tag())) {
      session().start_compression(tag());
    }
    if (crypting) session().start_crypting(tag(), synchro);
    // Listeners are told only after the machine is ready and the layers are started, so data they
    // send from a slot is not dropped and passes through the agreed compression and encryption.
    progress(conn_ev_authorized);
    session().on_connect_result(conn_err_none, "connected successfully");
    session().on_auth_reply(raw);
    session().set_ready_idle_timeout(tag());
  }
};

// Can arrive twice in one registration: first "wait", later the administrator's "OK" or "goaway".
// Words match in any case, but the parameter count must be exact.
class cmd_gotit : public session_handler<cmd_gotit> {
 public:
  static const char* command_name() { return "GOTIT"; }

 private:
  void impl_execute() override {
    KERN_CATCH_POINT();
    machine().process_event(fe_t::ev_gotit_arrived());
    const std::vector<std::string> params = params_of(params_);
    const std::string raw = raw_text(params_);
    if (params.size() == 1 && boost::iequals(params[0], "wait")) return wait(raw);
    if (params.size() == 1 && boost::iequals(params[0], "goaway")) return go_away(raw);
    if (params.size() == 3 && boost::iequals(params[0], "OK")) return approved(params[1], params[2], raw);
    KERN_RAISE(text_protocol_error, "unknown parameters in GOTIT command");
  }

  void wait(const std::string& raw) {
    machine().process_event(fe_t::ev_approving());
    machine().status_text = "waiting for approval";
    // Code 0 also matters for a later async_reconnect, which moves to the next server only when
    // the last code was not 0.
    machine().status_code = conn_err_none;
    if (enabled(4)) if_logger_t::Log->info("[Layer/A2SSession] Waiting for approval");
    // Approval may take any length of time, so the idle limit is lifted; approved() puts the
    // handshake limit back.
    session().set_idle_timeout(tag(), boost::posix_time::pos_infin);
    session().on_auth_reply(raw);
  }

  void go_away(const std::string& raw) {
    if (enabled(3)) {
      // The flag tells a refusal after "wait" from one given straight away; only the log text
      // differs.
      if (machine().is_flag_active(fe_t::fl_waiting_for_approval())) {
        if_logger_t::Log->notice("[Layer/A2SSession] Administrator rejected us");
      } else {
        if_logger_t::Log->notice("[Layer/A2SSession] Server do not accept unknown agents");
      }
    }
    machine().status_text = "newbie request has been rejected";
    machine().status_code = conn_err_newbie_rejected;
    // Fixed words take the place of an id and password to announce the rejection; the session's
    // own options are left alone.
    session().on_credentials("GOAWAY", "NOSECRET");
    session().disconnect();
    session().on_auth_reply(raw);
  }

  // The log line names the new id only: the password, plain or enciphered, never reaches a log.
  void approved(const std::string& id, const std::string& cipher_text, const std::string& raw) {
    machine().process_event(fe_t::ev_gotit());
    machine().status_text = "we have been approved";
    machine().status_code = conn_err_none;
    const std::string password = decipher_granted_password(id, cipher_text);
    if (enabled(12)) if_logger_t::Log->debug3("[Layer/A2SSession] Registered newbie [%s]", id.c_str());
    // Must come before START: the CHALLENGE that follows is answered with the id and password from
    // the stored options.
    session().set_credentials(tag(), id, password);
    session().on_credentials(id.c_str(), password.c_str());
    send_start();
    session().set_handshake_idle_timeout(tag());
    session().on_auth_reply(raw);
  }
};

// Commands without a handler of their own: application commands, passed up unchanged once the session is ready.
class cmd_unknown_t : public cmd_handler_base<cmd_unknown_t, session_layer, true> {
 private:
  bool ready() { return app_->machine(tag()).is_flag_active(fe_t::fl_ready()); }

  // The machine sees the command when its header is parsed, before the body is handled. Readiness
  // is tested again at each later stage, because the session may stop being ready in between.
  void impl_parse() override {
    KERN_CATCH_POINT();
    app_->machine(tag()).process_event(fe_t::ev_unknown_cmd());
    if (ready()) app_->sig_header_arrived(seq_num_, cmd_name_, body_size(), params_);
  }
  void impl_body_piece_arrived(size_t expected, size_t received, size_t) override {
    KERN_CATCH_POINT();
    if (ready()) app_->sig_body_piece_arrived(expected, received);
  }
  void impl_execute() override {
    KERN_CATCH_POINT();
    // body_ is passed as a non-const reference, so a slot may change or take the content, and
    // slots called after it see the result.
    if (ready()) app_->sig_all_arrived(seq_num_, cmd_name_, body_size(), params_, body_);
  }
  // Keeps a command without a body (none) apart from one that declares a body of size 0.
  boost::optional<unsigned int> body_size() const {
    return has_body_size_ ? boost::optional<unsigned int>(body_size_) : boost::none;
  }
};

}  // namespace
}  // namespace a2s
}  // namespace proto
}  // namespace net2

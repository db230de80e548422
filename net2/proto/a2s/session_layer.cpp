/*
 * Runs the agent's session with the server on top of a text protocol layer. An attempt is posted
 * to the connection's strand; the layer's signals then come back to on_connected, on_violation and
 * on_disconnected, which drive the state machine and tell the owner the outcome. The setters that
 * take an access_tag_t store what was negotiated and put the filters in place. closing_ stops
 * further sending once a violation is found, and connection_ numbers the connections, so that a
 * late close cannot hit a newer one. options_mutex_ guards the options and timer_mutex_ the grace
 * timer; neither is held while listeners run.
 */
#include "net2/proto/a2s/session_layer.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <cctype>
#include <utility>

#include "crypto/gost_sign.h"
#include "kern/callstack.h"
#include "kern/logger.h"
#include "kern/report.h"
#include "net2/detail/weak_binder.h"
#include "net2/gost_filter.h"
#include "net2/proto/a2s/detail/session_layer_msm_int.h"
#include "net2/proto/a2s/server_lines.h"
#include "net2/proto/cmd_builder.h"
#include "net2/zlib_filter.h"

namespace net2 {
namespace proto {

namespace detail {

namespace {
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
}  // namespace

// Must fold case exactly as iequal_to does: words that compare equal have to give the same hash,
// or a hashed container would not find them.
size_t ihash::operator()(const std::string& word) const {
  size_t seed = 0;
  for (char c : word) boost::hash_combine(seed, upper(c));
  return seed;
}

bool iequal_to::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Replaces the earlier contents. "a,b" gives "a" and "b". Nothing is trimmed or skipped: "a, b"
// gives " b" with its blank, and an empty list or a trailing comma inserts an empty word.
void capability_set::assign(const std::string& list) {
  clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    insert(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

}  // namespace detail

namespace a2s {

// The handler unit registers the session's commands before main; naming its anchor here keeps that unit in every
// program that makes a session.
extern const int session_handlers_anchor;

namespace {

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }


text_protocol_layer_options default_options(const session_layer::durations& limits) {
  text_protocol_layer_options options;
  // The handshake's limit holds from the start, until set_idle_timeout puts another in its place.
  options.idle_timeout = limits.handshake_idle;
  options.read_buffer_size = 512;
  options.post_send_completion = false;
  options.explore_settings = discovery::explorer_settings();
  options.m_chunk_size = 512;
  options.seq_numbers = true;
  return options;
}

}  // namespace

boost::shared_ptr<session_layer> session_layer::create(boost::asio::io_service& io_service) {
  return create(io_service, durations());
}

boost::shared_ptr<session_layer> session_layer::create(boost::asio::io_service& io_service, const durations& limits) {
  KERN_CATCH_POINT();
  // A volatile read is a reference the linker cannot drop.
  static_cast<void>(*static_cast<const volatile int*>(&session_handlers_anchor));
  const boost::shared_ptr<session_layer> session(new session_layer(io_service, limits));
  // Separate from the constructor because derived_postconstruct calls shared_from_this, which
  // works only once a shared_ptr owns the object.
  session->postconstruct();
  return session;
}

session_layer::session_layer(boost::asio::io_service& io_service, const durations& limits)
    : app_layer_base(text_protocol_layer::create(io_service, default_options(limits))),
      options_(boost::make_shared<connect_opts>()),
      machine_(new machine_fe_t(this)),
      limits_(limits),
      violation_timer_(io_service) {}

session_layer::~session_layer() = default;

void session_layer::derived_postconstruct() {
  // The slots hold the session weakly. The session holds the text layer and the layer holds the
  // slots, so a strong pointer in them would be a cycle that keeps both alive; a signal that comes
  // after the session's end finds nothing to lock and is dropped.
  const boost::weak_ptr<session_layer> self = shared_from_this();
  text_layer()->sig_connected.connect(
      [self](const boost::system::error_code& error) {
        if (const boost::shared_ptr<session_layer> session = self.lock()) session->on_connected(error);
      });
  text_layer()->sig_violation.connect([self](const char* reason) {
    if (const boost::shared_ptr<session_layer> session = self.lock()) session->on_violation(reason);
  });
  text_layer()->sig_disconnected.connect([self]() {
    if (const boost::shared_ptr<session_layer> session = self.lock()) session->on_disconnected();
  });
}

// The attempt begins on the connection's strand, behind any handler of the connection before it: a handler reads
// the options and the status without the lock and may write the credentials, so a new attempt begun beside it
// would free the options under it or hand its writes to the new attempt.
void session_layer::async_connect(const std::string& spec, const connect_opts& opts) {
  KERN_CATCH_POINT();
  // The options are copied at the call, so the caller may change or destroy its own before the
  // strand gets to the attempt.
  boost::asio::post(*get_strand(), sys::detail::bind_weak(&session_layer::begin_attempt, shared_from_this(), spec,
                                                          boost::make_shared<connect_opts>(opts)));
}

void session_layer::begin_attempt(const std::string& spec, const boost::shared_ptr<connect_opts>& opts) {
  KERN_CATCH_POINT();
  {
    const boost::lock_guard<boost::mutex> lock(options_mutex_);
    options_ = opts;
    // The outcome assumed until something better is known: on_disconnected reports these two when
    // the connection ends before the session was ready. They are set before connecting, since the
    // attempt may end at once.
    machine_->status_text = "negotiation error";
    machine_->status_code = conn_err_negotiation;
  }
  // Without the lock: a connection still up ends inside this call, and its notifications run here.
  try {
    text_layer()->async_connect(spec);
  } catch (const SEH_exception_shell_t&) {
    // Named ahead of std::exception so that this kind always goes on to the caller and is not
    // turned into a failed connect.
    throw;
  } catch (const std::exception& e) {
    on_connect_result(conn_err_transport, e.what());
  }
}

// Stays with the current server when the last status was free of errors, otherwise moves on to the
// next one. The options are left alone, so credentials written by set_credentials remain in use.
void session_layer::async_reconnect() {
  if (machine_->status_code == conn_err_none) {
    text_layer()->async_connect_current();
    return;
  }
  if (enabled(4)) {
    if_logger_t::Log->info("[Layer/A2SSession] %s: There is an error in previous connection, try next server if it is",
                           get_name().c_str());
  }
  text_layer()->async_connect_next();
}

// For application data: whatever comes before the session is ready or after a violation is
// dropped, with a trace line but no error to the caller. A layer that throws because it went down
// in between is treated the same way.
void session_layer::async_send(request_queue data) {
  KERN_CATCH_POINT();
  if (!is_ready() || closing_) {
    if (enabled(8)) if_logger_t::Log->trace3("[Layer/A2SSession] Attempt to send application data when layer is not ready");
    return;
  }
  try {
    text_layer()->async_send(std::move(data));
  } catch (const SEH_exception_shell_t&) {
    throw;
  } catch (const std::exception& e) {
    if (enabled(8)) {
      if_logger_t::Log->trace3("[Layer/A2SSession] Attempt to send application data when layer is not ready (%s)",
                               e.what());
    }
  }
}

bool session_layer::is_ready() const { return machine_->is_flag_active(machine_fe_t::fl_ready()); }

bool session_layer::server_version_at_least(uint32_t major, uint32_t minor) const {
  // The major version is read once, so both comparisons see the same value. When asked for 2.5, a
  // server of 3.0 passes by its major version alone, 2.5 passes by its minor, and 2.4 does not.
  const uint32_t server_major = server_major_;
  return server_major > major || (server_major == major && server_minor_ >= minor);
}

void session_layer::set_server_version(access_tag_t, uint32_t major, uint32_t minor) {
  server_major_ = major;
  server_minor_ = minor;
}

void session_layer::check_proto(access_tag_t) {
  KERN_CATCH_POINT();
  const uint32_t major = server_major_;
  const uint32_t minor = server_minor_;
  // 2.1 is the lowest version accepted. on_violation returns to this point, so the comparison
  // below is still made and traced for a refused server.
  if (major < 2 || (major == 2 && minor == 0)) on_violation("server protocol is too ancient");
  const char* judgement = "older protocol then agent";
  if (major > 2 || (major == 2 && minor > IMPL_PROTO_MINOR)) {
    judgement = "further protocol then agent";
  } else if (major == 2 && minor == IMPL_PROTO_MINOR) {
    judgement = "the same protocol as agent";
  }
  if (enabled(8)) {
    if_logger_t::Log->trace3("[Layer/A2SSession] Proto: Agent - %d.%d Server - %d.%d. Server uses %s",
                             static_cast<int>(IMPL_PROTO_MAJOR), static_cast<int>(IMPL_PROTO_MINOR),
                             static_cast<int>(major), static_cast<int>(minor), judgement);
  }
}

void session_layer::set_compression(access_tag_t, bool offered) {
  KERN_CATCH_POINT();
  decide(&connect_opts::compression, offered, compression_enabled_, "incompatible compression settings",
         "[Layer/A2SSession] Will use %scompressed channel");
}

void session_layer::set_crypting(access_tag_t, bool offered) {
  KERN_CATCH_POINT();
  decide(&connect_opts::crypting, offered, crypting_enabled_, "incompatible crypting settings",
         "[Layer/A2SSession] Will use %scrypted channel");
}

void session_layer::decide(boost::tribool connect_opts::*policy, bool offered, std::atomic<bool>& decision,
                           const char* violation, const char* log_format) {
  // The policy is copied out so that the lock is free again when on_violation runs its listeners.
  boost::tribool wanted;
  {
    const boost::lock_guard<boost::mutex> lock(options_mutex_);
    wanted = (*options_).*policy;
  }
  // A false policy turns the feature off whatever is offered. An undecided one does not enter
  // here, because its negation is undecided too and counts as false in a condition; it follows the
  // offer. A true policy needs the offer, and without it the session ends with the violation while
  // the decision keeps its earlier value.
  if (!wanted) {
    decision = false;
  } else if (boost::indeterminate(wanted) || offered) {
    decision = offered;
  } else {
    on_violation(violation);
  }
  if (enabled(8)) if_logger_t::Log->trace3(log_format, decision ? "" : "non-");
}

// Adds the filters without looking at compression_enabled_; the caller has to do that. The same
// holds for start_crypting.
void session_layer::start_compression(access_tag_t) {
  KERN_CATCH_POINT();
  text_layer()->add_incoming_filter(boost::make_shared<zlib_inflate_filter>());
  text_layer()->add_outcoming_filter(boost::make_shared<zlib_deflate_filter>());
}

void session_layer::start_crypting(access_tag_t, d_uint32_t* synchro) {
  KERN_CATCH_POINT();
  std::string password;
  {
    const boost::lock_guard<boost::mutex> lock(options_mutex_);
    // The filters are built from the password as it is now; a later set_credentials does not reach
    // them.
    password = options_->password;
  }
  text_layer()->add_incoming_filter(boost::make_shared<gost_decrypt_filter>(password, synchro, false));
  text_layer()->add_outcoming_filter(boost::make_shared<gost_encrypt_filter>(password, synchro, false));
}

void session_layer::set_idle_timeout(access_tag_t, const boost::posix_time::time_duration& timeout) {
  KERN_CATCH_POINT();
  text_layer()->set_idle_timeout(timeout);
}

// Writes into the options of the current attempt. The next async_connect brings its own options
// and replaces these.
void session_layer::set_credentials(access_tag_t, const std::string& id, const std::string& password) {
  const boost::lock_guard<boost::mutex> lock(options_mutex_);
  options_->id = id;
  options_->password = password;
}

void session_layer::set_newbie_id_and_emit_event(access_tag_t, const std::string& newbie_id) {
  KERN_CATCH_POINT();
  {
    const boost::lock_guard<boost::mutex> lock(options_mutex_);
    options_->newbie_id = newbie_id;
  }
  // Called after the lock is released: the mutex is not recursive, so a listener that came back to
  // a method using the options would block on it.
  on_newbie_id(newbie_id.c_str());
}

void session_layer::emit_on_connection_progress_event_and_catch_all(access_tag_t, connection_event event) {
  emit_progress(event);
}

void session_layer::emit_progress(connection_event event) {
  KERN_CATCH_POINT();
  // A listener's exception ends here in a log line, because the callers have work left:
  // on_disconnected must still report the disconnect or the failed connect after it.
  try {
    on_connection_state_changed(event);
  } catch (...) {
    report_caught_exception(1, "[Layer/A2SSession] on_connection_state_changed raised exception %s");
  }
}

// After a violation nothing but the VIOLATION leaves: a handler that carries on after it must not answer.
void session_layer::async_send_cmd(access_tag_t, request_queue data) {
  // Unlike async_send this does not ask for readiness, so commands can go out while the session is
  // still being negotiated.
  if (closing_) return;
  text_layer()->async_send(std::move(data));
}

void session_layer::on_connected(const boost::system::error_code& error) {
  KERN_CATCH_POINT();
  if (error) {
    on_connect_result(conn_err_transport, error.message().c_str());
    return;
  }
  machine_->process_event(machine_fe_t::ev_connected());
  // A new number makes any close still pending from an earlier connection void; close_violated
  // compares it.
  ++connection_;
  closing_ = false;
  emit_progress(conn_ev_connected);
}

// May be called several times on one connection, and reason must not be null. Each call is offered
// to the log limiter and signalled to the listeners.
void session_layer::on_violation(const char* reason) {
  KERN_CATCH_POINT();
  const std::string text(reason);
  // The reason quotes what the server sent (an unknown command's name, a number that did not read), and a server
  // that breaks the protocol at every connection brings the line back every second.
  static const quelt::ipc::QuRemoteLineKind kind{"Will disconnect due to violation", central_server};
  log_server_line(server_lines_, 1, kind, [this, &text] {
    return "[Layer/A2SSession] " + get_name() + ": Will disconnect due to violation " + quelt::ipc::Printable(text);
  });
  // The exchange lets just the first violation through, so one VIOLATION is sent and its reason
  // stays the status text that on_disconnected reports if the session was not ready.
  if (!closing_.exchange(true)) {
    machine_->status_text = text;
    close_after_violation(text);
  }
  sig_violation(text.c_str());
}

// The VIOLATION goes out first; the close follows its send, or the grace time, whichever comes first.
void session_layer::close_after_violation(const std::string& reason) {
  const boost::weak_ptr<session_layer> self = shared_from_this();
  // Taken by value now, so that both ways to the close name this connection even if they run after
  // the next one is up.
  const uint64_t connection = connection_;
  // The result of the send is ignored: the connection is closed whether or not the VIOLATION went
  // out. The close is posted instead of being made inside the completion.
  cmd_builder violation("VIOLATION", false, [self, connection](bool) {
    const boost::shared_ptr<session_layer> session = self.lock();
    if (!session) return;
    boost::asio::post(session->violation_timer_.get_executor(),
                      sys::detail::bind_weak(&session_layer::close_violated, session, connection));
  });
  violation.params(reason, cmd_builder::quote_escape);
  {
    // An Asio timer must not be used by two threads at once, hence the lock here and in
    // on_disconnected. The timer is started before the send, so the close does not depend on the
    // send ever completing.
    const boost::lock_guard<boost::mutex> lock(timer_mutex_);
    violation_timer_.expires_from_now(limits_.violation_grace);
    violation_timer_.async_wait(
        sys::detail::bind_weak(&session_layer::violation_timer_expired, shared_from_this(), connection));
  }
  // Goes straight to the text layer, since closing_ is already set and async_send and
  // async_send_cmd would both drop it.
  text_layer()->async_send(violation.get());
}

void session_layer::violation_timer_expired(uint64_t connection, const boost::system::error_code& error) {
  // The wait was cancelled, by on_disconnected or by a newly set expiry. A cancel can also come
  // too late, with the handler already queued and no error; the test in close_violated covers
  // that.
  if (error == boost::asio::error::operation_aborted) return;
  close_violated(connection);
}

void session_layer::close_violated(uint64_t connection) {
  KERN_CATCH_POINT();
  // Reached from the send's completion and from the timer, in either order. If connection 7 has
  // ended meanwhile, closing_ is false; if 8 is up by then, the numbers differ. Both cases leave
  // the connection alone.
  if (connection != connection_ || !closing_) return;
  disconnect();
}

void session_layer::on_disconnected() {
  KERN_CATCH_POINT();
  // Read before the event, which takes the machine out of the ready state. It decides whether the
  // owner hears of a lost session or of a failed attempt to connect.
  const bool was_ready = is_ready();
  machine_->process_event(machine_fe_t::ev_disconnected());
  closing_ = false;
  {
    const boost::lock_guard<boost::mutex> lock(timer_mutex_);
    violation_timer_.cancel();
  }
  emit_progress(conn_ev_disconnected);
  if (was_ready) {
    sig_disconnected();
    return;
  }
  // A copy, so that the pointer handed out stays valid if the listener's reaction changes the
  // status text.
  const std::string text = machine_->status_text;
  on_connect_result(machine_->status_code, text.c_str());
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2

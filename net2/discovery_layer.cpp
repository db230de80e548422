/*
 * Turns a server spec into connection attempts on the transport layer. async_connect splits the
 * spec, and each entry either appends stream endpoints to endpoints_ or starts an exploration.
 * With no exploration running the walk over the list starts at once; otherwise explore_handler
 * starts it when the last one ends. A failed attempt comes back through on_connected, which moves
 * current_ on, and only an explicit reconnect at the end of the list parses spec_ again. mutex_ is
 * not recursive, so calls that can lead back into this layer or up to the sink are made without
 * it, or posted to the strand.
 */
#include "net2/discovery_layer.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

#include "kern/callstack.h"
#include "kern/logger.h"
#include "kern/exception_switches.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "net2/detail/weak_binder.h"
#include "net2/address_parser.h"

namespace net2 {

namespace {

typedef boost::system::error_code error_code_t;
typedef boost::mutex::scoped_lock lock_t;

const char default_spec[] = "udp/ udp/[]";

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// Every way of running out of servers is reported with this one code, whatever the last attempt
// failed with.
error_code_t refused() { return error_code_t(ECONNREFUSED, boost::system::system_category()); }

std::string text_of(const detail::tcp_endpoint_t& e) { return detail::ip::format_endpoint(e, true, false, true); }
std::string text_of(const detail::udp_endpoint_t& e) { return detail::ip::format_endpoint(e, true, false, true); }
std::string text_of(const detail::unx_endpoint_t& e) { return detail::unx::format_endpoint(e, true, false, true); }
std::string text_of(const detail::udx_endpoint_t& e) { return detail::unx::format_endpoint(e, true, false, true); }

struct text_visitor : boost::static_visitor<std::string> {
  template <class endpoint_t>
  std::string operator()(const endpoint_t& e) const {
    return text_of(e);
  }
};

// The text of the exception being handled, by the base library's catch ladder.
std::string caught_text() {
  // Rethrows the current exception to sort it by type, so this may be called only inside a catch
  // block; elsewhere the bare throw would terminate the program. bad_alloc comes first because it
  // is itself a std::exception.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "no enough memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // With this switch on, an exception of unknown type leaves this function and so also the catch
    // block that asked for its text.
    if (_d_exception_t::no_catch_all) throw;
    return "general error";
  }
}

// One line per skipped entry or endpoint, so that a reader sees each with its reason.
void log_ignored(const char* what, const std::string& reason) {
  if (enabled(12)) if_logger_t::Log->debug3("[Layer/Discovery] Ignore invalid %s because of %s", what, reason.c_str());
}

void log_unable(const char* reason) {
  if (enabled(9)) if_logger_t::Log->debug("[Layer/Discovery] Unable to connect because of %s", reason);
}

}  // namespace

// Sorts one parsed endpoint into the candidate list or an exploration.
struct discovery_layer::endpoint_visitor : boost::static_visitor<void> {
  explicit endpoint_visitor(discovery_layer& layer) : layer(layer) {}
  void operator()(const detail::tcp_endpoint_t& e) const { layer.add_stream_endpoint(e); }
  void operator()(const detail::unx_endpoint_t& e) const { layer.add_stream_endpoint(e); }
  void operator()(const detail::udp_endpoint_t& e) const { layer.explore(e); }
  void operator()(const detail::udx_endpoint_t& e) const { layer.explore(e); }
  discovery_layer& layer;
};

// current_ is initialised from endpoints_.end(), which relies on endpoints_ being declared before
// it in the class.
discovery_layer::discovery_layer(boost::asio::io_service& io_service, const discovery_layer_options& options)
    : settings_(options.explore_settings),
      transport_(transport_layer::create(io_service, options)),
      current_(endpoints_.end()) {}

boost::shared_ptr<discovery_layer> discovery_layer::create(boost::asio::io_service& io_service,
                                                           const discovery_layer_options& options) {
  KERN_CATCH_POINT();
  const boost::shared_ptr<discovery_layer> layer(new discovery_layer(io_service, options));
  // Done here and not in the constructor, because the layer can be handed on as a shared or weak
  // pointer only once a shared_ptr owns it.
  layer->transport_->set_events(layer);
  return layer;
}

void discovery_layer::set_events(const boost::weak_ptr<discovery_layer_events>& events) {
  const std::lock_guard<detail::spin_lock_t> lock(sink_lock_);
  events_ = events;
}

boost::shared_ptr<discovery_layer_events> discovery_layer::sink() const {
  const std::lock_guard<detail::spin_lock_t> lock(sink_lock_);
  // The returned pointer keeps the sink alive for the length of the caller's event, while the spin
  // lock is already released when the sink runs.
  return events_.lock();
}

// ---- connecting ----

void discovery_layer::async_connect(const std::string& spec) {
  KERN_CATCH_POINT();
  // Comes before the lock, since dropping a connection can raise on_disconnected in the layer
  // above, which may call back into this layer.
  transport_->disconnect();
  lock_t lock(mutex_);
  // An outcome of the previous spec's attempt that is still on its way finds the flag cleared and
  // is ignored by on_connected.
  connecting_ = false;
  spec_ = boost::algorithm::trim_copy(spec);
  if (spec_.empty()) spec_ = default_spec;
  try {
    reload_endpoints();
  } catch (const no_usable_endpoints_shell_t& e) {
    log_unable(e.what());
    reset();
    post_refused();
  } catch (...) {
    // Leaves an empty list instead of a half-loaded one before the exception goes on to the
    // caller.
    reset();
    throw;
  }
}

// Empties the list and drops the explorations, whose end signals then never come. current_ must be
// set again because clear invalidates an iterator to an element. spec_ and connecting_ stay as
// they are, so a later reconnect can still parse the spec.
void discovery_layer::reset() {
  endpoints_.clear();
  current_ = endpoints_.end();
  explorations_.clear();
  asked_.clear();
  found_.clear();
}

void discovery_layer::reload_endpoints() {
  KERN_CATCH_POINT();
  reset();
  if (enabled(12)) if_logger_t::Log->debug3("[Layer/Discovery] Parse <%s>", spec_.c_str());
  std::string::size_type start = 0;
  for (;;) {
    // For "udp/ udp/[]" the first blank is at 4, which gives "udp/"; the search goes on from 5,
    // finds no blank, and the rest, "udp/[]", is the last entry.
    const std::string::size_type blank = spec_.find(' ', start);
    load_entry(spec_.substr(start, blank == std::string::npos ? blank : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // Stream endpoints already listed wait too: explore_handler starts the walk once the last
  // exploration has ended.
  if (!explorations_.empty()) return;
  if (endpoints_.empty()) KERN_RAISE(no_usable_endpoints, "there are no usable endpoints after parsing");
  current_ = endpoints_.begin();
  async_connect_to_curr(false);
}

void discovery_layer::load_entry(const std::string& entry) {
  const std::string::size_type at = entry.find('@');
  // Set for every entry, so the request of one never carries over to the next. "abc@udp/" has its
  // first @ at 3, giving the request "abc" and the address "udp/"; without an @ the request is
  // empty.
  settings_.m_request = at == std::string::npos ? std::string() : entry.substr(0, at);
  const std::string address = at == std::string::npos ? entry : entry.substr(at + 1);
  try {
    const endpoint_visitor visitor(*this);
    for (const detail::endpoints_variant& endpoint : parse_client_spec(address)) {
      boost::apply_visitor(visitor, endpoint);
    }
  } catch (...) {
    // A bad entry costs only itself: the failure is logged and the next entry is loaded. Endpoints
    // this entry added before it failed stay in use.
    log_ignored(("spec <" + address + ">").c_str(), caught_text());
  }
}

void discovery_layer::add_stream_endpoint(const detail::stream_endpoints_variant& endpoint) {
  endpoints_.push_back(endpoint);
  if (enabled(12)) {
    if_logger_t::Log->debug3("[Layer/Discovery] Got stream endpoint <%s>",
                             boost::apply_visitor(text_visitor(), endpoint).c_str());
  }
}

void discovery_layer::explore(const detail::datagram_endpoints_variant& endpoint) {
  KERN_CATCH_POINT();
  if (enabled(12)) {
    const std::string text = boost::apply_visitor(text_visitor(), endpoint);
    if (settings_.m_request.empty()) {
      if_logger_t::Log->debug3("[Layer/Discovery] Got datagram endpoint <%s>, run server exploration", text.c_str());
    } else {
      if_logger_t::Log->debug3("[Layer/Discovery] Got datagram endpoint <%s@%s>, run server exploration",
                               settings_.m_request.c_str(), text.c_str());
    }
  }
  // The caller's hold on mutex_ matters here: an answer handled on another thread waits for the
  // lock, so explore_handler cannot look for the exploration before it is in the list.
  explorations_.push_back(discovery::async_explore(
      transport_->get_strand(), endpoint, settings_,
      sys::detail::bind_weak(&discovery_layer::explore_handler, shared_from_this())));
}

// Tries candidates from current_ onward until one attempt starts, and leaves current_ on that one.
// At the end of the list it either loads the spec anew or raises no_usable_endpoints.
// reload_endpoints calls back with reload false, so one call parses the spec at most once.
void discovery_layer::async_connect_to_curr(bool reload) {
  KERN_CATCH_POINT();
  for (;;) {
    if (current_ == endpoints_.end()) {
      if (reload) {
        reload_endpoints();
        return;
      }
      KERN_RAISE(no_usable_endpoints, "there are no usable endpoints after parsing");
    }
    try {
      transport_->async_connect(*current_);
      // Set after the start succeeded but still under mutex_, so an outcome arriving on another
      // thread cannot read the flag too early.
      connecting_ = true;
      return;
    } catch (...) {
      log_ignored("stream endpoint", caught_text());
    }
    ++current_;
  }
}

void discovery_layer::async_connect_current() {
  KERN_CATCH_POINT();
  async_reconnect_impl(false);
}

void discovery_layer::async_connect_next() {
  KERN_CATCH_POINT();
  async_reconnect_impl(true);
}

// The caller holds mutex_. While this is true the position belongs to the running walk or to the
// explorations that will start one.
bool discovery_layer::is_busy() const { return connecting_ || !explorations_.empty(); }

void discovery_layer::async_reconnect_impl(bool next) {
  {
    lock_t lock(mutex_);
    if (is_busy()) return;
  }
  // Dropped without the lock: the connection's on_disconnected may reconnect from inside.
  transport_->disconnect();
  lock_t lock(mutex_);
  // Checked again because another thread may have started an attempt or an exploration while the
  // lock was released.
  if (is_busy()) return;
  // On the last of two candidates this moves to the end, and the call below then parses the spec
  // again. A position already at the end stays there, as it must not be incremented.
  if (next && current_ != endpoints_.end()) ++current_;
  try {
    async_connect_to_curr(true);
  } catch (const no_usable_endpoints_shell_t& e) {
    log_unable(e.what());
    reset();
    connecting_ = false;
    // Posted, so that a sink that reconnects from inside on_connected does not meet this lock.
    post_refused();
  }
}

void discovery_layer::disconnect() {
  KERN_CATCH_POINT();
  {
    lock_t lock(mutex_);
    // Cleared before the transport layer is told, so that the outcome of the dropped attempt finds
    // no attempt pending.
    connecting_ = false;
  }
  transport_->disconnect();
}

void discovery_layer::attach(const stream_socket_ptrs_variant& socket) {
  KERN_CATCH_POINT();
  {
    lock_t lock(mutex_);
    reset();
  }
  transport_->attach(socket);
}

void discovery_layer::post_refused() {
  boost::asio::post(*transport_->get_strand(),
                    sys::detail::bind_weak(&discovery_layer::report_refused, shared_from_this()));
}

void discovery_layer::report_refused() {
  if (const boost::shared_ptr<discovery_layer_events> events = sink()) events->on_connected(refused());
}

// ---- events from below ----

void discovery_layer::on_connected(const error_code_t& error) {
  KERN_CATCH_POINT();
  {
    lock_t lock(mutex_);
    // No attempt pending: the outcome of one that disconnect or a new spec has dropped.
    if (!connecting_) return;
    connecting_ = false;
    if (error) {
      try {
        // The failed candidate is left behind before the next start. Passing false ends the walk
        // at the end of the list, so a failure alone never parses the spec again.
        ++current_;
        async_connect_to_curr(false);
        return;
      } catch (...) {
        // Every candidate failed: whatever the last one said, the walk ends in 111.
      }
    }
  }
  if (const boost::shared_ptr<discovery_layer_events> events = sink()) events->on_connected(error ? refused() : error);
}

void discovery_layer::explore_handler(const boost::optional<discovery::explorer::record>& record,
                                      const error_code_t&, const boost::shared_ptr<discovery::explorer>& exploration) {
  KERN_CATCH_POINT();
  {
    lock_t lock(mutex_);
    const explorations_t::iterator found = std::find(explorations_.begin(), explorations_.end(), exploration);
    // reset has dropped this exploration, so its late answers must not reach the list of a newer
    // spec.
    if (found == explorations_.end()) return;
    if (record) {
      keep_found(*record);
      return;
    }
    explorations_.erase(found);
    if (!explorations_.empty()) return;
    // Found servers join the list only now, so their order does not depend on which exploration
    // ended first.
    add_found();
    if (!endpoints_.empty()) {
      try {
        current_ = endpoints_.begin();
        async_connect_to_curr(false);
        return;
      } catch (...) {
        // No candidate could even be started.
      }
    }
  }
  // Called directly and not posted: the handler already runs on the strand, and the lock was
  // released with the block above.
  report_refused();
}

// A server another exploration found first, and this one asked, moves up among those asked.
void discovery_layer::keep_found(const discovery::explorer::record& record) {
  // Removed first, or is_candidate would find the server in found_ and it would keep its lower
  // place. This also frees one of the max_found slots, which servers in asked_ do not use.
  if (record.m_asked) found_.erase(std::remove(found_.begin(), found_.end(), record.m_server), found_.end());
  if (is_candidate(record.m_server)) return;
  if (record.m_asked) {
    asked_.push_back(record.m_server);
  } else if (found_.size() < max_found) {
    found_.push_back(record.m_server);
  } else if (enabled(12)) {
    if_logger_t::Log->debug3("[Layer/Discovery] Ignore server <%s>: %u servers were found already",
                             boost::apply_visitor(text_visitor(), record.m_server).c_str(),
                             static_cast<unsigned>(max_found));
  }
}

bool discovery_layer::is_candidate(const detail::stream_endpoints_variant& endpoint) const {
  return std::find(endpoints_.begin(), endpoints_.end(), endpoint) != endpoints_.end() ||
         std::find(asked_.begin(), asked_.end(), endpoint) != asked_.end() ||
         std::find(found_.begin(), found_.end(), endpoint) != found_.end();
}

// With S from a stream entry, A in asked_ and F in found_, the list becomes S, A, F. The caller
// sets current_ afterwards.
void discovery_layer::add_found() {
  endpoints_.insert(endpoints_.end(), asked_.begin(), asked_.end());
  endpoints_.insert(endpoints_.end(), found_.begin(), found_.end());
  asked_.clear();
  found_.clear();
}

void discovery_layer::on_disconnected() {
  if (const boost::shared_ptr<discovery_layer_events> events = sink()) events->on_disconnected();
}

void discovery_layer::on_data_arrived(request_queue& data) {
  if (const boost::shared_ptr<discovery_layer_events> events = sink()) events->on_data_arrived(data);
}

bool discovery_layer::may_read() {
  const boost::shared_ptr<discovery_layer_events> events = sink();
  // Without a sink reading is allowed, and on_data_arrived then passes the data to no one.
  return !events || events->may_read();
}

// ---- forwarded ----

bool discovery_layer::async_send(request_queue data, boost::function<void()> completion) {
  return transport_->async_send(std::move(data), std::move(completion));
}

void discovery_layer::set_explore_settings(const discovery::explorer_settings& settings) {
  lock_t lock(mutex_);
  // The m_request given here does not reach an exploration, as load_entry replaces it with the
  // entry's own.
  settings_ = settings;
}

void discovery_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  transport_->set_idle_timeout(timeout);
}

void discovery_layer::get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads,
                               uint32_t& failed_sends) const {
  transport_->get_stat(reads, sends, failed_reads, failed_sends);
}

size_t discovery_layer::active_explorations() {
  lock_t lock(mutex_);
  return explorations_.size();
}

}  // namespace net2

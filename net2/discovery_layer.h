#pragma once

// The layer between the transformation layer and the transport layer it owns. It turns a client address spec into
// an ordered list of stream endpoints: stream entries directly, datagram entries through explorations whose
// answering servers are added after them once every exploration has ended: first those that answered from the
// endpoint explored, then the others in the order they answered, each once (a server already in the list is not
// added again), and at most max_found of the others, whatever anyone on the network answers: a server that answers
// within its exploration's period is then reached after a bounded number of failed attempts. It walks the list
// when an attempt fails and when the layer above asks to reconnect, parses the server spec again when a reconnect
// finds the list used up, and reports error 111 (connection refused) when nothing could be reached; it keeps no
// timer and never retries on its own. Everything else it forwards unchanged between the transport layer and the
// layer above.
//
// Threads: any thread may call the layer. Connect outcomes, exploration results and the posted failures arrive
// on the transport layer's strand. mutex_ guards the settings, both lists, the position, the server spec and the
// connecting flag; the parser (with its blocking name resolution: a slow resolver holds the calling worker and
// every other user of the lock) and the transport layer's async_connect run under it. Events go up without it.

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "net2/detail/endpoints.h"
#include "net2/detail/spin_lock.h"
#include "net2/discovery/explorer.h"
#include "net2/layer_interfaces.h"
#include "net2/layer_options.h"
#include "net2/transport_layer.h"

namespace net2 {

// No endpoint is left to try; never leaves the layer (it becomes error 111 upward).
KERN_DECLARE_EXCEPTION(no_usable_endpoints, d_exception_t);

class discovery_layer : public transport_layer_events, public boost::enable_shared_from_this<discovery_layer> {
 public:
  static boost::shared_ptr<discovery_layer> create(boost::asio::io_service& io_service,
                                                   const discovery_layer_options& options);
  discovery_layer(const discovery_layer&) = delete;
  discovery_layer& operator=(const discovery_layer&) = delete;

  void set_events(const boost::weak_ptr<discovery_layer_events>& events);

  // Drops the connection and starts on a new spec: entries separated by single blanks, each "[request@]entry"
  // of the client spec; an empty spec stands for "udp/ udp/[]". A failure that leaves no endpoint comes as
  // on_connected(111) posted to the strand, never from inside the call.
  void async_connect(const std::string& spec);
  // Reconnect to the current candidate, or to the one after it; at the end of the list the server spec is parsed again.
  // Ignored while an exploration runs or an attempt is pending. A failure comes as on_connected(111) posted to
  // the strand.
  void async_connect_current();
  void async_connect_next();
  // Drops the connection and any pending attempt, whose outcome is then ignored.
  void disconnect();
  void attach(const stream_socket_ptrs_variant& socket);

  // False when no connection took the queue; its completion then never runs.
  bool async_send(request_queue data, boost::function<void()> completion);
  // Used by explorations started later; running ones keep theirs.
  void set_explore_settings(const discovery::explorer_settings& settings);
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  // Reading held back by the sink's may_read is tried again.
  void resume_reading() { transport_->resume_reading(); }
  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) const;
  boost::shared_ptr<transport_layer::strand_t> get_strand() const { return transport_->get_strand(); }
  std::string get_name() { return transport_->get_name(); }
  std::string get_name(bool protocol, bool resolve, bool port) { return transport_->get_name(protocol, resolve, port); }
  size_t active_explorations();

  // transport_layer_events
  void on_connected(const boost::system::error_code& error) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& data) override;
  bool may_read() override;

 private:
  typedef std::list<detail::stream_endpoints_variant> endpoints_t;
  typedef std::list<boost::shared_ptr<discovery::explorer>> explorations_t;
  typedef std::vector<detail::stream_endpoints_variant> found_t;
  struct endpoint_visitor;

  // The most servers that answered from another endpoint than the one explored, of all explorations together.
  static constexpr size_t max_found = 256;

  discovery_layer(boost::asio::io_service& io_service, const discovery_layer_options& options);

  // The caller holds mutex_.
  void reset();
  void reload_endpoints();
  void load_entry(const std::string& entry);
  void async_connect_to_curr(bool reload);
  void add_stream_endpoint(const detail::stream_endpoints_variant& endpoint);
  void explore(const detail::datagram_endpoints_variant& endpoint);
  void keep_found(const discovery::explorer::record& record);
  bool is_candidate(const detail::stream_endpoints_variant& endpoint) const;
  void add_found();

  void async_reconnect_impl(bool next);
  bool is_busy() const;
  void explore_handler(const boost::optional<discovery::explorer::record>& record,
                       const boost::system::error_code& error,
                       const boost::shared_ptr<discovery::explorer>& exploration);
  // Raises on_connected(111) now, or later on the strand.
  void report_refused();
  void post_refused();
  boost::shared_ptr<discovery_layer_events> sink() const;

  discovery::explorer_settings settings_;  // guarded by mutex_
  const boost::shared_ptr<transport_layer> transport_;
  mutable detail::spin_lock_t sink_lock_;            // guards events_, held only to copy it
  boost::weak_ptr<discovery_layer_events> events_;  // guarded by sink_lock_
  mutable boost::mutex mutex_;
  endpoints_t endpoints_;             // guarded by mutex_
  endpoints_t::iterator current_;     // guarded by mutex_
  explorations_t explorations_;       // guarded by mutex_
  // Servers found by the running explorations, added to endpoints_ when the last ends; guarded by mutex_.
  found_t asked_;
  found_t found_;
  std::string spec_;                  // guarded by mutex_
  bool connecting_ = false;           // guarded by mutex_
};

}  // namespace net2

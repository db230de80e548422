#pragma once

// The bottom layer of the server connection: one byte stream over TCP, a Unix stream socket or an in-process loop.
// The layer itself moves no bytes; it holds at most one back end, which connects, reads in blocks of the read size,
// writes whole queues as gathered writes, drops an idle connection and counts traffic. Every connect or attach
// builds a new back end and replaces the old one; disconnect drops it.
//
// Threads: any thread may call the layer. Connect, read and write completions and idle time-out changes run on the
// layer's strand (get_strand), which the layers above share. The recursive mutex guards the changes of the
// back-end pointer, the stored idle time-out and the totals; a back end is never released under it. A replaced or
// dropped back end is destroyed, with its on_disconnected, on the thread that lets its last reference go: inside
// disconnect or a connect on the caller's thread, at the end of a completion on the strand, or, when that last
// reference is a send's, later on the strand (a sender may hold locks of its own).
//
// Events (transport_layer_events, held weakly): on_connected once per async_connect when the connect completes
// (never after the back end was replaced or dropped first, never for attach); on_data_arrived for every block read,
// one at a time, though one run of a read completion may take a few blocks already waiting in the socket;
// on_disconnected once when a back end that had connected is destroyed, whatever the reason.
//
// The sink keeps at most one async_send outstanding: the next one after the previous completion ran. A failed
// send never runs its completion: the connection is closed instead.
//
// Reading: before each further read the back end asks the sink's may_read; a false holds reading back (the block
// in hand is still delivered) until resume_reading finds may_read true again. While reading is held back nothing
// arrives, so the idle time-out ends a connection whose peer reads nothing of what waits to be sent; the idle time
// counts again from the resume.

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <string>

#include "net2/detail/endpoints.h"
#include "net2/layer_interfaces.h"
#include "net2/layer_options.h"
#include "net2/request_queue.h"

namespace net2 {

class transport_layer : public boost::enable_shared_from_this<transport_layer> {
 public:
  typedef boost::asio::io_service::strand strand_t;

  // The back end; implemented in transport_layer.cpp for TCP and Unix stream sockets and for the loop.
  class impl_iface;

  // A read_buffer_size of zero is refused with BUG_exception.
  static boost::shared_ptr<transport_layer> create(boost::asio::io_service& io_service,
                                                   const transport_layer_options& options);
  ~transport_layer();
  transport_layer(const transport_layer&) = delete;
  transport_layer& operator=(const transport_layer&) = delete;

  void set_events(const boost::shared_ptr<transport_layer_events>& events);
  boost::shared_ptr<strand_t> get_strand() const { return strand_; }

  // Replaces the back end (the old connection ends here, with on_disconnected) and starts connecting. A socket
  // that cannot be opened raises to the caller.
  void async_connect(const detail::stream_endpoints_variant& endpoint);
  // Makes an already connected socket the back end and starts reading at once. Raises the system error
  // "remote_endpoint" when the socket has no peer.
  void attach(const stream_socket_ptrs_variant& socket);
  // An in-process loop: every queue sent comes back as arrived data; on_connected is posted.
  void async_connect_loop();

  // False without a back end: the queue is then dropped (its requests report not sent) and the completion never
  // runs.
  bool async_send(request_queue data, boost::function<void()> completion);
  // Collects the back end's counters and drops it; pending operations report nothing afterwards.
  void disconnect();
  // Asks the sink's may_read again, on the strand, and reads on when it allows; nothing when reading goes on.
  void resume_reading();
  // Stored for later back ends and passed to the current one (on its strand). Stops the process while the loop
  // is installed: it has no idle timer.
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);

  // The connection's short name: "tcp/127.0.0.1:2193", "unx/<path>", "loop", or "<unbounded>".
  std::string get_name();
  // The remote endpoint's text with the three flags (protocol, resolve, port); "<bad_endpoint>" when it cannot
  // be read or formatted, "<unbounded>" without a back end.
  std::string get_name(bool protocol, bool resolve, bool port);

  // Totals since the layer was created: completed reads, completed sends, failed reads (end of stream not
  // counted), failed sends.
  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) const;

  // Whether the back end is the current one: a read completion that reads on without the io_service asks it
  // before each further block, since a dropped back end delivers nothing more.
  bool holds(const impl_iface* backend);

 private:
  transport_layer(boost::asio::io_service& io_service, const transport_layer_options& options);

  template <class socket_t>
  void attach_socket(const boost::shared_ptr<socket_t>& socket);
  template <class endpoint_t>
  void connect_endpoint(const endpoint_t& endpoint);
  // Installs a back end and returns the previous one, for the caller to release after mutex_, which it holds.
  boost::shared_ptr<impl_iface> install(const boost::shared_ptr<impl_iface>& backend);
  // Adds the back end's counters to the totals; the caller holds mutex_.
  void update_stat() const;
  boost::shared_ptr<impl_iface> current_backend();

  boost::asio::io_service& io_service_;
  boost::shared_ptr<strand_t> strand_;
  const transport_layer_options options_;
  mutable boost::recursive_mutex mutex_;
  boost::posix_time::time_duration idle_timeout_;   // guarded by mutex_
  // Changed under mutex_ and only through boost::atomic_store, so that a send reads it with boost::atomic_load
  // instead of taking the mutex.
  boost::shared_ptr<impl_iface> backend_;
  boost::weak_ptr<transport_layer_events> events_;  // guarded by mutex_
  mutable uint32_t totals_[4] = {};                 // guarded by mutex_
};

}  // namespace net2

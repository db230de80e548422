#pragma once

// What the text protocol layer needs of the column below it: the operations of the transformation layer, which it
// forwards unchanged or uses to send. The layer below holds the text protocol layer only as a weak event sink
// (set_events), as every layer of the column does.

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "net2/detail/endpoints.h"
#include "net2/layer_interfaces.h"
#include "net2/layer_options.h"
#include "net2/request_queue.h"

namespace net2 {
namespace proto {

class lower_layer_iface {
 public:
  typedef boost::asio::io_service::strand strand_t;

  virtual ~lower_layer_iface() = default;

  virtual void set_events(const boost::shared_ptr<transformation_layer_events>& events) = 0;
  // Queues the requests behind those sent before; they leave in order.
  virtual void async_send(request_queue data) = 0;
  // Sends the queue, then applies the filter to everything sent after it.
  virtual void async_send_add_filter(request_queue data, const boost::shared_ptr<outcoming_filter>& filter) = 0;

  virtual void async_connect(const std::string& spec) = 0;
  virtual void async_connect_current() = 0;
  virtual void async_connect_next() = 0;
  virtual void attach(const stream_socket_ptrs_variant& socket) = 0;
  virtual void disconnect() = 0;
  // Reading held back by the sink's may_read is tried again; nothing for a column that never holds it back.
  virtual void resume_reading() {}

  virtual void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) = 0;
  virtual void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) = 0;
  virtual void pop_incoming_filter() = 0;
  virtual void pop_outcoming_filter() = 0;
  virtual void remove_all_filters() = 0;

  virtual void set_idle_timeout(const boost::posix_time::time_duration& timeout) = 0;
  virtual void set_explore_settings(const discovery::explorer_settings& settings) = 0;
  virtual void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) = 0;
  virtual boost::shared_ptr<strand_t> get_strand() = 0;
  // The connection's short name, used in every log line of the layers above.
  virtual std::string get_name() = 0;
  virtual std::string get_name(bool protocol, bool resolve, bool port) = 0;
};

}  // namespace proto
}  // namespace net2

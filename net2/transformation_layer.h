#pragma once

// The layer between the text protocol layer and the discovery layer it owns. Outgoing queues pass the outgoing
// filters in the order they were added, incoming blocks the incoming filters from the last added to the first, a
// unit at a time, so that a chain changed by the sink meets the received bytes after the unit in their own form.
// Output is paced: pending requests longer than m_chunk_size are cut into pieces (views, no copy), and a batch
// grows until its transformed size reaches m_chunk_size (0: everything pending); every filter is flushed once per
// batch, and only one batch at a time is with the layer below. A producer's completion callback follows its bytes
// through every filter: it runs with true once the batch carrying its last bytes is written, with false when the
// output is dropped (a disconnection, a failure while sending, a batch that found no connection, the layer's
// destruction). Both chains are emptied
// when the connection ends, so every connection starts plain. A piece shares its request: a request dropped while
// a write still reads one of its pieces is freed, and its callback runs, when that write lets the piece go.
//
// Backlog: what waits to be sent is bounded whoever sends it. Above read_hold_mark pending bytes the layer holds
// reading back (may_read), so a peer that sends commands and reads none of their answers meets TCP's push-back and
// finally the idle time-out below; reading goes on once the backlog is below read_resume_mark. The sink may hold
// reading back as well (its may_read), for the work that what it received started. What the sink sends
// on its own (keep-alives, its own commands) is not made by reading: a send that finds more than backlog_limit
// pending drops the output and the connection with an error line instead of queueing.
//
// Threads: any thread may send and change filters. out_mutex_ (recursive, since async_send_add_filter holds it
// around the whole send) guards the outgoing chain and the output state; in_mutex_ guards the incoming chain.
// The two are never held together; neither is held while events are raised, callbacks run or the discovery
// layer is called, apart from async_send_add_filter's outer hold of out_mutex_.

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net2/detail/spin_lock.h"
#include "net2/discovery_layer.h"
#include "net2/layer_interfaces.h"
#include "net2/layer_options.h"
#include "net2/request_queue.h"

namespace net2 {

class transformation_layer : public discovery_layer_events,
                             public boost::enable_shared_from_this<transformation_layer> {
 public:
  // Well above what a working server's commands make wait while the socket's own buffer is full (answers of a
  // few hundred bytes, a configuration of some KiB), small beside the memory of the agent.
  static constexpr size_t read_hold_mark = size_t(1) << 20;
  // A quarter of the hold mark: reading resumes with room for a run of answers, not at every batch written.
  static constexpr size_t read_resume_mark = read_hold_mark / 4;
  // The hold mark plus what the last reads may still make past it (a command line of the parser's 4 MiB limit
  // echoed, escaped anew) with room for the agent's own commands meanwhile. Reached only by a peer that has read
  // nothing for that long.
  static constexpr size_t backlog_limit = size_t(16) << 20;

  static boost::shared_ptr<transformation_layer> create(boost::asio::io_service& io_service,
                                                        const transformation_layer_options& options);
  ~transformation_layer() override;
  transformation_layer(const transformation_layer&) = delete;
  transformation_layer& operator=(const transformation_layer&) = delete;

  void set_events(const boost::weak_ptr<transformation_layer_events>& events);

  // Queues the requests and sends a batch unless one is in flight. A failure while building or handing down the
  // batch drops all output (callbacks false), disconnects and passes on to the caller.
  void async_send(request_queue data);
  // Sends the queue and everything pending through the current chain in one batch, then appends the filter. With
  // a batch in flight, or more pending than one batch takes, raises BUG_exception "too large request before
  // adding outcoming filter" after dropping all output and disconnecting; the filter is then not added.
  void async_send_add_filter(request_queue data, const boost::shared_ptr<outcoming_filter>& filter);

  void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter);
  void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter);
  // Remove the last added filter (an outgoing one without flushing it); nothing on an empty chain.
  void pop_incoming_filter();
  void pop_outcoming_filter();
  void remove_all_filters();

  // Forwarded to the discovery layer.
  void async_connect(const std::string& spec) { discovery_->async_connect(spec); }
  void async_connect_current() { discovery_->async_connect_current(); }
  void async_connect_next() { discovery_->async_connect_next(); }
  void disconnect() { discovery_->disconnect(); }
  void attach(const stream_socket_ptrs_variant& socket) { discovery_->attach(socket); }
  void set_idle_timeout(const boost::posix_time::time_duration& timeout) { discovery_->set_idle_timeout(timeout); }
  void set_explore_settings(const discovery::explorer_settings& settings) {
    discovery_->set_explore_settings(settings);
  }
  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) const {
    discovery_->get_stat(reads, sends, failed_reads, failed_sends);
  }
  boost::shared_ptr<transport_layer::strand_t> get_strand() const { return discovery_->get_strand(); }
  std::string get_name() { return discovery_->get_name(); }
  std::string get_name(bool protocol, bool resolve, bool port) { return discovery_->get_name(protocol, resolve, port); }

  // discovery_layer_events
  void on_connected(const boost::system::error_code& error) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& data) override;
  // Held back by the pending output or by the sink.
  bool may_read() override;
  // Reading held back by the sink's may_read is tried again.
  void resume_reading() { discovery_->resume_reading(); }

  // Bytes waiting to be cut into batches.
  size_t backlog() const;

 private:
  transformation_layer(boost::asio::io_service& io_service, const transformation_layer_options& options);

  // The caller holds out_mutex_.
  request_queue get_next_request();
  void transform_piece(request_queue& piece);
  void flush_chain();
  request_queue through_later_filters(request_queue data, size_t first);

  // The completion handed down with a batch (defined in the .cpp).
  class batch_completion_t;
  struct batch_t {
    request_queue bytes;
    size_t plain = 0;
    size_t wire = 0;
    uint64_t serial = 0;
    // The backlog fell below read_resume_mark while reading was held.
    bool resume_reading = false;
  };
  // The caller holds out_mutex_. Appends to the pending output; false, appending nothing, when more than
  // backlog_limit is pending already.
  bool queue_output(request_queue& data);
  void refuse_output();

  // Received bytes on their way through the incoming chain: `after` is the last filter they have passed (none:
  // as received); `received` marks bytes as read from below, not yet counted.
  struct inbound_t {
    request_queue bytes;
    boost::shared_ptr<incoming_filter> after;
    bool received;
  };
  // Passes the bytes through the incoming chain, a unit at a time, to the sink. What a filter or the sink leaves
  // goes on `pending`. False when nothing more may be delivered (a violation, the sink gone).
  bool deliver(inbound_t& in, std::vector<inbound_t>& pending);
  // The caller holds in_mutex_. The output of the filters after `in.after`; `wire` is set to the received bytes
  // they took.
  request_queue through_incoming_chain(inbound_t& in, std::vector<inbound_t>& pending, size_t& wire);

  void process_more_requests();
  // The caller holds out_mutex_. False when a batch is in flight or nothing is pending.
  bool build_batch(batch_t& batch);
  void hand_down(batch_t& batch);
  void send_completion_handler(uint64_t batch);
  // Marks the batch's requests as sent, runs their callbacks and starts the next batch.
  void complete_batch(uint64_t batch);
  // Drops all output (callbacks false) and the connection.
  void fail_sending();
  void cleanup();
  // Drops all output when the batch is still the one in flight: no connection took it, so it never completes.
  void drop_lost_batch(uint64_t serial);
  // All output, taken out under out_mutex_ and dropped after it is released.
  struct dropped_output_t {
    request_queue out;
    request_queue in_after;
    request_queue in_before;
    bool resume = false;
  };
  // The caller holds out_mutex_.
  void take_all_output(dropped_output_t& dropped);
  // Destroys the output (callbacks false) and lets reading go on; the caller holds no lock of this layer.
  void drop(dropped_output_t& dropped);
  boost::shared_ptr<transformation_layer_events> sink() const;

  std::vector<boost::shared_ptr<outcoming_filter>> out_filters_;  // guarded by out_mutex_
  std::vector<boost::shared_ptr<incoming_filter>> in_filters_;    // guarded by in_mutex_
  // Counts the changes of the incoming chain; changed under in_mutex_, read without it once a block is delivered.
  std::atomic<uint64_t> in_serial_{0};
  const transformation_layer_options options_;
  size_t head_offset_ = 0;                // guarded by out_mutex_
  boost::shared_ptr<void> head_bytes_;    // guarded by out_mutex_: the bytes of the request being cut
  request_queue in_before_transforming_;  // guarded by out_mutex_: pending, not yet transformed
  // guarded by out_mutex_: what the batch in flight completes (the producers' requests and the filters'
  // intermediate output that carries their callbacks)
  request_queue in_after_transforming_;
  request_queue out_after_transforming_;  // guarded by out_mutex_: the batch being built
  size_t out_size_ = 0;                   // guarded by out_mutex_
  size_t backlog_ = 0;                    // guarded by out_mutex_: bytes of in_before_transforming_ not yet cut
  // Changed under out_mutex_, read without it by may_read on the connection's strand.
  std::atomic<bool> reading_held_{false};
  bool in_flight_ = false;                // guarded by out_mutex_
  uint64_t batch_ = 0;                    // guarded by out_mutex_: serial of the batch in flight
  mutable boost::recursive_mutex out_mutex_;
  boost::mutex in_mutex_;
  mutable detail::spin_lock_t sink_lock_;  // guards events_, held only to copy it
  boost::shared_ptr<discovery_layer> discovery_;
  boost::weak_ptr<transformation_layer_events> events_;  // guarded by sink_lock_
};

}  // namespace net2

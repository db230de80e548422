#pragma once

// The column below the text protocol layer for tests over real sockets: the transport layer with the one duty of
// the transformation layer that the text protocol layer relies on, keeping sends in order with one write
// outstanding. It has no filters, and an address spec gives its first stream endpoint.

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

#include "net2/detail/weak_binder.h"
#include "net2/proto/lower_layer.h"
#include "net2/spec_parser.h"
#include "net2/transport_layer.h"

namespace proto_test_n {

class transport_column_t : public net2::proto::lower_layer_iface,
                           public net2::transport_layer_events,
                           public boost::enable_shared_from_this<transport_column_t> {
 public:
  static boost::shared_ptr<transport_column_t> create(boost::asio::io_service& io,
                                                      const net2::transport_layer_options& options) {
    const boost::shared_ptr<transport_column_t> column(new transport_column_t(io, options));
    column->transport_->set_events(column);
    return column;
  }

  void set_events(const boost::shared_ptr<net2::transformation_layer_events>& events) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_ = events;
  }
  void async_send(net2::request_queue data) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(data);
      if (sending_) return;
      sending_ = true;
    }
    send_pending();
  }
  void async_send_add_filter(net2::request_queue, const boost::shared_ptr<net2::outcoming_filter>&) override {
    refuse();
  }
  void async_connect(const std::string& spec) override {
    for (const net2::detail::endpoints_variant& endpoint : net2::parse_client_spec(spec)) {
      if (const auto* tcp = boost::get<net2::detail::tcp_endpoint_t>(&endpoint)) {
        transport_->async_connect(*tcp);
        return;
      }
    }
    throw std::invalid_argument("no TCP endpoint in " + spec);
  }
  void async_connect_current() override { refuse(); }
  void async_connect_next() override { refuse(); }
  void attach(const net2::stream_socket_ptrs_variant& socket) override { transport_->attach(socket); }
  void disconnect() override { transport_->disconnect(); }
  void add_incoming_filter(const boost::shared_ptr<net2::incoming_filter>&) override { refuse(); }
  void add_outcoming_filter(const boost::shared_ptr<net2::outcoming_filter>&) override { refuse(); }
  void pop_incoming_filter() override { refuse(); }
  void pop_outcoming_filter() override { refuse(); }
  void remove_all_filters() override { refuse(); }
  void set_idle_timeout(const boost::posix_time::time_duration& timeout) override {
    transport_->set_idle_timeout(timeout);
  }
  void set_explore_settings(const net2::discovery::explorer_settings&) override { refuse(); }
  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) override {
    transport_->get_stat(reads, sends, failed_reads, failed_sends);
  }
  boost::shared_ptr<strand_t> get_strand() override { return transport_->get_strand(); }
  std::string get_name() override { return transport_->get_name(); }
  std::string get_name(bool protocol, bool resolve, bool port) override {
    return transport_->get_name(protocol, resolve, port);
  }

  void on_connected(const boost::system::error_code& error) override {
    if (const auto sink = sink_()) sink->on_connected(error);
  }
  // The write in flight is gone with its connection: its completion never runs.
  void on_disconnected() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sending_ = false;
      pending_.clear();
    }
    if (const auto sink = sink_()) sink->on_disconnected();
  }
  void on_data_arrived(net2::request_queue& data) override {
    if (const auto sink = sink_()) sink->on_data_arrived(data);
  }

 private:
  transport_column_t(boost::asio::io_service& io, const net2::transport_layer_options& options)
      : transport_(net2::transport_layer::create(io, options)) {}

  [[noreturn]] static void refuse() { throw std::logic_error("the test column has no filters or discovery"); }

  boost::shared_ptr<net2::transformation_layer_events> sink_() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.lock();
  }

  // The caller has set sending_, so no other batch can overtake this one. The transport layer is called without
  // mutex_: it reports a disconnection under its own lock, and on_disconnected takes mutex_.
  void send_pending() {
    net2::request_queue batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch = std::move(pending_);
    }
    transport_->async_send(std::move(batch), sys::detail::bind_weak(&transport_column_t::on_sent, shared_from_this()));
  }
  void on_sent() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) {
        sending_ = false;
        return;
      }
    }
    send_pending();
  }

  const boost::shared_ptr<net2::transport_layer> transport_;
  std::mutex mutex_;
  boost::weak_ptr<net2::transformation_layer_events> events_;  // guarded by mutex_
  net2::request_queue pending_;                                 // guarded by mutex_
  bool sending_ = false;                                        // guarded by mutex_
};

}  // namespace proto_test_n

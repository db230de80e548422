#pragma once

// The contracts between the layers of one server connection. Each layer owns the one below through a
// boost::shared_ptr made by that layer's static create, and holds the one above only as a boost::weak_ptr to one of
// the event sinks here, set with set_events (a later call replaces the sink). Before raising an event a layer takes
// a strong reference for the length of the call; an event whose sink is gone is dropped without notice.
//
// Events come on the threads that run the lower layer's work: the io_service's workers, mostly through the
// connection's strand, or the calling thread for a connection attempt that fails at once.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "net2/request_queue.h"

namespace net2 {

// The sink of the transport layer.
class transport_layer_events {
 public:
  // Zero: the connection is up. Otherwise the attempt failed; error 111 (connection refused) when no usable
  // server is left.
  virtual void on_connected(const boost::system::error_code& error) = 0;
  // An established connection has ended.
  virtual void on_disconnected() = 0;
  // Received bytes in order; never an empty queue. The sink may take requests out; what it leaves stays with the
  // caller, who destroys it.
  virtual void on_data_arrived(request_queue& data) = 0;
  // Asked on the connection's strand before each further read. False holds reading back until the sink calls
  // resume_reading on the layer below, which asks again: what arrives makes answers, and a peer that reads
  // nothing must not make the sink queue them without end. TCP then stops the peer's sending.
  virtual bool may_read() { return true; }
  virtual ~transport_layer_events() = default;
};

// The sink of the discovery layer: the same three events.
class discovery_layer_events : public transport_layer_events {
 public:
  ~discovery_layer_events() override = default;
};

// The sink of the transformation layer, implemented by the text protocol layer.
class transformation_layer_events {
 public:
  virtual void on_connected(const boost::system::error_code& error) = 0;
  virtual void on_disconnected() = 0;
  // The bytes after the incoming filters; never an empty queue.
  virtual void on_data_arrived(request_queue& data) = 0;
  // The incoming stream cannot be decoded (the text says why); the connection is being closed.
  virtual void on_violation(const char* text) = 0;
  // Bytes received from below and bytes delivered after the incoming filters, after on_data_arrived returned.
  virtual void on_data_rcv(size_t received, size_t delivered) {
    (void)received;
    (void)delivered;
  }
  // Bytes taken from the pending output and bytes handed down after the outgoing filters.
  virtual void on_data_snd(size_t taken, size_t handed_down) {
    (void)taken;
    (void)handed_down;
  }
  // Asked on the connection's strand before each further read, as the transport asks its own sink: false holds
  // reading back until the sink calls resume_reading on the layer below. What arrives starts work, and a peer that
  // sends faster than that work is done must not make the sink queue it without end.
  virtual bool may_read() { return true; }
  virtual ~transformation_layer_events() = default;
};

// Raised by an incoming filter when the received bytes cannot be decoded; the transformation layer turns it into
// on_violation with the text and a disconnect.
class incoming_filter_error : public std::runtime_error {
 public:
  explicit incoming_filter_error(const std::string& text) : std::runtime_error(text) {}
};

// A filter carries one direction of one connection's stream state, so one object serves one direction of one
// connection. The transformation layer calls it under its own lock; filters have none.
class incoming_filter {
 public:
  // Given the bytes received from below, returns what can be delivered so far (possibly nothing yet). Whatever
  // is left in `data` stays with the caller. May raise incoming_filter_error.
  virtual request_queue transform(request_queue& data) = 0;
  // Like transform, but takes the bytes of `data` only up to the first point at which the sender may have changed
  // how it transforms what follows, and returns what it can deliver at that point; `taken` is the number of bytes
  // it took from the front of `data`, whose requests all stay with the caller. The transformation layer reads
  // with this, so that the bytes past such a point meet the chain as it stands once the point's output has been
  // handled. The default takes everything: a filter of which every byte stands alone.
  virtual request_queue transform_unit(request_queue& data, size_t& taken) {
    taken = data.data_size();
    return transform(data);
  }
  // A fixed display name for log lines.
  virtual const char* name() = 0;
  virtual ~incoming_filter() = default;
};

class outcoming_filter {
 public:
  // Given bytes to send, returns their transformed form (possibly nothing while it collects input). Whatever is
  // left in `data` stays with the caller: the producers' requests, completed when their batch is written.
  virtual request_queue transform(request_queue& data) = 0;
  // Everything the filter still holds, so that the peer can decode all bytes given so far.
  virtual request_queue flush() = 0;
  virtual const char* name() = 0;
  virtual ~outcoming_filter() = default;
};

}  // namespace net2

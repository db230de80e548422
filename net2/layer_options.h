#pragma once

// The options of the layer column. Each layer's record extends the record of the layer below; a layer is created
// with the record of its level and passes the very same object down, and each layer reads its own part. The
// defaults are the values the server session uses.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace net2 {

struct transport_layer_options {
  // Time without received data after which a connection is dropped; pos_infin: no idle timer.
  boost::posix_time::time_duration idle_timeout = boost::posix_time::seconds(60);
  // Bytes allocated for every read from the socket; must not be zero.
  uint32_t read_buffer_size = 512;
  // false: a send's completion runs inside the write completion; true: it is posted to the connection's strand.
  bool post_send_completion = false;
};

namespace discovery {

// One exploration's settings; each exploration keeps its own copy.
struct explorer_settings {
  // Between two requests, and after the last one before the exploration ends.
  boost::posix_time::time_duration m_timeout = boost::posix_time::seconds(3);
  // Number of request datagrams; must not be zero.
  uint32_t m_retries = 3;
  // Copied with the rest; no exploration reads it.
  uint32_t m_reserved = 0;
  // true: the first accepted answer ends the exploration.
  bool m_stop_at_first = false;
  // Payload of every request; when not empty, also the text an answer must equal, ignoring case.
  std::string m_request;
};

}  // namespace discovery

struct discovery_layer_options : transport_layer_options {
  // Given to every exploration the discovery layer starts (with each spec entry's own request text).
  discovery::explorer_settings explore_settings;
};

struct transformation_layer_options : discovery_layer_options {
  // The largest piece cut from pending output and the transformed size at which a batch stops growing; 0: no limit.
  uint32_t m_chunk_size = 512;
};

}  // namespace net2

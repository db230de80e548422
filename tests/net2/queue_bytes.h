// The bytes a request or a whole request queue holds, for comparing what a layer or filter produced.

#pragma once

#include <boost/asio/buffer.hpp>

#include <string>

#include "net2/request_queue.h"

namespace net2_test_n {

inline std::string bytes_of(const net2::request_queue::request& r) {
  const boost::asio::const_buffer b = r;
  return std::string(static_cast<const char*>(b.data()), b.size());
}

inline std::string bytes_of(const net2::request_queue& q) {
  std::string out;
  for (const net2::request_queue::request& r : q) out += bytes_of(r);
  return out;
}

}  // namespace net2_test_n

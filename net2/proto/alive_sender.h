#pragma once

// Keeps the server informed while a long command body arrives: every period it sends
//
//   ALIVE <first value> <second value> <tag>
//
// with the latest values its two progress notifications received (0 until then) and the tag %-escaped. The first
// ALIVE leaves one period after create. Releasing the last owner stops it: the timer's handler holds the sender
// only weakly, so nothing is sent after the release, not even for an expiry already queued.
//
// Threads: the notifications come from the thread that receives the body, the timer runs on any thread of the
// io_service; the values are atomics.

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "net2/proto/cmd_handler_base.h"
#include "net2/request_queue.h"

namespace net2 {
namespace proto {

class alive_sender : public boost::enable_shared_from_this<alive_sender>, public progress_watcher_iface {
 public:
  typedef boost::function<void(request_queue)> send_t;

  static boost::shared_ptr<alive_sender> create(boost::asio::io_service& io_service, const std::string& tag,
                                                send_t send, std::chrono::steady_clock::duration period);
  alive_sender(const alive_sender&) = delete;
  alive_sender& operator=(const alive_sender&) = delete;

  // Values past 32 bits keep their low 32 bits; they travel unsigned.
  void set_total_size(size_t value) override { first_ = static_cast<uint32_t>(value); }
  void set_speed(size_t value) override { second_ = static_cast<uint32_t>(value); }

 private:
  alive_sender(boost::asio::io_service& io_service, const std::string& tag, send_t send,
               std::chrono::steady_clock::duration period);

  void start_timer();
  void on_timer(const boost::system::error_code& error);

  boost::asio::steady_timer timer_;
  const std::string tag_;
  const send_t send_;
  const std::chrono::steady_clock::duration period_;
  std::atomic<uint32_t> first_{0};
  std::atomic<uint32_t> second_{0};
};

}  // namespace proto
}  // namespace net2

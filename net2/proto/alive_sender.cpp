/*
 * Runs a self-renewing timer: create arms it, and each successful expiry arms the next wait, then
 * builds an ALIVE command from the two atomics and passes it to send_.
 */
#include "net2/proto/alive_sender.h"

#include "kern/callstack.h"
#include "net2/detail/weak_binder.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {

boost::shared_ptr<alive_sender> alive_sender::create(boost::asio::io_service& io_service, const std::string& tag,
                                                     send_t send, std::chrono::steady_clock::duration period) {
  KERN_CATCH_POINT();
  const boost::shared_ptr<alive_sender> sender(new alive_sender(io_service, tag, std::move(send), period));
  // Cannot move into the constructor: shared_from_this needs a shared_ptr that already owns the
  // object.
  sender->start_timer();
  return sender;
}

alive_sender::alive_sender(boost::asio::io_service& io_service, const std::string& tag, send_t send,
                           std::chrono::steady_clock::duration period)
    : timer_(io_service), tag_(tag), send_(std::move(send)), period_(period) {}

void alive_sender::start_timer() {
  KERN_CATCH_POINT();
  timer_.expires_after(period_);
  timer_.async_wait(sys::detail::bind_weak(&alive_sender::on_timer, shared_from_this()));
}

void alive_sender::on_timer(const boost::system::error_code& error) {
  KERN_CATCH_POINT();
  // A cancelled wait ends the chain here, as nothing else re-arms the timer.
  if (error) return;
  // Re-armed first, so the next wait is already pending if building or sending throws.
  start_timer();
  cmd_builder builder("ALIVE", false);
  // Two separate loads: the pair may mix values from different notifications.
  builder.params(first_.load(), second_.load(), tag_, cmd_builder::quote_escape);
  send_(builder.get());
}

}  // namespace proto
}  // namespace net2

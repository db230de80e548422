#pragma once

// Finds servers by datagram. An exploration sends its request text to one UDP or Unix datagram endpoint
// m_retries times, m_timeout apart, listens on the same socket, and reports every answering server's stream
// endpoint to its handler, then one end signal, m_timeout after the last request (or at once after the first
// answer with m_stop_at_first).
//
// An answer is ignored when its sender was heard before (a sender refused once stays ignored), when it starts 00 00
// or 00 01 (not a server), or when the request text is set and the answer does not equal it ignoring case (another
// server). At most 256 bytes are read. Whatever anyone on the network sends, an exploration holds a bounded amount:
// it takes at most 64 servers, at most 8 of them from one IP address, and never forgets one it took, so a server
// counts once however often it answers and no junk pushes it out; the answer of the endpoint asked (a unicast
// server answers from the address it was asked at) is taken whatever came before it, and says so (m_asked). Of the
// senders it did not take it remembers the last 256; one forgotten is judged anew if it sends again.
//
// Every handler call runs on the given strand. The returned handle owns the exploration: releasing it ends the
// exploration without an end signal. A Unix datagram exploration autobinds its socket (an abstract name) so that
// answers can reach it; as any local user may send there, it takes an answer only from root or the agent's own user
// (the kernel names each datagram's sender), and refuses descriptors passed with one or hands them to the closer
// (ipc/qu_passed_descriptors.h).

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <string>

#include "net2/detail/endpoints.h"
#include "net2/layer_options.h"

namespace net2 {
namespace discovery {

class explorer {
 public:
  // One accepted answer.
  struct record {
    // UDP: a TCP endpoint with the sender's address and port; Unix: a Unix stream endpoint with its path.
    detail::stream_endpoints_variant m_server;
    // Since the exploration started.
    boost::posix_time::time_duration m_elapsed;
    std::string m_answer;
    // The answer came from the very endpoint the requests went to.
    bool m_asked = false;
  };

  virtual ~explorer() = default;
};

// (record or none for the end signal, the end's code, the exploration itself).
typedef boost::function<void(const boost::optional<explorer::record>&, const boost::system::error_code&,
                             const boost::shared_ptr<explorer>&)>
    result_handler_t;

// Sends the first request before it returns. Raises the system errors "open", "set_option", "bind" and "send_to",
// and BUG_exception "retries count in settings cannot be zero"; then no exploration exists and the handler is
// never called.
boost::shared_ptr<explorer> async_explore(const boost::shared_ptr<boost::asio::io_service::strand>& strand,
                                          const detail::datagram_endpoints_variant& endpoint,
                                          const explorer_settings& settings, const result_handler_t& handler);
// The same on a strand of its own.
boost::shared_ptr<explorer> async_explore(boost::asio::io_service& io_service,
                                          const detail::datagram_endpoints_variant& endpoint,
                                          const explorer_settings& settings, const result_handler_t& handler);

}  // namespace discovery
}  // namespace net2

#include "net2/discovery/explorer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <locale>
#include <set>
#include <type_traits>

#include "ipc/qu_exception.h"
#include "ipc/qu_passed_descriptors.h"
#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "net2/detail/weak_binder.h"

namespace net2 {
namespace discovery {

namespace {

typedef boost::system::error_code error_code_t;
typedef boost::asio::io_service::strand strand_t;

constexpr size_t answer_size = 256;
// Each exploration takes at most max_servers answers, at most max_servers_per_address of them from one IP address,
// besides the one from the endpoint it asked; it remembers at most max_refused senders whose answer it did not take.
constexpr size_t max_servers = 64;
constexpr size_t max_servers_per_address = 8;
constexpr size_t max_refused = 256;

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

std::string text_of(const detail::udp_endpoint_t& endpoint) {
  return detail::ip::format_endpoint(endpoint, true, false, true);
}

std::string text_of(const detail::udx_endpoint_t& endpoint) {
  return detail::unx::format_endpoint(endpoint, true, false, true);
}

detail::stream_endpoints_variant server_of(const detail::udp_endpoint_t& sender) {
  return detail::tcp_endpoint_t(sender.address(), sender.port());
}

detail::stream_endpoints_variant server_of(const detail::udx_endpoint_t& sender) {
  return detail::unx_endpoint_t(sender.path());
}

// A UDP socket gets its port from the system at the first send. A Unix datagram socket has no name unless it is
// given one, and then no answer could reach it: Linux autobinds it to a fresh abstract name. Any local user may
// send to that name, and what it sends names the server the agent then connects to and logs in at: so the socket
// refuses passed descriptors (or takes them for the closer where the kernel cannot refuse them) and has the kernel
// tell each datagram's sender (SO_PASSCRED), both before the name exists and anything can arrive.
void name_socket(boost::asio::ip::udp::socket&) {}

void name_socket(boost::asio::local::datagram_protocol::socket& socket) {
  try {
    quelt::ipc::RefusePassedDescriptors(socket.native_handle());
  } catch (const quelt::base::QuSystemError& failure) {
    throw boost::system::system_error(error_code_t(failure.Errno(), boost::system::system_category()), "set_option");
  }
  socket.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_PASSCRED>(true));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (::bind(socket.native_handle(), reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)) != 0) {
    throw boost::system::system_error(error_code_t(errno, boost::system::system_category()), "bind");
  }
}

bool same_host(const detail::udp_endpoint_t& a, const detail::udp_endpoint_t& b) { return a.address() == b.address(); }
// A path is a sender of its own.
bool same_host(const detail::udx_endpoint_t& a, const detail::udx_endpoint_t& b) { return a == b; }

bool is_not_a_server(const std::string& answer) {
  return answer.size() >= 2 && answer[0] == '\0' && (answer[1] == '\0' || answer[1] == '\1');
}

bool equals_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  const std::locale locale;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
  }
  return true;
}

template <class endpoint_t>
class explorer_impl : public explorer, public boost::enable_shared_from_this<explorer_impl<endpoint_t>> {
 public:
  typedef typename endpoint_t::protocol_type protocol_t;
  typedef typename protocol_t::socket socket_t;

  static constexpr bool is_unix = std::is_same<endpoint_t, detail::udx_endpoint_t>::value;

  // The receive area, kept alive by the pending receive.
  struct incoming_data {
    endpoint_t m_sender;
    char m_buffer[answer_size];
    uid_t m_sender_uid = static_cast<uid_t>(-1);  // Unix: the user the kernel named as the sender, -1 when none
  };

  explorer_impl(const boost::shared_ptr<strand_t>& strand, const endpoint_t& endpoint,
                const explorer_settings& settings, const result_handler_t& handler)
      : m_strand(strand),
        m_endpoint(endpoint),
        m_socket(strand->context(), endpoint.protocol()),
        m_timer(strand->context()),
        m_settings(settings),
        m_retries(settings.m_retries),
        m_handler(handler) {
    KERN_CATCH_POINT();
    m_socket.set_option(boost::asio::socket_base::broadcast(true));
    name_socket(m_socket);
    if (m_retries == 0) KERN_RAISE(BUG_exception, "retries count in settings cannot be zero");
  }

  ~explorer_impl() override { close_socket(); }

  void post_construct() {
    KERN_CATCH_POINT();
    m_start_time = std::chrono::steady_clock::now();
    send_request();
    start_async_timer();
    start_async_receive(boost::make_shared<incoming_data>());
  }

 private:
  void send_request() {
    KERN_CATCH_POINT();
    const uint32_t left = --m_retries;
    if (enabled(5)) {
      if_logger_t::Log->trace("[Discovery/Explorer] Send request to %s, %u attemps left", text_of(m_endpoint).c_str(),
                              left);
    }
    m_socket.send_to(boost::asio::buffer(m_settings.m_request), m_endpoint, 0);
  }

  void start_async_timer() {
    KERN_CATCH_POINT();
    m_timer.expires_after(std::chrono::microseconds(m_settings.m_timeout.total_microseconds()));
    m_timer.async_wait(boost::asio::bind_executor(
        *m_strand, sys::detail::bind_weak(&explorer_impl::timeout_occurs, this->shared_from_this())));
  }

  void start_async_receive(const boost::shared_ptr<incoming_data>& data) {
    KERN_CATCH_POINT();
    if constexpr (is_unix) {
      m_socket.async_wait(socket_t::wait_read,
                          boost::asio::bind_executor(*m_strand, sys::detail::bind_weak(&explorer_impl::datagram_ready,
                                                                                        this->shared_from_this(),
                                                                                        data)));
      return;
    }
    m_socket.async_receive_from(
        boost::asio::buffer(data->m_buffer, answer_size), data->m_sender, 0,
        boost::asio::bind_executor(*m_strand, sys::detail::bind_weak(&explorer_impl::answer_arrived,
                                                                      this->shared_from_this(), data)));
  }

  // Unix: the datagram is read here, so that descriptors passed with it go to the closer and its sender's user is
  // known. One the closer had no room for is lost (EMFILE) as junk is; a full closer (ENOBUFS) ends the listening
  // as any failed receive does.
  void datagram_ready(const boost::shared_ptr<incoming_data>& data, const error_code_t& error) {
    KERN_CATCH_POINT();
    if (error) {
      answer_arrived(data, error, 0);
      return;
    }
    socklen_t length = data->m_sender.capacity();
    // A datagram that came without credentials is nobody's, never root's.
    struct ucred sender = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    const ssize_t received = quelt::ipc::ReceiveFromTaking(m_socket.native_handle(), data->m_buffer, answer_size,
                                                           MSG_DONTWAIT, data->m_sender.data(), length, sender);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EMFILE)) {
      start_async_receive(data);
      return;
    }
    if (received < 0) {
      answer_arrived(data, error_code_t(errno, boost::system::system_category()), 0);
      return;
    }
    data->m_sender.resize(length);
    data->m_sender_uid = sender.uid;
    answer_arrived(data, error_code_t(), std::min(static_cast<size_t>(received), answer_size));
  }

  void timeout_occurs(const error_code_t& error) {
    KERN_CATCH_POINT();
    if (error == boost::asio::error::operation_aborted) return;
    if (!error && m_retries != 0) {
      start_async_timer();
      send_request();
      return;
    }
    close_socket();
    finish(error);
  }

  void answer_arrived(const boost::shared_ptr<incoming_data>& data, const error_code_t& error, size_t count) {
    KERN_CATCH_POINT();
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      if (enabled(9)) {
        if_logger_t::Log->debug("[Discovery/Explorer] Stopped listening because of %s", error.message().c_str());
      }
      m_timer.cancel();
      finish(error);
      return;
    }
    if (enabled(5)) {
      if_logger_t::Log->trace("[Discovery/Explorer] Recieved answer from %s", text_of(data->m_sender).c_str());
    }
    if (!from_a_trusted_sender(*data) || heard_before(data->m_sender)) {
      start_async_receive(data);
      return;
    }
    record found;
    found.m_server = server_of(data->m_sender);
    found.m_elapsed = boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                                                          std::chrono::steady_clock::now() - m_start_time)
                                                          .count());
    found.m_answer.assign(data->m_buffer, count);
    found.m_asked = data->m_sender == m_endpoint;
    if (is_refused(found.m_answer) || !has_room_for(data->m_sender, found.m_asked)) {
      remember_refused(data->m_sender);
      start_async_receive(data);
      return;
    }
    m_servers.insert(data->m_sender);
    accept(data, found);
  }

  // Not remembered as a sender: another user's datagrams take no room from the servers'.
  bool from_a_trusted_sender(const incoming_data& data) const {
    if (!is_unix || detail::unx::may_serve_the_agent(data.m_sender_uid)) return true;
    if (enabled(5)) {
      if_logger_t::Log->trace("[Discovery/Explorer] Ignore this answer, because of its sender is another user (%u)",
                              static_cast<unsigned>(data.m_sender_uid));
    }
    return false;
  }

  bool heard_before(const endpoint_t& sender) const {
    return m_servers.count(sender) != 0 || m_refused.count(sender) != 0;
  }

  // A server taken is never forgotten, so it counts once however often it answers, and no junk pushes it out. The
  // endpoint asked always has its place (even a forged answer from it names only the address the request went to);
  // any other sender finds room while fewer than max_servers were taken, and fewer than max_servers_per_address
  // from its address: answers from many ports of one host cannot fill the room of other hosts' servers.
  bool has_room_for(const endpoint_t& sender, bool asked) const {
    if (asked) return true;
    if (m_servers.size() >= max_servers + (m_servers.count(m_endpoint) != 0 ? 1 : 0)) {
      return ignore("there is no room for more servers");
    }
    const size_t from_there = std::count_if(m_servers.begin(), m_servers.end(),
                                            [this, &sender](const endpoint_t& server) {
                                              return server != m_endpoint && same_host(server, sender);
                                            });
    if (from_there >= max_servers_per_address) return ignore("its address answered for enough servers already");
    return true;
  }

  bool ignore(const char* reason) const {
    if (enabled(5)) if_logger_t::Log->trace("[Discovery/Explorer] Ignore this answer, because of %s", reason);
    return false;
  }

  // Remembered so that each counts once, up to max_refused: then the oldest is forgotten, and is judged anew if it
  // sends again (a valid answer then finds room only as a new sender would).
  void remember_refused(const endpoint_t& sender) {
    if (m_refused_order.size() >= max_refused) {
      m_refused.erase(m_refused_order.front());
      m_refused_order.pop_front();
    }
    m_refused.insert(sender);
    m_refused_order.push_back(sender);
  }

  bool is_refused(const std::string& answer) const {
    if (is_not_a_server(answer)) {
      if (enabled(5)) {
        if_logger_t::Log->trace("[Discovery/Explorer] Ignore this answer, because of it not a server answer");
      }
      return true;
    }
    if (!m_settings.m_request.empty() && !equals_ignoring_case(answer, m_settings.m_request)) {
      if (enabled(5)) {
        if_logger_t::Log->trace("[Discovery/Explorer] Ignore this answer, because of we find other server");
      }
      return true;
    }
    return false;
  }

  void accept(const boost::shared_ptr<incoming_data>& data, const record& found) {
    if (!m_settings.m_stop_at_first) {
      start_async_receive(data);
      if (m_handler) m_handler(found, error_code_t(), this->shared_from_this());
      return;
    }
    if (enabled(9)) if_logger_t::Log->debug("[Discovery/Explorer] Stopped listening because server has found");
    m_timer.cancel();
    close_socket();
    if (m_handler) m_handler(found, error_code_t(), this->shared_from_this());
    finish(error_code_t());
  }

  // A failed close must not swallow the record and the end signal: the layer above waits for every end. A Unix
  // socket's queue may hold passed descriptors where the kernel cannot refuse them: the closer takes them.
  void close_socket() {
    if (!m_socket.is_open()) return;
    error_code_t error;
    if constexpr (is_unix) {
      const int descriptor = m_socket.release(error);
      if (!error) quelt::ipc::CloseUnixSocket(descriptor);
    } else {
      m_socket.close(error);
    }
    if (error && enabled(12)) {
      if_logger_t::Log->debug3("[Discovery/Explorer] Cannot close the socket because of %s", error.message().c_str());
    }
  }

  void finish(const error_code_t& error) {
    if (!m_handler) return;
    const result_handler_t handler = m_handler;
    m_handler.clear();
    handler(boost::none, error, this->shared_from_this());
  }

  const boost::shared_ptr<strand_t> m_strand;
  const endpoint_t m_endpoint;
  socket_t m_socket;
  boost::asio::steady_timer m_timer;
  std::chrono::steady_clock::time_point m_start_time;
  const explorer_settings m_settings;
  // Counted down per request: the first goes out on the caller's thread, the others on the strand.
  std::atomic<uint32_t> m_retries;
  // On the strand: the senders whose answers were taken, and those refused, the latter also in order of arrival.
  std::set<endpoint_t> m_servers;
  std::set<endpoint_t> m_refused;
  std::deque<endpoint_t> m_refused_order;
  result_handler_t m_handler;  // on the strand
};

struct ep_visitor : boost::static_visitor<boost::shared_ptr<explorer>> {
  ep_visitor(const boost::shared_ptr<strand_t>& strand, const explorer_settings& settings,
             const result_handler_t& handler)
      : strand(strand), settings(settings), handler(handler) {}

  template <class endpoint_t>
  boost::shared_ptr<explorer> operator()(const endpoint_t& endpoint) const {
    const auto exploration = boost::make_shared<explorer_impl<endpoint_t>>(strand, endpoint, settings, handler);
    exploration->post_construct();
    return exploration;
  }

  const boost::shared_ptr<strand_t>& strand;
  const explorer_settings& settings;
  const result_handler_t& handler;
};

}  // namespace

boost::shared_ptr<explorer> async_explore(const boost::shared_ptr<strand_t>& strand,
                                          const detail::datagram_endpoints_variant& endpoint,
                                          const explorer_settings& settings, const result_handler_t& handler) {
  KERN_CATCH_POINT();
  return boost::apply_visitor(ep_visitor(strand, settings, handler), endpoint);
}

boost::shared_ptr<explorer> async_explore(boost::asio::io_service& io_service,
                                          const detail::datagram_endpoints_variant& endpoint,
                                          const explorer_settings& settings, const result_handler_t& handler) {
  KERN_CATCH_POINT();
  return async_explore(boost::make_shared<strand_t>(io_service), endpoint, settings, handler);
}

}  // namespace discovery
}  // namespace net2

#pragma once

// Blocking socket operations with time-outs on one process-wide I/O thread. Every operation is started as an
// asynchronous boost.asio operation (together with a deadline timer when the time-out is finite) on the runner's
// io_service while the calling thread blocks until every completion handler of the call has run and been
// destroyed. run_op must never be called on the runner thread: that thread is the only one that runs the handlers
// the caller waits for.

#include <boost/asio.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <utility>

namespace quelt {
namespace ipc {

// The io_service and the one thread that runs it. Owned through the shared pointer that create() returns, whose
// deleter is destroy().
class io_service_runner_t : private boost::noncopyable {
 public:
  static boost::shared_ptr<io_service_runner_t> create();
  // Releases the work guard, joins the thread once nothing is pending, frees the runner. Null does nothing.
  static void destroy(io_service_runner_t* runner);

  io_service_runner_t();
  boost::asio::io_service& io_service() { return io_service_; }

 private:
  ~io_service_runner_t() = default;

  boost::asio::io_service io_service_;
  boost::scoped_ptr<boost::asio::io_service::work> work_;
  boost::thread thread_;
};

}  // namespace ipc
}  // namespace quelt

namespace asio_sync {

typedef boost::system::error_code error_code_t;
typedef boost::function<void()> periodical_func_t;
typedef boost::function<void(const error_code_t&)> connect_handler_t;
typedef boost::function<void(const error_code_t&, std::size_t)> io_handler_t;

// Notifies its waiter once the last copy of its notify pointer is gone: every completion handler of a call holds a
// copy, so the caller wakes only after all of them have been destroyed and none can touch the call's locals.
class zero_ref_notifier_t : public boost::enable_shared_from_this<zero_ref_notifier_t>, private boost::noncopyable {
 public:
  struct notify_data_t {
    boost::mutex mutex;
    boost::condition_variable condition;
    bool notified = false;  // guarded by mutex
    // The notify pointer's deleter: nothing is freed, running it is the notification.
    static void notify(notify_data_t* data);
  };
  typedef std::pair<boost::shared_ptr<zero_ref_notifier_t>, boost::shared_ptr<notify_data_t> > notify_pair_t;

  static boost::shared_ptr<zero_ref_notifier_t> create();
  notify_pair_t get_notify_pair();
  // Both release the notifier's own copy first; call them on the caller's thread only.
  void wait();
  bool timed_wait(const boost::posix_time::time_duration& period);

 private:
  zero_ref_notifier_t();

  notify_data_t data_;
  boost::shared_ptr<notify_data_t> notify_;
};

// Direct attempts on the calling thread, made before a waited operation: a request that is already in the socket
// (or a reply the socket buffer takes at once) costs one system call instead of a hand-over to the runner thread and
// back. Each moves what the socket takes without blocking, starting at done and advancing it. True when the call is
// settled and ec holds its outcome (success once the whole buffer moved, the system error, end of stream for a read);
// false when the socket would block or the descriptor is no socket, with the rest left to a waited operation. A
// write to a peer that has gone fails with EPIPE (MSG_NOSIGNAL): a peer's close must not raise SIGPIPE in the
// process. A read with take_passed receives what descriptors come with the bytes and hands them to the closer
// (ipc/qu_passed_descriptors.h) instead of dropping them on this thread.
bool read_now(int descriptor, const boost::asio::mutable_buffer& buffer, std::size_t& done, error_code_t& ec,
              bool take_passed = false);
bool write_now(int descriptor, const boost::asio::const_buffer& buffer, std::size_t& done, error_code_t& ec);
// Whether the descriptor is a socket (of any family).
bool is_socket(int descriptor);

class op_wait_read {
 public:
  template <typename Socket>
  void async_start(Socket& socket, const io_handler_t& handler) const {
    socket.async_read_some(boost::asio::null_buffers(), handler);
  }
};

class op_read {
 public:
  explicit op_read(const boost::asio::mutable_buffer& buffer) : buffer_(buffer) {}
  template <typename Socket>
  void async_start(Socket& socket, const io_handler_t& handler) const {
    boost::asio::async_read(socket, boost::asio::buffer(buffer_), handler);
  }

 private:
  const boost::asio::mutable_buffer& buffer_;
};

// Writes the whole buffer. On a socket it waits for room and moves what fits with write_now, so that a write to a
// peer that has gone fails with EPIPE instead of raising SIGPIPE, as the descriptor's own write would; any other
// descriptor is written as a stream.
class op_write {
 public:
  explicit op_write(const boost::asio::const_buffer& buffer) : buffer_(buffer) {}
  template <typename Socket>
  void async_start(Socket& socket, const io_handler_t& handler) const {
    if (!is_socket(socket.native_handle())) {
      boost::asio::async_write(socket, boost::asio::buffer(buffer_), handler);
      return;
    }
    wait_and_send(socket, buffer_, 0, handler);
  }

 private:
  // Each step runs on the runner thread, as the handlers of one call do one after the other: a cancel reaches the
  // wait that is pending, as it reaches the steps of a composed write.
  template <typename Socket>
  static void wait_and_send(Socket& socket, const boost::asio::const_buffer& buffer, std::size_t done,
                            const io_handler_t& handler) {
    socket.async_write_some(boost::asio::null_buffers(),
                            [&socket, buffer, done, handler](const error_code_t& waited, std::size_t) {
                              if (waited) {
                                handler(waited, done);
                                return;
                              }
                              std::size_t moved = done;
                              error_code_t ec;
                              if (write_now(socket.native_handle(), buffer, moved, ec)) {
                                handler(ec, moved);
                              } else {
                                wait_and_send(socket, buffer, moved, handler);
                              }
                            });
  }

  const boost::asio::const_buffer& buffer_;
};

template <typename Protocol>
class op_connect {
 public:
  explicit op_connect(const typename Protocol::endpoint& peer) : peer_(peer) {}
  template <typename Socket>
  void async_start(Socket& socket, const connect_handler_t& handler) const {
    if (!socket.is_open()) {
      error_code_t ec;
      socket.open(peer_.protocol(), ec);
      if (ec) {
        boost::asio::post(socket.get_executor(), boost::bind(handler, ec));
        return;
      }
    }
    socket.async_connect(peer_, handler);
  }

 private:
  const typename Protocol::endpoint peer_;
};

void set_ec(boost::optional<error_code_t>& slot, const error_code_t& ec, const zero_ref_notifier_t::notify_pair_t&);

// The first of the two handlers of a timed call decides: it stores its code and cancels the other item. A handler
// that finds the other item already cancelled stores its own code unless it was aborted: an operation that
// completed (end of stream, reset) just as the timer fired is never reported as success.
template <typename Item>
void set_ec_and_cancel_item(boost::optional<error_code_t>& slot, const error_code_t& ec, Item& other, bool& cancelled,
                            const zero_ref_notifier_t::notify_pair_t&) {
  slot = ec;
  if (cancelled && ec != boost::asio::error::operation_aborted) return;
  error_code_t ignored;
  other.cancel(ignored);
  cancelled = true;
}

namespace detail {

void run_2_func(boost::function<void()> first, boost::function<void()> second);
// Aborts the process naming the failed check; the handlers' bookkeeping is broken beyond repair.
void check(bool condition, const char* text);
error_code_t result_of(const boost::optional<error_code_t>& ec_op, const boost::optional<error_code_t>& ec_tm,
                       bool use_timer);
void wait_for(zero_ref_notifier_t& notifier, const periodical_func_t& periodical,
              const boost::posix_time::time_duration& period);

template <typename Socket>
boost::asio::io_context& context_of(Socket& socket) {
  return static_cast<boost::asio::io_context&>(
      boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

}  // namespace detail

// Performs op on socket synchronously and leaves its result in ec: the operation's own code, 110 (ETIMEDOUT)
// when the time-out passed first, 125 (operation aborted) when another thread cancelled or closed the socket. A
// special time-out (infinity) uses no timer. periodical, when not empty, runs on the calling thread once per period
// that passes before the call ends; it must not throw.
template <typename Socket, typename Op>
void run_op(error_code_t& ec, Socket& socket, const Op& op, const boost::posix_time::time_duration& timeout,
            const periodical_func_t& periodical, const boost::posix_time::time_duration& period) {
  using boost::placeholders::_1;
  boost::shared_ptr<zero_ref_notifier_t> notifier = zero_ref_notifier_t::create();
  boost::asio::io_context& context = detail::context_of(socket);
  boost::asio::deadline_timer timer(context);
  boost::optional<error_code_t> ec_op;
  boost::optional<error_code_t> ec_tm;
  bool cancelled = false;
  const bool use_timer = !timeout.is_special();
  boost::optional<boost::asio::io_context::strand> strand;
  if (use_timer) {
    // Every handler copy made here is gone at the end of this block, so only the queued ones hold the notifier.
    timer.expires_at(boost::posix_time::microsec_clock::universal_time() + timeout);
    strand.emplace(context);
    auto timer_handler =
        strand->wrap(boost::bind(&set_ec_and_cancel_item<Socket>, boost::ref(ec_tm), _1, boost::ref(socket),
                                 boost::ref(cancelled), notifier->get_notify_pair()));
    auto op_handler =
        strand->wrap(boost::bind(&set_ec_and_cancel_item<boost::asio::deadline_timer>, boost::ref(ec_op), _1,
                                 boost::ref(timer), boost::ref(cancelled), notifier->get_notify_pair()));
    boost::function<void()> arm = [&timer, timer_handler]() { timer.async_wait(timer_handler); };
    boost::function<void()> start = [&op, &socket, op_handler]() { op.async_start(socket, op_handler); };
    strand->post(boost::bind(&detail::run_2_func, arm, start));
  } else {
    op.async_start(socket, boost::bind(&set_ec, boost::ref(ec_op), _1, notifier->get_notify_pair()));
  }
  detail::wait_for(*notifier, periodical, period);
  detail::check(static_cast<bool>(ec_op), "ec_op");
  detail::check(!use_timer || ec_tm, "!use_timer || ec_tm");
  ec = detail::result_of(ec_op, ec_tm, use_timer);
}

}  // namespace asio_sync

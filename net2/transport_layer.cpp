#include "net2/transport_layer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/make_shared_array.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "ipc/qu_exception.h"
#include "ipc/qu_passed_descriptors.h"
#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "kern/report.h"
#include "net2/detail/assert.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "net2/detail/weak_binder.h"

namespace net2 {

namespace {

typedef boost::weak_ptr<transport_layer_events> weak_sink_t;
typedef boost::system::error_code error_code_t;

const char unbounded[] = "<unbounded>";

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// Raises on_disconnected on a sink that may be gone; the sink's failure is logged and swallowed, since this runs
// inside a destructor.
void raise_disconnected(const weak_sink_t& events) {
  const boost::shared_ptr<transport_layer_events> sink = events.lock();
  if (!sink) return;
  try {
    sink->on_disconnected();
  } catch (...) {
    report_caught_exception(1, "[Layer/Transport] User on disconnect callback failed because of %s");
  }
}

std::string format_remote(const boost::asio::ip::tcp::endpoint& endpoint, bool protocol, bool resolve, bool port) {
  return detail::ip::format_endpoint(endpoint, protocol, resolve, port);
}

std::string format_remote(const boost::asio::local::stream_protocol::endpoint& endpoint, bool protocol, bool resolve,
                          bool port) {
  return detail::unx::format_endpoint(endpoint, protocol, resolve, port);
}

std::chrono::microseconds as_steady(const boost::posix_time::time_duration& duration) {
  return std::chrono::microseconds(duration.total_microseconds());
}

// Options every connection the agent makes sets: TCP_NODELAY so that small commands leave at once, SO_KEEPALIVE
// so that a dead peer is noticed even without an idle limit. Unix stream sockets take neither.
void set_stream_options(boost::asio::ip::tcp::socket& socket, error_code_t& error) {
  socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
  if (!error) socket.set_option(boost::asio::socket_base::keep_alive(true), error);
}

void set_stream_options(boost::asio::local::stream_protocol::socket&, error_code_t& error) { error.clear(); }

// Whoever listens at a unx/ server's path is the server the agent logs in at, whose commands run programs as the
// agent's user; any local user may bind that path first when nothing is there (the default is in /tmp). So the
// connection is taken only when the listener's user is root or the agent's own, and is otherwise a failed connect,
// before anything is read or sent on it. Once an attempt: a failed attempt is retried 30 s later.
error_code_t check_server_user(boost::asio::ip::tcp::socket&, const std::string&) { return error_code_t(); }

error_code_t check_server_user(boost::asio::local::stream_protocol::socket& socket, const std::string& name) {
  const uid_t user = detail::unx::peer_user(socket.native_handle());
  if (detail::unx::may_serve_the_agent(user)) return error_code_t();
  if (enabled(1)) {
    if_logger_t::Log->error("[Layer/Transport] %s: Refused as the central server: its socket is user %ld's, neither "
                            "root's nor the agent's own",
                            name.c_str(), user == static_cast<uid_t>(-1) ? -1L : static_cast<long>(user));
  }
  return error_code_t(EACCES, boost::system::system_category());
}

// Whoever binds a unix: server's path is the agent's peer (its default is in /tmp), and a descriptor it passed
// would reach the agent's threads: so the socket refuses them before it connects, or, where the kernel cannot
// refuse them (takes_passed), its reads take them for the closer and its close goes through the closer too.
error_code_t refuse_passed_descriptors(boost::asio::ip::tcp::socket&, const boost::asio::ip::tcp&, bool& takes_passed) {
  takes_passed = false;
  return error_code_t();
}

error_code_t refuse_passed_descriptors(boost::asio::local::stream_protocol::socket& socket,
                                       const boost::asio::local::stream_protocol& protocol, bool& takes_passed) {
  error_code_t error;
  if (!socket.is_open()) socket.open(protocol, error);
  if (error) return error;
  try {
    takes_passed = !quelt::ipc::RefusePassedDescriptors(socket.native_handle());
  } catch (const quelt::base::QuSystemError& failure) {
    return error_code_t(failure.Errno(), boost::system::system_category());
  }
  return error_code_t();
}

}  // namespace

// ---- back ends ----

class transport_layer::impl_iface {
 public:
  virtual ~impl_iface() = default;
  // Takes over every request of the queue (leaving it empty); runs the completion once all are written.
  // The completion is taken over (left empty).
  virtual void async_send(request_queue& data, boost::function<void()>& completion) = 0;
  virtual std::string get_name() = 0;
  virtual std::string get_name(bool protocol, bool resolve, bool port) = 0;
  virtual void set_idle_timeout(const boost::posix_time::time_duration& timeout) = 0;
  virtual void resume_reading() = 0;
  // Hands out the four counters and resets them.
  virtual void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) = 0;
};

namespace {

enum counter_t { completed_reads, completed_sends, failed_reads, failed_sends, counter_count };

// The stream back end for TCP and Unix stream sockets. Its completions hold it only weakly; a completion that
// runs keeps it alive, so it is destroyed on the thread that drops the last reference.
template <class protocol_t>
class stream_impl : public transport_layer::impl_iface, public boost::enable_shared_from_this<stream_impl<protocol_t>> {
 public:
  typedef typename protocol_t::socket socket_t;
  typedef typename protocol_t::endpoint endpoint_t;

  stream_impl(const boost::shared_ptr<transport_layer>& parent,
              const boost::shared_ptr<transport_layer::strand_t>& strand, const weak_sink_t& events,
              const transport_layer_options& options, const boost::posix_time::time_duration& idle_timeout)
      : parent_(parent),
        strand_(strand),
        events_(events),
        read_size_(options.read_buffer_size),
        idle_timeout_(idle_timeout),
        post_send_completion_(options.post_send_completion),
        timer_(strand->context()) {}

  ~stream_impl() override {
    if (socket_ && socket_->is_open()) {
      if (connected_) raise_disconnected(events_);
      timer_.cancel();
      close_on_strand();
    }
    if (enabled(12)) if_logger_t::Log->debug3("[Layer/Transport] %s: dead", name_.c_str());
  }

  void async_connect(const endpoint_t& endpoint) {
    KERN_CATCH_POINT();
    name_ = format_remote(endpoint, true, false, true);
    if (!socket_) socket_ = boost::make_shared<socket_t>(strand_->context());
    const error_code_t refused = refuse_passed_descriptors(*socket_, endpoint.protocol(), takes_passed_);
    if (refused) {
      const auto failed = sys::detail::bind_weak(&stream_impl::connect_done, this->shared_from_this());
      boost::asio::post(*strand_, std::bind(failed, refused));
      return;
    }
    socket_->async_connect(endpoint,
                           boost::asio::bind_executor(*strand_, sys::detail::bind_weak(&stream_impl::connect_done,
                                                                                        this->shared_from_this())));
  }

  void attach(const boost::shared_ptr<socket_t>& socket) {
    KERN_CATCH_POINT();
    socket_ = socket;
    const error_code_t refused =
        refuse_passed_descriptors(*socket_, socket_->local_endpoint().protocol(), takes_passed_);
    if (refused) throw boost::system::system_error(refused, "set_option");
    name_ = format_remote(socket_->remote_endpoint(), true, false, true);
    connected_ = true;
    start_timer_if_need();
    start_async_read();
  }

  void async_send(request_queue& data, boost::function<void()>& completion) override {
    KERN_CATCH_POINT();
    send_handler_t done{this->weak_from_this(), socket_, boost::function<void()>(), std::move(data)};
    done.completion.swap(completion);
    // A queue of one request, what a paced batch usually is, needs no buffer vector (nor the write's copy of it).
    if (!done.queue.empty() && &done.queue.front() == &done.queue.back()) {
      const boost::asio::const_buffer bytes = done.queue.front();
      boost::asio::async_write(*socket_, bytes, boost::asio::bind_executor(*strand_, std::move(done)));
      return;
    }
    std::vector<boost::asio::const_buffer> buffers;
    for (const request_queue::request& r : done.queue) buffers.push_back(r);
    boost::asio::async_write(*socket_, buffers, boost::asio::bind_executor(*strand_, std::move(done)));
  }

  std::string get_name() override { return name_; }

  std::string get_name(bool protocol, bool resolve, bool port) override {
    KERN_CATCH_POINT();
    std::string text;
    if (try_format(protocol, resolve, port, text)) return text;
    if (resolve && try_format(protocol, false, port, text)) return text;
    return "<bad_endpoint>";
  }

  void set_idle_timeout(const boost::posix_time::time_duration& timeout) override {
    KERN_CATCH_POINT();
    boost::asio::post(*strand_, std::bind(sys::detail::bind_weak(&stream_impl::set_idle_timeout_int,
                                                                 this->shared_from_this()),
                                          timeout));
  }

  void resume_reading() override {
    KERN_CATCH_POINT();
    boost::asio::post(*strand_, sys::detail::bind_weak(&stream_impl::resume_on_strand, this->shared_from_this()));
  }

  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_r, uint32_t& failed_s) override {
    reads = counters_[completed_reads].exchange(0);
    sends = counters_[completed_sends].exchange(0);
    failed_r = counters_[failed_reads].exchange(0);
    failed_s = counters_[failed_sends].exchange(0);
  }

 private:
  typedef boost::asio::socket_base socket_base_t;

  bool try_format(bool protocol, bool resolve, bool port, std::string& text) {
    try {
      text = format_remote(socket_->remote_endpoint(), protocol, resolve, port);
      return true;
    } catch (...) {
      report_caught_exception(5, "Cannot format endpoint because of %s");
      return false;
    }
  }

  void connect_done(const error_code_t& result) {
    KERN_CATCH_POINT();
    error_code_t error = result;
    if (!error) set_stream_options(*socket_, error);
    if (!error) error = check_server_user(*socket_, name_);
    if (error) {
      if (enabled(12)) {
        if_logger_t::Log->debug3("[Layer/Transport] %s: Async connect failed because of %s", name_.c_str(),
                                 error.message().c_str());
      }
      // A connection without its options, or to another user's unix server, is a failed connect: closed now, so
      // nothing follows it; whatever that user's server passed with its first bytes goes to the closer.
      shut(*socket_, takes_passed_);
    } else {
      connected_ = true;
      start_timer_if_need();
      start_async_read();
    }
    if (const boost::shared_ptr<transport_layer_events> sink = events_.lock()) sink->on_connected(error);
  }

  void start_async_read() { start_async_read(boost::make_shared_noinit<char[]>(read_size_)); }

  // Buffer and count in one allocation; the request shares it without copying.
  void start_async_read(const boost::shared_ptr<char[]>& buffer) {
    KERN_CATCH_POINT();
    if (takes_passed_) {
      socket_->async_wait(socket_t::wait_read,
                          boost::asio::bind_executor(*strand_, sys::detail::bind_weak(&stream_impl::readable,
                                                                                       this->shared_from_this(),
                                                                                       buffer)));
      return;
    }
    socket_->async_read_some(
        boost::asio::buffer(buffer.get(), read_size_),
        boost::asio::bind_executor(*strand_, sys::detail::bind_weak(&stream_impl::read_done, this->shared_from_this(),
                                                                     buffer)));
  }

  // The read of a socket whose reads take passed descriptors: done here, once the socket polls readable.
  void readable(const boost::shared_ptr<char[]>& buffer, const error_code_t& error) {
    KERN_CATCH_POINT();
    if (error) {
      read_done(buffer, error, 0);
      return;
    }
    const ssize_t got = receive(buffer.get());
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      start_async_read(buffer);
      return;
    }
    if (got < 0) {
      read_done(buffer, error_code_t(errno, boost::system::system_category()), 0);
      return;
    }
    read_done(buffer, got == 0 ? error_code_t(boost::asio::error::eof) : error_code_t(), static_cast<size_t>(got));
  }

  // What the socket holds now, without waiting. ReceiveTaking's own failures (ENOBUFS, EMFILE) end the connection
  // as a broken peer.
  ssize_t receive(char* into) {
    if (takes_passed_) return quelt::ipc::ReceiveTaking(socket_->native_handle(), into, read_size_, MSG_DONTWAIT);
    return ::recv(socket_->native_handle(), into, read_size_, MSG_DONTWAIT);
  }

  // A read that has completed, as read_done receives it.
  struct finished_read_t {
    boost::shared_ptr<char[]> buffer;
    error_code_t error;
    size_t count;
  };

  void read_done(const boost::shared_ptr<char[]>& buffer, const error_code_t& error, size_t count) {
    KERN_CATCH_POINT();
    finished_read_t read{buffer, error, count};
    unsigned block = 1;
    while (handle_read(read, block < blocks_per_completion && read.count == read_size_)) ++block;
  }

  // Up to this many blocks are taken in one run of a read completion while the socket already holds more. Going
  // through the io_service for each block would poll its reactor once per block, a system call as costly as the
  // read itself; the bound keeps the io_service's other handlers from waiting longer than for that many blocks.
  // Only a read that filled its buffer suggests more is waiting: after a shorter one, as after a command of a
  // request and answer exchange, trying at once would mostly cost a read that finds nothing.
  static constexpr unsigned blocks_per_completion = 16;

  // Delivers one finished read, the next read started first. With `read_on`, the next read is tried at once: when
  // the socket already had a result for it, `read` becomes that result and the return is true, unless the layer
  // has dropped this back end meanwhile. Otherwise the next read is left to the reactor.
  bool handle_read(finished_read_t& read, bool read_on) {
    if (read.error) {
      if (enabled(12)) {
        if_logger_t::Log->debug3("[Layer/Transport] %s: Read operation failed because of %s (%d)", name_.c_str(),
                                 read.error.message().c_str(), read.error.value());
      }
      if (read.error != boost::asio::error::eof) ++counters_[failed_reads];
      forget_self_in_parent();
      return false;
    }
    request_queue data = request_queue::request::create_sptr(boost::shared_ptr<void>(read.buffer, read.buffer.get()),
                                                             read.count, request_queue::callback_t());
    start_timer_if_need();
    bool next = false;
    if (!may_read()) {
      held_back_ = true;
    } else if (read_on) {
      next = read_at_once(read);
    } else {
      start_async_read();
    }
    ++counters_[completed_reads];
    deliver(data);
    return next && still_installed();
  }

  // Reads what the socket holds now into a new buffer. Nothing there: the buffer goes to an asynchronous read and
  // the return is false.
  bool read_at_once(finished_read_t& read) {
    boost::shared_ptr<char[]> buffer = boost::make_shared_noinit<char[]>(read_size_);
    const ssize_t got = receive(buffer.get());
    const int failure = got < 0 ? errno : 0;
    if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) {
      start_async_read(buffer);
      return false;
    }
    read.buffer = std::move(buffer);
    read.count = got > 0 ? static_cast<size_t>(got) : 0;
    if (failure != 0) {
      read.error = error_code_t(failure, boost::system::system_category());
    } else if (got == 0) {
      read.error = boost::asio::error::eof;
    }
    return true;
  }

  void deliver(request_queue& data) {
    const boost::shared_ptr<transport_layer_events> sink = events_.lock();
    if (!sink) return;
    try {
      sink->on_data_arrived(data);
    } catch (...) {
      if (enabled(8)) {
        if_logger_t::Log->trace3(
            "[Layer/Transport] %s: Init disconnect because user`s on_data_arrived handler raised exception",
            name_.c_str());
      }
      forget_self_in_parent();
      throw;
    }
  }

  bool may_read() const {
    const boost::shared_ptr<transport_layer_events> sink = events_.lock();
    return !sink || sink->may_read();
  }

  void resume_on_strand() {
    KERN_CATCH_POINT();
    if (!held_back_ || !may_read()) return;
    held_back_ = false;
    // The time reading was held back for the sink is not the peer's silence: the idle limit counts from here.
    start_timer_if_need();
    start_async_read();
  }

  bool still_installed() const {
    const boost::shared_ptr<transport_layer> parent = parent_.lock();
    return parent && parent->holds(this);
  }

  // The socket goes when its last holder does: a write's step left queued when the back end was dropped holds it,
  // so it finds it closed or open, never freed, and the close runs on the strand, where those steps run. The close
  // holds the socket only weakly: it may be queued while the io_service is being destroyed, after the socket
  // service is gone, and must not be what destroys the socket then.
  void close_on_strand() {
    const boost::weak_ptr<socket_t> weak_socket = socket_;
    const bool takes_passed = takes_passed_;
    boost::asio::dispatch(*strand_, [weak_socket, takes_passed] {
      if (const boost::shared_ptr<socket_t> socket = weak_socket.lock()) shut(*socket, takes_passed);
    });
  }

  // On the strand.
  static void shut(socket_t& socket, bool takes_passed) {
    error_code_t ignored;
    socket.shutdown(socket_base_t::shutdown_both, ignored);
    if (takes_passed) {
      const int descriptor = socket.release(ignored);
      if (!ignored) quelt::ipc::CloseTaking(descriptor);
    }
    socket.close(ignored);
  }

  // The write's handler, run on the strand with every step of the write. It owns the queue, so the bytes live as
  // long as the write may read them (the requests themselves never move), and the socket the steps write on; it
  // holds the back end only weakly. The operation moves it several times: the completion should move cheaply (the
  // transformation layer's does, as a pointer).
  struct send_handler_t {
    boost::weak_ptr<stream_impl> self;
    boost::shared_ptr<socket_t> socket;
    boost::function<void()> completion;
    request_queue queue;

    void operator()(const error_code_t& error, size_t) {
      if (const boost::shared_ptr<stream_impl> impl = self.lock()) impl->send_done(completion, queue, error);
    }
  };

  void send_done(const boost::function<void()>& completion, request_queue& queue, const error_code_t& error) {
    KERN_CATCH_POINT();
    if (error) {
      if (enabled(12)) {
        if_logger_t::Log->debug3("[Layer/Transport] %s: Send operation failed because of %s (%d)", name_.c_str(),
                                 error.message().c_str(), error.value());
      }
      ++counters_[failed_sends];
      forget_self_in_parent();
      return;
    }
    ++counters_[completed_sends];
    for (request_queue::request& r : queue) r.mark_as_send();
    queue.clear();
    if (!completion) return;
    if (!post_send_completion_) {
      call_completion(completion);
      return;
    }
    boost::asio::post(*strand_, std::bind(sys::detail::bind_weak(&stream_impl::call_completion,
                                                                 this->shared_from_this()),
                                          completion));
  }

  void call_completion(const boost::function<void()>& completion) {
    KERN_CATCH_POINT();
    completion();
  }

  // On the strand, like every other user of the timer. Moves the deadline to the idle time-out from now; the wait
  // is armed only when none is pending, so an arrival costs no timer cancellation: a wait that ends before the
  // deadline simply waits again for the rest.
  void start_timer_if_need() {
    KERN_CATCH_POINT();
    if (idle_timeout_.is_pos_infinity()) return;
    deadline_ = std::chrono::steady_clock::now() + as_steady(idle_timeout_);
    if (!waiting_) arm_timer();
  }

  void arm_timer() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(boost::asio::bind_executor(
        *strand_, sys::detail::bind_weak(&stream_impl::timeout_occurs, this->shared_from_this())));
  }

  void set_idle_timeout_int(const boost::posix_time::time_duration& timeout) {
    KERN_CATCH_POINT();
    const size_t cancelled = timer_.cancel();
    waiting_ = false;
    const bool rearm = cancelled > 0 || !idle_timeout_.is_pos_infinity();
    idle_timeout_ = timeout;
    if (rearm) start_timer_if_need();
    if (enabled(8)) {
      if_logger_t::Log->trace3("[Layer/Transport] %s: New idle timeout set to %s", name_.c_str(),
                               boost::posix_time::to_simple_string(timeout).c_str());
    }
  }

  void timeout_occurs(const error_code_t& error) {
    KERN_CATCH_POINT();
    if (error == boost::asio::error::operation_aborted) return;
    waiting_ = false;
    if (error) {
      if (enabled(12)) {
        if_logger_t::Log->debug3("[Layer/Transport] %s: Timer operation failed because of %s", name_.c_str(),
                                 error.message().c_str());
      }
    } else {
      if (idle_timeout_.is_pos_infinity()) return;
      if (std::chrono::steady_clock::now() < deadline_) {
        arm_timer();
        return;
      }
      if (enabled(12)) if_logger_t::Log->debug3("[Layer/Transport] %s: Timeout occurred, disconnect", name_.c_str());
      if (held_back_ && enabled(2)) {
        if_logger_t::Log->warning("[Layer/Transport] %s: Nothing read for %s while the peer reads nothing of ours, "
                                  "disconnect",
                                  name_.c_str(), boost::posix_time::to_simple_string(idle_timeout_).c_str());
      }
    }
    forget_self_in_parent();
  }

  void forget_self_in_parent() {
    KERN_CATCH_POINT();
    if (const boost::shared_ptr<transport_layer> parent = parent_.lock()) parent->disconnect();
  }

  const boost::weak_ptr<transport_layer> parent_;
  boost::shared_ptr<socket_t> socket_;
  const boost::shared_ptr<transport_layer::strand_t> strand_;
  const weak_sink_t events_;
  const uint32_t read_size_;
  boost::posix_time::time_duration idle_timeout_;  // on the strand
  const bool post_send_completion_;
  std::string name_;  // set before any completion can run, then only read
  bool takes_passed_ = false;  // the same: a unix socket whose reads and close take passed descriptors
  boost::asio::steady_timer timer_;  // on the strand
  std::chrono::steady_clock::time_point deadline_;  // on the strand
  bool waiting_ = false;                            // on the strand: a wait is pending
  bool held_back_ = false;                          // on the strand: reading waits for resume_reading
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> counters_[counter_count] = {};
};

// The in-process loop: every queue sent is delivered back as arrived data through the io_service.
class loop_impl : public transport_layer::impl_iface, public boost::enable_shared_from_this<loop_impl> {
 public:
  loop_impl(boost::asio::io_service& io_service, const weak_sink_t& events)
      : io_service_(io_service), events_(events) {}

  ~loop_impl() override { raise_disconnected(events_); }

  void async_connect() {
    KERN_CATCH_POINT();
    const weak_sink_t events = events_;
    boost::asio::post(io_service_, [events] {
      if (const boost::shared_ptr<transport_layer_events> sink = events.lock()) sink->on_connected(error_code_t());
    });
  }

  // The copy is made before the completion runs, so the caller may reuse its buffers at once.
  void async_send(request_queue& data, boost::function<void()>& completion) override {
    KERN_CATCH_POINT();
    const boost::shared_ptr<request_queue> copy = boost::make_shared<request_queue>(data.clone());
    for (request_queue::request& r : data) r.mark_as_send();
    const boost::shared_ptr<loop_impl> self = shared_from_this();
    boost::asio::post(io_service_, [self, copy] { self->post_handler(copy); });
    data.clear();
    if (completion) completion();
  }

  std::string get_name() override { return "loop"; }
  std::string get_name(bool, bool, bool) override { return "loop"; }

  void set_idle_timeout(const boost::posix_time::time_duration&) override {
    NET2_ASSERT(false, "Timeout feature is not implemented for application loop");
  }

  // The loop delivers what is sent and never reads.
  void resume_reading() override {}

  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_r, uint32_t& failed_s) override {
    reads = sends = deliveries_.exchange(0);
    failed_r = failed_s = 0;
  }

 private:
  void post_handler(const boost::shared_ptr<request_queue>& copy) {
    KERN_CATCH_POINT();
    ++deliveries_;
    if (const boost::shared_ptr<transport_layer_events> sink = events_.lock()) sink->on_data_arrived(*copy);
  }

  boost::asio::io_service& io_service_;
  const weak_sink_t events_;
  std::atomic<uint32_t> deliveries_{0};
};

// Sends run under their callers' locks (a command machine's, a filter change's). A back end whose last reference
// goes on a thread inside a send is destroyed afterwards on the strand, so that its on_disconnected runs under none
// of them; anywhere else it is destroyed at once, by whoever let it go.
thread_local unsigned sends_on_this_thread = 0;

class send_scope_t {
 public:
  send_scope_t() { ++sends_on_this_thread; }
  ~send_scope_t() { --sends_on_this_thread; }
  send_scope_t(const send_scope_t&) = delete;
  send_scope_t& operator=(const send_scope_t&) = delete;
};

struct backend_deleter_t {
  boost::shared_ptr<transport_layer::strand_t> strand;

  void operator()(transport_layer::impl_iface* backend) const {
    if (sends_on_this_thread == 0) {
      delete backend;
      return;
    }
    std::shared_ptr<transport_layer::impl_iface> doomed(backend);
    boost::asio::post(*strand, [doomed]() mutable { doomed.reset(); });
  }
};

}  // namespace

// ---- layer ----

transport_layer::transport_layer(boost::asio::io_service& io_service, const transport_layer_options& options)
    : io_service_(io_service),
      strand_(boost::make_shared<strand_t>(io_service)),
      options_(options),
      idle_timeout_(options.idle_timeout) {}

transport_layer::~transport_layer() {
  boost::shared_ptr<impl_iface> old;  // released after the lock
  boost::recursive_mutex::scoped_lock lock(mutex_);
  old = boost::atomic_exchange(&backend_, boost::shared_ptr<impl_iface>());
}

boost::shared_ptr<transport_layer> transport_layer::create(boost::asio::io_service& io_service,
                                                           const transport_layer_options& options) {
  KERN_CATCH_POINT();
  if (options.read_buffer_size == 0) {
    KERN_RAISE(BUG_exception, "read buffer size of the transport layer cannot be zero");
  }
  return boost::shared_ptr<transport_layer>(new transport_layer(io_service, options));
}

void transport_layer::set_events(const boost::shared_ptr<transport_layer_events>& events) {
  boost::recursive_mutex::scoped_lock lock(mutex_);
  events_ = events;
}

boost::shared_ptr<transport_layer::impl_iface> transport_layer::install(const boost::shared_ptr<impl_iface>& backend) {
  // Collected first, so that a replaced connection's traffic stays in the totals.
  update_stat();
  return boost::atomic_exchange(&backend_, backend);
}

// The new back end starts under the lock; the old one is released after it, so that its on_disconnected runs under
// no lock of this layer and may connect again, replacing the new one.
template <class endpoint_t>
void transport_layer::connect_endpoint(const endpoint_t& endpoint) {
  typedef typename endpoint_t::protocol_type protocol_t;
  boost::shared_ptr<impl_iface> old;
  boost::recursive_mutex::scoped_lock lock(mutex_);
  const boost::shared_ptr<stream_impl<protocol_t>> backend(
      new stream_impl<protocol_t>(shared_from_this(), strand_, events_, options_, idle_timeout_),
      backend_deleter_t{strand_});
  old = install(backend);
  backend->async_connect(endpoint);
}

template <class socket_t>
void transport_layer::attach_socket(const boost::shared_ptr<socket_t>& socket) {
  typedef typename socket_t::protocol_type protocol_t;
  boost::shared_ptr<impl_iface> old;
  boost::recursive_mutex::scoped_lock lock(mutex_);
  const boost::shared_ptr<stream_impl<protocol_t>> backend(
      new stream_impl<protocol_t>(shared_from_this(), strand_, events_, options_, idle_timeout_),
      backend_deleter_t{strand_});
  old = install(backend);
  backend->attach(socket);
}

void transport_layer::async_connect(const detail::stream_endpoints_variant& endpoint) {
  KERN_CATCH_POINT();
  if (const auto* tcp = boost::get<detail::tcp_endpoint_t>(&endpoint)) {
    connect_endpoint(*tcp);
  } else {
    connect_endpoint(boost::get<detail::unx_endpoint_t>(endpoint));
  }
}

void transport_layer::attach(const stream_socket_ptrs_variant& socket) {
  KERN_CATCH_POINT();
  typedef boost::shared_ptr<boost::asio::ip::tcp::socket> tcp_ptr_t;
  typedef boost::shared_ptr<boost::asio::local::stream_protocol::socket> unx_ptr_t;
  if (const tcp_ptr_t* tcp = boost::get<tcp_ptr_t>(&socket)) {
    attach_socket(*tcp);
  } else {
    attach_socket(boost::get<unx_ptr_t>(socket));
  }
}

void transport_layer::async_connect_loop() {
  KERN_CATCH_POINT();
  boost::shared_ptr<impl_iface> old;
  boost::recursive_mutex::scoped_lock lock(mutex_);
  const boost::shared_ptr<loop_impl> backend(new loop_impl(io_service_, events_), backend_deleter_t{strand_});
  old = install(backend);
  backend->async_connect();
}

boost::shared_ptr<transport_layer::impl_iface> transport_layer::current_backend() {
  return boost::atomic_load(&backend_);
}

bool transport_layer::holds(const impl_iface* backend) { return current_backend().get() == backend; }

bool transport_layer::async_send(request_queue data, boost::function<void()> completion) {
  KERN_CATCH_POINT();
  const send_scope_t in_send;
  // Released inside the scope: when the back end was dropped meanwhile, this may be its last reference.
  const boost::shared_ptr<impl_iface> backend = current_backend();
  if (!backend) return false;
  backend->async_send(data, completion);
  return true;
}

void transport_layer::resume_reading() {
  KERN_CATCH_POINT();
  // Called where sends are: the back end may be let go here too.
  const send_scope_t in_send;
  const boost::shared_ptr<impl_iface> backend = current_backend();
  if (backend) backend->resume_reading();
}

void transport_layer::disconnect() {
  KERN_CATCH_POINT();
  boost::shared_ptr<impl_iface> old;  // released after the lock
  boost::recursive_mutex::scoped_lock lock(mutex_);
  update_stat();
  old = boost::atomic_exchange(&backend_, boost::shared_ptr<impl_iface>());
}

void transport_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  KERN_CATCH_POINT();
  boost::shared_ptr<impl_iface> backend;
  {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    idle_timeout_ = timeout;
    backend = backend_;
  }
  if (backend) backend->set_idle_timeout(timeout);
}

std::string transport_layer::get_name() {
  KERN_CATCH_POINT();
  const boost::shared_ptr<impl_iface> backend = current_backend();
  return backend ? backend->get_name() : unbounded;
}

std::string transport_layer::get_name(bool protocol, bool resolve, bool port) {
  KERN_CATCH_POINT();
  const boost::shared_ptr<impl_iface> backend = current_backend();
  return backend ? backend->get_name(protocol, resolve, port) : unbounded;
}

void transport_layer::update_stat() const {
  if (!backend_) return;
  uint32_t counts[4];
  backend_->get_stat(counts[0], counts[1], counts[2], counts[3]);
  for (int i = 0; i < 4; ++i) totals_[i] += counts[i];
}

void transport_layer::get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_r, uint32_t& failed_s) const {
  KERN_CATCH_POINT();
  boost::recursive_mutex::scoped_lock lock(mutex_);
  update_stat();
  reads = totals_[0];
  sends = totals_[1];
  failed_r = totals_[2];
  failed_s = totals_[3];
}

}  // namespace net2

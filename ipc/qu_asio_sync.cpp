/*
 * Runs an io_service on a thread of its own and lets a calling thread block until that thread is
 * done with the handlers of a call. A handler stores its code in a slot owned by the caller, and
 * the caller wakes when the last copy of the notify pointer is destroyed, after which result_of
 * picks the code to report. The direct read and write attempts bypass the runner thread and leave
 * what they cannot settle to a waited operation.
 */
#include "ipc/qu_asio_sync.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ipc/qu_passed_descriptors.h"

namespace quelt {
namespace ipc {

// The work guard is made before the thread starts; without it run() could find nothing to do and
// return at once.
io_service_runner_t::io_service_runner_t()
    : work_(new boost::asio::io_service::work(io_service_)),
      thread_(boost::bind(&boost::asio::io_service::run, &io_service_)) {}

boost::shared_ptr<io_service_runner_t> io_service_runner_t::create() {
  return boost::shared_ptr<io_service_runner_t>(new io_service_runner_t, &io_service_runner_t::destroy);
}

// Dropping the guard lets run() return, and the join must come before the delete because the
// thread still uses io_service_. The last pointer must be released on another thread, as a thread
// cannot join itself.
void io_service_runner_t::destroy(io_service_runner_t* runner) {
  if (runner == nullptr) return;
  runner->work_.reset();
  runner->thread_.join();
  delete runner;
}

}  // namespace ipc
}  // namespace quelt

namespace asio_sync {

void zero_ref_notifier_t::notify_data_t::notify(notify_data_t* data) {
  // Setting the flag under the mutex keeps a waiter from missing it between its check and its
  // wait.
  boost::lock_guard<boost::mutex> lock(data->mutex);
  data->notified = true;
  data->condition.notify_all();
}

zero_ref_notifier_t::zero_ref_notifier_t() : notify_(&data_, &notify_data_t::notify) {}

boost::shared_ptr<zero_ref_notifier_t> zero_ref_notifier_t::create() {
  return boost::shared_ptr<zero_ref_notifier_t>(new zero_ref_notifier_t);
}

zero_ref_notifier_t::notify_pair_t zero_ref_notifier_t::get_notify_pair() {
  // The pair also owns the notifier. Its second member is destroyed first, so data_ is still alive
  // when the deleter runs.
  return notify_pair_t(shared_from_this(), notify_);
}

void zero_ref_notifier_t::wait() {
  // While this copy exists the count cannot reach zero, and the wait would never end.
  notify_.reset();
  boost::unique_lock<boost::mutex> lock(data_.mutex);
  while (!data_.notified) data_.condition.wait(lock);
}

bool zero_ref_notifier_t::timed_wait(const boost::posix_time::time_duration& period) {
  notify_.reset();
  boost::unique_lock<boost::mutex> lock(data_.mutex);
  if (data_.notified) return true;
  data_.condition.timed_wait(lock, boost::posix_time::microsec_clock::universal_time() + period);
  return data_.notified;
}

// The unnamed pair is what matters for the waiter: bound into the handler, it holds back the
// wake-up until the handler is destroyed, by which time slot is set.
void set_ec(boost::optional<error_code_t>& slot, const error_code_t& ec, const zero_ref_notifier_t::notify_pair_t&) {
  slot = ec;
}

namespace {

// One transfer step's outcome: true settles the call with ec; false leaves the rest to the waited operation.
bool settle_step(ssize_t moved, bool is_read, std::size_t& done, std::size_t size, error_code_t& ec) {
  // With size 10, a move of 4 sets done to 4 and returns false, so the caller's loop tries again;
  // a further 6 settles the call with success.
  if (moved > 0) {
    done += static_cast<std::size_t>(moved);
    if (done < size) return false;
    ec = error_code_t();
    return true;
  }
  if (moved == 0) {
    if (!is_read) return false;
    ec = boost::asio::error::eof;
    return true;
  }
  const int error = errno;
  // ENOTSOCK is no failure: recv and send refuse a pipe, for example, which the waited operation
  // can still serve.
  if (error == EAGAIN || error == EWOULDBLOCK || error == ENOTSOCK) return false;
  ec = error_code_t(error, boost::system::system_category());
  return true;
}

}  // namespace

bool read_now(int descriptor, const boost::asio::mutable_buffer& buffer, std::size_t& done, error_code_t& ec,
              bool take_passed) {
  if (descriptor == -1) return false;
  char* const data = static_cast<char*>(buffer.data());
  for (;;) {
    const ssize_t moved = take_passed
                              ? quelt::ipc::ReceiveTaking(descriptor, data + done, buffer.size() - done, MSG_DONTWAIT)
                              : ::recv(descriptor, data + done, buffer.size() - done, MSG_DONTWAIT);
    // An interrupted call is repeated here, since settle_step would report EINTR as the outcome.
    if (moved < 0 && errno == EINTR) continue;
    if (settle_step(moved, true, done, buffer.size(), ec)) return true;
    // Only a step that moved bytes goes round again. On false, done keeps the progress made, and
    // the waited operation must continue from there.
    if (moved <= 0) return false;
  }
}

bool write_now(int descriptor, const boost::asio::const_buffer& buffer, std::size_t& done, error_code_t& ec) {
  if (descriptor == -1) return false;
  const char* const data = static_cast<const char*>(buffer.data());
  for (;;) {
    const ssize_t moved = ::send(descriptor, data + done, buffer.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (moved < 0 && errno == EINTR) continue;
    if (settle_step(moved, false, done, buffer.size(), ec)) return true;
    if (moved <= 0) return false;
  }
}

bool is_socket(int descriptor) {
  struct stat status;
  return ::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

namespace detail {

// run_op posts this to the strand as one handler, so the timer and the operation are both started
// before either completion can run and cancel the other.
void run_2_func(boost::function<void()> first, boost::function<void()> second) {
  first();
  second();
}

void check(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "qu_asio_sync: assertion failed: %s\n", text);
  std::abort();
}

error_code_t result_of(const boost::optional<error_code_t>& ec_op, const boost::optional<error_code_t>& ec_tm,
                       bool use_timer) {
  // An aborted operation alone does not tell why it ended. If the timer's code is 0 it expired,
  // giving ETIMEDOUT; if the timer was itself aborted, the cancel came from elsewhere and that
  // code is returned.
  if (!use_timer || *ec_op != boost::asio::error::operation_aborted) return *ec_op;
  if (ec_tm->value() != 0) return *ec_tm;
  return error_code_t(ETIMEDOUT, boost::system::system_category());
}

void wait_for(zero_ref_notifier_t& notifier, const periodical_func_t& periodical,
              const boost::posix_time::time_duration& period) {
  if (!periodical) {
    notifier.wait();
    return;
  }
  while (!notifier.timed_wait(period)) periodical();
}

}  // namespace detail
}  // namespace asio_sync

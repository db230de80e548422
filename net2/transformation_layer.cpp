#include "net2/transformation_layer.h"

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "kern/report.h"
#include "net2/detail/assert.h"

namespace net2 {

namespace {

typedef boost::recursive_mutex::scoped_lock out_lock_t;
typedef boost::mutex::scoped_lock lock_t;

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

}  // namespace

transformation_layer::transformation_layer(boost::asio::io_service& io_service,
                                           const transformation_layer_options& options)
    : options_(options), discovery_(discovery_layer::create(io_service, options)) {}

transformation_layer::~transformation_layer() {
  // The column below goes first, so that nothing from it meets the queues while they are dropped.
  discovery_.reset();
  out_after_transforming_.clear();
  in_after_transforming_.clear();
  in_before_transforming_.clear();
}

boost::shared_ptr<transformation_layer> transformation_layer::create(boost::asio::io_service& io_service,
                                                                     const transformation_layer_options& options) {
  KERN_CATCH_POINT();
  const boost::shared_ptr<transformation_layer> layer(new transformation_layer(io_service, options));
  layer->discovery_->set_events(boost::weak_ptr<discovery_layer_events>(layer));
  return layer;
}

void transformation_layer::set_events(const boost::weak_ptr<transformation_layer_events>& events) {
  const std::lock_guard<detail::spin_lock_t> lock(sink_lock_);
  events_ = events;
}

boost::shared_ptr<transformation_layer_events> transformation_layer::sink() const {
  const std::lock_guard<detail::spin_lock_t> lock(sink_lock_);
  return events_.lock();
}

// ---- filter chains ----

void transformation_layer::add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) {
  KERN_CATCH_POINT();
  {
    lock_t lock(in_mutex_);
    in_filters_.push_back(filter);
    ++in_serial_;
  }
  if (enabled(8)) {
    if_logger_t::Log->trace3("[Layer/Transformation] %s: %s added to incoming stream", get_name().c_str(),
                             filter->name());
  }
}

void transformation_layer::add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) {
  KERN_CATCH_POINT();
  out_lock_t lock(out_mutex_);
  out_filters_.push_back(filter);
  if (enabled(8)) {
    if_logger_t::Log->trace3("[Layer/Transformation] %s: %s added to outcoming stream", get_name().c_str(),
                             filter->name());
  }
}

void transformation_layer::pop_incoming_filter() {
  boost::shared_ptr<incoming_filter> removed;
  {
    lock_t lock(in_mutex_);
    if (in_filters_.empty()) return;
    removed = in_filters_.back();
    in_filters_.pop_back();
    ++in_serial_;
  }
  if (enabled(8)) {
    if_logger_t::Log->trace3("[Layer/Transformation] %s: %s removed from incoming stream", get_name().c_str(),
                             removed->name());
  }
}

void transformation_layer::pop_outcoming_filter() {
  KERN_CATCH_POINT();
  out_lock_t lock(out_mutex_);
  if (out_filters_.empty()) return;
  const boost::shared_ptr<outcoming_filter> removed = out_filters_.back();
  out_filters_.pop_back();
  if (enabled(8)) {
    if_logger_t::Log->trace3("[Layer/Transformation] %s: %s removed from outcoming stream", get_name().c_str(),
                             removed->name());
  }
}

void transformation_layer::remove_all_filters() {
  KERN_CATCH_POINT();
  {
    lock_t lock(in_mutex_);
    in_filters_.clear();
    ++in_serial_;
  }
  {
    out_lock_t lock(out_mutex_);
    out_filters_.clear();
  }
  if (enabled(8)) {
    if_logger_t::Log->trace3("[Layer/Transformation] %s: All filter removed from incoming and outcoming streams",
                             get_name().c_str());
  }
}

// ---- sending ----

void transformation_layer::async_send(request_queue data) {
  KERN_CATCH_POINT();
  {
    out_lock_t lock(out_mutex_);
    if (!queue_output(data)) {
      lock.unlock();
      refuse_output();
      return;
    }
  }
  try {
    process_more_requests();
  } catch (...) {
    fail_sending();
    throw;
  }
}

void transformation_layer::async_send_add_filter(request_queue data,
                                                 const boost::shared_ptr<outcoming_filter>& filter) {
  KERN_CATCH_POINT();
  try {
    // Held throughout, so that nothing queued by another thread can slip in before the filter.
    out_lock_t lock(out_mutex_);
    if (!queue_output(data)) {
      lock.unlock();
      refuse_output();
      return;
    }
    process_more_requests();
    if (!in_before_transforming_.empty()) KERN_RAISE(BUG_exception, "too large request before adding outcoming filter");
    add_outcoming_filter(filter);
  } catch (...) {
    fail_sending();
    throw;
  }
}

size_t transformation_layer::backlog() const {
  out_lock_t lock(out_mutex_);
  return backlog_;
}

bool transformation_layer::queue_output(request_queue& data) {
  if (backlog_ > backlog_limit) return false;
  backlog_ += data.data_size();
  in_before_transforming_.push_back(data);
  if (backlog_ > read_hold_mark) reading_held_ = true;
  return true;
}

// Runs where a send does, under whatever locks its caller holds: it drops the connection as a failed send does
// and raises nothing.
void transformation_layer::refuse_output() {
  const size_t pending = backlog();
  if (enabled(1)) {
    if_logger_t::Log->error("[Layer/Transformation] %s: %zu bytes wait to be sent, more than %zu: the peer reads "
                            "nothing, disconnect",
                            get_name().c_str(), pending, backlog_limit);
  }
  fail_sending();
}

request_queue transformation_layer::get_next_request() {
  NET2_ASSERT(!in_before_transforming_.empty(), "!in_before_transforming_.empty()");
  const boost::asio::const_buffer first = in_before_transforming_.front();
  const size_t limit = options_.m_chunk_size;
  if (limit == 0 || (head_offset_ == 0 && first.size() <= limit)) return in_before_transforming_.pop_front();
  if (head_offset_ == 0) {
    // The pieces share the request, so that its bytes outlive a write still reading them after a disconnection
    // dropped the queues; its callback runs when the last of them goes. What stays queued in its place marks it
    // as sent once the batch with its last piece is written.
    const boost::shared_ptr<request_queue> source =
        boost::make_shared<request_queue>(in_before_transforming_.pop_front());
    head_bytes_ = boost::shared_ptr<void>(source, const_cast<void*>(first.data()));
    in_before_transforming_.push_front(
        request_queue::request::create_sptr(head_bytes_, first.size(), [source](bool sent) {
          if (sent) source->front().mark_as_send();
        }));
  }
  const size_t length = std::min(limit, first.size() - head_offset_);
  request_queue piece = request_queue::request::create_sptr(
      boost::shared_ptr<void>(head_bytes_, static_cast<char*>(head_bytes_.get()) + head_offset_), length,
      request_queue::callback_t());
  head_offset_ += length;
  if (head_offset_ == first.size()) {
    // Its last piece is in this batch: it completes with it.
    in_after_transforming_.push_back(in_before_transforming_.pop_front());
    head_offset_ = 0;
    head_bytes_.reset();
  }
  return piece;
}

request_queue transformation_layer::through_later_filters(request_queue data, size_t first) {
  for (size_t i = first; i < out_filters_.size(); ++i) {
    request_queue next = out_filters_[i]->transform(data);
    // What a filter leaves may carry callbacks that an earlier filter moved onto its output: they complete with
    // the batch, not while it is built.
    in_after_transforming_.push_back(data);
    data = std::move(next);
  }
  return data;
}

void transformation_layer::transform_piece(request_queue& piece) {
  request_queue data = out_filters_.front()->transform(piece);
  in_after_transforming_.push_back(piece);
  data = through_later_filters(std::move(data), 1);
  out_size_ += data.data_size();
  out_after_transforming_.push_back(data);
}

void transformation_layer::flush_chain() {
  // Each filter's flush passes every filter after it, so no byte of this batch stays inside the chain.
  request_queue data = out_filters_.front()->flush();
  for (size_t i = 1; i < out_filters_.size(); ++i) {
    request_queue next = out_filters_[i]->transform(data);
    in_after_transforming_.push_back(data);
    next.push_back(out_filters_[i]->flush());
    data = std::move(next);
  }
  out_size_ += data.data_size();
  out_after_transforming_.push_back(data);
}

// Holds the layer weakly, like every completion handed down. Every copy of a weak reference is an atomic update of
// the layer's weak count, and boost::function copies a functor several times while it stores it, and again at
// each move when it keeps it in its own buffer. So the functor is made too large for that buffer and lives on the
// heap, where a move is a pointer move, and it is stored empty and given the layer afterwards.
class transformation_layer::batch_completion_t {
 public:
  explicit batch_completion_t(uint64_t batch) : batch_(batch) {}
  void set_layer(boost::weak_ptr<transformation_layer> layer) { layer_ = std::move(layer); }
  void operator()() const {
    if (const boost::shared_ptr<transformation_layer> layer = layer_.lock()) layer->send_completion_handler(batch_);
  }

 private:
  boost::weak_ptr<transformation_layer> layer_;
  uint64_t batch_;
  [[maybe_unused]] char heap_only_[sizeof(boost::detail::function::function_buffer)] = {};
};

bool transformation_layer::build_batch(batch_t& batch) {
  if (in_flight_ || in_before_transforming_.empty()) return false;
  while (!in_before_transforming_.empty() && (options_.m_chunk_size == 0 || out_size_ < options_.m_chunk_size)) {
    request_queue piece = get_next_request();
    const size_t plain = piece.data_size();
    batch.plain += plain;
    backlog_ -= plain;
    if (!out_filters_.empty()) {
      transform_piece(piece);
      continue;
    }
    out_size_ += piece.data_size();
    out_after_transforming_.push_back(piece);
  }
  if (!out_filters_.empty()) flush_chain();
  if (reading_held_ && backlog_ < read_resume_mark) {
    reading_held_ = false;
    batch.resume_reading = true;
  }
  batch.wire = out_size_;
  in_flight_ = true;
  batch.serial = ++batch_;
  out_size_ = 0;
  batch.bytes = std::move(out_after_transforming_);
  return true;
}

void transformation_layer::hand_down(batch_t& batch) {
  static_assert(!boost::detail::function::function_allows_small_object_optimization<batch_completion_t>::value,
                "a batch completion must move as a pointer");
  boost::weak_ptr<transformation_layer> self = weak_from_this();
  if (self.expired()) throw boost::bad_weak_ptr();
  boost::function<void()> completion = batch_completion_t(batch.serial);
  completion.target<batch_completion_t>()->set_layer(std::move(self));
  if (!discovery_->async_send(std::move(batch.bytes), std::move(completion))) {
    drop_lost_batch(batch.serial);
    return;
  }
  if (batch.resume_reading) discovery_->resume_reading();
  if (const boost::shared_ptr<transformation_layer_events> events = sink()) events->on_data_snd(batch.plain, batch.wire);
}

void transformation_layer::process_more_requests() {
  KERN_CATCH_POINT();
  batch_t batch;
  {
    out_lock_t lock(out_mutex_);
    if (!build_batch(batch)) return;
  }
  hand_down(batch);
}

void transformation_layer::send_completion_handler(uint64_t serial) {
  KERN_CATCH_POINT();
  try {
    complete_batch(serial);
  } catch (...) {
    report_caught_exception(1, [this](const char* error) {
      return "[Layer/Transformation] " + get_name() + ": Cannot process more requests because of " + error;
    });
    fail_sending();
  }
}

void transformation_layer::complete_batch(uint64_t serial) {
  request_queue done;
  batch_t next;
  bool built = false;
  {
    out_lock_t lock(out_mutex_);
    // A batch that a cleanup dropped meanwhile completes nothing.
    if (!in_flight_ || serial != batch_) return;
    in_flight_ = false;
    done = std::move(in_after_transforming_);
    // Without callbacks to run first, the next batch is built under the same hold of the lock.
    if (done.empty()) built = build_batch(next);
  }
  if (built) {
    hand_down(next);
    return;
  }
  if (done.empty()) return;
  for (request_queue::request& r : done) r.mark_as_send();
  done.clear();
  process_more_requests();
}

void transformation_layer::fail_sending() {
  cleanup();
  discovery_->disconnect();
}

void transformation_layer::cleanup() {
  dropped_output_t dropped;
  {
    out_lock_t lock(out_mutex_);
    take_all_output(dropped);
  }
  drop(dropped);
}

// A batch sent between two connections: what it carries cannot be sent any more, and the rest of a request cut
// into pieces must not go out without them. Checked and taken under one hold of the lock, since a cleanup and
// a new connection's batch may have come meanwhile, and that batch is not this one to drop.
void transformation_layer::drop_lost_batch(uint64_t serial) {
  dropped_output_t dropped;
  {
    out_lock_t lock(out_mutex_);
    if (!in_flight_ || serial != batch_) return;
    take_all_output(dropped);
  }
  drop(dropped);
}

void transformation_layer::take_all_output(dropped_output_t& dropped) {
  dropped.resume = reading_held_.exchange(false);
  backlog_ = 0;
  head_offset_ = 0;
  head_bytes_.reset();
  dropped.in_before = std::move(in_before_transforming_);
  dropped.in_after = std::move(in_after_transforming_);
  dropped.out = std::move(out_after_transforming_);
  out_size_ = 0;
  in_flight_ = false;
}

void transformation_layer::drop(dropped_output_t& dropped) {
  dropped.out.clear();
  dropped.in_after.clear();
  dropped.in_before.clear();
  // The connection may be a new one already.
  if (dropped.resume) discovery_->resume_reading();
}

bool transformation_layer::may_read() {
  if (reading_held_) return false;
  const boost::shared_ptr<transformation_layer_events> events = sink();
  return !events || events->may_read();
}

// ---- events from below ----

void transformation_layer::on_connected(const boost::system::error_code& error) {
  if (const boost::shared_ptr<transformation_layer_events> events = sink()) events->on_connected(error);
}

void transformation_layer::on_disconnected() {
  KERN_CATCH_POINT();
  cleanup();
  remove_all_filters();
  if (const boost::shared_ptr<transformation_layer_events> events = sink()) events->on_disconnected();
}

// The incoming chain reads a unit at a time (incoming_filter::transform_unit), so that every byte past the end of
// a unit is still in the form it had before the filter that stopped there; a sink that changes the chain while it
// handles a unit's output leaves in the queue what it has not taken, in the form the old chain gave it. Whatever
// is left goes on through the chain as it stands then, from the filter after the last one it has passed: bytes a
// filter left go before the bytes an earlier filter left, and the sink's leftovers before both.
void transformation_layer::on_data_arrived(request_queue& data) {
  KERN_CATCH_POINT();
  NET2_ASSERT(!data.empty(), "Empty queue from transport layer");
  std::vector<inbound_t> pending;
  pending.push_back(inbound_t{std::move(data), nullptr, true});
  while (!pending.empty()) {
    inbound_t next = std::move(pending.back());
    pending.pop_back();
    if (!deliver(next, pending)) return;
  }
}

namespace {

// The bytes of `data` past its first `skip`, the requests wholly past it moved, a partly skipped one copied.
request_queue bytes_after(request_queue& data, size_t skip) {
  request_queue rest;
  while (!data.empty()) {
    request_queue first = data.pop_front();
    const boost::asio::const_buffer bytes = first.front();
    if (skip >= bytes.size()) {
      skip -= bytes.size();
      continue;
    }
    if (skip != 0) {
      first = request_queue::request::create_cloned(static_cast<const char*>(bytes.data()) + skip,
                                                    bytes.size() - skip, request_queue::callback_t());
      skip = 0;
    }
    rest.push_back(first);
  }
  return rest;
}

}  // namespace

request_queue transformation_layer::through_incoming_chain(inbound_t& in, std::vector<inbound_t>& pending,
                                                           size_t& wire) {
  // The filters run from the last added to the first; `in.after` was passed already.
  size_t next = in_filters_.size();
  for (size_t i = 0; in.after && i < in_filters_.size(); ++i) {
    if (in_filters_[i] == in.after) next = i;
  }
  request_queue current = std::move(in.bytes);
  wire = in.received ? current.data_size() : 0;
  boost::shared_ptr<incoming_filter> passed = in.after;
  bool as_received = in.received;
  while (next-- > 0) {
    const boost::shared_ptr<incoming_filter>& filter = in_filters_[next];
    const size_t size = current.data_size();
    size_t taken = 0;
    request_queue out = filter->transform_unit(current, taken);
    if (as_received) wire = taken;
    if (taken < size) pending.push_back(inbound_t{bytes_after(current, taken), passed, as_received});
    as_received = false;
    passed = filter;
    current = std::move(out);
    if (current.empty()) break;
  }
  return current;
}

bool transformation_layer::deliver(inbound_t& in, std::vector<inbound_t>& pending) {
  size_t wire = 0;
  request_queue plain;
  uint64_t chain = 0;
  boost::shared_ptr<incoming_filter> innermost;
  try {
    lock_t lock(in_mutex_);
    chain = in_serial_;
    if (!in_filters_.empty()) innermost = in_filters_.front();
    plain = through_incoming_chain(in, pending, wire);
  } catch (const incoming_filter_error& e) {
    if (const boost::shared_ptr<transformation_layer_events> events = sink()) events->on_violation(e.what());
    discovery_->disconnect();
    return false;
  }
  if (plain.empty()) return true;
  const size_t delivered = plain.data_size();
  const boost::shared_ptr<transformation_layer_events> events = sink();
  if (!events) return false;
  events->on_data_arrived(plain);
  events->on_data_rcv(wire, delivered);
  if (!plain.empty() && in_serial_ != chain) pending.push_back(inbound_t{std::move(plain), innermost, false});
  return true;
}

}  // namespace net2

/*
 * Turns outgoing commands into numbered requests and feeds incoming bytes to a command parser
 * whose results leave as signals. Sending puts the next number in front of the command, logs its
 * header line and hands the queue to the column below, while raw mode skips numbering, logging and
 * parsing. Received blocks run through the parser under parser_mutex_ until the block ends, the
 * stream breaks or a handler changes the incoming filters, and then the unread rest goes back
 * down. Injected text goes through a temporary second parser, which also takes the body-routing
 * calls while it exists. Connecting and disconnecting reset the parser, and disconnecting also
 * restarts both number counters.
 */
#include "net2/proto/text_protocol_layer.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <cstring>
#include <utility>

#include "kern/callstack.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "net2/detail/assert.h"
#include "net2/proto/text_protocol_layer_cmd_parser.h"
#include "net2/transformation_layer.h"

namespace net2 {
namespace proto {

namespace {

// The logger pointer may be null, so it is tested before its level; callers that return on false
// may then use Log without a check of their own.
bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// The bytes of the queue up to the first CR: the prefix and the header line of a command.
std::string header_line(const request_queue& data) {
  // A header may be spread over several requests, since the number prefix is a request of its own.
  // With "7 " followed by "PING\r\nabc" the result is "7 PING"; without any CR it is the whole
  // queue.
  std::string line;
  for (const request_queue::request& r : data) {
    const boost::asio::const_buffer bytes = r;
    const char* begin = static_cast<const char*>(bytes.data());
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', bytes.size()));
    line.append(begin, cr != nullptr ? static_cast<size_t>(cr - begin) : bytes.size());
    if (cr != nullptr) break;
  }
  return line;
}

// The transformation layer seen through the interface the text protocol layer stands on; everything is passed on
// unchanged.
class transformation_lower_t : public lower_layer_iface {
 public:
  explicit transformation_lower_t(const boost::shared_ptr<transformation_layer>& layer) : layer_(layer) {}

  void set_events(const boost::shared_ptr<transformation_layer_events>& events) override { layer_->set_events(events); }
  void async_send(request_queue data) override { layer_->async_send(std::move(data)); }
  void async_send_add_filter(request_queue data, const boost::shared_ptr<outcoming_filter>& filter) override {
    layer_->async_send_add_filter(std::move(data), filter);
  }
  void async_connect(const std::string& spec) override { layer_->async_connect(spec); }
  void async_connect_current() override { layer_->async_connect_current(); }
  void async_connect_next() override { layer_->async_connect_next(); }
  void attach(const stream_socket_ptrs_variant& socket) override { layer_->attach(socket); }
  void disconnect() override { layer_->disconnect(); }
  void resume_reading() override { layer_->resume_reading(); }
  void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) override {
    layer_->add_incoming_filter(filter);
  }
  void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) override {
    layer_->add_outcoming_filter(filter);
  }
  void pop_incoming_filter() override { layer_->pop_incoming_filter(); }
  void pop_outcoming_filter() override { layer_->pop_outcoming_filter(); }
  void remove_all_filters() override { layer_->remove_all_filters(); }
  void set_idle_timeout(const boost::posix_time::time_duration& timeout) override {
    layer_->set_idle_timeout(timeout);
  }
  void set_explore_settings(const discovery::explorer_settings& settings) override {
    layer_->set_explore_settings(settings);
  }
  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) override {
    layer_->get_stat(reads, sends, failed_reads, failed_sends);
  }
  boost::shared_ptr<strand_t> get_strand() override { return layer_->get_strand(); }
  std::string get_name() override { return layer_->get_name(); }
  std::string get_name(bool protocol, bool resolve, bool port) override {
    return layer_->get_name(protocol, resolve, port);
  }

 private:
  // Owning pointer: the text protocol layer keeps this adapter alive and the adapter keeps the
  // column alive. The way back, through set_events, is weak, so no ownership cycle arises.
  const boost::shared_ptr<transformation_layer> layer_;
};

}  // namespace

boost::shared_ptr<text_protocol_layer> text_protocol_layer::create(boost::asio::io_service& io_service,
                                                                   const text_protocol_layer_options& options) {
  KERN_CATCH_POINT();
  // The same options serve both levels, because text_protocol_layer_options derives from
  // transformation_layer_options.
  return create(boost::make_shared<transformation_lower_t>(transformation_layer::create(io_service, options)),
                options);
}

boost::shared_ptr<text_protocol_layer> text_protocol_layer::create(const boost::shared_ptr<lower_layer_iface>& lower,
                                                                   const text_protocol_layer_options& options) {
  KERN_CATCH_POINT();
  NET2_ASSERT(lower != nullptr, "transformation_layer_");
  // The constructor is private, so make_shared cannot reach it.
  const boost::shared_ptr<text_protocol_layer> layer(new text_protocol_layer(lower, options));
  // Must follow the construction above: the column needs a shared_ptr to the layer, which does not
  // exist while the constructor runs.
  lower->set_events(layer);
  return layer;
}

text_protocol_layer::text_protocol_layer(const boost::shared_ptr<lower_layer_iface>& lower,
                                         const text_protocol_layer_options& options)
    : options_(options),
      lower_(lower),
      cmd_parser_(new cmd_parser(*this, options.seq_numbers, "rcv")),
      rcv_name_(lower->get_name()),
      read_gate_(read_gate::create([weak_lower = boost::weak_ptr<lower_layer_iface>(lower)] {
        // The weak capture keeps the gate's callback from prolonging the column's life; once the
        // column is gone, the callback does nothing.
        if (const boost::shared_ptr<lower_layer_iface> column = weak_lower.lock()) column->resume_reading();
      })) {}

// Defined here, where cmd_parser is a complete type: the unique_ptr members cannot delete it in
// the header, which only declares it.
text_protocol_layer::~text_protocol_layer() = default;

uint32_t text_protocol_layer::async_send(request_queue data) {
  KERN_CATCH_POINT();
  NET2_ASSERT(data.data_size(), "data.data_size()");
  // Raw data needs no number and so no send_mutex_. The 0 returned here is also the first number
  // of a numbered connection, so the result alone does not tell the two apart.
  if (raw_mode_) {
    lower_->async_send(std::move(data));
    return 0;
  }
  // Without the lock, a thread holding number 6 could hand its command down before the thread
  // holding number 5.
  const boost::lock_guard<boost::mutex> lock(send_mutex_);
  const uint32_t number = number_and_log(data);
  lower_->async_send(std::move(data));
  return number;
}

uint32_t text_protocol_layer::async_send_add_filter(request_queue data,
                                                    const boost::shared_ptr<outcoming_filter>& filter) {
  KERN_CATCH_POINT();
  NET2_ASSERT(data.data_size(), "q.data_size()");
  const uint32_t number = raw_mode_ ? 0 : number_and_log(data);
  lower_->async_send_add_filter(std::move(data), filter);
  return number;
}

uint32_t text_protocol_layer::async_send_disable_parser(request_queue data) {
  KERN_CATCH_POINT();
  NET2_ASSERT(data.data_size(), "q.data_size()");
  // The flag is raised before the command is handed down, so its answer cannot reach the parser.
  // exchange returns the old value: only the call that makes the switch goes on to number its
  // command, and later ones send theirs as plain raw data.
  if (raw_mode_.exchange(true)) {
    lower_->async_send(std::move(data));
    return 0;
  }
  // Still numbered although raw mode is already on, since the peer reads this command as an
  // ordinary one.
  const uint32_t number = number_and_log(data);
  log_raw_mode();
  lower_->async_send(std::move(data));
  return number;
}

void text_protocol_layer::disable_parser() {
  KERN_CATCH_POINT();
  raw_mode_ = true;
  log_raw_mode();
}

uint32_t text_protocol_layer::number_and_log(request_queue& data) {
  uint32_t number = 0;
  if (options_.seq_numbers) {
    // fetch_add returns the value before the increment, so the first command after a connection's
    // end gets 0, the next 1. After 4294967295 the counter wraps to 0.
    number = send_seq_.fetch_add(1);
    // Goes in front before the logging below, so that the logged line shows the number too.
    data.push_front(format_seq(number));
  }
  dump_send_cmd(data);
  return number;
}

request_queue text_protocol_layer::format_seq(uint32_t number) {
  // 11 bytes hold the longest prefix: the ten digits of 4294967295 and the space.
  request_queue prefix = request_queue::request::create(11, request_queue::callback_t());
  // The cast relies on create with a size producing a request_with_reserved_size.
  request_with_reserved_size& request = static_cast<request_with_reserved_size&>(prefix.front());
  char* start = static_cast<char*>(static_cast<boost::asio::mutable_buffer>(request).data());
  const size_t digits = print_uint(number, start);
  start[digits] = ' ';
  // Only the bytes written become part of the request: for 42 that is two digits and the space, 3
  // of the 11 reserved.
  request.advance_end(static_cast<long>(digits + 1));
  return prefix;
}

void text_protocol_layer::dump_send_cmd(const request_queue& data) {
  if (!enabled(8)) return;
  // Logs the header line alone, so a command's body stays out of the log.
  if_logger_t::Log->trace3("[Layer/TextProto] %s: snd <%s>", get_name().c_str(), header_line(data).c_str());
}

void text_protocol_layer::log_raw_mode() {
  if (!enabled(8)) return;
  if_logger_t::Log->trace3("[Layer/TextProto] %s: Protocol parser disabled, switch to raw mode", get_name().c_str());
}

void text_protocol_layer::inject_cmd(const std::string& text) {
  KERN_CATCH_POINT();
  // A handler calling this already holds the mutex on the same thread, which works because it is
  // recursive.
  const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
  NET2_ASSERT(!injected_cmd_parser_, "Only one recursive call allowed");
  injected_cmd_parser_.reset(new cmd_parser(*this, false, "inj"));
  // Drops the injected parser on every way out, exceptions included. If it stayed, current_parser
  // would go on choosing it and the next injection would fail the assertion above.
  struct drop_t {
    std::unique_ptr<cmd_parser>& parser;
    ~drop_t() { parser.reset(); }
  } drop{injected_cmd_parser_};
  injected_cmd_parser_->feed_data_block(text.data(), text.size());
  // The caller passes the text without its line end; this completes the last line.
  injected_cmd_parser_->feed_data_block("\r\n", 2);
}

text_protocol_layer::cmd_parser& text_protocol_layer::current_parser() {
  // While a command is injected, its handlers' body writers must go to the parser that announced
  // it, not to the one paused in the middle of a received block.
  return injected_cmd_parser_ ? *injected_cmd_parser_ : *cmd_parser_;
}

void text_protocol_layer::set_body_writer(const boost::shared_ptr<writer_iface>& writer) {
  const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
  current_parser().set_body_writer(writer);
}

void text_protocol_layer::set_file_for_body(const char* path, bool append) {
  const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
  current_parser().set_file_for_body(path, append);
}

void text_protocol_layer::set_file_for_body(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                                            boost::iostreams::stream_offset offset) {
  const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
  current_parser().set_file_for_body(file, offset);
}

void text_protocol_layer::on_connected(const boost::system::error_code& error) {
  KERN_CATCH_POINT();
  // Asked before parser_mutex_ is taken, because the column may take its own lock to answer.
  const std::string name = lower_->get_name();
  {
    const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
    rcv_name_ = name;
    violated_ = false;
    // Discards whatever a previous connection left half parsed. This happens for a failed connect
    // too, as error is only passed on to the signal.
    cmd_parser_->reset();
  }
  sig_connected(error);
}

void text_protocol_layer::on_disconnected() {
  KERN_CATCH_POINT();
  // Atomic, so it is reset outside parser_mutex_, unlike the receive counter below. raw_mode_ is
  // left alone and outlasts the connection.
  send_seq_ = 0;
  {
    const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
    recv_seq_ = 0;
    violated_ = false;
    cmd_parser_->reset();
  }
  sig_disconnected();
}

// A stream that breaks the format was reported as a violation by the parser, and the session answers it. The
// connection ends here, where the stream is read: an error let out of this call would reach no one below but the io
// thread's catch-all. The close takes the column's lock, so it waits until parser_mutex_ is let go.
void text_protocol_layer::on_data_arrived(request_queue& data) {
  KERN_CATCH_POINT();
  // Raw blocks bypass parser_mutex_, and the receivers get the queue itself, so what they change
  // in it is seen by the layer below.
  if (raw_mode_) {
    sig_raw_data_arrived(data);
    return;
  }
  if (!parse_received(data)) disconnect();
}

bool text_protocol_layer::parse_received(request_queue& data) {
  const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
  // What follows a violation until the connection is gone (bytes a filter of the column still held) is not read:
  // the parser stands where the stream broke.
  if (violated_) return true;
  // Only a change made while this block is parsed matters; for an earlier one the block has
  // already been through the new chain.
  in_chain_changed_ = false;
  try {
    for (request_queue::iterator r = data.begin(); r != data.end(); ++r) {
      const boost::asio::const_buffer bytes = *r;
      const char* start = static_cast<const char*>(bytes.data());
      // The parser watches the flag through the pointer and stops after the command whose handler
      // set it; used tells how far it got.
      const size_t used = cmd_parser_->feed_data_block(start, bytes.size(), &in_chain_changed_);
      if (in_chain_changed_) {
        // The rest was read through the old chain and must pass the new one. With 60 of 100 bytes
        // used, the other 40 and all later requests are copied, and only then is data, which owns
        // the source bytes, replaced. If nothing is left, data becomes empty.
        data = unparsed_rest(start + used, bytes.size() - used, ++r, data.end());
        return true;
      }
    }
  } catch (const internal_parser_violation&) {
    // Stays set until the next connect or disconnect event, so later blocks are ignored and
    // disconnect is asked for once.
    violated_ = true;
    return false;
  }
  return true;
}

// Copies: the rest of a block is at most one read, and a chain changes only a few times per connection.
request_queue text_protocol_layer::unparsed_rest(const char* rest, size_t size, request_queue::iterator next,
                                                 request_queue::iterator end) {
  request_queue unparsed;
  // With the block fully used no empty request is put in the queue.
  if (size != 0) unparsed = request_queue::request::create_cloned(rest, size, request_queue::callback_t());
  for (; next != end; ++next) {
    const boost::asio::const_buffer bytes = *next;
    unparsed.push_back(request_queue::request::create_cloned(bytes.data(), bytes.size(), request_queue::callback_t()));
  }
  return unparsed;
}

void text_protocol_layer::note_incoming_chain_change() {
  // From a handler this enters the mutex again at once; another thread waits here until the block
  // being parsed is done.
  const boost::lock_guard<boost::recursive_mutex> lock(parser_mutex_);
  in_chain_changed_ = true;
}

void text_protocol_layer::add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) {
  // Sets the flag first and releases the lock before the column is called. Changes to the
  // outcoming chain need no such mark, since they do not affect received bytes.
  note_incoming_chain_change();
  lower_->add_incoming_filter(filter);
}

void text_protocol_layer::pop_incoming_filter() {
  note_incoming_chain_change();
  lower_->pop_incoming_filter();
}

void text_protocol_layer::remove_all_filters() {
  note_incoming_chain_change();
  lower_->remove_all_filters();
}

// This event and the two below are passed up as they come, without taking a lock here.
void text_protocol_layer::on_violation(const char* text) { sig_violation(text); }

void text_protocol_layer::on_data_rcv(size_t received, size_t delivered) { sig_data_rcv(received, delivered); }

void text_protocol_layer::on_data_snd(size_t taken, size_t handed_down) { sig_data_snd(taken, handed_down); }

}  // namespace proto
}  // namespace net2

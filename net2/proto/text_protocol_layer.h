#pragma once

// The text protocol layer of the server connection: between the dispatching application layer above and the
// transformation layer below. Going down it puts the sequence prefix ("<n> ") in front of each command and hands
// it on; coming up it parses the byte stream into commands and publishes them as signals. It can parse a command
// text as if received (inject_cmd) and can switch for good to a raw mode that passes received bytes through.
//
// Threads: any thread may send. Received data, connection events and the parser's signals come on the thread that
// delivers them from below; the parser's signals are raised with parser_mutex_ held, which is recursive so that a
// handler may install a body writer from inside them. sig_connected and sig_disconnected are raised after the lock
// was released. async_send holds send_mutex_ across numbering, logging and the hand-over, so numbers leave in the
// order they were given; async_send_add_filter and async_send_disable_parser do not take it (the session, their
// only user, never sends concurrently with them).
//
// Sequence numbers (seq_numbers on): one counter per direction, both 0 at creation and after every disconnection.
//
// Parser errors: a malformed stream raises sig_violation with the error's text, on_data_arrived asks the column below
// to close the connection, and nothing more of that connection is parsed. A handler that rejects a command with
// text_protocol_error, or whose reading of a field the peer sent fails (the base library's parse, number, time or
// escape format error), raises sig_violation and only the rest of that block is dropped.

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/iostreams/positioning.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net2/layer_interfaces.h"
#include "net2/layer_options.h"
#include "net2/proto/lower_layer.h"
#include "net2/read_gate.h"
#include "net2/request_queue.h"

namespace boost {
namespace iostreams {
class mapped_file;
}  // namespace iostreams
}  // namespace boost

namespace net2 {
namespace proto {

struct text_protocol_layer_options : transformation_layer_options {
  // Commands carry sequence numbers in both directions; both ends must agree.
  bool seq_numbers = true;
};

class text_protocol_layer : public transformation_layer_events,
                            public boost::enable_shared_from_this<text_protocol_layer> {
 public:
  typedef boost::iterator_range<char*> params_range_t;

  // The sink of a body diverted from memory. append_impl may throw internal_parser_violation.
  class writer_iface {
   public:
    virtual ~writer_iface() = default;
    virtual void append_impl(const char* data, size_t size) = 0;
    // Body bytes handed to the writer so far; the parser keeps it.
    size_t written_ = 0;
  };

  // Appends (append true) to, or truncates, the file at the path; closed when the writer is released.
  class file_writer : public writer_iface {
   public:
    file_writer(const char* path, bool append);
    ~file_writer() override;
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;
    bool is_open() const { return file_ != nullptr; }
    void append_impl(const char* data, size_t size) override;

   private:
    std::FILE* file_;
  };

  // Copies the body into a writable mapping from the offset on. Refuses a read-only mapping and bytes that would
  // fall outside it.
  class mapped_file_writer : public writer_iface {
   public:
    mapped_file_writer(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                       boost::iostreams::stream_offset offset);
    void append_impl(const char* data, size_t size) override;

   private:
    boost::shared_ptr<boost::iostreams::mapped_file> file_;
    boost::iostreams::stream_offset offset_;
  };

  // A malformed received stream, or a body sink that failed.
  class internal_parser_violation : public std::runtime_error {
   public:
    explicit internal_parser_violation(const std::string& text) : std::runtime_error(text) {}
  };

  class cmd_parser;

  boost::signals2::signal<void(const boost::system::error_code&)> sig_connected;
  boost::signals2::signal<void()> sig_disconnected;
  // Sequence number, name, body size (empty without a marker), parameter text (valid until all-arrived returned).
  boost::signals2::signal<void(uint32_t, const std::string&, boost::optional<unsigned int>, const params_range_t&)>
      sig_header_arrived;
  // The same, and the body received into memory (empty when it went to a writer); the receiver may take it.
  boost::signals2::signal<void(uint32_t, const std::string&, boost::optional<unsigned int>, const params_range_t&,
                               std::vector<char>&)>
      sig_all_arrived;
  // Announced body size, bytes received so far.
  boost::signals2::signal<void(size_t, size_t)> sig_body_piece_arrived;
  boost::signals2::signal<void(request_queue&)> sig_raw_data_arrived;
  boost::signals2::signal<void(const char*)> sig_violation;
  boost::signals2::signal<void(size_t, size_t)> sig_data_rcv;
  boost::signals2::signal<void(size_t, size_t)> sig_data_snd;

  // Builds the layer over a new transformation layer (and the discovery and transport layers below it), each
  // taking its part of the options; the transformation layer reports to the new layer (held weakly).
  static boost::shared_ptr<text_protocol_layer> create(boost::asio::io_service& io_service,
                                                       const text_protocol_layer_options& options);
  // Sits on the given column, which from then on reports to the new layer (held weakly).
  static boost::shared_ptr<text_protocol_layer> create(const boost::shared_ptr<lower_layer_iface>& lower,
                                                       const text_protocol_layer_options& options);
  ~text_protocol_layer() override;
  text_protocol_layer(const text_protocol_layer&) = delete;
  text_protocol_layer& operator=(const text_protocol_layer&) = delete;

  // Sends one command as cmd_builder made it (never empty: assertion). Returns its sequence number; 0 with
  // numbering off or in raw mode.
  uint32_t async_send(request_queue data);
  uint32_t async_send_add_filter(request_queue data, const boost::shared_ptr<outcoming_filter>& filter);
  // Switches to raw mode, then sends the command; its answer already arrives raw.
  uint32_t async_send_disable_parser(request_queue data);
  // Raw mode for the rest of the layer's life, across reconnections.
  void disable_parser();

  // Parses the text, then CR LF, as if received, with a parser of its own ("inj", no numbers). Called from a
  // handler inside the receive path; a second injection from inside an injected command stops the process.
  void inject_cmd(const std::string& text);

  // Route the pending body of the command whose header is being announced (a body of at least one byte, before
  // its first byte arrived, once per command; otherwise the process stops). The file variant raises
  // internal_parser_violation "cannot open file <path>".
  void set_body_writer(const boost::shared_ptr<writer_iface>& writer);
  void set_file_for_body(const char* path, bool append);
  void set_file_for_body(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                         boost::iostreams::stream_offset offset);

  // Forwarded to the column below.
  void async_connect(const std::string& spec) { lower_->async_connect(spec); }
  void async_connect_current() { lower_->async_connect_current(); }
  void async_connect_next() { lower_->async_connect_next(); }
  void attach(const stream_socket_ptrs_variant& socket) { lower_->attach(socket); }
  void disconnect() { lower_->disconnect(); }
  // A change of the incoming chain made while a received block is parsed (by a handler) ends that parse after the
  // current command; the unparsed rest goes back to the layer below to pass the new chain.
  void add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter);
  void add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) {
    lower_->add_outcoming_filter(filter);
  }
  void pop_incoming_filter();
  void pop_outcoming_filter() { lower_->pop_outcoming_filter(); }
  void remove_all_filters();
  void set_idle_timeout(const boost::posix_time::time_duration& timeout) { lower_->set_idle_timeout(timeout); }
  void set_explore_settings(const discovery::explorer_settings& settings) { lower_->set_explore_settings(settings); }
  void get_stat(uint32_t& reads, uint32_t& sends, uint32_t& failed_reads, uint32_t& failed_sends) {
    lower_->get_stat(reads, sends, failed_reads, failed_sends);
  }
  boost::shared_ptr<lower_layer_iface::strand_t> get_strand() { return lower_->get_strand(); }
  std::string get_name() { return lower_->get_name(); }
  std::string get_name(bool protocol, bool resolve, bool port) const {
    return lower_->get_name(protocol, resolve, port);
  }

  // Events from the column below.
  void on_connected(const boost::system::error_code& error) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& data) override;
  void on_violation(const char* text) override;
  void on_data_rcv(size_t received, size_t delivered) override;
  void on_data_snd(size_t taken, size_t handed_down) override;
  // Closed while the work that received commands started waits beyond the gate's bound.
  bool may_read() override { return read_gate_->open(); }

  // A ticket for work a received command hands on: reading pauses while too many are out (net2/read_gate.h).
  read_gate::ticket_t take_read_ticket() { return read_gate_->take(); }

 private:
  friend class cmd_parser;

  text_protocol_layer(const boost::shared_ptr<lower_layer_iface>& lower, const text_protocol_layer_options& options);

  // The "<n> " request that goes in front of a command.
  static request_queue format_seq(uint32_t number);
  uint32_t number_and_log(request_queue& data);
  void dump_send_cmd(const request_queue& data);
  void log_raw_mode();
  cmd_parser& current_parser();
  void note_incoming_chain_change();
  // Parses what arrived; false when the stream broke the format (the violation raised).
  bool parse_received(request_queue& data);
  static request_queue unparsed_rest(const char* rest, size_t size, request_queue::iterator next,
                                     request_queue::iterator end);

  const text_protocol_layer_options options_;
  const boost::shared_ptr<lower_layer_iface> lower_;
  boost::recursive_mutex parser_mutex_;
  std::unique_ptr<cmd_parser> cmd_parser_;           // guarded by parser_mutex_
  std::unique_ptr<cmd_parser> injected_cmd_parser_;  // guarded by parser_mutex_
  std::atomic<uint32_t> send_seq_{0};
  uint32_t recv_seq_ = 0;  // guarded by parser_mutex_
  // Set when the incoming chain changes; a received block's parse stops at it.
  bool in_chain_changed_ = false;  // guarded by parser_mutex_
  // Set when the received stream broke the format, until the connection's end.
  bool violated_ = false;  // guarded by parser_mutex_
  // The connection's name for the parsers' log lines, taken when the connection is made. Asking the column below
  // instead would take its lock under parser_mutex_, while it reports a disconnection under its lock and this
  // layer then takes parser_mutex_: two threads could wait for each other.
  std::string rcv_name_;  // guarded by parser_mutex_
  std::atomic<bool> raw_mode_{false};
  boost::mutex send_mutex_;
  // Outlives the connections: a ticket taken on one connection and released on the next resumes that one's reading,
  // which finds nothing to resume or a gate it may pass.
  const boost::shared_ptr<read_gate> read_gate_;
};

}  // namespace proto
}  // namespace net2

#pragma once

// The reader of the command stream, private to the text protocol layer. Fed blocks of any size, it keeps its place
// between them and raises the owner's signals: header once the header line is complete, body piece for each piece
// of body, all arrived once the command is complete.
//
// Not locked: the owner calls it only with its parser_mutex_ held. Bounds on outside input: the sequence-number
// text is at most 11 bytes, the header 4 MiB, a body kept in memory 64 MiB; memory for a body grows with the
// bytes that arrived, never with the announced length alone.

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net2/proto/text_protocol_layer.h"

namespace net2 {
namespace proto {

class text_protocol_layer::cmd_parser {
 public:
  static constexpr size_t max_seq_text = 11;
  static constexpr size_t max_header_size = 4194304;
  static constexpr size_t max_memory_body_size = 64 * 1024 * 1024;
  // Storage kept for the next command after a reset.
  static constexpr size_t max_kept_name = 256;
  static constexpr size_t max_kept_header = 64 * 1024;
  static constexpr size_t max_kept_body = 64 * 1024;

  // name: "rcv" or "inj", for the log lines.
  cmd_parser(text_protocol_layer& owner, bool use_seq_num, const char* name);
  cmd_parser(const cmd_parser&) = delete;
  cmd_parser& operator=(const cmd_parser&) = delete;

  // Consumes the block and returns the count consumed: all of it, unless *stop (when given) became true during a
  // step, which ends the feed there. internal_parser_violation raises the owner's sig_violation and goes on to the
  // caller; text_protocol_error from a handler, or the base library's parse, number, time or escape format error of
  // a field it reads, raises sig_violation and drops the rest of the block.
  size_t feed_data_block(const char* data, size_t size, const bool* stop = nullptr);
  // Back to the start of a command, dropping a command in progress and its sink.
  void reset();

  void set_body_writer(const boost::shared_ptr<writer_iface>& writer);
  void set_file_for_body(const char* path, bool append);
  void set_file_for_body(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                         boost::iostreams::stream_offset offset);

 private:
  // The unread rest of a block; each state consumes from its front.
  struct span_t {
    const char* data;
    size_t size;
    void skip(size_t count) {
      data += count;
      size -= count;
    }
  };
  enum state_t { st_init, st_params, st_params_r, st_body, st_body_want_r, st_body_want_n };

  void process(span_t& block);
  void process_init(span_t& block);
  void process_params(span_t& block);
  void process_params_r(span_t& block);
  void process_body(span_t& block);
  void process_body_want_r(span_t& block);
  void process_body_want_n(span_t& block);

  void enter_params();
  // True when it consumed a whole plain sequence number and its blank.
  bool take_plain_seq_num(span_t& block);
  // Converts the sequence number's text and checks it against the one expected.
  void check_seq_num(const char* text, size_t size);
  void add_to_header(const char* data, size_t size);
  void parse_command_params();
  void header_complete();
  void process_next_body_piece(const char* data, size_t size);
  size_t received() const;
  // Before the file of a sink is opened (and truncated): the sink must be allowed now.
  void check_sink_allowed() const;
  void install_writer(const boost::shared_ptr<writer_iface>& writer);
  void dump_recv_cmd();

  // The signal arguments.
  uint32_t last_seq() const { return owner_.recv_seq_ - 1; }
  boost::optional<unsigned int> body_size() const;
  void raise_header();
  void raise_all_arrived();

  text_protocol_layer& owner_;
  const bool use_seq_num_;
  const char* const name_;
  state_t cur_state_ = st_init;
  std::string seq_text_;
  // Storage of the header line; its first header_size_ bytes hold the line received so far (without the
  // sequence number, CR and LF).
  std::vector<char> header_;
  size_t header_size_ = 0;
  // The trimmed line inside header_, once complete: what a received command is logged as.
  params_range_t line_;
  std::vector<char> body_;
  boost::shared_ptr<writer_iface> writer_;
  std::string cmd_name_;
  bool has_body_size_ = false;
  uint32_t expected_body_size_ = 0;
  params_range_t params_;
  // Whether received commands are logged, asked once per block: asking the logger costs more than parsing a
  // small command, and a block is parsed in one go.
  bool log_commands_ = false;
};

}  // namespace proto
}  // namespace net2

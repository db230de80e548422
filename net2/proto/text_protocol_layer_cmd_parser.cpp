#include "net2/proto/text_protocol_layer_cmd_parser.h"

#include <boost/iostreams/device/mapped_file.hpp>

#include <algorithm>
#include <cstring>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "kern/number.h"
#include "net2/detail/assert.h"
#include "net2/proto/text_protocol_error.h"

namespace net2 {
namespace proto {

namespace {

bool enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal digits, optionally after one sign, converted as a whole into 32 bits; a minus gives the value's
// negation modulo 2^32. False for anything else and for values past 32 bits.
bool convert_uint(const char* text, size_t size, uint32_t& value) {
  size_t digits = 0;
  if (size != 0 && (text[0] == '+' || text[0] == '-')) digits = 1;
  if (digits == size) return false;
  uint64_t plain = 0;
  for (size_t i = digits; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    plain = plain * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Up to nine digits without a sign always fit: the common case needs no conversion of its own.
  if (digits == 0 && size <= 9) {
    value = static_cast<uint32_t>(plain);
    return true;
  }
  try {
    value = kern_n::string_to_number<d_uint32_t>(lstr_t(static_cast<d_uint32_t>(size), text), true, true);
    return true;
  } catch (const number_format_exception_shell_t&) {
    return false;
  }
}

char* find_space(char* from, char* to) {
  char* space = static_cast<char*>(std::memchr(from, ' ', static_cast<size_t>(to - from)));
  return space != nullptr ? space : to;
}

// The messages of a bad sequence number are cut to 127 characters.
std::string cut(const std::string& text) { return text.size() > 127 ? text.substr(0, 127) : text; }

}  // namespace

// ---- writers ----

text_protocol_layer::file_writer::file_writer(const char* path, bool append)
    : file_(std::fopen(path, append ? "a+b" : "w+b")) {}

text_protocol_layer::file_writer::~file_writer() {
  if (file_ != nullptr) std::fclose(file_);
}

void text_protocol_layer::file_writer::append_impl(const char* data, size_t size) {
  if (std::fwrite(data, 1, size, file_) != size) {
    throw internal_parser_violation("cannot write data piece to file complitely");
  }
}

text_protocol_layer::mapped_file_writer::mapped_file_writer(
    const boost::shared_ptr<boost::iostreams::mapped_file>& file, boost::iostreams::stream_offset offset)
    : file_(file), offset_(offset) {}

void text_protocol_layer::mapped_file_writer::append_impl(const char* data, size_t size) {
  if (!file_ || !file_->is_open() || file_->flags() == boost::iostreams::mapped_file::readonly) {
    throw internal_parser_violation("mapped file for body is not writable");
  }
  const boost::iostreams::stream_offset mapped = static_cast<boost::iostreams::stream_offset>(file_->size());
  if (offset_ < 0 || offset_ > mapped || static_cast<boost::iostreams::stream_offset>(size) > mapped - offset_) {
    throw internal_parser_violation("body piece does not fit into mapped file");
  }
  std::memcpy(file_->data() + offset_, data, size);
  offset_ += static_cast<boost::iostreams::stream_offset>(size);
}

// ---- parser ----

text_protocol_layer::cmd_parser::cmd_parser(text_protocol_layer& owner, bool use_seq_num, const char* name)
    : owner_(owner), use_seq_num_(use_seq_num), name_(name) {
  reset();
}

// A field of a command that a handler cannot read (a number, a time, an escape, a rights list) is the peer's
// protocol error, refused as a handler's text_protocol_error is: the session answers the violation.
size_t text_protocol_layer::cmd_parser::feed_data_block(const char* data, size_t size, const bool* stop) {
  KERN_CATCH_POINT();
  span_t block{data, size};
  log_commands_ = enabled(8);
  try {
    while (block.size != 0) {
      process(block);
      if (stop != nullptr && *stop) return size - block.size;
    }
  } catch (const internal_parser_violation& e) {
    owner_.sig_violation(e.what());
    throw;
  } catch (const text_protocol_error_shell_t& e) {
    owner_.sig_violation(e.what());
  } catch (const parse_exception_shell_t& e) {
    owner_.sig_violation(e.what());
  } catch (const number_format_exception_shell_t& e) {
    owner_.sig_violation(e.what());
  } catch (const timestamp_format_exception_shell_t& e) {
    owner_.sig_violation(e.what());
  } catch (const quoted_format_exception_shell_t& e) {
    owner_.sig_violation(e.what());
  }
  return size;
}

// Small buffers are kept from one command to the next, so that a stream of small commands costs no allocation;
// a large body or name gives its storage back (a large header when the next one starts). The name stays until
// the next header replaces it: it is read only while a command is announced, and the next command's name is most
// often the same.
void text_protocol_layer::cmd_parser::reset() {
  cur_state_ = st_init;
  if (writer_) writer_.reset();
  if (cmd_name_.capacity() > max_kept_name) std::string().swap(cmd_name_);
  if (body_.capacity() > max_kept_body) {
    std::vector<char>().swap(body_);
  } else {
    body_.clear();
  }
  has_body_size_ = false;
  expected_body_size_ = 0;
  params_ = params_range_t();
  if (!seq_text_.empty()) seq_text_.clear();
  if (!use_seq_num_) enter_params();
}

void text_protocol_layer::cmd_parser::process(span_t& block) {
  switch (cur_state_) {
    case st_init:
      return process_init(block);
    case st_params:
      return process_params(block);
    case st_params_r:
      return process_params_r(block);
    case st_body:
      return process_body(block);
    case st_body_want_r:
      return process_body_want_r(block);
    case st_body_want_n:
      return process_body_want_n(block);
  }
}

// The number is bounded: a peer that never sends a blank must not make the text grow without end.
void text_protocol_layer::cmd_parser::process_init(span_t& block) {
  if (seq_text_.empty() && take_plain_seq_num(block)) return;
  const char* space = static_cast<const char*>(std::memchr(block.data, ' ', block.size));
  const size_t piece = space != nullptr ? static_cast<size_t>(space - block.data) : block.size;
  if (seq_text_.size() + piece > max_seq_text) {
    seq_text_.append(block.data, std::min(piece, max_seq_text + 1 - seq_text_.size()));
    throw internal_parser_violation("cannot convert sequence number \"" + cut(seq_text_) + "\" to uint");
  }
  // The whole number in this block, the common case: read in place, copied only for an error message.
  if (space != nullptr && seq_text_.empty()) {
    check_seq_num(block.data, piece);
    block.skip(piece + 1);
    enter_params();
    return;
  }
  seq_text_.append(block.data, piece);
  if (space == nullptr) {
    block.skip(piece);
    return;
  }
  block.skip(piece + 1);
  check_seq_num(seq_text_.data(), seq_text_.size());
  enter_params();
}

// The common case, read in one pass: up to nine plain digits and their blank at the start of the block, the
// number the one expected. Anything else is left to the general path, which also words the errors.
bool text_protocol_layer::cmd_parser::take_plain_seq_num(span_t& block) {
  const size_t most = std::min<size_t>(block.size, 9);
  uint32_t number = 0;
  size_t digits = 0;
  for (; digits < most && block.data[digits] >= '0' && block.data[digits] <= '9'; ++digits) {
    number = number * 10 + static_cast<uint32_t>(block.data[digits] - '0');
  }
  if (digits == 0 || digits == block.size || block.data[digits] != ' ' || number != owner_.recv_seq_) return false;
  ++owner_.recv_seq_;
  block.skip(digits + 1);
  enter_params();
  return true;
}

void text_protocol_layer::cmd_parser::check_seq_num(const char* text, size_t size) {
  uint32_t number = 0;
  if (!convert_uint(text, size, number)) {
    throw internal_parser_violation(cut("cannot convert sequence number \"" + std::string(text, size) + "\" to uint"));
  }
  if (number != owner_.recv_seq_) {
    throw internal_parser_violation(cut("invalid sequence number " + std::string(text, size) + ", must be " +
                                        std::to_string(owner_.recv_seq_)));
  }
  ++owner_.recv_seq_;
}

void text_protocol_layer::cmd_parser::enter_params() {
  cur_state_ = st_params;
  header_size_ = 0;
}

// The LF that follows the CR is most often in the same block: the line is then finished here, without another
// round through the states.
void text_protocol_layer::cmd_parser::process_params(span_t& block) {
  const char* cr = static_cast<const char*>(std::memchr(block.data, '\r', block.size));
  const size_t piece = cr != nullptr ? static_cast<size_t>(cr - block.data) : block.size;
  add_to_header(block.data, piece);
  if (cr == nullptr) {
    block.skip(piece);
    return;
  }
  block.skip(piece + 1);
  cur_state_ = st_params_r;
  if (block.size != 0) process_params_r(block);
}

// The first header_size_ bytes of header_ are the line so far. The storage of a long line is given back only when
// the next line starts: a reset may come while a handler still reads the parameters of the last one.
void text_protocol_layer::cmd_parser::add_to_header(const char* data, size_t size) {
  if (size == 0) return;
  if (header_size_ == 0 && header_.size() > max_kept_header) std::vector<char>().swap(header_);
  const size_t needed = header_size_ + size;
  if (needed > max_header_size) throw internal_parser_violation("command header exceed maximum header size");
  if (needed > header_.size()) header_.resize(std::max(needed, std::min(2 * header_.size(), max_header_size)));
  std::memcpy(header_.data() + header_size_, data, size);
  header_size_ = needed;
}

void text_protocol_layer::cmd_parser::process_params_r(span_t& block) {
  if (*block.data != '\n') throw internal_parser_violation("didn`t got \\n symbol after \\r after command");
  block.skip(1);
  parse_command_params();
  cur_state_ = st_body;
  body_.clear();
  header_complete();
}

void text_protocol_layer::cmd_parser::parse_command_params() {
  char* first = header_.data();
  char* last = first + header_size_;
  while (last != first && is_space(last[-1])) --last;
  while (first != last && is_space(*first)) ++first;
  line_ = params_range_t(first, last);
  if (first == last) throw internal_parser_violation("empty request without even command name");

  char* at = find_space(first, last);
  const size_t name_size = static_cast<size_t>(at - first);
  if (cmd_name_.size() != name_size || std::memcmp(cmd_name_.data(), first, name_size) != 0) {
    cmd_name_.assign(first, name_size);
  }
  expected_body_size_ = 0;
  while (at != last && *at == ' ') ++at;
  char* params = at;
  char* const token_end = find_space(at, last);
  const size_t token_size = static_cast<size_t>(token_end - at);
  const bool no_body = token_size == 1 && *at == 'N';
  uint32_t size = 0;
  if (no_body || (token_size > 1 && *at == 'T' && convert_uint(at + 1, token_size - 1, size))) {
    has_body_size_ = true;
    expected_body_size_ = size;
    params = token_end;
    while (params != last && *params == ' ') ++params;
  }
  params_ = params_range_t(params, last);
}

// Resets the parser when the command is done, also when a handler's error leaves a signal.
struct text_protocol_layer_parser_reset_t {
  text_protocol_layer::cmd_parser& parser;
  ~text_protocol_layer_parser_reset_t() { parser.reset(); }
};

void text_protocol_layer::cmd_parser::header_complete() {
  if (expected_body_size_ > 0) {
    raise_header();
    return;
  }
  text_protocol_layer_parser_reset_t reset_at_end{*this};
  dump_recv_cmd();
  raise_header();
  raise_all_arrived();
}

void text_protocol_layer::cmd_parser::process_body(span_t& block) {
  const size_t count = std::min(block.size, static_cast<size_t>(expected_body_size_) - received());
  const char* piece = block.data;
  block.skip(count);
  process_next_body_piece(piece, count);
}

size_t text_protocol_layer::cmd_parser::received() const { return writer_ ? writer_->written_ : body_.size(); }

void text_protocol_layer::cmd_parser::process_next_body_piece(const char* data, size_t size) {
  if (writer_) {
    writer_->append_impl(data, size);
    writer_->written_ += size;
  } else {
    if (body_.size() + size > max_memory_body_size) {
      throw internal_parser_violation("command body exceed maximum body size");
    }
    body_.insert(body_.end(), data, data + size);
  }
  const size_t so_far = received();
  if (so_far == expected_body_size_) cur_state_ = st_body_want_r;
  owner_.sig_body_piece_arrived(expected_body_size_, so_far);
}

void text_protocol_layer::cmd_parser::process_body_want_r(span_t& block) {
  if (*block.data != '\r') throw internal_parser_violation("didn`t got \\r after command body");
  block.skip(1);
  cur_state_ = st_body_want_n;
}

void text_protocol_layer::cmd_parser::process_body_want_n(span_t& block) {
  if (*block.data != '\n') throw internal_parser_violation("didn`t got \\n after \\r after command body");
  block.skip(1);
  text_protocol_layer_parser_reset_t reset_at_end{*this};
  dump_recv_cmd();
  raise_all_arrived();
}

boost::optional<unsigned int> text_protocol_layer::cmd_parser::body_size() const {
  if (!has_body_size_) return boost::none;
  return expected_body_size_;
}

void text_protocol_layer::cmd_parser::raise_header() {
  owner_.sig_header_arrived(last_seq(), cmd_name_, body_size(), params_);
}

void text_protocol_layer::cmd_parser::raise_all_arrived() {
  owner_.sig_all_arrived(last_seq(), cmd_name_, body_size(), params_, body_);
}

void text_protocol_layer::cmd_parser::dump_recv_cmd() {
  if (!log_commands_) return;
  const std::string& name = owner_.rcv_name_;
  const int size = static_cast<int>(line_.size());
  if (use_seq_num_) {
    if_logger_t::Log->trace3("[Layer/TextProto] %s: %s <%u %.*s>", name.c_str(), name_, last_seq(), size,
                             line_.begin());
  } else {
    if_logger_t::Log->trace3("[Layer/TextProto] %s: %s <%.*s>", name.c_str(), name_, size, line_.begin());
  }
}

// ---- body sinks ----

// A sink may be installed only while the header of a command with a body is announced, before any body byte.
void text_protocol_layer::cmd_parser::check_sink_allowed() const {
  NET2_ASSERT(cur_state_ == st_body && expected_body_size_ && !writer_ && body_.empty(),
              "we are in ps_body, body size is not zero and no writer exists");
}

void text_protocol_layer::cmd_parser::install_writer(const boost::shared_ptr<writer_iface>& writer) {
  check_sink_allowed();
  writer_ = writer;
  writer_->written_ = 0;
}

void text_protocol_layer::cmd_parser::set_body_writer(const boost::shared_ptr<writer_iface>& writer) {
  KERN_CATCH_POINT();
  install_writer(writer);
  if (enabled(12)) {
    if_logger_t::Log->debug3("[Layer/TextProto] %s: Custom writer set for %s body", owner_.rcv_name_.c_str(),
                             cmd_name_.c_str());
  }
}

void text_protocol_layer::cmd_parser::set_file_for_body(const char* path, bool append) {
  KERN_CATCH_POINT();
  check_sink_allowed();
  const boost::shared_ptr<file_writer> writer(new file_writer(path, append));
  if (!writer->is_open()) throw internal_parser_violation(std::string("cannot open file ") + path);
  install_writer(writer);
  if (enabled(12)) {
    if_logger_t::Log->debug3("[Layer/TextProto] %s: Store %s body to file \"%s\"", owner_.rcv_name_.c_str(),
                             cmd_name_.c_str(), path);
  }
}

void text_protocol_layer::cmd_parser::set_file_for_body(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                                                        boost::iostreams::stream_offset offset) {
  KERN_CATCH_POINT();
  install_writer(boost::shared_ptr<writer_iface>(new mapped_file_writer(file, offset)));
  if (enabled(12)) {
    if_logger_t::Log->debug3("[Layer/TextProto] %s: Store %s body to memory mapped file", owner_.rcv_name_.c_str(),
                             cmd_name_.c_str());
  }
}

}  // namespace proto
}  // namespace net2

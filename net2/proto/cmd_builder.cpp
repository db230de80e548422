#include "net2/proto/cmd_builder.h"

#include <boost/iostreams/device/mapped_file.hpp>

#include <cstring>

#include "kern/callstack.h"
#include "kern/text.h"
#include "net2/detail/assert.h"
#include "net2/proto/text_protocol_error.h"

namespace net2 {
namespace proto {

namespace {

// Room kept in front of the parameters: a blank, "T" and nine digits of the body length.
constexpr size_t head_room = 11;
// Texts up to this length get the room of their worst escaping instead of their exact escaped length.
constexpr size_t max_bounded_param = 4096;
// The marker's nine digits.
constexpr size_t max_body_size = 999999999;

const char body_end[] = "\r\n";

#ifndef NDEBUG
bool is_marker(const char* token, size_t size) {
  if (size == 1 && token[0] == 'N') return true;
  if (size < 2 || token[0] != 'T') return false;
  for (size_t i = 1; i < size; ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  return true;
}
#endif

}  // namespace

cmd_builder::cmd_builder(const char* name, bool has_a_body, boost::function<void(bool)> completion)
    : name_(name), completion_(std::move(completion)), has_a_body_(has_a_body), name_len_(std::strlen(name)) {}

cmd_builder& cmd_builder::body(request_queue pieces) {
  NET2_ASSERT(has_a_body_, "Check that body existence was specified in constructor");
  body_.push_back(pieces);
  return *this;
}

cmd_builder& cmd_builder::body(const boost::shared_array<char>& data, size_t size) {
  return body(request_queue::request::create_sptr(data, size, request_queue::callback_t()));
}

cmd_builder& cmd_builder::body(boost::shared_ptr<void> data, size_t size) {
  return body(request_queue::request::create_sptr(data, size, request_queue::callback_t()));
}

cmd_builder& cmd_builder::body(const boost::shared_ptr<boost::iostreams::mapped_file>& file) {
  return body(request_queue::request::create_sptr(file, request_queue::callback_t()));
}

cmd_builder& cmd_builder::bodyD(std::string& text) {
  return body(request_queue::request::take(text, request_queue::callback_t()));
}

request_queue cmd_builder::get() {
  KERN_CATCH_POINT();
  const size_t body_total = body_.data_size();
  if (body_total > max_body_size) {
    KERN_RAISE(text_protocol_error, "body of %zu bytes of command %s is longer than the header can announce (%zu)",
               body_total, name_, max_body_size);
  }
  if (queue_.empty()) create_header_request(2);
  check_marker_collision();
  append("\r\n", 2);
  commit();
  write_head(body_total);
  place_completion(body_total);
  return std::move(queue_);
}

// The name and marker end exactly where the first parameter's blank begins; the head room before them is skipped.
void cmd_builder::write_head(size_t body_total) {
  request_with_reserved_size& head = static_cast<request_with_reserved_size&>(queue_.front());
  char marker[head_room];
  size_t marker_size = 0;
  if (has_a_body_) {
    marker[0] = ' ';
    if (body_.empty()) {
      marker[1] = 'N';
      marker_size = 2;
    } else {
      marker[1] = 'T';
      marker_size = 2 + print_u64(body_total, marker + 2);
    }
  }
  head.advance_begin(static_cast<long>(head_room - marker_size));
  char* start = static_cast<char*>(static_cast<boost::asio::mutable_buffer>(head).data());
  std::memcpy(start, name_, name_len_);
  std::memcpy(start + name_len_, marker, marker_size);
}

// A body that totals zero bytes gets no body end: a reader takes "T0" as no body at all, and would read the CR LF
// as a broken next command. The callback then rides on an empty request after the pieces.
void cmd_builder::place_completion(size_t body_total) {
  if (body_.empty()) {
    queue_.back().callback() = std::move(completion_);
    return;
  }
  const size_t end_size = body_total == 0 ? 0 : 2;
  body_.push_back(request_queue::request::wrap_const_buf(body_end, end_size, std::move(completion_)));
  queue_.push_back(body_);
}

// A body-less command whose first parameter reads as a body marker is misread by every receiver; such names are
// the caller's bug. Checked in debug builds only, as the header's bytes must be scanned for it.
void cmd_builder::check_marker_collision() const {
#ifndef NDEBUG
  if (has_a_body_) return;
  const boost::asio::const_buffer window = queue_.front();
  const char* params = static_cast<const char*>(window.data()) + name_len_ + head_room;
  const char* end = static_cast<const char*>(window.data()) + window.size();
  if (params == end || *params != ' ') return;
  const char* token = params + 1;
  const char* token_end = token;
  while (token_end != end && *token_end != ' ') ++token_end;
  NET2_ASSERT(!is_marker(token, static_cast<size_t>(token_end - token)),
              "first parameter of a command without body must not read as a body marker");
#endif
}

void cmd_builder::start_group(size_t room) {
  if (queue_.empty()) {
    create_header_request(room);
    return;
  }
  queue_.push_back(request_queue::request::create(room, request_queue::callback_t()));
  last_ = &static_cast<request_with_reserved_size&>(queue_.back());
  cursor_ = static_cast<char*>(static_cast<boost::asio::mutable_buffer>(*last_).data());
}

void cmd_builder::create_header_request(size_t room) {
  queue_ = request_queue::request::create(room + name_len_ + head_room, request_queue::callback_t());
  last_ = &static_cast<request_with_reserved_size&>(queue_.back());
  last_->advance_end(static_cast<long>(name_len_ + head_room));
  const boost::asio::mutable_buffer window = *last_;
  cursor_ = static_cast<char*>(window.data()) + window.size();
}

void cmd_builder::append(const char* data, size_t size) {
  NET2_ASSERT(last_ != nullptr, "!queue_.empty()");
  std::memcpy(cursor_, data, size);
  advance(size);
}

void cmd_builder::commit() {
  if (pending_ != 0) last_->advance_end(static_cast<long>(pending_));
  pending_ = 0;
}

size_t cmd_builder::calc_param_size(const std::string& param, quote_opts quote) {
  return quote == quote_escape ? escaped_room(param.data(), param.size()) : param.size();
}

size_t cmd_builder::calc_param_size(const char* param, quote_opts quote) {
  const size_t size = std::strlen(param);
  return quote == quote_escape ? escaped_room(param, size) : size;
}

// A byte escapes to at most three ("%E9"), and the empty text is "%Z". For the short texts that commands carry
// that bound is cheaper than a second pass over the text; a long one is measured exactly, so the slack stays small.
size_t cmd_builder::escaped_room(const char* param, size_t size) {
  if (size <= max_bounded_param) return size == 0 ? 2 : 3 * size;
  return quoted_length(param, size);
}

void cmd_builder::serialize_param(const std::string& param, quote_opts quote) {
  serialize_bytes(param.data(), param.size(), quote);
}

void cmd_builder::serialize_param(const char* param, quote_opts quote) {
  serialize_bytes(param, std::strlen(param), quote);
}

void cmd_builder::serialize_param(char param, quote_opts) { append(&param, 1); }

void cmd_builder::serialize_bytes(const char* param, size_t size, quote_opts quote) {
  if (quote == quote_escape) {
    advance(quote_to_buffer(param, size, cursor_));
    return;
  }
  append(param, size);
}

void cmd_builder::serialize_signed(int64_t value) { advance(print_i64(value, cursor_)); }

void cmd_builder::serialize_unsigned(uint64_t value) { advance(print_u64(value, cursor_)); }

}  // namespace proto
}  // namespace net2

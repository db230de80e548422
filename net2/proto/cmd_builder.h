#pragma once

// Builds one outgoing command of the text protocol into a request queue, without the sequence prefix that the
// text protocol layer puts in front:
//
//   NAME [" N" | " T" length] {" " parameter} CR LF [body CR LF]
//
// The header is written in place: each params call makes one request sized for its group in advance, the first
// one with head room in front of the parameters, into which get writes the name and the body marker last. Body
// pieces are referenced, never copied. A builder is used once: params and body calls in wire order, then get.
//
// The completion callback rides on the command's last request, so it runs once: with true after every byte of the
// command (the body end included) was sent, with false when the queue is dropped unsent. It never runs when get is
// never called.
//
// Misuse stops the process: a body call on a builder made without a body. A body of 1,000,000,000 bytes or more
// does not fit the marker's nine digits and is refused by get with text_protocol_error before anything is written.

#include <boost/function.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "net2/request_queue.h"

namespace net2 {
namespace proto {

class cmd_builder {
 public:
  // How a group's string parameters are written; numbers and single chars are always written verbatim.
  enum quote_opts { quote_none = 0, quote_escape = 1 };

  // The name is kept by pointer: it must outlive the builder (callers pass literals).
  cmd_builder(const char* name, bool has_a_body, boost::function<void(bool)> completion = boost::function<void(bool)>());
  cmd_builder(const cmd_builder&) = delete;
  cmd_builder& operator=(const cmd_builder&) = delete;

  // One to ten parameters followed by the group's quote_opts:
  //   builder.params(name, 42u, std::string("a b"), cmd_builder::quote_escape);
  // Types: std::string, const char*, char*, char, int, uint32_t, and the 64-bit integers.
  template <class... args_t>
  cmd_builder& params(const args_t&... args) {
    static_assert(sizeof...(args_t) >= 2 && sizeof...(args_t) <= 11, "one to ten parameters and a quote_opts");
    const auto all = std::forward_as_tuple(args...);
    const quote_opts quote = std::get<sizeof...(args_t) - 1>(all);
    write_group(quote, all, std::make_index_sequence<sizeof...(args_t) - 1>());
    return *this;
  }

  // Body pieces, appended in call order. The queue's requests keep their own callbacks.
  cmd_builder& body(request_queue pieces);
  cmd_builder& body(const boost::shared_array<char>& data, size_t size);
  cmd_builder& body(boost::shared_ptr<void> data, size_t size);
  cmd_builder& body(const boost::shared_ptr<boost::iostreams::mapped_file>& file);
  // Takes over the string's contents; the caller's string is left empty.
  cmd_builder& bodyD(std::string& text);

  // The total byte count of the attached pieces.
  size_t body_size() const { return body_.data_size(); }

  // Finishes the command and hands over every request; called once, last.
  request_queue get();

 private:
  template <class tuple_t, size_t... index>
  void write_group(quote_opts quote, const tuple_t& all, std::index_sequence<index...>) {
    const size_t room = (size_t(2) + ... + (1 + calc_param_size(std::get<index>(all), quote)));
    start_group(room);
    (write_param(std::get<index>(all), quote), ...);
    commit();
  }

  template <class param_t>
  void write_param(const param_t& param, quote_opts quote) {
    append(" ", 1);
    serialize_param(param, quote);
  }

  static size_t calc_param_size(const std::string& param, quote_opts quote);
  static size_t calc_param_size(const char* param, quote_opts quote);
  static size_t calc_param_size(char, quote_opts) { return 1; }
  static size_t calc_param_size(int, quote_opts) { return 11; }
  static size_t calc_param_size(unsigned int, quote_opts) { return 10; }
  static size_t calc_param_size(unsigned long, quote_opts) { return 20; }
  static size_t calc_param_size(unsigned long long, quote_opts) { return 20; }
  static size_t calc_param_size(long, quote_opts) { return 20; }
  static size_t calc_param_size(long long, quote_opts) { return 20; }
  // Room for a text under quote_escape: at least its escaped length.
  static size_t escaped_room(const char* param, size_t size);

  void serialize_param(const std::string& param, quote_opts quote);
  void serialize_param(const char* param, quote_opts quote);
  void serialize_param(char param, quote_opts quote);
  void serialize_param(int param, quote_opts) { serialize_signed(param); }
  void serialize_param(long param, quote_opts) { serialize_signed(param); }
  void serialize_param(long long param, quote_opts) { serialize_signed(param); }
  void serialize_param(unsigned int param, quote_opts) { serialize_unsigned(param); }
  void serialize_param(unsigned long param, quote_opts) { serialize_unsigned(param); }
  void serialize_param(unsigned long long param, quote_opts) { serialize_unsigned(param); }
  void serialize_bytes(const char* param, size_t size, quote_opts quote);
  void serialize_signed(int64_t value);
  void serialize_unsigned(uint64_t value);

  // The first group's request carries the head room; later groups get a request of their own. Bytes are written
  // at cursor_, inside the room sized in advance, and taken into the request's window by commit.
  void start_group(size_t room);
  void create_header_request(size_t room);
  void append(const char* data, size_t size);
  void advance(size_t size) {
    cursor_ += size;
    pending_ += size;
  }
  void commit();
  void write_head(size_t body_total);
  void place_completion(size_t body_total);
  void check_marker_collision() const;

  const char* name_;
  boost::function<void(bool)> completion_;
  request_queue queue_;
  request_queue body_;
  bool has_a_body_;
  size_t name_len_;
  // The last header request, the next byte to write in it and the bytes written there since the last commit.
  request_with_reserved_size* last_ = nullptr;
  char* cursor_ = nullptr;
  size_t pending_ = 0;
};

}  // namespace proto
}  // namespace net2

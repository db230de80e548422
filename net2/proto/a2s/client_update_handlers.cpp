/*
 * Turns the server's update commands into calls on the client and into replies. Each handler works
 * in two steps: impl_parse runs before the body arrives and decides where it goes or refuses it,
 * then impl_execute acts once the command is complete. FORCEUPDATE and WRONGBASES reduce to an
 * update mode. SNF_UPDATE keeps its body in memory, cuts the products section off with one free
 * function and reads the file list with the other. SRS_UPDATE streams its body into the writer of
 * the download being awaited, acknowledges each piece of a ranged transfer and ends the wait after
 * the last one.
 */
#include "net2/proto/a2s/client_update_handlers.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>
#include <charconv>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/server_lines.h"
#include "net2/proto/alive_sender.h"
#include "net2/proto/cmd_builder.h"
#include "net2/proto/text_protocol_error.h"

namespace net2 {
namespace proto {
namespace a2s {

// Named by client::create, so that a program linking the static library keeps this unit and its registrations.
extern const int update_handlers_anchor = 0;

namespace cln_cmd {

namespace {

const char products_marker[] = "products-xml";

// A malformed escape is the server's protocol error: it takes the violation path naming the command.
std::vector<std::string> params_of(const char* command, const ch_ptr_rng& params) {
  try {
    return split_and_dequote_params(params);
  } catch (const quoted_format_exception_shell_t& e) {
    KERN_RAISE(text_protocol_error, "invalid %s command: %s", command, e.what());
  }
}

// Digits only (a sign as well for signed types), within the type: no wrap, no partial read.
template <class number_t>
number_t decimal(const char* command, boost::string_view text) {
  number_t value = 0;
  const char* const end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, value, 10);
  // from_chars skips no blanks and stops at the first character it can't use, so "12a" leaves ptr
  // short of end, while "4294967296" read as uint32_t reports out of range and "-1" read as an
  // unsigned type matches nothing. The empty test comes first because text[0] must not be read
  // from an empty view.
  if (text.empty() || read.ec != std::errc() || read.ptr != end || text[0] == '+') {
    KERN_RAISE(text_protocol_error, "invalid %s command: \"%s\" is not a decimal number in range", command,
               std::string(text).c_str());
  }
  return value;
}

void log_wrong_count(const quelt::ipc::QuRemoteLineKind& kind, const char* command) {
  log_server_line(1, kind, [command] {
    return std::string("[A2SClient] Wrong params number in command ") + command;
  });
}

class discarding_writer_t : public text_protocol_layer::writer_iface {
 public:
  void append_impl(const char*, size_t) override {}
};

// handler_t is the concrete handler itself; its static command_name() gives the name used in the
// error texts of params().
template <class handler_t>
class update_handler : public cmd_handler_base<handler_t, client, false> {
 protected:
  typedef cmd_handler_base<handler_t, client, false> base_t;
  using base_t::tag;

  client& owner() { return *this->app_; }
  std::vector<std::string> params() { return params_of(handler_t::command_name(), this->params_); }
  bool body_to_come() const { return this->has_body_size_ && this->body_size_ > 0; }
  // A body nobody reads is dropped as it arrives rather than gathered in memory.
  void discard_body() {
    if (body_to_come()) owner().set_body_writer(boost::make_shared<discarding_writer_t>());
  }
};

class cmd_force_update : public update_handler<cmd_force_update> {
 public:
  static const char* command_name() { return "FORCEUPDATE"; }

 private:
  void impl_parse() override { discard_body(); }
  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> args = params();
    if (args.size() != 1) {
      // A wrong count is logged and the command dropped, not raised, so the connection goes on.
      // The kind is static so that repeats of this line are all counted under the same one.
      static const quelt::ipc::QuRemoteLineKind kind{"Wrong params number in command FORCEUPDATE", central_server};
      log_wrong_count(kind, command_name());
      return;
    }
    // The match is exact and case-sensitive: any text but "A" or "F" leaves update_none, which is
    // still passed to the client.
    update_mode_t mode = update_none;
    if (args[0] == "A") mode = update_all;
    if (args[0] == "F") mode = update_failed;
    owner().on_force_update(mode);
  }
};

class cmd_wrong_bases : public update_handler<cmd_wrong_bases> {
 public:
  static const char* command_name() { return "WRONGBASES"; }

 private:
  void impl_parse() override { discard_body(); }
  void impl_execute() override {
    KERN_CATCH_POINT();
    owner().on_force_update(update_bases);
  }
};

class cmd_on_snf_update : public update_handler<cmd_on_snf_update> {
 public:
  static const char* command_name() { return "SNF_UPDATE"; }

 private:
  // Refused before a byte of the body is kept: the parser would gather up to 64 MiB of it.
  void impl_parse() override {
    KERN_CATCH_POINT();
    // The limit is 16384 * 300 + 262144 = 5177344 bytes, and a body of exactly that size is
    // accepted.
    if (body_to_come() && body_size_ > max_announcement_body) {
      KERN_RAISE(text_protocol_error, "invalid SNF_UPDATE command: a body of %u bytes is more than the %u allowed",
                 static_cast<unsigned>(body_size_), static_cast<unsigned>(max_announcement_body));
    }
  }

  void impl_execute() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> args = params();
    if (args.empty()) KERN_RAISE(text_protocol_error, "invalid number of parameters in SNF_UPDATE command");
    // The section must come off first: get_winagent_meta shortens body_ to the file list, and
    // parse_snf_file_list would otherwise read the section's text as names and further entries.
    const std::string section = get_winagent_meta(body_);
    snf_file_list_t list = parse_snf_file_list(body_);
    owner().on_snf_update(args[0], list.revision, list.number, list.files, section);
  }
};

// Feeds one piece of a download (all of it from servers before 2.9) to the writer of the awaited ARQ_UPDATE.
class cmd_srs_update_t : public update_handler<cmd_srs_update_t> {
 public:
  static const char* command_name() { return "SRS_UPDATE"; }

 private:
  void impl_parse() override {
    KERN_CATCH_POINT();
    const std::vector<std::string> args = params();
    // The shared pointer keeps the download alive from here until impl_execute, while the body
    // arrives. The range is read before the writer is installed, so a malformed one is refused
    // before any of its bytes reach the download.
    download_ = owner().get_cur_cmd<commands::update_download>(tag());
    if (!download_) KERN_RAISE(text_protocol_error, "unexpected SRS_UPDATE");
    ranged_ = owner().server_version_at_least(2, 9);
    if (ranged_) read_range(args);
    // The parser takes a writer only for a body that has bytes to come; without one the body stays in memory.
    if (body_to_come() && download_->body_writer) owner().set_body_writer(download_->body_writer);
    add_alive_sender();
  }

  void impl_execute() override {
    KERN_CATCH_POINT();
    if (ranged_) {
      // The acknowledgement carries this command's sequence number and the range text just as the
      // server sent it, not rebuilt from the parsed numbers.
      cmd_builder ack("ACK_RANGE", false);
      ack.params(seq_num_, range_text, cmd_builder::quote_escape);
      owner().async_send(ack.get());
      // With a total of 2000, a piece ending at 1000 is only acknowledged and the download stays
      // awaited; the one ending at 2000 falls through and completes it. An unranged transfer
      // arrives whole and completes at once.
      if (range_to != range_total) return;
    }
    // Set before got_reply, so that whatever the call sets off already sees the download as
    // finished.
    download_->done = true;
    owner().got_reply(tag());
  }

  void read_range(const std::vector<std::string>& args) {
    if (args.size() < 3) KERN_RAISE(text_protocol_error, "invalid number of parameters in SRS_UPDATE command");
    range_text = args[1];
    size_text = args[2];
    if (range_text.empty()) KERN_RAISE(text_protocol_error, "invalid SRS_UPDATE command: empty range");
    if (size_text.empty()) KERN_RAISE(text_protocol_error, "invalid SRS_UPDATE command: empty size");
    // The first character of both texts is dropped unread, which the empty checks above make
    // possible. With "x0:500" and "x2000" the results are from 0, to 500 and total 2000. Anything
    // after a second ':' is ignored, and a missing first one leaves the end empty, which decimal
    // refuses.
    const boost::string_view range = boost::string_view(range_text).substr(1);
    const size_t colon = range.find(':');
    const boost::string_view to = colon == range.npos ? boost::string_view() : range.substr(colon + 1);
    range_from = decimal<unsigned int>(command_name(), range.substr(0, colon));
    range_to = decimal<unsigned int>(command_name(), to.substr(0, to.find(':')));
    range_total = decimal<unsigned int>(command_name(), boost::string_view(size_text).substr(1));
  }

  // Held weakly: the sender lives in this handler, which the client owns.
  void add_alive_sender() {
    const boost::weak_ptr<client> weak_owner = owner().shared_from_this();
    const auto send = [weak_owner](request_queue data) {
      // Once the client is gone the lock fails and the data is dropped.
      if (const boost::shared_ptr<client> alive = weak_owner.lock()) alive->async_send(std::move(data));
    };
    watchers_.push_back(alive_sender::create(owner().session()->get_strand()->context(), "update", send,
                                             owner().limits().update_alive_period));
  }

  std::string range_text;
  std::string size_text;
  // These stay zero when ranged_ is false; impl_execute compares them only for ranged transfers.
  unsigned int range_from = 0;
  unsigned int range_to = 0;
  unsigned int range_total = 0;
  bool ranged_ = false;
  boost::shared_ptr<commands::update_download> download_;
};

}  // namespace

std::string get_winagent_meta(std::vector<char>& body) {
  KERN_CATCH_POINT();
  if (body.empty()) return std::string();
  const boost::string_view text(body.data(), body.size());
  // Only the body's first ':' can open the section. For "7 0:products-xml:a:b:products-xml:z" it
  // is at 3, so the list is "7 0" and framed becomes "a:b:products-xml:z".
  const size_t first = text.find(':');
  const size_t data_size = first == text.npos ? text.size() : first;
  const boost::string_view after_first = first == text.npos ? boost::string_view() : text.substr(first + 1);
  const size_t second = after_first.find(':');
  if (!boost::iequals(after_first.substr(0, second), products_marker)) return std::string();
  const boost::string_view framed = second == after_first.npos ? boost::string_view() : after_first.substr(second + 1);
  // Cuts without a ':' give everything to the part after the cut.
  const size_t rest_cut = framed.rfind(':');
  const boost::string_view before_rest = rest_cut == framed.npos ? boost::string_view() : framed.substr(0, rest_cut);
  const size_t marker_cut = before_rest.rfind(':');
  const boost::string_view closing = marker_cut == before_rest.npos ? before_rest : before_rest.substr(marker_cut + 1);
  const boost::string_view section =
      marker_cut == before_rest.npos ? boost::string_view() : before_rest.substr(0, marker_cut);
  if (!boost::iequals(closing, products_marker)) {
    KERN_RAISE(text_protocol_error, "invalid SNF_UPDATE command: malformed products-xml section");
  }
  // Copied before the resize, because section is a view into the bytes that the resize removes.
  std::string out(section);
  body.resize(data_size);
  return out;
}

// For "7 2\n10 aa x\n20 bb y\n" this gives revision 7, number 2 and two files. The number is
// stored as sent and not compared with the count of files.
snf_file_list_t parse_snf_file_list(const std::vector<char>& data) {
  KERN_CATCH_POINT();
  if (data.empty()) KERN_RAISE(text_protocol_error, "invalid SNF_UPDATE command: empty file list");
  boost::string_view text(data.data(), data.size());
  if (text.back() == '\n') text.remove_suffix(1);
  // Token by token, past the end an empty one: the list is read without a second copy of its pieces.
  bool more = true;
  // Each call takes the text up to the next blank or line feed. The last token has no separator
  // after it and clears more, which ends the file loop. Two separators in a row give an empty
  // token, refused where a number is due.
  const auto next = [&text, &more]() {
    if (!more) return boost::string_view();
    const size_t end = text.find_first_of(" \n");
    const boost::string_view token = text.substr(0, end);
    if (end == text.npos) {
      more = false;
    } else {
      text.remove_prefix(end + 1);
    }
    return token;
  };
  snf_file_list_t list;
  list.revision = decimal<unsigned long long>("SNF_UPDATE", next());
  list.number = decimal<int>("SNF_UPDATE", next());
  list.files.reserve(128);
  while (more) {
    // Tested before another entry is read, so a list of exactly max_announced_files passes and the
    // next entry raises.
    if (list.files.size() == max_announced_files) {
      KERN_RAISE(text_protocol_error, "invalid SNF_UPDATE command: more than %u files",
                 static_cast<unsigned>(max_announced_files));
    }
    file_state_t file;
    file.size = decimal<uint32_t>("SNF_UPDATE", next());
    file.digest = std::string(next());
    file.name = std::string(next());
    list.files.push_back(std::move(file));
  }
  return list;
}

}  // namespace cln_cmd
}  // namespace a2s
}  // namespace proto
}  // namespace net2

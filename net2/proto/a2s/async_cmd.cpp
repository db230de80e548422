/*
 * Turns a command's flags into the outcome its creator hears, and keeps raw line breaks out of the
 * text a command writes. The completion runs from a destructor with whatever the flags say by
 * then, so they must be settled before the last reference goes. simple_async_cmd escapes its
 * parameter at each build and leaves the stored text unchanged.
 */
#include "net2/proto/a2s/async_cmd.h"

#include "kern/callstack.h"
#include "kern/kernel.h"
#include "kern/logger.h"
#include "kern/report.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {

cmd_outcome async_cmd::outcome() const {
  // Tested first, so a refusal marked on an unfinished command still reads as not_delivered.
  if (!done) return cmd_outcome::not_delivered;
  return refused_ ? cmd_outcome::refused : cmd_outcome::delivered;
}

bool async_cmd::server_newer_than(unsigned int major, unsigned int minor) const {
  // Strictly newer: against 2.4, a 2.4 server gives false, 2.5 and 3.0 give true.
  return server_major > major || (server_major == major && server_minor > minor);
}

completed_async_cmd::completed_async_cmd(const char* name, completion_t completion)
    : name_(name), completion_(std::move(completion)) {}

completed_async_cmd::~completed_async_cmd() {
  if (completion_.empty()) return;
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    completion_(outcome());
  } catch (...) {
    report_caught_exception(1, [this](const char* error) {
      return str_format("[Client] %s completion callback failed because of %s", name_, error);
    });
  }
}

namespace {

void log_line_break(const char* command) {
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(1)) {
    if_logger_t::Log->error("[Client] %s: line break in a verbatim parameter sent escaped", command);
  }
}

}  // namespace

std::string wire_verbatim(const char* command, const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  log_line_break(command);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // CR LF counts as one break; without the extra step of i its LF would follow as %N.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "%L";
      ++i;
    } else if (c == '\r') {
      out += "%R";
    } else if (c == '\n') {
      out += "%N";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace a2s

simple_async_cmd::simple_async_cmd(const char* name, std::string params, const char* capability,
                                   std::string held_key)
    : name_(name), params_(std::move(params)), capability_(capability), held_key_(std::move(held_key)) {}

request_queue simple_async_cmd::build() {
  cmd_builder builder(name_, false);
  builder.params(a2s::wire_verbatim(name_, params_), cmd_builder::quote_none);
  return builder.get();
}

}  // namespace proto
}  // namespace net2

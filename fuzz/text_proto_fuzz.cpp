// The a2s command parser on any byte stream, numbered and not, fed whole and one byte at a time: both feeds must
// give the same commands and the same violation, every violation that closes the connection must be one of the
// parser's documented texts, and nothing may follow it. Each received parameter text also goes through split_and_dequote_params, whose only error is the
// decoder's.
//
// The same input also makes a command for the builder (fields cut at NUL bytes: the name, up to ten parameters,
// the body after the last NUL when there are at least two), and what the builder writes must parse back into that
// name, those parameters and that body.

#include <boost/make_shared.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "net2/proto/cmd_builder.h"
#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_layer.h"
#include "tests/net2/proto/proto_test_support.h"

namespace {

using net2::proto::text_protocol_layer;

// Commands as "name|size|param,param|body" lines, the violation last; pieces are left out (their count depends on
// the cut).
std::vector<std::string> run(const std::string& input, bool numbered, size_t block) {
  net2::proto::text_protocol_layer_options options;
  options.seq_numbers = numbered;
  const boost::shared_ptr<proto_test_n::recording_lower_t> lower =
      boost::make_shared<proto_test_n::recording_lower_t>();
  const boost::shared_ptr<text_protocol_layer> layer = text_protocol_layer::create(lower, options);
  std::vector<std::string> seen;
  layer->sig_all_arrived.connect([&](uint32_t, const std::string& name, boost::optional<unsigned int> size,
                                     const text_protocol_layer::params_range_t& params, std::vector<char>& body) {
    std::string line = name + "|" + (size ? std::to_string(*size) : "-") + "|";
    try {
      for (const std::string& param : net2::proto::split_and_dequote_params(params)) line += param + ",";
    } catch (const quoted_format_exception_shell_t& e) {
      fuzz_n::expect_documented(e, {"single % at end: ", "single char after %: ", "invalid quoted string "});
      line += "<bad escape>";
    }
    seen.push_back(line + "|" + std::string(body.begin(), body.end()));
  });
  std::string closing;
  layer->sig_violation.connect([&](const char* text) {
    seen.push_back(std::string("violation ") + text);
    closing = text;
  });
  for (size_t at = 0; at < input.size(); at += block) proto_test_n::deliver(*layer, input.substr(at, block));
  if (lower->disconnects() == 0) return seen;
  fuzz_n::check(lower->disconnects() == 1, "the connection was closed more than once");
  fuzz_n::check(seen.back() == "violation " + closing, "something was read after the violation that closed");
  fuzz_n::expect_documented(std::runtime_error(closing),
                            {"cannot convert sequence number ", "invalid sequence number ",
                             "command header exceed maximum header size",
                             "didn`t got \\n symbol after \\r after command", "empty request without even command name",
                             "didn`t got \\r after command body", "didn`t got \\n after \\r after command body",
                             "command body exceed maximum body size"});
  return seen;
}

std::vector<std::string> fields_of(const std::string& input) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t nul = input.find('\0', at);
    fields.push_back(input.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) return fields;
    at = nul + 1;
  }
}

// The builder's command parses back as it was made. Names are the protocol's own words, upper-case letters and '_'.
void check_round_trip(const std::string& input) {
  std::vector<std::string> fields = fields_of(input);
  std::string name;
  for (char c : fields[0]) {
    if ((c >= 'A' && c <= 'Z') || c == '_') name += c;
  }
  if (name.empty()) name = "X";
  const bool has_body = fields.size() >= 2;
  std::string body = has_body ? fields.back() : std::string();
  const size_t param_count = std::min<size_t>(has_body ? fields.size() - 2 : 0, 10);
  const std::vector<std::string> params(fields.begin() + 1, fields.begin() + 1 + param_count);

  net2::proto::cmd_builder builder(name.c_str(), has_body);
  for (const std::string& param : params) builder.params(param, net2::proto::cmd_builder::quote_escape);
  const std::string expected_body = body;
  if (has_body) builder.bodyD(body);
  const std::string wire = proto_test_n::bytes_of(builder.get());

  std::string expected = name + "|" + (has_body ? std::to_string(expected_body.size()) : "-") + "|";
  for (const std::string& param : params) expected += param + ",";
  expected += "|" + expected_body;
  const std::vector<std::string> parsed = run(wire, false, wire.size() + 1);
  fuzz_n::check(parsed == std::vector<std::string>{expected},
                "the builder's command parses back otherwise: " + (parsed.empty() ? "nothing" : parsed.front()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz_n::text_of(data, size);
  check_round_trip(input);
  for (bool numbered : {true, false}) {
    const std::vector<std::string> whole = run(input, numbered, input.size() + 1);
    fuzz_n::check(run(input, numbered, 1) == whole, "one-byte blocks parse differently from the whole stream");
  }
  return 0;
}

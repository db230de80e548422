// The a2s command parser on any byte stream, numbered and not, fed whole and one byte at a time: both feeds must
// give the same commands and the same violation, and every violation must be one of the parser's documented
// texts. Each received parameter text also goes through split_and_dequote_params, whose only error is the
// decoder's.

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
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
  const boost::shared_ptr<text_protocol_layer> layer =
      text_protocol_layer::create(boost::make_shared<proto_test_n::recording_lower_t>(), options);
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
  layer->sig_violation.connect([&](const char* text) { seen.push_back(std::string("violation ") + text); });
  try {
    for (size_t at = 0; at < input.size(); at += block) proto_test_n::deliver(*layer, input.substr(at, block));
  } catch (const text_protocol_layer::internal_parser_violation& e) {
    fuzz_n::expect_documented(e, {"cannot convert sequence number ", "invalid sequence number ",
                                  "command header exceed maximum header size",
                                  "didn`t got \\n symbol after \\r after command",
                                  "empty request without even command name", "didn`t got \\r after command body",
                                  "didn`t got \\n after \\r after command body",
                                  "command body exceed maximum body size"});
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz_n::text_of(data, size);
  for (bool numbered : {true, false}) {
    const std::vector<std::string> whole = run(input, numbered, input.size() + 1);
    fuzz_n::check(run(input, numbered, 1) == whole, "one-byte blocks parse differently from the whole stream");
  }
  return 0;
}

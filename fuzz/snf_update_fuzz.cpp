// The body of the server's SNF_UPDATE command: the products-xml frame, then the file list of what is left. Bad
// input ends only in the command's protocol error; what is read must be what the body holds.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net2/proto/a2s/client_update_handlers.h"
#include "net2/proto/text_protocol_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> body(data, data + size);
  try {
    const std::string section = net2::proto::a2s::cln_cmd::get_winagent_meta(body);
    fuzz_n::check(body.size() <= size, "the file list grew");
    fuzz_n::check(std::string(body.begin(), body.end()) == fuzz_n::text_of(data, body.size()),
                  "the file list is not the start of the body");
    fuzz_n::check(section.size() + body.size() <= size, "the section is longer than the body");
    const net2::proto::a2s::cln_cmd::snf_file_list_t list = net2::proto::a2s::cln_cmd::parse_snf_file_list(body);
    for (const file_state_t& file : list.files) {
      fuzz_n::check((file.name + file.digest).find_first_of(" \n") == std::string::npos, "a token holds a separator");
    }
  } catch (const net2::proto::text_protocol_error_shell_t& e) {
    fuzz_n::expect_documented(e, {"invalid SNF_UPDATE command: "});
  }
  return 0;
}

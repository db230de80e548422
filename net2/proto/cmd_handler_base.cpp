#include "net2/proto/cmd_handler_base.h"

#include "kern/lstr.h"
#include "kern/text.h"

namespace net2 {
namespace proto {

std::vector<std::string> split_and_dequote_params(const ch_ptr_rng& params) {
  KERN_CATCH_POINT();
  std::vector<std::string> out;
  if (params.empty()) return out;
  const char* at = params.begin();
  const char* const end = params.end();
  for (;;) {
    const char* token_end = std::find(at, end, ' ');
    out.emplace_back();
    dequote_string(lstr_t(static_cast<d_uint32_t>(token_end - at), at), out.back());
    if (token_end == end) return out;
    at = token_end;
    while (at != end && *at == ' ') ++at;
  }
}

size_t body_rate(size_t received, int64_t elapsed_seconds) {
  return elapsed_seconds <= 0 ? 0 : received / static_cast<size_t>(elapsed_seconds);
}

}  // namespace proto
}  // namespace net2

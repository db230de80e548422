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

// In 32 bits unsigned, as the peers that read the rate compute it: a clock set back (a negative span) divides by
// at least 2^31 and so gives 0 for any body under 2 GiB.
size_t body_rate(size_t received, int64_t elapsed_seconds) {
  const uint32_t seconds = static_cast<uint32_t>(static_cast<int32_t>(elapsed_seconds));
  return seconds == 0 ? 0 : static_cast<uint32_t>(received) / seconds;
}

}  // namespace proto
}  // namespace net2

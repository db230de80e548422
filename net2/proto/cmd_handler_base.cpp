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

namespace {

// Blocks kept for the handlers of the calling thread. Closed when the thread ends: a handler destroyed after that
// (by an object that outlives the thread's own) gives its block straight back.
struct handler_blocks_t {
  static constexpr size_t slots = 4;
  void* block[slots] = {};
  size_t size[slots] = {};
  bool closed = false;

  ~handler_blocks_t() {
    closed = true;
    for (void* kept : block) ::operator delete(kept);
  }
};

thread_local handler_blocks_t handler_blocks;

}  // namespace

void* allocate_handler(size_t size) {
  handler_blocks_t& kept = handler_blocks;
  for (size_t i = 0; i < handler_blocks_t::slots; ++i) {
    if (kept.block[i] == nullptr || kept.size[i] != size) continue;
    void* const block = kept.block[i];
    kept.block[i] = nullptr;
    return block;
  }
  return ::operator new(size);
}

void release_handler(void* block, size_t size) noexcept {
  handler_blocks_t& kept = handler_blocks;
  for (size_t i = 0; i < handler_blocks_t::slots && !kept.closed; ++i) {
    if (kept.block[i] != nullptr) continue;
    kept.block[i] = block;
    kept.size[i] = size;
    return;
  }
  ::operator delete(block);
}

// In 32 bits unsigned, as the peers that read the rate compute it: a clock set back (a negative span) divides by
// at least 2^31 and so gives 0 for any body under 2 GiB.
size_t body_rate(size_t received, int64_t elapsed_seconds) {
  const uint32_t seconds = static_cast<uint32_t>(static_cast<int32_t>(elapsed_seconds));
  return seconds == 0 ? 0 : static_cast<uint32_t>(received) / seconds;
}

}  // namespace proto
}  // namespace net2

// zlib streams of the server connection: the expanding side on any bytes, cut into buffers and fed over two calls
// as they arrive from a socket. Any bytes also go through a compressor and a separate expander and must come back
// unchanged.
//
// Input: one byte (the count of buffers the rest is cut into, modulo 4, plus one), then the stream.

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "kern/req.h"
#include "kern/zstream.h"
#include "net/compress.h"

namespace {

constexpr size_t output_chunk = 4096;

base_n::msg_queue_t queue_of(const std::vector<std::string>& pieces) {
  base_n::msg_queue_t queue;
  for (const std::string& piece : pieces) queue.push(new base_n::req_t(lstr_t(piece), base_n::req_t::copy, 0));
  return queue;
}

// Takes every buffer of the queue, deleting it, and appends its bytes to out.
void drain(base_n::msg_queue_t queue, std::string& out) {
  while (base_n::msg_t* message = queue.pop()) {
    std::unique_ptr<base_n::msg_t> owned(message);
    const base_n::req_t* request = dynamic_cast<const base_n::req_t*>(message);
    fuzz_n::check(request != nullptr, "a compressor returned something else than a request buffer");
    out.append(request->data, request->size);
  }
}

std::vector<std::string> cut(const std::string& bytes, size_t count) {
  std::vector<std::string> pieces;
  const size_t step = bytes.size() / count + 1;
  for (size_t begin = 0; begin < bytes.size(); begin += step) pieces.push_back(bytes.substr(begin, step));
  return pieces;
}

void expand_in_two_calls(const std::vector<std::string>& pieces) {
  const auto middle = pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2);
  const std::unique_ptr<net_n::if_compressor_t> expander = net_n::if_compressor_t::create(output_chunk);
  std::string out;
  try {
    drain(expander->expand(queue_of({pieces.begin(), middle}), nullptr, nullptr), out);
    drain(expander->expand(queue_of({middle, pieces.end()}), nullptr, nullptr), out);
  } catch (const zstream_error_exception_shell_t&) {
  } catch (const compress_exception_shell_t&) {
  }
}

void expect_round_trip(const std::vector<std::string>& pieces, const std::string& bytes) {
  const std::unique_ptr<net_n::if_compressor_t> compressor = net_n::if_compressor_t::create(output_chunk);
  const std::unique_ptr<net_n::if_compressor_t> expander = net_n::if_compressor_t::create(output_chunk);
  size_t produced = 0;
  size_t consumed = 0;
  const base_n::msg_queue_t packed = compressor->compress(queue_of(pieces), &produced, &consumed);
  fuzz_n::check(consumed == bytes.size(), "the compressor did not count every input byte");
  size_t expanded_count = 0;
  std::string out;
  drain(expander->expand(packed, &expanded_count, nullptr), out);
  fuzz_n::check(out == bytes, "compressed bytes expand to other bytes");
  fuzz_n::check(expanded_count == bytes.size(), "the expander counted another size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes = fuzz_n::text_of(data + 1, size - 1);
  const std::vector<std::string> pieces = cut(bytes, data[0] % 4 + 1u);
  expand_in_two_calls(pieces);
  expect_round_trip(pieces, bytes);
  return 0;
}

// The HTTP client against a server that answers with the input's bytes: status lines, headers, lengths, ranges,
// the CDN redirect and bodies come from the input, and a zlib body is expanded as the statistics client does.
//
// Input: one byte of request options (bit 0: keep bodies of error answers too, bit 1: POST, bit 2: HTTP/1.0,
// bit 3: resume at byte 3 of a body already held), then the raw reply. Every connection, redirected ones
// included, goes to the loopback server: it is the client's proxy.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/zstream.h"
#include "net/http.h"
#include "net/http_string.h"
#include "net/net_exception.h"
#include "tests/peers/http_peer.h"

namespace {

// The server records every request; a fresh one now and then keeps that record small.
constexpr unsigned inputs_per_server = 10000;

std::mutex reply_mutex;
std::string reply;  // guarded by reply_mutex

std::unique_ptr<peers::http_peer_t> server;
unsigned server_inputs = 0;

void start_server() {
  server.reset(new peers::http_peer_t([](const peers::http_request_t&) {
    std::lock_guard<std::mutex> hold(reply_mutex);
    return reply;
  }));
  server_inputs = 0;
}

void stop_server() { server.reset(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  start_server();
  std::atexit(stop_server);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (++server_inputs > inputs_per_server) start_server();
  const uint8_t options = data[0];
  {
    std::lock_guard<std::mutex> hold(reply_mutex);
    reply = fuzz_n::text_of(data + 1, size - 1);
  }
  net_n::http_t::stat_t stat;
  net_n::http_t client([] { return false; }, &stat, "FUZZ");
  client.set_attempts(1);
  client.set_timeout(1);
  client.use_http_one(options & 4);
  const std::string proxy = server->address();
  client.use_proxy(lstr_t(proxy));
  net_n::http_string_writer_t writer;
  writer.ok_only = !(options & 1);
  if (options & 8) {
    writer.body = "held";
    writer.restart_at(3);
  }
  const std::string body = options & 2 ? "a=b" : "";
  net_n::http_t::info_t info;
  rwlock_t info_lock;
  info.lock = &info_lock;
  try {
    client.talk(writer, lstr_t(proxy), lstr_t("/stat?x=1"), &info, lstr_t(body), lstr_t(""));
  } catch (const http_exception_shell_t&) {
    return 0;
  }
  // A body that is no zlib stream raises the expander's error and stays as it was.
  const std::string received = writer.body;
  try {
    writer.unpack();
  } catch (const zstream_error_exception_shell_t&) {
    fuzz_n::check(writer.body == received, "a failed expansion changed the body");
  } catch (const compress_exception_shell_t&) {
    fuzz_n::check(writer.body == received, "a failed expansion changed the body");
  }
  return 0;
}

// Connects one a2s session with the options of its command line and prints one line per event of the session
// (see tests/net2/proto/a2s/session_events.h) on standard output, until the connection ends. Exit status 0 when
// the attempt ended, 2 for a usage error.
//
//   session_probe --spec <address> [--id I] [--password P] [--newbie-name N] [--newbie-id X]
//                 [--compression yes|no|possible] [--crypting yes|no|possible] [--key <public key file>]
//                 [--idle-ms N] [--explore-timeout-ms N] [--explore-retries N]

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "crypto/gost_sign.h"
#include "net2/proto/a2s/session_layer.h"
#include "tests/net2/proto/a2s/session_events.h"

namespace {

using net2::proto::a2s::session_layer;

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "session_probe: %s\n", problem.c_str());
  std::exit(2);
}

boost::tribool policy(const std::string& text) {
  if (text == "yes") return true;
  if (text == "no") return false;
  if (text == "possible") return boost::indeterminate;
  usage("a policy is yes, no or possible, not \"" + text + "\"");
}

unsigned long number(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') usage("not a number: \"" + text + "\"");
  return value;
}

std::map<std::string, std::string> arguments(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 1; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) usage(std::string("bad argument ") + argv[i]);
    out[argv[i] + 2] = argv[i + 1];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args = arguments(argc, argv);
  if (args.count("spec") == 0) usage("--spec is required");
  session_layer::connect_opts options;
  options.id = args["id"];
  options.password = args["password"];
  options.newbie_name = args["newbie-name"];
  options.newbie_id = args["newbie-id"];
  if (args.count("compression")) options.compression = policy(args["compression"]);
  if (args.count("crypting")) options.crypting = policy(args["crypting"]);
  try {
    if (args.count("key")) {
      options.server_key = boost::make_shared<gost_signature_t>();
      options.server_key->load_pub(args["key"].c_str());
    }
    session_layer::durations limits;
    if (args.count("idle-ms")) limits.handshake_idle = boost::posix_time::milliseconds(number(args["idle-ms"]));
    boost::asio::io_service io;
    const boost::shared_ptr<session_layer> session = session_layer::create(io, limits);
    if (args.count("explore-timeout-ms") || args.count("explore-retries")) {
      net2::discovery::explorer_settings settings;
      if (args.count("explore-timeout-ms")) {
        settings.m_timeout = boost::posix_time::milliseconds(number(args["explore-timeout-ms"]));
      }
      if (args.count("explore-retries")) settings.m_retries = static_cast<uint32_t>(number(args["explore-retries"]));
      session->set_explore_settings(settings);
    }
    // The attempt has ended with its result (or, once ready, with "disconnected"), or with a failed connect.
    bool closing = false;
    session_test_n::session_events_t events(*session, [&](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      if (line == "progress 3") closing = true;
      const bool last = line.compare(0, 9, "result 1 ") == 0 ||
                        (closing && (line.compare(0, 7, "result ") == 0 || line == "disconnected"));
      if (last) io.stop();
    });
    session->async_connect(args["spec"], options);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}

// IPC address specs as the agent takes them from its configuration and its command line, and pid files of the
// suite's daemons that name their addresses. A spec parses to a unix or an inet address that keeps the text as
// given, or to no address; a unix path longer than its socket field raises the name-too-long error. The library
// resolves with getaddrinfo; this target's own getaddrinfo stands in for the system's, so that fuzzing never asks
// a name server and never leaves the host.

#include <dlfcn.h>
#include <netdb.h>

#include <boost/system/system_error.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/session/qu_pid_file.h"

// The local stand-in: "localhost" is 127.0.0.1, numeric hosts resolve as the system resolves them, any other
// name is unknown at once; services are looked up in the local services file as before. The address lists are the
// system's own, freed by its freeaddrinfo.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  typedef int (*lookup_t)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const lookup_t system_lookup = reinterpret_cast<lookup_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (system_lookup == nullptr) fuzz_n::finding("no system getaddrinfo");
  struct addrinfo local_hints;
  std::memset(&local_hints, 0, sizeof(local_hints));
  if (hints != nullptr) local_hints = *hints;
  if (node != nullptr) {
    if (std::strcmp(node, "localhost") == 0) node = "127.0.0.1";
    local_hints.ai_flags |= AI_NUMERICHOST;
  }
  return system_lookup(node, service, &local_hints, result);
}

namespace {

void check_spec(const std::string& spec) {
  try {
    const boost::shared_ptr<quelt::ipc::QuIpcAddress> address =
        quelt::ipc::QuIpcFactory::Instance()->CreateAddress(spec);
    if (!address) return;
    fuzz_n::check(address->GetSpec() == spec, "the address changed its spec: " + spec);
    const int domain = address->GetDomain();
    fuzz_n::check(domain == quelt::ipc::kUnixDomain || domain == quelt::ipc::kInetDomain,
                  "a parsed address without domain");
    const bool prefixed = domain == quelt::ipc::kInetDomain
                              ? spec.compare(0, 5, "inet:") == 0
                              : spec.compare(0, 6, "local:") == 0 || spec.compare(0, 5, "unix:") == 0;
    fuzz_n::check(prefixed, "an address parsed from a spec without its prefix: " + spec);
  } catch (const boost::system::system_error& error) {
    fuzz_n::check(error.code() == boost::asio::error::name_too_long,
                  std::string("undocumented error: ") + error.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelt::ipc::GetLog().Configure("/dev/null", "debug", "Mail", false, false, std::string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  check_spec(text);
  const fuzz_n::memory_file_t file(data, size);
  std::vector<std::string> specs;
  fuzz_n::check(quelt::ipc::ParsePidFile(specs, "pid:" + file.path()), "a pid spec not taken as a pid file");
  for (const std::string& spec : specs) {
    fuzz_n::check(spec.compare(0, 5, "inet:") == 0 || spec.compare(0, 6, "local:") == 0,
                  "a pid file line became " + spec);
    check_spec(spec);
  }
  return 0;
}

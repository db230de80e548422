// IPC address specs as the agent takes them from its configuration and its command line, and pid files of the
// suite's daemons that name their addresses. A spec parses to a unix or an inet address that keeps the text as
// given, or to no address; a unix path longer than its socket field raises the name-too-long error. Hosts are
// resolved only when they are numeric or "localhost", so that fuzzing never asks a name server.

#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/session/qu_pid_file.h"

namespace {

bool resolves_locally(const std::string& spec) {
  if (spec.compare(0, 5, "inet:") != 0) return true;
  const size_t at = spec.find('@');
  if (at == std::string::npos) return true;
  const std::string host = spec.substr(at + 1);
  return host == "localhost" || host.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
}

void check_spec(const std::string& spec) {
  if (!resolves_locally(spec)) return;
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

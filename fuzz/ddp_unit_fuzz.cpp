// Bytes a local daemon sends on the IPC socket, read through a DDP unit as a server reads a request. The first
// byte picks the order of the reads; the rest arrives on a real socket whose peer then stops writing. Every read
// either returns a value within the unit's bounds or raises one of the library's errors; nothing is allocated from
// an announced length, and the run ends at the end of the bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipc/qu_ddp_unit.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"
#include "ipc/qu_unix_socket.h"

namespace {

// A socket buffer holds this much without a reader.
const size_t kMaxInput = 64 * 1024;

boost::shared_ptr<quelt::ipc::io_service_runner_t> runner() {
  static boost::shared_ptr<quelt::ipc::io_service_runner_t> instance = quelt::ipc::io_service_runner_t::create();
  return instance;
}

void read_one(quelt::ipc::QuDdpUnit& unit, int op) {
  switch (op) {
    case 0:
      unit.GetInt32();
      break;
    case 1:
      unit.GetInt64();
      break;
    case 2:
      unit.GetBool();
      break;
    case 3: {
      const std::string text = unit.GetString();
      fuzz_n::check(text.size() <= static_cast<size_t>(quelt::ipc::kMaxStringLength), "a String past the cap");
      break;
    }
    case 4: {
      std::vector<std::string> values;
      unit.GetVector(values);
      break;
    }
    default: {
      char buffer[16];
      unit.GetBuffer(buffer, sizeof(buffer));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelt::ipc::GetLog().Configure("/dev/null", "debug", "Mail", false, false, std::string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz_n::finding("socketpair failed");
  const size_t length = std::min(size - 1, kMaxInput);
  if (length > 0 && write(fds[1], data + 1, length) != static_cast<ssize_t>(length)) {
    fuzz_n::finding("cannot write the input");
  }
  shutdown(fds[1], SHUT_WR);
  boost::shared_ptr<quelt::ipc::QuUnixSocket> connection(new quelt::ipc::QuUnixSocket(runner()));
  connection->Assign(fds[0]);
  quelt::ipc::QuDdpUnit unit;
  unit.SetConnection(connection);
  unit.SetDeadline(quelt::base::QuDeadline(quelt::base::QuTimeout(2, quelt::base::QuTimeout::kSeconds)));
  try {
    for (int turn = 0;; ++turn) read_one(unit, (data[0] + turn) % 6);
  } catch (const quelt::ipc::QuIpcError&) {
    // end of the bytes (closed by peer) or a length or count past the unit's bounds
  } catch (const quelt::base::QuTimedOut& error) {
    fuzz_n::finding(std::string("a read waited although the peer had stopped writing: ") + error.what());
  }
  close(fds[1]);
  return 0;
}

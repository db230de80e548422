// Bytes a local daemon sends on the IPC socket, read through a DDP unit as a server reads a request. The first
// byte picks the order of the reads; the rest arrives on a real socket whose peer then stops writing. Every read
// either returns a value within the unit's bounds or raises one of the library's errors; nothing is allocated from
// an announced length, and the run ends at the end of the bytes.
// A first byte from 0x80 up asks instead for a round trip: the input is a list of values that one unit adds,
// another unit reads back from the first one's bytes with the matching Get operations, and every value comes back
// unchanged; a vector longer than the list bound is refused by the reader and nothing after it is read.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipc/qu_ddp_unit.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_limits.h"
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

// Values taken from the input, in order; past its end every value is zero or empty.
class values_t {
 public:
  values_t(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t number(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }
  std::string text() {
    const size_t length = std::min<size_t>(byte(), size_ - at_);
    const std::string out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One value of each kind the unit writes, with the Get operation that reads it back.
struct value_t {
  int op;
  int64_t number = 0;
  std::string text;
  std::vector<std::string> texts;
};

value_t next_value(values_t& in) {
  value_t value;
  value.op = in.byte() % 7;
  switch (value.op) {
    case 0: case 1: case 2:
      value.number = static_cast<int64_t>(in.number(value.op == 1 ? 8 : 4));
      break;
    case 3: case 4: case 5:
      value.text = in.text();
      break;
    default: {
      // Small, or (of empty strings) just past the list bound when the input asks for it. A vector at the bound
      // takes the unit 65,536 receives, past the fuzzer's 2 s per input in a sanitizer build; the tests read it.
      const uint8_t size = in.byte();
      if (size < 0xF0) {
        value.texts.assign(size % 8, in.text());
      } else {
        value.texts.assign(quelt::ipc::kMaxListEntries + 1 + (size - 0xF0), std::string());
      }
      break;
    }
  }
  return value;
}

void add(quelt::ipc::QuDdpUnit& unit, const value_t& value) {
  switch (value.op) {
    case 0: unit.AddInt32(static_cast<int32_t>(value.number)); break;
    case 1: unit.AddInt64(value.number); break;
    case 2: unit.AddBool(value.number != 0); break;
    case 3: unit.AddString(value.text); break;
    case 4: unit.AddBuffer(value.text.data(), static_cast<int>(value.text.size())); break;
    case 5: unit.AddRaw(value.text); break;
    default: unit.AddVector(value.texts); break;
  }
}

// Reads one value back; false when the reader refused it as it documents (a vector past the list bound).
bool get_matches(quelt::ipc::QuDdpUnit& unit, const value_t& value) {
  switch (value.op) {
    case 0: return unit.GetInt32() == static_cast<int32_t>(value.number);
    case 1: return unit.GetInt64() == value.number;
    case 2: return unit.GetBool() == (value.number != 0);
    case 3: return unit.GetString() == value.text;
    case 4: {
      std::string bytes(static_cast<size_t>(unit.GetInt32()), '\0');
      return bytes.size() == value.text.size() && unit.GetBuffer(bytes) && bytes == value.text;
    }
    case 5: {
      std::string bytes(value.text.size(), '\0');
      return unit.GetBuffer(bytes) && bytes == value.text;
    }
    default: {
      std::vector<std::string> texts{"left over"};
      unit.GetVector(texts);
      return texts == value.texts;
    }
  }
}

void round_trip(const uint8_t* data, size_t size) {
  values_t in(data, size);
  std::vector<value_t> values;
  quelt::ipc::QuDdpUnit writer;
  // Well below the exchange's read limit, which is not what this checks.
  const size_t kMaxWritten = 8 * 1024 * 1024;
  while (!in.done() && writer.GetData().size() < kMaxWritten) {
    values.push_back(next_value(in));
    add(writer, values.back());
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz_n::finding("socketpair failed");
  boost::shared_ptr<quelt::ipc::QuUnixSocket> near(new quelt::ipc::QuUnixSocket(runner()));
  near->Assign(fds[0]);
  std::thread sender([&] {
    const std::string& bytes = writer.GetData();
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
  });
  quelt::ipc::QuDdpUnit reader;
  reader.SetConnection(near);
  reader.SetDeadline(quelt::base::QuDeadline(quelt::base::QuTimeout(2, quelt::base::QuTimeout::kSeconds)));
  for (const value_t& value : values) {
    const bool over_bound = value.texts.size() > quelt::ipc::kMaxListEntries;
    try {
      fuzz_n::check(get_matches(reader, value), "a value came back changed");
      fuzz_n::check(!over_bound, "a vector past the list bound was read");
    } catch (const quelt::ipc::QuIpcError& error) {
      fuzz_n::check(over_bound, std::string("a value that was added could not be read: ") + error.what());
      break;
    }
  }
  near->Close();
  sender.join();
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelt::ipc::GetLog().Configure("/dev/null", "debug", "Mail", false, false, std::string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] >= 0x80) {
    round_trip(data + 1, size - 1);
    return 0;
  }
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

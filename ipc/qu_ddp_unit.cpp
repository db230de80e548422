/*
 * Encodes values into an output buffer and decodes them one at a time from the connection. Add
 * calls gather bytes in m_buffer until Push sends them; calls that send a file push first and then
 * send its content, so bytes leave in the order they were added. Get calls receive through
 * ReceiveBytes, which charges m_read before it reads. A connection must be set before a Push, a
 * file transfer or a Get, and Clear starts the count for a new exchange.
 */
#include "ipc/qu_ddp_unit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"

namespace quelt {
namespace ipc {

namespace {

// A String arrives in pieces of at most this size, so a peer that announces a long text and sends less never makes
// the unit allocate what it announced.
const size_t kReceiveChunk = 64 * 1024;

// Puts the highest byte first: 0x2010 in 4 bytes uses the shifts 24, 16, 8 and 0 and gives 00 00
// 20 10.
void AppendBigEndian(std::string& buffer, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) buffer += static_cast<char>((value >> shift) & 0xFF);
}

// Reverses AppendBigEndian by moving the earlier bytes up 8 bits per step: 00 00 20 10 becomes
// 0x20, then 0x2010. The bytes must be unsigned, or one of 0x80 and above could be sign-extended
// over the higher bits.
uint64_t DecodeBigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

QuPDU::~QuPDU() = default;

// Until SetDeadline is called, transfers run with an infinite deadline.
QuDdpUnit::QuDdpUnit() : m_deadline(base::kTimeoutInfinite), m_read(0) {}

QuDdpUnit::~QuDdpUnit() = default;

bool QuDdpUnit::SetConnection(const boost::shared_ptr<QuIPC>& connection) {
  m_connection = connection;
  return true;
}

bool QuDdpUnit::SetDeadline(const base::QuDeadline& deadline) {
  m_deadline = deadline;
  return true;
}

bool QuDdpUnit::Clear() {
  m_buffer.clear();
  m_read = 0;
  return true;
}

// The where text names the calling operation, so the error tells which one lacked a connection.
QuIPC& QuDdpUnit::Connection(const std::string& where) const {
  if (!m_connection) throw base::QuParameterError(where, "connection", "null");
  return *m_connection;
}

bool QuDdpUnit::Push() {
  QuIPC& connection = Connection("DdpUnit::Push");
  connection.Send(boost::asio::const_buffer(m_buffer.data(), m_buffer.size()), m_deadline.TimeLeft());
  // Reached only if Send did not raise; after a failure the buffer still holds its bytes.
  m_buffer.clear();
  return true;
}

bool QuDdpUnit::AddBool(bool value) { return AddInt32(value ? 1 : 0); }

bool QuDdpUnit::AddInt32(int32_t value) {
  AppendBigEndian(m_buffer, static_cast<uint32_t>(value), 4);
  return true;
}

bool QuDdpUnit::AddInt64(int64_t value) {
  AppendBigEndian(m_buffer, static_cast<uint64_t>(value), 8);
  return true;
}

bool QuDdpUnit::AddString(const std::string& value) {
  m_buffer.reserve(m_buffer.size() + 4 + value.size());
  AddInt32(static_cast<int32_t>(value.size()));
  m_buffer += value;
  return true;
}

bool QuDdpUnit::AddBuffer(const void* address, int length) {
  m_buffer.reserve(m_buffer.size() + 4 + std::max(length, 0));
  AddInt32(length);
  return AddRaw(address, length);
}

// The count comes first, then each string with its own length: a list holding just "ab" becomes 00
// 00 00 01, 00 00 00 02, 61 62.
bool QuDdpUnit::AddVector(const std::vector<std::string>& values) {
  AddInt32(static_cast<int32_t>(values.size()));
  for (const std::string& value : values) {
    if (!AddString(value)) return false;
  }
  return true;
}

bool QuDdpUnit::AddRaw(const std::string& bytes) {
  m_buffer += bytes;
  return true;
}

bool QuDdpUnit::AddRaw(const void* address, int length) {
  if (length > 0) m_buffer.append(static_cast<const char*>(address), static_cast<size_t>(length));
  return true;
}

// Appends the other unit's unsent bytes without a length in front; the other unit keeps its
// buffer.
bool QuDdpUnit::AddUnit(QuPDU& other) { return AddRaw(other.GetData()); }

int32_t QuDdpUnit::FileSize(const std::string& log_head, const std::string& error_text, const std::string& path) {
  struct stat status;
  int error = 0;
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, because later calls may change errno.
    error = errno;
  } else if (status.st_size > INT32_MAX) {
    error = EFBIG;  // the wire carries sizes as Int32: a wrapped size would corrupt the stream
  }
  if (error == 0) return static_cast<int32_t>(status.st_size);
  if (GetLog().IsError()) GetLog().Write(LogClass::kError, log_head + std::strerror(error));
  throw base::QuSystemError(error_text, error);
}

void QuDdpUnit::SendFileContent(const std::string& what, const std::string& path, int32_t size) {
  // Sends the size that the caller has just buffered, which must reach the peer before the
  // content. Once that size is announced the peer expects the bytes, so a false from the
  // connection is raised as an error.
  Push();
  if (!Connection(what).SendFile(path.c_str(), 0, size, m_deadline.TimeLeft())) {
    throw base::QuException(what + ": SendFile");
  }
}

bool QuDdpUnit::AddFile(const std::string& path, bool local) {
  m_buffer.reserve(m_buffer.size() + path.size() + 8);
  AddString(path);
  if (local) return AddInt32(0);
  const int32_t size = FileSize("AddFile(" + path + " 0) - failed to stat file: ", "AddFile(" + path + ")", path);
  AddInt32(size);
  SendFileContent("AddFile", path, size);
  return true;
}

bool QuDdpUnit::AddStringFromFile(const std::string& path) {
  const int32_t size =
      FileSize("AddStringFromFile(" + path + ") - failed to stat file: ", "AddStringFromFile(" + path + ")", path);
  AddInt32(size);
  SendFileContent("AddStringFromFile", path, size);
  return true;
}

// Adds no length of its own, so the peer must learn it another way. Unlike SendFileContent, it
// hands a false from the connection back to the caller.
bool QuDdpUnit::SendFile(const std::string& path, int start, int length) {
  Push();
  return Connection("DdpUnit::SendFile").SendFile(path.c_str(), start, length, m_deadline.TimeLeft());
}

void QuDdpUnit::CheckRoom(const std::string& where, uint64_t size) const {
  // m_read grows only after this check, so it never passes the limit and the subtraction cannot
  // wrap; adding size to m_read instead could overflow. With a limit of 100 and 90 read, 10 more
  // pass and 11 are refused.
  if (size > kMaxExchangeRead - m_read) {
    throw QuIpcError(where + " for ", m_connection.get(),
                     "- the exchange would read more than " + std::to_string(kMaxExchangeRead) + " bytes");
  }
}

void QuDdpUnit::ChargeRead(const std::string& where, uint64_t size) {
  CheckRoom(where, size);
  m_read += size;
}

void QuDdpUnit::ReceiveBytes(const std::string& where, void* address, size_t size) {
  QuIPC& connection = Connection(where);
  // Charging first means that a refused size reads nothing, and that a receive which fails still
  // counts.
  ChargeRead(where, size);
  connection.Receive(boost::asio::mutable_buffer(address, size), m_deadline.TimeLeft());
}

int32_t QuDdpUnit::GetInt32() {
  unsigned char bytes[4];
  ReceiveBytes("DdpUnit::GetInt32", bytes, sizeof(bytes));
  // The bytes FF FF FF FF decode to 4294967295; going through uint32_t keeps those 32 bits, which
  // as an int32_t are -1.
  return static_cast<int32_t>(static_cast<uint32_t>(DecodeBigEndian(bytes, 4)));
}

int64_t QuDdpUnit::GetInt64() {
  unsigned char bytes[8];
  ReceiveBytes("DdpUnit::GetInt64", bytes, sizeof(bytes));
  return static_cast<int64_t>(DecodeBigEndian(bytes, 8));
}

bool QuDdpUnit::GetBool() { return GetInt32() != 0; }

std::string QuDdpUnit::GetString() {
  const std::string where = "DdpUnit::GetString";
  // Checked here so that a missing connection is reported under this method's name, not under
  // GetInt32's.
  Connection(where);
  const int32_t length = GetInt32();
  if (length < 0 || length > kMaxStringLength) {
    throw QuIpcError(where + " for ", m_connection.get(),
                     "- bad length " + std::to_string(length) + " (at most " + std::to_string(kMaxStringLength) + ")");
  }
  // Tests the whole length before the first piece is received; ReceiveBytes then charges the
  // pieces one by one.
  CheckRoom(where, static_cast<uint64_t>(length));
  std::string text;
  // A length of 150000 arrives as 65536, 65536 and 18928 bytes, and text grows only when the piece
  // before has come in. A length of 0 skips the loop and gives an empty string.
  while (text.size() < static_cast<size_t>(length)) {
    const size_t start = text.size();
    const size_t piece = std::min(kReceiveChunk, static_cast<size_t>(length) - start);
    text.resize(start + piece);
    ReceiveBytes(where, &text[start], piece);
  }
  return text;
}

bool QuDdpUnit::GetVector(std::vector<std::string>& values) {
  const std::string where = "DdpUnit::GetVector";
  Connection(where);
  const int32_t count = GetInt32();
  // Every element takes at least its 4-byte length: a count the exchange's limit cannot hold is refused at once.
  if (count < 0 || static_cast<uint32_t>(count) > kMaxListEntries ||
      static_cast<uint64_t>(count) * 4 > kMaxExchangeRead - m_read) {
    throw QuIpcError(where + " for ", m_connection.get(),
                     "- bad count " + std::to_string(count) + " (at most " + std::to_string(kMaxListEntries) + ")");
  }
  // The caller's list is untouched if the count is refused, but a string that fails later leaves
  // the strings read so far in it. Nothing is reserved from the count, so memory grows only as
  // strings arrive.
  values.clear();
  for (int32_t i = 0; i < count; ++i) values.push_back(GetString());
  return true;
}

// Reads no length prefix. For bytes written by AddBuffer, the caller takes the length with
// GetInt32 first and checks it against its own buffer.
bool QuDdpUnit::GetBuffer(void* address, int length) {
  const std::string where = "DdpUnit::GetBuffer(" + std::to_string(length) + ")";
  if (address == nullptr) throw base::QuParameterError(where, "buffer", "null");
  if (length < 0) throw base::QuParameterError(where, "length", std::to_string(length));
  ReceiveBytes(where, address, static_cast<size_t>(length));
  return true;
}

// The string's current size is the number of bytes to receive, so the caller must resize it
// beforehand; the old content is overwritten.
bool QuDdpUnit::GetBuffer(std::string& buffer) {
  const std::string where = "DdpUnit::GetBuffer(" + std::to_string(buffer.size()) + ")";
  ReceiveBytes(where, &buffer[0], buffer.size());
  return true;
}

std::string QuDdpUnit::GetLocalAddressAsString() const {
  return Connection("DdpUnit::GetLocalAddressAsString").GetLocalAddressText();
}

std::string QuDdpUnit::GetRemoteAddressAsString() const {
  return Connection("DdpUnit::GetRemoteAddressAsString").GetRemoteAddressText();
}

}  // namespace ipc
}  // namespace quelt

#pragma once

// The DDP unit: the codec of the local protocol on one connection. Add operations append the big-endian encoding
// of a value to the output buffer and Push sends it; Get operations receive exactly one value straight from the
// connection. Every transfer is limited by the unit's deadline. Lengths and counts from the wire are bounded
// before anything is allocated (ipc/qu_limits.h): a String or Buffer holds at most kMaxStringLength bytes, a
// Vector at most kMaxListEntries strings and one exchange reads at most kMaxExchangeRead bytes; a unit reading
// beyond raises QuIpcError and the connection must not be reused. A unit has no lock: one thread uses it at a
// time.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/qu_limits.h"
#include "ipc/qu_socket.h"
#include "ipc/qu_time.h"

namespace quelt {
namespace ipc {

class QuPDU {
 public:
  virtual ~QuPDU();
  virtual bool SetConnection(const boost::shared_ptr<QuIPC>& connection) = 0;
  virtual boost::shared_ptr<QuIPC> GetConnection() const = 0;
  virtual bool SetDeadline(const base::QuDeadline& deadline) = 0;
  virtual bool Clear() = 0;
  virtual bool Push() = 0;
  virtual bool Flush() = 0;
  virtual const std::string& GetData() const = 0;
  virtual bool AddBool(bool value) = 0;
  virtual bool AddInt32(int32_t value) = 0;
  virtual bool AddInt64(int64_t value) = 0;
  virtual bool AddString(const std::string& value) = 0;
  virtual bool AddBuffer(const void* address, int length) = 0;
  virtual bool AddVector(const std::vector<std::string>& values) = 0;
  virtual bool AddRaw(const std::string& bytes) = 0;
  virtual bool AddRaw(const void* address, int length) = 0;
  virtual bool AddFile(const std::string& path, bool local) = 0;
  virtual bool SendFile(const std::string& path, int start, int length) = 0;
  virtual bool AddStringFromFile(const std::string& path) = 0;
  virtual bool AddUnit(QuPDU& other) = 0;
  virtual bool ReservedAdd1() = 0;
  virtual bool ReservedAdd2() = 0;
  virtual bool GetBool() = 0;
  virtual int32_t GetInt32() = 0;
  virtual int64_t GetInt64() = 0;
  virtual std::string GetString() = 0;
  virtual bool GetVector(std::vector<std::string>& values) = 0;
  virtual bool GetBuffer(void* address, int length) = 0;
  virtual bool GetBuffer(std::string& buffer) = 0;
  virtual bool ReservedGet() = 0;
  virtual std::string GetLocalAddressAsString() const = 0;
  virtual std::string GetRemoteAddressAsString() const = 0;
};

class QuDdpUnit : public QuPDU {
 public:
  QuDdpUnit();
  ~QuDdpUnit() override;

  bool SetConnection(const boost::shared_ptr<QuIPC>& connection) override;
  boost::shared_ptr<QuIPC> GetConnection() const override { return m_connection; }
  bool SetDeadline(const base::QuDeadline& deadline) override;
  // Empties the output buffer (keeping its capacity) and starts a new count of bytes read.
  bool Clear() override;
  // Sends the whole buffer (also when empty), then empties it; QuParameterError without a connection.
  bool Push() override;
  bool Flush() override { return Push(); }
  const std::string& GetData() const override { return m_buffer; }

  bool AddBool(bool value) override;
  bool AddInt32(int32_t value) override;
  bool AddInt64(int64_t value) override;
  bool AddString(const std::string& value) override;
  bool AddBuffer(const void* address, int length) override;
  bool AddVector(const std::vector<std::string>& values) override;
  bool AddRaw(const std::string& bytes) override;
  bool AddRaw(const void* address, int length) override;
  // The path, the size and (pushed first) the file's content sent straight from the file; in local mode the path
  // and 0 only. A missing file raises QuSystemError, a file larger than an Int32 QuSystemError (EFBIG).
  bool AddFile(const std::string& path, bool local) override;
  bool SendFile(const std::string& path, int start, int length) override;
  bool AddStringFromFile(const std::string& path) override;
  bool AddUnit(QuPDU& other) override;
  bool ReservedAdd1() override { return true; }
  bool ReservedAdd2() override { return true; }

  bool GetBool() override;
  int32_t GetInt32() override;
  int64_t GetInt64() override;
  std::string GetString() override;
  bool GetVector(std::vector<std::string>& values) override;
  bool GetBuffer(void* address, int length) override;
  bool GetBuffer(std::string& buffer) override;
  bool ReservedGet() override { return true; }
  std::string GetLocalAddressAsString() const override;
  std::string GetRemoteAddressAsString() const override;

 private:
  QuIPC& Connection(const std::string& where) const;
  // Receives exactly size bytes, charging them to the exchange's read limit first.
  void ReceiveBytes(const std::string& where, void* address, size_t size);
  void CheckRoom(const std::string& where, uint64_t size) const;
  void ChargeRead(const std::string& where, uint64_t size);
  // The file's size as an Int32; logs and raises QuSystemError when it cannot be had or does not fit.
  int32_t FileSize(const std::string& log_head, const std::string& error_text, const std::string& path);
  void SendFileContent(const std::string& what, const std::string& path, int32_t size);

  std::string m_buffer;
  boost::shared_ptr<QuIPC> m_connection;
  base::QuDeadline m_deadline;
  uint64_t m_read;  // bytes received since the last Clear
};

}  // namespace ipc
}  // namespace quelt

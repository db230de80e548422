#pragma once

// Unix-domain connections ("local:<path>" and "unix:<path>") and their socket files. A listening connection
// creates its socket file (mode 0770 whatever the umask), replaces a stale leftover of a process that is gone, and
// removes the file again when it is closed; accepted and client connections never remove a file. The socket's
// directory is expected to belong to root and not be writable by others: the file is checked and replaced there
// without protection against another process racing for the same path.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "ipc/qu_socket.h"

namespace quelt {
namespace ipc {

// What a socket file is, whatever path names it later: the file system's device and inode.
struct QuSocketFileId {
  dev_t device;
  ino_t inode;
};

// Opens the socket file at path as an O_PATH descriptor, without following a symbolic link at its end; id gets that
// file's identity. -1 with errno set otherwise: ENOTSOCK when the path names anything else (a symbolic link, another
// kind of file).
int OpenSocketFile(const char* path, QuSocketFileId* id);
// chmod of the file a descriptor of OpenSocketFile holds, through /proc/self/fd: the path is not looked at again.
bool ChModOpened(int descriptor, mode_t mode);

class QuUnixSocketAddress : public QuSocketAddress {
 public:
  // Stores the address spec unparsed (domain 1, empty path).
  explicit QuUnixSocketAddress(const std::string& spec);
  // A copy of a unix address; any other address (or null) gives spec "" and domain 0.
  explicit QuUnixSocketAddress(const QuIpcAddress* other);
  ~QuUnixSocketAddress() override;

  // "local:" or "unix:" at the very start; the rest is the path, used as written. A path above 107 bytes raises
  // boost's name-too-long system error.
  bool Parse() override;
  // Spec "local:<path>" whatever prefix the address spec had.
  bool UpdateSpec() override;
  const std::string& Text() const override { return m_spec; }
  int GetSockaddrLength() const override { return static_cast<int>(m_path.size()) + 2; }
  QuIpcAddress* Clone() const override;
  bool ReadLocalName(int handle) override;
  bool ReadRemoteName(int handle) override;
  bool SetFromSockaddr(const void* address, int length) override;
  const struct sockaddr* GetSockaddr() const override;

  const char* GetPath() const { return m_path.c_str(); }
  boost::asio::local::stream_protocol::endpoint Endpoint() const;

 private:
  // Takes the path from a raw address of the given length; a trailing NUL is not part of the path.
  void SetFromRaw(const struct sockaddr_un& raw, socklen_t length);
  void SetPath(const std::string& path);

  struct sockaddr_un m_endpoint;
  std::string m_path;
};

class QuUnixSocket : public QuSocket {
 public:
  explicit QuUnixSocket(const boost::shared_ptr<io_service_runner_t>& runner);
  ~QuUnixSocket() override;

  // Makes a close-on-exec socket (closing an earlier one first); on the server side binds it to the local path,
  // replacing a stale socket file, and gives the file its mode. Raises QuSystemError after closing on failure.
  bool Create() override;
  boost::shared_ptr<QuIPC> CloneEmpty() const override;
  // Removes the socket file this connection created, then closes.
  void Close() override;
  void StopListening() override;
  bool GetLocalSocketAddress() override;
  bool GetRemoteSocketAddress() override;

  // True when the file at the local path is a leftover nobody listens on: a probe connect is refused.
  virtual bool IsStalled();
  virtual void SetMode(int mode) { m_mode = mode; }

  // Gives the socket file this connection bound the mode: the file found at the local path must be that very file,
  // reached without following a symbolic link; otherwise raises QuSystemError (ENOTSOCK) and changes nothing.
  bool ChMod(int mode);
  // Removes the socket file at the local path when it is still the one this connection bound: a file bound there
  // since by another socket stays.
  void RemoveSocketFile();
  // The socket file this connection bound, false when it bound none.
  bool BoundFile(QuSocketFileId& id) const;

 private:
  void Bind();
  // Records the file a bind has just made at the local path as this connection's own, and gives it the mode.
  void TakeBoundFile();
  // Removes a stale file and binds again; false when either step fails.
  bool RebindStalled();
  boost::shared_ptr<QuUnixSocketAddress> LocalUnixAddress() const;

  bool m_bound;  // the socket file at the local path is this connection's to remove
  int m_mode;
  QuSocketFileId m_file;  // of the file bound
};

}  // namespace ipc
}  // namespace quelt

#include "agent/protected_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent/file_utils.h"
#include "crypto/gost_crypto.h"
#include "kern/fs.h"
#include "kern/kernel.h"

namespace {

constexpr size_t digest_length = 32;
constexpr uint64_t max_file_size = max_protected_payload + digest_length;

[[noreturn]] void fail_read(const std::string& path) { throw std::runtime_error("Failed to read file " + path); }
// The system's reason goes with the path: on a full disk "No space left on device" is what the log must say.
[[noreturn]] void fail_write(const std::string& path, const std::string& reason) {
  throw std::runtime_error("Failed to write file " + path + ": " + reason);
}
[[noreturn]] void fail_write_errno(const std::string& path) { fail_write(path, std::strerror(errno)); }
[[noreturn]] void fail_size(const std::string& path) { throw std::runtime_error("Item too large: " + path); }

// A fresh context per call: zero gamma, key from the key text, position 0. Nothing carries over between calls, so
// the same key text and data always give the same bytes. Hashing the key text costs more than scrambling a short
// journal frame, and a thread keeps using one key text, so each thread keeps the last fresh context it made.
gost_crypto_t context_for(const std::string& key_text) {
  struct last_t {
    std::string key_text;
    gost_crypto_t context;
    bool made = false;
  };
  thread_local last_t last;
  if (!last.made || last.key_text != key_text) {
    gost_crypto_t context;
    const d_uint32_t zero[2] = {0, 0};
    context.set_iv(zero);
    context.set_key(key_text.data(), key_text.size());
    last.key_text = key_text;  // a failed copy leaves the last pair as it was
    last.context = context;
    last.made = true;
  }
  return last.context;
}

template <bool encrypting>
std::string scramble(const std::string& key_text, const std::string& data) {
  if (data.empty()) return std::string();
  gost_crypto_t context = context_for(key_text);
  std::string buffer = data;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&buffer[0]);
  // The context takes 32-bit lengths and keeps its gamma and position between slices.
  constexpr size_t max_slice = 1u << 30;
  for (size_t done = 0; done < buffer.size(); done += max_slice) {
    const unsigned slice = static_cast<unsigned>(std::min(max_slice, buffer.size() - done));
    if (encrypting) {
      context.cfb_b_encrypt(bytes + done, bytes + done, slice);
    } else {
      context.cfb_b_decrypt(bytes + done, bytes + done, slice);
    }
  }
  return buffer;
}

// The whole regular file at path, refusing one longer than max_file_size before and while reading it.
std::string read_bounded(const std::string& path) {
  fd_holder_t file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status;
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail_read(path);
  if (static_cast<uint64_t>(status.st_size) > max_file_size) fail_size(path);

  std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > max_file_size) fail_size(path);
      bytes.resize(std::min<uint64_t>(bytes.size() * 2, max_file_size + 1));
    }
    const ssize_t got = retry_on_eintr([&] { return ::read(file.get(), &bytes[done], bytes.size() - done); });
    if (got < 0) fail_read(path);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = retry_on_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (put < 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

void replace_file(const std::string& path, const std::string& bytes) {
  struct stat old_status;
  const bool replaces = ::stat(path.c_str(), &old_status) == 0;
  replacement_file_t file;
  if (!file.open(path, replaces ? (old_status.st_mode & 07777) : 0600, true)) fail_write_errno(path);
  // Root rewriting an item must leave it to its owner, as writing in place would: a root-owned private item would
  // lock out the agent under its own account.
  if (replaces && ::geteuid() == 0 && ::fchown(file.fd(), old_status.st_uid, old_status.st_gid) != 0) {
    fail_write_errno(path);
  }
  if (!write_all(file.fd(), bytes)) fail_write_errno(path);
  try {
    file.commit(true);
    sync_directory_of(path);
  } catch (const std::exception& e) {
    fail_write(path, e.what());
  }
}

}  // namespace

void sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  fd_holder_t directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || retry_on_eintr([&] { return ::fsync(directory.get()); }) != 0) {
    throw std::runtime_error("cannot synchronize directory " + dir + ": " + std::strerror(errno));
  }
}

std::string cfb_encrypt(const std::string& key_text, const std::string& data) { return scramble<true>(key_text, data); }

std::string cfb_decrypt(const std::string& key_text, const std::string& data) {
  return scramble<false>(key_text, data);
}

std::string protect(const std::string& key_text, const std::string& payload) {
  return cfb_encrypt(key_text, md5_hex(payload) + payload);
}

std::string unprotect(const std::string& key_text, const std::string& bytes) {
  const std::string plain = cfb_decrypt(key_text, bytes);
  const std::string stored_digest = plain.substr(0, digest_length);
  std::string payload = plain.substr(digest_length);  // std::out_of_range for fewer than 32 bytes
  if (md5_hex(payload) != stored_digest) throw std::runtime_error("Stored key digest mismatch");
  return payload;
}

void store_protected_file(const std::string& path, const std::string& key_text, const std::string& payload) {
  if (payload.size() > max_protected_payload) fail_size(path);
  replace_file(path, protect(key_text, payload));
}

std::string load_protected_file(const std::string& path, const std::string& key_text) {
  return unprotect(key_text, read_bounded(path));
}

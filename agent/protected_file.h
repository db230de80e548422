#pragma once

// Protected files: the payload preceded by its MD5 digest in lower-case hex, the whole scrambled with GOST 28147-89
// in 64-bit cipher feedback under the hash of a key text, starting from the zero gamma. The file is exactly
// 32 + payload bytes long: no header, no length, no padding. The scrambling keeps the cache's items from being read
// or edited by hand; the digest catches a damaged or cut file and a wrong key text.
//
// The functions keep no state but a per-thread copy of the last key worked out: any thread may call them at once,
// but two calls on one path are the caller's to order. Every failure is a std::exception; nothing is logged here.

#include <cstdint>
#include <string>

// The largest payload stored or loaded. Items are archive texts of server data: a larger file is damage or abuse,
// and refusing it before reading keeps a planted file from exhausting memory.
constexpr uint64_t max_protected_payload = 16u << 20;

// The data scrambled under the key text; the result has the data's length. Empty data gives an empty result.
std::string cfb_encrypt(const std::string& key_text, const std::string& data);
// The inverse of cfb_encrypt for the same key text.
std::string cfb_decrypt(const std::string& key_text, const std::string& data);

// The bytes of a protected file holding payload: its digest and the payload, scrambled under the key text.
std::string protect(const std::string& key_text, const std::string& payload);

// The payload of a protected file's bytes. Throws std::out_of_range for fewer than 32 bytes and std::runtime_error
// "Stored key digest mismatch" when the digest does not match (wrong key text, damaged, cut or lengthened bytes).
std::string unprotect(const std::string& key_text, const std::string& bytes);

// Writes the protected file so that the path holds either its old content or the new one, never a part: the bytes
// go into a temporary file in the same directory, which is synced, renamed over the path, and the directory synced.
// A new file gets mode 0600 (the key texts are no secret, so the mode is what keeps others out); a replaced one keeps
// its mode. Throws "Failed to write file <path>: <the system's reason>", or "Item too large: <path>" past
// max_protected_payload.
void store_protected_file(const std::string& path, const std::string& key_text, const std::string& payload);

// Syncs the directory that holds path: a file's creation, rename or removal is only durable once the directory
// entry itself reaches the disk. Throws "cannot synchronize directory <dir>: <the system's reason>".
void sync_directory_of(const std::string& path);

// The payload of the protected file at path. Throws "Failed to read file <path>", "Item too large: <path>" for a
// file longer than 32 + max_protected_payload bytes (checked before reading), and the errors of unprotect.
std::string load_protected_file(const std::string& path, const std::string& key_text);

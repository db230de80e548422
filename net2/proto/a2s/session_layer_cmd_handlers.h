#pragma once

// The pieces of the session's command handlers that stand on their own: the platform code each server version is
// sent, the LOGIN digest, the password of a newly approved station, and the result code of an AUTHORIZE refusal.
// The handlers themselves register by command name from session_layer_cmd_handlers.cpp and are reached only
// through the session's dispatch.

#include <cstdint>
#include <string>

#include "net2/proto/a2s/session_layer.h"

namespace net2 {
namespace proto {
namespace a2s {

// Servers before 2.2 know the older numbering: bits 16-30 of 0x0213 and then of 0x0223 read as 0x0203.
int32_t platform_code_for(uint32_t code, bool server_from_2_2);

// HMAC-MD5 of the challenge keyed by the password, as 32 lower-case hexadecimal characters.
std::string login_digest(const std::string& password, const std::string& challenge);

// The password a server grants with GOTIT OK: the cipher text deciphered in 64-bit cipher feedback from a zero
// gamma under the key made from the new id (up to its first NUL). As long as the cipher text.
std::string decipher_granted_password(const std::string& id, const std::string& cipher_text);

// The code an AUTHORIZE goaway with this reason sets; `current` when the reason is none of the four known ones.
connection_errors goaway_code(const std::string& reason, connection_errors current);

}  // namespace a2s
}  // namespace proto
}  // namespace net2

/*
 * Calls the free functions and the word set behind the session's command handlers directly, with
 * no connection or session. Each test feeds a table or a few literals to one of them and compares
 * the exact result. SCOPED_TRACE names the failing row. The session tests build their expected
 * LOGIN lines with the same login_digest, so its fixed vectors here are what ties those lines to
 * the standard.
 */
#include "net2/proto/a2s/session_layer_cmd_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/gost_crypto.h"
#include "net2/proto/a2s/session_layer.h"

namespace {

using namespace net2::proto::a2s;

// For the older servers 0x02130005 and 0x02230005 both become 0x02030005 (33751045), and the top
// bit of 0x82130005 survives. 0x02140005 and 0x01010000 pass unchanged.
TEST(session_handler_parts, platform_code_is_renumbered_only_for_servers_before_2_2) {
  struct case_t {
    uint32_t code;
    bool from_2_2;
    int32_t expected;
  } cases[] = {
      {0x01010000u, false, 16842752}, {0x01010000u, true, 16842752},   {0x02130005u, false, 33751045},
      {0x02130005u, true, 34799621},  {0x02230005u, false, 33751045},  {0x82130005u, false, static_cast<int32_t>(0x82030005u)},
      {0x02140005u, false, 0x02140005},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.from_2_2 ? " new" : " old"));
    EXPECT_EQ(platform_code_for(c.code, c.from_2_2), c.expected);
  }
}

// The 80-byte key exceeds MD5's 64-byte block and so is hashed first. Empty key and data still
// give a digest.
TEST(session_handler_parts, login_digest_is_rfc_2104_hmac_md5_in_lower_case_hex) {
  struct case_t {
    std::string key;
    std::string data;
    const char* digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"", "", "74e6f7298a9c2d168935f58c001bad88"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(login_digest(c.key, c.data), c.digest);
  }
}

// The id counts up to its first NUL, so "station-7\0tail" deciphers like "station-7".
TEST(session_handler_parts, granted_password_deciphers_feedback_from_a_zero_gamma_keyed_by_the_id) {
  for (const std::string& plain : {std::string(), std::string("p"), std::string("secret-password-17"),
                                   std::string("\0\x01\xff binary", 10)}) {
    SCOPED_TRACE(plain);
    gost_crypto_t context;
    context.set_key("station-7", 9);
    const d_uint32_t zero[2] = {0, 0};
    context.set_iv(zero);
    std::string cipher = plain;
    context.cfb_b_encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                          reinterpret_cast<unsigned char*>(&cipher[0]), plain.size());
    // An empty text equals its cipher, and a single byte could by chance.
    if (plain.size() > 1) {
      EXPECT_NE(cipher, plain);
    }
    EXPECT_EQ(decipher_granted_password("station-7", cipher), plain);
    EXPECT_EQ(decipher_granted_password(std::string("station-7\0tail", 14), cipher), plain);
  }
}

// "Blocked from" matches as a prefix, the other reasons whole and with case; the rest yield the
// fallback passed in.
TEST(session_handler_parts, goaway_reasons_map_to_their_codes) {
  struct case_t {
    const char* reason;
    connection_errors expected;
  } cases[] = {
      {"Blocked from 10.0.0.1", conn_err_blocked}, {"Blocked from", conn_err_blocked},
      {"Blocked", conn_err_negotiation},           {"Expired", conn_err_expired},
      {"expired", conn_err_negotiation},           {"Already logged in", conn_err_already_logged_in},
      {"Authorization failed", conn_err_auth_failed}, {"Authorization failed now", conn_err_negotiation},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(goaway_code(c.reason, conn_err_negotiation), c.expected);
  }
}

// "agent,Comp,,AGENT" holds three words: agent, comp and the empty one. A new assign replaces the
// old set, and an empty string still leaves one empty word.
TEST(session_handler_parts, capability_words_compare_without_case_and_keep_blanks_and_empty_words) {
  net2::proto::detail::capability_set set;
  set.assign("agent,Comp,,AGENT");
  EXPECT_TRUE(set.has("AGENT"));
  EXPECT_TRUE(set.has("comp"));
  EXPECT_TRUE(set.has(""));
  EXPECT_EQ(set.size(), 3u);
  set.assign("AGENT, COMP");
  EXPECT_FALSE(set.has("COMP"));
  EXPECT_TRUE(set.has(" comp"));
  EXPECT_FALSE(set.has("agent "));
  set.assign("");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.has("AGENT"));
}

}  // namespace

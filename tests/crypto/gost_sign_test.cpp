#include "crypto/gost_sign.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/gost_ec.h"
#include "crypto/gost_hash.h"
#include "kern/exception.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

const std::string private_header = "; Quelt (R) Private key file\n; Do not edit!\n";
const std::string public_header = "; Quelt (R) Public key file\n; Do not edit!\n";
const std::string trailer = "\n; ***EOF***\n";
const std::string key_id = "0123abcd-4567-89ef-0123-456789abcdef";

// A real key pair: D = 5, (X, Y) = 5 G.
struct known_key_t {
  d_uint32_t d[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  d_uint32_t x[8];
  d_uint32_t y[8];
  known_key_t() { EXPECT_EQ(gost_ec_n::ec_create_key(d, x, y), 0); }
};

std::string digits(const d_uint32_t* words) {
  std::string out;
  char group[9];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(group, sizeof group, "%08X", words[i]);
    out += group;
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class gost_sign_fixture : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  static void write(const std::string& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write_gzip(const std::string& file, const std::string& content) {
    gzFile out = gzopen(file.c_str(), "wb9");
    ASSERT_NE(out, nullptr);
    gzwrite(out, content.data(), static_cast<unsigned>(content.size()));
    gzclose(out);
  }

  std::string private_text(bool with_public) const {
    std::string text = private_header + key_id + "\n" + digits(key_.d);
    if (with_public) text += "\n" + digits(key_.x) + "\n" + digits(key_.y);
    return text + trailer;
  }
  std::string public_text() const {
    return public_header + key_id + "\n" + digits(key_.x) + "\n" + digits(key_.y) + trailer;
  }

  // The reason of the gost_key_exception raised by loading `text` as a private (or public) key file.
  std::string key_error(const std::string& text, bool as_private) {
    const std::string file = path("key");
    write(file, text);
    gost_signature_t sig;
    try {
      if (as_private) {
        sig.load_pri(file.c_str());
      } else {
        sig.load_pub(file.c_str());
      }
    } catch (const gost_key_exception_shell_t& e) {
      return e.what();
    }
    return "no error";
  }

  const temp_dir_t dir_{QUELT_TEST_BINARY_DIR};
  known_key_t key_;
};

TEST_F(gost_sign_fixture, key_file_texts_are_written_byte_for_byte) {
  const std::string file = path("full.key");
  write(file, private_text(true));
  gost_signature_t sig;
  sig.load_pri(file.c_str());
  EXPECT_EQ(sig.kind(), 2);
  EXPECT_STREQ(sig.key_id(), key_id.c_str());
  EXPECT_EQ(0, std::memcmp(sig.d(), key_.d, 32));
  EXPECT_EQ(0, std::memcmp(sig.x(), key_.x, 32));
  EXPECT_EQ(0, std::memcmp(sig.y(), key_.y, 32));
  std::string text;
  sig.pri_as_string(text);
  EXPECT_EQ(text, private_text(true));
  text = "kept:";
  sig.pub_as_string(text);
  EXPECT_EQ(text, "kept:" + public_text());
  std::string pub;
  sig.save_pub(pub);
  EXPECT_EQ(pub, "\n" + digits(key_.x) + "\n" + digits(key_.y));
}

TEST_F(gost_sign_fixture, digit_groups_are_words_from_the_least_significant) {
  const d_uint32_t words[8] = {0x0123abcd, 1, 2, 3, 4, 5, 6, 0xfedcba98};
  std::string text;
  gost_signature_t::unsigned_arr8_as_string(words, text);
  EXPECT_EQ(text, "0123ABCD000000010000000200000003000000040000000500000006FEDCBA98");
  d_uint32_t back[8];
  gost_signature_t::unsigned_arr8_from_string(back, lower(text).c_str(), text.size());
  EXPECT_EQ(0, std::memcmp(back, words, 32));
  try {
    gost_signature_t::unsigned_arr8_from_string(back, text.c_str(), 63);
    FAIL() << "no error";
  } catch (const gost_key_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "string length is 63, expected 64");
  }
}

TEST_F(gost_sign_fixture, short_private_key_loads_with_kind_one_and_saves_d_only) {
  const std::string file = path("short.key");
  write(file, private_text(false));
  gost_signature_t sig;
  sig.load_pri(file.c_str());
  EXPECT_EQ(sig.kind(), 1);
  EXPECT_EQ(0, std::memcmp(sig.d(), key_.d, 32));
  std::string text;
  sig.pri_as_string(text);
  EXPECT_EQ(text, private_text(false));
}

TEST_F(gost_sign_fixture, lower_case_digits_and_gzip_compressed_files_load) {
  const std::string file = path("pub.key.gz");
  std::string body = public_text().substr(public_header.size());
  write_gzip(file, public_header + lower(body.substr(0, body.size() - trailer.size())) + trailer);
  gost_signature_t sig;
  sig.load_pub(file.c_str());
  EXPECT_EQ(sig.kind(), 0);
  EXPECT_EQ(0, std::memcmp(sig.x(), key_.x, 32));
  EXPECT_EQ(0, std::memcmp(sig.y(), key_.y, 32));

  gost_signature_t from_buffer;
  const std::string text = public_text();
  from_buffer.load_pub_buf(text.data(), text.size());
  EXPECT_EQ(0, std::memcmp(from_buffer.y(), key_.y, 32));
}

TEST_F(gost_sign_fixture, broken_key_files_give_their_exact_errors) {
  const std::string pri = private_text(true);
  const std::string pub = public_text();
  std::string crlf_pri = pri;
  for (size_t at = crlf_pri.find('\n'); at != std::string::npos; at = crlf_pri.find('\n', at + 2)) {
    crlf_pri.replace(at, 1, "\r\n");
  }
  std::string crlf_pub = pub;
  for (size_t at = crlf_pub.find('\n'); at != std::string::npos; at = crlf_pub.find('\n', at + 2)) {
    crlf_pub.replace(at, 1, "\r\n");
  }
  std::string spaced_pri = pri;
  spaced_pri[private_header.size() + 36] = ' ';
  std::string spaced_pri_x = pri;
  spaced_pri_x[private_header.size() + 101] = ' ';
  std::string spaced_pub = pub;
  spaced_pub[public_header.size() + 101] = ' ';
  const struct {
    const char* what;
    std::string text;
    bool as_private;
    const char* expected;
  } cases[] = {
      {"private CRLF", crlf_pri, true, "invalid private key size"},
      {"private missing trailer", pri.substr(0, pri.size() - trailer.size()), true, "invalid private key size"},
      {"private extra byte", pri + "\n", true, "invalid private key size"},
      {"private empty", "", true, "invalid private key size"},
      {"public key given as private", pub, true, "invalid private key size"},
      {"private space for newline", spaced_pri, true, "invalid private key"},
      {"private space before X", spaced_pri_x, true, "invalid private key"},
      {"public CRLF", crlf_pub, false, "invalid public key"},
      {"public missing trailer", pub.substr(0, pub.size() - trailer.size()), false, "invalid public key"},
      {"public extra byte", pub + " ", false, "invalid public key"},
      {"public space for newline", spaced_pub, false, "invalid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_error(c.text, c.as_private), c.expected);
  }
}

TEST_F(gost_sign_fixture, bad_digit_raises_the_number_error_of_its_group) {
  const struct {
    const char* what;
    size_t offset;  // into the body
  } cases[] = {{"D", 37 + 3}, {"X", 102 + 63}, {"Y", 167}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = private_text(true);
    const size_t at = private_header.size() + c.offset;
    text[at] = 'g';
    const size_t group_start = at - (c.offset - (c.offset >= 167 ? 167 : c.offset >= 102 ? 102 : 37)) % 8;
    write(path("bad.key"), text);
    gost_signature_t sig;
    try {
      sig.load_pri(path("bad.key").c_str());
      ADD_FAILURE() << "no error";
    } catch (const number_format_exception_shell_t& e) {
      const std::string expected = "illegal char 0x67 in string \"" + text.substr(group_start, 8) +
                                   "\" at position " + std::to_string(at - group_start + 1);
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST_F(gost_sign_fixture, saved_keys_load_back_with_their_modes_and_directories) {
  gost_signature_t made;
  EXPECT_GE(made.create_key(), 1u);
  EXPECT_EQ(made.kind(), 2);
  EXPECT_EQ(std::strlen(made.key_id()), 36u);
  const std::string pri = path("a/b/private.key");
  const std::string pri_gz = path("c/private.key.gz");
  const std::string pub = path("d/public.key");
  made.save_pri(pri.c_str(), false);
  made.save_pri(pri_gz.c_str(), true);
  made.save_pub(pub.c_str());
  struct stat status;
  ASSERT_EQ(stat(pri.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(pub.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  const std::string compressed = read(pri_gz);
  ASSERT_GE(compressed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);

  std::string expected;
  made.pri_as_string(expected);
  EXPECT_EQ(read(pri), expected);
  for (const std::string& file : {pri, pri_gz}) {
    SCOPED_TRACE(file);
    gost_signature_t loaded;
    loaded.load_pri(file.c_str());
    std::string text;
    loaded.pri_as_string(text);
    EXPECT_EQ(text, expected);
  }
  gost_signature_t public_only;
  public_only.load_pub(pub.c_str());
  EXPECT_STREQ(public_only.key_id(), made.key_id());
  EXPECT_EQ(0, std::memcmp(public_only.x(), made.x(), 32));
}

TEST_F(gost_sign_fixture, signatures_check_with_and_without_the_table) {
  gost_signature_t signer;
  signer.create_key();
  gost_signature_t checker(signer.x(), signer.y());
  EXPECT_EQ(checker.kind(), 1);
  const d_uint32_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  d_uint32_t r[8], s[8];
  EXPECT_GE(signer.sign(hash, r, s), 1u);
  EXPECT_EQ(checker.check(hash, r, s), 0);
  checker.create_table();
  ASSERT_NE(checker.table(), nullptr);
  EXPECT_EQ(checker.check_by_table(hash, r, s), 0);
  s[3] ^= 0x100;
  EXPECT_EQ(checker.check(hash, r, s), 1);
  EXPECT_EQ(checker.check_by_table(hash, r, s), 1);
  checker.drop_table();
  EXPECT_EQ(checker.table(), nullptr);

  signer.clean();
  const d_uint32_t zero[8] = {};
  EXPECT_EQ(0, std::memcmp(signer.d(), zero, 32));
}

TEST_F(gost_sign_fixture, signed_files_give_the_four_check_results) {
  gost_signature_t sig;
  sig.create_key();
  const std::string file = path("data.bin");
  const std::string content = "content to be signed\n" + std::string(1000, 'x');
  write(file, content);
  EXPECT_GE(sig.sign_file(file.c_str()), 1u);
  const std::string signed_text = read(file);
  ASSERT_EQ(signed_text.size(), content.size() + 108);
  EXPECT_EQ(signed_text.substr(0, content.size()), content);
  EXPECT_EQ(sig.check_file(file.c_str()), gost_signature_t::file_valid);

  // The block: markers, then s, r and the content hash big-endian.
  const std::string block = signed_text.substr(content.size());
  EXPECT_EQ(block.substr(0, 4), "TSOG");
  EXPECT_EQ(block.substr(100, 4), std::string(4, '\x01'));
  EXPECT_EQ(block.substr(104, 4), "GOST");
  gost_hash_t hash;
  hash.update(content.data(), content.size());
  d_uint32_t h[8];
  hash.result(h);
  EXPECT_EQ(static_cast<unsigned char>(block[68]), h[7] >> 24);
  EXPECT_EQ(static_cast<unsigned char>(block[99]), h[0] & 0xff);
  EXPECT_EQ(static_cast<unsigned char>(block[4]), sig.s()[7] >> 24);
  EXPECT_EQ(static_cast<unsigned char>(block[36]), sig.r()[7] >> 24);

  const struct {
    const char* what;
    size_t offset;  // from the start of the file
    int expected;
  } changes[] = {
      {"content byte", 5, gost_signature_t::file_content_changed},
      {"hash byte", content.size() + 70, gost_signature_t::file_content_changed},
      {"s byte", content.size() + 10, gost_signature_t::file_signature_wrong},
      {"r byte", content.size() + 40, gost_signature_t::file_signature_wrong},
      {"start marker", content.size() + 1, gost_signature_t::file_unsigned},
      {"ones", content.size() + 101, gost_signature_t::file_unsigned},
      {"end marker", content.size() + 107, gost_signature_t::file_unsigned},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    std::string changed = signed_text;
    changed[c.offset] ^= 0x01;
    EXPECT_EQ(sig.check_file(changed.data(), changed.size()), c.expected);
  }
  EXPECT_EQ(sig.check_file(signed_text.data(), 107), gost_signature_t::file_unsigned);
  EXPECT_EQ(sig.check_file(nullptr, 0), gost_signature_t::file_unsigned);

  // Signed twice: the last block covers the content and the first block.
  sig.sign_file(file.c_str());
  EXPECT_EQ(read(file).size(), content.size() + 216);
  EXPECT_EQ(sig.check_file(file.c_str()), gost_signature_t::file_valid);

  gost_signature_t other;
  other.create_key();
  EXPECT_EQ(other.check_file(file.c_str()), gost_signature_t::file_signature_wrong);
}

TEST_F(gost_sign_fixture, empty_files_sign_and_short_files_are_unsigned) {
  gost_signature_t sig;
  sig.create_key();
  const std::string empty = path("empty");
  write(empty, "");
  EXPECT_EQ(sig.check_file(empty.c_str()), gost_signature_t::file_unsigned);
  sig.sign_file(empty.c_str());
  EXPECT_EQ(read(empty).size(), 108u);
  EXPECT_EQ(sig.check_file(empty.c_str()), gost_signature_t::file_valid);
}

TEST_F(gost_sign_fixture, failed_signing_leaves_the_file_as_it_was) {
  gost_signature_t sig;
  sig.create_key();
  const std::string missing = path("missing");
  EXPECT_THROW(sig.sign_file(missing.c_str()), d_exception_t_shell_t);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);

  // A file-size limit lets only part of the block through: that part must be cut off again.
  const std::string file = path("limited");
  const std::string content(500, 'c');
  write(file, content);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = content.size() + 50;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool raised = false;
  try {
    sig.sign_file(file.c_str());
  } catch (const d_exception_t_shell_t& e) {
    raised = true;
    EXPECT_NE(std::string(e.what()).find("cannot append signature to file"), std::string::npos) << e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(raised);
  EXPECT_EQ(read(file), content);
}

}  // namespace

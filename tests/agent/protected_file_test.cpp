/*
 * Checks how a payload is stored under a key text and read back: the file holds the payload's
 * 32-character MD5 text followed by the payload, scrambled as one stream by cfb_encrypt. The
 * cipher is compared with libgcrypt first; the file tests then use cfb_encrypt, cfb_decrypt and
 * md5_hex to predict, damage or build file content by hand. Failures are compared by message
 * through error_of. The last tests cover size limits, file modes and writers that fail or are
 * killed in a forked child.
 */
#include "agent/protected_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/file_utils.h"
#include "crypto/gost_hash.h"
#include "tests/crypto/gcrypt_reference.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::temp_dir_t;

// Each byte is the low part of one draw, so the caller's seed and the order of calls fix the data,
// and a failing case can be repeated.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A failed stat gives 0, as an empty file does; a stored item has at least 32 bytes, so the size
// check in the tests still notices a missing file.
size_t file_size(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
}

// Returns an empty string when nothing is thrown, so comparing the result with a message also
// fails if the action wrongly succeeds.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class protected_file_test : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir / name; }

  // Every test gets a fixture object of its own, so the name "item" can be reused without meeting
  // another test's file.
  temp_dir_t dir;
};

TEST(cfb, matches_libgcrypt_cfb_under_the_key_text_hash_from_the_zero_gamma) {
  std::mt19937 rng(104);
  // The sizes sit on and around the 8-byte block edges; 1001 is 125 blocks and one byte, which
  // ends in a partial block.
  for (size_t n : {1, 7, 8, 9, 31, 32, 33, 100, 1001}) {
    SCOPED_TRACE(n);
    const std::string key_text = random_bytes(rng, rng() % 20);
    const std::string data = random_bytes(rng, n);
    const std::string key = gcry_gost_hash(key_text.data(), key_text.size());
    gcry_cipher_t reference(GCRY_CIPHER_MODE_CFB, reinterpret_cast<const unsigned char*>(key.data()));
    const unsigned char zero_iv[8] = {};
    reference.set_iv(zero_iv);
    std::string expected = data;
    // Encrypts in place, which is why expected starts as a copy of the data.
    reference.encrypt(reinterpret_cast<unsigned char*>(&expected[0]), expected.size());

    const std::string scrambled = cfb_encrypt(key_text, data);
    EXPECT_EQ(expected, scrambled);
    EXPECT_EQ(data, cfb_decrypt(key_text, scrambled));
    EXPECT_EQ(scrambled, cfb_encrypt(key_text, data)) << "a call must not depend on the one before";
  }
}

TEST(cfb, empty_data_gives_empty_bytes) {
  EXPECT_EQ("", cfb_encrypt("key", ""));
  EXPECT_EQ("", cfb_decrypt("key", ""));
}

TEST_F(protected_file_test, payloads_come_back_unchanged) {
  struct case_t {
    const char* name;
    std::string payload;
  };
  std::mt19937 rng(7);
  const case_t cases[] = {
      {"empty", ""},
      {"NUL bytes", std::string("a\0b\0\0c", 6)},
      {"one byte", "x"},
      {"seven bytes", "1234567"},
      {"nine bytes", "123456789"},
      {"all byte values", random_bytes(rng, 1021)},
      {"archive text", "22 serialization::archive 18 0 0 9 station-7 6 secret\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    store_protected_file(path("item"), "71c0ab5e3", c.payload);
    // The digest takes 32 bytes and CFB adds no padding: "x" makes a file of 33 bytes, an empty
    // payload one of 32.
    EXPECT_EQ(32 + c.payload.size(), file_size(path("item")));
    EXPECT_EQ(c.payload, load_protected_file(path("item"), "71c0ab5e3"));
  }
}

TEST_F(protected_file_test, the_file_is_the_scrambled_digest_followed_by_the_payload) {
  store_protected_file(path("item"), "c0ffe9a1", "payload");
  EXPECT_EQ(cfb_encrypt("c0ffe9a1", md5_hex("payload") + "payload"), load_file(path("item")));
  // Storing the same payload under the same key text again must give identical bytes, so nothing
  // in the file may vary from call to call.
  store_protected_file(path("again"), "c0ffe9a1", "payload");
  EXPECT_EQ(load_file(path("item")), load_file(path("again")));
}

TEST_F(protected_file_test, wrong_key_text_fails_the_digest_check) {
  store_protected_file(path("item"), "c0ffe9a1", "payload");
  // The key texts differ in their last character alone. Unscrambling with the wrong one yields
  // other bytes, which must surface as a mismatch and not as a returned payload.
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_protected_file(path("item"), "c0ffe9a2"); }));
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_protected_file(path("item"), ""); }));
}

TEST_F(protected_file_test, flipped_byte_spoils_its_block_position_and_the_next_block_only) {
  std::mt19937 rng(3);
  const std::string payload = random_bytes(rng, 64);
  store_protected_file(path("item"), "k", payload);
  const std::string good = load_file(path("item"));
  const std::string plain = md5_hex(payload) + payload;
  // The plain text has 96 bytes, 12 blocks: offsets up to 31 hit the digest, later ones the
  // payload, and 90 and 95 the last block, which has no successor.
  for (size_t k : {0u, 5u, 31u, 32u, 40u, 90u, 95u}) {
    SCOPED_TRACE(k);
    std::string bad = good;
    bad[k] = static_cast<char>(bad[k] ^ 0x10);
    const std::string unscrambled = cfb_decrypt("k", bad);
    // Start of the block after the damaged one: 5 gives 8, 31 gives 32, and 90 gives 96, the end
    // of the data.
    const size_t next_block = (k / 8 + 1) * 8;
    // CFB combines text and gamma by XOR, so a flipped bit comes out at the same place.
    EXPECT_EQ(plain[k] ^ 0x10, unscrambled[k]);
    if (next_block < plain.size()) {
      // The damaged block is the cipher's input for the next gamma. Different inputs give
      // different outputs under one key, so this cannot match by chance.
      EXPECT_NE(plain.substr(next_block, 8), unscrambled.substr(next_block, 8));
    }
    for (size_t i = 0; i < plain.size(); ++i) {
      if (i == k || (i >= next_block && i < next_block + 8)) continue;
      EXPECT_EQ(plain[i], unscrambled[i]) << "byte " << i;
    }
    dir.write("bad", bad);
    EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_protected_file(path("bad"), "k"); }));
  }
}

TEST_F(protected_file_test, cut_or_lengthened_files_fail) {
  store_protected_file(path("item"), "k", "some payload of a few blocks");
  const std::string good = load_file(path("item"));
  // Fewer than 32 bytes cannot hold the digest, so these files fail with out_of_range before any
  // comparison; n = 0 covers the empty file.
  for (size_t n = 0; n < 32; ++n) {
    SCOPED_TRACE(n);
    dir.write("short", good.substr(0, n));
    EXPECT_THROW(load_protected_file(path("short"), "k"), std::out_of_range);
  }
  dir.write("cut", good.substr(0, good.size() - 1));
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_protected_file(path("cut"), "k"); }));
  dir.write("long", good + "x");
  EXPECT_EQ("Stored key digest mismatch", error_of([&] { load_protected_file(path("long"), "k"); }));

  // Exactly 32 bytes is the shortest valid file: a digest with an empty payload behind it.
  dir.write("empty-payload", cfb_encrypt("k", md5_hex("")));
  EXPECT_EQ("", load_protected_file(path("empty-payload"), "k"));
}

TEST_F(protected_file_test, missing_or_unreadable_paths_fail_with_the_read_error) {
  EXPECT_EQ("Failed to read file " + path("missing"), error_of([&] { load_protected_file(path("missing"), "k"); }));
  EXPECT_EQ("Failed to read file " + dir.path(), error_of([&] { load_protected_file(dir.path(), "k"); }));
  EXPECT_EQ("Failed to write file " + path("no/such/dir") + ": " + std::strerror(ENOENT),
            error_of([&] { store_protected_file(path("no/such/dir"), "k", "x"); }));
}

// A planted file of any size must not be read into memory; a payload the loader would refuse is never written.
TEST_F(protected_file_test, oversized_items_are_refused_before_reading_or_writing) {
  const std::string big = path("big");
  store_protected_file(big, "k", "old");
  // Growing the file with truncate avoids writing the data. The size is one byte over the limit,
  // 32 for the digest and max_protected_payload + 1 for the rest.
  ASSERT_EQ(0, ::truncate(big.c_str(), static_cast<off_t>(max_protected_payload + 33)));
  EXPECT_EQ("Item too large: " + big, error_of([&] { load_protected_file(big, "k"); }));

  store_protected_file(path("item"), "k", "old");
  const std::string too_big(max_protected_payload + 1, 'x');
  EXPECT_EQ("Item too large: " + path("item"), error_of([&] { store_protected_file(path("item"), "k", too_big); }));
  // The refused store must not have touched the item already there.
  EXPECT_EQ("old", load_protected_file(path("item"), "k"));

  const std::string largest(max_protected_payload, 'y');
  store_protected_file(path("item"), "k", largest);
  EXPECT_EQ(largest, load_protected_file(path("item"), "k"));
}

TEST_F(protected_file_test, new_files_are_private_and_replaced_files_keep_their_mode) {
  store_protected_file(path("item"), "k", "a");
  struct stat status;
  ASSERT_EQ(0, ::stat(path("item").c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777u);
  // A mode other than the 0600 of new files shows whether the replacement takes over the old
  // file's mode.
  ASSERT_EQ(0, ::chmod(path("item").c_str(), 0640));
  store_protected_file(path("item"), "k", "b");
  ASSERT_EQ(0, ::stat(path("item").c_str(), &status));
  EXPECT_EQ(0640u, status.st_mode & 07777u);
}

// A full file system, simulated by a file size limit in a child: the store fails with the system's reason, which is
// all that tells a full disk from any other failure, and the old item stays whole.
TEST_F(protected_file_test, store_failing_part_way_leaves_the_old_item_and_no_temporary_file) {
  store_protected_file(path("item"), "k", "old payload");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ would end the child by default; once it is ignored, the write past the limit fails
    // with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The item needs 100032 bytes, so the limit of 4096 lets the write begin and then stops it.
    const rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = error_of([&] { store_protected_file(path("item"), "k", std::string(100000, 'n')); });
    // _exit skips the destructors and exit handlers the child inherited from the test process; the
    // status carries the result of the comparison to the parent.
    _exit(error == "Failed to write file " + path("item") + ": " + std::strerror(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the store did not fail with the write error";
  EXPECT_EQ("old payload", load_protected_file(path("item"), "k"));
  EXPECT_EQ(std::set<std::string>{"item"}, dir.entries());
}

// A writer killed at any moment leaves one of the whole payloads it stored, never a mix or a cut file.
TEST_F(protected_file_test, store_killed_at_any_moment_leaves_a_whole_item) {
  // The payloads differ in both letter and length, so a mix or a cut of them equals neither.
  const std::string first(3 << 20, 'a');
  const std::string second(2 << 20, 'b');
  store_protected_file(path("item"), "k", first);
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must not leave this loop, or it would go on running the parent's tests; SIGKILL
      // ends it.
      for (;;) {
        store_protected_file(path("item"), "k", second);
        store_protected_file(path("item"), "k", first);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    kill(child, SIGKILL);
    // Waiting makes sure the writer is gone before the item is read. A damaged item would make the
    // load throw, which fails the test too.
    waitpid(child, nullptr, 0);
    const std::string payload = load_protected_file(path("item"), "k");
    EXPECT_TRUE(payload == first || payload == second) << "a payload of " << payload.size() << " bytes";
  }
}

}  // namespace

// Our cipher, hash and signature check beside libgcrypt's, in the same binary and on the same data.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/gost_sign.h"
#include "crypto/gost_crypto.h"
#include "crypto/gost_ec.h"
#include "crypto/gost_hash.h"
#include "tests/crypto/gcrypt_reference.h"

namespace {

constexpr size_t mebibyte = 1 << 20;

// The fixed seed gives both libraries identical input in every run; the low byte of each generator
// output is kept.
std::vector<unsigned char> random_buffer(size_t n) {
  std::mt19937 rng(7);
  std::vector<unsigned char> out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

const d_uint32_t iv_words[2] = {0x01234567, 0x89abcdef};

// The 13 is the length of the key text without its terminating null. Both cipher benchmarks start
// from this context, so key and IV agree.
gost_crypto_t keyed_context() {
  gost_crypto_t c;
  c.set_key("benchmark key", 13);
  c.set_iv(iv_words);
  return c;
}

// Both directions run in place over the same mebibyte, fed in slices of state.range(0) bytes.
template <bool encrypting>
void ours_cfb(benchmark::State& state) {
  // Must divide the mebibyte exactly, since the loop passes a full slice every time; 512 gives
  // 2048 calls per pass.
  const size_t slice = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> data = random_buffer(mebibyte);
  // Set up once, outside the timing. The data is not restored either, so each pass works on the
  // output of the one before.
  gost_crypto_t c = keyed_context();
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += slice) {
      // The condition is a template constant, so the choice of direction is settled at compile
      // time.
      if (encrypting) {
        c.cfb_b_encrypt(data.data() + at, data.data() + at, slice);
      } else {
        c.cfb_b_decrypt(data.data() + at, data.data() + at, slice);
      }
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

template <bool encrypting>
void gcrypt_cfb(benchmark::State& state) {
  const size_t slice = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> data = random_buffer(mebibyte);
  // Serves to hand over its key words: libgcrypt gets the key our class holds after set_key, not
  // the text.
  const gost_crypto_t c = keyed_context();
  unsigned char key[32];
  unsigned char iv[8];
  // Unpacks eight 32-bit words into 32 bytes, lowest byte first.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(c.key()[i / 4] >> (8 * (i % 4)));
  // Same order as the key: 0x01234567 becomes 67 45 23 01, and the second word gives ef cd ab 89.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(iv_words[i / 4] >> (8 * (i % 4)));
  gcry_cipher_t cipher(GCRY_CIPHER_MODE_CFB, key);
  cipher.set_iv(iv);
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += slice) {
      if (encrypting) {
        cipher.encrypt(data.data() + at, slice);
      } else {
        cipher.decrypt(data.data() + at, slice);
      }
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Plain functions around the templates, so that the reports show names without template arguments.
void ours_cfb_encrypt(benchmark::State& state) { ours_cfb<true>(state); }
void gcrypt_cfb_encrypt(benchmark::State& state) { gcrypt_cfb<true>(state); }
void ours_cfb_decrypt(benchmark::State& state) { ours_cfb<false>(state); }
void gcrypt_cfb_decrypt(benchmark::State& state) { gcrypt_cfb<false>(state); }

void ours_hash(benchmark::State& state) {
  const std::vector<unsigned char> data = random_buffer(mebibyte);
  d_uint32_t result[8];
  for (auto _ : state) {
    // A new object for every message puts the set-up inside the timing, as it is in libgcrypt's
    // one-shot call.
    gost_hash_t hash;
    hash.update(data.data(), data.size());
    hash.result(result);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void gcrypt_hash(benchmark::State& state) {
  // Comes before the first libgcrypt call of this benchmark and outside the loop, so
  // initialization is not timed.
  init_gcrypt();
  const std::vector<unsigned char> data = random_buffer(mebibyte);
  unsigned char digest[32];
  for (auto _ : state) {
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, digest, data.data(), data.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// One key pair and one signature over a fixed hash, shared by the check benchmarks.
struct signed_hash_t {
  // Member initializers run before the constructor's body, so the hash is filled in by the time
  // ec_sign reads it.
  d_uint32_t hash[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777, 7};
  d_uint32_t x[8];
  d_uint32_t y[8];
  d_uint32_t r[8];
  d_uint32_t s[8];

  signed_hash_t() {
    // d and k are constants, so the key pair and the signature come out the same in every run.
    // ec_create_key fills x and y from d; ec_sign then fills r and s.
    const d_uint32_t d[8] = {0x9e3779b9, 0x7f4a7c15, 0xf39cc060, 0x5cedc834, 0x1082276b, 0xf3a27251, 0xf86c6a11,
                             0x0d1c2b3a};
    const d_uint32_t k[8] = {0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344, 0xa4093822, 0x299f31d0, 0x082efa98,
                             0x0c6c89ab};
    gost_ec_n::ec_create_key(d, x, y);
    gost_ec_n::ec_sign(d, k, hash, r, s);
  }
};

// The order of the members matters: they are constructed as declared, and key reads the x and y
// that values has computed.
struct check_sample_t {
  signed_hash_t values;
  gost_signature_t key{values.x, values.y};
};

// Built on the first call, which the benchmarks make before their loops, so creating the key and
// signing are not timed. All check benchmarks share this one object, and what one changes in it
// stays.
check_sample_t& sample() {
  static check_sample_t value;
  return value;
}

std::string hex(const d_uint32_t* words) {
  BIGINT n;
  gost_ec_n::load_arr8(words, n);
  return gcry_hex(n);
}

void ours_check(benchmark::State& state) {
  check_sample_t& c = sample();
  const signed_hash_t& s = c.values;
  for (auto _ : state) benchmark::DoNotOptimize(c.key.check(s.hash, s.r, s.s));
  // kIsRate divides the count by the elapsed time, which turns it into checks per second.
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ours_check_by_table(benchmark::State& state) {
  check_sample_t& c = sample();
  const signed_hash_t& s = c.values;
  // Done before the loop, so the rate covers the checks alone and not the building of the table.
  c.key.create_table();
  for (auto _ : state) benchmark::DoNotOptimize(c.key.check_by_table(s.hash, s.r, s.s));
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void gcrypt_check(benchmark::State& state) {
  init_gcrypt();
  check_sample_t& c = sample();
  const signed_hash_t& s = c.values;
  // Derives b from the base point instead of storing it. With a = -3 the curve equation gives b =
  // y^2 - x^3 + 3x, and at x = 1 the last two terms make 2. Another base point would need another
  // constant.
  BIGINT b;
  gost_ec_n::load_arr8(gost_ec_n::gy_words, b);
  BIGINT::mul(b, b, b);
  b += 2u;
  b %= gost_signature_t::pcurve;
  // The coefficient -3 written as its residue p - 3, since the text form takes the number modulo
  // p.
  BIGINT a(gost_signature_t::pcurve);
  a -= 3u;
  // The 04 marks an uncompressed point: x and y follow it, and libgcrypt splits the rest in half,
  // so both must have the same number of digits.
  const std::string key_text = "(public-key (ecc (p #" + gcry_hex(gost_signature_t::pcurve) + "#)(a #" + gcry_hex(a) +
                               "#)(b #" + gcry_hex(b) + "#)(g #04" + hex(gost_ec_n::gx_words) + hex(gost_ec_n::gy_words) +
                               "#)(n #" + gcry_hex(gost_signature_t::qcurve) + "#)(q #04" + hex(s.x) +
                               hex(s.y) + "#)))";
  const std::string data_text = "(data (flags gost) (value #" + hex(s.hash) + "#))";
  const std::string sig_text = "(sig-val (gost (r #" + hex(s.r) + "#)(s #" + hex(s.s) + "#)))";
  gcry_sexp_t key, data, sig;
  // The last argument, 1, lets libgcrypt detect the text form. Parsing happens here, ahead of the
  // timed loop, and the three objects must be released at the end.
  gcry_sexp_new(&key, key_text.data(), key_text.size(), 1);
  gcry_sexp_new(&data, data_text.data(), data_text.size(), 1);
  gcry_sexp_new(&sig, sig_text.data(), sig_text.size(), 1);
  // Zero means the signature is accepted. Checking once first keeps the loop from timing refusals;
  // after SkipWithError the loop runs no iteration and control still reaches the releases.
  if (gcry_pk_verify(sig, data, key) != 0) state.SkipWithError("libgcrypt refuses the sample signature");
  for (auto _ : state) benchmark::DoNotOptimize(gcry_pk_verify(sig, data, key));
  gcry_sexp_release(key);
  gcry_sexp_release(data);
  gcry_sexp_release(sig);
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The two slice sizes compare 2048 short calls per pass with a single long one, which brings out
// the cost per call.
BENCHMARK(ours_cfb_encrypt)->Arg(512)->Arg(mebibyte);
BENCHMARK(gcrypt_cfb_encrypt)->Arg(512)->Arg(mebibyte);
BENCHMARK(ours_cfb_decrypt)->Arg(512)->Arg(mebibyte);
BENCHMARK(gcrypt_cfb_decrypt)->Arg(512)->Arg(mebibyte);
BENCHMARK(ours_hash);
BENCHMARK(gcrypt_hash);
BENCHMARK(ours_check);
BENCHMARK(ours_check_by_table);
BENCHMARK(gcrypt_check);

BENCHMARK_MAIN();

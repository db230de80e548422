// The stream filters beside their references in one binary: the zlib filters against raw zlib at the same level
// with the same flush points, the GOST filters against our bare cipher on the same 512-byte slices, with
// libgcrypt's CFB for comparison.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/gost_crypto.h"
#include "net2/gost_filter.h"
#include "net2/zlib_filter.h"
#include "tests/crypto/gcrypt_reference.h"

namespace {

using net2::request_queue;

// The size is a whole number of batches: 1048576 / 512 gives 2048 requests, or 256 batches of 8.
// Loops over the plain text pass a full request_size without clamping, so a total that is not a
// multiple of 4096 would make the deflate filter's loop read past the end of the text.
constexpr size_t total = 1 << 20;
constexpr size_t request_size = 512;
// Requests per batch; each batch ends with a sync flush, as the transformation layer's batches do.
constexpr size_t batch_requests = 8;

// Built once on first use and shared by reference. The fixed seed gives every benchmark the same
// bytes on each run, so the figures can be compared.
const std::string& text_like() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    static const char* words[] = {"CONFIG ", "app=", "component ", "value\n", "rights ", "42 ", "STAT ", "%20",
                                  "Scanner/", "yes\n", "ScanArchives ", "/home/"};
    std::string out;
    while (out.size() < total) {
      // The modulus must match the number of entries in words.
      out += words[rng() % 12];
      // About one word in sixteen is followed by a random decimal number, which keeps the text
      // from being a pure repetition of the dictionary.
      if (rng() % 16 == 0) out += std::to_string(rng());
    }
    // The last append may overshoot, so the text is cut to exactly total bytes.
    out.resize(total);
    return out;
  }();
  return text;
}

// Raw zlib with the filter's flush points, into one output buffer.
std::string raw_deflate(const std::string& plain) {
  z_stream s;
  // Zeroed zalloc, zfree and opaque make zlib use its default allocator.
  std::memset(&s, 0, sizeof s);
  deflateInit(&s, Z_DEFAULT_COMPRESSION);
  // The output space is set once and never refilled, so it has to hold the whole stream: for 1 MiB
  // of input that is 1048576 + 131072 + 4096 bytes.
  std::string out(plain.size() + plain.size() / 8 + 4096, '\0');
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0; at < plain.size(); at += request_size) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + at));
    s.avail_in = static_cast<uInt>(request_size);
    // The slice at 3584 is number 8 (3584 / 512 + 1) and closes the first batch. The second
    // condition flushes the final slice even when its batch is not full.
    const bool batch_end = (at / request_size + 1) % batch_requests == 0 || at + request_size >= plain.size();
    // A sync flush brings out all pending output but keeps the stream open. Z_FINISH is never
    // used, so the result has no end marker and readers stop when the input runs out.
    deflate(&s, batch_end ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  }
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

void zlib_deflate_filter_bench(benchmark::State& state) {
  const std::string& plain = text_like();
  for (auto _ : state) {
    // A new filter per iteration puts its setup and teardown inside the timing, as raw_deflate
    // does with deflateInit and deflateEnd.
    net2::zlib_deflate_filter filter;
    size_t produced = 0;
    for (size_t at = 0; at < plain.size(); at += request_size * batch_requests) {
      request_queue batch;
      for (size_t k = 0; k < batch_requests; ++k) {
        batch.push_back(request_queue::request::wrap_const_buf(plain.data() + at + k * request_size, request_size,
                                                               request_queue::callback_t()));
      }
      request_queue out = filter.transform(batch);
      // The flush output belongs to the batch and is counted with it.
      out.push_back(filter.flush());
      produced += out.data_size();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void raw_zlib_deflate(benchmark::State& state) {
  const std::string& plain = text_like();
  // The timing includes allocating and filling the output string in raw_deflate.
  for (auto _ : state) benchmark::DoNotOptimize(raw_deflate(plain).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void zlib_inflate_filter_bench(benchmark::State& state) {
  // Compressed before the loop, so only inflation is timed.
  const std::string compressed = raw_deflate(text_like());
  for (auto _ : state) {
    net2::zlib_inflate_filter filter;
    size_t produced = 0;
    for (size_t at = 0; at < compressed.size(); at += request_size) {
      // The compressed size is rarely a multiple of 512, so the last slice is clamped.
      request_queue in = request_queue::request::wrap_const_buf(
          compressed.data() + at, std::min(request_size, compressed.size() - at), request_queue::callback_t());
      produced += filter.transform(in).data_size();
    }
    benchmark::DoNotOptimize(produced);
  }
  // Counts the inflated size, not the compressed input, so the rates compare directly with the
  // deflate ones.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void raw_zlib_inflate(benchmark::State& state) {
  const std::string compressed = raw_deflate(text_like());
  // Larger than the inflated text, so one inflate call per slice never lacks output room. The
  // buffer is reused across iterations.
  std::string out(total + 4096, '\0');
  for (auto _ : state) {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    inflateInit(&s);
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < compressed.size(); at += request_size) {
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + at));
      s.avail_in = static_cast<uInt>(std::min(request_size, compressed.size() - at));
      inflate(&s, Z_NO_FLUSH);
    }
    benchmark::DoNotOptimize(s.total_out);
    inflateEnd(&s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

d_uint32_t synchro_words[2] = {0x01234567, 0x89abcdef};

gost_crypto_t bare_context() {
  gost_crypto_t c;
  // 13 is the length of the key text and must change with it.
  c.set_key("benchmark key", 13);
  // A local copy is passed, so this call cannot alter the words the filters start from.
  d_uint32_t words[2] = {synchro_words[0], synchro_words[1]};
  net2::init_gost_crypto(c, words, false);
  return c;
}

void gost_encrypt_filter_bench(benchmark::State& state) {
  const std::string& plain = text_like();
  request_queue in;
  // The queue is built once outside the timing and handed to transform in every iteration, so
  // transform must leave it usable.
  for (size_t at = 0; at < plain.size(); at += request_size) {
    in.push_back(request_queue::request::wrap_const_buf(plain.data() + at, request_size, request_queue::callback_t()));
  }
  net2::gost_encrypt_filter filter("benchmark key", synchro_words, false);
  for (auto _ : state) {
    request_queue out = filter.transform(in);
    benchmark::DoNotOptimize(&out.front());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void gost_decrypt_filter_bench(benchmark::State& state) {
  // A private copy, because the requests wrap it as mutable while text_like() is shared. It is not
  // real ciphertext, but CFB has no padding or integrity check and deciphers any bytes.
  std::string data = text_like();
  net2::gost_decrypt_filter filter("benchmark key", synchro_words, false);
  for (auto _ : state) {
    // The queue is rebuilt in each iteration, so wrapping 2048 requests is part of this figure,
    // unlike in the encrypting benchmark.
    request_queue in;
    for (size_t at = 0; at < data.size(); at += request_size) {
      in.push_back(request_queue::request::wrap_mutable_buf(&data[at], request_size, request_queue::callback_t()));
    }
    request_queue out = filter.transform(in);
    benchmark::DoNotOptimize(&out.front());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The direction is a compile-time constant, so the test inside the loop need not cost anything at
// run time. Data is processed in place, and each iteration works on the previous one's result with
// the same context.
template <bool encrypting>
void bare_cipher_cfb(benchmark::State& state) {
  std::string data = text_like();
  gost_crypto_t c = bare_context();
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&data[0]);
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += request_size) {
      if (encrypting) {
        c.cfb_b_encrypt(bytes + at, bytes + at, static_cast<unsigned>(request_size));
      } else {
        c.cfb_b_decrypt(bytes + at, bytes + at, static_cast<unsigned>(request_size));
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void bare_cipher_cfb_encrypt(benchmark::State& state) { bare_cipher_cfb<true>(state); }
void bare_cipher_cfb_decrypt(benchmark::State& state) { bare_cipher_cfb<false>(state); }

void gcrypt_cfb(benchmark::State& state) {
  std::string data = text_like();
  const gost_crypto_t c = bare_context();
  unsigned char key[32];
  unsigned char iv[8];
  // Key and gamma are read from the initialised context, so libgcrypt starts from the same state
  // as the bare cipher. Words are unpacked lowest byte first: 0x01234567 becomes 67 45 23 01.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(c.key()[i / 4] >> (8 * (i % 4)));
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(c.gamma()[i / 4] >> (8 * (i % 4)));
  gcry_cipher_t cipher(GCRY_CIPHER_MODE_CFB, key);
  cipher.set_iv(iv);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&data[0]);
  for (auto _ : state) {
    // 512 is a multiple of the 8-byte block, so each slice ends on a block boundary.
    for (size_t at = 0; at < data.size(); at += request_size) cipher.encrypt(bytes + at, request_size);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

// Benchmarks run in the order of registration, which puts each filter next to its reference in the
// report.
BENCHMARK(zlib_deflate_filter_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_inflate_filter_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(gost_encrypt_filter_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_cipher_cfb_encrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(gost_decrypt_filter_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_cipher_cfb_decrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(gcrypt_cfb)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

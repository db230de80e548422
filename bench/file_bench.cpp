// MD5 beside libgcrypt's, and the zlib stream beside zlib's own one-shot calls, on the same bytes in one binary.

#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kern/lstr.h"
#include "kern/md5.h"
#include "kern/zstream.h"

namespace {

// Text-like bytes: repetitive enough to compress the way configuration and protocol texts do.
std::string sample(size_t size) {
  // A fixed start value makes the text repeatable. The first state is 7 * 1103515245 + 12345
  // modulo 2^32 = 3429651764, which gives the line "key_66 = value 3270".
  std::string text;
  unsigned state = 7;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "key_" + std::to_string(state % 97) + " = value " + std::to_string(state >> 20) + "\n";
  }
  // The last line usually overshoots, so the text is cut to the exact size, possibly in the middle
  // of a line.
  text.resize(size);
  return text;
}

// Both sides reuse one hashing state and restart it for every message, so short messages weigh the same set-up.
void md5_ours(benchmark::State& state) {
  std::string data = sample(static_cast<size_t>(state.range(0)));
  md5_t hash;
  for (auto _ : state) {
    hash.init();
    hash.update(lstr_t(data));
    hash.final();
    benchmark::DoNotOptimize(hash.digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void md5_libgcrypt(benchmark::State& state) {
  // libgcrypt wants this call before its other functions, because it initializes the library.
  gcry_check_version(nullptr);
  std::string data = sample(static_cast<size_t>(state.range(0)));
  gcry_md_hd_t handle;
  // On failure there is no handle to close, so the function leaves at once.
  if (gcry_md_open(&handle, GCRY_MD_MD5, 0) != 0) {
    state.SkipWithError("libgcrypt cannot open an MD5 handle");
    return;
  }
  for (auto _ : state) {
    // Restarts the open handle, so no round pays for opening a new one.
    gcry_md_reset(handle);
    gcry_md_write(handle, data.data(), data.size());
    // Reading the digest also finishes the hash, so the final step is timed here as it is on our
    // side.
    benchmark::DoNotOptimize(gcry_md_read(handle, GCRY_MD_MD5));
  }
  gcry_md_close(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One whole buffer through a fresh stream, finished, as compress2 does it.
size_t run_stream(bool deflate, const std::string& input, std::vector<unsigned char>& output) {
  base_n::z_stream_t stream(deflate);
  // A reference to the stream's own record: the pointers and counts set below are what the calls
  // work on.
  z_stream_s& record = stream.record();
  // The cast satisfies zlib's non-const pointer type; zlib does not write to its input.
  record.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  record.avail_in = static_cast<uInt>(input.size());
  record.next_out = output.data();
  record.avail_out = static_cast<uInt>(output.size());
  // Z_FINISH says that all input is present. With enough output room one call completes the stream
  // and returns Z_STREAM_END.
  int code = deflate ? stream.deflate(Z_FINISH) : stream.inflate(Z_FINISH);
  // Any other code goes to check, such as Z_BUF_ERROR when the output is too small.
  if (code != Z_STREAM_END) base_n::z_stream_t::check(code, stream.name(), record.msg, 0, 1);
  // avail_out has shrunk by the bytes written, so a 4096-byte output filled completely gives 4096
  // - 0.
  return output.size() - record.avail_out;
}

void deflate_ours(benchmark::State& state) {
  std::string data = sample(static_cast<size_t>(state.range(0)));
  // compressBound is zlib's upper limit for the packed size, so the single finishing call cannot
  // run out of room.
  std::vector<unsigned char> output(compressBound(data.size()));
  for (auto _ : state) benchmark::DoNotOptimize(run_stream(true, data, output));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void deflate_zlib_compress2(benchmark::State& state) {
  std::string data = sample(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> output(compressBound(data.size()));
  for (auto _ : state) {
    // Room available on entry, bytes written on return. It must be set anew in every round, or the
    // next call would see the smaller packed size as its room.
    uLongf length = output.size();
    compress2(output.data(), &length, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both inflate benchmarks unpack what zlib's compress2 made at level 9, so differences between the
// compressors do not affect them. Only the bytes written are returned, not the whole bound.
std::string packed_sample(size_t size) {
  std::string data = sample(size);
  std::vector<unsigned char> output(compressBound(data.size()));
  uLongf length = output.size();
  compress2(output.data(), &length, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  return std::string(reinterpret_cast<const char*>(output.data()), length);
}

void inflate_ours(benchmark::State& state) {
  std::string packed = packed_sample(static_cast<size_t>(state.range(0)));
  // Exactly the unpacked size, because packed_sample compressed that many bytes.
  std::vector<unsigned char> output(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(run_stream(false, packed, output));
  // Counts unpacked bytes, so the inflate rates are per byte produced and compare with the deflate
  // rates.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void inflate_zlib_uncompress(benchmark::State& state) {
  std::string packed = packed_sample(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> output(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uLongf length = output.size();
    uncompress(output.data(), &length, reinterpret_cast<const Bytef*>(packed.data()), packed.size());
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// At 64 bytes the restart and finish of each message weigh most; at 1 MiB the hashing itself does.
BENCHMARK(md5_ours)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(md5_libgcrypt)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(deflate_ours)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(deflate_zlib_compress2)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(inflate_ours)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(inflate_zlib_uncompress)->Arg(4 << 10)->Arg(256 << 10);

BENCHMARK_MAIN();

// The cache manager's store and load beside the sum of their parts in the same binary: libgcrypt's GOST CFB and MD5
// over the same bytes, plus a plain loop doing the same file work (temporary file, write, sync, rename, directory
// sync for a store; open and read for a load). The ratio cache / parts is the cost of everything else (locks, lock
// file, checks, copies).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "agent/hq_cache.h"
#include "agent/protected_file.h"
#include "tests/agent/fake_agent.h"

namespace {

std::string sample(size_t size) {
  std::string text;
  unsigned state = 7;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "param_" + std::to_string(state % 97) + " " + std::to_string(state >> 20) + " ";
  }
  text.resize(size);
  return text;
}

// A temporary cache directory, and a cache manager over it, for one benchmark.
class bench_dir_t {
 public:
  bench_dir_t() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelt-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
    cache_.reset(create_cache(&agent_));
    config_t config;
    config.set_param("EnterpriseMode/CacheDir", "bench", path_);
    cache_->configure(config);
  }
  ~bench_dir_t() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }

  const std::string& path() const { return path_; }
  cache_t& cache() { return *cache_; }

 private:
  fake_agent_t agent_{run_mode_t::daemon, true};
  std::string path_;
  boost::intrusive_ptr<cache_t> cache_;
};

void cache_store(benchmark::State& state) {
  bench_dir_t dir;
  const std::string payload = sample(static_cast<size_t>(state.range(0)));
  // An item that exists is rewritten also under root, where the cache creates none.
  store_protected_file(dir.path() + "servers", "0", payload);
  for (auto _ : state) dir.cache().store("servers", payload);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void cache_load(benchmark::State& state) {
  bench_dir_t dir;
  store_protected_file(dir.path() + "pwd", "c0ffe9a1", sample(static_cast<size_t>(state.range(0))));
  std::string text;
  for (auto _ : state) {
    dir.cache().load("pwd", text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// libgcrypt's GOST 28147-89 in CFB over the bytes, under a fixed key from the zero IV.
class reference_cfb_t {
 public:
  reference_cfb_t() {
    gcry_check_version(nullptr);
    gcry_cipher_open(&handle_, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, 0);
    const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    gcry_cipher_setkey(handle_, key, sizeof key);
  }
  ~reference_cfb_t() { gcry_cipher_close(handle_); }

  void run(std::string& bytes, bool encrypting) {
    const unsigned char iv[8] = {};
    gcry_cipher_setiv(handle_, iv, sizeof iv);
    unsigned char* data = reinterpret_cast<unsigned char*>(&bytes[0]);
    if (encrypting) {
      gcry_cipher_encrypt(handle_, data, bytes.size(), nullptr, 0);
    } else {
      gcry_cipher_decrypt(handle_, data, bytes.size(), nullptr, 0);
    }
  }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

void md5_reference(const std::string& bytes) {
  unsigned char digest[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, bytes.data(), bytes.size());
  benchmark::DoNotOptimize(digest);
}

void check(bool ok) {
  if (!ok) throw std::runtime_error("file operation failed");
}

void plain_replace(const std::string& dir, const std::string& bytes) {
  const std::string temporary = dir + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  check(fsync(fd) == 0 && close(fd) == 0);
  check(rename(temporary.c_str(), (dir + "item").c_str()) == 0);
  const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(directory >= 0 && fsync(directory) == 0 && close(directory) == 0);
}

std::string plain_read(const std::string& path, size_t size) {
  std::string bytes(size, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0 && read(fd, &bytes[0], size) == static_cast<ssize_t>(size) && close(fd) == 0);
  return bytes;
}

void parts_store(benchmark::State& state) {
  bench_dir_t dir;
  reference_cfb_t cfb;
  const std::string payload = sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string bytes = std::string(32, '0') + payload;
    md5_reference(payload);
    cfb.run(bytes, true);
    plain_replace(dir.path(), bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void parts_load(benchmark::State& state) {
  bench_dir_t dir;
  reference_cfb_t cfb;
  const size_t size = 32 + static_cast<size_t>(state.range(0));
  plain_replace(dir.path(), sample(size));
  for (auto _ : state) {
    std::string bytes = plain_read(dir.path() + "item", size);
    cfb.run(bytes, false);
    md5_reference(bytes.substr(32));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(cache_store)->Apply(sizes);
BENCHMARK(parts_store)->Apply(sizes);
BENCHMARK(cache_load)->Apply(sizes);
BENCHMARK(parts_load)->Apply(sizes);

BENCHMARK_MAIN();

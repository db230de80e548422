// Writes one item of every kind the agent keeps through the real cache manager into the directory given as the
// only argument, and prints each item's name and payload (hex) on a line, for the independent decoder's test.
// Run it as an unprivileged user: the cache creates no item as root.

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "agent/app_config.h"
#include "agent/config.h"
#include "agent/hq_cache.h"
#include "agent/rights_archive.h"
#include "tests/agent/fake_agent.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void write_items(cache_t& cache) {
  store_cached(cache, "pwd", std::make_pair(std::string("station-7"), std::string("secret")));
  store_cached(cache, "expiration", static_cast<unsigned long long>(6623804159900000000ull));
  store_cached(cache, "servers", std::string("0123456789abcdef0123456789abcdef"));
  store_cached(cache, "newbie-id", std::string("5b1c2d3e-0000-4000-8000-00000000abcd"));
  app_config_t config;
  config["Threads"] = "4";
  config["Path"] = std::string("a\0b", 3);
  store_cached(cache, app_config_cache_name(12), config);
  rights_t rights;
  rights[2] = 7;
  rights[1] = 5;
  store_cached(cache, "rights", rights);
  // Items whose owners build their archives themselves; what matters here is the framing, not the tokens.
  for (const char* name : {"start-schedule", "end-schedule", "periodic-schedule", "registry", "stat-queue",
                           "conf-queue", "jobx-queue"}) {
    cache.store(name, std::string("22 serialization::archive 18 0 0 ") + name + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    fake_agent_t agent(run_mode_t::daemon, true);
    boost::intrusive_ptr<cache_t> cache(create_cache(&agent));
    config_t config;
    config.set_param("EnterpriseMode/CacheDir", "writer", argv[1]);
    cache->configure(config);
    write_items(*cache);
    for (const char* name : {"pwd", "expiration", "servers", "newbie-id", "12.conf", "rights", "start-schedule",
                             "end-schedule", "periodic-schedule", "registry", "stat-queue", "conf-queue",
                             "jobx-queue"}) {
      std::string text;
      cache->load(name, text);
      std::printf("%s %s\n", name, hex(text).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

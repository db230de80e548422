#pragma once

// A cache that keeps its items in memory, for the owners of cache items. Store and load may run on any thread;
// a test reads or changes `items` directly only while nothing else uses the cache.

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/hq_cache.h"

class memory_cache_t : public cache_t {
 public:
  void configure(const config_t&) override {}
  // Refuses the item named in failing_item.
  void store(const std::string& item, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item == failing_item) throw std::runtime_error("Failed to write file " + item);
    items[item] = text;
  }
  void load(const std::string& item, std::string& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = items.find(item);
    if (found == items.end()) throw std::runtime_error("Failed to read file " + item);
    payload = found->second;
  }
  void remove(const std::string& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items.erase(item);
  }
  void drop_server_data() override {}

  std::map<std::string, std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items;
  }

  std::map<std::string, std::string> items;  // guarded by mutex_ while other threads use the cache
  std::string failing_item;                  // guarded by mutex_ while other threads use the cache

 private:
  mutable std::mutex mutex_;
};

#pragma once

// A cache that keeps its items as texts in memory, counts loads and stores per item, and can be made to fail every
// store (store_error) or the stores of one item (failing_item). Store and load may run on any thread; a test reads
// or changes the public fields directly only while nothing else uses the cache. The file handling of the real cache
// manager has tests of its own.

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/hq_cache.h"

class memory_cache_t : public cache_t {
 public:
  void configure(const config_t&) override {}
  void drop_server_data() override {
    std::lock_guard<std::mutex> lock(mutex_);
    items.clear();
  }
  void remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items.erase(name);
  }
  void load(const std::string& name, std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++loads[name];
    const auto item = items.find(name);
    if (item == items.end()) throw std::runtime_error("No such file: " + name);
    text = item->second;
  }
  void store(const std::string& name, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stores[name];
    if (!store_error.empty()) throw std::runtime_error(store_error);
    if (name == failing_item) throw std::runtime_error("Failed to write file " + name);
    items[name] = text;
  }

  std::map<std::string, std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items;
  }

  std::map<std::string, std::string> items;
  std::map<std::string, int> loads;
  std::map<std::string, int> stores;
  std::string store_error;
  std::string failing_item;

 private:
  mutable std::mutex mutex_;
};

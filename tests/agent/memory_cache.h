#pragma once

// A cache manager that keeps its items as texts in memory, for the owners of cache items. It counts loads and stores
// per item and can be made to fail every store or the store of one item, and the load of chosen items. Store and load may run on any thread; a test
// reads or changes the public fields directly only while nothing else uses the cache. The file handling of the real
// cache manager has tests of its own.

#include <map>
#include <mutex>
#include <set>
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
    if (item == items.end()) throw cache_item_missing_t(name);
    if (unreadable_items.count(name) != 0) throw std::runtime_error("Stored key digest mismatch");
    text = item->second;
  }
  void store(const std::string& name, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stores[name];
    if (!store_error.empty()) throw std::runtime_error(store_error);
    if (name == failing_item) throw std::runtime_error("Failed to write file " + name);
    items[name] = text;
  }

  void set_aside(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto item = items.find(name);
    if (item == items.end()) throw std::runtime_error("Cannot rename \"" + name + "\" aside: No such file");
    items[name + ".bad"] = item->second;
    items.erase(name);
  }

  std::map<std::string, std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items;
  }

  std::map<std::string, std::string> items;
  std::map<std::string, int> loads;
  std::map<std::string, int> stores;
  std::string store_error;   // every store fails with it when set
  std::string failing_item;  // the store of this item fails
  std::set<std::string> unreadable_items;  // present, but their load fails as one under another key does

 private:
  mutable std::mutex mutex_;
};

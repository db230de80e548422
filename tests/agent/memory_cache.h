#pragma once

// A cache manager that keeps its items as texts in memory, counts loads and stores per item, and can be made to
// fail every store. The file handling of the real cache manager has tests of its own.

#include <map>
#include <stdexcept>
#include <string>

#include "agent/hq_cache.h"

class memory_cache_t : public cache_t {
 public:
  void configure(const config_t&) override {}
  void drop_server_data() override { items.clear(); }
  void remove(const std::string& name) override { items.erase(name); }
  void load(const std::string& name, std::string& text) override {
    ++loads[name];
    const auto item = items.find(name);
    if (item == items.end()) throw std::runtime_error("No such file: " + name);
    text = item->second;
  }
  void store(const std::string& name, const std::string& text) override {
    ++stores[name];
    if (!store_error.empty()) throw std::runtime_error(store_error);
    items[name] = text;
  }

  std::map<std::string, std::string> items;
  std::map<std::string, int> loads;
  std::map<std::string, int> stores;
  std::string store_error;
};

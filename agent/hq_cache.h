#pragma once

// "Cache manager": one file per item in the cache directory ("EnterpriseMode/CacheDir"), under a lock file shared
// with other processes. Items are not yet scrambled (the protected-file format lands with the cache's own issue), so
// new item files are made readable by their owner only.

#include <string>

#include "agent/subsystem.h"

extern const char cache_name[];

class cache_t : public subsystem_base_t<&cache_name> {
 public:
  // Writes the item's file while holding the cache's exclusive lock; throws std::runtime_error on failure.
  virtual void store(const std::string& item, const std::string& text) = 0;
  // Reads the item's whole file into payload while holding the cache's exclusive lock, logging "[Cache] Load \"%s\""
  // at level 11; throws std::runtime_error when the item is missing or unreadable.
  virtual void load(const std::string& item, std::string& payload) = 0;
  // Removes the item's file, if any, under the lock, logging "[Cache] Drop \"%s\"".
  virtual void remove(const std::string& item) = 0;
};

cache_t* create_cache(agent_t* agent);

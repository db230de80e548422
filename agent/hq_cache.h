#pragma once

// "Cache manager": keeps what the agent got from the central server, and must not lose between runs, as one
// protected file per item in the cache directory ("EnterpriseMode/CacheDir"). Items "pwd" and "registry" are
// scrambled under fixed key texts, every other item under the directory's inode number. The manager knows nothing
// of the items' contents: each owner hands in and reads back the text of a Boost text archive.
//
// Threads: configure runs at start and at reloads; the four operations run on any thread. One operation at a time
// runs in this process (guarded by a mutex), and across processes one at a time holds the lock file "lock" in the
// directory, waiting for it at most 5 s. An item is replaced whole: a store that fails or is killed leaves the old
// item loadable.
//
// In the check-only run store, remove and drop_server_data change no file; load works as always. Every failure is
// a std::exception, logged by the owners; only the refusal under root is also logged here.

#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/archive/text_oarchive.hpp>

#include "agent/item_archive.h"
#include "agent/subsystem.h"

extern const char cache_name[];

class cache_t : public subsystem_base_t<&cache_name> {
 public:
  // Deletes the server's data: "rights", the three schedules, the three queues with their journals and every file
  // whose name ends in ".conf" in any letter case. Keeps "pwd", "expiration", "servers", "newbie-id", "registry",
  // queue_cleared_item and other files. The queues and journals are kept as well when no "pwd" is stored or
  // queue_cleared_item is (what they hold was accepted for the station's next identity) and in the export run (they
  // are a daemon's). Connected at init to the connector's on_drop_server_data.
  virtual void drop_server_data() = 0;
  // Deletes the item's file when there is one, logging "[Cache] Drop \"<name>\"" either way.
  virtual void remove(const std::string& name) = 0;
  // The item's payload into text; on failure text is left as it was. An item that has no file throws
  // cache_item_missing_t ("No such file: <path>").
  virtual void load(const std::string& name, std::string& text) = 0;
  // Replaces the item with text. Running as root, an item with no file yet is refused (logged and thrown), so
  // that the daemon never leaves root-owned files that an agent under its own account cannot rewrite.
  virtual void store(const std::string& name, const std::string& text) = 0;
  // Renames the item's file to "<name>.bad", replacing an earlier one: an item its owner found damaged is kept for
  // a look by hand instead of being read again at every start or written over. Changes no file in the check-only
  // run.
  virtual void set_aside(const std::string& name) = 0;
};

// The item that marks the message queue as cleared by a drop of the server data: the message queue writes it when a
// drop clears the queue and removes it when the next login succeeds. What the queue holds meanwhile was accepted
// for the station's next identity, so a further drop keeps it: the drop repeats at every start while the stored
// login's account has expired or its login is refused. It holds a Boost text archive of the 17-digit time stamp
// (YYYYMMDDhhmmssmmm) of the drop that cleared the queue; only whether it exists counts.
extern const char queue_cleared_item[];

// What cache_t::load throws for an item that has no file. Owners for whom a missing item means "never stored",
// unlike a damaged one, tell the two apart by this type.
class cache_item_missing_t : public std::runtime_error {
 public:
  explicit cache_item_missing_t(const std::string& path) : std::runtime_error("No such file: " + path) {}
};

cache_t* create_cache(agent_t* agent);
// As above with another bound on the wait for the lock file (tests pass short ones).
cache_t* create_cache(agent_t* agent, std::chrono::milliseconds lock_wait);

// The key text of the items scrambled under the directory: the cache directory's inode number in decimal. Raises
// the error of file_inode.
std::string dir_key_text(const std::string& cache_dir);

// The item name of an application's configuration: the id in decimal followed by ".conf".
std::string app_config_cache_name(uint32_t app_id);

// Stores value as the text of a Boost text archive with the default flags.
template <class T>
void store_cached(cache_t& cache, const std::string& name, const T& value) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << value;
  }
  cache.store(name, text.str());
}

// Loads value from the item; the load's errors pass through, a damaged text raises a std::exception.
template <class T>
void load_cached(cache_t& cache, const std::string& name, T& value) {
  std::string text;
  cache.load(name, text);
  decode_item(text, value);
}

// As load_cached, but an item that has no file returns false and leaves value as it was. So "expiration" that the
// server never sent means no known expiry, not a damaged cache whose server data must go. Damage still throws.
template <class T>
bool load_cached_if_stored(cache_t& cache, const std::string& name, T& value) {
  try {
    load_cached(cache, name, value);
  } catch (const cache_item_missing_t&) {
    return false;
  }
  return true;
}

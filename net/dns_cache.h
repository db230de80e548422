#pragma once

// An optional, process-wide memory of DNS answers, successful and failed, kept
// for a number of minutes per kind of answer. It exists only after
// dns::cache::start; while it is absent every lookup goes to c-ares.
//
// Each map has its own reader/writer lock: lookups hold it shared, storing and
// expiry exclusively; no operation holds two map locks. Stored values and
// results are immutable, so a caller may keep reading a value it was handed.

#include "kern/amtypes.h"
#include "kern/atomic.h"
#include "kern/sync.h"
#include "kern/timestamp.h"
#include "net/dns_channel.h"

#include <netinet/in.h>

#include <boost/shared_ptr.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dns {

// Addresses ordered by their bytes in stored (network) order.
struct cmp4 {
    bool operator()(const in_addr& a, const in_addr& b) const { return std::memcmp(&a, &b, sizeof(a)) < 0; }
};

// Addresses ordered by their bytes, equal addresses by scope.
struct cmp6 {
    bool operator()(const ip6pp_t& a, const ip6pp_t& b) const
    {
        const int order = std::memcmp(&a.addr, &b.addr, sizeof(a.addr));
        return order != 0 ? order < 0 : a.scope < b.scope;
    }
};

template <typename Key, typename Value, typename Cmp>
class name_cache_t {
public:
    struct entry_t {
        timestamp_t expires;
        boost::shared_ptr<Value> value; // the object handed to the first caller, shared by every hit
        sh_result_t result;
    };
    typedef boost::shared_ptr<const entry_t> sh_entry_t;

    // Lifetimes in minutes; 0 means such answers are not stored.
    name_cache_t(d_uint32_t ttl_ok, d_uint32_t ttl_fail, const char* name);
    ~name_cache_t() { clear(); }
    name_cache_t(const name_cache_t&) = delete;
    name_cache_t& operator=(const name_cache_t&) = delete;

    // The stored entry, whatever its age, or empty; counts a hit or a miss.
    sh_entry_t get(const Key& key);
    // Keeps the answer unless the key is already stored (the first entry stays).
    void put(const Key& key, const boost::shared_ptr<Value>& value, const sh_result_t& result);
    // Removes every entry that expires at or before now.
    void gc(timestamp_t now);
    void clear() { gc(timestamp_t::from_ticks(timestamp_t::largest_ticks)); }
    // Adds this map's counts to the three.
    void stat(d_uint64_t& hits_total, d_uint64_t& misses_total, d_uint64_t& items_total);
    // Logs the map's counts at level 4.
    void info();

private:
    typedef std::map<Key, boost::shared_ptr<const entry_t>, Cmp> items_t;
    typedef typename items_t::iterator position_t;
    struct earlier_expiry_t {
        bool operator()(const position_t& a, const position_t& b) const
        {
            return a->second->expires < b->second->expires;
        }
    };

    rwlock_t lock;
    items_t items;                                          // guarded by lock
    std::multiset<position_t, earlier_expiry_t> by_expiry; // guarded by lock; equal expiry times allowed
    atomic64_t hits;
    atomic64_t misses;
    d_uint32_t ttl_ok;
    d_uint32_t ttl_fail;
    const char* name;
};

class cache_t {
public:
    cache_t(d_uint32_t ttl_ok, d_uint32_t ttl_fail);
    ~cache_t();
    cache_t(const cache_t&) = delete;
    cache_t& operator=(const cache_t&) = delete;

    void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items);
    void info();
    void gc(timestamp_t now);

    name_cache_t<std::string, std::vector<in_addr>, std::less<std::string>> name_ip4;
    name_cache_t<std::string, std::vector<ip6pp_t>, std::less<std::string>> name_ip6;
    name_cache_t<in_addr, std::string, cmp4> ip4_name;
    name_cache_t<ip6pp_t, std::string, cmp6> ip6_name;
};

// The process's cache handle; empty while no cache is in use. Read and
// replaced only through current_cache and the front functions below, which
// swap it atomically. The handle itself is never destroyed (net_init.h).
extern boost::shared_ptr<cache_t>& sh_cache;

// A reference of the caller's own, so that stop never frees a cache under a running lookup.
boost::shared_ptr<cache_t> current_cache();

namespace cache {

// Makes a new cache with these lifetimes (minutes) the process cache, replacing any previous one.
void start(d_uint32_t ttl_ok, d_uint32_t ttl_fail);
void stop();
bool started();
// Sets the three to 0, then adds every map's counts when a cache exists.
void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items);
void info();
void gc();

} // namespace cache
} // namespace dns

/*
 * Remembers DNS answers in four maps, one per direction and address family, each with its own lock
 * and counters. A lookup takes its own reference to the process handle, asks the matching map with
 * get, and after a miss can store the resolver's answer with put. Nothing expires on its own:
 * entries leave only when gc runs, so its calls decide how stale an answer can get. Starting or
 * stopping swaps the handle atomically, and the old cache lives until its last holder lets go.
 */
#include "net/dns_cache.h"

#include "kern/exception.h"
#include "kern/thread.h"
#include "net/net_log.h"

namespace dns {

namespace {

d_uint64_t read_counter(atomic64_t& counter)
{
    // Swapping 0 for 0 leaves the counter as it was whatever it holds, so this is an atomic read.
    return static_cast<d_uint64_t>(counter.cas(0, 0));
}

bool failed(const sh_result_t& result)
{
    // A timeout is recorded in the flag and other failures in the text, so both have to be tested.
    return result->timed_out || !result->text.empty();
}

} // namespace

template <typename Key, typename Value, typename Cmp>
name_cache_t<Key, Value, Cmp>::name_cache_t(d_uint32_t ttl_ok_minutes, d_uint32_t ttl_fail_minutes,
                                            const char* display_name)
    : ttl_ok(ttl_ok_minutes)
    , ttl_fail(ttl_fail_minutes)
    , name(display_name)
{
    KERN_CATCH_POINT();
}

template <typename Key, typename Value, typename Cmp>
typename name_cache_t<Key, Value, Cmp>::sh_entry_t name_cache_t<Key, Value, Cmp>::get(const Key& key)
{
    KERN_CATCH_POINT();
    // Many readers may hold the lock at once, which is why the hit and miss counters are atomic.
    slocker_t<rwlock_t> hold(lock);
    const auto found = items.find(key);
    if (found == items.end()) {
        misses.fetch_add(1);
        return sh_entry_t();
    }
    hits.fetch_add(1);
    // The reference is copied while the lock is held, so the entry survives a gc that removes it
    // right afterwards.
    return found->second;
}

template <typename Key, typename Value, typename Cmp>
void name_cache_t<Key, Value, Cmp>::put(const Key& key, const boost::shared_ptr<Value>& value,
                                        const sh_result_t& result)
{
    KERN_CATCH_POINT();
    const d_uint32_t minutes = failed(result) ? ttl_fail : ttl_ok;
    // A lifetime of 0 turns off storing for that kind of answer only; failures can be skipped
    // while successes are kept.
    if (minutes == 0)
        return;
    boost::shared_ptr<entry_t> entry(new entry_t);
    // With a lifetime of 10 minutes, an entry stored at 12:00 is removed by the first gc at 12:10
    // or later.
    entry->expires = timestamp_t() + timegap_t(minutes, timegap_t::minute);
    entry->value = value;
    entry->result = result;
    xlocker_t<rwlock_t> hold(lock);
    // For a key already present the new entry is dropped and the old expiry is not extended. Only
    // a real insertion is indexed, so each map entry has one index element.
    const auto inserted = items.insert(std::make_pair(key, entry));
    if (inserted.second)
        by_expiry.insert(inserted.first);
}

template <typename Key, typename Value, typename Cmp>
void name_cache_t<Key, Value, Cmp>::gc(timestamp_t now)
{
    KERN_CATCH_POINT();
    xlocker_t<rwlock_t> hold(lock);
    auto position = by_expiry.begin();
    while (position != by_expiry.end() && (*position)->second->expires <= now) {
        // The map iterator is copied out before its index element is erased, and the map node goes
        // last, so the index never holds an iterator to a freed node.
        const position_t doomed = *position;
        position = by_expiry.erase(position);
        items.erase(doomed);
    }
}

template <typename Key, typename Value, typename Cmp>
void name_cache_t<Key, Value, Cmp>::stat(d_uint64_t& hits_total, d_uint64_t& misses_total, d_uint64_t& items_total)
{
    KERN_CATCH_POINT();
    slocker_t<rwlock_t> hold(lock);
    hits_total += read_counter(hits);
    misses_total += read_counter(misses);
    items_total += items.size();
}

template <typename Key, typename Value, typename Cmp>
void name_cache_t<Key, Value, Cmp>::info()
{
    KERN_CATCH_POINT();
    d_uint64_t count = 0;
    d_uint64_t hit_count = 0;
    d_uint64_t miss_count = 0;
    // stat adds to its arguments, so the locals start at 0; its lock is released again before the
    // line is logged.
    stat(hit_count, miss_count, count);
    net_n::log_line(4, "[DNS] Now there %s %s item%s (%s hits, %s missed) in cache \"%s\"",
                    count == 1 ? "is" : "are", std::to_string(count).c_str(), plural_suffix(count == 1 ? 1 : 2, "s"),
                    std::to_string(hit_count).c_str(), std::to_string(miss_count).c_str(), name);
}

// The member functions are defined in this source file, so other sources can link only against the
// combinations instantiated here. A new key or value type needs its own line.
template class name_cache_t<std::string, std::vector<in_addr>, std::less<std::string>>;
template class name_cache_t<std::string, std::vector<ip6pp_t>, std::less<std::string>>;
template class name_cache_t<in_addr, std::string, cmp4>;
template class name_cache_t<ip6pp_t, std::string, cmp6>;

cache_t::cache_t(d_uint32_t ttl_ok, d_uint32_t ttl_fail)
    : name_ip4(ttl_ok, ttl_fail, "name -> ip4")
    , name_ip6(ttl_ok, ttl_fail, "name -> ip6")
    , ip4_name(ttl_ok, ttl_fail, "ip4 -> name")
    , ip6_name(ttl_ok, ttl_fail, "ip6 -> name")
{
    KERN_CATCH_POINT();
}

cache_t::~cache_t()
{
    name_ip4.clear();
    name_ip6.clear();
    ip4_name.clear();
    ip6_name.clear();
}

void cache_t::stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items)
{
    KERN_CATCH_POINT();
    // The maps are locked one after another, so the totals are not a snapshot of a single moment.
    name_ip4.stat(hits, misses, items);
    name_ip6.stat(hits, misses, items);
    ip4_name.stat(hits, misses, items);
    ip6_name.stat(hits, misses, items);
}

void cache_t::info()
{
    KERN_CATCH_POINT();
    name_ip4.info();
    name_ip6.info();
    ip4_name.info();
    ip6_name.info();
}

void cache_t::gc(timestamp_t now)
{
    KERN_CATCH_POINT();
    name_ip4.gc(now);
    name_ip6.gc(now);
    ip4_name.gc(now);
    ip6_name.gc(now);
}

boost::shared_ptr<cache_t> current_cache()
{
    // The atomic load pairs with the atomic stores in start and stop; a plain copy of the handle
    // could race with them.
    return boost::atomic_load(&sh_cache);
}

namespace cache {

void start(d_uint32_t ttl_ok, d_uint32_t ttl_fail)
{
    KERN_CATCH_POINT();
    boost::atomic_store(&sh_cache, boost::shared_ptr<cache_t>(new cache_t(ttl_ok, ttl_fail)));
}

void stop()
{
    KERN_CATCH_POINT();
    boost::atomic_store(&sh_cache, boost::shared_ptr<cache_t>());
}

bool started()
{
    KERN_CATCH_POINT();
    return current_cache() != nullptr;
}

void stat(d_uint64_t& hits, d_uint64_t& misses, d_uint64_t& items)
{
    KERN_CATCH_POINT();
    hits = misses = items = 0;
    // The handle is taken once and kept for the whole call, so a concurrent stop cannot empty it
    // between the test and the use.
    if (const boost::shared_ptr<cache_t> cache = current_cache())
        cache->stat(hits, misses, items);
}

void info()
{
    KERN_CATCH_POINT();
    const boost::shared_ptr<cache_t> cache = current_cache();
    if (!cache) {
        net_n::log_line(4, "[DNS] Cache was not enabled");
        return;
    }
    cache->info();
}

void gc()
{
    KERN_CATCH_POINT();
    if (const boost::shared_ptr<cache_t> cache = current_cache())
        cache->gc(timestamp_t());
}

} // namespace cache
} // namespace dns

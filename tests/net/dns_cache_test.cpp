/*
 * Tests the DNS cache at two levels: through the resolver calls that consult the process-wide
 * cache, and on single cache maps used directly. A loopback DNS peer records each question it
 * receives, so the number of questions shows which lookups were answered from the cache. Expiry is
 * tested by passing a later time to the collector instead of waiting. The cache is global state,
 * so each test starts it with the lifetimes it needs and the fixture stops it afterwards.
 */
#include "net/dns_cache.h"

#include "net/dns_resolver.h"
#include "tests/net/log_capture.h"
#include "tests/peers/dns_peer.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct counts_t {
    d_uint64_t hits;
    d_uint64_t misses;
    d_uint64_t items;
};

counts_t cache_counts()
{
    // The nines make it visible if stat leaves a value unset instead of overwriting it.
    counts_t counts = {9, 9, 9};
    dns::cache::stat(counts.hits, counts.misses, counts.items);
    return counts;
}

// An empty text stands for success, and any other text is the reason of a failure.
dns::sh_result_t result_of(const char* text, bool timed_out)
{
    dns::sh_result_t result(new dns::result_t);
    result->text = text;
    result->timed_out = timed_out;
    return result;
}

class dns_cache_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The peer is a member and so is new for each test, which lets question counts start at
        // zero.
        dns::resolver::set_servers(peer.server());
        peer.add_a("cached.test", "192.0.2.1");
    }
    void TearDown() override
    {
        // Without the stop, a cache started by one test would answer the lookups of the next.
        dns::cache::stop();
        install_capture_logger(-1);
    }

    peers::dns_peer_t peer;
};

TEST_F(dns_cache_test, without_start_there_is_no_cache)
{
    dns::cache::stop();
    capture_logger_t* log = install_capture_logger(4);
    EXPECT_FALSE(dns::cache::started());
    const counts_t counts = cache_counts();
    EXPECT_EQ(counts.hits + counts.misses + counts.items, 0u);
    dns::cache::info();
    dns::cache::gc();
    // Only info reports the missing cache; gc returns without a line at this log level.
    EXPECT_EQ(log->texts(), std::vector<std::string>{"[DNS] Cache was not enabled"});
    dns::resolve_name0("cached.test.");
    dns::resolve_name0("cached.test.");
    EXPECT_EQ(peer.questions().size(), 2u);
}

TEST_F(dns_cache_test, a_stored_answer_is_shared_and_asked_once)
{
    // The first number is the lifetime of answers and the second that of failures, in minutes.
    // Zero means that results of that kind are not stored.
    dns::cache::start(10, 0);
    EXPECT_TRUE(dns::cache::started());
    const sh_ip4_list_t first = dns::resolve_name0("cached.test.");
    const sh_ip4_list_t second = dns::resolve_name0("cached.test.");
    // Equal pointers prove that both callers share one list and not two equal copies.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(peer.questions().size(), 1u);
    // Keys are compared with case, so this spelling is a second miss and a second item, although
    // DNS itself treats both names alike.
    dns::resolve_name0("CACHED.test.");
    EXPECT_EQ(peer.questions().size(), 2u);
    const counts_t counts = cache_counts();
    EXPECT_EQ(counts.hits, 1u);
    EXPECT_EQ(counts.misses, 2u);
    EXPECT_EQ(counts.items, 2u);
}

TEST_F(dns_cache_test, failures_are_stored_only_with_a_failure_lifetime)
{
    // With no lifetime for failures each attempt asks the server again, hence two questions.
    dns::cache::start(10, 0);
    EXPECT_THROW(dns::resolve_name0("gone.test."), host_not_found_exception_shell_t);
    EXPECT_THROW(dns::resolve_name0("gone.test."), host_not_found_exception_shell_t);
    EXPECT_EQ(peer.questions().size(), 2u);

    // Now the first attempt asks, the third question in all, and the second is raised from the
    // stored failure with the same kind of text.
    dns::cache::start(0, 10);
    EXPECT_THROW(dns::resolve_name0("gone.test."), host_not_found_exception_shell_t);
    try {
        dns::resolve_name0("gone.test.");
        FAIL() << "a stored failure was not raised again";
    } catch (const host_not_found_exception_shell_t& e) {
        EXPECT_STREQ(e.what(), "cannot resolve address of host \"gone.test.\"  because of Domain name not found");
    }
    EXPECT_EQ(peer.questions().size(), 3u);
    // Answers have lifetime 0 here, so both lookups go out and the count rises from 3 to 5.
    dns::resolve_name0("cached.test.");
    dns::resolve_name0("cached.test.");
    EXPECT_EQ(peer.questions().size(), 5u);
}

TEST_F(dns_cache_test, the_first_entry_of_a_key_stays)
{
    dns::name_cache_t<std::string, std::vector<in_addr>, std::less<std::string>> map(10, 10, "test");
    boost::shared_ptr<std::vector<in_addr>> first(new std::vector<in_addr>(1));
    // The lists differ in length and address, so it is clear which one the map kept. A later put
    // for a key already present does not replace the value.
    boost::shared_ptr<std::vector<in_addr>> second(new std::vector<in_addr>(2));
    map.put("h", first, result_of("", false));
    map.put("h", second, result_of("", false));
    const auto entry = map.get("h");
    ASSERT_TRUE(entry != nullptr);
    EXPECT_EQ(entry->value.get(), first.get());
    EXPECT_TRUE(map.get("H") == nullptr);
}

TEST_F(dns_cache_test, expiry_removes_every_entry_also_those_sharing_an_expiry_time)
{
    dns::name_cache_t<in_addr, std::string, dns::cmp4> map(10, 10, "test");
    const boost::shared_ptr<std::string> name(new std::string("n"));
    // So many entries are added so quickly that many get the same expiry time. An index keyed by
    // that time alone would lose some of them.
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        in_addr address;
        address.s_addr = htonl(static_cast<uint32_t>(i));
        // Successes, failures and timeouts are mixed, so entries of each sort have to be
        // collected.
        map.put(address, name, result_of(i % 2 == 0 ? "" : "Domain name not found", i % 3 == 0));
    }
    d_uint64_t hits = 0, misses = 0, items = 0;
    map.stat(hits, misses, items);
    EXPECT_EQ(items, static_cast<d_uint64_t>(count));

    map.gc(timestamp_t());
    // The value is cleared before each reading, so the check holds whether stat adds to its
    // arguments or sets them.
    items = 0;
    map.stat(hits, misses, items);
    EXPECT_EQ(items, static_cast<d_uint64_t>(count)) << "nothing has expired yet";

    // Eleven minutes lies just past the lifetime of ten given to the map.
    map.gc(timestamp_t() + timegap_t(11, timegap_t::minute));
    items = 0;
    map.stat(hits, misses, items);
    EXPECT_EQ(items, 0u);
}

TEST_F(dns_cache_test, counters_stay_exact_under_concurrent_lookups)
{
    dns::name_cache_t<std::string, std::vector<in_addr>, std::less<std::string>> map(10, 10, "test");
    map.put("h", boost::shared_ptr<std::vector<in_addr>>(new std::vector<in_addr>), result_of("", false));
    const int threads = 4;
    const int lookups = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The workers share the map by reference, so they must be joined before it goes out of
        // scope and before the counters are read.
        workers.emplace_back([&map] {
            for (int i = 0; i < lookups; ++i) {
                map.get("h");
                map.get("missing");
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    d_uint64_t hits = 0, misses = 0, items = 0;
    map.stat(hits, misses, items);
    // Each worker makes one hit and one miss per round, 4 * 20000 = 80000 of each. A single lost
    // update would break the equality.
    EXPECT_EQ(hits, static_cast<d_uint64_t>(threads * lookups));
    EXPECT_EQ(misses, static_cast<d_uint64_t>(threads * lookups));
}

TEST_F(dns_cache_test, info_lines_count_items_hits_and_misses)
{
    dns::cache::start(10, 10);
    dns::resolve_name0("cached.test.");
    // The logger is installed after the lookup so that only the lines of info are captured.
    capture_logger_t* log = install_capture_logger(4);
    dns::cache::info();
    // The lookup counts as a miss and leaves one item, while the other three maps stay untouched.
    // The wording also switches between "is 1 item" and "are 0 items".
    EXPECT_EQ(log->texts(), (std::vector<std::string>{
                               "[DNS] Now there is 1 item (0 hits, 1 missed) in cache \"name -> ip4\"",
                               "[DNS] Now there are 0 items (0 hits, 0 missed) in cache \"name -> ip6\"",
                               "[DNS] Now there are 0 items (0 hits, 0 missed) in cache \"ip4 -> name\"",
                               "[DNS] Now there are 0 items (0 hits, 0 missed) in cache \"ip6 -> name\"",
                           }));
}

TEST_F(dns_cache_test, gc_keeps_the_counters_and_clears_expired_items)
{
    dns::cache::start(10, 10);
    dns::resolve_name0("cached.test.");
    dns::resolve_name0("cached.test.");
    // The collector takes the current time as an argument, so expiry can be tested at once.
    dns::current_cache()->gc(timestamp_t() + timegap_t(11, timegap_t::minute));
    const counts_t counts = cache_counts();
    EXPECT_EQ(counts.items, 0u);
    EXPECT_EQ(counts.hits, 1u);
    EXPECT_EQ(counts.misses, 1u);
}

TEST_F(dns_cache_test, reverse_answers_are_stored_by_address)
{
    dns::cache::start(10, 10);
    peer.add_ptr("1.2.0.192.in-addr.arpa", "cached.test");
    in_addr address;
    inet_pton(AF_INET, "192.0.2.1", &address);
    char name[32];
    EXPECT_STREQ(dns::resolve_addr(address, name, sizeof(name)), "cached.test");
    // Five bytes hold four letters and the terminator. The cut is made on the copy, not on the
    // stored name, and the second call asks nothing.
    EXPECT_STREQ(dns::resolve_addr(address, name, 5), "cach");
    EXPECT_EQ(peer.questions().size(), 1u);
}

} // namespace

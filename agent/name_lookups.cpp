/*
 * Resolves a host and TCP port to the first address found, on the calling thread or on a separate
 * one with a bounded wait. The bounded path passes the result through a slot both threads share. A
 * failed resolution comes back as a result with an error text, while lookup_undecided_t means the
 * answer is unknown.
 */
#include "agent/name_lookups.h"

#include <algorithm>

#include <boost/asio/io_service.hpp>

inet_lookup_t lookup_inet(const std::string& host, const std::string& port) {
  // A resolver of its own: one made on the agent's io_service would be served by that service's resolver thread,
  // which the io_service's destruction joins.
  boost::asio::io_service own_service;
  boost::asio::ip::tcp::resolver resolver(own_service);
  boost::system::error_code error;
  const boost::asio::ip::tcp::resolver::results_type results = resolver.resolve(host, port, error);
  if (error) return {boost::none, error.message()};
  if (results.empty()) return {boost::none, "no address"};
  return {results.begin()->endpoint(), ""};
}

inet_lookup_t name_lookups_t::lookup_inet_within(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds bound, const std::function<bool()>& cut) {
  struct slot_t {
    std::mutex mutex;
    std::condition_variable ended;
    boost::optional<inet_lookup_t> result;  // guarded by mutex
  };
  // Shared with the delivery, since a lookup that ends after this call has thrown still writes
  // into the slot.
  const std::shared_ptr<slot_t> slot = std::make_shared<slot_t>();
  try {
    run<inet_lookup_t>([host, port] { return lookup_inet(host, port); },
                       [slot](const inet_lookup_t& result) {
                         const std::lock_guard<std::mutex> lock(slot->mutex);
                         slot->result = result;
                         slot->ended.notify_all();
                       });
  } catch (const std::exception& e) {
    throw lookup_undecided_t(std::string("no thread for the lookup: ") + e.what());
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lock(slot->mutex);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The last wait is shortened to the bound: with 5 s, a pass starting at 4.95 s waits until 5
    // s, not 5.05 s.
    const auto until = std::min<std::chrono::steady_clock::time_point>(end, now + cut_check);
    // The predicate also finds a result delivered before the wait began, and a result present here
    // wins over both the cut and the bound.
    if (slot->ended.wait_until(lock, until, [&slot] { return slot->result.has_value(); })) return *slot->result;
    if (cut()) throw lookup_undecided_t("the lookup was given up for the stop");
    if (std::chrono::steady_clock::now() >= end) {
      throw lookup_undecided_t("no answer from the name server within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s");
    }
  }
}

inet_lookup_t name_lookups_t::lookup_for_configure(const std::string& host, const std::string& port, bool at_reload,
                                                   const std::function<bool()>& cut) {
  // Runs on the caller's thread; cut is not asked here.
  if (!at_reload) return lookup_inet(host, port);
  try {
    return lookup_inet_within(host, port, reload_lookup_bound, cut);
  } catch (const lookup_undecided_t& e) {
    throw lookup_undecided_t("Cannot resolve address <" + port + "@" + host + ">: " + e.what());
  }
}

/*
 * Decides whether a failure line caused by a peer is written or only counted, and words the line
 * that reports the count. Both Admit overloads find a bucket under the mutex and let Take do the
 * arithmetic on it. The caller writes after the lock is released, using the returned verdict.
 */
#include "ipc/qu_peer_log_limit.h"

#include <unistd.h>

#include <algorithm>

namespace quelt {
namespace ipc {

// Before C++17 these need a definition here, since the chrono operators in Take bind kLinePeriod
// by reference.
constexpr unsigned QuPeerLogLimit::kBurst;
constexpr std::chrono::seconds QuPeerLogLimit::kLinePeriod;
constexpr size_t QuPeerLogLimit::kMaxKeys;

QuPeerLogLimit::Verdict QuPeerLogLimit::Take(Bucket& bucket, Budget budget, const QuPeerUid& uid,
                                             Clock::time_point now) {
  // Ten lines at one instant t move full_at to t+600s; an eleventh would need 660s and is refused.
  // At t+60s the distance is exactly 600s, so one passes.
  const Clock::time_point next = std::max(bucket.full_at, now) + kLinePeriod;
  if (next - now > kBurst * kLinePeriod) {
    // full_at stays put on a refusal, so a flood does not prolong its own suppression.
    ++bucket.suppressed;
    return Verdict{false, 0, budget, uid};
  }
  bucket.full_at = next;
  const uint64_t suppressed = bucket.suppressed;
  bucket.suppressed = 0;
  return Verdict{true, suppressed, budget, uid};
}

void QuPeerLogLimit::DropIdle(KindUsers& kind, Clock::time_point now) {
  for (auto at = kind.users.begin(); at != kind.users.end();) {
    // A bucket with an unreported count is kept, or that count would be lost.
    if (at->second.full_at <= now && at->second.suppressed == 0) {
      at = kind.users.erase(at);
    } else {
      ++at;
    }
  }
}

bool IsLimitedPeer(const QuPeerUid& uid) { return !uid || (*uid != 0 && *uid != ::geteuid()); }

QuPeerLogLimit::Verdict QuPeerLogLimit::Admit(const QuPeerLineKind& kind, const QuPeerUid& uid,
                                              Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  KindUsers& users = m_kinds[&kind];
  auto found = users.users.find(uid);
  if (found == users.users.end()) {
    if (users.users.size() >= kMaxKeys) DropIdle(users, now);
    // Checked again because DropIdle may have freed nothing. Users already in the table keep their
    // own buckets.
    if (users.users.size() >= kMaxKeys) return Take(users.others, Budget::kOtherUsers, QuPeerUid(), now);
    found = users.users.emplace(uid, Bucket()).first;
  }
  return Take(found->second, Budget::kPeerUser, uid, now);
}

QuPeerLogLimit::Verdict QuPeerLogLimit::Admit(const QuRemoteLineKind& kind, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Take(m_remote[&kind], Budget::kRemotePeer, QuPeerUid(), now);
}

std::string QuPeerLogLimit::SuppressedText(const QuRemoteLineKind& kind, const Verdict& verdict) {
  return std::to_string(verdict.suppressed) + " lines \"" + kind.name + "\" caused by " + kind.peer +
         " were suppressed";
}

std::string QuPeerLogLimit::SuppressedText(const QuPeerLineKind& kind, const Verdict& verdict) {
  std::string who;
  if (verdict.budget == Budget::kOtherUsers) {
    who = "other users";
  } else if (!verdict.uid) {
    who = "peers of an unknown user";
  } else {
    who = "user " + std::to_string(*verdict.uid);
  }
  return std::to_string(verdict.suppressed) + " lines \"" + kind.name + "\" caused by " + who + " were suppressed";
}

// Never destroyed: a thread may still log a failure while the process exits.
QuPeerLogLimit& QuPeerLogLimit::Process() {
  static QuPeerLogLimit* const limit = new QuPeerLogLimit;
  return *limit;
}

}  // namespace ipc
}  // namespace quelt

#pragma once

// Limits the failure lines that local peers make the server write. A peer may send failing requests without pause,
// and each would leave its lines in the log until the disk is full. Each kind of line (one call site) has a budget
// for each peer user, so that one user's flood never hides the failure of another user's daemon: a burst of kBurst
// lines is written whole, then one line every kLinePeriod, as the kernel's printk_ratelimited does. A line let
// through after some were suppressed is preceded by one line that says how many; a let-through line keeps its text.
//
// Any thread may call Admit; it takes one short lock (never held across a log write: the caller writes) and is
// called only for failure lines, so a request that succeeds never reaches it. The limiter's memory is bounded: each
// kind keeps at most kMaxKeys budgets of its users, and past them one budget its other users share; the kinds are
// the program's.
//
// The lines that a remote peer causes (the central server's commands, the statistics server's answers) take the same
// budget by kind alone: there is one such peer of each role at a time, and a server that is impersonated or merely
// broken in a loop must not fill the disk either. Such a kind is a QuRemoteLineKind; its budgets live beside the
// users' ones, one for each call site, so that they are bounded by the program's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ipc/qu_log.h"
#include "ipc/qu_peer_user.h"

namespace quelt {
namespace ipc {

// One kind of line, known by its address: a static object at its call site, living as long as the process.
struct QuPeerLineKind {
  const char* name;  // how the line that tells of suppressed ones names the kind
};

// One kind of line that a remote peer causes, known by its address as QuPeerLineKind is.
struct QuRemoteLineKind {
  const char* name;  // how the line that tells of suppressed ones names the kind
  const char* peer;  // who causes it, as that line names it: "the central server"
};

class QuPeerLogLimit {
 public:
  typedef std::chrono::steady_clock Clock;

  // A daemon's failures come in short runs (its start's requests failing together, a retry or two): ten lines
  // leave such a run in the log whole, the burst that the kernel's printk_ratelimited allows by default.
  static constexpr unsigned kBurst = 10;
  // Past the burst, one line a minute for each kind and user, the period of the server census's own refusal line:
  // a flood, however fast, then costs a few lines a minute of each user (two for each kind: the line and the count
  // before it), about a megabyte a day for the three lines of a bad request.
  static constexpr std::chrono::seconds kLinePeriod{60};
  // The users who can reach a local socket are the machine's accounts (and one person's subordinate uids): each
  // kind keeps a budget for each of 1024 users at once, so that a thousand users failing every kind of request
  // still each find their first lines written; a kind's table stays within some 64 KB, all the kinds' within some
  // 1.5 MB. The users beyond share one budget for the kind, and are still limited.
  static constexpr size_t kMaxKeys = 1024;
  // Whose budget a verdict was taken from.
  enum class Budget {
    kPeerUser,    // the peer's user's (Verdict::uid; none when the kernel did not say who)
    kOtherUsers,  // the kind's shared one, past kMaxKeys of its users
    kRemotePeer,  // the remote peer's of the kind
  };

  struct Verdict {
    bool write;           // the line is written
    uint64_t suppressed;  // when written: the lines of this budget not written since its last line written
    Budget budget;
    QuPeerUid uid;        // of a kPeerUser budget
  };

  // The verdict for one line of the kind caused by a peer of the uid (none when the kernel did not say who).
  Verdict Admit(const QuPeerLineKind& kind, const QuPeerUid& uid, Clock::time_point now);
  Verdict Admit(const QuPeerLineKind& kind, const QuPeerUid& uid) { return Admit(kind, uid, Clock::now()); }

  // The verdict for one line of the kind caused by its remote peer: one budget for the kind, whatever the peer's
  // connection or address.
  Verdict Admit(const QuRemoteLineKind& kind, Clock::time_point now);
  Verdict Admit(const QuRemoteLineKind& kind) { return Admit(kind, Clock::now()); }

  // The line to write before a let-through line whose verdict counts suppressed ones:
  // "<n> lines \"<name>\" caused by user <uid> were suppressed" (or "by peers of an unknown user", "by other users").
  static std::string SuppressedText(const QuPeerLineKind& kind, const Verdict& verdict);
  // The same for a remote peer's line: "<n> lines \"<name>\" caused by <peer> were suppressed".
  static std::string SuppressedText(const QuRemoteLineKind& kind, const Verdict& verdict);

  // The process-wide limiter that the local server's lines share.
  static QuPeerLogLimit& Process();

 private:
  // A generic cell rate: the line is let through when the bucket, full at `full_at`, has a line's room before now
  // plus the burst. A bucket whose full_at has passed and that suppressed nothing is as good as a new one.
  struct Bucket {
    Clock::time_point full_at{};
    uint64_t suppressed = 0;
  };
  // The budgets of one kind's users.
  struct KindUsers {
    std::unordered_map<QuPeerUid, Bucket> users;  // at most kMaxKeys
    Bucket others;
  };

  static Verdict Take(Bucket& bucket, Budget budget, const QuPeerUid& uid, Clock::time_point now);
  // Drops the buckets that are as good as new; called with m_mutex held when a kind's table is full.
  static void DropIdle(KindUsers& kind, Clock::time_point now);

  std::mutex m_mutex;
  std::unordered_map<const QuPeerLineKind*, KindUsers> m_kinds;      // guarded by m_mutex; one for each kind
  std::unordered_map<const QuRemoteLineKind*, Bucket> m_remote;      // guarded by m_mutex; one for each kind
};

// Whether the lines a peer of the uid causes are limited. Root's and the server's own user's are not: the suite's
// daemons run as those users, their every failure is worth its line, and such a peer could fill the disk by other
// means anyway. A peer the kernel names no user for (TCP) is limited like any other user, all such peers sharing one
// budget for each kind.
bool IsLimitedPeer(const QuPeerUid& uid);

// Hands write(line) the line a peer of the uid caused, within the kind's budget of that user, after the line that
// counts those suppressed before it. The text is built only when it is written.
template <typename text_t, typename write_t>
void WritePeerLine(const QuPeerLineKind& kind, const QuPeerUid& uid, const text_t& text, const write_t& write) {
  if (IsLimitedPeer(uid)) {
    const QuPeerLogLimit::Verdict verdict = QuPeerLogLimit::Process().Admit(kind, uid);
    if (!verdict.write) return;
    if (verdict.suppressed != 0) write(QuPeerLogLimit::SuppressedText(kind, verdict));
  }
  write(text());
}

// The guard's budget (kern/log_guard.h) of a line a peer of the uid caused, for the calling thread: none for a
// limited peer's, whose line this limiter has let through; the kind's for that user apart for the others' (root's and
// the server's own user's), so that no user's lines, however many users, spend another's.
inline log_guard_n::line_site_t PeerLineSite(const QuPeerLineKind& kind, const QuPeerUid& uid) {
  if (IsLimitedPeer(uid)) return log_guard_n::line_site_t(log_guard_n::line_site_t::already_limited);
  return log_guard_n::line_site_t(&kind, *uid);
}

// WritePeerLine into the library's log at the level.
template <typename text_t>
void LogPeerLine(int level, const QuPeerLineKind& kind, const QuPeerUid& uid, const text_t& text) {
  if (!GetLog().IsEnabled(level)) return;
  const log_guard_n::line_site_t site = PeerLineSite(kind, uid);
  WritePeerLine(kind, uid, text, [level](const std::string& line) { GetLog().Write(level, line); });
}

// Hands write(line) the line a remote peer caused, within its kind's budget, after the line that counts those
// suppressed before it. The text is built only when it is written. The caller has checked that its log writes the
// line's level, so that lines nobody would see take nothing of the budget.
// The limiter may be the process's or one that an object owning the peer's connection keeps (a budget that lives as
// long as the connection's owner).
template <typename text_t, typename write_t>
void WriteRemoteLine(QuPeerLogLimit& limit, const QuRemoteLineKind& kind, const text_t& text, const write_t& write) {
  const QuPeerLogLimit::Verdict verdict = limit.Admit(kind);
  if (!verdict.write) return;
  if (verdict.suppressed != 0) write(QuPeerLogLimit::SuppressedText(kind, verdict));
  write(text());
}

template <typename text_t, typename write_t>
void WriteRemoteLine(const QuRemoteLineKind& kind, const text_t& text, const write_t& write) {
  WriteRemoteLine(QuPeerLogLimit::Process(), kind, text, write);
}

}  // namespace ipc
}  // namespace quelt

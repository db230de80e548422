#pragma once

// The journal of a message queue item: the changes made to one queue since its cache item ("stat-queue",
// "conf-queue", "jobx-queue") was last written whole, in the file "<item>.journal" beside the item. Appending a few
// hundred bytes and syncing them costs the same at any backlog, where rewriting the item costs its whole size; the
// item is rewritten (compacted) only now and then, and at a clean stop, after which the journal is gone.
//
// File: a sequence of frames. A frame is a protected file's bytes (protected_file.h, scrambled under the items' key
// text) whose payload is the entry's length as 8 hexadecimal digits followed by the entry, so that a reader learns
// a frame's length from its first 40 bytes and checks each frame on its own. The entries:
//   "base <md5 of the item's payload>"   always first; of the empty text when there is no item
//   "add <record>"                       a record queued ("conf-queue": replaces the application's save)
//   "sent"                               "stat-queue": the front record was answered
//   "sent <application id>"              "conf-queue": that application's save was answered
//   "sent <record>"                      "jobx-queue": the report equal to this one was answered
// where <record> is the text of a Boost text archive of the record's pointer. The base ties a journal to the item
// it was begun on: a journal left behind by a stop killed between rewriting the item and emptying the journal is
// older than its item, and reads as stale.
//
// Nothing here is shared between threads: a journal_file_t belongs to one writer at a time.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/msg_queue_records.h"

// An item's archive may hold the null pointer's tag where a record belongs; there is nothing to send for it. A start
// drops them before it replays the journal, and so must every reader that replays one.
void drop_null_records(stat_records_t& records);
void drop_null_records(conf_records_t& records);
void drop_null_records(jobx_records_t& records);

// Appended to an item's name for its journal's.
extern const char journal_suffix[];

// A journal is compacted once it has grown past its item, and never below this many bytes: a short queue whose
// records come and go is not rewritten after every answer.
constexpr uint64_t journal_floor = 64u << 10;

// The largest journal read at start: past it the file is damage, set aside unread.
constexpr uint64_t max_journal_bytes = 64u << 20;

// The frame that holds entry, scrambled under key_text.
std::string journal_frame(const std::string& key_text, const std::string& entry);

// The entries of a journal's bytes, read up to the first frame that is not whole and sound.
struct journal_scan_t {
  std::vector<std::string> entries;
  bool torn = false;   // the bytes end inside a frame: its write was cut off, and it is ignored
  std::string damage;  // a whole frame failed its check; nothing from it on was read
};
journal_scan_t scan_journal(const std::string& key_text, const std::string& bytes);

std::string base_entry(const std::string& item_text);
std::string added_entry(const boost::intrusive_ptr<stat_cmd_t>& record);
std::string added_entry(const boost::intrusive_ptr<conf_cmd_t>& record);
std::string added_entry(const boost::intrusive_ptr<jobx_cmd_t>& record);
std::string sent_front_entry();
std::string sent_entry(const conf_cmd_t& record);
std::string sent_entry(const boost::intrusive_ptr<jobx_cmd_t>& record);

// Applies one entry to the records, or throws std::runtime_error "Damaged journal entry: ..." and leaves them as
// they were: an unknown entry, an unreadable record, an answer to a record that is not there.
void apply_entry(const std::string& entry, stat_records_t& records);
void apply_entry(const std::string& entry, conf_records_t& records);
void apply_entry(const std::string& entry, jobx_records_t& records);

// What replaying a journal over the records of its item found.
struct journal_replay_t {
  bool torn = false;   // a cut-off last frame was ignored
  bool stale = false;  // the journal was begun on another item; nothing was applied
  std::string damage;  // why replaying stopped early; the entries before it were applied
};

// Replays the journal's bytes over the records read from the item whose payload is item_text (empty when there is
// none), which is what a start loads for that queue. Empty bytes apply nothing.
template <class T>
journal_replay_t replay_journal(const std::string& key_text, const std::string& item_text,
                                const std::string& journal_bytes, T& records) {
  journal_replay_t replay;
  const journal_scan_t scan = scan_journal(key_text, journal_bytes);
  replay.torn = scan.torn;
  replay.damage = scan.damage;
  if (scan.entries.empty()) return replay;
  if (scan.entries.front().compare(0, 5, "base ") != 0) {
    replay.damage = "Damaged journal entry: it does not begin with its item's digest";
    return replay;
  }
  if (scan.entries.front() != base_entry(item_text)) {
    replay.stale = true;
    replay.damage.clear();
    return replay;
  }
  for (size_t i = 1; i < scan.entries.size(); ++i) {
    try {
      apply_entry(scan.entries[i], records);
    } catch (const std::exception& e) {
      replay.damage = e.what();
      break;
    }
  }
  return replay;
}

// The journal file of one item, opened at the first write. Every failure raises std::runtime_error naming the path.
class journal_file_t {
 public:
  // may_create false: a missing file is not made (an agent under root leaves no root-owned files).
  journal_file_t(const std::string& path, bool may_create) : path_(path), may_create_(may_create) {}
  ~journal_file_t();
  journal_file_t(const journal_file_t&) = delete;
  journal_file_t& operator=(const journal_file_t&) = delete;

  // Appends the bytes, preceded by first when the file is empty, and with sync set syncs them (and whatever was
  // appended before) before returning. After a failure the file may end in a cut-off frame: it must be emptied
  // before the next append.
  void append(const std::string& first, const std::string& bytes, bool sync);
  // Cuts the file to nothing. Not synced: until the next synced append makes the cut durable, a power cut can only
  // bring back the journal begun on the item before, which its base marks as stale.
  void empty();
  // Closes and deletes the file, if there is one.
  void remove();
  // The bytes in the file: 0 before the first write, when the file was empty or missing before it.
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  void open();
  void create();
  void close();
  void write_all(const std::string& bytes);

  const std::string path_;
  const bool may_create_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole journal at path, "" when there is none. Raises "Failed to read file <path>" for a journal longer than
// max_journal_bytes or one that cannot be read.
std::string read_journal_file(const std::string& path);

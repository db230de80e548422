/*
 * Turns changes of a queue into separately protected frames, reads such frames back, and keeps the
 * append-only file that holds them. On the way out an entry goes through journal_frame to
 * journal_file_t::append; on the way back read_journal_file gives the bytes, scan_journal splits
 * them into entries, and apply_entry redoes these in order on the records. Broken frames and
 * entries raise exceptions: scan_journal catches them and keeps what it read before, apply_entry
 * passes them on.
 */
#include "agent/msg_queue_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/archive/text_oarchive.hpp>

#include "agent/file_utils.h"
#include "agent/protected_file.h"
#include "kern/kernel.h"

const char journal_suffix[] = ".journal";

namespace {

constexpr size_t digest_length = 32;
constexpr size_t length_digits = 8;
constexpr size_t frame_head = digest_length + length_digits;

[[noreturn]] void damaged(const std::string& why) { throw std::runtime_error("Damaged journal entry: " + why); }

// Archives the pointer, not the object, so that the concrete class of a statistics record is
// stored with it. The inner block destroys the archive before the text is taken, as its destructor
// may still write to the stream.
template <class P>
std::string record_text(const boost::intrusive_ptr<P>& record) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << record;
  }
  return text.str();
}

template <class P>
boost::intrusive_ptr<P> record_of(const std::string& text) {
  boost::intrusive_ptr<P> record;
  try {
    decode_item(text, record);
  } catch (const std::exception& e) {
    damaged(std::string("unreadable record: ") + e.what());
  }
  // A null pointer is a valid archive, but apply_entry uses the record at once, so it is refused
  // here.
  if (!record) damaged("a null record");
  return record;
}

// The entry's argument after the word, or damage when the entry is another word.
std::string argument_of(const std::string& entry, const std::string& word) {
  if (entry.compare(0, word.size(), word) != 0) damaged("unknown entry");
  return entry.substr(word.size());
}

bool is_add(const std::string& entry) { return entry.compare(0, 4, "add ") == 0; }

unsigned int app_id_of(const std::string& text) {
  // Ten digits at most keep stoull from overflowing. 9999999999 passes this test and is refused by
  // the comparison with 0xffffffff.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    damaged("bad application id");
  }
  const unsigned long long id = std::stoull(text);
  if (id > 0xffffffffull) damaged("bad application id");
  return static_cast<unsigned int>(id);
}

// Compares by content, because the answered report was decoded from text and is never the queued
// object itself.
bool same_report(const jobx_cmd_t& a, const jobx_cmd_t& b) {
  return a.created == b.created && a.ok == b.ok && a.job_name == b.job_name && a.message == b.message;
}

// The frame's entry length from its first 40 plain bytes, or damage.
uint64_t entry_length(const std::string& head) {
  const std::string digits = head.substr(digest_length, length_digits);
  // Checked first because stoull would also take blanks, a sign or an "0x" prefix. Eight such
  // digits give at most 0xffffffff, so adding the head length cannot overflow.
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw std::runtime_error("Damaged journal: bad frame length");
  }
  const uint64_t length = std::stoull(digits, nullptr, 16);
  if (length > max_protected_payload) throw std::runtime_error("Damaged journal: frame too long");
  return length;
}

[[noreturn]] void fail(const char* action, const std::string& path) {
  throw std::runtime_error(std::string(action) + " " + path + ": " + get_last_error());
}

}  // namespace

namespace {

template <class T>
void drop_null_pointers(T& records) {
  // erase returns the next element, and the end is asked for anew each round, since erasing may
  // invalidate both.
  for (auto record = records.begin(); record != records.end();) {
    record = *record ? std::next(record) : records.erase(record);
  }
}

}  // namespace

void drop_null_records(stat_records_t& records) { drop_null_pointers(records); }
void drop_null_records(jobx_records_t& records) { drop_null_pointers(records); }
void drop_null_records(conf_records_t& records) {
  for (auto save = records.begin(); save != records.end();) {
    save = save->second ? std::next(save) : records.erase(save);
  }
}

std::string journal_frame(const std::string& key_text, const std::string& entry) {
  char length[length_digits + 1];
  // The entry "sent" is preceded by "00000004", which makes a frame of 32 + 8 + 4 = 44 bytes for
  // the reader.
  std::snprintf(length, sizeof length, "%08zx", entry.size());
  return protect(key_text, length + entry);
}

journal_scan_t scan_journal(const std::string& key_text, const std::string& bytes) {
  journal_scan_t scan;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    if (left < frame_head) {
      scan.torn = true;
      break;
    }
    try {
      // In CFB mode a prefix can be deciphered without what follows it, so the length is known
      // before the rest of the frame is touched.
      const uint64_t frame = frame_head + entry_length(cfb_decrypt(key_text, bytes.substr(at, frame_head)));
      if (left < frame) {
        scan.torn = true;
        break;
      }
      // unprotect checks the whole frame, and only then does the position move on: the damage
      // message therefore names the first byte of the bad frame.
      scan.entries.push_back(unprotect(key_text, bytes.substr(at, frame)).substr(length_digits));
      at += frame;
    } catch (const std::exception& e) {
      scan.damage = std::string(e.what()) + " at byte " + std::to_string(at);
      break;
    }
  }
  return scan;
}

std::string base_entry(const std::string& item_text) { return "base " + md5_hex(item_text); }
std::string added_entry(const boost::intrusive_ptr<stat_cmd_t>& record) { return "add " + record_text(record); }
std::string added_entry(const boost::intrusive_ptr<conf_cmd_t>& record) { return "add " + record_text(record); }
std::string added_entry(const boost::intrusive_ptr<jobx_cmd_t>& record) { return "add " + record_text(record); }
std::string sent_front_entry() { return "sent"; }
std::string sent_entry(const conf_cmd_t& record) { return "sent " + std::to_string(record.app_id); }
std::string sent_entry(const boost::intrusive_ptr<jobx_cmd_t>& record) { return "sent " + record_text(record); }

void apply_entry(const std::string& entry, stat_records_t& records) {
  if (is_add(entry)) {
    // The record is decoded before the queue is touched, so an unreadable one changes nothing.
    records.push_back(record_of<stat_cmd_t>(entry.substr(4)));
    return;
  }
  if (entry != sent_front_entry()) damaged("unknown entry");
  if (records.empty()) damaged("an answer with no record queued");
  records.pop_front();
}

void apply_entry(const std::string& entry, conf_records_t& records) {
  if (is_add(entry)) {
    const boost::intrusive_ptr<conf_cmd_t> record = record_of<conf_cmd_t>(entry.substr(4));
    // The assignment replaces a save already queued for the application, so the latest one wins.
    records[record->app_id] = record;
    return;
  }
  if (records.erase(app_id_of(argument_of(entry, "sent "))) == 0) damaged("an answer to a save not queued");
}

void apply_entry(const std::string& entry, jobx_records_t& records) {
  if (is_add(entry)) {
    records.insert(record_of<jobx_cmd_t>(entry.substr(4)));
    return;
  }
  const boost::intrusive_ptr<jobx_cmd_t> answered = record_of<jobx_cmd_t>(argument_of(entry, "sent "));
  for (auto record = records.begin(); record != records.end(); ++record) {
    // One answer removes one record, the first that matches, even if several have the same
    // content.
    if (same_report(**record, *answered)) {
      records.erase(record);
      return;
    }
  }
  damaged("an answer to a report not queued");
}

journal_file_t::~journal_file_t() { close(); }

void journal_file_t::open() {
  if (fd_ >= 0) return;
  // Tried without O_CREAT, so that a missing file goes through create and its directory sync, or
  // is refused when may_create_ is false.
  fd_ = retry_on_eintr([&] { return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); });
  if (fd_ < 0 && errno == ENOENT && may_create_) create();
  if (fd_ < 0) fail("Failed to open file", path_);
  struct stat status;
  if (::fstat(fd_, &status) != 0) {
    close();
    fail("Failed to open file", path_);
  }
  // A file left by an earlier run may hold frames already; append relies on this size to tell
  // whether the base entry must still be written.
  size_ = static_cast<uint64_t>(status.st_size);
}

// The entries synced into a new journal are only kept once its name in the directory is durable too.
void journal_file_t::create() {
  fd_ = retry_on_eintr([&] { return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT, 0600); });
  // Leaves fd_ negative and errno set, from which open makes the error.
  if (fd_ < 0) return;
  try {
    sync_directory_of(path_);
  } catch (const std::exception& e) {
    close();
    throw std::runtime_error("Failed to open file " + path_ + ": " + e.what());
  }
}

void journal_file_t::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void journal_file_t::append(const std::string& first, const std::string& bytes, bool sync) {
  open();
  // The first frame goes out ahead of the bytes and is covered by the same sync.
  if (size_ == 0) write_all(first);
  write_all(bytes);
  if (sync && retry_on_eintr([&] { return ::fdatasync(fd_); }) != 0) fail("Failed to write file", path_);
}

void journal_file_t::write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = retry_on_eintr([&] { return ::write(fd_, bytes.data() + done, bytes.size() - done); });
    // A write that takes nothing counts as a failure too, otherwise this loop might never end.
    if (wrote <= 0) {
      // What did get through ends in a cut-off frame, which a reader ignores.
      size_ += done;
      fail("Failed to write file", path_);
    }
    done += static_cast<size_t>(wrote);
  }
  size_ += done;
}

void journal_file_t::empty() {
  open();
  // The descriptor is in append mode, so the next write starts at byte 0 without a seek.
  if (::ftruncate(fd_, 0) != 0) fail("Failed to write file", path_);
  size_ = 0;
}

void journal_file_t::remove() {
  close();
  size_ = 0;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("Failed to delete file", path_);
}

std::string read_journal_file(const std::string& path) {
  struct stat status;
  // Just a missing file reads as empty; after another stat error load_file is still tried, so that
  // the trouble is not taken for an empty journal.
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return std::string();
  return load_file(path, max_journal_bytes);
}

/*
 * Reads the text form of a Boost archive from front to back, with one offset into the caller's
 * string as the read position. The scalar readers all draw on one scan for digits, and strings,
 * counts, flags and ids are built on them. Two tables grow as the text is read: the classes, whose
 * index is the class id, and the tracked objects, whose index is the object id. The caller must
 * therefore ask for values in exactly the order they were written. A check that fails throws with
 * the offset reached, and the reader has no way to resume from there.
 */
#include "agent/item_reader.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <boost/archive/basic_archive.hpp>

namespace {

const char signature[] = "serialization::archive";
// A string's length, the longest class name the library writes, and the bytes a number may take.
constexpr size_t max_class_name = 127;
// Fits both extremes: 18446744073709551615 has 20 digits, and -9223372036854775808 has 19 and its
// sign.
constexpr size_t max_digits = 20;

}  // namespace

// Keeps a reference to the text, so the caller's string must outlive the reader.
item_reader_t::item_reader_t(const std::string& text) : text_(text) {
  if (this->text() != signature) damaged("not an archive");
  // An item written by a newer library than the one compiled in is refused here.
  library_version_ = static_cast<uint32_t>(number(boost::archive::BOOST_ARCHIVE_VERSION()));
  if (library_version_ == 0) damaged("library version 0");
}

void item_reader_t::damaged(const std::string& what) const {
  throw std::runtime_error("Damaged item: " + what + " at byte " + std::to_string(at_));
}

void item_reader_t::skip_blanks() {
  while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) ++at_;
}

size_t item_reader_t::bytes_left() { return text_.size() - at_; }

// The scan takes at most 21 characters, one more than allowed, so that an overlong number is told
// from one of exactly 20 without running through the rest of the text. A blank, a line end or the
// end of the text must follow: "12x" is refused, not read as 12.
std::string item_reader_t::digits() {
  skip_blanks();
  const size_t start = at_;
  if (at_ < text_.size() && text_[at_] == '-') ++at_;
  while (at_ < text_.size() && at_ - start <= max_digits && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
  const std::string found = text_.substr(start, at_ - start);
  if (found.empty() || found == "-") damaged("a number expected");
  if (found.size() > max_digits) damaged("a number too long");
  if (at_ < text_.size() && text_[at_] != ' ' && text_[at_] != '\n') damaged("a number expected");
  return found;
}

uint64_t item_reader_t::number(uint64_t max) {
  const std::string found = digits();
  // strtoull accepts a minus sign and wraps the value, so "-1" would come back as the largest
  // number.
  if (found[0] == '-') damaged("a negative number " + found);
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  const unsigned long long value = std::strtoull(found.c_str(), nullptr, 10);
  if (errno == ERANGE || value > max) damaged("the number " + found + " out of range");
  return value;
}

int64_t item_reader_t::signed_number(int64_t min, int64_t max) {
  const std::string found = digits();
  errno = 0;
  const long long value = std::strtoll(found.c_str(), nullptr, 10);
  if (errno == ERANGE || value < min || value > max) damaged("the number " + found + " out of range");
  return value;
}

bool item_reader_t::flag() { return number(1) == 1; }

std::string item_reader_t::text() {
  const uint64_t length = number(UINT64_MAX);
  // As the library reads it: the one character after the length is the separator, whatever it is.
  if (at_ < text_.size()) ++at_;
  // Compared before the cast and without adding to the offset, so a huge length cannot wrap
  // around.
  if (length > bytes_left()) damaged("a length of " + std::to_string(length) + " past the end");
  const std::string found = text_.substr(at_, static_cast<size_t>(length));
  at_ += static_cast<size_t>(length);
  return found;
}

uint64_t item_reader_t::count() {
  const uint64_t found = number(UINT64_MAX);
  // Every element takes at least one byte of the text.
  if (found > bytes_left()) damaged("a count of " + std::to_string(found) + " past the end");
  // The library writes the item version from its version 4 on; every element type here has version 0.
  if (library_version_ > 3) number(0);
  return found;
}

void item_reader_t::finish() {
  skip_blanks();
  if (at_ != text_.size()) damaged("more after the end");
}

// Appending gives the class the next class id. The reference returned holds only until the table
// grows again.
item_reader_t::known_class_t& item_reader_t::known(const item_class_t& type) {
  for (known_class_t& entry : classes_) {
    if (entry.type == &type) return entry;
  }
  classes_.push_back(known_class_t{&type, false, false, 0});
  return classes_.back();
}

// The flag and version stand in the text only at a class's first occurrence; reading them again
// would consume the bytes of what follows.
void item_reader_t::describe(known_class_t& entry) {
  if (entry.described) return;
  entry.tracked = flag();
  entry.version = static_cast<uint32_t>(number(entry.type->version));
  entry.described = true;
}

uint32_t item_reader_t::new_object(const item_class_t& type) { return add_object(number(UINT32_MAX), type); }

uint32_t item_reader_t::add_object(uint64_t id, const item_class_t& type) {
  if (id != objects_.size()) {
    damaged("object id " + std::to_string(id) + " where " + std::to_string(objects_.size()) + " belongs");
  }
  objects_.push_back(&type);
  return static_cast<uint32_t>(id);
}

uint32_t item_reader_t::object(const item_class_t& type) {
  known_class_t& entry = known(type);
  describe(entry);
  if (entry.tracked) new_object(type);
  return entry.version;
}

item_pointer_t item_reader_t::pointer(const item_class_t* declared_type,
                                      std::initializer_list<const item_class_t*> concrete) {
  // The declared type takes its class id before the pointer's own id is read, even if no object of
  // it ever occurs.
  if (declared_type != nullptr) known(*declared_type);
  // With two classes known, 0 and 1 name them, 2 introduces a new one, -1 is null and 3 is
  // refused.
  const int64_t id = signed_number(-1, static_cast<int64_t>(classes_.size()));
  if (id == -1) return item_pointer_t{nullptr, false, false, 0};
  const size_t index = static_cast<size_t>(id);
  if (index == classes_.size()) {
    const std::string key = text();
    if (key.empty() || key.size() > max_class_name) damaged("a bad class name");
    const item_class_t* named = nullptr;
    for (const item_class_t* type : concrete) {
      if (key == type->export_key) named = type;
    }
    if (named == nullptr) damaged("the class " + key + " where it cannot be");
    for (const known_class_t& entry : classes_) {
      if (entry.type == named) damaged("the class " + key + " named twice");
    }
    classes_.push_back(known_class_t{named, false, false, 0});
  }
  // Taken only after the append above, which may move the table's entries.
  known_class_t& entry = classes_[index];
  bool allowed = false;
  for (const item_class_t* type : concrete) allowed = allowed || entry.type == type;
  if (!allowed) damaged("class id " + std::to_string(id) + " where it cannot be");
  describe(entry);
  if (!entry.tracked) return item_pointer_t{entry.type, false, false, 0};
  return earlier_or_new(*entry.type);
}

// As the library reads a tracked pointer: an id below the objects read so far names one of them.
item_pointer_t item_reader_t::earlier_or_new(const item_class_t& type) {
  const uint64_t id = number(UINT32_MAX);
  // With three objects read, id 1 names an earlier one, 3 is new, and 5 is refused by add_object,
  // which takes only the next id.
  if (id >= objects_.size()) return item_pointer_t{&type, true, false, add_object(id, type)};
  if (objects_[id] != &type) damaged("object id " + std::to_string(id) + " names an object of another class");
  return item_pointer_t{&type, true, true, static_cast<uint32_t>(id)};
}

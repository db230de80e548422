#pragma once

// The reader of the cache's items that hold polymorphic objects (the message queue's records, the scheduler's jobs
// and tasks). They are written by the Boost text archive, whose own reader is not built for hostile input: it takes
// a pointer's class id and object id as indexes into its tables unchecked. This reader reads the same text form
// without the library: the caller names the classes that may occur where, and every class id, object id, tracking
// flag, version, count and length is checked against what the reader has seen before it is used. What the library
// writes for those classes is read; anything else is refused.
//
// An item_reader_t reads one text on one thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// A class as it appears in an item: the export key that names it where the archive names a class ("" for a base
// part or a value type, which is never named), and the version the program writes, the highest one it reads.
// A reader compares classes by the address of their item_class_t, so each class has one, with static storage.
struct item_class_t {
  const char* export_key;
  uint32_t version;
};

// What a pointer in an item names.
struct item_pointer_t {
  const item_class_t* type;  // nullptr for the null pointer
  bool tracked;              // the object has an id, which a later pointer may name again
  bool earlier;              // an object read before, with the same id and class
  uint32_t object;           // the object's id, when tracked
};

class item_reader_t {
 public:
  // Reads the archive header: the signature and a library version this reader knows. Every failure here and below
  // throws std::runtime_error "Damaged item: <what>".
  explicit item_reader_t(const std::string& text);
  item_reader_t(const item_reader_t&) = delete;
  item_reader_t& operator=(const item_reader_t&) = delete;

  uint64_t number(uint64_t max);
  int64_t signed_number(int64_t min, int64_t max);
  bool flag();
  // A string: its length, one blank and its bytes.
  std::string text();
  // A collection's element count (checked against the bytes left) and its item version.
  uint64_t count();
  // Only blanks and line ends may be left.
  void finish();

  // An object of a class with class information, read where the program stores it by value (a collection, a
  // value type, the base part of an object): the class information the first time the class occurs, and the
  // object's id when the class is tracked. Returns the version the object was written with.
  uint32_t object(const item_class_t& type);
  // A pointer whose declared type is declared_type (nullptr for an abstract one), to an object of one of the
  // concrete classes. A class id already used must name one of concrete; a new one must come with the export key of
  // one of concrete that has not occurred yet. When the class is tracked, the object id must be a new object's or
  // that of an earlier object of the same class. For a new object the caller then reads its content, starting with
  // its base parts; for an earlier one it hands out the object it built under that id.
  item_pointer_t pointer(const item_class_t* declared_type, std::initializer_list<const item_class_t*> concrete);

 private:
  struct known_class_t {
    const item_class_t* type;
    bool described;  // its tracking flag and version were read
    bool tracked;
    uint32_t version;
  };

  [[noreturn]] void damaged(const std::string& what) const;
  void skip_blanks();
  std::string digits();
  size_t bytes_left();
  known_class_t& known(const item_class_t& type);
  void describe(known_class_t& entry);
  // The id of the next object, checked as a new one, for an object of the class.
  uint32_t new_object(const item_class_t& type);
  uint32_t add_object(uint64_t id, const item_class_t& type);
  item_pointer_t earlier_or_new(const item_class_t& type);

  const std::string& text_;
  size_t at_ = 0;
  uint32_t library_version_ = 0;
  std::vector<known_class_t> classes_;       // in the order of their class ids
  std::vector<const item_class_t*> objects_;  // the class of each tracked object, in the order of their ids
};

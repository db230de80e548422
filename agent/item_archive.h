#pragma once

// The reader of the cache's items of plain values (strings, numbers, rights, configurations, the registry): a Boost
// text input archive that trusts no length and no id it reads. A stored item comes from disk, where anything may
// have been written. The plain text archive resizes a string or reserves
// a collection to whatever count the text announces before reading a byte of it, so "6666666666" alone would ask
// for gigabytes; here every string length and collection count is checked against the bytes left in the item first.
// It reads no pointer at all: the library takes a pointer's class id and object id as indexes into its tables
// unchecked, so an item that holds one is refused.
//
// item_reader_t reads the items that hold polymorphic objects (the message queue's records, the scheduler's jobs)
// in the same text form, without the library: the caller names the classes that may occur, and every class id,
// object id, tracking flag, version, count and length is checked against what the reader has seen before the value
// is used. What the library writes for those classes it reads; anything else is refused.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

#include <boost/archive/detail/register_archive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

class item_iarchive_t : public boost::archive::text_iarchive_impl<item_iarchive_t> {
 public:
  // Reads the archive header; throws boost::archive::archive_exception for a bad one, and std::runtime_error
  // "Damaged item: ..." for a length past the end.
  explicit item_iarchive_t(std::istream& stream);

 protected:
  friend class boost::archive::detail::interface_iarchive<item_iarchive_t>;
  friend class boost::archive::basic_text_iarchive<item_iarchive_t>;
  friend class boost::archive::load_access;

  template <class T>
  void load(T& value) {
    text_iarchive_impl<item_iarchive_t>::load(value);
  }
  void load(std::string& text);

  template <class T>
  void load_override(T& value) {
    text_iarchive_impl<item_iarchive_t>::load_override(value);
  }
  void load_override(boost::serialization::collection_size_type& count);
  void load_override(boost::archive::class_id_type& id);
  void load_override(boost::archive::object_id_type& id);

 private:
  // Throws when count exceeds the bytes not yet read: every string byte and every collection element takes at
  // least one byte of the text.
  void check_announced(unsigned long long count);

  std::streamoff end_;
  uint32_t objects_ = 0;  // the tracked objects read so far: the id the next one must carry
};

// Types exported for polymorphic pointers can then be read through this archive too.
BOOST_SERIALIZATION_REGISTER_ARCHIVE(item_iarchive_t)

// Reads value from an item's text with item_iarchive_t. Any std::exception means a damaged item.
template <class T>
void decode_item(const std::string& text, T& value) {
  std::istringstream stream(text);
  item_iarchive_t archive(stream);
  archive >> value;
}


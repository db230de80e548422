#include "agent/item_archive.h"

#include <stdexcept>

#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace boost {
namespace archive {
template class detail::archive_serializer_map<item_iarchive_t>;
template class basic_text_iarchive<item_iarchive_t>;
template class text_iarchive_impl<item_iarchive_t>;
}  // namespace archive
}  // namespace boost

namespace {

std::streamoff end_of(std::istream& stream) {
  const std::streampos start = stream.tellg();
  stream.seekg(0, std::ios::end);
  const std::streampos end = stream.tellg();
  stream.seekg(start);
  if (start < 0 || end < 0) throw std::runtime_error("Damaged item: the stream cannot tell its size");
  return end;
}

}  // namespace

// The end is known before the base reads the header, which the text archive reads through load(std::string&).
item_iarchive_t::item_iarchive_t(std::istream& stream)
    : text_iarchive_impl<item_iarchive_t>(stream, 0), end_(end_of(stream)) {
  init();
}

void item_iarchive_t::check_announced(unsigned long long count) {
  const std::streampos at = is.tellg();
  const unsigned long long left = at < 0 ? 0 : static_cast<unsigned long long>(end_ - at);
  if (count > left) {
    throw std::runtime_error("Damaged item: a length of " + std::to_string(count) + " with " + std::to_string(left) +
                             " bytes left");
  }
}

// As the plain text archive reads a string (length, one blank, the bytes), but with the length checked first.
void item_iarchive_t::load(std::string& text) {
  std::size_t size = 0;
  *this->This() >> size;
  is.get();
  check_announced(size);
  text.resize(size);
  if (size > 0) is.read(&text[0], static_cast<std::streamsize>(size));
  if (is.fail()) throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
}

void item_iarchive_t::load_override(boost::serialization::collection_size_type& count) {
  text_iarchive_impl<item_iarchive_t>::load_override(count);
  check_announced(static_cast<std::size_t>(count));
}

// The library reads a class id only for a pointer, and then uses it as an index unchecked.
void item_iarchive_t::load_override(boost::archive::class_id_type&) {
  throw std::runtime_error("Damaged item: a pointer where a plain value is stored");
}

// An id below the objects read so far would make the library skip the object as one already read; the program never
// stores an object twice.
void item_iarchive_t::load_override(boost::archive::object_id_type& id) {
  text_iarchive_impl<item_iarchive_t>::load_override(id);
  if (static_cast<uint32_t>(id) != objects_) {
    throw std::runtime_error("Damaged item: object id " + std::to_string(static_cast<uint32_t>(id)) + " where " +
                             std::to_string(objects_) + " belongs");
  }
  ++objects_;
}

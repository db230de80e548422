#pragma once

// An intrusive pointer is written as the raw pointer it holds, in the archive's form for polymorphic pointers. Only
// the writer is declared: stored items are read by the strict item reader, never by the library's.

#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/split_free.hpp>

namespace boost {
namespace serialization {

template <class Archive, class T>
void save(Archive& archive, const boost::intrusive_ptr<T>& pointer, unsigned int) {
  const T* raw = pointer.get();
  archive << raw;
}

template <class Archive, class T>
void serialize(Archive& archive, boost::intrusive_ptr<T>& pointer, unsigned int version) {
  split_free(archive, pointer, version);
}

}  // namespace serialization
}  // namespace boost

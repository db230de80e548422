#pragma once

// The Boost archive form of a station's rights, as the cache item "rights" keeps it: the rights' class information,
// then their map from right id to value as a nested object. Stored items written by earlier runs must stay readable,
// so this form must not change.

#include <map>

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/utility.hpp>

#include "kern/rights.h"

namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& archive, rights_t& rights, unsigned /*version*/) {
  archive& boost::serialization::base_object<std::map<d_uint64_t, d_uint64_t>>(rights);
}

}  // namespace serialization
}  // namespace boost

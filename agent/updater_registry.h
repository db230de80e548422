#pragma once

// The updater's registry: per product, the installed revision, whether its last update succeeded and the files of
// that revision. It is kept in the cache item "registry" as a Boost text archive of a vector of product_descr_t, so
// the serialized form below must not change: stored registries of earlier runs are read back with it.
//
// Threads: a registry_t is used inside the updater's strand, in the updater's configure while no handler runs, or in
// the forced-update run mode; it has no lock of its own.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "net2/proto/a2s/update_types.h"

class cache_t;

extern const char bases_product_id[];  // "10-qltbases"
extern const char unix_product_id[];   // "20-qltunix"

struct product_descr_t : product_state_t {
  file_states_t files;
};

using product_ptr_t = std::shared_ptr<product_descr_t>;

// Class version 0 stored full paths as names; reading such data keeps the final component, as names are now kept.
template <class Archive>
void serialize(Archive& archive, file_state_t& file, unsigned version) {
  archive& file.name;
  archive& file.size;
  archive& file.digest;
  if (Archive::is_loading::value && version == 0) {
    const std::string::size_type slash = file.name.rfind('/');
    if (slash != std::string::npos) file.name = slash + 1 == file.name.size() ? "." : file.name.substr(slash + 1);
  }
}

template <class Archive>
void serialize(Archive& archive, product_state_t& product, unsigned) {
  archive& product.name;
  archive& product.revision;
  archive& product.state;
  archive& product.offered_revision;
}

template <class Archive>
void serialize(Archive& archive, product_descr_t& product, unsigned) {
  archive& boost::serialization::base_object<product_state_t>(product);
  archive& product.files;
}

BOOST_CLASS_VERSION(file_state_t, 1)

// For each product "name: <id>, revision: <n>, state: <c>; ".
std::string registry_text(const std::vector<product_descr_t>& products);

// One entry per existing path of the set, in the set's order: final component, size and MD5. Missing paths are
// skipped; errors reading a file propagate.
file_states_t make_file_states(const std::set<std::string>& paths);

class registry_t {
 public:
  // The cache must outlive the registry. In the check-only run mode nothing is ever stored.
  registry_t(cache_t& cache, bool check_only) : cache_(cache), check_only_(check_only) {}

  // Replaces the products named in the stored registry; a product it does not name keeps its pointer. Failures
  // are logged at INFO: "[Updater] Failed to read registry: %s".
  void load();
  // Stores the present products, bases first; failures are logged at ERROR and leave the stored item as it was.
  // Returns false after such a failure (true in the check-only run mode, which stores nothing by design).
  bool save();
  // Brings a product's record in line with the files found on disk (creating it at the initial revision when
  // empty); a product in any state but 'S' is left alone.
  static void check_product_files(product_ptr_t& product, const file_states_t& current, const std::string& id);
  // Sets the selected products to 'S', revision 1, offered revision 1, and saves (even when none was selected).
  // Returns what the save returned.
  bool reset_product_states(update_mode_t mode);

  product_ptr_t bases;
  product_ptr_t unix_product;

 private:
  std::vector<product_descr_t> present() const;

  cache_t& cache_;
  const bool check_only_;
};

/*
 * Keeps the records of the two managed products, with their revision, state and file list, in
 * memory and in the cache. Loading fills the two product pointers from the cached list. A check
 * then compares a product's recorded files with those found on disk and sends it back to revision
 * 1 when they differ. Checks change memory alone, so the caller must save afterwards, whereas a
 * state reset saves by itself. Failures to read or write the cache are logged here and not thrown
 * further.
 */
#include "agent/updater_registry.h"

#include <boost/filesystem.hpp>
#include <map>
#include <stdexcept>

#include "agent/file_utils.h"
#include "agent/hq_cache.h"
#include "agent/log_mgr.h"

const char bases_product_id[] = "10-qltbases";
const char unix_product_id[] = "20-qltunix";

namespace {

const char registry_item[] = "registry";

// By name, byte-wise; a name listed twice counts once, as the first listing says.
std::map<std::string, const file_state_t*> by_name(const file_states_t& files) {
  // The map points into `files`, which must outlive it and not be resized meanwhile. emplace
  // leaves an existing key alone, which is what makes the first listing win.
  std::map<std::string, const file_state_t*> out;
  for (const file_state_t& file : files) out.emplace(file.name, &file);
  return out;
}

bool report_mismatch(const file_state_t& recorded, const file_state_t& current) {
  if (recorded.size == current.size && recorded.digest == current.digest) return false;
  agent_log(2, "[Updater] File mismatch: %s", recorded.name.c_str());
  agent_log(2, "[Updater] Size should be %lu; actually is %lu", static_cast<unsigned long>(recorded.size),
            static_cast<unsigned long>(current.size));
  agent_log(2, "[Updater] Digest should be %s; actually is %s", recorded.digest.c_str(), current.digest.c_str());
  return true;
}

// Walks both sorted maps in step, like a merge. With recorded {a, b} and current {a, c}, a is
// compared, b is logged as missing, then c as unexpected. It goes on after the first difference so
// that the log names them all.
bool files_differ(const file_states_t& recorded_files, const file_states_t& current_files) {
  const auto recorded = by_name(recorded_files);
  const auto current = by_name(current_files);
  bool differ = false;
  auto r = recorded.begin();
  auto c = current.begin();
  while (r != recorded.end() || c != current.end()) {
    // The end checks come before the key comparison, since an iterator at its end must not be
    // dereferenced.
    if (c == current.end() || (r != recorded.end() && r->first < c->first)) {
      agent_log(2, "[Updater] File should present but it doesn't: %s", r->first.c_str());
      differ = true;
      ++r;
    } else if (r == recorded.end() || c->first < r->first) {
      agent_log(2, "[Updater] File shouldn't present but it does: %s", c->first.c_str());
      differ = true;
      ++c;
    } else {
      // The call stands left of ||, otherwise an earlier difference would short-circuit it and
      // this mismatch would go unlogged.
      differ = report_mismatch(*r->second, *c->second) || differ;
      ++r;
      ++c;
    }
  }
  return differ;
}

// Accepts the files on disk as the new record, so the next check finds no difference. The offered
// revision is left to the caller.
void set_initial_revision(product_descr_t& product, const file_states_t& current, const std::string& id) {
  agent_log(4, "[Updtater] Product \"%s\" was set to initial revision", id.c_str());
  product.files = current;
  product.revision = 1;
  product.state = 'S';
}

bool selected(const product_descr_t& product, update_mode_t mode) {
  switch (mode) {
    case update_failed:
      return product.state != 'S';
    case update_all:
      return true;
    case update_bases:
      return product.name == bases_product_id;
    default:
      return false;
  }
}

}  // namespace

std::string registry_text(const std::vector<product_descr_t>& products) {
  std::string text;
  for (const product_descr_t& product : products) {
    text += "name: " + product.name + ", revision: " + std::to_string(product.revision) + ", state: " +
            product.state + "; ";
  }
  return text;
}

// Paths that don't exist are skipped, so a missing file shows up later as a difference from the
// record. Directories are dropped from the names: of two paths ending in the same file name, the
// comparison sees just the first.
file_states_t make_file_states(const std::set<std::string>& paths) {
  file_states_t files;
  for (const std::string& path : paths) {
    if (!boost::filesystem::exists(path)) continue;
    const uintmax_t size = boost::filesystem::file_size(path);
    // The size is stored in 32 bits: 4294967295 still fits, one byte more throws instead of being
    // cut short by the cast.
    if (size > UINT32_MAX) throw std::runtime_error("File too large for the registry: " + path);
    files.push_back({boost::filesystem::path(path).filename().string(), static_cast<uint32_t>(size),
                     file_md5_hex(path)});
  }
  return files;
}

void registry_t::load() {
  try {
    std::vector<product_descr_t> stored;
    load_cached(cache_, registry_item, stored);
    for (const product_descr_t& product : stored) {
      if (product.name == bases_product_id) {
        bases = std::make_shared<product_descr_t>(product);
      } else if (product.name == unix_product_id) {
        unix_product = std::make_shared<product_descr_t>(product);
      } else {
        // Ends the loading, but products taken before this entry stay in place.
        throw std::runtime_error("Unknown product in registry: " + product.name);
      }
    }
  } catch (const std::exception& e) {
    agent_log(4, "[Updater] Failed to read registry: %s", e.what());
  }
}

std::vector<product_descr_t> registry_t::present() const {
  std::vector<product_descr_t> products;
  if (bases) products.push_back(*bases);
  if (unix_product) products.push_back(*unix_product);
  return products;
}

bool registry_t::save() {
  // Reports success without writing, so in this mode changes last no longer than the registry
  // object.
  if (check_only_) return true;
  try {
    const std::vector<product_descr_t> products = present();
    agent_log(11, "[Updater] Registry: %s", registry_text(products).c_str());
    store_cached(cache_, registry_item, products);
    return true;
  } catch (const std::exception& e) {
    // The changes in memory are not rolled back; the caller learns from the result that the cache
    // lacks them.
    agent_log(1, "[Updater] Failed to save registry: %s", e.what());
    return false;
  }
}

void registry_t::check_product_files(product_ptr_t& product, const file_states_t& current, const std::string& id) {
  if (!product) {
    product = std::make_shared<product_descr_t>();
    product->name = id;
    product->offered_revision = 1;
    set_initial_revision(*product, current, id);
    return;
  }
  // A product in another state keeps its record and revision even if its files differ.
  if (product->state != 'S') return;
  if (files_differ(product->files, current)) set_initial_revision(*product, current, id);
}

bool registry_t::reset_product_states(update_mode_t mode) {
  for (product_ptr_t* product : {&bases, &unix_product}) {
    if (!*product || !selected(**product, mode)) continue;
    agent_log(11, "[Updater] State for product %s was reset", (*product)->name.c_str());
    (*product)->state = 'S';
    (*product)->revision = 1;
    (*product)->offered_revision = 1;
  }
  // Saves even when no product matched the mode; the result tells about the saving, not about
  // whether something was reset.
  return save();
}

// The updater's registry is read back from a cache item that anyone with access to the cache directory may have
// changed. A registry that decodes is written back and must decode to the same products.

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/item_archive.h"
#include "agent/updater_registry.h"
#include "fuzz/fuzz_support.h"

namespace {

using products_t = std::vector<product_descr_t>;

std::string encoded(const products_t& products) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << products;
  }
  return text.str();
}

bool same_files(const file_states_t& a, const file_states_t& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].size != b[i].size || a[i].digest != b[i].digest) return false;
  }
  return true;
}

bool same(const products_t& a, const products_t& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].revision != b[i].revision || a[i].state != b[i].state ||
        a[i].offered_revision != b[i].offered_revision || !same_files(a[i].files, b[i].files))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_n::text_of(data, size);
  products_t products;
  try {
    decode_item(text, products);
  } catch (const boost::archive::archive_exception&) {
    return 0;
  } catch (const std::runtime_error& e) {
    fuzz_n::expect_documented(e, {"Damaged item: "});
    return 0;
  }
  for (const product_descr_t& product : products) {
    registry_text({product});
  }
  products_t again;
  decode_item(encoded(products), again);
  fuzz_n::check(same(products, again), "a decoded registry reads back as another one: " + text);
  return 0;
}

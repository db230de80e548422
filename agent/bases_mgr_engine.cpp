/*
 * Finds the version number of a PE image by reading a few fields straight from the file.
 * read_engine_version opens the image through image_reader_t, checks the MZ and PE marks, looks
 * for the resource section and follows the resource tree down to the fixed version block. Offsets
 * taken from the file are 32-bit and are added up in 64 bits, so the sums cannot wrap before they
 * are checked against the file size. Errors travel as exceptions up to read_engine_version, which
 * turns them into 0.
 */
#include "agent/bases_mgr_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent/log_mgr.h"
#include "kern/fs.h"

namespace {

const uint32_t version_resource_type = 16;
const uint64_t section_header_size = 40;

// Random reads of the image; a read past its end throws, naming the offset.
class image_reader_t {
 public:
  // Opened without blocking and taken only when it is a regular file, as base files are: an open of a FIFO or a
  // device would wait for a peer, holding the bases check, and the worker running it, for ever.
  explicit image_reader_t(const std::string& path)
      : file_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE)) {
    if (file_.get() == -1) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
    struct stat status;
    if (::fstat(file_.get(), &status) != 0) {
      throw std::runtime_error("Cannot get information about " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error(path + " is not a regular file");
    size_ = static_cast<uint64_t>(status.st_size);
  }

  bool bytes_are(uint64_t offset, const char* expected, size_t count) {
    // A file too short for the mark is a mismatch, not an error, so the caller can name the header
    // it misses.
    if (!fits(offset, count)) return false;
    std::string bytes = read(offset, count);
    return std::memcmp(bytes.data(), expected, count) == 0;
  }

  uint32_t u32(uint64_t offset) { return little_endian(offset, 4); }
  uint32_t u16(uint64_t offset) { return little_endian(offset, 2); }

  // Written as a subtraction so that a huge offset cannot wrap: with size 100, offset 98 and count
  // 4 the test is 4 <= 2, which fails.
  bool fits(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }

  void require(uint64_t offset, uint64_t count) const {
    if (!fits(offset, count)) {
      throw std::runtime_error("Engine image ends before offset " + std::to_string(offset + count));
    }
  }

 private:
  std::string read(uint64_t offset, size_t count) {
    require(offset, count);
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t got = ::pread(file_.get(), &bytes[done], count - done, static_cast<off_t>(offset + done));
      if (got == -1 && errno == EINTR) continue;
      // A return of 0 means the file became shorter after its size was taken; without this case
      // the loop would not end.
      if (got <= 0) throw std::runtime_error("Cannot read the engine image at offset " + std::to_string(offset));
      done += static_cast<size_t>(got);
    }
    return bytes;
  }

  uint32_t little_endian(uint64_t offset, size_t count) {
    const std::string bytes = read(offset, count);
    uint32_t value = 0;
    // Runs from the last byte down: the bytes 4C 01 give 0x01, then 0x014C.
    for (size_t i = count; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
  }

  fd_holder_t file_;
  uint64_t size_ = 0;
};

struct resource_section_t {
  bool found = false;
  uint32_t virtual_address = 0;
  uint64_t file_offset = 0;
};

// The first section whose name begins with ".rsrc"; the optional header's own size field is not trusted.
resource_section_t find_resource_section(image_reader_t& image, uint64_t pe) {
  const uint32_t sections = image.u16(pe + 6);
  const uint64_t directories = image.u32(pe + 116);
  // The fixed 120 bytes hold the signature, the file header and the 32-bit optional header up to
  // its directories of 8 bytes each: 16 directories put the table at pe + 248.
  const uint64_t table = pe + 120 + 8 * directories;
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t header = table + i * section_header_size;
    image.require(header, section_header_size);  // a table cut short is a damaged image, not a missing section
    if (!image.bytes_are(header, ".rsrc", 5)) continue;
    return {true, image.u32(header + 12), image.u32(header + 20)};
  }
  return {};
}

uint32_t version_from_resources(image_reader_t& image, const resource_section_t& section) {
  const uint64_t root = section.file_offset;
  const uint64_t entries = uint64_t{image.u16(root + 12)} + image.u16(root + 14);
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t entry = root + 16 + 8 * i;
    if (image.u32(entry) != version_resource_type) continue;
    const uint64_t second_level = image.u32(entry + 4) & 0x7FFFFFFFu;
    // A directory has a 16-byte header and 8-byte entries, so + 20 is the offset field of its
    // first entry: only the first name and the first language are followed. The mask drops the
    // subdirectory bit.
    const uint64_t third_level = image.u32(root + second_level + 20) & 0x7FFFFFFFu;
    const uint64_t data_entry = image.u32(root + third_level + 20);
    const uint64_t resource_address = image.u32(root + data_entry);
    // Without this check the unsigned subtraction below would wrap.
    if (resource_address < section.virtual_address) {
      throw std::runtime_error("Version resource lies before its section");
    }
    // Turns an address into a file offset: 0x50A0 in a section at 0x5000 with root 0x3000 gives
    // 0x30A0, and FileVersionMS lies 48 bytes further. A value of 0x0007000A then gives 710.
    const uint32_t file_version_ms = image.u32(resource_address - section.virtual_address + root + 48);
    return (file_version_ms >> 16) * 100 + (file_version_ms & 0xFFFF);
  }
  return 0;
}

uint32_t walk_image(const std::string& path) {
  image_reader_t image(path);
  if (!image.bytes_are(0, "MZ", 2)) throw std::runtime_error("MSDOS (MZ) header not found");
  // A file of fewer than 64 bytes has no PE offset and is reported as having no PE header.
  const bool has_pe_offset = image.fits(60, 4);
  const uint64_t pe = has_pe_offset ? image.u32(60) : 0;
  if (!has_pe_offset || !image.bytes_are(pe, "PE", 2)) throw std::runtime_error("PE header not found");
  const resource_section_t section = find_resource_section(image, pe);
  return section.found ? version_from_resources(image, section) : 0;
}

}  // namespace

uint32_t read_engine_version(const std::string& engine_path) {
  try {
    if (!boost::filesystem::exists(engine_path)) {
      agent_log(11, "[Bases mgr] Engine not found, assuming that there are no bases");
      return 0;
    }
    return walk_image(engine_path);
  } catch (const std::exception& e) {
    agent_log(1, "[Bases mgr] Failed to check engine version: %s", e.what());
    return 0;
  }
}

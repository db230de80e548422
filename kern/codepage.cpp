/*
 * Converts text between UTF-8, the local code page and UCS-2 through iconv. The local code page is
 * derived once from the locale environment variables, and the converters to and from it are kept
 * in per-thread slots, while the UCS-2 functions open one for each call. The conversions do not
 * report failure to the caller: the local ones fall back to copying their input, the UCS-2 ones to
 * keeping ASCII and replacing the rest with '?'. The recode functions hand their input back
 * unchanged.
 */
#include "kern/codepage.h"

#include <iconv.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "kern/callstack.h"
#include "kern/common.h"
#include "kern/logger.h"
#include "kern/thread.h"

namespace {

const char* const utf8_to_local_slot = "ICONV-Utf8-2-Local";
const char* const local_to_utf8_slot = "ICONV-Local-2-Utf8";
const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

// One open converter. A pair iconv does not know leaves conv null, and convert_cp then copies its input.
class IconvKey : public if_root_t {
 public:
  IconvKey(const char* from_name, const char* to_name) : conv(nullptr), from(from_name), to(to_name) {
    iconv_t opened = iconv_open(to, from);
    if (opened != no_converter) conv = opened;
  }
  ~IconvKey() override {
    if (conv) iconv_close(conv);
    conv = nullptr;
  }
  IconvKey(const IconvKey&) = delete;
  IconvKey& operator=(const IconvKey&) = delete;

  // The whole input in one iconv call into room for 8 bytes per input byte; no final flush.
  void convert_cp(std::string& out, const std::string& in) {
    KERN_CATCH_POINT();
    if (!conv || in.empty()) {
      out = in;
      return;
    }
    out.resize(in.size() * 8);
    // The converter is reused between calls, so any shift state left by an earlier call is cleared
    // first.
    iconv(conv, nullptr, nullptr, nullptr, nullptr);
    char* source = const_cast<char*>(in.data());
    size_t source_left = in.size();
    char* target = &out[0];
    size_t target_left = out.size();
    // An invalid or cut-off sequence discards the partial result and returns the whole input as it
    // was.
    if (iconv(conv, &source, &source_left, &target, &target_left) == static_cast<size_t>(-1)) {
      out = in;
      return;
    }
    // Two input bytes get 16 bytes of room; if 14 of them remain unused, the result is cut to 2.
    out.resize(out.size() - target_left);
  }

 private:
  iconv_t conv;
  // Only the pointers are kept, so both names must outlive the object; the callers of
  // thread_converter pass literals or the static string of local_codepage.
  const char* from;
  const char* to;
};

// Opened and closed within one call (the UCS-2 conversions and the validity check).
class scoped_iconv_t {
 public:
  scoped_iconv_t(const char* to, const char* from) : conv_(iconv_open(to, from)) {}
  ~scoped_iconv_t() {
    if (is_open()) iconv_close(conv_);
  }
  scoped_iconv_t(const scoped_iconv_t&) = delete;
  scoped_iconv_t& operator=(const scoped_iconv_t&) = delete;

  bool is_open() const { return conv_ != no_converter; }
  iconv_t get() const { return conv_; }

 private:
  iconv_t conv_;
};

// A locale variable's value when it is set, not empty and not "C".
const char* chosen_value(const char* value) {
  if (value == nullptr || *value == '\0' || strcmp(value, "C") == 0) return nullptr;
  return value;
}

const char* non_empty(const char* value) { return value && *value ? value : nullptr; }

std::string codepage_of_locale(const char* locale) {
  if (strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0) return "C99";
  // "en_US.UTF-8" gives "UTF-8". A name without a dot, such as "en_US", is returned whole, and if
  // iconv does not know it the converters copy their input.
  const char* dot = strchr(locale, '.');
  return dot ? std::string(dot + 1) : std::string(locale);
}

IconvKey& thread_converter(const char* slot, const char* from, const char* to) {
  // The first call on a thread finds no IconvKey in the slot and makes one. A pair that iconv
  // refused is stored as well, so that later calls need not try to open it again.
  if (auto* key = dynamic_cast<IconvKey*>(kern_n::runnable_t::get_tls_value(slot))) return *key;
  auto* key = new IconvKey(from, to);
  kern_n::runnable_t::set_tls_value(slot, key);
  return *key;
}

// Runs one iconv call over the whole input into out, then flushes; returns the bytes produced, or -1.
ptrdiff_t convert_and_flush(iconv_t conv, const char* in, size_t in_bytes, char* out, size_t out_bytes) {
  iconv(conv, nullptr, nullptr, nullptr, nullptr);
  char* source = const_cast<char*>(in);
  char* target = out;
  size_t target_left = out_bytes;
  if (iconv(conv, &source, &in_bytes, &target, &target_left) == static_cast<size_t>(-1)) return -1;
  // Null input makes iconv write whatever closing shift sequence a stateful encoding needs, and
  // those bytes count towards the result.
  if (iconv(conv, nullptr, nullptr, &target, &target_left) == static_cast<size_t>(-1)) return -1;
  return static_cast<ptrdiff_t>(out_bytes - target_left);
}

// Chosen before main runs, so every later reader finds it set.
[[maybe_unused]] const bool local_codepage_chosen = !local_codepage().empty();

}  // namespace

const std::string& local_codepage() {
  static const std::string name = [] {
    setlocale(LC_ALL, "");
    return detect_local_codepage();
  }();
  return name;
}

std::string detect_local_codepage() {
  const char* messages = non_empty(getenv("LC_MESSAGES"));
  // LC_ALL is read only when LC_MESSAGES is unset or empty. A value of "C" does not end the
  // search: with LC_MESSAGES=C and LANG=ru_RU.UTF-8 the result is "UTF-8".
  const char* candidate = chosen_value(messages ? messages : getenv("LC_ALL"));
  if (!candidate) candidate = chosen_value(getenv("LANG"));
  if (!candidate) candidate = chosen_value(getenv("LC_COLLATE"));
  if (!candidate) candidate = non_empty(getenv("LC_CTYPE"));
  return codepage_of_locale(candidate ? candidate : "C");
}

void utf8_to_local(std::string& out, const std::string& in) {
  KERN_CATCH_POINT();
  thread_converter(utf8_to_local_slot, "UTF-8", local_codepage().c_str()).convert_cp(out, in);
}

void local_to_utf8(std::string& out, const std::string& in) {
  KERN_CATCH_POINT();
  thread_converter(local_to_utf8_slot, local_codepage().c_str(), "UTF-8").convert_cp(out, in);
}

bool is_valid_utf8(const std::string& text) {
  KERN_CATCH_POINT();
  scoped_iconv_t conv("UCS-2", "UTF-8");
  if (!conv.is_open()) {
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(0))
      if_logger_t::Log->crit("Conversion from \"UTF-8\" to \"UCS-2\" is not supported");
    return false;
  }
  if (text.empty()) return true;
  std::string room(text.size() * 4, '\0');
  iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
  char* source = const_cast<char*>(text.data());
  size_t source_left = text.size();
  char* target = &room[0];
  size_t target_left = room.size();
  // A sequence cut off at the end also makes iconv return -1, so truncated text counts as invalid.
  return iconv(conv.get(), &source, &source_left, &target, &target_left) != static_cast<size_t>(-1);
}

void utf8_to_ucs2(std::u16string& out, const char* in, size_t length) {
  KERN_CATCH_POINT();
  scoped_iconv_t conv("UCS-2", "UTF-8");
  // The size counts 2-byte units, hence the doubling in the room passed to iconv and the halving
  // of the byte count that comes back.
  out.assign(length * 8, u'\0');
  ptrdiff_t produced = -1;
  if (conv.is_open())
    produced = convert_and_flush(conv.get(), in, length, reinterpret_cast<char*>(&out[0]), out.size() * 2);
  if (produced >= 0) {
    out.resize(static_cast<size_t>(produced) / 2);
    return;
  }
  out.clear();
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(in[i]);
    out.push_back(byte < 0x80 ? char16_t(byte) : u'?');
  }
}

void ucs2_to_utf8(std::string& out, const char16_t* in, size_t count) {
  KERN_CATCH_POINT();
  scoped_iconv_t conv("UTF-8", "UCS-2");
  out.assign(count * 8, '\0');
  ptrdiff_t produced = -1;
  if (conv.is_open())
    produced = convert_and_flush(conv.get(), reinterpret_cast<const char*>(in), count * 2, &out[0], out.size());
  if (produced >= 0) {
    out.resize(static_cast<size_t>(produced));
    return;
  }
  out.clear();
  // Here one '?' replaces each 16-bit unit, so 0x00E9 becomes a single '?'.
  for (size_t i = 0; i < count; ++i) out.push_back(in[i] < 0x80 ? static_cast<char>(in[i]) : '?');
}

bool recode_string(const std::string& in, std::string& out) {
  out = in;
  return true;
}

std::string recoded_copy(const std::string& in) {
  std::string out;
  return recode_string(in, out) ? out : in;
}

bool recode_ucs2(const std::u16string& in, std::u16string& out) {
  out = in;
  return true;
}

std::u16string recoded_ucs2_copy(const std::u16string& in) {
  std::u16string out;
  return recode_ucs2(in, out) ? out : in;
}

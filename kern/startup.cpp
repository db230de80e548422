/*
 * Prepares process-wide state before main and turns facts about the host into text for the log. A
 * constructor function calls kern_init, which fills the globals below from the environment, uname
 * and the C library; readers take no lock, so they rely on that run being over. Reporting is
 * separate: log_system_info writes the host, library, account and command lines itself and calls
 * log_stack_size and log_sysinfo in between, with a level check before output. Platform codes are
 * named by a chain of masks that narrows from family to kind, release, edition and architecture.
 */
#include "kern/startup.h"

#include <gnu/libc-version.h>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kern/atomic.h"
#include "kern/callstack.h"
#include "kern/common.h"
#include "kern/exception.h"
#include "kern/fd_logger.h"
#include "kern/logger.h"
#include "kern/sync.h"
#include "kern/system.h"
#include "kern/thread.h"
#include "kern/timestamp.h"

// This and the globals below need constant initialisers. kern_init runs ahead of dynamic
// initialisation, so a value computed at run time here would be stored afterwards and overwrite
// what the start-up had filled in.
platform_t platform_t::base = {0x01010000, "", "", "", "i386"};
bool if_logger_last_repeated_avail = true;
d_uint8_t glibc_version[3] = {0, 0, 0};
bool glibc_compatible = false;
const char* virtual_vm = "";

namespace {

constexpr d_uint32_t default_min_stack_size = 262144;
constexpr d_uint32_t default_max_stack_size = 524288;
// An exclusive bound: a setting of exactly 16384 is refused, 16385 is the first one accepted.
constexpr unsigned long smallest_stack_size = 16384;
constexpr int notice_level = 3;
constexpr int trace_level = 5;
constexpr int debug3_level = 12;

// The slot may hold no logger, so it is tested before the level is asked for; callers may then use
// Log directly once this returns true.
bool log_enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

// Copies text into a field, cut to fit and NUL-terminated.
template <size_t size>
void copy_cut(char (&field)[size], const std::string& text) {
  // One byte stays reserved for the terminator, so a 32-byte field takes at most 31 characters of
  // text.
  size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// When uname fails the record keeps its constant values. The code field is not touched in either
// case.
void fill_platform(platform_t& platform) {
  struct utsname names;
  if (uname(&names) != 0) return;
  // Skips the first character, the '#' that Linux puts before the build number. The emptiness test
  // comes first because stepping over the terminator of an empty string would read past its end.
  std::string version = names.version[0] != '\0' ? names.version + 1 : "";
  copy_cut(platform.description,
           std::string(names.sysname) + " " + names.release + " " + names.machine + " (" + version + ")");
  copy_cut(platform.tag, std::string("lnx-") + names.machine);
  copy_cut(platform.system_name, names.sysname);
  copy_cut(platform.machine, names.machine);
}

// One piece of the version text as a byte; false when it is no number that fits.
bool version_byte(lstr_t piece, d_uint8_t& byte) {
  try {
    // A failed conversion raises before the assignment and a value above 255 returns before it, so
    // byte keeps its earlier content whenever the result is false.
    d_uint32_t value = piece.toul(10);
    if (value > UCHAR_MAX) return false;
    byte = static_cast<d_uint8_t>(value);
    return true;
  } catch (d_exception_t_shell_t&) {
    return false;
  }
}

void append_architecture(std::string& text, unsigned int code) {
  // The mask keeps the 0x00F00000 digit, which carries the architecture: 0x02230000 gives x64 and
  // 0x02130000 gives IA64. Every other combination, including codes outside the NT line, falls to
  // x86.
  switch (code & 0x7FFF0000) {
    case 0x02230000:
      text += " x64";
      break;
    case 0x02130000:
      text += " IA64";
      break;
    default:
      text += " x86";
  }
}

const char* server_edition(unsigned int edition) {
  switch (edition) {
    case 0x81: return "Standard Edition";
    case 0x82: return "Web Edition";
    case 0x83: return "Enterprise Edition";
    case 0x84: return "Datacenter Edition";
    case 0x85: return "Storage Server";
    case 0x86: return "Compute Cluster";
    default: return "Workstation";
  }
}

const char* client_edition(unsigned int edition) {
  switch (edition) {
    case 0x02: return "Basic";
    case 0x03: return "Home Premium";
    case 0x04: return "Enterprise";
    case 0x05: return "Business";
    case 0x06: return "Ultimate";
    case 0x07: return "Professional";
    default: return "Starter";
  }
}

// Unlike the other edition lookups, this one answers an unlisted edition with empty text instead
// of a default name.
const char* nt4_edition(unsigned int edition) {
  switch (edition) {
    case 0x01: return "Workstation";
    case 0x81: return "Server";
    case 0x82: return "Advanced Server";
    case 0x83: return "Enterprise Server";
    default: return "";
  }
}

const char* w2000_edition(unsigned int edition) {
  switch (edition) {
    case 0x81: return "Server";
    case 0x82: return "Advanced Server";
    case 0x83: return "Datacenter Server";
    default: return "Workstation";
  }
}

// The Windows NT line, after "Windows ".
void append_nt_name(std::string& text, unsigned int code) {
  unsigned int edition = code & 0xFF;
  // The mask leaves out the architecture digit and the edition byte, so one case serves all
  // variants of a release. For example 0x02230601 becomes 0x02030600, "Vista "; its edition 0x01
  // gives "Starter", and append_architecture then reads the full code and adds " x64".
  switch (code & 0x7F0FFF00) {
    case 0x02030100:
      text += "NT 3.51";
      // NT 3.51, NT 4.0 and 2000 return here and get no architecture suffix; the later releases
      // and the unknown case break out of the switch to receive one.
      return;
    case 0x02030200:
      text.append("NT 4.0 ").append(nt4_edition(edition));
      return;
    case 0x02030300:
      text.append("2000 ").append(w2000_edition(edition));
      return;
    case 0x02030400:
      text.append("XP ").append(edition == 0x02 ? "Professional" : "Home Edition");
      break;
    case 0x02030500:
      text.append("2003 ").append(server_edition(edition));
      break;
    case 0x02030600:
      text.append("Vista ").append(client_edition(edition));
      break;
    case 0x02030700:
      text.append("Server 2008 ").append(server_edition(edition));
      break;
    case 0x02030800:
      text.append("7 ").append(client_edition(edition));
      break;
    case 0x02030900:
      text.append("Server 2008 R2 ").append(server_edition(edition));
      break;
    case 0x02031000:
      text.append("8 ").append(client_edition(edition));
      break;
    default:
      text += "NT/unknown";
  }
  append_architecture(text, code);
}

// The names chosen by the family and kind alone; false when the code needs a closer look.
bool append_family_name(std::string& text, unsigned int code) {
  // Text is appended only on the paths that return true, so after a false result the caller can
  // pass the same string to the next helper.
  switch (code & 0x7FFF0000) {
    case 0x01000000: text += "Posix/unknown"; return true;
    case 0x01010000: text += "Linux"; return true;
    case 0x01020000: text += "SunOS"; return true;
    case 0x01030000: text += "HP-UX"; return true;
    case 0x01040000: text += "AIX"; return true;
    case 0x01800000: text += "FreeBSD"; return true;
    case 0x01810000: text += "NetBSD"; return true;
    case 0x01820000: text += "OpenBSD"; return true;
    case 0x01830000: text += "MacOS "; return true;
    case 0x02000000: text += "Windows/unknown"; return true;
    case 0x01050000:
      text += "Android";
      // Android is the one family here that looks a byte deeper: 0x01050100 gives "Android Phone",
      // while a zero in that byte gives plain "Android".
      switch (code & 0x7FFFFF00) {
        case 0x01050100: text += " Phone"; break;
        case 0x01050200: text += " Tabblet"; break;
        case 0x01050000: break;
        default: text += " Unknown";
      }
      return true;
    default:
      return false;
  }
}

bool append_windows_name(std::string& text, unsigned int code) {
  // Dropping the architecture digit lets 0x02030000, 0x02130000 and 0x02230000 all reach the NT
  // case. As in append_family_name, false means the text is unchanged.
  switch (code & 0x7F0F0000) {
    case 0x02010000:
      text += (code & 0x7FFFFF00) == 0x02010100 ? "Windows CE" : "Win32s";
      return true;
    case 0x02020000:
      switch (code & 0x7FFFFF00) {
        case 0x02020100: text += "Windows 95"; break;
        case 0x02020200: text += "Windows 98"; break;
        case 0x02020300: text += "Windows Me"; break;
        default: text += "Windows9x/unknown";
      }
      return true;
    case 0x02030000:
      text += "Windows ";
      append_nt_name(text, code);
      return true;
    default:
      return false;
  }
}

std::string effective_owner() {
  std::string owner;
  // Uses the effective ids, not the real ones, so a set-uid process reports the account whose
  // permissions it runs with.
  unxs_n::append_owner(geteuid(), getegid(), owner);
  return owner;
}

d_uint64_t megabytes(unsigned long amount, unsigned int unit) {
  // The kernel counts memory in blocks of unit bytes. Widening before the multiplication keeps the
  // product from overflowing where unsigned long has 32 bits. The shift divides by 1048576 and
  // drops the fraction, so 1572864 blocks of 1 byte give 1.
  return (static_cast<d_uint64_t>(amount) * unit) >> 20;
}

// Load averages are fixed-point numbers with 16 fraction bits. A raw 98304 has the integer part 1
// and the remainder 32768, which is 50 hundredths, so it prints as 1.50. Further digits are cut,
// not rounded.
unsigned long load_integer(unsigned long load) { return load >> 16; }
unsigned long load_hundredths(unsigned long load) { return ((load & 0xFFFF) * 100) / 65536; }

// The range starts at '!', so a blank counts as outside and an argument containing one gets
// quoted. Empty text yields false.
bool outside_printable(const char* argument) {
  for (const char* c = argument; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < '!' || static_cast<unsigned char>(*c) > '~') return true;
  return false;
}

// Runs before every dynamic initialiser of the program, so that every other facility finds it done; the
// facilities it touches are constant-initialised.
__attribute__((constructor(101))) void run_kern_init() { kern_init(); }

}  // namespace

// The linker keeps this unit, and so its start-up, because the library's users are linked with -u on this name.
extern "C" const int quelt_kern_startup_anchor = 0;

void kern_init() {
  static bool done = false;
  if (done) return;
  // Set before the work starts, so a nested call returns at once. The flag is a plain bool, which
  // relies on the first call happening before other threads exist.
  done = true;
  select_atomics(false);
  // The key belongs to the catch points that much of the library opens on entry, the lock classes
  // among them, so it is created ahead of the steps that build objects or parse text.
  create_callstack_key();
  rwlock_t::set_write_prefered(getenv("RIZIR_RWLOCK_READPREFERED") != nullptr);
  // Only the presence of the variable counts; setting it to an empty value also turns the flag
  // off.
  if_logger_last_repeated_avail = getenv("RIZIR_NO_LASTREPEAT") == nullptr;
  glibc_compatible = parse_glibc_version(lstr_t(gnu_get_libc_version()), glibc_version);
  // Both limits pass through the same check, so a malformed or too small value quietly yields the
  // default, 262144 here and 524288 for the maximum.
  kern_n::runnable_t::MIN_STACK_SIZE = stack_size_setting(getenv("RIZIR_MIN_STACK_SIZE"), default_min_stack_size);
  kern_n::runnable_t::MAX_STACK_SIZE = stack_size_setting(getenv("RIZIR_MAX_STACK_SIZE"), default_max_stack_size);
  // A logger that is already installed is kept.
  if (!if_logger_t::Log) if_logger_t::Log.replace(new fd_logger_t());
  fill_platform(platform_t::base);
  virtual_vm = "";
  // Loads the time zone once, up front, because localtime_r is not required to do so itself.
  tzset();
}

const char* get_banner() {
  // Built on the first call and kept in a static, so the returned pointer stays valid after the
  // call and must not be freed.
  static const std::string banner = std::string("Quelt OS Abstraction Layer  Build 9.00.0.201310220 (") + "Linux" + "/x86)";
  return banner.c_str();
}

bool parse_glibc_version(lstr_t text, d_uint8_t version[3]) {
  // Zeroed first so that parts not reached read as 0. Each split takes the next piece off the
  // local text: "2.11.3" gives 2, 11, 3 and true, while "2.36" gives 2, 36, 0 and false, because
  // the minor number is above 11.
  version[0] = version[1] = version[2] = 0;
  lstr_t major = text.split('.', false);
  if (major.length == 0 || !version_byte(major, version[0])) return false;
  lstr_t minor = text.split('.', false);
  if (minor.length == 0 || !version_byte(minor, version[1])) return false;
  lstr_t patch = text.split('.', false);
  // The patch number is optional: a missing or unreadable one leaves 0 and does not affect the
  // result.
  if (patch.length != 0) version_byte(patch, version[2]);
  return version[0] == 2 && version[1] >= 4 && version[1] <= 11;
}

d_uint32_t stack_size_setting(const char* text, d_uint32_t fallback) {
  if (text == nullptr) return fallback;
  const char* start = text;
  while (*start != '\0' && std::isspace(static_cast<unsigned char>(*start))) ++start;
  // strtoul accepts a minus sign and wraps the value round to a large positive one, so negative
  // text is refused beforehand. The blanks are skipped by hand to make the sign visible to this
  // test.
  if (*start == '-') return fallback;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  unsigned long value = std::strtoul(start, &end, 10);
  // Refuses text without digits, trailing characters such as the "k" in "512k", and numbers too
  // large for unsigned long.
  if (end == start || *end != '\0' || errno == ERANGE) return fallback;
  if (value <= smallest_stack_size || value > UINT32_MAX) return fallback;
  return static_cast<d_uint32_t>(value);
}

std::string command_line_text(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) {
    // The separator is added before the argument is looked at, so an empty argument after a
    // non-empty one still leaves its blank: "a", "", "b" becomes a and b with two blanks between
    // them.
    if (!text.empty()) text += ' ';
    const char* argument = argv[i];
    if (*argument == '\0') continue;
    if (outside_printable(argument))
      text.append("\"").append(argument).append("\"");
    else
      text += argument;
  }
  return text;
}

std::string& append_platform_name(std::string& text, unsigned int code) {
  // Bit 31 is ignored here and in the masks of the helpers. Families 0 and 3 are settled first,
  // then the two helpers are tried in order, the second only if the first appended nothing.
  unsigned int family = (code >> 24) & 0x7F;
  if (family == 0) return text += "unknown";
  if (family == 0x03) return text += "Netware";
  if (append_family_name(text, code) || append_windows_name(text, code)) return text;
  append_architecture(text, code);
  return text;
}

void log_stack_size() {
  KERN_CATCH_POINT();
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_attr_init(&attributes) != 0) return;
  // A freshly initialised attribute object carries the default stack size of the C library. With a
  // default of 8388608 and the standard maximum of 524288, the line reports 524288 in use.
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  unsigned long used = std::min<unsigned long>(size, kern_n::runnable_t::MAX_STACK_SIZE);
  if (log_enabled(trace_level))
    if_logger_t::Log->trace("[UNIX] Using %lu bytes stack (default is %lu)", used, static_cast<unsigned long>(size));
}

void log_sysinfo() {
  KERN_CATCH_POINT();
  struct sysinfo figures;
  if (sysinfo(&figures) != 0 || !log_enabled(notice_level)) return;
  // One pin serves all the lines below, instead of a new look at the slot for each.
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  std::string uptime;
  format_uptime(timegap_t(static_cast<d_int32_t>(figures.uptime), 0, 0, 0), uptime);
  log->notice("[Linux] System uptime is %s", uptime.c_str());
  log->notice("[Linux] Now there are %u processes, load average: %lu.%02lu %lu.%02lu %lu.%02lu",
              static_cast<unsigned>(figures.procs), load_integer(figures.loads[0]), load_hundredths(figures.loads[0]),
              load_integer(figures.loads[1]), load_hundredths(figures.loads[1]), load_integer(figures.loads[2]),
              load_hundredths(figures.loads[2]));
  unsigned int unit = figures.mem_unit;
  log->notice("[Linux] Low memory: %lluMB total, %lluMB available, %lluMB shared, %lluMB buffers",
              static_cast<unsigned long long>(megabytes(figures.totalram, unit)),
              static_cast<unsigned long long>(megabytes(figures.freeram, unit)),
              static_cast<unsigned long long>(megabytes(figures.sharedram, unit)),
              static_cast<unsigned long long>(megabytes(figures.bufferram, unit)));
  log->notice("[Linux] High memory: %lluMB total, %lluMB available",
              static_cast<unsigned long long>(megabytes(figures.totalhigh, unit)),
              static_cast<unsigned long long>(megabytes(figures.freehigh, unit)));
  log->notice("[Linux] Swap: %lluMB total, %lluMB available",
              static_cast<unsigned long long>(megabytes(figures.totalswap, unit)),
              static_cast<unsigned long long>(megabytes(figures.freeswap, unit)));
}

void log_system_info(const platform_t& platform, int argc, char** argv) {
  KERN_CATCH_POINT();
  std::string owner = effective_owner();
  if (log_enabled(notice_level))
    if_logger_t::Log->notice("Running at %s\"%s\" computer under \"%s\" operating system", virtual_vm,
                             get_host_name().c_str(), platform.description);
  // The prefix is either empty or "in", giving "compatible" or "incompatible". This line needs a
  // much higher log level than the notices around it.
  if (log_enabled(debug3_level))
    if_logger_t::Log->debug3("Found %scompatible GNU libc %u.%u.%u", glibc_compatible ? "" : "in",
                             unsigned{glibc_version[0]}, unsigned{glibc_version[1]}, unsigned{glibc_version[2]});
  if (log_enabled(notice_level)) if_logger_t::Log->notice("Running under \"%s\" account", owner.c_str());
  log_stack_size();
  log_sysinfo();
  // The text is built only when the level is enabled, which spares the work otherwise.
  if (log_enabled(notice_level))
    if_logger_t::Log->notice("Using command line: %s", command_line_text(argc, argv).c_str());
}

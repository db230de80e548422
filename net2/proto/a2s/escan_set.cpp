/*
 * Turns the text form of a scan's settings into a record and back. The constructor splits the text
 * at blanks, decoding it first where needed, and parse checks the version and the option string's
 * length before parse_options walks that string character by character; parse_limits and
 * parse_lists take the remaining items. store writes the same layout through store_options, and
 * to_version chains both directions to change the version. Reader and writer share the has_* tests
 * and the code tables but each spells out the member order, so a layout change has to be made in
 * both and in option_lengths.
 */
#include "net2/proto/a2s/escan_set.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <set>

#include <boost/algorithm/string/split.hpp>

#include "kern/codepage.h"
#include "kern/logger.h"
#include "kern/number.h"
#include "kern/text.h"
#include "net2/proto/protocommand_exception.h"

namespace net2 {
namespace proto {
namespace a2s {

namespace {

typedef std::vector<std::string> pieces_t;

// Every separator ends a piece: two in a row enclose an empty piece, and the empty text is one empty piece.
pieces_t split_on(const std::string& text, char separator) {
  pieces_t pieces;
  boost::algorithm::split(pieces, text, [separator](char c) { return c == separator; });
  return pieces;
}

// The attribute lets the compiler check the arguments from the third parameter on against the
// format in the second.
void log_at(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_at(int level, const char* format, ...) {
  // The pin is held to the end of the call, so the level is asked of the same logger that writes.
  // Without a logger, or with the level off, nothing is formatted.
  const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
  if (!logger || !logger->is_enabled(level)) return;
  va_list args;
  va_start(args, format);
  logger->log(level, format, args);
  va_end(args);
}

// Undoes one layer of %-encoding. Up to three lie on top of each other: around the whole settings
// text, around a list item and around each entry of the list, and each is taken off by a call of
// its own.
std::string decoded(const std::string& text) {
  std::string out;
  dequote_string(lstr_t(text), out);
  return out;
}

// Length of the option string per version '1' to '5'.
const size_t option_lengths[] = {24, 25, 29, 29, 30};
// Shared by parse and to_version. The arguments are the version character and then the settings
// text, in this order.
const char* const version_error = "invalid version `%c', expected 1 up to 5 - \"%s\"";

// Codes each class of finding accepts.
const int infected_codes[] = {0, 1, 2, 3};
const int incurable_codes[] = {0, 2, 3};  // also suspicious objects and infected archives
const int boot_codes[] = {0, 1};
const int riskware_codes[] = {0, 2, 3, 4};  // adware, dialers, jokes, riskware, hacktools
const int mail_codes[] = {0, 2, 4};
const int container_codes[] = {0, 2, 3, 4};

// A character of an error text as two hex digits, whatever the signedness of char.
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

struct bool_t {
  // Takes either case, while store writes capitals only: a 't' that is read and stored again comes
  // out as 'T'.
  static bool parse(char c) {
    KERN_CATCH_POINT();
    if (c == 'T' || c == 't') return true;
    if (c == 'F' || c == 'f') return false;
    KERN_RAISE(protocommand_exception, "invalid boolean value %02x", byte_of(c));
  }
  static char store(bool value) {
    KERN_CATCH_POINT();
    return value ? 'T' : 'F';
  }
};

struct lst_t {
  // size is the table's size in bytes, as sizeof gives it at the call, and is divided down to a
  // number of entries here. Passing a count of entries would cut the search short.
  static bool accepts(int code, const int* codes, size_t size) {
    for (size_t i = 0; i < size / sizeof(int); ++i) {
      if (codes[i] == code) return true;
    }
    return false;
  }
  // Two different errors come from here. A character that is no digit is reported in hex; a digit
  // missing from the table is reported as a number, as '1' is for incurable_codes {0, 2, 3}.
  static int32_t parse(char c, const int* codes, size_t size) {
    KERN_CATCH_POINT();
    if (c < '0' || c > '9') {
      KERN_RAISE(protocommand_exception, "invalid action value %02x", byte_of(c));
    }
    const int code = c - '0';
    if (!accepts(code, codes, size)) KERN_RAISE(protocommand_exception, "unknown action value #%d", code);
    return code;
  }
  static char store(int32_t code, const int* codes, size_t size) {
    KERN_CATCH_POINT();
    // Only 0 to 9 fit the single character a code has in the option string. Such a value gets the
    // same kind of message as a non-digit in parse, apart from a digit that the table lacks.
    if (code < 0 || code > 9) {
      KERN_RAISE(protocommand_exception, "invalid action value %02x", static_cast<unsigned>(code));
    }
    if (!accepts(code, codes, size)) KERN_RAISE(protocommand_exception, "unknown action value #%d", code);
    return static_cast<char>('0' + code);
  }
};

struct t_t {
  static const char* str_action(int32_t code) {
    KERN_CATCH_POINT();
    static const char* const names[] = {"Report", "Cure", "Quarantine", "Delete", "Ignore"};
    // The on_* members are public plain integers, so a code outside the table is possible here and
    // must not index it.
    return code >= 0 && code <= 4 ? names[code] : "Unknown";
  }
};

// The names stand in the order of power_t, whose value is the index; a new power action needs its
// name at the same place.
const char* power_name(int32_t mode) {
  static const char* const names[] = {"none", "shutdown", "reboot", "suspend", "hibernate"};
  return mode >= 0 && mode <= 4 ? names[mode] : "unknown";
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

struct list_t {
  // The item decodes to a blank-separated count and that many entries, each %-encoded once more.
  static void load(std::vector<std::string>& list, std::string item, const char* name) {
    KERN_CATCH_POINT();
    const std::string text = decoded(item);
    // Tested before the split, which would make one empty piece of an empty text and leave the
    // number reader to complain without naming the list.
    if (text.empty()) KERN_RAISE(protocommand_exception, "expected `%s' length but found nothing", name);
    const pieces_t pieces = split_on(text, ' ');
    const d_uint32_t count = read_count(pieces.front(), name);
    const size_t present = pieces.size() - 1;
    // "2 a b" splits into three pieces: the count 2 and two entries, so present is 2 and the list
    // is accepted. "0" alone is a valid empty list. Two blanks in a row add an empty piece that
    // counts as an entry, so "2 a  b" has three entries and is refused.
    if (count != present) {
      KERN_RAISE(protocommand_exception, "invalid `%s' items number #%u, expected #%u", name, count,
                 static_cast<unsigned>(present));
    }
    // Entries are decoded only after the split, so a blank inside an entry, encoded by the sender,
    // does not divide it. The list is appended to, not replaced.
    for (size_t i = 1; i < pieces.size(); ++i) list.push_back(recoded_copy(decoded(pieces[i])));
  }

  static d_uint32_t read_count(const std::string& piece, const char* name) {
    KERN_CATCH_POINT();
    try {
      return string_to_num_strict(lstr_t(piece));
    } catch (number_format_exception_shell_t& e) {
      // The message is copied before release() gives the exception away as the cause of the new
      // one.
      const std::string cause_text = e.what();
      KERN_RAISE_CAUSE(protocommand_exception, e.release(), "invalid `%s' number because of %s", name,
                       cause_text.c_str());
    }
  }
};

// Orders byte by byte after upper-casing each byte; a proper prefix comes first.
struct case_blind_less_t {
  // "ab" comes before "ABC": the first two bytes are equal once upper-cased, and then the shorter
  // size decides. "Ab" and "aB" are equal, since neither is less than the other, which is what
  // makes a set drop one of them.
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const int x = std::toupper(static_cast<unsigned char>(a[i]));
      const int y = std::toupper(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// The option string is read and written in one fixed member order; the version decides which members take part.
bool has_power(char version) { return version >= '2'; }
bool has_network_and_extra(char version) { return version >= '3'; }
bool has_rootkits(char version) { return version == '5'; }
bool has_mail_and_container(char version) { return version >= '3'; }
bool has_limits(char version) { return version >= '4'; }
// The character stays in the same place, but its form changes: versions '2' and '3' have T or F,
// versions '4' and '5' a digit. has_power holds for all four, so callers must ask this test first.
bool power_is_digit(char version) { return version >= '4'; }

}  // namespace

escan_settings_t::escan_settings_t(const std::string& text) {
  KERN_CATCH_POINT();
  // A plain settings text has at least two blanks and so three pieces. Fewer pieces mean that the
  // blanks themselves may be encoded, and one layer is taken off before parsing.
  parse(split_on(text, ' ').size() > 2 ? text : decoded(text));
}

void escan_settings_t::parse(const std::string& working_text) {
  KERN_CATCH_POINT();
  const pieces_t items = split_on(working_text, ' ');
  if (items.size() < 3 || items.size() > 4) {
    KERN_RAISE(protocommand_exception, "expected 3 or 4 items, not %lu - \"%s\"",
               static_cast<unsigned long>(items.size()), working_text.c_str());
  }
  const std::string& options = items[0];
  if (options.empty()) {
    KERN_RAISE(protocommand_exception, "item #0 must be 1 or more chars, not %lu - \"%s\"", 0ul, working_text.c_str());
  }
  // The member is set before anything else is read because every has_* test in the reading below
  // depends on it.
  version = options[0];
  if (version < '1' || version > '5') KERN_RAISE(protocommand_exception, version_error, version, working_text.c_str());
  // Version '1' has its own character, 13 flags and 10 actions: 24. Version '2' adds the power
  // flag: 25. Version '3' adds two flags and two actions: 29. Version '4' only turns the power
  // flag into a digit, and version '5' adds the rootkits flag: 30.
  const size_t expected = option_lengths[version - '1'];
  if (options.size() != expected) {
    KERN_RAISE(protocommand_exception, "item #0 must be %lu chars, not %lu - \"%s\"",
               static_cast<unsigned long>(expected), static_cast<unsigned long>(options.size()), working_text.c_str());
  }
  parse_options(options);
  // Up to version '3' the lists follow the option string directly, and the limits keep their
  // initial 0.
  if (!has_limits(version)) {
    parse_lists(items[1], items[2]);
    return;
  }
  // The excludes item is required after the limits; without it the string is short by one item.
  if (items.size() != 4) {
    KERN_RAISE(protocommand_exception, "expected 4 items, not %lu - \"%s\"", static_cast<unsigned long>(items.size()),
               working_text.c_str());
  }
  parse_limits(items[1]);
  parse_lists(items[2], items[3]);
}

void escan_settings_t::parse_options(const std::string& options) {
  KERN_CATCH_POINT();
  // Index 0 is the version. The readers below advance this one cursor without testing the end,
  // relying on the exact length that parse has checked; each member read must therefore be counted
  // in option_lengths.
  size_t at = 1;
  auto next_bool = [&]() { return bool_t::parse(options[at++]); };
  auto next_action = [&](const int* codes, size_t size) { return lst_t::parse(options[at++], codes, size); };
  // This is the order of the characters, not that of the members in the class. In every version
  // these 13 flags fill the indexes 1 to 13.
  for (bool* flag : {&heuristic, &packed, &archives, &mail, &entire_system, &startups, &memory, &fixed, &floppy, &boot,
                     &fast_scan, &idle_priority, &interactive}) {
    *flag = next_bool();
  }
  if (power_is_digit(version)) {
    const char c = options[at++];
    if (c < '0' || c > '4') KERN_RAISE(protocommand_exception, "invalid power mode value %d", c - '0');
    power_mode = c - '0';
  } else if (has_power(version)) {
    // A flag can say no more than shutdown or nothing; the other power actions need the digit
    // form.
    power_mode = next_bool() ? shutdown : power_none;
  }
  if (has_network_and_extra(version)) {
    disable_network = next_bool();
    extra_flag = next_bool();
  }
  if (has_rootkits(version)) rootkits = next_bool();
  on_infected = next_action(infected_codes, sizeof infected_codes);
  on_incurable = next_action(incurable_codes, sizeof incurable_codes);
  on_suspicious = next_action(incurable_codes, sizeof incurable_codes);
  on_archive = next_action(incurable_codes, sizeof incurable_codes);
  on_boot = next_action(boot_codes, sizeof boot_codes);
  for (int32_t* action : {&on_adware, &on_dialers, &on_jokes, &on_riskware, &on_hacktools}) {
    *action = next_action(riskware_codes, sizeof riskware_codes);
  }
  if (has_mail_and_container(version)) {
    on_mail = next_action(mail_codes, sizeof mail_codes);
    on_container = next_action(container_codes, sizeof container_codes);
  }
}

void escan_settings_t::parse_limits(const std::string& limits) {
  KERN_CATCH_POINT();
  const pieces_t pieces = split_on(limits, '/');
  if (pieces.size() != 6) {
    KERN_RAISE(protocommand_exception, "expected 6 scan options, not %lu - \"%s\"",
               static_cast<unsigned long>(pieces.size()), limits.c_str());
  }
  // The position between the slashes alone tells the limits apart, so this order must match the
  // one in store: "0/5/0/0/0/0" sets MaxArchiveLevel to 5.
  uint32_t* const targets[] = {&MaxScanTime,         &MaxArchiveLevel,  &MaxArchiveSize,
                               &MaxCompressionRatio, &MaxSizeToExtract, &RatioCheckThreshold};
  for (size_t i = 0; i < 6; ++i) *targets[i] = string_to_num_strict(lstr_t(pieces[i]));
}

void escan_settings_t::parse_lists(const std::string& paths_item, const std::string& excludes_item) {
  KERN_CATCH_POINT();
  // The encoded item is kept beside the decoded list because store writes the item back as it came
  // and never rebuilds it from the list.
  paths_text = paths_item;
  list_t::load(paths, paths_item, "paths");
  excludes_text = excludes_item;
  std::vector<std::string> received;
  list_t::load(received, excludes_item, "excludes");
  // The set both sorts and removes duplicates. Of entries that differ only in case the first
  // received stays, so "Tmp" followed by "TMP" leaves "Tmp".
  const std::set<std::string, case_blind_less_t> unique(received.begin(), received.end());
  excludes.assign(unique.begin(), unique.end());
  if (excludes.empty()) log_at(12, "[Quelt32] No excludes supplied");
}

// The counterpart of parse_options: the same members in the same order under the same tests. Each
// action is checked against its table again, so a record changed by hand to a code its class does
// not accept throws here.
void escan_settings_t::store_options(std::string& out) const {
  KERN_CATCH_POINT();
  out += version;
  for (bool flag : {heuristic, packed, archives, mail, entire_system, startups, memory, fixed, floppy, boot, fast_scan,
                    idle_priority, interactive}) {
    out += bool_t::store(flag);
  }
  if (power_is_digit(version)) {
    if (power_mode < power_none || power_mode > hibernate) {
      KERN_RAISE(protocommand_exception, "invalid power mode value %d", static_cast<int>(power_mode));
    }
    out += static_cast<char>('0' + power_mode);
  } else if (has_power(version)) {
    // Narrowing to version '2' or '3' loses detail: reboot, suspend and hibernate are all written
    // as F, and so read back as no power action.
    out += bool_t::store(power_mode == shutdown);
  }
  if (has_network_and_extra(version)) {
    out += bool_t::store(disable_network);
    out += bool_t::store(extra_flag);
  }
  if (has_rootkits(version)) out += bool_t::store(rootkits);
  out += lst_t::store(on_infected, infected_codes, sizeof infected_codes);
  out += lst_t::store(on_incurable, incurable_codes, sizeof incurable_codes);
  out += lst_t::store(on_suspicious, incurable_codes, sizeof incurable_codes);
  out += lst_t::store(on_archive, incurable_codes, sizeof incurable_codes);
  out += lst_t::store(on_boot, boot_codes, sizeof boot_codes);
  for (int32_t action : {on_adware, on_dialers, on_jokes, on_riskware, on_hacktools}) {
    out += lst_t::store(action, riskware_codes, sizeof riskware_codes);
  }
  if (has_mail_and_container(version)) {
    out += lst_t::store(on_mail, mail_codes, sizeof mail_codes);
    out += lst_t::store(on_container, container_codes, sizeof container_codes);
  }
}

void escan_settings_t::store(std::string& out) const {
  KERN_CATCH_POINT();
  std::string text;
  store_options(text);
  // A record read from version '1' to '3' and written as '4' or '5' gets its limits from the
  // initial values: "0/0/0/0/0/0".
  if (has_limits(version)) {
    text += ' ';
    for (uint32_t limit : {MaxScanTime, MaxArchiveLevel, MaxArchiveSize, MaxCompressionRatio, MaxSizeToExtract}) {
      append_uint(limit, text);
      text += '/';
    }
    append_uint(RatioCheckThreshold, text);
  }
  text += ' ' + paths_text + ' ' + excludes_text;
  // The caller's string is touched only here, when everything has been written, so an exception
  // above leaves it as it was.
  out += text;
}

void escan_settings_t::to_version(char version, std::string& text) {
  KERN_CATCH_POINT();
  if (version < '1' || version > '5') KERN_RAISE(protocommand_exception, version_error, version, text.c_str());
  // Only the version is replaced after parsing. Members the old version did not carry keep their
  // initial values: going from '1' to '3' writes disable_network as F and extra_flag as T.
  escan_settings_t settings(text);
  settings.version = version;
  std::string plain;
  settings.store(plain);
  // Cleared only after parsing and storing have succeeded; if either throws, the caller still has
  // the old text.
  text.clear();
  quote_string(plain.data(), plain.size(), text);
}

// Prints members whatever the version, so for a version '1' record the rootkits, mail and
// container values and the limits shown are the initial ones, not something received. The level is
// tested by log_at for each line.
void escan_settings_t::dump() const {
  KERN_CATCH_POINT();
  const int level = 8;
  log_at(level, "[QueltSE] Will scan %s%s on %s priority", entire_system ? "entire system" : "only specified pathes",
         interactive ? " interactively" : "", idle_priority ? "idle" : "normal");
  log_at(level, "[QueltSE] Flarewalk techology is %sabled", fast_scan ? "en" : "dis");
  if (power_mode != power_none) {
    log_at(level, "[QueltSE] Will %s system after scan", power_name(power_mode));
  } else {
    log_at(level, "[QueltSE] Won't change system power state after scan");
  }
  log_at(level, "[QueltSE] Network state will be %s during scan", disable_network ? "disabled" : "unchanged");
  log_at(level, "[QueltSE] Heuristic '%s', packed '%s', archives '%s', mail '%s'", yes_no(heuristic), yes_no(packed),
         yes_no(archives), yes_no(mail));
  log_at(level, "[QueltSE] Startups '%s', memory '%s', fixed '%s', floppy '%s', boot '%s', rootkits '%s'",
         yes_no(startups), yes_no(memory), yes_no(fixed), yes_no(floppy), yes_no(boot), yes_no(rootkits));
  log_at(level,
         "[QueltSE] Infected '%s', incurable '%s', suspicious '%s', archive '%s', mail '%s', container '%s', "
         "boot '%s'",
         t_t::str_action(on_infected), t_t::str_action(on_incurable), t_t::str_action(on_suspicious),
         t_t::str_action(on_archive), t_t::str_action(on_mail), t_t::str_action(on_container),
         t_t::str_action(on_boot));
  log_at(level, "[QueltSE] Adware '%s', dialers '%s', jokes '%s', riskware '%s', hacktools '%s'",
         t_t::str_action(on_adware), t_t::str_action(on_dialers), t_t::str_action(on_jokes),
         t_t::str_action(on_riskware), t_t::str_action(on_hacktools));
  log_at(level,
         "[QueltSE] MaxScanTime: %lums, MaxArchiveLevel: %lu, MaxArchiveSize: %lu, MaxCompressionRatio: %lu, "
         "MaxSizeToExtract: %lu, RatioCheckThreshold: %lu",
         static_cast<unsigned long>(MaxScanTime), static_cast<unsigned long>(MaxArchiveLevel),
         static_cast<unsigned long>(MaxArchiveSize), static_cast<unsigned long>(MaxCompressionRatio),
         static_cast<unsigned long>(MaxSizeToExtract), static_cast<unsigned long>(RatioCheckThreshold));
  std::string local;
  for (const std::string& path : paths) {
    utf8_to_local(local, path);
    log_at(level, "[QueltSE] Will scan path \"%s\"", local.c_str());
  }
  for (const std::string& exclude : excludes) {
    utf8_to_local(local, exclude);
    log_at(level, "[QueltSE] Will exclude \"%s\"", local.c_str());
  }
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2

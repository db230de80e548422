#pragma once

// The base library's start-up, which runs before main: it selects the atomics, creates the catch-point key, reads
// the library's environment settings (RIZIR_*), records facts about the host and installs the default logger on
// standard error. Beside it, reports of the host and process that nothing in this program calls.
//
// The values it leaves are read without locking afterwards and never change again.

#include <string>

#include "kern/amtypes.h"
#include "kern/lstr.h"

// The record of the host. Other subsystems read platform_t::base: the server session sends code as the
// station's platform, the HTTP client puts description into its User-Agent text.
struct platform_t {
  // Always 0x01010000 (Linux) in this build.
  d_uint32_t code;
  // "<system> <release> <machine> (<version without its leading '#'>)", from uname.
  char description[256];
  // "lnx-" and the machine name.
  char tag[128];
  char system_name[64];
  char machine[32];

  static platform_t base;
};

// False when RIZIR_NO_LASTREPEAT is present; nothing in this system reads it.
extern bool if_logger_last_repeated_avail;
// Major, minor and patch of the C library, and whether it is a 2.4 to 2.11 release.
extern d_uint8_t glibc_version[3];
extern bool glibc_compatible;
// The first "%s" of the host line of log_system_info: always empty.
extern const char* virtual_vm;

// The start-up. Runs once, before main; later calls do nothing.
void kern_init();

// "Quelt OS Abstraction Layer  Build 9.00.0.201310220 (Linux/x86)".
const char* get_banner();

// Logs the host and process report: host and system, C library, account, stack size, kernel figures and the
// command line (arguments with bytes outside "!".."~" in double quotes).
void log_system_info(const platform_t& platform, int argc, char** argv);
// Logs the kernel's uptime, load and memory figures; nothing when sysinfo fails.
void log_sysinfo();
// Logs the stack size that threads use.
void log_stack_size();
// Appends the name of a platform code and returns text.
std::string& append_platform_name(std::string& text, unsigned int code);

// The steps of the start-up that read text, open to tests.
// Fills version from a C library version text ("2.36"); returns whether it counts as compatible.
bool parse_glibc_version(lstr_t text, d_uint8_t version[3]);
// A stack size setting: an unsigned decimal above 16384 that fits 32 bits (leading blanks and a plus sign
// accepted), else fallback. Null text gives fallback.
d_uint32_t stack_size_setting(const char* text, d_uint32_t fallback);
// The command line as log_system_info writes it.
std::string command_line_text(int argc, char** argv);

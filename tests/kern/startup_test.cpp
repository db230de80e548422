#include "kern/startup.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "file_layer_support.h"

using file_layer_test::scoped_capture_t;

namespace {

typedef std::map<std::string, std::string> settings_t;

// Runs the probe with exactly the given environment and returns its "name=value" lines.
settings_t probe_with(const std::vector<std::string>& environment) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> env;
    for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(STARTUP_PROBE), nullptr};
    execve(STARTUP_PROBE, argv, env.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char block[256];
  ssize_t got;
  while ((got = read(out[0], block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  settings_t settings;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  settings["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return settings;
}

TEST(kern_init, follows_the_environment_before_main) {
  struct case_t {
    std::vector<std::string> environment;
    settings_t expected;  // only the names listed are checked
  };
  const case_t cases[] = {
      {{}, {{"exit", "0"}, {"write_prefered", "0"}, {"last_repeated", "1"}, {"min_stack", "262144"},
            {"max_stack", "524288"}, {"virtual_vm", "[]"}, {"logger", "fd level 4"}}},
      {{"RIZIR_RWLOCK_READPREFERED="}, {{"write_prefered", "1"}}},
      {{"RIZIR_RWLOCK_READPREFERED=no"}, {{"write_prefered", "1"}}},
      {{"RIZIR_NO_LASTREPEAT="}, {{"last_repeated", "0"}}},
      {{"RIZIR_MIN_STACK_SIZE=16384"}, {{"min_stack", "262144"}}},
      {{"RIZIR_MIN_STACK_SIZE=16385"}, {{"min_stack", "16385"}}},
      {{"RIZIR_MIN_STACK_SIZE=20000k"}, {{"min_stack", "262144"}}},
      {{"RIZIR_MIN_STACK_SIZE="}, {{"min_stack", "262144"}}},
      {{"RIZIR_MIN_STACK_SIZE= +30000"}, {{"min_stack", "30000"}}},
      {{"RIZIR_MIN_STACK_SIZE=-1"}, {{"min_stack", "262144"}}},
      {{"RIZIR_MIN_STACK_SIZE=4294967295"}, {{"min_stack", "4294967295"}}},
      {{"RIZIR_MIN_STACK_SIZE=4294967296"}, {{"min_stack", "262144"}}},
      {{"RIZIR_MAX_STACK_SIZE=1048576", "RIZIR_MIN_STACK_SIZE=2000000"},
       {{"max_stack", "1048576"}, {"min_stack", "2000000"}}},
      {{"RIZIR_MAX_STACK_SIZE=1e6"}, {{"max_stack", "524288"}}},
      {{"RIZIR_NOVMDETECT=vmware"}, {{"virtual_vm", "[]"}}},
  };
  for (const case_t& c : cases) {
    std::string trace;
    for (const std::string& entry : c.environment) trace += entry + " ";
    SCOPED_TRACE(trace);
    settings_t settings = probe_with(c.environment);
    for (const auto& expected : c.expected) EXPECT_EQ(expected.second, settings[expected.first]) << expected.first;
    EXPECT_NE("undefined", settings["atomics"]);
  }
}

TEST(kern_init, describes_the_host_platform) {
  struct utsname names;
  ASSERT_EQ(0, uname(&names));
  EXPECT_EQ(0x01010000u, platform_t::base.code);
  EXPECT_STREQ(names.sysname, platform_t::base.system_name);
  EXPECT_STREQ(names.machine, platform_t::base.machine);
  EXPECT_EQ(std::string("lnx-") + names.machine, platform_t::base.tag);
  std::string description = platform_t::base.description;
  EXPECT_EQ(0u, description.find(std::string(names.sysname) + " " + names.release + " " + names.machine + " ("));
  EXPECT_EQ(')', description.back());
  EXPECT_STREQ("Quelt OS Abstraction Layer  Build 9.00.0.201310220 (Linux/x86)", get_banner());
}

TEST(kern_init, reads_the_c_library_version) {
  struct case_t {
    std::string text;
    unsigned major, minor, patch;
    bool compatible;
  };
  const case_t cases[] = {
      {"2.11.3", 2, 11, 3, true}, {"2.12", 2, 12, 0, false}, {"2.3.6", 2, 3, 6, false}, {"2.4", 2, 4, 0, true},
      {"2", 2, 0, 0, false},      {"", 0, 0, 0, false},      {"2.x", 2, 0, 0, false},  {"2.300", 2, 0, 0, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    d_uint8_t version[3] = {9, 9, 9};
    EXPECT_EQ(c.compatible, parse_glibc_version(lstr_t(c.text), version));
    EXPECT_EQ(c.major, version[0]);
    EXPECT_EQ(c.minor, version[1]);
    EXPECT_EQ(c.patch, version[2]);
  }
}

TEST(append_platform_name, names_platform_codes) {
  struct case_t {
    unsigned int code;
    std::string name;
  };
  const case_t cases[] = {
      {0x01010000, "Linux"},
      {0x81010000, "Linux"},
      {0x00000000, "unknown"},
      {0x03000000, "Netware"},
      {0x01830000, "MacOS "},
      {0x01050100, "Android Phone"},
      {0x01050000, "Android"},
      {0x01050300, "Android Unknown"},
      {0x02010100, "Windows CE"},
      {0x02010000, "Win32s"},
      {0x02020200, "Windows 98"},
      {0x02020900, "Windows9x/unknown"},
      {0x02230402, "Windows XP Professional x64"},
      {0x02030401, "Windows XP Home Edition x86"},
      {0x02030205, "Windows NT 4.0 "},
      {0x02030281, "Windows NT 4.0 Server"},
      {0x02030100, "Windows NT 3.51"},
      {0x02030300, "Windows 2000 Workstation"},
      {0x02130584, "Windows 2003 Datacenter Edition IA64"},
      {0x02030807, "Windows 7 Professional x86"},
      {0x02031009, "Windows 8 Starter x86"},
      {0x02030999, "Windows Server 2008 R2 Workstation x86"},
      {0x02033300, "Windows NT/unknown x86"},
      {0x04000000, " x86"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.code);
    std::string text = ">";
    EXPECT_EQ(">" + c.name, append_platform_name(text, c.code));
  }
}

TEST(stack_size_setting, accepts_only_sizes_above_16384_that_fit) {
  EXPECT_EQ(7u, stack_size_setting(nullptr, 7));
  EXPECT_EQ(16385u, stack_size_setting("16385", 7));
  EXPECT_EQ(7u, stack_size_setting("16384", 7));
  EXPECT_EQ(7u, stack_size_setting("20000a", 7));
}

TEST(log_system_info, reports_host_account_and_command_line) {
  scoped_capture_t capture;
  const char* arguments[] = {"a", "b c", ""};
  log_system_info(platform_t::base, 3, const_cast<char**>(arguments));
  std::vector<std::string> notices;
  for (const auto& line : capture.lines())
    if (line.first == 3) notices.push_back(line.second);
  ASSERT_LE(3u, notices.size());
  EXPECT_EQ(0u, notices[0].find("Running at \""));
  EXPECT_NE(std::string::npos, notices[0].find(std::string("\" computer under \"") + platform_t::base.description +
                                               "\" operating system"));
  EXPECT_EQ(0u, notices[1].find("Running under \""));
  EXPECT_EQ("Using command line: a \"b c\" ", notices.back());
  bool uptime = false;
  for (const std::string& notice : notices) uptime = uptime || notice.find("[Linux] System uptime is ") == 0;
  EXPECT_TRUE(uptime);
}

TEST(command_line_text, quotes_arguments_with_blanks_or_foreign_bytes) {
  const char* arguments[] = {"prog", "--x=1", "tab\there", "\xc3\xa9", ""};
  EXPECT_EQ("prog --x=1 \"tab\there\" \"\xc3\xa9\" ", command_line_text(5, const_cast<char**>(arguments)));
}

}  // namespace

/*
 * Checks how a "pid:" spec is expanded into the addresses listed in a pid file, and which
 * connection limits are accepted. ParsePidFile runs on real files in the log capture's directory,
 * and its return value, the specs it adds and the messages it logs are compared with a table.
 * PidFileLineToSpec, which turns one address line into a spec, is also tried alone on odd lines.
 * The settings test is independent of these and expects Check to throw on bad limits.
 */
#include "ipc/session/qu_pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ipc/qu_exception.h"
#include "ipc/session/qu_conn_settings.h"
#include "tests/ipc/ipc_log_capture.h"

using namespace quelt::ipc;

namespace {

TEST(pid_file, specs) {
  ipc_log_capture_t log;
  // The first line is the pid and yields no spec; each later line yields one, in file order.
  const std::string full = log.dir().write("full.pid", "1234\n127.0.0.1:2193\n/run/quelt/.agent\n[::1]:80\n");
  const std::string pid_only = log.dir().write("pid.pid", "1234\n");
  const std::string empty = log.dir().write("empty.pid", "");
  const std::string missing = log.dir() / "missing.pid";
  // Neither may hold the thread that reads them: the FIFO has no writer, and a directory never ends a read.
  const std::string fifo = log.dir() / "fifo.pid";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string directory = log.dir() / "dir.pid";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  struct case_t {
    std::string spec;
    // Tells whether the spec has the pid prefix, not whether the file could be read: a missing
    // file still gives true, with no specs added.
    bool is_pid_file;
    std::vector<std::string> specs;
    // Messages that must be in the log; others may be there too, and an empty list checks nothing.
    std::vector<std::string> lines;
  } cases[] = {
      {"pid:" + full,
       true,
       {"inet:2193@127.0.0.1", "local:/run/quelt/.agent", "inet:80@[::1]"},
       {"DEBUG ParsePidFile: parse pid file '" + full + "'...",
        "DEBUG ParsePidFile: add address 'inet:2193@127.0.0.1' from pid file",
        "DEBUG ParsePidFile: add address 'local:/run/quelt/.agent' from pid file",
        "DEBUG ParsePidFile: success parse pid file"}},
      {" PID :" + full, true, {"inet:2193@127.0.0.1", "local:/run/quelt/.agent", "inet:80@[::1]"}, {}},
      {"pid:" + pid_only, true, {}, {"WARN Can not find any address in pid file '" + pid_only + "'"}},
      {"pid:" + empty,
       true,
       {},
       {"ERROR Error during load and parse pid file '" + empty + "':can not find pid number"}},
      {"pid:" + missing,
       true,
       {},
       {"ERROR Error during load and parse pid file '" + missing +
        "':can not open file for reading:" + std::strerror(ENOENT)}},
      {"pid:" + fifo,
       true,
       {},
       {"ERROR Error during load and parse pid file '" + fifo + "':can not open file for reading:not a regular file"}},
      {"pid:" + directory,
       true,
       {},
       {"ERROR Error during load and parse pid file '" + directory +
        "':can not open file for reading:not a regular file"}},
      {"local:/run/x", false, {}, {}},
      {"pidfile:" + full, false, {}, {}},
      {"no colon", false, {}, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spec);
    // The entry already there must survive, in front of the new ones, even when the file can't be
    // read.
    std::vector<std::string> specs = {"before"};
    EXPECT_EQ(c.is_pid_file, ParsePidFile(specs, c.spec));
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), c.specs.begin(), c.specs.end());
    EXPECT_EQ(expected, specs);
    for (const std::string& line : c.lines) EXPECT_TRUE(log.has(line)) << line;
  }
}

// "a:b:c" gives port "c" and host "a:b", which is what keeps "[::1]:80" whole. The parts aren't
// validated: ":" gives an empty port and host.
TEST(pid_file, address_lines_split_at_the_last_colon) {
  struct case_t {
    std::string line;
    std::string spec;
  } cases[] = {
      {"host:80", "inet:80@host"}, {"a:b:c", "inet:c@a:b"}, {"/path", "local:/path"}, {"", "local:"}, {":", "inet:@"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.spec, PidFileLineToSpec(c.line)) << c.line;
}

TEST(conn_settings, check) {
  struct case_t {
    uint32_t min;
    // 65535 is the highest maximum accepted. Zero is exempt from the comparison with the minimum,
    // so 5/0 passes while 2/1 fails.
    uint32_t max;
    std::string error;  // empty: valid
  } cases[] = {
      {0, 65536,
       "ConnSettings::Check: the 'max number of connections' parameter contains invalid value '65536(too much)'"},
      {0, 65535, ""},
      {2, 1, "ConnSettings::Check: the 'min is greater than max' parameter contains invalid value '2>1'"},
      {5, 0, ""},
      {0, 0, ""},
      {1, 1, ""},
      {4294967295u, 4294967295u,
       "ConnSettings::Check: the 'max number of connections' parameter contains invalid value "
       "'4294967295(too much)'"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + "/" + std::to_string(c.max));
    ConnSettings settings;
    settings.min_connections = c.min;
    settings.max_connections = c.max;
    try {
      settings.Check();
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ("", c.error);
    } catch (const quelt::base::QuParameterError& error) {
      EXPECT_EQ(c.error, error.what());
    }
  }
}

}  // namespace

// The server's configuration in a check-only run, where it checks its addresses, publishes them and sets its
// time-out but listens on nothing: the address the scanner is given and the pid file's text.

#include "agent/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/pid_file.h"
#include "tests/agent/fake_agent.h"
#include "quelt_paths.h"
#include "tests/support/temp_dir.h"

namespace {

// Keeps the text the server publishes.
class recording_pid_file_t : public pid_file_t {
 public:
  // Does nothing, so content holds just what the server itself hands to set_content.
  void configure(const config_t&) override {}
  // Replaces rather than appends: the tests below compare the whole pid file text as it was last
  // published.
  void set_content(const std::string& text) override { content = text; }
  std::string content;
};

TEST(server_test, the_scanner_gets_the_last_socket_address_or_else_the_first) {
  test_support_n::temp_dir_t dir;
  const std::string a = dir / "a.sock";
  const std::string b = dir / "b.sock";
  struct case_t {
    std::string addresses;
    std::string address;
    std::string pid_lines;
  };
  const case_t cases[] = {
      {"local:" + a + ",inet:8080@127.0.0.1", "local:" + a, a + "\n127.0.0.1:8080\n"},
      {"inet:8080@127.0.0.1,inet:8081@127.0.0.1", "inet:8080@127.0.0.1", "127.0.0.1:8080\n127.0.0.1:8081\n"},
      {"inet:8080@127.0.0.1,unix:" + b, "unix:" + b, "127.0.0.1:8080\n" + b + "\n"},
      {"local:" + a + ",LOCAL:" + b + ",inet:8080@127.0.0.1", "LOCAL:" + b, a + "\n" + b + "\n127.0.0.1:8080\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.addresses);
    fake_agent_t agent(run_mode_t::check_only);
    recording_pid_file_t pid_file;
    agent.attach<pid_file_t>(&pid_file);
    boost::intrusive_ptr<server_t> server(create_server(&agent));
    config_t config;
    config.set_param("Server/Address", "test", c.addresses);
    server->configure(config);
    EXPECT_EQ(c.address, server->address());
    EXPECT_EQ(std::to_string(::getpid()) + "\n" + c.pid_lines, pid_file.content);
    // The directory serves all the cases in turn, so a socket file made by an earlier one would
    // show here too.
    EXPECT_TRUE(dir.entries().empty()) << "a check-only run listens on nothing";
    server->stop();
  }
}

TEST(server_test, a_missing_address_warns_and_takes_the_compiled_default) {
  fake_agent_t agent(run_mode_t::check_only);
  recording_pid_file_t pid_file;
  agent.attach<pid_file_t>(&pid_file);
  boost::intrusive_ptr<server_t> server(create_server(&agent));
  config_t config;
  std::vector<std::string> warnings;
  config.set_warning_handler([&](const std::string& text) { warnings.push_back(text); });
  // Threads and time-out are given so that the exact comparison of the warnings below sees the one
  // about the address alone.
  config.set_param("Server/Threads", "test", "2");
  config.set_param("Server/Timeout", "test", "15");
  server->configure(config);
  // Adjacent literals are joined by the compiler, so QUELT_VAR_DIR has to be a string literal.
  const std::string socket = QUELT_VAR_DIR "/ipc/.agent";
  EXPECT_EQ("local:" + socket, server->address());
  EXPECT_EQ(std::to_string(::getpid()) + "\n" + socket + "\n", pid_file.content);
  EXPECT_EQ(std::vector<std::string>{"Parameter not found: Server/Address. Default value (local:" + socket +
                                     ") used."},
            warnings);
  server->stop();
}

}  // namespace

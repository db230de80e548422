// quelt-agent: the control agent's executable. Parses the command line, installs the start-up logger, creates the
// agent for the run mode the options select and performs exactly one operation.
// Exit status: 0 on success, 1 when the agent cannot be created or the operation failed, 2 for a usage error.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/io_service.hpp>
#include <boost/program_options.hpp>

#include "agent/agent.h"
#include "agent/life_cycle.h"
#include "agent/log_mgr.h"
#include "agent/text_utils.h"
#include "kern/allocator.h"
#include "kern/log_guard.h"
#include "kern/logger.h"
#include "quelt_paths.h"

namespace po = boost::program_options;

namespace {

const int exit_ok = 0;
const int exit_failed = 1;
const int exit_usage = 2;

struct command_line_t {
  bool help = false;
  bool version = false;
  bool usage_error = false;
  bool update_all = false;
  bool update_failed = false;
  bool new_password = false;
  bool drop_password = false;
  bool check_only = false;
  bool export_app = false;
  std::string config_path = QUELT_AGENT_CONF;
  std::string export_name;
  std::string socket;
  std::string pid_file;

  bool any_operation() const {
    return check_only || export_app || new_password || drop_password || update_all || update_failed;
  }
};

po::options_description option_description(command_line_t& line) {
  po::options_description options("Use: quelt-agent [OPTION]");
  options.add_options()
      ("help,h", "display this message")
      ("version,v", "display version")
      ("update-all,u", "force update of all products")
      ("update-failed,f", "force update of failed products")
      ("check-only,C", po::bool_switch(&line.check_only), "perform configuration check and exit")
      ("newpwd,p", "enter and save new HQ login and password")
      ("droppwd,d", "drop HQ login and password")
      ("conf,c", po::value<std::string>(&line.config_path)->default_value(QUELT_AGENT_CONF), "use config file")
      ("socket,s", po::value<std::string>()->default_value(""), "use alternative socket")
      ("pid-file,P", po::value<std::string>(&line.pid_file)->default_value(""), "pid file")
      ("export-config,e", po::value<std::string>(&line.export_name),
       "export config to HQ; arg is application name; for server products only.");
  return options;
}

void read_options(int argc, char** argv, command_line_t& line, po::variables_map& values) {
  const po::options_description options = option_description(line);
  po::store(po::parse_command_line(argc, argv, options), values);
  po::notify(values);
  if (values.count("help")) {
    std::cout << options << "\n";
    line.help = true;
  }
  if (values.count("version")) {
    std::cout << "quelt-agent for " << os_name() << ", version " << agent_version() << "\n";
    line.version = true;
  }
  line.update_all = values.count("update-all") > 0;
  line.update_failed = values.count("update-failed") > 0;
  line.new_password = values.count("newpwd") > 0;
  line.drop_password = values.count("droppwd") > 0;
  line.export_app = !line.export_name.empty();
  const int operations = line.help + line.version + line.update_all + line.update_failed + line.check_only +
                         line.new_password + line.drop_password + line.export_app;
  if (operations > 1) throw std::runtime_error("mutually exclusive options used");
}

command_line_t parse_command_line(int argc, char** argv) {
  command_line_t line;
  po::variables_map values;
  try {
    read_options(argc, argv, line, values);
  } catch (const std::exception& e) {
    std::cerr << "quelt-agent: " << e.what() << "\n"
              << "Try 'quelt-agent --help' for more options\n";
    line.help = true;
    line.usage_error = true;
  }
  if (values.count("socket")) line.socket = values["socket"].as<std::string>();
  return line;
}

// Known by its format, as a call of the logger's own family is.
void log_at(int level, const char* format, const std::string& text) {
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(level)) if_logger_t::Log->print(level, format, text.c_str());
}

std::string joined_command_line(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) text += ' ';
    text += escape_special_chars(argv[i]);
  }
  return text;
}

void set_echo(int descriptor, bool on) {
  struct termios attributes;
  if (tcgetattr(descriptor, &attributes) != 0) {
    throw std::runtime_error("tcgetattr failed on fd " + std::to_string(descriptor) + ", errno = " +
                             std::strerror(errno));
  }
  if (on) {
    attributes.c_lflag |= ECHO;
  } else {
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  if (tcsetattr(descriptor, TCSANOW, &attributes) != 0) {
    throw std::runtime_error("tcsetattr failed on fd " + std::to_string(descriptor) + ", errno = " +
                             std::strerror(errno));
  }
}

// Switches echo back on when the password reading leaves by an exception.
class echo_restorer_t {
 public:
  ~echo_restorer_t() {
    if (!armed_) return;
    try {
      set_echo(STDIN_FILENO, true);
    } catch (const std::exception&) {
      // The terminal is already failing; the exception that brought us here is the one to report.
    }
  }
  void dismiss() { armed_ = false; }

 private:
  bool armed_ = true;
};

// At the end of the input a word reads as empty text.
std::string read_word() {
  std::string word;
  std::cin >> word;
  return word;
}

void ask_credentials(std::string& id, std::string& password) {
  if (!isatty(STDIN_FILENO)) {
    id = read_word();
    password = read_word();
    return;
  }
  std::cout << "Enter new id: " << std::flush;
  id = read_word();
  set_echo(STDIN_FILENO, false);
  echo_restorer_t restorer;
  std::cout << "Enter new password: " << std::flush;
  password = read_word();
  std::cout << "\nReenter new password: " << std::flush;
  const std::string repeated = read_word();
  set_echo(STDIN_FILENO, true);
  restorer.dismiss();
  std::cout << std::endl;
  if (repeated != password) throw std::runtime_error("passwords do not match.");
}

run_mode_t choose_mode(const command_line_t& line) {
  if (line.export_app) return run_mode_t::export_config;
  if (line.check_only) return run_mode_t::check_only;
  if (line.update_all || line.update_failed) return run_mode_t::force_update;
  if (line.drop_password || line.new_password) return run_mode_t::credentials;
  return run_mode_t::daemon;
}

// Returns whether the operation succeeded; a thrown failure is logged by the caller.
bool perform(agent_t& agent, const command_line_t& line) {
  if (line.update_all) {
    agent.force_update_all();
  } else if (line.update_failed) {
    agent.force_update_failed();
  } else if (line.export_app) {
    agent.export_config(line.export_name);
  } else if (line.new_password) {
    std::string id;
    std::string password;
    ask_credentials(id, password);
    agent.set_credentials(id, password);
  } else if (line.drop_password) {
    agent.drop_credentials();
  } else {
    agent.run();
    return agent.mode() != run_mode_t::check_only || agent.check_passed();
  }
  return true;
}

// On a thread of its own when one can be had: should a step of the destruction be held (the pid file's removal on a
// hung file system), the end watch ends the process, and the main thread, waiting here, ends with it.
void destroy(boost::shared_ptr<agent_t>& agent) {
  try {
    std::thread([&agent] {
      set_thread_log_name("main");
      agent.reset();
    }).join();
  } catch (const std::system_error&) {
    agent.reset();
  }
}

}  // namespace

int main(int argc, char** argv) {
  kern_n::pin_allocator_thresholds();
  const command_line_t line = parse_command_line(argc, argv);
  make_logger("syslog", "Info", "daemon", "error", line.any_operation());
  set_thread_log_name("main");
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(4)) if_logger_t::Log->info("[Main] Starting unix control agent");
  log_at(4, "[Main] Command line: %s", joined_command_line(argc, argv));
  if (line.usage_error) return exit_usage;
  if (line.help || line.version) return exit_ok;

  boost::asio::io_service io_service;
  boost::shared_ptr<agent_t> agent;
  try {
    agent = create_agent(io_service, choose_mode(line), line.config_path, line.socket, line.pid_file);
  } catch (const std::exception& e) {
    log_at(1, "[Main] Error creating agent: %s", e.what());
    return exit_failed;
  }
  bool succeeded = false;
  try {
    succeeded = perform(*agent, line);
  } catch (const std::exception& e) {
    log_at(1, "[Main] Operation failed: %s", e.what());
  }
  destroy(agent);
  end_watch_t::instance().step("the exit's clean-up");
  return succeeded ? exit_ok : exit_failed;
}

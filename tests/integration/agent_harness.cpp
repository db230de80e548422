#include "agent_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quelt_paths.h"

namespace harness {

namespace {

void make_dirs(const std::string& path) {
  const std::string command = "mkdir -p '" + path + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot create " + path);
}

std::string parent_dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

// "pid (name) state parent-pid" of every process that executes the file at path, which keeps it from being replaced
// (ETXTBSY); "none" when no live process does.
std::string processes_executing(const std::string& path) {
  std::string found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return "unknown, /proc cannot be read";
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[4096];
    const ssize_t size = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
    if (size <= 0 || std::string(target, static_cast<size_t>(size)) != path) continue;
    std::istringstream stat(read_file("/proc/" + pid + "/stat"));
    std::string id, name, state, parent;
    stat >> id >> name >> state >> parent;
    found += (found.empty() ? "" : "; ") + id + " " + name + " " + state + " " + parent;
  }
  ::closedir(proc);
  return found.empty() ? "none" : found;
}

// A central server that takes connections and never says a word: the agent's attempts neither succeed nor fail for
// as long as a test runs. The socket listens until this process ends and never accepts.
unsigned silent_server_port() {
  static const unsigned port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    return static_cast<unsigned>(ntohs(address.sin_port));
  }();
  return port;
}

const uid_t unprivileged_id = 65534;  // "nobody"

// Set while an unprivileged_runs_t lives and the tests run as root.
std::atomic<bool> agents_unprivileged{false};
// The copy of the agent that the unprivileged user can reach; set before agents_unprivileged.
std::string unprivileged_binary;

// In a forked child: becomes quelt-agent with the arguments, through setpriv while agents run unprivileged; exits
// with 127 when it cannot.
[[noreturn]] void exec_agent(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  const std::string binary = agents_unprivileged ? unprivileged_binary : agent_binary();
  static const char* const setpriv[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (agents_unprivileged) {
    for (const char* word : setpriv) argv.push_back(const_cast<char*>(word));
  }
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

agent_config_t::agent_config_t(const temp_dir_t& dir, bool enterprise) {
  make_dirs(dir / "cache");
  make_dirs(dir / "run");
  make_dirs(dir / "ipc");
  make_dirs(dir / "amc");
  set("EnterpriseMode", "UseEnterpriseMode", enterprise ? "yes" : "no");
  set("EnterpriseMode", "CacheDir", dir / "cache");
  set("Agent", "PidFile", dir / "run/quelt-agent.pid");
  set("Agent", "MetaConfigDir", dir / "amc");
  set("Agent", "MonitorAddress", "local:" + (dir / "ipc/.monitor"));
  set("Server", "Address", "local:" + (dir / "ipc/.agent"));
  set("Logging", "FileName", dir / "agent.log");
  set("Logging", "Level", "debug");
  set("Logging", "SyslogFacility", "daemon");
  set("Logging", "IPCLevel", "error");
  if (enterprise) set_known_station(dir);
}

// The suite's test server key, that silent server, and the cache items of a station the server knows: the connector
// logs in and keeps what a test leaves in the cache.
void agent_config_t::set_known_station(const temp_dir_t& dir) {
  write_file(dir / "server.pub", read_file(QUELT_TEST_SOURCE_DIR "/tests/peers/test_server.pub"));
  set("EnterpriseMode", "PublicKeyFile", dir / "server.pub");
  set("EnterpriseMode", "ServerHost", "127.0.0.1");
  set("EnterpriseMode", "ServerPort", std::to_string(silent_server_port()));
  const std::string command = "python3 '" QUELT_TEST_SOURCE_DIR "/tests/peers/known_station.py' '" + (dir / "cache") +
                              "' '" + (dir / "server.pub") + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write the station's items in " + dir.path());
}

void agent_config_t::set(const std::string& section, const std::string& name, const std::string& value) {
  sections_[section][name] = value;
}

void agent_config_t::erase(const std::string& section, const std::string& name) { sections_[section].erase(name); }

std::string agent_config_t::text() const {
  std::string text;
  for (const auto& section : sections_) {
    text += "[" + section.first + "]\n";
    for (const auto& item : section.second) text += item.first + " = " + item.second + "\n";
  }
  return text;
}

void agent_config_t::write(const std::string& path) const { write_file(path, text()); }

std::string agent_binary() { return QUELT_TEST_BINARY_DIR "/agent/quelt-agent"; }

agent_process_t::agent_process_t(const std::vector<std::string>& args, const std::string& input) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    exec_agent(args);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) std::perror("write to agent");
  close(in_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  reader_ = std::thread(&agent_process_t::read_outputs, this);
}

agent_process_t::~agent_process_t() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  close(out_fd_);
  close(err_fd_);
}

void agent_process_t::read_outputs() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t count = ::read(fd.fd, buffer, sizeof buffer);
      if (count <= 0) {
        fd.fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (fd.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<size_t>(count));
    }
  }
}

void agent_process_t::signal(int number) const { kill(pid_, number); }

std::string agent_process_t::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string agent_process_t::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

bool agent_process_t::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool agent_process_t::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result != pid_) return true;
  reaped_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

bool agent_process_t::wait_exit(std::chrono::milliseconds timeout) {
  if (wait_until([this] { return !running(); }, timeout)) {
    if (reader_.joinable()) reader_.join();
    return true;
  }
  kill(pid_, SIGKILL);
  wait_until([this] { return !running(); }, std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  return false;
}

result_t run_agent(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout) {
  agent_process_t agent(args, input);
  result_t result;
  if (!agent.wait_exit(timeout)) result.err = "TIMED OUT\n";
  result.exit_status = agent.exit_status();
  result.out = agent.out();
  result.err += agent.err();
  return result;
}

terminal_result_t run_on_terminal(const std::vector<std::string>& args, const std::string& input) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    exec_agent(args);
  }
  terminal_result_t result;
  if (::write(master, input.data(), input.size()) < 0) std::perror("write to terminal");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t count = ::read(master, buffer, sizeof buffer);
      if (count <= 0) break;  // EIO once the agent has ended
      result.output.append(buffer, static_cast<size_t>(count));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  struct termios attributes;
  result.echo_on = tcgetattr(master, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0;
  close(master);
  return result;
}

// The build directory may lie where the unprivileged user cannot enter: the agent runs from a copy in dir. A copy
// that an earlier run executed is replaced by renaming a fresh one over it, never rewritten in place: the kernel
// refuses to open an executed file for writing (ETXTBSY) until the last reference to the address space that ran it
// is dropped, and a reference held elsewhere (a reader of the process's /proc files) can outlast the reaped process
// and end with the whole teardown of a sanitized address space. A live process still executing the copy is a child
// the agent left behind, and fails the run naming it.
unprivileged_runs_t::unprivileged_runs_t(const temp_dir_t& dir) {
  if (::geteuid() != 0) return;
  unprivileged_binary = dir / "quelt-agent";
  if (file_exists(unprivileged_binary)) {
    const std::string executing = processes_executing(unprivileged_binary);
    if (executing != "none") {
      throw std::runtime_error("the copy of the agent in " + dir.path() +
                               " is still executed after its run (pid name state parent): " + executing);
    }
  }
  const std::string fresh = unprivileged_binary + ".new";
  const std::string copy = "cp '" + agent_binary() + "' '" + fresh + "'";
  if (std::system(copy.c_str()) != 0 || std::rename(fresh.c_str(), unprivileged_binary.c_str()) != 0) {
    throw std::runtime_error("cannot copy the agent into " + dir.path());
  }
  const std::string command = "chown -R " + std::to_string(unprivileged_id) + ":" + std::to_string(unprivileged_id) +
                              " '" + dir.path() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot hand " + dir.path() + " over");
  agents_unprivileged = true;
}

unprivileged_runs_t::~unprivileged_runs_t() { agents_unprivileged = false; }

std::string decode_cache_item(const std::string& cache_dir, const std::string& name) {
  const std::string command = "python3 '" QUELT_TEST_SOURCE_DIR "/tests/peers/cache_items.py' '" + cache_dir + "' '" +
                              name + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string payload;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) payload.append(chunk, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("cannot decode cache item " + name + " in " + cache_dir);
  return payload;
}

std::string read_file(const std::string& path) {
  std::ifstream stream(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

void write_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream stream(temporary.c_str(), std::ios::binary | std::ios::trunc);
    stream << text;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& pattern) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.find(pattern) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

void ensure_common_ini() {
  const std::string path = QUELT_COMMON_INI;
  if (file_exists(path)) return;
  make_dirs(parent_dir(path));
  const std::string temporary = path + "." + std::to_string(getpid());
  { std::ofstream stream(temporary.c_str()); }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace harness

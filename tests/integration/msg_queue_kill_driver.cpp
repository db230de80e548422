// Runs the agent object as quelt-agent's daemon run does (the configuration file given, real subsystems) and feeds
// reports of every kind through its message queue from a thread. Each report carries an identity "k<number>"; once
// the call that queued it has returned, the driver prints
//     accepted <kind> k<number>
// on standard output, so a test that kills the driver knows which reports the queue had accepted by then.
//
//   msg_queue_kill_driver <agent configuration> <first number> <pause ms between reports> [count]
//
// Kinds in turn: statistics, begin, end, virus, job, save (applications 1 to 3 by turns). Without a count it feeds
// until killed; with one it stops feeding after that many reports and the agent runs on until SIGTERM.

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_service.hpp>

#include "agent/agent.h"
#include "agent/app_config.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue.h"

namespace {

const char* queue_one(msg_queue_t& queue, unsigned long number) {
  const std::string id = "k" + std::to_string(number);
  switch (number % 6) {
    case 0:
      queue.add_statistics(id);
      return "statistics";
    case 1:
      queue.add_begin(id, 3, "user", 512, 1000);
      return "begin";
    case 2:
      queue.add_end(id, 3, 0);
      return "end";
    case 3:
      queue.add_virus(id, 3, 1, 2, 3, "Eicar", "/tmp/object", "info", "user");
      return "virus";
    case 4:
      queue.add_job_executed(true, id, "done");
      return "job";
    default: {
      app_config_t config;
      config["Mark"] = id;
      queue.save_config(static_cast<unsigned int>(number / 6 % 3 + 1), config);
      return "save";
    }
  }
}

void feed(msg_queue_t& queue, unsigned long first, std::chrono::milliseconds pause, unsigned long count) {
  for (unsigned long number = first; number - first < count; ++number) {
    const char* kind = queue_one(queue, number);
    std::printf("accepted %s k%lu\n", kind, number);
    std::fflush(stdout);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: msg_queue_kill_driver <configuration> <first number> <pause ms> [count]\n");
    return 2;
  }
  const unsigned long first = std::strtoul(argv[2], nullptr, 10);
  const std::chrono::milliseconds pause(std::strtoul(argv[3], nullptr, 10));
  const unsigned long count = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : ULONG_MAX;
  make_logger("syslog", "Info", "daemon", "error", false);
  boost::asio::io_service io_service;
  try {
    const boost::shared_ptr<agent_t> agent = create_agent(io_service, run_mode_t::daemon, argv[1], "", "");
    msg_queue_t* queue = agent->holder<msg_queue_t>();
    if (queue == nullptr) throw std::runtime_error("no message queue: not an enterprise configuration");
    // Posted work runs once the agent has started, so the queue has loaded what it stored before.
    io_service.post([=] { std::thread([=] { feed(*queue, first, pause, count); }).detach(); });
    agent->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "msg_queue_kill_driver: %s\n", e.what());
    return 1;
  }
  // A stop by signal may leave the feeding thread behind.
  std::_Exit(0);
}

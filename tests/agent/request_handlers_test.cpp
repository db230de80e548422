#include "agent/request_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/client_keeper.h"
#include "fake_agent.h"
#include "recording_queue.h"
#include "tests/support/capture_logger.h"

namespace {

constexpr int known_connection = 5;
constexpr int unknown_connection = 9;

// The handlers' failure lines ("[Server] Failed to get ..." and "Failed to get virstat: ...") that give the reason.
int failure_lines(const std::vector<std::string>& texts, const std::string& reason) {
  int count = 0;
  for (const std::string& text : texts) {
    count += text.find("Failed to get ") != std::string::npos && text.find(reason) != std::string::npos ? 1 : 0;
  }
  return count;
}

// The enterprise backend over a queue that keeps or refuses what it is handed, and a keeper that knows one
// connection.
struct handlers_rig_t {
  explicit handlers_rig_t(bool refuse_store) : agent(run_mode_t::daemon, true), queue(new recording_queue_t) {
    queue->refuse_store = refuse_store;
    keeper.reset(create_client_keeper(&agent));
    backend.reset(create_backend(&agent));
    agent.attach<msg_queue_t>(queue.get());
    agent.attach<client_keeper_t>(keeper.get());
    agent.attach<backend_t>(backend.get());
    keeper->client_connected(known_connection);
  }

  fake_agent_t agent;
  boost::intrusive_ptr<recording_queue_t> queue;
  boost::intrusive_ptr<client_keeper_t> keeper;
  boost::intrusive_ptr<backend_t> backend;
  request_handlers_t handlers{&agent};
};

// A daemon that is told its report was kept drops it; only a report the queue really could not store may be answered
// as failed. The other failures (here a connection the keeper does not know) keep the answer daemons expect, and
// are logged with their reason. A refusal is not: the queue logs its failing writes, once for a run of them.
TEST(request_handlers_test, statistics_requests_answer_failed_only_when_the_queue_could_not_store_the_report) {
  struct case_t {
    const char* name;
    bool refuse_store;
    int conn;
    bool kept;
    const char* reason;
    int lines;
  } cases[] = {
      {"stored", false, known_connection, true, "", 0},
      {"not stored", true, known_connection, false, "Failed to store the report", 0},
      {"unknown connection", false, unknown_connection, true, "Invalid client ID requested", 3},
  };
  const std::vector<quelt::velld::ObjectInfo> objects = {{"EICAR", 1}};
  const std::vector<quelt::velld::ObjectInfoEx> records = {{"/f", 0, "", "EICAR", 1, 0}};
  const std::vector<quelt::velld::StatInfo> counters = {{0, 57}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const capture_logger_t* log = install_capture_logger();
    handlers_rig_t rig(c.refuse_store);
    EXPECT_EQ(c.kept, rig.handlers.handle_virstat(c.conn, objects));
    EXPECT_EQ(c.kept, rig.handlers.handle_virstat_ex(c.conn, records));
    std::vector<quelt::velld::StatInfo> entries = counters;
    EXPECT_EQ(c.kept, rig.handlers.handle_globalstat(c.conn, entries));
    const bool queued = c.kept && c.conn == known_connection;
    EXPECT_EQ(queued ? 3u : 0u, rig.queue->calls.size());
    EXPECT_EQ(c.lines, failure_lines(log->texts(), c.reason));
  }
  if_logger_t::Log.replace(nullptr);
}

int warnings_and_errors(const capture_logger_t& log) {
  int count = 0;
  for (const capture_logger_t::line_t& line : log.lines()) count += line.level >= 0 && line.level <= 2 ? 1 : 0;
  return count;
}

// A daemon whose "i am" is refused sends it again; passed on as an error, each refusal went unanswered and was logged
// by every layer, and the run, never begun at the server, reported an end.
TEST(request_handlers_test, an_i_am_whose_begin_is_not_stored_is_answered_failed_quietly_and_owes_no_end) {
  const capture_logger_t* log = install_capture_logger();
  handlers_rig_t rig(true);
  EXPECT_FALSE(rig.handlers.handle_i_am(known_connection, 8, "mail", 42, "ann", "/usr/sbin/maild"));
  EXPECT_EQ(0, warnings_and_errors(*log)) << "the end of the refused run was attempted, or the refusal logged";
  rig.queue->refuse_store = false;
  rig.keeper->client_disconnected(known_connection);
  EXPECT_EQ(std::vector<std::string>{}, rig.queue->calls) << "an end for a run whose begin was refused";
  if_logger_t::Log.replace(nullptr);
}

}  // namespace

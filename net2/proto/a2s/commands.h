#pragma once

// Factories of every command the agent sends the central server on its own initiative. Each allocates and fills a
// command object and returns it as async_cmd; nothing is built or sent until the client's command machine does so.
// Texts marked verbatim below must already be in wire form (%-escaped, "%Z" for empty); the others are escaped
// when the command is built. Completions receive the outcome described in async_cmd.h.

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kern/timestamp.h"
#include "net2/proto/a2s/async_cmd.h"
#include "net2/proto/a2s/update_types.h"
#include "net2/proto/text_protocol_layer.h"

// The kind of a started component (1, 2, 4 or 8 from the backend).
enum child_type_t : unsigned int {};

namespace net2 {
namespace proto {
namespace a2s {
namespace commands {

typedef boost::shared_ptr<async_cmd> cmd_ptr;

// Server data requests; each awaits its reply.
cmd_ptr get_config(unsigned int app_id);
cmd_ptr get_rights();
cmd_ptr get_install_list();
cmd_ptr get_schedule();

// GETTIME: one synchronisation of three exchanges, each built with the time of its sending. The TIME reply
// handler feeds every echoed send time to add_sample and hands the object in again until it is complete.
class time_sync : public async_cmd {
 public:
  static boost::shared_ptr<time_sync> create();

  request_queue build() override;
  bool waits_for_reply() override { return true; }
  std::string reply_name() override { return "TIME"; }

  // Records one exchange received now, or at the given tick count.
  void add_sample(int64_t echoed_ticks);
  void add_sample(int64_t echoed_ticks, int64_t received_ticks);
  bool is_complete() const { return samples == 3; }
  // Only once complete: the sum divided by the count, truncated toward zero.
  int64_t mean_half_rtt() const { return half_rtt_sum / samples; }

  // Ticks of 10 ns.
  int64_t half_rtt_sum = 0;
  int samples = 0;
};

// ARQ_UPDATE: asks for update files of a product; the SRS_UPDATE reply's body goes into body_writer.
class update_download : public completed_async_cmd {
 public:
  static boost::shared_ptr<update_download> create(const std::string& product, unsigned long long number,
                                                   long signed_number, const std::vector<char>& file_flags,
                                                   const boost::shared_ptr<text_protocol_layer::writer_iface>& writer,
                                                   const completion_t& completion);

  request_queue build() override;
  bool waits_for_reply() override { return true; }

  boost::shared_ptr<text_protocol_layer::writer_iface> body_writer;
  std::string product;
  uint64_t number = 0;
  int64_t signed_number = 0;
  std::vector<char> file_flags;

 private:
  explicit update_download(const completion_t& completion);
};

// Reports that await the server's reply.
cmd_ptr statistics(const std::string& verbatim_text, const completion_t& completion);
cmd_ptr virus(const std::string& text1, const std::string& text2, unsigned int product_code, unsigned int number2,
              unsigned int number3, unsigned int result_flags, const std::string& text3, const std::string& text4,
              const std::string& text5, const std::string& text6, const completion_t& completion);
cmd_ptr job_executed(unsigned int number, const std::string& text1, const std::string& text2,
                     const std::string& text3, const completion_t& completion);
cmd_ptr end(const std::string& text1, const std::string& text2, unsigned int number1, unsigned int number2,
            const completion_t& completion);
cmd_ptr begin(const std::string& text1, const std::string& text2, unsigned int number1, const std::string& text3,
              unsigned int number2, unsigned int number3, const completion_t& completion);
cmd_ptr save_tvnt_reg(const std::string& text, const completion_t& completion);
cmd_ptr save_config(unsigned int app_id, const std::string& verbatim_config, const completion_t& completion);
cmd_ptr environment(const std::string& verbatim_text1, const std::string& text2, const completion_t& completion);

// Reports and notices without reply.
cmd_ptr product_state(const std::string& text, const std::vector<product_state_t>& products, bool anf_name);
cmd_ptr deinstalled(const std::string& text1, const std::string& text2);
cmd_ptr c_start(unsigned int number1, child_type_t kind, unsigned int number2, const std::string& text1,
                const std::string& text2);
cmd_ptr iscan_state(const std::string& text1, const std::string& text2, const std::string& text3);
cmd_ptr iscan_stat(const std::string& text1, const std::string& text2);
cmd_ptr user_logon(const std::string& text1, unsigned long number1, timestamp_t time, unsigned long number2,
                   const std::string& text2, bool flag);
cmd_ptr q_file(const std::string& verbatim_params, const std::string& body);

// Notices of one verbatim text.
cmd_ptr offline_done(const std::string& verbatim_text);
cmd_ptr virus_bases(const std::string& verbatim_text);
cmd_ptr base_status(const std::string& verbatim_text);
cmd_ptr agent_status(const std::string& verbatim_text);
cmd_ptr installed(const std::string& verbatim_text);
cmd_ptr modules(const std::string& verbatim_text);
cmd_ptr message_received(const std::string& verbatim_text);
cmd_ptr q_change(const std::string& verbatim_text);
cmd_ptr q_rescan_result(const std::string& verbatim_text);
cmd_ptr q_rescan_started(const std::string& verbatim_text);
cmd_ptr q_rescan_finished(const std::string& verbatim_text);
cmd_ptr q_cleanack(const std::string& verbatim_text);
cmd_ptr q_restoreack(const std::string& verbatim_text);
cmd_ptr netinst_id_check(const std::string& verbatim_text);
// The text is %-escaped by the factory.
cmd_ptr netinst_id(const std::string& text);
cmd_ptr c_end(unsigned int number);
cmd_ptr q_sync_check(unsigned long number);
// The name and a blank, nothing else.
cmd_ptr environment_clean();

// STOP of the smart disconnect, which the client writes ahead of any awaited reply. Its timer starts at creation;
// disconnect runs when the STOP text has been written, and also when the timer expires first (a server that reads
// nothing holds the write), or while the command is still held back unwritten. The agent's delay is 5 seconds.
cmd_ptr stop(boost::asio::io_service& io, boost::function<void()> disconnect);
cmd_ptr stop(boost::asio::io_service& io, boost::function<void()> disconnect,
             std::chrono::steady_clock::duration delay);
void on_stop_timeout(const boost::system::error_code& error, boost::function<void()> disconnect);
void on_stop_sent(bool sent, boost::function<void()> disconnect);

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2

#pragma once

// The updater's working core: a state machine that carries one update at a time from the server's notice through
// the update script's answer, the fetch of the files it asks for and its go-ahead to the script's end, and keeps the
// registry of installed products current.
//
// States: DEAD (initial; updates impossible, every event but RECOLLECT dropped silently), INACTIVE (idle),
// SELECTING (the script runs and says what it needs), WAITING_SRS (files are being fetched), UPDATING (the script
// was told to proceed). Transitions and their DEBUG2 lines are in the .cpp's table.
//
// Threads: every event, timer, answer and end handler runs in the machine's strand on the io_service; the post_*
// operations may be called from any thread and only post. configure-time operations (settings, registry) are called
// while no handler runs (the agent's configure contract). is_alive is read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/process.h"
#include "agent/updater_fetch.h"
#include "agent/updater_registry.h"
#include "agent/updater_script.h"
#include "net2/proto/text_protocol_layer.h"

class cache_t;

// What the updater sends to the central server. The agent's link goes through the server protocol client of the
// connector; tests record the calls.
class updater_link_t {
 public:
  typedef boost::shared_ptr<net2::proto::text_protocol_layer::writer_iface> writer_ptr_t;

  virtual ~updater_link_t() = default;
  // ANF_STATE with the platform text and the products' states; no reply is awaited.
  virtual void send_product_states(const std::string& platform, const std::vector<product_state_t>& states) = 0;
  // ARQ_UPDATE: the files marked '1' in the bitmap come back into the writer; done(true) when the download command
  // was delivered and answered, done(false) otherwise. done may run on any thread.
  virtual void request_files(const std::string& product, rev_t revision, int32_t number, const std::string& bitmap,
                             const writer_ptr_t& writer, const boost::function<void(bool)>& done) = 0;
};

// The product-defining settings the updater's configuration reads.
struct update_settings_t {
  std::string download_dir;  // the cache directory without trailing "/", then "/cache"
  std::string platform = "unix-linux-32";
  bool has_engine = false;
  bool has_icap = false;
  bool has_vaderetro = false;
  std::vector<std::string> base_masks;
  std::string engine_path;
  std::string black_list_dir;
  std::string vaderetro_path;
};

class update_machine_t : public net2::proto::text_protocol_layer::writer_iface,
                         public boost::enable_shared_from_this<update_machine_t> {
 public:
  enum state_t { st_dead, st_inactive, st_selecting, st_fetching, st_updating };

  struct options_t {
    std::string script;      // the update script's path
    std::string common_ini;  // given to the script as "--ini="
    // The waits for the script's answer and for its end after the go-ahead.
    std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(20);
    std::chrono::steady_clock::duration install_wait = std::chrono::seconds(120);
  };

  // Logs "[Updater] Entering state DEAD". The process manager may be null where no script is ever started; the
  // cache and the io_service must outlive the machine.
  static boost::shared_ptr<update_machine_t> create(boost::asio::io_service& io_service, process_mgr_t* process_mgr,
                                                    cache_t& cache, bool check_only,
                                                    boost::shared_ptr<updater_link_t> link, options_t options);
  ~update_machine_t() override;

  // ---- configure time ----
  // Takes the settings; the exclusion masks follow the declared applications. Forgets a product no longer managed.
  void apply(const update_settings_t& settings);
  registry_t& registry() { return registry_; }

  // What a server's command that raised an event holds until the event is handled or dropped: the server link's
  // read ticket (net2/read_gate.h), so that the link reads no more commands while too many events wait. Empty for
  // events that no command raised.
  typedef boost::shared_ptr<void> ticket_t;

  // ---- from any thread: post an event into the strand ----
  void post_connected();
  // Selects the product by id inside the strand; an id of neither product must have been refused by the caller. A
  // notice for a product whose earlier notice still waits for the strand replaces that one (its ticket let go): the
  // newer revision is what the server offers now, and the earlier one would only start an update the newer one
  // makes obsolete, or be dropped as the update it started runs. The newer one keeps the earlier one's place, so it
  // may be handled before a FORCEUPDATE that came between them.
  void post_snf(const std::string& product_id, rev_t revision, int32_t number, const file_states_t& files,
                ticket_t ticket = ticket_t());
  void post_force_update(update_mode_t mode, ticket_t ticket = ticket_t());
  void post_recollect();
  void post_fatal();
  // ---- at the agent's stop, from any thread ----
  // Drops the events still waiting for the strand and those raised from now on, kills a running script and waits
  // until it has ended, removes the temporary files and cancels the deadline, on the calling thread once no handler
  // of the strand runs. A handler still running after handler_wait gets the work queued behind it, not waited for.
  // Needs no io thread. The state stays.
  void stop();

  bool is_alive() const { return alive_; }
  state_t state() const { return state_; }  // for tests: read while no handler runs

  // Fired on the io_service (not in the strand) at the end of every update with (the product was the bases
  // product, the update succeeded); not fired by a failed download.
  boost::signals2::signal<void(bool, bool)> update_done;

  // The fetched files' bytes, on the thread serving the server connection.
  void append_impl(const char* data, size_t size) override;

 private:
  struct event_t;
  struct row_t;

  update_machine_t(boost::asio::io_service& io_service, process_mgr_t* process_mgr, cache_t& cache, bool check_only,
                   boost::shared_ptr<updater_link_t> link, options_t options);

  static const row_t* table_begin();  // ends with a row of no event
  void post(const event_t& event);
  // The waiting notice for the product, taken out; empty when a later one took its place or none waits.
  std::unique_ptr<event_t> take_waiting_snf(const std::string& product_id);
  void process_event(const event_t& event);
  void dispatch(const event_t& event);
  void run_step(const char* what, const event_t& event, void (update_machine_t::*step)(const event_t&));

  // guards
  bool newer_revision(const event_t& event);
  bool good_code(const event_t& event);
  bool bad_code(const event_t& event);
  // actions and entry work
  void send_anf(const event_t&);
  void force_update(const event_t& event);
  void notify(const event_t&);
  void update_ok(const event_t&);
  void update_fail(const event_t&);
  void cleanup(const event_t&);
  void collect_file_states(const event_t&);
  void start_script(const event_t& event);
  void leave_dead(const event_t&);
  void enter_dead(const event_t&);

  void end_update(bool ok);
  void send_product_states();
  void clean_up_downloads();
  void release_script();
  void stop_work();
  // Takes handler_mutex_ once no handler holds it, within `wait`; false, not holding it, when one still does.
  bool wait_for_handlers(std::chrono::steady_clock::duration wait);
  void end_script();
  product_ptr_t select_product(const std::string& id) const;
  file_states_t gather_bases_files() const;
  file_states_t gather_unix_files() const;
  void launch_script();
  void set_deadline(std::chrono::steady_clock::duration wait);
  void on_timeout(const boost::system::error_code& error);
  void on_answer(const boost::shared_ptr<boost::asio::streambuf>& buffer, const boost::system::error_code& error,
                 size_t bytes);
  void handle_answer(const std::string& received);
  void on_terminated(const process::status_t& status);
  void on_fetch_complete(bool result);

  boost::asio::io_service& io_service_;
  boost::asio::io_service::strand strand_;
  // Held by every handler of the strand while it runs, and by a stop that does the strand's work from outside it.
  std::mutex handler_mutex_;
  process_mgr_t* const process_mgr_;
  const boost::shared_ptr<updater_link_t> link_;
  const options_t options_;
  registry_t registry_;
  update_settings_t settings_;
  exclusion_masks_t masks_{false, false};

  // The notices posted and not yet handled, one a product at most; guarded by waiting_mutex_.
  std::mutex waiting_mutex_;
  std::map<std::string, std::unique_ptr<event_t>> waiting_snf_;

  state_t state_ = st_dead;
  bool processing_ = false;
  std::vector<event_t> queue_;  // events raised while a transition runs

  // The current update: the last notice accepted in INACTIVE.
  product_ptr_t product_;
  rev_t revision_ = 0;
  int32_t number_ = 0;
  file_states_t update_files_;
  std::string timestamp_;

  // Made for each fetch before its request goes out. The download's bytes and its end arrive on the server
  // link's threads, which the stop does not wait for: the stop drops the sink under sink_mutex_ so that nothing
  // arriving later writes into the download directory.
  std::mutex sink_mutex_;
  std::unique_ptr<fetch_sink_t> sink_;  // guarded by sink_mutex_
  boost::shared_ptr<process::process_t> script_;
  boost::asio::steady_timer deadline_;
  std::atomic<bool> alive_{false};
  // Set as the stop begins: events raised or still waiting for the strand then are dropped, tickets let go. A
  // server announcing without pause would otherwise keep a handler running back to back, and the stop, which takes
  // handler_mutex_ between two handlers, would wait out handler_wait on it.
  std::atomic<bool> stopping_{false};
};

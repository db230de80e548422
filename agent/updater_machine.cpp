#include "agent/updater_machine.h"

#include <malloc.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include "agent/file_utils.h"
#include "agent/log_mgr.h"
#include "agent/text_utils.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "net2/proto/a2s/server_lines.h"

namespace {

// Every handler of the strand ends in milliseconds unless a read holds it; the stop waits this long for one.
const std::chrono::seconds handler_wait(2);

// Blocks until the child has ended. It is left unreaped (WNOWAIT) for the process manager, which may also have reaped
// it already: then there is no such child any more.
void wait_ended(int pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
}

enum event_kind_t {
  ev_connected,
  ev_snf,
  ev_need_fetch,
  ev_empty_req,
  ev_srs_ok,
  ev_srs_fail,
  ev_error,
  ev_timeout,
  ev_terminated,
  ev_force_update,
  ev_recollect,
  ev_fatal,
  ev_count,
};

const char* event_name(event_kind_t kind) {
  static const char* const names[] = {"CONNECTED", "SNF",     "NEED_FETCH",         "EMPTY_REQ",
                                      "SRS_OK",    "SRS_FAIL", "ERROR",             "TIMEOUT",
                                      "UPDATER_TERMINATED", "FORCE_UPDATE", "RECOLLECT", "FATAL"};
  return names[kind];
}

const char* state_name(update_machine_t::state_t state) {
  static const char* const names[] = {"DEAD", "INACTIVE", "SELECTING", "WAITING_SRS", "UPDATING"};
  return names[state];
}

}  // namespace

struct update_machine_t::event_t {
  event_kind_t kind;
  std::string product_id;  // SNF
  rev_t revision = 0;      // SNF
  int32_t number = 0;      // SNF
  file_states_t files;     // SNF
  process::status_t status;                // UPDATER_TERMINATED
  update_mode_t mode = update_none;        // FORCE_UPDATE
  product_ptr_t product;                   // SNF: selected in the strand
  ticket_t ticket;                         // held from the server's command until the event is done

  explicit event_t(event_kind_t k) : kind(k) {}
};

struct update_machine_t::row_t {
  state_t from;
  int event;
  bool (update_machine_t::*guard)(const event_t&);
  void (update_machine_t::*action)(const event_t&);
  state_t to;
  void (update_machine_t::*entry)(const event_t&);
};

boost::shared_ptr<update_machine_t> update_machine_t::create(boost::asio::io_service& io_service,
                                                             process_mgr_t* process_mgr, cache_t& cache,
                                                             bool check_only, boost::shared_ptr<updater_link_t> link,
                                                             options_t options) {
  return boost::shared_ptr<update_machine_t>(
      new update_machine_t(io_service, process_mgr, cache, check_only, std::move(link), std::move(options)));
}

update_machine_t::update_machine_t(boost::asio::io_service& io_service, process_mgr_t* process_mgr, cache_t& cache,
                                   bool check_only, boost::shared_ptr<updater_link_t> link, options_t options)
    : io_service_(io_service),
      strand_(io_service),
      process_mgr_(process_mgr),
      link_(std::move(link)),
      options_(std::move(options)),
      registry_(cache, check_only),
      deadline_(io_service) {
  agent_log(11, "[Updater] Entering state %s", state_name(st_dead));
}

update_machine_t::~update_machine_t() = default;

void update_machine_t::apply(const update_settings_t& settings) {
  settings_ = settings;
  masks_ = exclusion_masks_t(settings.has_vaderetro, settings.has_icap);
  if (!settings.has_icap && !settings.has_vaderetro) registry_.unix_product.reset();
  if (!settings.has_engine) registry_.bases.reset();
}

// ---- raising events ----

void update_machine_t::post(const event_t& event) {
  if (stopping_) return;
  boost::shared_ptr<update_machine_t> self = shared_from_this();
  strand_.post([self, event] {
    if (self->stopping_) return;
    const std::lock_guard<std::mutex> lock(self->handler_mutex_);
    self->process_event(event);
  });
}

void update_machine_t::post_connected() { post(event_t(ev_connected)); }

void update_machine_t::post_snf(const std::string& product_id, rev_t revision, int32_t number,
                                const file_states_t& files, ticket_t ticket) {
  if (stopping_) return;
  std::unique_ptr<event_t> event(new event_t(ev_snf));
  event->product_id = product_id;
  event->revision = revision;
  event->number = number;
  event->files = files;
  event->ticket = std::move(ticket);
  // Taken first: nothing may fail once the slot is filled, or no handler would ever empty it.
  const boost::shared_ptr<update_machine_t> self = shared_from_this();
  std::unique_ptr<event_t> replaced;  // let go after the lock: its ticket may resume the link's reading
  {
    const std::lock_guard<std::mutex> lock(waiting_mutex_);
    std::unique_ptr<event_t>& slot = waiting_snf_[product_id];
    replaced = std::move(slot);
    slot = std::move(event);
    if (replaced) return;
  }
  strand_.post([self, product_id] {
    if (self->stopping_) {
      self->take_waiting_snf(product_id);  // its ticket let go
      return;
    }
    const std::lock_guard<std::mutex> lock(self->handler_mutex_);
    if (const std::unique_ptr<event_t> waiting = self->take_waiting_snf(product_id)) self->process_event(*waiting);
  });
}

std::unique_ptr<update_machine_t::event_t> update_machine_t::take_waiting_snf(const std::string& product_id) {
  const std::lock_guard<std::mutex> lock(waiting_mutex_);
  const auto found = waiting_snf_.find(product_id);
  if (found == waiting_snf_.end()) return nullptr;
  std::unique_ptr<event_t> event = std::move(found->second);
  waiting_snf_.erase(found);
  return event;
}

void update_machine_t::post_force_update(update_mode_t mode, ticket_t ticket) {
  event_t event(ev_force_update);
  event.mode = mode;
  event.ticket = std::move(ticket);
  post(event);
}

void update_machine_t::post_recollect() { post(event_t(ev_recollect)); }
void update_machine_t::post_fatal() { post(event_t(ev_fatal)); }

// Never waits for an io thread: the thread that stops the agent may be the only one left running the io_service.
// A handler that runs meanwhile ends in milliseconds and its end is waited for, so that the stop returns with the
// script ended; one still running after handler_wait is held by a read that does not end, and the stop's work is
// queued behind it instead, so that the agent's stop goes on.
void update_machine_t::stop() {
  stopping_ = true;
  if (strand_.running_in_this_thread()) {
    stop_work();
    return;
  }
  if (wait_for_handlers(handler_wait)) {
    const std::lock_guard<std::mutex> held(handler_mutex_, std::adopt_lock);
    stop_work();
    return;
  }
  agent_log(1, "[Updater] A handler did not end within %d s of the stop; the script is stopped after it",
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(handler_wait).count()));
  boost::shared_ptr<update_machine_t> self = shared_from_this();
  strand_.post([self] {
    const std::lock_guard<std::mutex> held(self->handler_mutex_);
    self->stop_work();
  });
}

// Polls a plain mutex: a timed lock would be the only one of its kind here, and ThreadSanitizer's runtime does not see
// it taken.
bool update_machine_t::wait_for_handlers(std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!handler_mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- event processing ----

// An event raised while a transition runs waits until it has finished, then the waiting ones run in order.
void update_machine_t::process_event(const event_t& event) {
  if (processing_) {
    queue_.push_back(event);
    return;
  }
  processing_ = true;
  dispatch(event);
  while (!queue_.empty()) {
    const event_t next = queue_.front();
    queue_.erase(queue_.begin());
    dispatch(next);
  }
  processing_ = false;
}

void update_machine_t::dispatch(const event_t& raised) {
  if (state_ == st_dead && raised.kind != ev_recollect) return;
  event_t event = raised;
  if (event.kind == ev_snf) event.product = select_product(event.product_id);
  bool has_row = false;
  for (const row_t* row = table_begin(); row->event != ev_count; ++row) {
    if (row->from != state_ || row->event != event.kind) continue;
    has_row = true;
    if (row->guard && !(this->*(row->guard))(event)) continue;
    agent_log(11, "[Updater] Leaving state %s on event %s", state_name(state_), event_name(event.kind));
    if (state_ == st_dead) leave_dead(event);
    if (row->action) run_step("action", event, row->action);
    agent_log(11, "[Updater] Entering state %s on event %s", state_name(row->to), event_name(event.kind));
    state_ = row->to;
    if (row->entry) run_step("entry", event, row->entry);
    return;
  }
  if (!has_row) agent_log(11, "[Updater] Event %s has no transition, ignored", event_name(event.kind));
}

// An action that throws must not take the strand down: the next notice has to be served.
void update_machine_t::run_step(const char* what, const event_t& event,
                                void (update_machine_t::*step)(const event_t&)) {
  try {
    (this->*step)(event);
  } catch (const std::exception& e) {
    agent_log(1, "[Updater] Failed %s on event %s: %s", what, event_name(event.kind), e.what());
  }
}

// ---- guards ----

bool update_machine_t::newer_revision(const event_t& event) {
  if (!event.product) {
    agent_log(11, "[Updater] Update for product %s that is not managed, ignored", event.product_id.c_str());
    return false;
  }
  const product_descr_t& held = *event.product;
  if (event.revision == held.revision) {
    agent_log(11, "[Updater] Skipping pending update of %s because we already have this revision (%lu)",
              held.name.c_str(), static_cast<unsigned long>(held.revision));
    return false;
  }
  if (event.revision < held.revision) {
    // The server may announce the old revision again without pause.
    static const quelt::ipc::QuRemoteLineKind kind{"Obsolete revision", net2::proto::a2s::central_server};
    agent_server_log(1, kind, "[Updater] Obsolete revision of %s: server offers %lu; we have %lu. Update failed.",
                     held.name.c_str(), static_cast<unsigned long>(event.revision),
                     static_cast<unsigned long>(held.revision));
    return false;
  }
  return true;
}

bool update_machine_t::good_code(const event_t& event) {
  const process::status_t& status = event.status;
  return status.state == process::status_t::exited &&
         (status.value == 0 || (status.value >= 60 && status.value <= 63));
}

bool update_machine_t::bad_code(const event_t& event) { return !good_code(event); }

// ---- actions and entry work ----

void update_machine_t::leave_dead(const event_t&) { alive_ = true; }

void update_machine_t::enter_dead(const event_t&) { alive_ = false; }

void update_machine_t::send_anf(const event_t&) { send_product_states(); }

void update_machine_t::force_update(const event_t& event) {
  registry_.reset_product_states(event.mode);
  send_product_states();
}

void update_machine_t::update_ok(const event_t&) {
  end_update(true);
  clean_up_downloads();
}

void update_machine_t::update_fail(const event_t&) {
  end_update(false);
  clean_up_downloads();
}

void update_machine_t::cleanup(const event_t&) { clean_up_downloads(); }

void update_machine_t::end_update(bool ok) {
  product_descr_t& product = *product_;
  if (ok) {
    product.state = 'S';
    product.revision = revision_;
    product.files.clear();
    for (const file_state_t& file : update_files_) {
      if (!masks_.excluded(file.name)) product.files.push_back(file);
    }
  } else {
    product.state = 'F';
  }
  product.offered_revision = revision_;
  registry_.save();
  const bool bases = product.name == bases_product_id;
  boost::shared_ptr<update_machine_t> self = shared_from_this();
  io_service_.post([self, bases, ok] { self->update_done(bases, ok); });
  send_product_states();
}

void update_machine_t::send_product_states() {
  std::vector<product_state_t> states;
  if (registry_.bases) states.push_back(*registry_.bases);
  if (registry_.unix_product) states.push_back(*registry_.unix_product);
  link_->send_product_states(settings_.platform, states);
}

// The script first, so that nothing it does outlives the clean-up.
void update_machine_t::stop_work() {
  end_script();
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_.reset();
  }
  clean_up_downloads();
}

void update_machine_t::end_script() {
  if (!script_) return;
  const int pid = script_->pid();
  script_->terminate(true);
  script_.reset();
  wait_ended(pid);
}

// The announced list is let go with the update: at its bound it is some MB, recorded already where it was installed.
// Its many small pieces, and those of the copies an update makes, stay in the threads' arenas once freed (12.5 MB
// above idle after a flood of announcements at the bound); the trim gives them back, once an update.
void update_machine_t::clean_up_downloads() {
  if (!settings_.download_dir.empty()) ::clean_up_downloads(settings_.download_dir);
  release_script();
  deadline_.cancel();
  file_states_t().swap(update_files_);
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// The process manager holds the script while it reads its standard error, so letting go of it here ends nothing by
// itself: a script that still runs is killed and its end goes unreported, and its input and output are closed, so
// that a pending read of its answer ends as cancelled.
void update_machine_t::release_script() {
  if (!script_) return;
  script_->terminate(true);
  boost::system::error_code ignored;
  script_->stdin_stream().close(ignored);
  script_->stdout_stream().close(ignored);
  script_.reset();
}

product_ptr_t update_machine_t::select_product(const std::string& id) const {
  if (id == bases_product_id) return registry_.bases;
  if (id == unix_product_id) return registry_.unix_product;
  return product_ptr_t();
}

file_states_t update_machine_t::gather_bases_files() const {
  std::set<std::string> paths;
  for (const std::string& mask : settings_.base_masks) glob_files(mask, paths);
  paths.insert(settings_.engine_path);
  return make_file_states(paths);
}

file_states_t update_machine_t::gather_unix_files() const {
  std::set<std::string> paths;
  if (settings_.has_icap) {
    list_dir_by_mask(settings_.black_list_dir, "*.dws", paths);
    list_dir_by_mask(settings_.black_list_dir, "*.DWS", paths);
  }
  if (settings_.has_vaderetro) paths.insert(settings_.vaderetro_path);
  return make_file_states(paths);
}

void update_machine_t::collect_file_states(const event_t&) {
  if (settings_.has_engine) {
    file_states_t files;
    try {
      files = gather_bases_files();
    } catch (const std::exception& e) {
      agent_log(1, "[Updater] Failed to gather file list for product BASES: %s", e.what());
      registry_.bases.reset();
    }
    registry_t::check_product_files(registry_.bases, files, bases_product_id);
  }
  if (settings_.has_icap || settings_.has_vaderetro) {
    file_states_t files;
    try {
      files = gather_unix_files();
    } catch (const std::exception& e) {
      agent_log(1, "[Updater] Failed to gather file list for product UNIX: %s", e.what());
      registry_.unix_product.reset();
    }
    registry_t::check_product_files(registry_.unix_product, files, unix_product_id);
  }
  registry_.save();
}

// ---- the script exchange ----

void update_machine_t::start_script(const event_t& event) {
  timestamp_ = unix_time_text();
  product_ = event.product;
  revision_ = event.revision;
  number_ = event.number;
  update_files_ = event.files;
  try {
    reduce_announced_files(update_files_);
  } catch (const std::exception& e) {
    // The error quotes a name the server announced, and the server may announce it again without pause.
    static const quelt::ipc::QuRemoteLineKind kind{"Invalid file in update announcement",
                                                   net2::proto::a2s::central_server};
    agent_server_log(1, kind, "[Updater] Invalid file in update announcement: %s",
                     quelt::ipc::Printable(e.what()).c_str());
    process_event(event_t(ev_error));
    return;
  }
  const std::string list_path = settings_.download_dir + "/update.lst";
  try {
    save_file(list_path, write_update_list(update_files_, product_->files, masks_, timestamp_));
  } catch (const std::exception& e) {
    agent_log(1, "[Updater] Failed to create lst file %s: %s", list_path.c_str(), e.what());
    process_event(event_t(ev_error));
    return;
  }
  try {
    launch_script();
  } catch (const std::exception& e) {
    agent_log(1, "[Updater] Failed to start updater: %s", e.what());
    process_event(event_t(ev_error));
  }
}

void update_machine_t::launch_script() {
  if (!process_mgr_) throw std::logic_error("no process manager");
  boost::shared_ptr<boost::asio::streambuf> buffer(new boost::asio::streambuf(max_script_answer));
  boost::weak_ptr<update_machine_t> weak = shared_from_this();
  // The script's standard error goes to the log, line by line, through the log's guard: on the agent's own standard
  // error a script that writes without pause would fill whatever that is, unbounded.
  script_ = process_mgr_->create_process(
      options_.script, script_arguments(options_.common_ini, settings_.download_dir),
      {process::desc_connect, process::desc_connect, process::desc_connect},
      strand_.wrap([weak](const process::status_t& status) {
        boost::shared_ptr<update_machine_t> self = weak.lock();
        if (!self) return;
        const std::lock_guard<std::mutex> lock(self->handler_mutex_);
        self->on_terminated(status);
      }));
  process_mgr_->read_output(script_, {2}, [](const std::string& line) {
    agent_log(4, "[Updater] Update script: %s", quelt::ipc::Printable(line).c_str());
  });
  agent_log(11, "[Updater] updater process started...");
  set_deadline(options_.answer_wait);
  boost::shared_ptr<update_machine_t> self = shared_from_this();
  boost::asio::async_read_until(script_->stdout_stream(), *buffer, "\n\n",
                                strand_.wrap([self, buffer](const boost::system::error_code& error, size_t bytes) {
                                  const std::lock_guard<std::mutex> lock(self->handler_mutex_);
                                  self->on_answer(buffer, error, bytes);
                                }));
}

void update_machine_t::set_deadline(std::chrono::steady_clock::duration wait) {
  deadline_.expires_after(wait);
  boost::shared_ptr<update_machine_t> self = shared_from_this();
  deadline_.async_wait(strand_.wrap([self](const boost::system::error_code& error) {
    const std::lock_guard<std::mutex> lock(self->handler_mutex_);
    self->on_timeout(error);
  }));
}

void update_machine_t::on_timeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  process_event(event_t(ev_timeout));
}

void update_machine_t::on_answer(const boost::shared_ptr<boost::asio::streambuf>& buffer,
                                 const boost::system::error_code& error, size_t bytes) {
  if (error == boost::asio::error::operation_aborted) return;
  agent_log(11, "[Updater] Got answer from updater, %lu bytes", static_cast<unsigned long>(bytes));
  deadline_.cancel();
  if (error) {
    agent_log(1, "[Updater] Error reading answer from updater: %s", error.message().c_str());
    process_event(event_t(ev_error));
    return;
  }
  const std::string received(boost::asio::buffers_begin(buffer->data()),
                             boost::asio::buffers_begin(buffer->data()) + bytes);
  try {
    handle_answer(received);
  } catch (const std::exception& e) {
    agent_log(1, "[Updater] Error reading answer from updater: %s", e.what());
    process_event(event_t(ev_error));
  }
}

void update_machine_t::handle_answer(const std::string& received) {
  const std::vector<std::string> names = parse_script_answer(received);
  if (requests_nothing(names)) {
    agent_log(11, "[Updater] Updater didn't requested anything from HQ");
    process_event(event_t(ev_empty_req));
    return;
  }
  fetch_choice_t choice = choose_files_to_fetch(update_files_, names, settings_.download_dir);
  std::stable_sort(update_files_.begin(), update_files_.end(),
                   [](const file_state_t& a, const file_state_t& b) { return a.name < b.name; });
  for (const std::string& name : choice.unknown) {
    agent_log(1, "[Updater] updater requested unknown file: %s", name.c_str());
  }
  if (!choice.unknown.empty()) {
    process_event(event_t(ev_error));
    return;
  }
  if (choice.requested.empty()) {
    agent_log(11, "[Updater] Updater requested only locally available files.");
    process_event(event_t(ev_empty_req));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_.reset(new fetch_sink_t(settings_.download_dir));
    sink_->start(choice.requested);
  }
  boost::shared_ptr<update_machine_t> self = shared_from_this();
  link_->request_files(product_->name, revision_, number_, choice.bitmap, self,
                       [self](bool result) { self->on_fetch_complete(result); });
  process_event(event_t(ev_need_fetch));
}

void update_machine_t::append_impl(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (sink_) sink_->append(data, size);
}

// A download that ends after the stop has nothing left to complete.
void update_machine_t::on_fetch_complete(bool result) {
  fetch_sink_t::outcome_t outcome;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (!sink_) return;
    outcome = sink_->complete(result);
  }
  if (outcome == fetch_sink_t::fetched) {
    post(event_t(ev_srs_ok));
  } else if (outcome == fetch_sink_t::download_failed) {
    post(event_t(ev_srs_fail));
  } else {
    post(event_t(ev_error));
  }
}

// A go-ahead without the timestamp in place would let the script install against a stale one: a failed write of
// either sends nothing more and leaves the update to its deadline.
void update_machine_t::notify(const event_t&) {
  try {
    save_file(settings_.download_dir + "/timestamp", timestamp_);
    if (!script_) throw std::runtime_error("the updater process is gone");
    boost::asio::write(script_->stdin_stream(), boost::asio::buffer(script_go_ahead, sizeof script_go_ahead));
  } catch (const std::exception& e) {
    agent_log(1, "[Updater] Failed to notify updater process: %s", e.what());
    process_event(event_t(ev_error));
  }
  agent_log(11, "[Updater] Waiting for updater to finish the update.");
  set_deadline(options_.install_wait);
}

void update_machine_t::on_terminated(const process::status_t& status) {
  agent_log(11, "[Updater] updater process terminated: %s", process::to_string(status).c_str());
  event_t event(ev_terminated);
  event.status = status;
  process_event(event);
}

// ---- the transition table ----

// Every pair not listed has no transition. For UPDATING on UPDATER_TERMINATED the bad_code row comes first.
const update_machine_t::row_t* update_machine_t::table_begin() {
  typedef update_machine_t m;
  static const row_t transitions[] = {
      {st_dead, ev_recollect, nullptr, &m::send_anf, st_inactive, &m::collect_file_states},
      {st_inactive, ev_connected, nullptr, &m::send_anf, st_inactive, nullptr},
      {st_inactive, ev_fatal, nullptr, nullptr, st_dead, &m::enter_dead},
      {st_inactive, ev_force_update, nullptr, &m::force_update, st_inactive, nullptr},
      {st_inactive, ev_recollect, nullptr, nullptr, st_inactive, &m::collect_file_states},
      {st_inactive, ev_snf, &m::newer_revision, nullptr, st_selecting, &m::start_script},
      {st_selecting, ev_need_fetch, nullptr, nullptr, st_fetching, nullptr},
      {st_selecting, ev_empty_req, nullptr, &m::notify, st_updating, nullptr},
      {st_selecting, ev_error, nullptr, &m::update_fail, st_inactive, nullptr},
      {st_selecting, ev_timeout, nullptr, &m::update_fail, st_inactive, nullptr},
      {st_selecting, ev_terminated, nullptr, &m::update_fail, st_inactive, nullptr},
      {st_fetching, ev_srs_ok, nullptr, &m::notify, st_updating, nullptr},
      {st_fetching, ev_srs_fail, nullptr, &m::cleanup, st_inactive, nullptr},
      {st_fetching, ev_error, nullptr, &m::update_fail, st_inactive, nullptr},
      {st_updating, ev_terminated, &m::bad_code, &m::update_fail, st_inactive, nullptr},
      {st_updating, ev_terminated, &m::good_code, &m::update_ok, st_inactive, nullptr},
      {st_updating, ev_timeout, nullptr, &m::update_fail, st_inactive, nullptr},
      {st_dead, ev_count, nullptr, nullptr, st_dead, nullptr},  // end marker
  };
  return transitions;
}

#include "agent/updater_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/file_utils.h"
#include "agent/hq_cache.h"
#include "memory_cache.h"
#include "process_rig.h"

namespace {

using namespace process_rig_n;
using test_support_n::temp_dir_t;

const std::string a_bytes = "AAA";
const std::string b_bytes = "BBBBB";

file_state_t announced(const std::string& name, const std::string& bytes) {
  return {name, static_cast<uint32_t>(bytes.size()), md5_hex(bytes)};
}

// An announcement the machine refuses at once (a digest that is no digest), so that its handling writes nothing.
const file_states_t refused_announcement = {announced("a.vdb", a_bytes), {"b.vdb", 5, "not-a-digest"}};

// Read tickets as the link hands them to the events it raises, counting those let go.
class counted_tickets_t {
 public:
  update_machine_t::ticket_t take() {
    return update_machine_t::ticket_t(static_cast<void*>(nullptr), [this](void*) { ++released_; });
  }
  int released() const { return released_; }

 private:
  std::atomic<int> released_{0};
};

// Records what the updater sends to the server; a download stays open until the test completes it.
class recording_link_t : public updater_link_t {
 public:
  struct request_t {
    std::string product;
    rev_t revision;
    int32_t number;
    std::string bitmap;
    writer_ptr_t writer;
    boost::function<void(bool)> done;
  };

  void send_product_states(const std::string& platform, const std::vector<product_state_t>& states) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({platform, states});
  }
  void request_files(const std::string& product, rev_t revision, int32_t number, const std::string& bitmap,
                     const writer_ptr_t& writer, const boost::function<void(bool)>& done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({product, revision, number, bitmap, writer, done});
  }

  size_t report_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }
  std::pair<std::string, std::vector<product_state_t>> last_report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.back();
  }
  std::vector<request_t> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // A recorded request holds the machine.
  void forget_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<product_state_t>>> reports_;
  std::vector<request_t> requests_;
};

// The fake update script's behaviour directory; the scripts started after its construction use it.
class script_dir_t {
 public:
  script_dir_t() { ::setenv("QUELT_FAKE_UPDATE_DIR", dir.path().c_str(), 1); }
  void set(const std::string& name, const std::string& text) const { dir.write(name, text); }
  std::string file(const std::string& name) const { return read_file(dir / name); }
  bool has(const std::string& name) const { return exists(dir / name); }
  temp_dir_t dir;
};

class machine_test : public ::testing::Test {
 protected:
  machine_test() {
    bases_dir_ = rig_.dir / "bases";
    ::mkdir(bases_dir_.c_str(), 0755);
    download_dir_ = rig_.dir / "cache";
    ::mkdir(download_dir_.c_str(), 0755);
    save_file(bases_dir_ + "/engine.dll", "engine");
    settings_.download_dir = download_dir_;
    settings_.has_engine = true;
    settings_.base_masks = {bases_dir_ + "/*.vdb"};
    settings_.engine_path = bases_dir_ + "/engine.dll";
    options_.script = std::string(QUELT_TEST_SOURCE_DIR) + "/tests/peers/fake_update.sh";
    options_.common_ini = "/common.ini";
    options_.answer_wait = std::chrono::seconds(10);
    options_.install_wait = std::chrono::seconds(10);
  }

  ~machine_test() override {
    if (machine_) {
      link_->forget_requests();
      machine_->stop();
      EXPECT_TRUE(wait_until([&] { return machine_.use_count() == 1; })) << "a handler keeps the machine";
    }
  }

  void create() {
    machine_ = update_machine_t::create(rig_.agent.io_service(), rig_.process_mgr.get(), cache_, false, link_,
                                        options_);
    machine_->update_done.connect([this](bool bases, bool ok) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back({bases, ok});
    });
    machine_->apply(settings_);
  }

  // Created, taken out of DEAD, with the bases product at revision 1.
  void start() {
    create();
    machine_->post_recollect();
    ASSERT_TRUE(rig_.wait_logged("[Updater] Entering state INACTIVE on event RECOLLECT"));
  }

  // Posts a RECOLLECT behind what was posted before and waits for it: everything before it has been processed.
  void settle() {
    const size_t before = rig_.count_logged("[Updater] Leaving state INACTIVE on event RECOLLECT");
    machine_->post_recollect();
    ASSERT_TRUE(wait_until([&] {
      return rig_.count_logged("[Updater] Leaving state INACTIVE on event RECOLLECT") > before;
    }));
  }

  void snf(rev_t revision, const file_states_t& files, const std::string& id = bases_product_id) {
    machine_->post_snf(id, revision, 7, files);
  }

  bool wait_update_end(size_t count = 1) {
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return done_.size() >= count;
    });
  }

  std::vector<std::pair<bool, bool>> done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

  product_descr_t stored_bases() {
    std::vector<product_descr_t> products;
    load_cached(cache_, "registry", products);
    for (const product_descr_t& product : products)
      if (product.name == bases_product_id) return product;
    ADD_FAILURE() << "no bases product stored";
    return product_descr_t();
  }

  std::vector<std::string> updater_lines() const {
    std::vector<std::string> out;
    for (const std::string& text : rig_.log->texts())
      if (text.compare(0, 10, "[Updater] ") == 0) out.push_back(text);
    return out;
  }

  script_dir_t script_;
  memory_cache_t cache_;
  boost::shared_ptr<recording_link_t> link_{new recording_link_t};
  mutable std::mutex mutex_;
  std::vector<std::pair<bool, bool>> done_;  // guarded by mutex_
  // After the peers that the machine's handlers reach and before the machine: the machine goes first, then the
  // rig's io threads end with its last handlers, and only then do the peers go.
  rig_t rig_;
  update_settings_t settings_;
  update_machine_t::options_t options_;
  boost::shared_ptr<update_machine_t> machine_;
  std::string bases_dir_;
  std::string download_dir_;
};

TEST_F(machine_test, dead_drops_every_event_but_recollect_without_a_line) {
  create();
  EXPECT_EQ(std::vector<std::string>{"[Updater] Entering state DEAD"}, updater_lines());
  EXPECT_FALSE(machine_->is_alive());
  machine_->post_connected();
  snf(5, {announced("a.vdb", a_bytes)});
  machine_->post_force_update(update_all);
  machine_->post_fatal();
  machine_->post_recollect();
  ASSERT_TRUE(rig_.wait_logged("[Updater] Entering state INACTIVE on event RECOLLECT"));
  EXPECT_TRUE(machine_->is_alive());
  const std::vector<std::string> expected = {
      "[Updater] Entering state DEAD", "[Updater] Leaving state DEAD on event RECOLLECT",
      "[Updater] Entering state INACTIVE on event RECOLLECT",
      "[Updtater] Product \"10-qltbases\" was set to initial revision"};
  // The registry line follows; nothing of the dropped events shows.
  const std::vector<std::string> lines = updater_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 3),
            std::vector<std::string>(lines.begin(), lines.begin() + 3));
  // The entry work runs after the line that announces it: its last line is awaited before its first is looked for.
  ASSERT_TRUE(rig_.wait_logged("[Updater] Registry: name: 10-qltbases, revision: 1, state: S; "));
  EXPECT_TRUE(rig_.logged(expected[3]));
  EXPECT_FALSE(script_.has("args"));
  // Leaving DEAD reports the states once, before the files are collected: the report knows no product yet.
  ASSERT_EQ(1u, link_->report_count());
  EXPECT_EQ("unix-linux-32", link_->last_report().first);
  EXPECT_TRUE(link_->last_report().second.empty());
}

TEST_F(machine_test, inactive_rows_report_reset_collect_and_die) {
  start();
  machine_->post_connected();
  machine_->post_connected();
  settle();
  EXPECT_EQ(2u, rig_.count_logged("[Updater] Entering state INACTIVE on event CONNECTED"));
  EXPECT_EQ(3u, link_->report_count()) << "one report per CONNECTED, none for the second RECOLLECT";
  ASSERT_EQ(1u, link_->last_report().second.size());
  EXPECT_EQ('S', link_->last_report().second[0].state);

  machine_->post_force_update(update_all);
  settle();
  EXPECT_TRUE(rig_.logged("[Updater] State for product 10-qltbases was reset"));
  EXPECT_EQ(4u, link_->report_count());

  machine_->post_fatal();
  machine_->post_connected();
  machine_->post_recollect();
  ASSERT_TRUE(wait_until([&] { return rig_.count_logged("[Updater] Leaving state DEAD on event RECOLLECT") == 2; }));
  EXPECT_TRUE(rig_.logged("[Updater] Entering state DEAD on event FATAL"));
  EXPECT_EQ(2u, rig_.count_logged("[Updater] Entering state INACTIVE on event CONNECTED"));
  EXPECT_EQ(5u, link_->report_count());
}

TEST_F(machine_test, a_notice_for_the_held_an_older_or_an_unmanaged_revision_starts_nothing) {
  save_file(bases_dir_ + "/a.vdb", a_bytes);
  start();
  // Each handled before the next is posted: a notice still waiting would be replaced by the next.
  snf(1, {announced("a.vdb", a_bytes)});
  settle();
  snf(0, {announced("a.vdb", a_bytes)});
  snf(9, {announced("x.dws", a_bytes)}, unix_product_id);
  settle();
  EXPECT_TRUE(rig_.logged("[Updater] Skipping pending update of 10-qltbases because we already have this revision (1)"));
  EXPECT_TRUE(rig_.logged("[Updater] Obsolete revision of 10-qltbases: server offers 0; we have 1. Update failed."));
  EXPECT_TRUE(rig_.logged("[Updater] Update for product 20-qltunix that is not managed, ignored"));
  EXPECT_FALSE(rig_.logged("[Updater] Leaving state INACTIVE on event SNF"));
  EXPECT_FALSE(script_.has("args"));
  EXPECT_EQ(1u, stored_bases().revision);
}

TEST_F(machine_test, exit_codes_decide_success) {
  struct case_t {
    std::string exit_code;
    bool ok;
  };
  const std::vector<case_t> cases = {{"0", true},   {"60", true},  {"61", true},  {"62", true},   {"63", true},
                                     {"1", false},  {"59", false}, {"64", false}, {"kill", false}};
  start();
  rev_t revision = 1;
  rev_t held = 1;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.exit_code);
    script_.set("exit-code", c.exit_code);
    snf(++revision, {announced("a.vdb", a_bytes)});
    ASSERT_TRUE(wait_update_end(revision - 1));
    EXPECT_EQ(std::make_pair(true, c.ok), done().back());
    const product_descr_t stored = stored_bases();
    EXPECT_EQ(c.ok ? 'S' : 'F', stored.state);
    EXPECT_EQ(revision, stored.offered_revision);
    if (c.ok) held = revision;
    EXPECT_EQ(held, stored.revision) << "a failed update keeps the revision";
  }
}

TEST_F(machine_test, a_fetch_runs_the_whole_exchange) {
  start();
  script_.set("answer", "a.vdb\n\nzzz\n");
  snf(5, {announced("dir/a.vdb", a_bytes), announced("b.vdb", b_bytes)});
  ASSERT_TRUE(wait_until([&] { return link_->requests().size() == 1; }));
  const recording_link_t::request_t request = link_->requests()[0];
  EXPECT_EQ(bases_product_id, request.product);
  EXPECT_EQ(5u, request.revision);
  EXPECT_EQ(7, request.number);
  EXPECT_EQ("10", request.bitmap);
  EXPECT_EQ("--ini=/common.ini\n--mode=agent\n--lst=" + download_dir_ + "/update.lst\n--download-dir=" +
                download_dir_ + "\n",
            script_.file("args"));

  request.writer->append_impl("AA", 2);
  EXPECT_TRUE(exists(download_dir_ + "/a.vdb.tmp"));
  request.writer->append_impl("A", 1);
  request.done(true);
  ASSERT_TRUE(wait_update_end());
  EXPECT_EQ(std::make_pair(true, true), done()[0]);
  EXPECT_EQ(a_bytes, read_file(download_dir_ + "/a.vdb"));
  EXPECT_FALSE(exists(download_dir_ + "/a.vdb.tmp"));
  EXPECT_EQ(std::string("\n\0", 2), script_.file("stdin"));
  const std::string timestamp = script_.file("timestamp");
  EXPECT_FALSE(timestamp.empty());
  EXPECT_EQ(std::string::npos, timestamp.find_first_not_of("0123456789")) << timestamp;
  EXPECT_EQ("+a.vdb, " + md5_hex(a_bytes) + "\n+b.vdb, " + md5_hex(b_bytes) + "\n-engine.dll,\n+timestamp, " +
                md5_hex(timestamp) + "\n",
            script_.file("update.lst"));
  const product_descr_t stored = stored_bases();
  EXPECT_EQ('S', stored.state);
  EXPECT_EQ(5u, stored.revision);
  ASSERT_EQ(2u, stored.files.size());
  EXPECT_EQ("a.vdb", stored.files[0].name);
  EXPECT_EQ('S', link_->last_report().second.at(0).state);
  EXPECT_EQ(5u, link_->last_report().second.at(0).revision);
}

TEST_F(machine_test, answers_that_need_no_download_get_the_go_ahead_at_once) {
  struct case_t {
    std::string answer;
    std::string line;
  };
  const std::vector<case_t> cases = {
      {"\n\n", "[Updater] Updater didn't requested anything from HQ"},
      {"timestamp\n\n", "[Updater] Updater didn't requested anything from HQ"},
      {"a.vdb\ntimestamp\n\n", "[Updater] Updater requested only locally available files."},
  };
  save_file(download_dir_ + "/a.vdb", a_bytes);
  start();
  rev_t revision = 1;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.answer);
    ::unlink((script_.dir / "stdin").c_str());
    script_.set("answer", c.answer);
    snf(++revision, {announced("a.vdb", a_bytes), announced("b.vdb", b_bytes)});
    ASSERT_TRUE(wait_update_end(revision - 1));
    EXPECT_EQ(std::make_pair(true, true), done().back());
    EXPECT_EQ(std::string("\n\0", 2), script_.file("stdin"));
    EXPECT_TRUE(rig_.logged(c.line));
  }
  EXPECT_TRUE(link_->requests().empty());
}

TEST_F(machine_test, unknown_requested_names_fail_the_update_each_logged) {
  start();
  script_.set("answer", "zz.vdb\na.vdb\nyy.vdb\n\n");
  snf(2, {announced("a.vdb", a_bytes)});
  ASSERT_TRUE(wait_update_end());
  EXPECT_EQ(std::make_pair(true, false), done()[0]);
  EXPECT_TRUE(rig_.logged("[Updater] updater requested unknown file: yy.vdb"));
  EXPECT_TRUE(rig_.logged("[Updater] updater requested unknown file: zz.vdb"));
  EXPECT_TRUE(link_->requests().empty());
  EXPECT_EQ('F', stored_bases().state);
}

TEST_F(machine_test, masked_names_stay_out_of_the_list) {
  save_file(bases_dir_ + "/old.vdb", "old");
  start();
  snf(2, {announced("a.vdb", a_bytes), announced("x(dummy)", b_bytes), announced("s.dws", b_bytes)});
  ASSERT_TRUE(wait_update_end());
  EXPECT_TRUE(rig_.logged("[Updater] Skipping x(dummy)"));
  EXPECT_TRUE(rig_.logged("[Updater] Skipping s.dws"));
  const std::string list = script_.file("update.lst");
  EXPECT_EQ(0u, list.find("+a.vdb, " + md5_hex(a_bytes) + "\n-engine.dll,\n-old.vdb,\n+timestamp, ")) << list;
  const product_descr_t stored = stored_bases();
  ASSERT_EQ(1u, stored.files.size()) << "masked names are never recorded";
  EXPECT_EQ("a.vdb", stored.files[0].name);
}

TEST_F(machine_test, an_invalid_announcement_is_refused_before_the_list_is_written) {
  start();
  snf(2, {announced("a.vdb", a_bytes), {"b.vdb", 5, "not-a-digest"}});
  ASSERT_TRUE(wait_update_end());
  EXPECT_EQ(std::make_pair(true, false), done()[0]);
  EXPECT_TRUE(rig_.logged("[Updater] Invalid file in update announcement: b.vdb, not-a-digest"));
  EXPECT_FALSE(exists(download_dir_ + "/update.lst"));
  EXPECT_FALSE(script_.has("args"));
}

// A server that announces again and again while the strand is busy holds one notice a product, the last, and the
// link's read tickets of the replaced ones are let go at once.
TEST_F(machine_test, a_notice_waiting_for_the_strand_is_replaced_by_the_next_and_its_ticket_let_go) {
  start();
  counted_tickets_t tickets;
  rig_.with_workers_parked([&] {
    for (rev_t revision = 2; revision <= 4; ++revision) {
      machine_->post_snf(bases_product_id, revision, 7, refused_announcement, tickets.take());
    }
    machine_->post_force_update(update_none, tickets.take());
    EXPECT_EQ(tickets.released(), 2) << "a replaced notice still holds its ticket";
  });
  ASSERT_TRUE(wait_update_end());
  settle();
  EXPECT_EQ(rig_.count_logged("[Updater] Leaving state INACTIVE on event SNF"), 1u);
  EXPECT_EQ(stored_bases().offered_revision, 4u) << "the notice handled is not the last one";
  EXPECT_EQ(tickets.released(), 4) << "a handled event keeps its ticket";
}

// A server announcing without pause would keep a handler running back to back and the stop from the strand: the
// events still waiting for the strand when the stop begins, and those raised after, are dropped with their tickets.
TEST_F(machine_test, events_waiting_or_raised_once_the_stop_began_are_dropped_with_their_tickets) {
  start();
  counted_tickets_t tickets;
  rig_.with_workers_parked([&] {
    machine_->post_snf(bases_product_id, 2, 7, refused_announcement, tickets.take());
    machine_->post_force_update(update_none, tickets.take());
    machine_->stop();
    machine_->post_force_update(update_none, tickets.take());
    EXPECT_EQ(tickets.released(), 1) << "an event raised once the stop began is kept";
  });
  // A handler lets its ticket go only after its event was handled or dropped.
  ASSERT_TRUE(wait_until([&] { return tickets.released() == 3; }));
  EXPECT_EQ(rig_.count_logged("[Updater] Leaving state INACTIVE on event SNF"), 0u);
  EXPECT_EQ(rig_.count_logged("[Updater] Leaving state INACTIVE on event FORCE_UPDATE"), 0u);
}

TEST_F(machine_test, deadlines_kill_the_script_and_fail_the_update) {
  // The answer deadline leaves a loaded machine time to start the script that does answer at once.
  options_.answer_wait = std::chrono::milliseconds(1500);
  options_.install_wait = std::chrono::milliseconds(300);
  start();
  rev_t revision = 1;
  for (const std::string behaviour : {"sleep", "sleep-after"}) {
    SCOPED_TRACE(behaviour);
    ::unlink((script_.dir / "sleep").c_str());
    // Outlives the deadline; a killed script leaves its sleep behind that long.
    script_.set(behaviour, behaviour == "sleep" ? "5" : "2");
    snf(++revision, {announced("a.vdb", a_bytes)});
    ASSERT_TRUE(wait_update_end(revision - 1));
    EXPECT_EQ(std::make_pair(true, false), done().back());
    EXPECT_EQ('F', stored_bases().state);
    const int pid = std::stoi(script_.file("pid"));
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, std::chrono::milliseconds(1000)))
        << "the script outlived its update: " << read_file("/proc/" + std::to_string(pid) + "/stat");
  }
  EXPECT_TRUE(wait_until([&] { return rig_.count_logged("[Updater] Entering state INACTIVE on event TIMEOUT") == 2; }));
  EXPECT_TRUE(rig_.logged("[Updater] Leaving state SELECTING on event TIMEOUT"));
  EXPECT_TRUE(rig_.logged("[Updater] Leaving state UPDATING on event TIMEOUT"));
}

TEST_F(machine_test, a_failed_download_only_cleans_up) {
  start();
  script_.set("answer", "a.vdb\n\n");
  snf(2, {announced("a.vdb", a_bytes)});
  ASSERT_TRUE(wait_until([&] { return link_->requests().size() == 1; }));
  link_->requests()[0].writer->append_impl("A", 1);
  const size_t reports = link_->report_count();
  link_->requests()[0].done(false);
  ASSERT_TRUE(rig_.wait_logged("[Updater] Entering state INACTIVE on event SRS_FAIL"));
  settle();
  EXPECT_TRUE(done().empty());
  EXPECT_EQ(reports, link_->report_count());
  EXPECT_EQ(1u, stored_bases().revision);
  EXPECT_EQ('S', stored_bases().state);
  EXPECT_FALSE(exists(download_dir_ + "/a.vdb.tmp"));
}

// The server's stream does not stop with the updater: what arrives after the stop, down to the download's end,
// writes no file into the download directory.
TEST_F(machine_test, a_download_going_on_after_the_stop_leaves_no_file_behind) {
  start();
  script_.set("answer", "a.vdb\nb.vdb\n\n");
  snf(5, {announced("a.vdb", a_bytes), announced("b.vdb", b_bytes)});
  ASSERT_TRUE(wait_until([&] { return link_->requests().size() == 1; }));
  const recording_link_t::request_t request = link_->requests()[0];
  request.writer->append_impl("AA", 2);
  ASSERT_TRUE(exists(download_dir_ + "/a.vdb.tmp"));

  machine_->stop();
  EXPECT_FALSE(exists(download_dir_ + "/a.vdb.tmp"));
  request.writer->append_impl("ABB", 3);
  EXPECT_FALSE(exists(download_dir_ + "/a.vdb"));
  EXPECT_FALSE(exists(download_dir_ + "/b.vdb.tmp"));
  request.writer->append_impl("BBB", 3);
  EXPECT_FALSE(exists(download_dir_ + "/b.vdb"));
  EXPECT_FALSE(exists(download_dir_ + "/b.vdb.tmp"));
  request.done(true);
  EXPECT_FALSE(rig_.logged("[Updater] Finished downloading updated files.")) << "the stopped fetch was completed";
}

TEST_F(machine_test, a_failed_timestamp_write_sends_no_go_ahead_and_the_next_notice_is_served) {
  // Long enough for the second script to end on a loaded machine; the first waits it out for want of a go-ahead.
  options_.install_wait = std::chrono::milliseconds(1500);
  ::mkdir((download_dir_ + "/timestamp").c_str(), 0755);
  start();
  snf(2, {announced("a.vdb", a_bytes)});
  ASSERT_TRUE(wait_update_end());
  EXPECT_EQ(std::make_pair(true, false), done()[0]);
  EXPECT_TRUE(rig_.logged("[Updater] Event ERROR has no transition, ignored"));
  // The end of the update is posted from the action, before the machine logs the state it enters.
  EXPECT_TRUE(rig_.wait_logged("[Updater] Entering state INACTIVE on event TIMEOUT"));
  bool notify_line = false;
  for (const std::string& text : rig_.log->texts())
    notify_line = notify_line || text.find("[Updater] Failed to notify updater process: ") == 0;
  EXPECT_TRUE(notify_line);
  EXPECT_EQ("", script_.file("stdin"));

  ::rmdir((download_dir_ + "/timestamp").c_str());
  snf(3, {announced("a.vdb", a_bytes)});
  ASSERT_TRUE(wait_update_end(2));
  EXPECT_EQ(std::make_pair(true, true), done()[1]);
}

// A link whose product-state report holds the strand's handler until the test lets it go, as a read of a hung file
// system would.
class held_link_t : public recording_link_t {
 public:
  void send_product_states(const std::string& platform, const std::vector<product_state_t>& states) override {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    entered_ = true;
    gate_.notify_all();
    gate_.wait(lock, [this] { return released_; });
    lock.unlock();
    recording_link_t::send_product_states(platform, states);
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    return gate_.wait_for(lock, patience, [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    released_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;  // with gate_mutex_
  bool entered_ = false;          // guarded by gate_mutex_
  bool released_ = false;         // guarded by gate_mutex_
};

// The agent stops its subsystems from a handler of whichever io thread took the signal, and the other workers may
// be held elsewhere: the stop may not wait for another io thread to run its work.
TEST_F(machine_test, a_stop_from_a_handler_returns_with_no_other_io_thread) {
  boost::asio::io_service io_service;
  std::unique_ptr<boost::asio::io_service::work> work(new boost::asio::io_service::work(io_service));
  boost::shared_ptr<update_machine_t> machine =
      update_machine_t::create(io_service, nullptr, cache_, false, link_, options_);
  machine->apply(settings_);
  save_file(download_dir_ + "/a.vdb.tmp", "A");
  std::atomic<bool> returned{false};
  io_service.post([&] {
    machine->stop();
    returned = true;
  });
  std::thread only_io_thread([&] { io_service.run(); });

  const bool in_time = wait_until([&] { return returned.load(); });
  EXPECT_TRUE(in_time) << "the stop waits for an io thread that is not there";
  EXPECT_FALSE(exists(download_dir_ + "/a.vdb.tmp")) << "the stop returned before its work was done";
  while (!returned) io_service.poll();  // lends this thread to a waiting stop, so that the test can end
  work.reset();
  only_io_thread.join();
}

// A handler of the strand that never ends may not hold the agent's stop; the stop's work follows that handler.
TEST_F(machine_test, a_stop_returns_while_a_handler_holds_the_strand_and_its_work_follows_it) {
  boost::shared_ptr<held_link_t> link(new held_link_t);
  boost::shared_ptr<update_machine_t> machine =
      update_machine_t::create(rig_.agent.io_service(), nullptr, cache_, false, link, options_);
  machine->apply(settings_);
  machine->post_recollect();
  ASSERT_TRUE(link->wait_entered());
  save_file(download_dir_ + "/a.vdb.tmp", "A");

  std::future<void> stopped = std::async(std::launch::async, [&] { machine->stop(); });
  const bool in_time = stopped.wait_for(patience) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the stop waits for the handler that holds the strand";
  link->release();
  stopped.get();
  EXPECT_TRUE(wait_until([&] { return !exists(download_dir_ + "/a.vdb.tmp"); })) << "the stop's work never ran";
  EXPECT_TRUE(wait_until([&] { return machine.use_count() == 1; })) << "a handler keeps the machine";
}

}  // namespace

#pragma once

// Two application layers over the text protocol layer for the dispatch tests. Their handlers live in the units of
// dispatch_handlers/, a static library that no test names: they are found through their registration alone.
//
// journal_app_t has a default handler; plain_app_t has none, so its unknown commands reach the dummy handler.
// Handlers write what happens to them into the application's journal.

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "net2/proto/cmd_handler_base.h"
#include "net2/proto/text_protocol_layer.h"

namespace proto_test_n {

class journal_app_t : public net2::proto::app_layer_base<journal_app_t, net2::proto::text_protocol_layer> {
 public:
  static boost::shared_ptr<journal_app_t> create(const boost::shared_ptr<net2::proto::text_protocol_layer>& down);

  void note(access_tag_t, const std::string& line) { add(line); }
  // Parses a command text as if received, from inside a handler.
  void inject(access_tag_t, const std::string& text) { down_layer_->inject_cmd(text); }
  size_t handler_count(access_tag_t) { return stack_size(); }
  std::vector<boost::shared_ptr<net2::proto::progress_watcher_iface>> watchers(access_tag_t) const {
    return watchers_;
  }

  // For the test.
  std::vector<std::string> journal() const {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    return journal_;
  }
  size_t stack_size() {
    const boost::lock_guard<boost::recursive_mutex> lock(handlers_mutex_);
    return handlers_.size();
  }
  // Given to every handler of a command with a body; set before any command arrives.
  std::vector<boost::shared_ptr<net2::proto::progress_watcher_iface>> watchers_;

  explicit journal_app_t(const boost::shared_ptr<net2::proto::text_protocol_layer>& down) : app_layer_base(down) {}
  // Handlers still in progress write into the journal as they go, so they go while it exists.
  ~journal_app_t() { on_disconnected(); }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    journal_.push_back(line);
  }

  mutable std::mutex journal_mutex_;
  std::vector<std::string> journal_;  // guarded by journal_mutex_
};

class plain_app_t : public net2::proto::app_layer_base<plain_app_t, net2::proto::text_protocol_layer> {
 public:
  static boost::shared_ptr<plain_app_t> create(const boost::shared_ptr<net2::proto::text_protocol_layer>& down);
  explicit plain_app_t(const boost::shared_ptr<net2::proto::text_protocol_layer>& down) : app_layer_base(down) {}

  int executed = 0;
};

}  // namespace proto_test_n

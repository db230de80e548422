#pragma once

// Commands for the client's tests whose completions record the outcome they are told, under a name the test gives.

#include <boost/make_shared.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net2/proto/a2s/async_cmd.h"
#include "net2/proto/cmd_builder.h"

namespace client_test_n {

// A command written as its name alone.
class named_cmd_t : public net2::proto::a2s::completed_async_cmd {
 public:
  named_cmd_t(std::string name, bool waits, net2::proto::a2s::completion_t completion)
      : completed_async_cmd("test", std::move(completion)), name_(std::move(name)), waits_(waits) {}
  net2::request_queue build() override { return net2::proto::cmd_builder(name_.c_str(), false).get(); }
  bool waits_for_reply() override { return waits_; }

 private:
  std::string name_;
  bool waits_;
};

class outcomes_t {
 public:
  // A completion that records under the name.
  net2::proto::a2s::completion_t completion(const std::string& name) {
    return [this, name](net2::proto::a2s::cmd_outcome outcome) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_[name].push_back(outcome);
    };
  }
  boost::shared_ptr<net2::proto::a2s::async_cmd> make(const std::string& name, bool waits) {
    return boost::make_shared<named_cmd_t>(name, waits, completion(name));
  }
  std::vector<net2::proto::a2s::cmd_outcome> of(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seen_.find(name);
    return it == seen_.end() ? std::vector<net2::proto::a2s::cmd_outcome>() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<net2::proto::a2s::cmd_outcome>> seen_;  // guarded by mutex_
};

}  // namespace client_test_n

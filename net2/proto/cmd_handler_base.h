#pragma once

// Dispatch of parsed commands to one handler object per command.
//
// An application class T derives app_layer_base<T, DownLayer>; each command kind it understands is a handler class
// derived from cmd_handler_base<Handler, T, DefaultHandler> that names its command and defines impl_execute:
//
//   class cmd_ping : public net2::proto::cmd_handler_base<cmd_ping, session_t, false> {
//    public:
//     static const char* command_name() { return "PING"; }
//    private:
//     void impl_execute() override;
//   };
//
// The handler class registers itself by name before main (sys::static_xtor), from the translation unit that
// defines it. A static library of handlers must therefore be linked whole (an object library, or WHOLE_ARCHIVE):
// no program names the handlers, so the linker would otherwise drop their units.
//
// For each command the down layer announces: its header creates the handler registered under the exact,
// case-sensitive name (else the default handler, else a dummy one that reports "unknown command <name>" as a
// violation once the command has fully arrived) and parses it; each body piece reaches it; the complete command
// executes it; then it is destroyed. A handler that throws from parse, body_piece_arrived or execute is destroyed
// at once and the error goes on to the down layer (a text_protocol_error becomes a violation there). A
// disconnection destroys every handler in progress unexecuted.
//
// Threads: the slots run on the thread the down layer notifies from, each holding the handler-stack lock for its
// whole run. The lock is re-entrant for its holder, so a command injected from inside a handler is dispatched,
// executed and removed before the outer handler call returns. The registry is written only before main.

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kern/callstack.h"

namespace sys {

// Registers Registrar before main: the static member s_helper runs Registrar::register_class during the static
// initialisation of the unit that instantiates it. Naming s_helper as a template argument in the class makes
// every instantiation of the class instantiate it too.
template <class Registrar, class Tag>
class static_xtor {
 public:
  virtual ~static_xtor() = default;

 private:
  struct helper_t {
    helper_t() { Registrar::register_class(); }
  };
  template <helper_t&>
  struct user_t {};
  static helper_t s_helper;
  typedef user_t<s_helper> force_instantiation_t;
};

template <class Registrar, class Tag>
typename static_xtor<Registrar, Tag>::helper_t static_xtor<Registrar, Tag>::s_helper;

}  // namespace sys

namespace net2 {
namespace proto {

typedef boost::iterator_range<char*> ch_ptr_rng;

// Cuts a received parameter text at runs of blanks and decodes each token (kern's dequote_string); an empty text
// gives no parameter. The decoder's quoted_format_exception goes on to the caller.
std::vector<std::string> split_and_dequote_params(const ch_ptr_rng& params);

// The rate reported for a body: bytes received per whole second elapsed; 0 within the first second.
size_t body_rate(size_t received, int64_t elapsed_seconds);

// Told of a body's progress by the handler that receives it.
class progress_watcher_iface {
 public:
  virtual ~progress_watcher_iface() = default;
  virtual void set_total_size(size_t) {}
  virtual void set_speed(size_t) {}
};

class cmd_handler_iface {
 public:
  virtual ~cmd_handler_iface() = default;
  virtual void parse(uint32_t seq_num, const std::string& name, boost::optional<unsigned int> body_size,
                     const ch_ptr_rng& params) = 0;
  // Announced body length, body bytes received so far.
  virtual void body_piece_arrived(size_t expected, size_t received) = 0;
  // Takes the body over (swaps it out of the caller's vector).
  virtual void execute(std::vector<char>& body) = 0;
};

template <class Handler, class AppLayer, bool DefaultHandler>
class cmd_handler_base;

template <class T, class DownLayer>
class app_layer_base : public boost::enable_shared_from_this<T> {
 public:
  typedef cmd_handler_iface* (*handler_ctor_t)(T*);

  // The 32-bit combining step, a few instructions a byte: a name is hashed once for every received command.
  struct cmd_name_hash {
    size_t operator()(const char* name) const {
      uint32_t seed = 0;
      for (; *name != '\0'; ++name) {
        const uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*name)));
        seed ^= (seed << 6) + (seed >> 2) + 0x9e3779b9u + byte;
      }
      return seed;
    }
  };
  struct cmd_name_eq {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
  };
  typedef boost::unordered_map<const char*, handler_ctor_t, cmd_name_hash, cmd_name_eq> registry_t;

  // Only handlers make it: operations of the application class meant for them alone take one first.
  class access_tag_t {
    template <class, class, bool>
    friend class cmd_handler_base;
    access_tag_t() = default;
  };

  explicit app_layer_base(const boost::shared_ptr<DownLayer>& down) : down_layer_(down) {}
  ~app_layer_base() = default;
  app_layer_base(const app_layer_base&) = delete;
  app_layer_base& operator=(const app_layer_base&) = delete;

  // Wires the down layer's notifications to the slots, each tracking this object, so that a down layer kept alive
  // elsewhere drops them instead of calling into a destroyed object; then T::derived_postconstruct, whose own slots
  // thus run after these. Needs this object to be owned by a shared pointer already.
  void postconstruct() {
    const boost::weak_ptr<T> self = this->shared_from_this();
    connect_tracked(down_layer_->sig_header_arrived, self,
                    boost::bind(&app_layer_base::on_header_arrived, this, boost::placeholders::_1,
                                boost::placeholders::_2, boost::placeholders::_3, boost::placeholders::_4));
    connect_tracked(down_layer_->sig_body_piece_arrived, self,
                    boost::bind(&app_layer_base::on_body_piece_arrived, this, boost::placeholders::_1,
                                boost::placeholders::_2));
    connect_tracked(down_layer_->sig_all_arrived, self,
                    boost::bind(&app_layer_base::on_all_arrived, this, boost::placeholders::_1,
                                boost::placeholders::_2, boost::placeholders::_3, boost::placeholders::_4,
                                boost::placeholders::_5));
    connect_tracked(down_layer_->sig_disconnected, self, boost::bind(&app_layer_base::on_disconnected, this));
    static_cast<T*>(this)->derived_postconstruct();
  }

  template <class Signal, class Call>
  static void connect_tracked(Signal& signal, const boost::weak_ptr<T>& self, const Call& call) {
    signal.connect(typename Signal::slot_type(call).track(self));
  }

  void on_header_arrived(uint32_t seq_num, const std::string& name, boost::optional<unsigned int> body_size,
                         const ch_ptr_rng& params) {
    KERN_CATCH_POINT();
    const handler_ctor_t ctor = find_ctor(name);
    const boost::lock_guard<boost::recursive_mutex> lock(handlers_mutex_);
    cmd_handler_iface* handler =
        ctor != nullptr ? ctor(static_cast<T*>(this)) : new dummy_cmd_handler(down_layer_);
    if (handler == nullptr) throw std::logic_error("command handler factory returned no handler for " + name);
    handlers_.push_back(handler);
    try {
      handler->parse(seq_num, name, body_size, params);
    } catch (...) {
      handlers_.pop_back();
      throw;
    }
  }

  // A piece or a completion with no handler belongs to a command whose parse failed: nothing is left to tell.
  void on_body_piece_arrived(size_t expected, size_t received) {
    KERN_CATCH_POINT();
    const boost::lock_guard<boost::recursive_mutex> lock(handlers_mutex_);
    if (handlers_.empty()) return;
    try {
      handlers_.back().body_piece_arrived(expected, received);
    } catch (...) {
      handlers_.pop_back();
      throw;
    }
  }

  void on_all_arrived(uint32_t, const std::string&, boost::optional<unsigned int>, const ch_ptr_rng&,
                      std::vector<char>& body) {
    KERN_CATCH_POINT();
    const boost::lock_guard<boost::recursive_mutex> lock(handlers_mutex_);
    if (handlers_.empty()) return;
    cmd_handler_iface* const handler = &handlers_.back();
    running_.push_back(handler);
    struct finish_t {
      app_layer_base& app;
      cmd_handler_iface* handler;
      ~finish_t() {
        app.running_.pop_back();
        if (!app.handlers_.empty() && &app.handlers_.back() == handler) {
          app.handlers_.pop_back();
        } else {
          delete handler;
        }
      }
    } finish{*this, handler};
    handler->execute(body);
  }

  // A handler that is running (the disconnection is reported from inside its execute, when a send it makes fails
  // at once or it closes the connection itself) leaves the stack but lives until its run ends.
  void on_disconnected() {
    KERN_CATCH_POINT();
    const boost::lock_guard<boost::recursive_mutex> lock(handlers_mutex_);
    for (cmd_handler_iface* running : running_) {
      for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
        if (&*it != running) continue;
        handlers_.release(it).release();
        break;
      }
    }
    handlers_.clear();
  }

  static registry_t& get_handler_ctors() {
    static registry_t constructors;
    return constructors;
  }
  static handler_ctor_t& unknown_handler_ctor() {
    static handler_ctor_t ctor = nullptr;
    return ctor;
  }

  // Hook for T's own wiring; T hides it with its own.
  void derived_postconstruct() {}

 protected:
  // The handler of a command that has neither a handler nor a default handler.
  class dummy_cmd_handler : public cmd_handler_iface {
   public:
    explicit dummy_cmd_handler(const boost::shared_ptr<DownLayer>& down) : down_(down) {}
    void parse(uint32_t, const std::string& name, boost::optional<unsigned int>, const ch_ptr_rng&) override {
      name_ = name;
    }
    void body_piece_arrived(size_t, size_t) override {}
    void execute(std::vector<char>&) override {
      KERN_CATCH_POINT();
      down_->sig_violation(("unknown command " + name_).c_str());
    }

   private:
    boost::shared_ptr<DownLayer> down_;
    std::string name_;
  };

  // Lock order: handlers_mutex_ before anything the down layer locks from inside a handler.
  boost::shared_ptr<DownLayer> down_layer_;
  boost::ptr_vector<cmd_handler_iface> handlers_;  // guarded by handlers_mutex_
  // The handlers whose execute is on the stack of the lock's holder, innermost last.
  std::vector<cmd_handler_iface*> running_;  // guarded by handlers_mutex_
  boost::recursive_mutex handlers_mutex_;

 private:
  static handler_ctor_t find_ctor(const std::string& name) {
    const registry_t& registry = get_handler_ctors();
    const typename registry_t::const_iterator found = registry.find(name.c_str());
    return found != registry.end() ? found->second : unknown_handler_ctor();
  }
};

template <class Handler, class AppLayer, bool DefaultHandler>
class cmd_handler_base : public cmd_handler_iface,
                         sys::static_xtor<cmd_handler_base<Handler, AppLayer, DefaultHandler>,
                                          cmd_handler_base<Handler, AppLayer, DefaultHandler>> {
 public:
  typedef typename AppLayer::access_tag_t access_tag_t;

  static cmd_handler_iface* create(AppLayer* app) {
    KERN_CATCH_POINT();
    Handler* handler = new Handler();
    static_cast<cmd_handler_base*>(handler)->app_ = app;
    return handler;
  }

  // Registration before main: under the handler's name, or as the application's default handler.
  static void register_class() {
    if constexpr (DefaultHandler) {
      AppLayer::unknown_handler_ctor() = &create;
    } else {
      AppLayer::get_handler_ctors()[Handler::command_name()] = &create;
    }
  }

  void parse(uint32_t seq_num, const std::string& name, boost::optional<unsigned int> body_size,
             const ch_ptr_rng& params) override {
    KERN_CATCH_POINT();
    seq_num_ = seq_num;
    has_body_size_ = static_cast<bool>(body_size);
    body_size_ = body_size ? *body_size : 0;
    params_ = params;
    if constexpr (DefaultHandler) cmd_name_ = name;
    impl_parse();
    if (has_body_size_) start_time_ = std::chrono::steady_clock::now();
  }

  void body_piece_arrived(size_t expected, size_t received) override {
    KERN_CATCH_POINT();
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time_).count();
    const size_t rate = body_rate(received, elapsed);
    impl_body_piece_arrived(expected, received, rate);
    for (const boost::shared_ptr<progress_watcher_iface>& watcher : watchers_) {
      watcher->set_total_size(received);
      watcher->set_speed(rate);
    }
  }

  void execute(std::vector<char>& body) override {
    KERN_CATCH_POINT();
    body_.swap(body);
    impl_execute();
  }

 protected:
  cmd_handler_base() = default;

  virtual void impl_parse() {}
  virtual void impl_body_piece_arrived(size_t, size_t, size_t) {}
  virtual void impl_execute() = 0;

  // A fresh tag for each call of an operation meant for handlers.
  static access_tag_t tag() { return access_tag_t(); }

  uint32_t seq_num_ = 0;
  // Only the default handler keeps the name.
  std::string cmd_name_;
  bool has_body_size_ = false;
  uint32_t body_size_ = 0;
  // Points into the down layer's receive buffer; valid until the command's execute has returned.
  ch_ptr_rng params_;
  std::vector<char> body_;
  std::vector<boost::shared_ptr<progress_watcher_iface>> watchers_;
  AppLayer* app_ = nullptr;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace proto
}  // namespace net2

#pragma once

// The runtime-subsystem framework: every long-lived component of the agent is a subsystem_t, made by a factory that
// receives the agent, owned by the agent through intrusive references, and driven through four steps in creation
// order: init (wiring, once), configure (at start and at every reload), stop (once per start), destruction.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

class config_t;
class agent_t;

// Intrusive reference count; the release that reaches 0 deletes through the virtual destructor. Factories return
// objects with count 0; raw pointers do not count. A copy starts with its own count of 0.
class ref_counted_t {
 public:
  virtual ~ref_counted_t() = default;

 protected:
  ref_counted_t() = default;
  ref_counted_t(const ref_counted_t&) {}
  ref_counted_t& operator=(const ref_counted_t&) { return *this; }

 private:
  friend void intrusive_ptr_add_ref(const ref_counted_t* object);
  friend void intrusive_ptr_release(const ref_counted_t* object);

  mutable std::atomic<int32_t> ref_count_{0};
};

inline void intrusive_ptr_add_ref(const ref_counted_t* object) {
  object->ref_count_.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(const ref_counted_t* object) {
  if (object->ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// The contract of the four steps (who calls them, on which thread) is the agent's; see agent.h.
class subsystem_t : private boost::noncopyable, public ref_counted_t {
 public:
  // The display name, used in the agent's log lines and error texts; callable from any thread.
  virtual const char* name() const = 0;
  // Looks up peers through the agent's holders (a peer the run mode did not create is null); reads no configuration.
  virtual void init() {}
  // Ends the subsystem's own activity so that the event loop can run out of work.
  virtual void stop() {}
  // The process is about to end around a thread that does not return (a read of a hung file system), with no
  // destructor run: undoes at once what would outlive the process (its child processes, the files that name it).
  // Called from any thread, possibly beside a stop or a configure that does not return, so it takes no lock that
  // such a thread may hold for long and throws nothing.
  virtual void end_forced() noexcept {}
  // Applies the configuration, replacing what an earlier call applied; throws a std::exception saying why it failed.
  virtual void configure(const config_t& config) = 0;

  // Set by the agent after a successful configure, cleared when it stops the subsystem. A configure can tell its
  // first call (false) from a reload (true).
  bool is_started() const { return started_; }
  void set_started(bool started) { started_ = started; }

 private:
  bool started_ = false;
};

typedef boost::intrusive_ptr<subsystem_t> subsystem_ptr_t;

inline const char* subsystem_name_of(const char* name) { return name; }
inline const char* subsystem_name_of(const char (*name)[]) { return *name; }
template <std::size_t N>
const char* subsystem_name_of(const char (*name)[N]) {
  return *name;
}

// Supplies name() from a name constant with external linkage: class cache_t : public subsystem_base_t<&cache_name>.
template <auto Name>
class subsystem_base_t : public subsystem_t {
 public:
  const char* name() const override { return subsystem_name_of(Name); }
};

// One typed field of the agent per subsystem interface: a raw pointer, null when the run mode did not create that
// subsystem. The owning reference is the agent's subsystem list.
template <class T>
class subsys_holder {
 public:
  T* subsys() const { return subsys_; }

 private:
  friend class agent_t;
  void set_subsys(T* subsys) { subsys_ = subsys; }

  T* subsys_ = nullptr;
};

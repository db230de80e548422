#pragma once

// Runs one pool's maintain loop on a thread of its own, from the constructor until the loop ends; the destructor
// joins. The owner tells the loop to stop before it destroys this object, never from the maintain thread itself.

#include <boost/noncopyable.hpp>
#include <boost/thread/thread.hpp>
#include <string>

namespace quelt {
namespace ipc {

class QuIfMaintainedPool {
 public:
  virtual void Maintain() = 0;
  virtual ~QuIfMaintainedPool();
};

class QuMaintainThread : private boost::noncopyable {
 public:
  // QuParameterError for a null pool, QuException when the thread cannot be started.
  QuMaintainThread(QuIfMaintainedPool* pool, const std::string& name);
  virtual ~QuMaintainThread();

 protected:
  // The thread's function. QuThreadCanceled is the normal end; any other error is logged at FATAL and ends only
  // this thread, never the process.
  virtual void run();

 private:
  QuIfMaintainedPool* m_pool;  // not owned
  boost::thread m_thread;
  std::string m_name;
};

}  // namespace ipc
}  // namespace quelt

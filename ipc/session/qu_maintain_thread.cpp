/*
 * Gives a pool's Maintain loop its own thread and keeps the loop's exceptions inside it. The
 * constructor either returns with the thread running or throws, and the destructor waits for
 * Maintain to end without asking it to.
 */
#include "ipc/session/qu_maintain_thread.h"

#include "ipc/qu_exception.h"
#include "ipc/session/qu_log_if.h"

namespace quelt {
namespace ipc {

QuIfMaintainedPool::~QuIfMaintainedPool() = default;

QuMaintainThread::QuMaintainThread(QuIfMaintainedPool* pool, const std::string& name) : m_pool(pool), m_name(name) {
  if (m_pool == nullptr) {
    LogIf(LogClass::kFatal, [&] { return m_name + " MaintainThread::ctor - maintained pool doesn't specified"; });
    throw base::QuParameterError("MaintainThread::ctor", "PoolManager");
  }
  try {
    // Started in the body, not in the initializer list: m_thread is declared before m_name, which
    // run() reads, so an earlier start could use the name before it is built.
    m_thread = boost::thread([this] { run(); });
  } catch (const boost::thread_resource_error&) {
  }
  if (m_thread.joinable()) return;
  LogIf(LogClass::kFatal, [&] { return m_name + " MaintainThread::ctor - cannot create thread"; });
  throw base::QuException("MaintainThread::ctor - cannot create thread");
}

QuMaintainThread::~QuMaintainThread() {
  if (m_thread.joinable()) m_thread.join();
}

void QuMaintainThread::run() {
  try {
    m_pool->Maintain();
  } catch (const base::QuThreadCanceled&) {
    LogIf(LogClass::kDebug, [] { return std::string("QuMaintainThread: catch stop thread"); });
  } catch (const std::exception& error) {
    LogIf(LogClass::kFatal, [&] { return m_name + " MaintainThread::run exception(" + error.what() + ")"; });
  } catch (...) {
    LogIf(LogClass::kFatal, [&] { return m_name + " MaintainThread::run exception(unknown)"; });
  }
}

}  // namespace ipc
}  // namespace quelt

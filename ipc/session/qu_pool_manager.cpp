#include "ipc/session/qu_pool_manager.h"

#include <chrono>

#include "ipc/qu_exception.h"

namespace quelt {
namespace ipc {

QuIfConnectionHandler::~QuIfConnectionHandler() = default;

QuIfPoolManager::~QuIfPoolManager() = default;

void RefCounter::Enter() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (m_cancelled) throw base::QuThreadCanceled("RefCounter");
  ++m_count;
}

void RefCounter::Leave() {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_count > 0) --m_count;
  }
  m_condition.notify_all();
}

void RefCounter::Reset() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_count = 0;
  m_cancelled = false;
}

void RefCounter::ClearCancel() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_cancelled = false;
}

void RefCounter::Drain() {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_cancelled = true;
  m_condition.wait(lock, [this] { return m_count == 0; });
}

bool RefCounter::TimedDrain(const base::QuDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_cancelled = true;
  const int millis = deadline.TimeLeft().AsUnit(base::QuTimeout::kMilliseconds);
  if (millis < 0) {
    m_condition.wait(lock, [this] { return m_count == 0; });
    return true;
  }
  return m_condition.wait_for(lock, std::chrono::milliseconds(millis), [this] { return m_count == 0; });
}

int RefCounter::Count() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_count;
}

}  // namespace ipc
}  // namespace quelt

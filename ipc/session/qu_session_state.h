#pragma once

// The five stages of a session's life. A state holds no data: it decides which operations of the session's pool
// manager run and which state the session enters next. One prototype of each lives in the process-wide table
// (States); a session points at one of them and every operation works on a fresh Clone, so that a state change by
// one thread never disturbs an operation another thread is running. States take no lock and log nothing.

#include <pthread.h>

#include <string>
#include <vector>

#include "ipc/session/qu_conn_settings.h"
#include "ipc/session/qu_pool_manager.h"

namespace quelt {
namespace ipc {

class QuSession;

class QuSessionState {
 public:
  virtual ~QuSessionState();
  virtual QuSessionState* Clone() const = 0;
  virtual void Open(QuSession& session, const std::string& spec, const ConnSettings& settings);
  virtual void Open(QuSession& session, const std::vector<std::string>& specs, const ConnSettings& settings);
  virtual void Close(QuSession& session);
  virtual void Pause(QuSession& session);
  virtual void Resume(QuSession& session);
  virtual void Destroy(QuSession& session);
  virtual bool CancelThread(QuSession& session, pthread_t thread);
  // The base refuses: "<Name>: A session state doesn't allows to aquire connections".
  virtual QuConnection AquireConnection(QuSession& session, const base::QuDeadline& deadline);
  virtual void ReleaseConnection(QuSession& session, const QuConnection& connection);
  virtual void SetConnectionHandler(QuSession& session, QuIfConnectionHandler* handler);
  virtual std::string Name() const;
};

class QuInitialSessionState : public QuSessionState {
 public:
  QuSessionState* Clone() const override { return new QuInitialSessionState; }
  void Open(QuSession& session, const std::string& spec, const ConnSettings& settings) override;
  void Open(QuSession& session, const std::vector<std::string>& specs, const ConnSettings& settings) override;
  void Destroy(QuSession& session) override;
  std::string Name() const override { return "Initial State"; }
};

class QuOpenedSessionState : public QuSessionState {
 public:
  QuSessionState* Clone() const override { return new QuOpenedSessionState; }
  void Open(QuSession& session, const std::string& spec, const ConnSettings& settings) override;
  void Open(QuSession& session, const std::vector<std::string>& specs, const ConnSettings& settings) override;
  void Close(QuSession& session) override;
  void Pause(QuSession& session) override;
  void Destroy(QuSession& session) override;
  bool CancelThread(QuSession& session, pthread_t thread) override;
  QuConnection AquireConnection(QuSession& session, const base::QuDeadline& deadline) override;
  void ReleaseConnection(QuSession& session, const QuConnection& connection) override;
  std::string Name() const override { return "Opened State"; }
};

class QuSuspendedSessionState : public QuSessionState {
 public:
  QuSessionState* Clone() const override { return new QuSuspendedSessionState; }
  void Open(QuSession& session, const std::string& spec, const ConnSettings& settings) override;
  void Open(QuSession& session, const std::vector<std::string>& specs, const ConnSettings& settings) override;
  void Close(QuSession& session) override;
  void Resume(QuSession& session) override;
  void Destroy(QuSession& session) override;
  bool CancelThread(QuSession& session, pthread_t thread) override;
  QuConnection AquireConnection(QuSession& session, const base::QuDeadline& deadline) override;
  void ReleaseConnection(QuSession& session, const QuConnection& connection) override;
  std::string Name() const override { return "Suspended State"; }
};

class QuClosedSessionState : public QuSessionState {
 public:
  QuSessionState* Clone() const override { return new QuClosedSessionState; }
  void Open(QuSession& session, const std::string& spec, const ConnSettings& settings) override;
  void Open(QuSession& session, const std::vector<std::string>& specs, const ConnSettings& settings) override;
  void Destroy(QuSession& session) override;
  QuConnection AquireConnection(QuSession& session, const base::QuDeadline& deadline) override;
  void ReleaseConnection(QuSession& session, const QuConnection& connection) override;
  std::string Name() const override { return "Closed State"; }
};

// Every operation but Clone and Name raises QuSessionDestroyed ("TerminalSessionState...").
class QuTerminalSessionState : public QuSessionState {
 public:
  QuSessionState* Clone() const override { return new QuTerminalSessionState; }
  void Open(QuSession& session, const std::string& spec, const ConnSettings& settings) override;
  void Open(QuSession& session, const std::vector<std::string>& specs, const ConnSettings& settings) override;
  void Close(QuSession& session) override;
  void Pause(QuSession& session) override;
  void Resume(QuSession& session) override;
  void Destroy(QuSession& session) override;
  bool CancelThread(QuSession& session, pthread_t thread) override;
  QuConnection AquireConnection(QuSession& session, const base::QuDeadline& deadline) override;
  void ReleaseConnection(QuSession& session, const QuConnection& connection) override;
  void SetConnectionHandler(QuSession& session, QuIfConnectionHandler* handler) override;
  std::string Name() const override { return "Terminal State"; }
};

// The prototypes, made once and never changed or destroyed.
struct QuSessionStateTable {
  QuSessionStateTable();
  QuSessionState* initial;
  QuSessionState* opened;
  QuSessionState* closed;
  QuSessionState* suspended;
  QuSessionState* terminal;
};

extern QuSessionStateTable* const States;

}  // namespace ipc
}  // namespace quelt

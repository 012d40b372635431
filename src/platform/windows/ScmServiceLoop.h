#pragma once

#include <mutex>
#include <string>

#include "platform/ServiceLoop.h"
#include "platform/windows/LoopbackSignal.h"
#include "platform/windows/TickClock.h"
#include "platform/windows/WinError.h"

namespace qm::platform {

// The main loop of an agent as a Windows service. StartServiceCtrlDispatcherW runs on a thread of
// its own; its service main reports START_PENDING (with a checkpoint and a wait hint), lets the
// calling thread run the handlers, and reports SERVICE_STOPPED once they are done, so that every
// handler runs on the caller's thread as the interface asks. A stop or shutdown control reports
// STOP_PENDING and ends the wait at once; a pass that is running is cut short through
// stopRequestSocket. SERVICE_CONTROL_PARAMCHANGE is the reload request. Started from a console
// (not by the SCM), the loop runs in the console until Ctrl+C or Ctrl+Break.
class ScmServiceLoop : public ServiceLoop {
 public:
  // Detect: as the SCM started the process, else in the console. Console: in the console without
  // asking the SCM (Wine takes seconds to refuse a dispatcher outside a service).
  enum class Host { Detect, Console };

  explicit ScmServiceLoop(std::string serviceName, Host host = Host::Detect);
  ~ScmServiceLoop() override;
  ScmServiceLoop(const ScmServiceLoop&) = delete;
  ScmServiceLoop& operator=(const ScmServiceLoop&) = delete;

  void run(const Handlers& handlers) override;

  // A loopback socket that becomes readable when a stop is requested: curl's waits watch it (they
  // can wait on sockets only). Stays the loop's.
  int stopRequestSocket() const { return stopSignal_.descriptor(); }
  // The event that a stop request sets.
  HANDLE stopRequestEvent() const { return stopEvent_.get(); }
  // Whether run() found itself started by the SCM (false: a console run). Valid after start.
  bool startedByScm() const { return startedByScm_; }

  // Asks the running loop to stop, as the SCM's stop control does.
  void requestStop();
  // Asks the running loop to read its settings again, as SERVICE_CONTROL_PARAMCHANGE does.
  void requestReload();

 private:
  static void WINAPI serviceMain(DWORD argc, wchar_t** argv);
  static DWORD WINAPI controlHandler(DWORD control, DWORD type, void* data, void* context);
  static BOOL WINAPI consoleHandler(DWORD type);
  void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0);
  void runHandlers(const Handlers& handlers);

  std::wstring name_;
  Host host_;
  TickClock clock_;
  UniqueHandle stopEvent_;
  UniqueHandle reloadEvent_;
  UniqueHandle serviceReady_;  // the service main has registered and waits for the loop
  UniqueHandle loopDone_;      // the handlers have finished; the service main may report STOPPED
  LoopbackSignal stopSignal_;
  std::mutex statusMutex_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  SERVICE_STATUS status_{};
  bool startedByScm_ = false;
  DWORD exitCode_ = NO_ERROR;
};

}  // namespace qm::platform

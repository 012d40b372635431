/*
 * Runs the service's handlers on the calling thread while a separate dispatcher thread talks to
 * the SCM. run() claims the process-wide runningLoop and starts the dispatcher. It then waits on
 * serviceReady_ until serviceMain has registered its control handler, or until the dispatcher has
 * failed. The SCM's controls arrive on the dispatcher thread and become events that runHandlers
 * waits on. When the handlers end, loopDone_ releases serviceMain to report SERVICE_STOPPED with
 * exitCode_; in a console run, console control events set the same stop event.
 */
#include "platform/windows/ScmServiceLoop.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

namespace qm::platform {
namespace {

// The SCM's callbacks carry no context of ours; one service per process.
std::atomic<ScmServiceLoop*> runningLoop{nullptr};

// How long the SCM should wait between checkpoints of a start or a stop before it gives up.
constexpr DWORD kStartWaitHint = 30000;
// Sent with each STOP_PENDING: both when the stop control arrives and when the handlers start to
// stop.
constexpr DWORD kStopWaitHint = 10000;

}  // namespace

// The stop, ready and done events are manual-reset and stay set once set. The reload event resets
// as a wait takes it, so requests made before one wait merge into a single reload.
ScmServiceLoop::ScmServiceLoop(std::string serviceName, Host host)
    : name_(wideText(serviceName)),
      host_(host),
      stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      reloadEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      serviceReady_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      loopDone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!stopEvent_ || !reloadEvent_ || !serviceReady_ || !loopDone_)
    throwWindowsError(::GetLastError(), "Cannot create the service's events");
  if (stopSignal_.descriptor() < 0)
    throwWindowsError(stopSignal_.failure(), "Cannot create the stop signal's socket");
}

ScmServiceLoop::~ScmServiceLoop() = default;

// Sets the event that runHandlers waits on and raises the socket for waits that can only watch
// sockets. The event stays set, so a stop requested before the loop waits still ends it at its
// first wait.
void ScmServiceLoop::requestStop() {
  ::SetEvent(stopEvent_.get());
  stopSignal_.raise();
}

void ScmServiceLoop::requestReload() { ::SetEvent(reloadEvent_.get()); }

// Does nothing until serviceMain has a status handle, so a console run reports nothing.
void ScmServiceLoop::report(DWORD state, DWORD exitCode, DWORD waitHint) {
  // status_ is written from the dispatcher thread (controls, serviceMain) and from the caller's
  // thread.
  const std::lock_guard lock(statusMutex_);
  if (statusHandle_ == nullptr) return;
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  if (state != status_.dwCurrentState) status_.dwCheckPoint = 0;
  status_.dwCurrentState = state;
  status_.dwWin32ExitCode = exitCode;
  status_.dwWaitHint = waitHint;
  // Controls are taken only while running; a pending state counts its checkpoints up.
  status_.dwControlsAccepted =
      state == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  // Checkpoints count the reports of one pending state. The first START_PENDING goes out with
  // checkpoint 1. STOP_PENDING from the control handler and then from runHandlers goes out as 1
  // and then 2. Any other state sends 0.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    ++status_.dwCheckPoint;
  else
    status_.dwCheckPoint = 0;
  ::SetServiceStatus(statusHandle_, &status_);
}

// Runs on the dispatcher thread, with the loop passed at registration as its context. STOP_PENDING
// is reported before the stop is requested, so the SCM sees the stop taken at once. INTERROGATE
// needs nothing beyond success, and other controls are refused.
DWORD WINAPI ScmServiceLoop::controlHandler(DWORD control, DWORD, void*, void* context) {
  auto* loop = static_cast<ScmServiceLoop*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      loop->report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHint);
      loop->requestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      loop->requestReload();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

BOOL WINAPI ScmServiceLoop::consoleHandler(DWORD type) {
  // Other console events, such as logoff or system shutdown, are left to the next handler.
  // Returning TRUE marks Ctrl+C, Ctrl+Break and close as handled here.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  if (ScmServiceLoop* loop = runningLoop.load()) loop->requestStop();
  return TRUE;
}

// The SCM gives serviceMain no context, so it finds the loop through runningLoop. It stays inside
// until loopDone_ is set, because SERVICE_STOPPED must follow the end of the handlers.
void WINAPI ScmServiceLoop::serviceMain(DWORD, wchar_t**) {
  ScmServiceLoop* loop = runningLoop.load();
  if (loop == nullptr) return;
  {
    const std::lock_guard lock(loop->statusMutex_);
    loop->statusHandle_ =
        ::RegisterServiceCtrlHandlerExW(loop->name_.c_str(), &ScmServiceLoop::controlHandler, loop);
  }
  // The stop event set with a nonzero exitCode_ makes runHandlers throw before it starts any
  // handler.
  if (loop->statusHandle_ == nullptr) {
    // Without a status handle the SCM cannot be told anything; the caller runs nothing.
    loop->exitCode_ = ::GetLastError();
    ::SetEvent(loop->stopEvent_.get());
    ::SetEvent(loop->serviceReady_.get());
    return;
  }
  // serviceReady_ is set only after START_PENDING has gone out, so run() never goes on before the
  // SCM has a status.
  loop->report(SERVICE_START_PENDING, NO_ERROR, kStartWaitHint);
  ::SetEvent(loop->serviceReady_.get());
  ::WaitForSingleObject(loop->loopDone_.get(), INFINITE);
  // ERROR_SERVICE_SPECIFIC_ERROR would need a code of its own; a failed start or stop is 1064
  // ("An exception occurred in the service when handling the control request").
  loop->report(SERVICE_STOPPED, loop->exitCode_);
}

void ScmServiceLoop::run(const Handlers& handlers) {
  ScmServiceLoop* expected = nullptr;
  // Only one loop can register. serviceMain and consoleHandler reach the loop only through
  // runningLoop.
  if (!runningLoop.compare_exchange_strong(expected, this))
    throw std::logic_error("Only one service loop runs in a process");
  // Clears runningLoop on every way out of run(), throws included.
  struct Unregister {
    ~Unregister() { runningLoop.store(nullptr); }
  } unregister;

  // Starts as the error that means "not started by the SCM", so a Console host takes the console
  // path without a dispatcher. It is atomic because the dispatcher thread writes it.
  std::atomic<DWORD> dispatcherError{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
  std::thread dispatcher;
  if (host_ == Host::Detect) {
    dispatcherError = NO_ERROR;
    // StartServiceCtrlDispatcherW blocks for the service's whole life. On failure it returns at
    // once, and this thread sets serviceReady_ itself because serviceMain never ran.
    dispatcher = std::thread([&] {
      SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ScmServiceLoop::serviceMain},
                                      {nullptr, nullptr}};
      if (!::StartServiceCtrlDispatcherW(table)) {
        dispatcherError = ::GetLastError();
        ::SetEvent(serviceReady_.get());
      }
    });
    ::WaitForSingleObject(serviceReady_.get(), INFINITE);
  }
  startedByScm_ = dispatcherError.load() == NO_ERROR;
  if (!startedByScm_) {
    if (dispatcher.joinable()) dispatcher.join();
    // Only the failure meaning the process was not started as a service falls back to a console
    // run; any other dispatcher error is thrown.
    if (dispatcherError.load() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      throwWindowsError(dispatcherError.load(), "Cannot connect to the Service Control Manager");
    ::SetConsoleCtrlHandler(&ScmServiceLoop::consoleHandler, TRUE);
  }

  // A failure of the handlers is held rather than thrown at once. This way the SCM still gets
  // SERVICE_STOPPED with ERROR_EXCEPTION_IN_SERVICE, and the dispatcher thread is joined. A
  // std::thread destroyed while still joinable would end the process.
  std::exception_ptr failure;
  try {
    runHandlers(handlers);
  } catch (...) {
    failure = std::current_exception();
    exitCode_ = ERROR_EXCEPTION_IN_SERVICE;
  }
  if (startedByScm_) {
    ::SetEvent(loopDone_.get());
    dispatcher.join();
  } else {
    ::SetConsoleCtrlHandler(&ScmServiceLoop::consoleHandler, FALSE);
  }
  if (failure) std::rethrow_exception(failure);
}

void ScmServiceLoop::runHandlers(const Handlers& handlers) {
  // A stop already set together with an error can only come from a failed registration in
  // serviceMain.
  if (::WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0 && exitCode_ != NO_ERROR)
    throwWindowsError(exitCode_, "Cannot register the service's control handler");
  handlers.start();
  report(SERVICE_RUNNING);
  const HANDLE events[] = {stopEvent_.get(), reloadEvent_.get()};
  for (;;) {
    DWORD timeout = INFINITE;
    if (const auto deadline = handlers.nextDeadline()) {
      // The wait lasts until the next deadline, is 0 once that deadline has passed, and is at most
      // INFINITE - 1 so a far deadline never becomes an endless wait. For example, a deadline 1500
      // ms ahead waits 1500 ms.
      const auto left = std::max(Clock::Duration(0), *deadline - clock_.now());
      timeout = static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    }
    const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, timeout);
    // When both events are set, the wait reports the lower index, so a stop wins over a pending
    // reload.
    if (woken == WAIT_OBJECT_0) break;
    if (woken == WAIT_OBJECT_0 + 1) {
      handlers.reload();
      continue;
    }
    if (woken == WAIT_TIMEOUT) {
      const auto deadline = handlers.nextDeadline();
      // due() runs only once the deadline has passed by the loop's clock. A wake that comes early
      // by that clock loops and waits for the rest.
      if (deadline && *deadline <= clock_.now()) handlers.due();
      continue;
    }
    throwWindowsError(::GetLastError(), "The service's wait failed");
  }
  report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHint);
  handlers.stop();
}

}  // namespace qm::platform

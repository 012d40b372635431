/*
 * Creates a demand-start, own-process service that runs qm_test_service.exe, under a name built
 * from a prefix, the process id and a per-process counter, so several objects in one run and
 * concurrent runs never collide. start and stop send the request and then poll the SCM until the
 * target state appears, throwing if it does not within 20 seconds. The destructor stops and
 * deletes the service while ignoring every failure, so it never throws.
 */
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Executable.h"
#include "platform/windows/WinError.h"

// qm_test_service.exe (beside the test program) registered with the SCM under a name of its own
// for the life of the object, started on demand; removed again at the end.
class ScmTestService {
 public:
  explicit ScmTestService(const std::string& prefix = "QmTest") {
    // count() rises with each construction: in process 1234 the default prefix gives QmTest1234x1,
    // then QmTest1234x2.
    name_ = prefix + std::to_string(::GetCurrentProcessId()) + "x" + std::to_string(++count());
    // Full access is needed here because the constructor calls CreateServiceW.
    scm_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm_) fail("OpenSCManager");
    const auto exe = qm::platform::executablePath().parent_path() / "qm_test_service.exe";
    const std::wstring command = L"\"" + exe.wstring() + L"\"";
    const std::wstring name = qm::platform::wideText(name_);
    service_.reset(::CreateServiceW(scm_.get(), name.c_str(), L"Quorvex test service",
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service_) fail("CreateService");
  }
  // ControlService fails harmlessly when the service is not running, and the nothrow wait keeps a
  // timeout from escaping the destructor.
  ~ScmTestService() {
    SERVICE_STATUS status{};
    ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    waitFor(SERVICE_STOPPED, std::nothrow);
    ::DeleteService(service_.get());
  }
  ScmTestService(const ScmTestService&) = delete;
  ScmTestService& operator=(const ScmTestService&) = delete;

  const std::string& name() const { return name_; }

  void start() {
    if (!::StartServiceW(service_.get(), 0, nullptr)) fail("StartService");
    waitFor(SERVICE_RUNNING);
  }
  void stop() {
    SERVICE_STATUS status{};
    if (!::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) fail("ControlService");
    waitFor(SERVICE_STOPPED);
  }
  DWORD processId() { return query().dwProcessId; }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  // GetLastError is read here, so fail must be called straight after the call that failed.
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " +
                             qm::platform::windowsErrorText(::GetLastError()));
  }
  SERVICE_STATUS_PROCESS query() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
      fail("QueryServiceStatusEx");
    return status;
  }
  // The SCM reports the change asynchronously: waited for, within a bound.
  bool waitFor(DWORD state, std::nothrow_t) {
    // Polled every 20 ms for up to 20 seconds; a failed query ends the wait early with false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
        return false;
      if (status.dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Throwing form for start and stop; the message names the service and the numeric state it
  // waited for.
  void waitFor(DWORD state) {
    if (!waitFor(state, std::nothrow))
      throw std::runtime_error(name_ + " did not reach state " + std::to_string(state));
  }

  std::string name_;
  qm::platform::ServiceHandle scm_;
  qm::platform::ServiceHandle service_;
};

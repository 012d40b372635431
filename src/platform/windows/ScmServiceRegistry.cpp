/*
 * Installs and removes the agent as a Windows service on this computer. Both paths open the local
 * manager and compare the folder of a same-named service's installed executable with the folder of
 * the given executable, refusing a service from another folder. install creates the service or
 * renews its settings, then registers the event source; it deletes a service it just created if
 * that registration fails. uninstall stops the service, waits for it to stop, deletes it and
 * unregisters the event source.
 */
#include "platform/windows/ScmServiceRegistry.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/windows/EventLogSystemLog.h"
#include "platform/windows/WinError.h"

namespace qm::platform {
namespace {

// Upper bound on the wait for a stopping service in uninstall.
constexpr auto kStopBound = std::chrono::seconds(30);

// The exception carries only the system's text for the error, not the code itself.
[[noreturn]] void fail(DWORD error) { throw std::runtime_error(windowsErrorText(error)); }

// Compares only the parent folders, ordinally and ignoring case, so C:\Agent\qm.exe and
// c:\AGENT\qm.exe match.
bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = a.parent_path().lexically_normal().wstring();
  const std::wstring y = b.parent_path().lexically_normal().wstring();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

// The executable of an installed service, from its configuration.
std::filesystem::path installedExecutable(SC_HANDLE service) {
  // The first call only measures: with no buffer it fails and puts the needed size in needed. If
  // that size is zero, the structure's own size is used for the real call.
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed))
    fail(::GetLastError());
  // A null binary path reads as empty and yields an empty executable.
  return std::filesystem::path(
      commandExecutable(config->lpBinaryPathName ? config->lpBinaryPathName : L""));
}

void refuseOtherFolder(const ServiceDefinition& service, SC_HANDLE handle,
                       const std::filesystem::path& ours) {
  const std::filesystem::path installed = installedExecutable(handle);
  if (!sameFolder(installed, ours))
    throw std::runtime_error("The service \"" + service.name +
                             "\" is installed from another folder (" + installed.string() +
                             "); uninstall it from there first");
}

ServiceHandle openManager(DWORD access) {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) fail(::GetLastError());
  return scm;
}

}  // namespace

// A quoted command line gives the text up to the next quote, or the rest of the line if the quote
// never closes; an unquoted one gives the text up to the first space. For example, C:\Program
// Files\qm\qm.exe in quotes followed by run gives C:\Program Files\qm\qm.exe, and C:\qm\qm.exe run
// gives C:\qm\qm.exe. An empty line gives an empty path.
std::wstring commandExecutable(const std::wstring& commandLine) {
  if (!commandLine.empty() && commandLine.front() == L'"') {
    const auto end = commandLine.find(L'"', 1);
    return commandLine.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  return commandLine.substr(0, commandLine.find(L' '));
}

void ScmServiceRegistry::install(const ServiceDefinition& service,
                                 const std::string& executablePath) {
  const std::filesystem::path exe = std::filesystem::path(wideText(executablePath));
  const std::wstring name = wideText(service.name);
  const std::wstring displayName = wideText(service.displayName);
  // Quoted so that a folder containing spaces still starts the right file, and so that
  // commandExecutable reads the same path back.
  const std::wstring command = L"\"" + exe.wstring() + L"\"";
  ServiceHandle scm = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ServiceHandle existing(::OpenServiceW(scm.get(), name.c_str(),
                                        SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | DELETE));
  bool created = false;
  if (existing) {
    // The same installation again: its settings are renewed.
    refuseOtherFolder(service, existing.get(), exe);
    // The null arguments leave the service's other settings as they are.
    if (!::ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, displayName.c_str()))
      fail(::GetLastError());
  } else {
    // Only a missing service leads to creation. Any other failure to open it, such as denied
    // access, is thrown.
    if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) fail(::GetLastError());
    // Opened with the same rights as an existing service, DELETE among them for the rollback
    // below.
    existing.reset(::CreateServiceW(scm.get(), name.c_str(), displayName.c_str(),
                                    SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | DELETE,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    if (!existing) fail(::GetLastError());
    // Marks a service made by this call, the only kind the rollback deletes.
    created = true;
  }
  try {
    registerEventSource(service.name, exe.wstring());
  } catch (...) {
    // An install that failed leaves no service of its own behind.
    if (created) ::DeleteService(existing.get());
    throw;
  }
}

void ScmServiceRegistry::uninstall(const ServiceDefinition& service,
                                   const std::string& executablePath) {
  ServiceHandle scm = openManager(SC_MANAGER_CONNECT);
  ServiceHandle handle(
      ::OpenServiceW(scm.get(), wideText(service.name).c_str(),
                     SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE));
  if (!handle) fail(::GetLastError());
  // Checked before stopping, so a service belonging to another installation is not even stopped.
  refuseOtherFolder(service, handle.get(), std::filesystem::path(wideText(executablePath)));
  // A service removed while its agent runs would go on mailing, unseen: it is stopped first.
  SERVICE_STATUS status{};
  // A service that is already not running counts as no failure.
  if (!::ControlService(handle.get(), SERVICE_CONTROL_STOP, &status) &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    fail(::GetLastError());
  // The state is polled every 100 ms for at most kStopBound, which is about 300 queries.
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  for (;;) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&process), sizeof process, &needed))
      fail(::GetLastError());
    if (process.dwCurrentState == SERVICE_STOPPED) break;
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("The service \"" + service.name + "\" did not stop in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The event source is removed only after the service is deleted, so a failed deletion leaves
  // both in place.
  if (!::DeleteService(handle.get())) fail(::GetLastError());
  unregisterEventSource(service.name);
}

}  // namespace qm::platform

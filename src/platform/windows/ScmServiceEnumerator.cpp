/*
 * Lists a computer's Win32 services by asking its SCM for them in batches. Each call of
 * EnumServicesStatusExW fills the buffer with as many entries as fit, and the resume handle
 * carries the position to the next call. Each entry's state goes through scmUnitProperties, which
 * keeps only its active state.
 */
#include "platform/windows/ScmServiceEnumerator.h"

#include <vector>

#include "platform/windows/ScmStatus.h"
#include "platform/windows/WinError.h"

namespace qm::platform {

std::vector<ListedUnit> ScmServiceEnumerator::serviceUnits(const std::string& computer) {
  std::vector<ListedUnit> units;
  // A remote manager is named with two leading backslashes, so "host" becomes \\host; an empty
  // name asks this computer.
  const std::wstring machine = computer.empty() ? std::wstring() : L"\\\\" + wideText(computer);
  ServiceHandle scm(::OpenSCManagerW(computer.empty() ? nullptr : machine.c_str(), nullptr,
                                     SC_MANAGER_ENUMERATE_SERVICE));
  if (!scm) return units;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    const BOOL done = ::EnumServicesStatusExW(
        scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
        static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    // ERROR_MORE_DATA only means another batch follows. Any other failure returns an empty list,
    // even if earlier batches were read.
    if (!done && ::GetLastError() != ERROR_MORE_DATA) return {};
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const auto& status = entries[i].ServiceStatusProcess;
      units.push_back({utf8Text(entries[i].lpServiceName), utf8Text(entries[i].lpDisplayName),
                       scmUnitProperties({status.dwCurrentState, status.dwProcessId,
                                          status.dwWin32ExitCode, status.dwServiceSpecificExitCode})
                           .activeState});
    }
    if (done) break;
    // The buffer only grows, to the size the last call said it needs.
    if (needed > buffer.size()) buffer.resize(needed);
  }
  return units;
}

}  // namespace qm::platform

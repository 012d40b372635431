#include "platform/windows/ScmServiceControl.h"

#include "platform/windows/ScmStatus.h"

namespace qm::platform {
namespace {

std::string unitKey(const std::string& computer, const std::string& unit) {
  return computer + '\0' + unit;
}

}  // namespace

SC_HANDLE ScmServiceControl::manager(const std::string& computer) {
  if (auto found = managers_.find(computer); found != managers_.end()) return found->second.get();
  const std::wstring machine = computer.empty() ? std::wstring() : L"\\\\" + wideText(computer);
  ServiceHandle handle(::OpenSCManagerW(computer.empty() ? nullptr : machine.c_str(), nullptr,
                                        SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!handle) {
    unreachable_[computer] = windowsErrorText(::GetLastError());
    return nullptr;
  }
  unreachable_.erase(computer);
  return managers_.emplace(computer, std::move(handle)).first->second.get();
}

std::optional<UnitProperties> ScmServiceControl::unitProperties(const std::string& computer,
                                                                const std::string& unit) {
  const std::string key = unitKey(computer, unit);
  SC_HANDLE scm = manager(computer);
  if (scm == nullptr) {
    unitErrors_.erase(key);
    return std::nullopt;
  }
  ServiceHandle service(
      ::OpenServiceW(scm, wideText(scmServiceName(unit)).c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      unitErrors_.erase(key);
      return missingService();
    }
    unitErrors_[key] = windowsErrorText(error);
    return std::nullopt;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    unitErrors_[key] = windowsErrorText(::GetLastError());
    return std::nullopt;
  }
  unitErrors_.erase(key);
  return scmUnitProperties({status.dwCurrentState, status.dwProcessId, status.dwWin32ExitCode,
                            status.dwServiceSpecificExitCode});
}

std::optional<std::string> ScmServiceControl::unreachableReason(const std::string& computer) const {
  if (auto found = unreachable_.find(computer); found != unreachable_.end()) return found->second;
  return std::nullopt;
}

std::optional<std::string> ScmServiceControl::unitError(const std::string& computer,
                                                        const std::string& unit) const {
  if (auto found = unitErrors_.find(unitKey(computer, unit)); found != unitErrors_.end())
    return found->second;
  return std::nullopt;
}

void ScmServiceControl::endPass() { managers_.clear(); }

}  // namespace qm::platform

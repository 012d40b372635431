#pragma once

#include <cstdint>

#include "platform/ServiceControl.h"

namespace qm::platform {

// What QueryServiceStatusEx says about a service, in portable types.
struct ScmStatus {
  std::uint32_t currentState = 0;  // SERVICE_STOPPED (1) ... SERVICE_PAUSED (7)
  std::uint32_t processId = 0;     // 0 while no process runs
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;  // when win32ExitCode is 1066
};

// The unit properties whose state number (qm::stateNumber) is the SCM's state, one to one; the
// process id stands in for systemd's invocation id, so that a new process between two passes
// reads as a restart; the exit codes give the reason of a stop.
UnitProperties scmUnitProperties(const ScmStatus& status);

// A service the SCM does not know (ERROR_SERVICE_DOES_NOT_EXIST): UNKNOWN, "not found".
UnitProperties missingService();

// The service name that a unit name stands for: the agent names services as systemd units
// ("Spooler.service"); the SCM knows them by their names alone.
std::string scmServiceName(const std::string& unit);

}  // namespace qm::platform

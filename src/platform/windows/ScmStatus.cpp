/*
 * Translates the SCM's view of a service into systemd-style unit properties. The state number
 * picks the active, sub and freezer states. A running process's id becomes the invocation id, and
 * a stopped service's exit code becomes its result. A missing service and a unit name each get a
 * translation of their own.
 */
#include "platform/windows/ScmStatus.h"

#include <string>

namespace qm::platform {
namespace {

// winsvc.h's values, spelled here so that the mapping reads as a table.
constexpr std::uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4,
                        kContinuePending = 5, kPausePending = 6, kPaused = 7;
constexpr std::uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

}  // namespace

UnitProperties scmUnitProperties(const ScmStatus& status) {
  UnitProperties unit;
  unit.loadState = "loaded";
  unit.freezerState = "running";
  // Paused and its two pending states stay active and show the pause in the freezer state. Any
  // state outside 1 to 7 gives "unknown" with no sub-state.
  switch (status.currentState) {
    case kStopped:
      unit.activeState = "inactive";
      unit.subState = "dead";
      break;
    case kStartPending:
      unit.activeState = "activating";
      unit.subState = "start-pending";
      break;
    case kStopPending:
      unit.activeState = "deactivating";
      unit.subState = "stop-pending";
      break;
    case kRunning:
      unit.activeState = "active";
      unit.subState = "running";
      break;
    case kContinuePending:
      unit.activeState = "active";
      unit.subState = "continue-pending";
      unit.freezerState = "thawing";
      break;
    case kPausePending:
      unit.activeState = "active";
      unit.subState = "pause-pending";
      unit.freezerState = "freezing";
      break;
    case kPaused:
      unit.activeState = "active";
      unit.subState = "paused";
      unit.freezerState = "frozen";
      break;
    default:
      unit.activeState = "unknown";  // a state later versions may add: UNKNOWN
      break;
  }
  // A process id of 0, as while stopped, leaves the invocation id unset.
  if (status.processId != 0) unit.invocationId = std::to_string(status.processId);
  // Only a stopped service gets a result, and for 1066 the service's own code counts. For example,
  // win32ExitCode 1066 with serviceSpecificExitCode 5 gives result "exit-code" with execMainStatus
  // 5, while a code of 0 gives "success".
  if (status.currentState == kStopped) {
    const std::uint32_t code = status.win32ExitCode == kServiceSpecificError
                                   ? status.serviceSpecificExitCode
                                   : status.win32ExitCode;
    if (code != 0) {
      unit.result = "exit-code";
      unit.execMainCode = 1;
      unit.execMainStatus = static_cast<int>(code);
    } else {
      unit.result = "success";
    }
  }
  return unit;
}

// Carries no result, process id or freezer state.
UnitProperties missingService() {
  UnitProperties unit;
  unit.loadState = "not-found";
  unit.activeState = "inactive";
  unit.subState = "dead";
  return unit;
}

std::string scmServiceName(const std::string& unit) {
  constexpr std::string_view kSuffix = ".service";
  // The suffix is stripped only from a longer name: "Spooler.service" gives "Spooler", while
  // "Spooler" and ".service" itself stay as they are.
  if (unit.size() > kSuffix.size() && std::string_view(unit).ends_with(kSuffix))
    return unit.substr(0, unit.size() - kSuffix.size());
  return unit;
}

}  // namespace qm::platform

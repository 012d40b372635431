#include "common/ServiceStatus.h"

#include <string.h>

#include <array>
#include <string_view>

namespace qm {
namespace {

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".device", ".mount", ".automount", ".swap",
    ".target",  ".path",   ".timer",  ".slice", ".scope"};

int activeStateNumber(const std::string& activeState) {
  // "refreshing" (systemd 254 and later): a running unit whose mount namespace is being updated,
  // as "reloading".
  if (activeState == "active" || activeState == "reloading" || activeState == "refreshing")
    return kStateRunning;
  if (activeState == "deactivating") return kStateStopPending;
  if (activeState == "activating") return kStateStartPending;
  if (activeState == "inactive" || activeState == "failed") return kStateStopped;
  return 0;  // "maintenance" and whatever later systemd versions add
}

}  // namespace

int stateNumber(const platform::UnitProperties& unit) {
  const int active = activeStateNumber(unit.activeState);
  // A unit without a unit file is unknown, unless it still runs (its file was removed after it
  // started): then its real state is the more useful answer.
  if (unit.loadState == "not-found" && (active == kStateStopped || active == 0))
    return kStateUnknown;
  // systemd 256 and later tell a unit frozen with its slice from one frozen by itself.
  if (unit.freezerState == "frozen" || unit.freezerState == "frozen-by-parent") return kStatePaused;
  if (unit.freezerState == "freezing" || unit.freezerState == "freezing-by-parent")
    return kStatePausePending;
  if (unit.freezerState == "thawing") return kStateContinuePending;
  // Waiting to be restarted after its process ended: nothing of it runs.
  if (unit.activeState == "activating" && unit.subState == "auto-restart") return kStateStopped;
  return active;
}

namespace {

std::string signalName(int number) {
#ifdef _WIN32
  return std::to_string(number);  // Windows services end with exit codes, never by signals
#else
  const char* name = sigabbrev_np(number);
  return name != nullptr ? std::string(name) : std::to_string(number);
#endif
}

}  // namespace

std::string stateReason(const platform::UnitProperties& unit) {
  if (unit.loadState == "not-found") return "not found";
  const int state = stateNumber(unit);
  if (state != kStateStopped) {
    if (unit.activeState.empty()) return {};
    return unit.subState.empty() ? unit.activeState : unit.activeState + " (" + unit.subState + ")";
  }
  // How the main process ended, as systemd keeps it: code 1 exited, 2 killed, 3 dumped core.
  constexpr int kExited = 1, kKilled = 2, kDumped = 3;
  const std::string& result = unit.result;
  std::string reason;
  if (result == "exit-code" ||
      (result.empty() && unit.execMainCode == kExited && unit.execMainStatus != 0))
    reason = "exited with status " + std::to_string(unit.execMainStatus);
  else if (result == "signal" || result == "core-dump")
    reason = "failed: signal " + signalName(unit.execMainStatus) +
             (result == "core-dump" || unit.execMainCode == kDumped ? " (core dumped)" : "");
  else if (!result.empty() && result != "success")
    reason = "failed: " + result;  // timeout, watchdog, oom-kill, start-limit-hit, ...
  else if (unit.execMainCode == kExited)
    reason = "exited with status " + std::to_string(unit.execMainStatus);
  else if (unit.execMainCode == kKilled || unit.execMainCode == 0)
    // Killed by the stop's SIGTERM, or unloaded after a clean stop, which forgets the process.
    reason = "stopped by request";
  else
    reason = "stopped";
  if (unit.subState == "auto-restart") reason += ", to be restarted";
  return reason;
}

std::string unitNameFor(const std::string& service) {
  for (std::string_view suffix : kUnitSuffixes) {
    if (service.size() > suffix.size() && std::string_view(service).ends_with(suffix))
      return service;
  }
  return service + ".service";
}

int queryServiceState(platform::ServiceControl& control, const std::string& computer,
                      const std::string& service) {
  const auto unit = control.unitProperties(computer, unitNameFor(service));
  return unit ? stateNumber(*unit) : kStateUnknown;
}

std::vector<int> queryServiceStates(platform::ServiceControl& control, const std::string& computer,
                                    const std::vector<std::string>& services) {
  std::vector<std::string> units;
  units.reserve(services.size());
  for (const auto& service : services) units.push_back(unitNameFor(service));
  std::vector<int> states;
  states.reserve(services.size());
  for (const auto& unit : control.unitPropertiesOf(computer, units))
    states.push_back(unit ? stateNumber(*unit) : kStateUnknown);
  return states;
}

std::vector<std::vector<int>> queryServiceStatesOfComputers(
    platform::ServiceControl& control,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& requests) {
  std::vector<platform::ServiceControl::ComputerUnits> units;
  units.reserve(requests.size());
  for (const auto& [computer, services] : requests) {
    platform::ServiceControl::ComputerUnits request{computer, {}};
    for (const auto& service : services) request.units.push_back(unitNameFor(service));
    units.push_back(std::move(request));
  }
  std::vector<std::vector<int>> states;
  for (const auto& answers : control.unitPropertiesOfComputers(units)) {
    std::vector<int>& computerStates = states.emplace_back();
    for (const auto& unit : answers)
      computerStates.push_back(unit ? stateNumber(*unit) : kStateUnknown);
  }
  return states;
}

std::string stateName(int state) {
  switch (state) {
    case kStateStopped:
      return "STOPPED";
    case kStateStartPending:
      return "START/PENDING";
    case kStateStopPending:
      return "STOP/PENDING";
    case kStateRunning:
      return "RUNNING";
    case kStateContinuePending:
      return "CONTINUE/PENDING";
    case kStatePausePending:
      return "PAUSE/PENDING";
    case kStatePaused:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

bool isRunning(platform::ServiceControl& control, const std::string& computer,
               const std::string& service) {
  return queryServiceState(control, computer, service) == kStateRunning;
}

}  // namespace qm

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ServiceControl.h"

namespace qm {

// State numbers as the agent records them; -1 when the state could not be obtained.
inline constexpr int kStateUnknown = -1;
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateStopPending = 3;
inline constexpr int kStateRunning = 4;
inline constexpr int kStateContinuePending = 5;
inline constexpr int kStatePausePending = 6;
inline constexpr int kStatePaused = 7;

// The state number of a unit: a frozen unit is paused whatever it was doing, so the freezer
// decides before the active state; a unit the manager does not know is -1.
int stateNumber(const platform::UnitProperties& unit);

// How the unit came to its state, in a few words for an alert ("exited with status 1",
// "failed: signal KILL", "stopped by request", "active (running)"); empty when nothing is known.
std::string stateReason(const platform::UnitProperties& unit);

// The unit a service key names: a bare name is a service ("cron" -> "cron.service"); a name that
// already ends in a unit type suffix is kept.
std::string unitNameFor(const std::string& service);

// The state number of `service` on `computer` (empty: this machine); -1 for any failure.
int queryServiceState(platform::ServiceControl& control, const std::string& computer,
                      const std::string& service);

// queryServiceState for several services of one computer, answered in one go.
std::vector<int> queryServiceStates(platform::ServiceControl& control, const std::string& computer,
                                    const std::vector<std::string>& services);

// queryServiceStates for the services of several computers, which the control may ask at the same
// time; the answers in the order of the requests.
std::vector<std::vector<int>> queryServiceStatesOfComputers(
    platform::ServiceControl& control,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& requests);

// The status name of a state number; "UNKNOWN" for anything outside 1..7.
std::string stateName(int state);

bool isRunning(platform::ServiceControl& control, const std::string& computer,
               const std::string& service);

}  // namespace qm

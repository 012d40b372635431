#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::platform {

// What the service manager says about one unit; the state number is derived from it by a pure
// mapping (see qm::stateNumber).
struct UnitProperties {
  std::string loadState;     // "loaded", "not-found", ...
  std::string activeState;   // "active", "inactive", "failed", "activating", ...
  std::string freezerState;  // "running", "frozen", "freezing", "thawing"; empty where the
                             // manager has no freezer (systemd before 246): not frozen
  // What tells a stop from a crash and a restart between two questions; empty or zero where the
  // manager does not say (a unit that is not a service, an older systemd).
  std::string subState = {};      // "running", "dead", "auto-restart", ...
  std::string invocationId = {};  // changes with every start of the unit
  std::string result = {};     // how the service last ended: "success", "exit-code", "signal", ...
  int execMainCode = 0;        // its main process: 1 exited, 2 killed, 3 dumped core; 0 none
  int execMainStatus = 0;      // exit status, or signal number
  std::uint32_t restarts = 0;  // automatic restarts since the unit was last started by hand

  bool operator==(const UnitProperties&) const = default;
};

// Thrown by a question that gave up because the program was asked to stop meanwhile; nothing is
// to be reported about it.
class QuestionAbandoned : public std::runtime_error {
 public:
  QuestionAbandoned() : std::runtime_error("Question abandoned: the service is stopping") {}
};

// Asks the service manager of a computer for the state of one of its units.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // The unit's properties, reasons included, or nullopt when the unit cannot be asked (no bus, no
  // rights, remote computer unreachable, a name the manager rejects). `unit` is a full unit name
  // such as "cron.service".
  virtual std::optional<UnitProperties> unitProperties(const std::string& computer,
                                                       const std::string& unit) = 0;

  // The same for many units of one computer, in the order given. An implementation may overlap
  // the questions on the wire; this default asks them one after another.
  virtual std::vector<std::optional<UnitProperties>> unitPropertiesOf(
      const std::string& computer, const std::vector<std::string>& units) {
    std::vector<std::optional<UnitProperties>> result;
    result.reserve(units.size());
    for (const auto& unit : units) result.push_back(unitProperties(computer, unit));
    return result;
  }

  // The same for the units of several computers, in the order given. An implementation may ask
  // the computers at the same time; this default asks them one after another.
  struct ComputerUnits {
    std::string computer;
    std::vector<std::string> units;
    // Also how each unit came to its state (result, exit status, restarts), which costs more:
    // only for units an alert is composed for. Without it those fields may be left empty, but
    // for another computer (where a second question costs a second round trip over the network)
    // an answer carries them for the units whose state changed since its previous answer.
    bool reasons = false;
  };
  virtual std::vector<std::vector<std::optional<UnitProperties>>> unitPropertiesOfComputers(
      const std::vector<ComputerUnits>& requests) {
    std::vector<std::vector<std::optional<UnitProperties>>> result;
    result.reserve(requests.size());
    for (const auto& request : requests)
      result.push_back(unitPropertiesOf(request.computer, request.units));
    return result;
  }

  // The same, waiting at most `wait` for other computers: a computer that has not answered by
  // then has no answer here (nullopt) and is asked on; its answer comes with the next call for
  // the same units. This default waits for all.
  virtual std::vector<std::optional<std::vector<std::optional<UnitProperties>>>>
  unitPropertiesOfComputersWithin(const std::vector<ComputerUnits>& requests,
                                  std::chrono::milliseconds /*wait*/) {
    std::vector<std::optional<std::vector<std::optional<UnitProperties>>>> result;
    for (auto& answers : unitPropertiesOfComputers(requests))
      result.emplace_back(std::move(answers));
    return result;
  }

  // Why the service manager of `computer` could not be reached at the last question put to it
  // (no bus, no manager on the bus, a connection that broke or stayed silent), such as "cannot
  // connect to the system bus: No such file or directory"; nullopt once the manager answered, and
  // for a computer that was not asked. The states asked for while it is unreachable are unknown.
  virtual std::optional<std::string> unreachableReason(const std::string& /*computer*/) const {
    return std::nullopt;
  }

  // What the manager answered instead of the state of `unit` at the last question about it (an
  // error of its own, such as a property it does not know); nullopt when it gave the state.
  virtual std::optional<std::string> unitError(const std::string& /*computer*/,
                                               const std::string& /*unit*/) const {
    return std::nullopt;
  }

  // The host name `computer` gives for itself: this machine's, asked at most once a pass; another
  // computer's as its last answer with reasons or changes brought it. nullopt when not known.
  virtual std::optional<std::string> hostName(const std::string& /*computer*/) {
    return std::nullopt;
  }

  // How the run `invocationId` of `unit` ended (result, exit code and status; the active state
  // "failed" or "inactive"), as the manager's journal keeps it: for a unit that stopped and was
  // started again between two questions, whose properties tell only of the new run. nullopt where
  // it is not known (another computer, a journal without the entries).
  virtual std::optional<UnitProperties> endedRun(const std::string& /*computer*/,
                                                 const std::string& /*unit*/,
                                                 const std::string& /*invocationId*/) {
    return std::nullopt;
  }

  // Whether `computer` is this machine, whose manager is asked directly (no network between).
  virtual bool isThisComputer(const std::string& computer) const { return computer.empty(); }

  // Called at the end of a polling pass.
  virtual void endPass() {}

  // Closes the connections kept to computers that are not among `computers` (they left the watch
  // list).
  virtual void keepComputers(const std::set<std::string>& /*computers*/) {}
};

}  // namespace qm::platform

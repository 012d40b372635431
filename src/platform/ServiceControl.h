#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// What the service manager says about one unit; the state number is derived from it by a pure
// mapping (see qm::stateNumber).
struct UnitProperties {
  std::string loadState;     // "loaded", "not-found", ...
  std::string activeState;   // "active", "inactive", "failed", "activating", ...
  std::string freezerState;  // "running", "frozen", "freezing", "thawing"

  bool operator==(const UnitProperties&) const = default;
};

// Asks the service manager of a computer for the state of one of its units.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // The unit's properties, or nullopt when the unit cannot be asked (no bus, no rights,
  // remote computer unreachable, a name the manager rejects). `unit` is a full unit name such
  // as "cron.service".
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
  };
  virtual std::vector<std::vector<std::optional<UnitProperties>>> unitPropertiesOfComputers(
      const std::vector<ComputerUnits>& requests) {
    std::vector<std::vector<std::optional<UnitProperties>>> result;
    result.reserve(requests.size());
    for (const auto& request : requests)
      result.push_back(unitPropertiesOf(request.computer, request.units));
    return result;
  }

  // Why the service manager of `computer` could not be reached at the last question put to it
  // (no bus, no manager on the bus, a connection that broke or stayed silent), such as "cannot
  // connect to the system bus: No such file or directory"; nullopt once the manager answered, and
  // for a computer that was not asked. The states asked for while it is unreachable are unknown.
  virtual std::optional<std::string> unreachableReason(const std::string& /*computer*/) const {
    return std::nullopt;
  }

  // Called at the end of a polling pass: drops whatever connections the pass opened.
  virtual void endPass() {}
};

}  // namespace qm::platform

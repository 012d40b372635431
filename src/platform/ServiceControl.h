#pragma once

#include <optional>
#include <string>

namespace qm::platform {

// What the service manager says about one unit; the state number is derived from it by a pure
// mapping (see statwell::stateNumber).
struct UnitProperties {
  std::string loadState;     // "loaded", "not-found", ...
  std::string activeState;   // "active", "inactive", "failed", "activating", ...
  std::string freezerState;  // "running", "frozen", "freezing", "thawing"
};

// Asks the service manager of a computer for the state of one of its units.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // The unit's properties, or nullopt when the unit cannot be asked (no bus, no rights,
  // remote computer unreachable). `unit` is a full unit name such as "cron.service".
  virtual std::optional<UnitProperties> unitProperties(const std::string& computer,
                                                       const std::string& unit) = 0;

  // Called at the end of a polling pass: drops whatever connections the pass opened.
  virtual void endPass() {}
};

}  // namespace qm::platform

#pragma once

#include <string>
#include <vector>

namespace qm::platform {

// One service unit as the service manager lists it.
struct ListedUnit {
  std::string name;         // the unit name as listed, e.g. "cron.service"
  std::string description;  // the unit's Description
  std::string activeState;  // "active", "inactive", "failed", "activating", ...

  bool operator==(const ListedUnit&) const = default;
};

// Lists the service units of a computer: the loaded ones and the installed ones that are not
// loaded, each once.
class ServiceEnumerator {
 public:
  virtual ~ServiceEnumerator() = default;

  // Every service unit of `computer` (empty: this machine); an empty list when the computer's
  // service manager cannot be asked (unreachable, no rights, remote).
  virtual std::vector<ListedUnit> serviceUnits(const std::string& computer) = 0;
};

}  // namespace qm::platform

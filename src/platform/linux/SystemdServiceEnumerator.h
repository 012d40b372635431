#pragma once

#include <chrono>

#include "platform/ServiceEnumerator.h"

namespace qm::platform {

// Lists service units through systemd over D-Bus: ListUnits for the loaded units, ListUnitFiles
// for the installed ones, and ListUnitsByNames for the Description and state of the installed
// units that were not loaded. Units are listed under the names systemd gives (an alias included).
// Template units ("name@.service") cannot run themselves and are left out. The local computer is
// reached on the system bus; other computers are not supported yet and list nothing.
class SystemdServiceEnumerator : public ServiceEnumerator {
 public:
  explicit SystemdServiceEnumerator(
      std::chrono::microseconds callTimeout = std::chrono::seconds(10));

  std::vector<ListedUnit> serviceUnits(const std::string& computer) override;

 private:
  std::chrono::microseconds callTimeout_;
};

}  // namespace qm::platform

#pragma once

#include <chrono>

#include "platform/ServiceEnumerator.h"
#include "platform/linux/SecureShell.h"

namespace qm::platform {

// Lists service units through systemd over D-Bus: ListUnits for the loaded units, ListUnitFiles
// for the installed ones, and ListUnitsByNames for the Description and state of the installed
// units that were not loaded. Units are listed under the names systemd gives (an alias included).
// Template units ("name@.service") cannot run themselves and are left out. The local computer is
// reached on the system bus, any other over SSH as `systemctl -H` does; one that cannot be reached
// lists nothing.
class SystemdServiceEnumerator : public ServiceEnumerator {
 public:
  explicit SystemdServiceEnumerator(
      std::chrono::microseconds callTimeout = std::chrono::seconds(10), SshSettings ssh = {});

  std::vector<ListedUnit> serviceUnits(const std::string& computer) override;

 private:
  std::chrono::microseconds callTimeout_;
  SshSettings ssh_;
};

}  // namespace qm::platform

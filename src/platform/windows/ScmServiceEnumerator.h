#pragma once

#include "platform/ServiceEnumerator.h"

namespace qm::platform {

// Lists the Win32 services of a computer through EnumServicesStatusExW: the service name, its
// display name (as the description) and its state as the systemd-style active state that the
// consoles show ("active", "inactive", "activating", "deactivating").
class ScmServiceEnumerator : public ServiceEnumerator {
 public:
  std::vector<ListedUnit> serviceUnits(const std::string& computer) override;
};

}  // namespace qm::platform

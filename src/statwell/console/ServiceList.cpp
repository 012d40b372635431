/*
 * Lists a computer's systemd service units through the enumerator once, when the list is made, and
 * keeps them as ServiceInfo records; entryText formats one record for the dialog's combo.
 */
#include "statwell/console/ServiceList.h"

namespace statwell {

ServiceList::ServiceList(qm::platform::ServiceEnumerator& enumerator, const std::string& computer) {
  for (const auto& unit : enumerator.serviceUnits(computer)) {
    // Only "inactive" and "failed" count as stopped; every other active state, such as activating,
    // shows as ACTIVE.
    const bool stopped = unit.activeState == "inactive" || unit.activeState == "failed";
    services_.push_back({unit.name, unit.description, "OWN", stopped ? "INACTIVE" : "ACTIVE"});
  }
}

const ServiceInfo* ServiceList::service(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return &services_[static_cast<std::size_t>(index)];
}

std::string entryText(const ServiceInfo& s) {
  return s.displayName + " (" + s.serviceType + ", " + s.serviceState + ")";
}

}  // namespace statwell

#pragma once

#include <string>
#include <vector>

#include "platform/ServiceEnumerator.h"

namespace statwell {

// One service found on a computer, with the texts the entry dialog shows for it.
struct ServiceInfo {
  std::string serviceName;   // the unit name
  std::string displayName;   // the unit's Description
  std::string serviceType;   // "OWN": systemd runs every service in processes of its own
  std::string serviceState;  // "ACTIVE", or "INACTIVE" for an inactive or failed unit

  bool operator==(const ServiceInfo&) const = default;
};

// The services of one computer, listed completely when the list is made; empty when the
// computer's service manager cannot be asked.
class ServiceList {
 public:
  ServiceList(qm::platform::ServiceEnumerator& enumerator, const std::string& computer);

  int count() const { return static_cast<int>(services_.size()); }
  // The service at `index`, or nullptr outside 0 ... count() - 1.
  const ServiceInfo* service(int index) const;

 private:
  std::vector<ServiceInfo> services_;
};

// The entry text of the dialog's service list: "DisplayName (TYPE, STATE)".
std::string entryText(const ServiceInfo& service);

}  // namespace statwell

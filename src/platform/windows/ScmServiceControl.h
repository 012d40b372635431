#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/ServiceControl.h"
#include "platform/windows/WinError.h"

namespace qm::platform {

// Asks the Service Control Manager of this computer (empty name) or of another one by name
// (through the SCM's remote calls, with the agent account's rights there). A manager that cannot
// be opened leaves the states unknown and says why (unreachableReason); a service the manager
// refuses to show leaves its state unknown and says why (unitError).
class ScmServiceControl : public ServiceControl {
 public:
  std::optional<UnitProperties> unitProperties(const std::string& computer,
                                               const std::string& unit) override;
  std::optional<std::string> unreachableReason(const std::string& computer) const override;
  std::optional<std::string> unitError(const std::string& computer,
                                       const std::string& unit) const override;
  // The manager handles opened in a pass are closed at its end.
  void endPass() override;

 private:
  // The manager of `computer`, opened once per pass; null when it could not be opened.
  SC_HANDLE manager(const std::string& computer);

  std::map<std::string, ServiceHandle> managers_;
  std::map<std::string, std::string> unreachable_;  // by computer
  std::map<std::string, std::string> unitErrors_;   // by computer '\0' unit
};

}  // namespace qm::platform

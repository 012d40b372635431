#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"
#include "platform/windows/WinError.h"

namespace qm::platform {

// What one computer's SCM said about a list of services.
struct ScmAnswers {
  std::vector<std::optional<UnitProperties>> units;
  std::optional<std::string> unreachable;         // the SCM could not be opened: why
  std::map<std::string, std::string> unitErrors;  // by unit: what the SCM said instead of a state
};

// Asks the SCM of `computer` (empty: this one) for the states of `units` ("Spooler.service" or
// "Spooler"), opening and closing its own handles.
ScmAnswers askScm(const std::string& computer, const std::vector<std::string>& units);

// Asks the Service Control Manager of this computer (empty name) or of another one by name
// (through the SCM's remote calls, with the agent account's rights there). A manager that cannot
// be opened leaves the states unknown and says why (unreachableReason); a service the manager
// refuses to show leaves its state unknown and says why (unitError). Other computers are asked on
// threads of their own, at the same time: one that keeps silent holds up neither the others nor a
// stop.
class ScmServiceControl : public ServiceControl {
 public:
  ScmServiceControl();
  ~ScmServiceControl() override;

  // From now on a wait for other computers ends as soon as `event` is set (a stop request),
  // throwing QuestionAbandoned. The event stays the caller's.
  void abandonWhenSet(HANDLE event) { abandonEvent_ = event; }

  std::optional<UnitProperties> unitProperties(const std::string& computer,
                                               const std::string& unit) override;
  std::vector<std::optional<UnitProperties>> unitPropertiesOf(
      const std::string& computer, const std::vector<std::string>& units) override;
  std::vector<std::optional<std::vector<std::optional<UnitProperties>>>>
  unitPropertiesOfComputersWithin(const std::vector<ComputerUnits>& requests,
                                  std::chrono::milliseconds wait) override;
  // This computer's DNS host name; nullopt for another computer.
  std::optional<std::string> hostName(const std::string& computer) override;
  // endedRun stays unknown: the SCM keeps no history of a service's earlier processes, and a
  // restart between two passes shows only as a new process id.
  std::optional<std::string> unreachableReason(const std::string& computer) const override;
  std::optional<std::string> unitError(const std::string& computer,
                                       const std::string& unit) const override;

 private:
  struct Question;  // one computer's, on its own thread
  void take(const std::string& computer, const std::vector<std::string>& units,
            const ScmAnswers& answers);

  HANDLE abandonEvent_ = nullptr;
  std::map<std::string, std::shared_ptr<Question>> asking_;  // by computer
  std::map<std::string, std::string> unreachable_;           // by computer
  std::map<std::string, std::string> unitErrors_;            // by computer '\0' unit
};

}  // namespace qm::platform

#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ServiceControl.h"

namespace qm::fake {

// A service manager as a map from (computer, unit) to the unit's properties; a pair that is not
// in the map cannot be asked.
class FakeServiceControl : public platform::ServiceControl {
 public:
  void set(const std::string& computer, const std::string& unit, platform::UnitProperties props) {
    units_[{computer, unit}] = std::move(props);
  }
  void erase(const std::string& computer, const std::string& unit) {
    units_.erase({computer, unit});
  }

  std::optional<platform::UnitProperties> unitProperties(const std::string& computer,
                                                         const std::string& unit) override {
    ++queries;
    if (unreachableReason(computer)) return std::nullopt;
    auto it = units_.find({computer, unit});
    if (it == units_.end()) return std::nullopt;
    return it->second;
  }
  void endPass() override { ++passesEnded; }

  // Computers named here are other computers; all the others are this one.
  std::set<std::string> otherComputers;
  bool isThisComputer(const std::string& computer) const override {
    return !otherComputers.contains(computer);
  }

  // The error the manager gives for a unit, until cleared.
  void setUnitError(const std::string& computer, const std::string& unit,
                    std::optional<std::string> error) {
    if (error)
      unitErrors_[{computer, unit}] = *error;
    else
      unitErrors_.erase({computer, unit});
  }
  std::optional<std::string> unitError(const std::string& computer,
                                       const std::string& unit) const override {
    auto it = unitErrors_.find({computer, unit});
    return it == unitErrors_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  void keepComputers(const std::set<std::string>& computers) override { kept = computers; }

  // Computers that have not answered yet when a question with a bounded wait gives up on them;
  // those of slowReasons only when a question asks for reasons.
  std::set<std::string> slowComputers;
  std::set<std::string> slowReasons;
  // Like systemd, the fake leaves what costs more (result, exit status, restarts) out of an
  // answer that does not ask for reasons, but for other computers; reasonQueries counts the
  // units asked with them.
  std::vector<std::optional<std::vector<std::optional<platform::UnitProperties>>>>
  unitPropertiesOfComputersWithin(const std::vector<ComputerUnits>& requests,
                                  std::chrono::milliseconds /*wait*/) override {
    std::vector<std::optional<std::vector<std::optional<platform::UnitProperties>>>> result;
    for (const auto& request : requests) {
      if (slowComputers.contains(request.computer) ||
          (request.reasons && slowReasons.contains(request.computer))) {
        result.emplace_back();
        continue;
      }
      auto answers = unitPropertiesOf(request.computer, request.units);
      for (auto& unit : answers) {
        if (!unit) continue;
        if (request.reasons) {
          ++reasonQueries;
        } else if (!otherComputers.contains(request.computer)) {
          unit->result.clear();
          unit->execMainCode = unit->execMainStatus = 0;
          unit->restarts = 0;
        }
      }
      result.emplace_back(std::move(answers));
    }
    return result;
  }
  int reasonQueries = 0;

  // The host names computers give for themselves.
  std::map<std::string, std::string> hostNames;
  std::optional<std::string> hostName(const std::string& computer) override {
    ++hostNameQueries;
    auto it = hostNames.find(computer);
    return it == hostNames.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  int hostNameQueries = 0;

  // How runs ended, by computer, unit and invocation, as a journal would tell.
  std::map<std::tuple<std::string, std::string, std::string>, platform::UnitProperties> endedRuns;
  std::optional<platform::UnitProperties> endedRun(const std::string& computer,
                                                   const std::string& unit,
                                                   const std::string& invocationId) override {
    auto it = endedRuns.find({computer, unit, invocationId});
    return it == endedRuns.end() ? std::nullopt
                                 : std::optional<platform::UnitProperties>(it->second);
  }
  std::set<std::string> kept;

  // Called with the computer and units of each question, before it is answered (to change the
  // states while a pass runs, or to give the question up).
  std::function<void(const std::string&, const std::vector<std::string>&)> onQuestion;
  std::vector<std::optional<platform::UnitProperties>> unitPropertiesOf(
      const std::string& computer, const std::vector<std::string>& units) override {
    if (onQuestion) onQuestion(computer, units);
    return ServiceControl::unitPropertiesOf(computer, units);
  }

  // While a computer's manager is unreachable, none of its units can be asked.
  void setUnreachable(const std::string& computer, std::optional<std::string> reason) {
    unreachable_[computer] = std::move(reason);
  }
  std::optional<std::string> unreachableReason(const std::string& computer) const override {
    auto it = unreachable_.find(computer);
    return it == unreachable_.end() ? std::nullopt : it->second;
  }

  int queries = 0;
  int passesEnded = 0;

 private:
  std::map<std::pair<std::string, std::string>, platform::UnitProperties> units_;
  std::map<std::string, std::optional<std::string>> unreachable_;
  std::map<std::pair<std::string, std::string>, std::string> unitErrors_;
};

}  // namespace qm::fake

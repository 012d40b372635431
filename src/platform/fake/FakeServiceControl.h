#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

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
};

}  // namespace qm::fake

#pragma once

#include <map>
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
    auto it = units_.find({computer, unit});
    if (it == units_.end()) return std::nullopt;
    return it->second;
  }
  void endPass() override { ++passesEnded; }

  int queries = 0;
  int passesEnded = 0;

 private:
  std::map<std::pair<std::string, std::string>, platform::UnitProperties> units_;
};

}  // namespace qm::fake

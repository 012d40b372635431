#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ServiceEnumerator.h"

namespace qm::fake {

// The service units of each computer as a map; a computer that is not in it lists none.
class FakeServiceEnumerator : public platform::ServiceEnumerator {
 public:
  void set(const std::string& computer, std::vector<platform::ListedUnit> units) {
    units_[computer] = std::move(units);
  }

  std::vector<platform::ListedUnit> serviceUnits(const std::string& computer) override {
    asked.push_back(computer);
    auto it = units_.find(computer);
    return it == units_.end() ? std::vector<platform::ListedUnit>{} : it->second;
  }

  std::vector<std::string> asked;  // the computers asked, in order

 private:
  std::map<std::string, std::vector<platform::ListedUnit>> units_;
};

}  // namespace qm::fake

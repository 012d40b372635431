#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/ServiceRegistry.h"

namespace qm::fake {

// Registered services by name, with the executable each runs.
class FakeServiceRegistry : public platform::ServiceRegistry {
 public:
  void install(const platform::ServiceDefinition& s, const std::string& exe) override {
    if (failWith) throw std::runtime_error(*failWith);
    installed[s.name] = exe;
  }
  void uninstall(const platform::ServiceDefinition& s) override {
    if (failWith) throw std::runtime_error(*failWith);
    if (installed.erase(s.name) == 0) throw std::runtime_error("The service is not installed");
  }

  std::map<std::string, std::string> installed;
  std::optional<std::string> failWith;
};

}  // namespace qm::fake

/*
 * Test registry that keeps each installed service's executable under its service name; installing
 * again overwrites it, and a set `failWith` makes both calls throw before the map changes.
 */
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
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
  void uninstall(const platform::ServiceDefinition& s, const std::string& exe) override {
    if (failWith) throw std::runtime_error(*failWith);
    const auto found = installed.find(s.name);
    if (found == installed.end()) throw std::runtime_error("The service is not installed");
    // Uninstalling from a different executable throws and leaves the registration in place.
    if (found->second != exe) throw std::runtime_error("The service runs " + found->second);
    installed.erase(found);
  }

  std::map<std::string, std::string> installed;
  std::optional<std::string> failWith;
};

}  // namespace qm::fake

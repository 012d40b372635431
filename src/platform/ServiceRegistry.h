#pragma once

#include <stdexcept>
#include <string>

namespace qm::platform {

struct ServiceDefinition {
  std::string name;                 // "Statwell"
  std::string displayName;          // "Quorvex Monitor - Statwell"
  bool readsSystemJournal = false;  // the agent reads the system journal (the event watch)
};

// Registers an agent executable with the system's service manager.
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Both throw std::runtime_error with the system's error text.
  virtual void install(const ServiceDefinition& service, const std::string& executablePath) = 0;
  virtual void uninstall(const ServiceDefinition& service) = 0;
};

}  // namespace qm::platform

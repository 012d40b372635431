#pragma once

#include <stdexcept>
#include <string>

namespace qm::platform {

struct ServiceDefinition {
  std::string name;         // "Statwell"
  std::string displayName;  // "Quorvex Monitor - Statwell"
  // What the agent needs besides its folder, the service manager and mail servers (Linux: what
  // its systemd unit allows).
  bool readsEventLogs = false;        // reads the system's event logs (the event watch)
  bool replacesSettingsFile = false;  // rewrites its settings file, keeping the file's owner
};

// Registers an agent executable with the system's service manager.
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Both throw std::runtime_error with the system's error text. `executablePath` is the agent
  // asking: neither takes over nor removes the registration of another folder's agent.
  virtual void install(const ServiceDefinition& service, const std::string& executablePath) = 0;
  virtual void uninstall(const ServiceDefinition& service, const std::string& executablePath) = 0;
};

}  // namespace qm::platform
